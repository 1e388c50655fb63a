// The loopback block proxy under load, beside haproxy doing the same job and a direct path.
// One program with three roles, started by bench/proxy/run inside the sandbox:
//
//   bench_proxy origin HTTP_ADDR TLS_ADDR CERT KEY   the real site (in its own namespace)
//   bench_proxy ours NAME...                         our proxy on 127.0.0.1:80/:443, relaying
//                                                    NAME..., until standard input ends
//   bench_proxy load OURS HAPROXY DIRECT             the loads; each argument is the address
//                                                    whose ports 80 and 443 a path answers on
//
// The site answers GET /bytes/N with N bytes, any other request with a tiny page, and requests
// whose Host begins with "blocked" with the same 153-byte refusal our proxy sends, so the
// direct path has a baseline for refusals too.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/listener.hpp"
#include "daemon/log.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kPassName = "pass.example";

// ---- sockets --------------------------------------------------------------------------------

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

sockaddr_in ipv4(const std::string& address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        std::fprintf(stderr, "bad address %s\n", address.c_str());
        std::exit(2);
    }
    return sa;
}

Fd connect_to(const std::string& address, uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa = ipv4(address, port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Fd();
    int on = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A broken path must not hang the run.
    timeval limit{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

Fd listen_on(const std::string& address, uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa = ipv4(address, port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd.get(), 1024) != 0) {
        std::perror(("listening on " + address + ":" + std::to_string(port)).c_str());
        std::exit(1);
    }
    return fd;
}

bool send_all(int fd, const void* data, size_t size) {
    auto bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool send_all(int fd, std::string_view text) {
    return send_all(fd, text.data(), text.size());
}

// Reads and discards until the peer ends the stream; returns the byte count.
size_t drain(int fd) {
    static thread_local std::vector<char> chunk(1 << 18);
    size_t total = 0;
    for (;;) {
        ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (n <= 0) return total;
        total += static_cast<size_t>(n);
    }
}

std::string http_get(std::string_view path, std::string_view host) {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) +
           "\r\nConnection: close\r\n\r\n";
}

// ---- the site -------------------------------------------------------------------------------

const std::string kRefusal =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 22\r\n"
    "Cache-Control: no-store\r\nConnection: close\r\n\r\nBlocked by Wrenmoore.\n";

void serve_http(Fd client) {
    std::string request;
    char chunk[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
        ssize_t n = ::recv(client.get(), chunk, sizeof chunk, 0);
        if (n <= 0) return;
        request.append(chunk, static_cast<size_t>(n));
    }
    const size_t host_at = request.find("\r\nHost: ");
    if (host_at != std::string::npos && request.compare(host_at + 8, 7, "blocked") == 0) {
        send_all(client.get(), kRefusal);
    } else if (request.rfind("GET /bytes/", 0) == 0) {
        const size_t size = std::stoull(request.substr(11));
        send_all(client.get(), "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                                   "\r\nConnection: close\r\n\r\n");
        static const std::vector<char> block(1 << 18, 'x');
        for (size_t left = size; left > 0;) {
            const size_t n = std::min(left, block.size());
            if (!send_all(client.get(), block.data(), n)) return;
            left -= n;
        }
    } else {
        send_all(client.get(),
                 "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    }
    ::shutdown(client.get(), SHUT_WR);
    drain(client.get());
}

void serve_tls(Fd client, SSL_CTX* context) {
    SSL* tls = SSL_new(context);
    SSL_set_fd(tls, client.get());
    if (SSL_accept(tls) == 1) {
        SSL_write(tls, "ok", 2);
        SSL_shutdown(tls);
    }
    SSL_free(tls);
}

int run_origin(const std::string& http_address, const std::string& tls_address,
               const std::string& cert, const std::string& key) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(context, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        ERR_print_errors_fp(stderr);
        return 1;
    }
    Fd http = listen_on(http_address, 80);
    Fd tls = listen_on(tls_address, 443);
    std::thread tls_acceptor([&] {
        for (;;) {
            Fd client(::accept4(tls.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client) std::thread(serve_tls, std::move(client), context).detach();
        }
    });
    std::cout << "ready" << std::endl;
    for (;;) {
        Fd client(::accept4(http.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (client) std::thread(serve_http, std::move(client)).detach();
    }
}

// ---- our proxy ------------------------------------------------------------------------------

int run_ours(const std::vector<std::string>& pass_names) {
    wm::log::configure("warn", false);
    asio::thread_pool blocking(2);
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    auto hosts = std::make_shared<wm::BreakPassHosts>();
    hosts->replace(wm::HostSet(pass_names.begin(), pass_names.end()));
    wm::LoopbackProxy proxy = wm::set_up_loopback_proxy(io.get_executor(), blocking, hosts);
    if (!proxy.bound()) return 1;
    std::vector<std::thread> runners;
    for (int i = 0; i < 2; ++i)
        runners.emplace_back([&] { io.run(); });
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    asio::co_spawn(io, wm::release_loopback_proxy(std::move(proxy)), asio::use_future).get();
    io.stop();
    for (std::thread& runner : runners)
        runner.join();
    return 0;
}

// ---- loads ----------------------------------------------------------------------------------

struct Path {
    const char* label;
    std::string address;
};

// Bytes per second over `streams` parallel downloads of `bytes` each.
double relay_throughput(const Path& path, int streams, size_t bytes) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<size_t> received{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < streams; ++i) {
        clients.emplace_back([&] {
            Fd fd = connect_to(path.address, 80);
            ++ready;
            while (!go)
                std::this_thread::yield();
            if (!fd) return;
            send_all(fd.get(), http_get("/bytes/" + std::to_string(bytes), kPassName));
            received += drain(fd.get());
        });
    }
    while (ready < streams)
        std::this_thread::yield();
    const Clock::time_point start = Clock::now();
    go = true;
    for (std::thread& client : clients)
        client.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (received < static_cast<size_t>(streams) * bytes) {
        std::fprintf(stderr, "%s: short download (%zu bytes)\n", path.label, received.load());
        return 0;
    }
    return static_cast<double>(received) / seconds;
}

double micros_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Connect, request, first response byte: one sample per new connection.
std::vector<double> http_first_byte(const Path& path, int count) {
    std::vector<double> samples;
    const std::string request = http_get("/", kPassName);
    for (int i = 0; i < count; ++i) {
        const Clock::time_point start = Clock::now();
        Fd fd = connect_to(path.address, 80);
        if (!fd || !send_all(fd.get(), request)) continue;
        char first;
        if (::recv(fd.get(), &first, 1, 0) != 1) continue;
        samples.push_back(micros_since(start));
        drain(fd.get());
    }
    return samples;
}

// Connect and a full TLS handshake (no resumption) with the pass name: one sample each.
std::vector<double> tls_handshakes(const Path& path, SSL_CTX* context, int count) {
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
        const Clock::time_point start = Clock::now();
        Fd fd = connect_to(path.address, 443);
        if (!fd) continue;
        SSL* tls = SSL_new(context);
        SSL_set_tlsext_host_name(tls, kPassName);
        SSL_set_fd(tls, fd.get());
        if (SSL_connect(tls) == 1) samples.push_back(micros_since(start));
        SSL_free(tls);
    }
    return samples;
}

// The ClientHello bytes of a real client for `name`.
std::string client_hello(SSL_CTX* context, const char* name) {
    SSL* tls = SSL_new(context);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(tls, in, out);
    SSL_set_tlsext_host_name(tls, name);
    SSL_connect(tls);  // wants to read: the hello is written
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string hello(data, static_cast<size_t>(size));
    SSL_free(tls);
    return hello;
}

// Refused connections per second, from `clients` parallel loops for `duration`.
double refusals_per_second(const Path& path, uint16_t port, const std::string& first_bytes,
                           int clients, std::chrono::milliseconds duration) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> done{0};
    std::vector<std::thread> loops;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < clients; ++i) {
        loops.emplace_back([&] {
            while (!stop) {
                Fd fd = connect_to(path.address, port);
                if (!fd) continue;
                send_all(fd.get(), first_bytes);
                drain(fd.get());
                ++done;
            }
        });
    }
    std::this_thread::sleep_for(duration);
    stop = true;
    for (std::thread& loop : loops)
        loop.join();
    return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const size_t at = std::min(samples.size() - 1, static_cast<size_t>(p * samples.size()));
    return samples[at];
}

std::string ratio(double ours, std::optional<double> other) {
    if (!other || *other <= 0) return "—";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", ours / *other);
    return text;
}

void row(const char* figure, const char* unit, double ours, double haproxy,
         std::optional<double> direct) {
    char direct_text[32] = "—";
    if (direct) std::snprintf(direct_text, sizeof direct_text, "%.1f", *direct);
    std::printf("%-44s %-8s %12.1f %12.1f %12s %12s %12s\n", figure, unit, ours, haproxy,
                direct_text, ratio(ours, haproxy).c_str(), ratio(ours, direct).c_str());
}

int run_load(const Path& ours, const Path& haproxy, const Path& direct) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    const Path paths[] = {ours, haproxy, direct};

    std::printf("%-44s %-8s %12s %12s %12s %12s %12s\n", "figure", "unit", "ours", "haproxy",
                "direct", "ours/haproxy", "ours/direct");

    // Warm every path once (name caches, page cache, TLS library).
    for (const Path& path : paths) {
        http_first_byte(path, 20);
        tls_handshakes(path, context, 20);
    }

    for (auto [streams, bytes] :
         {std::pair{1, size_t{2} << 30}, std::pair{16, size_t{256} << 20}}) {
        double mb_s[3];
        for (int i = 0; i < 3; ++i) {
            std::vector<double> runs;
            for (int r = 0; r < 3; ++r)
                runs.push_back(relay_throughput(paths[i], streams, bytes));
            mb_s[i] = percentile(runs, 0.5) / 1e6;
        }
        const std::string figure = "relay throughput, " + std::to_string(streams) +
                                   (streams == 1 ? " stream" : " streams");
        row(figure.c_str(), "MB/s", mb_s[0], mb_s[1], mb_s[2]);
    }

    auto latency_rows = [&](const char* what, const std::vector<double>(&samples)[3]) {
        for (auto [label, p] : {std::pair{"median", 0.5}, std::pair{"p99", 0.99}}) {
            double value[3];
            for (int i = 0; i < 3; ++i)
                value[i] = percentile(samples[i], p);
            std::string figure = std::string(what) + ", " + label;
            row(figure.c_str(), "µs", value[0], value[1], value[2]);
            figure = std::string(what) + ", " + label + ", added to direct";
            row(figure.c_str(), "µs", value[0] - value[2], value[1] - value[2], std::nullopt);
        }
    };

    std::vector<double> first_byte[3];
    for (int i = 0; i < 3; ++i)
        first_byte[i] = http_first_byte(paths[i], 2000);
    latency_rows("HTTP time to first byte, new connection", first_byte);

    std::vector<double> handshake[3];
    for (int i = 0; i < 3; ++i)
        handshake[i] = tls_handshakes(paths[i], context, 1000);
    latency_rows("TLS handshake, new connection", handshake);

    const std::string blocked_http = http_get("/", "blocked.example");
    double refused[3];
    for (int i = 0; i < 3; ++i)
        refused[i] = refusals_per_second(paths[i], 80, blocked_http, 4, 2s);
    row("refused HTTP names (403 reply)", "conn/s", refused[0], refused[1], refused[2]);

    const std::string blocked_hello = client_hello(context, "blocked.example");
    double refused_tls[2];
    for (int i = 0; i < 2; ++i)
        refused_tls[i] = refusals_per_second(paths[i], 443, blocked_hello, 4, 2s);
    row("refused TLS names (silent close)", "conn/s", refused_tls[0], refused_tls[1], std::nullopt);

    std::printf(
        "\nPaths: ours at 127.0.0.1, haproxy at %s, direct to the site at %s over a veth pair.\n"
        "Our proxy resolves the name on the blocking pool for every relayed connection (haproxy\n"
        "resolved it once at start) and copies through 8 KiB buffers (haproxy: 16 KiB).\n",
        haproxy.address.c_str(), direct.address.c_str());
    SSL_CTX_free(context);
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: bench_proxy origin HTTP_ADDR TLS_ADDR CERT KEY\n"
                 "       bench_proxy ours NAME...\n"
                 "       bench_proxy load OURS_ADDR HAPROXY_ADDR DIRECT_ADDR\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);  // peers close early; a write error is enough
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    if (args[0] == "origin" && args.size() == 5)
        return run_origin(args[1], args[2], args[3], args[4]);
    if (args[0] == "ours" && args.size() >= 2) return run_ours({args.begin() + 1, args.end()});
    if (args[0] == "load" && args.size() == 4)
        return run_load({"ours", args[1]}, {"haproxy", args[2]}, {"direct", args[3]});
    return usage();
}
