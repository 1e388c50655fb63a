// The loopback block proxy under load, beside haproxy doing the same job (once with its default
// 16 KiB buffers, once with 8 KiB buffers like ours) and a direct path to the site. One program
// with three roles, started by bench/proxy/run inside the sandbox:
//
//   bench_proxy origin HTTP_ADDR TLS_ADDR CERT KEY   the real site (in its own namespace)
//   bench_proxy ours NAME...                         our proxy on 127.0.0.1:80/:443, relaying
//                                                    NAME..., until standard input ends
//   bench_proxy load OURS H8 H16 DIRECT [FIGURE...]  the loads; OURS, H8 and H16 are ADDR,PID of
//                                                    a proxy, DIRECT the site's ADDR; FIGUREs
//                                                    pick some of: memory relay latency refusals
//                                                    syscalls resolve (default: all)
//
// The site answers GET /bytes/N with N bytes, GET /hold with the start of a long reply that then
// never goes on (an idle relayed connection), any other request with a tiny page, and requests
// whose Host begins with "blocked" with the same 153-byte refusal our proxy sends, so the direct
// path has a baseline for refusals too.
//
// Environment: WM_BENCH_ROUNDS (default 3) sets how many interleaved rounds each throughput
// figure takes its median over; WM_BENCH_PROXY_CPUS, WM_BENCH_SITE_CPUS and WM_BENCH_LOAD_CPUS,
// set by bench/proxy/run, are the cores of the proxies, the site and the loads.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "daemon/base/log.hpp"
#include "daemon/proxy/io_lanes.hpp"
#include "daemon/proxy/proxy.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kPassName = "pass.example";
constexpr size_t kCap = 256;
constexpr size_t kBufferBytes = 8192;
// New connections timed per path for the HTTP first byte (half as many TLS handshakes), and how
// many each path makes in a row before the next one's turn.
constexpr int kLatencySamples = 2000;
constexpr int kLatencyBatch = 20;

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

std::atomic<int> g_release_generation{0};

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
    } else if (request.rfind("GET /hold", 0) == 0) {
        // Headers and one byte of a body that does not go on: the connection stays open and
        // idle until the client closes it or GET /release ends every held one.
        const int generation = g_release_generation;
        send_all(client.get(), "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nx");
        while (g_release_generation == generation) {
            pollfd p{client.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) == 1) {
                char ignored[512];
                if (::recv(client.get(), ignored, sizeof ignored, 0) <= 0) return;
            }
        }
        return;
    } else if (request.rfind("GET /release", 0) == 0) {
        ++g_release_generation;
        send_all(client.get(),
                 "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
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

// Serves a listening socket with threads that wait in accept themselves, as a real server's
// workers do: a connection is taken by a thread that is already running. A thread started per
// connection would put its start-up into every response, and a proxy that happens to send the
// request later would hide it. When the last idle thread takes a connection, it starts one more.
struct Acceptors {
    int listener;
    std::function<void(Fd)> serve;
    std::atomic<int> idle{0};
};

void accept_and_serve(std::shared_ptr<Acceptors> acceptors) {
    for (;;) {
        ++acceptors->idle;
        Fd client(::accept4(acceptors->listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (--acceptors->idle == 0) std::thread(accept_and_serve, acceptors).detach();
        if (client) acceptors->serve(std::move(client));
    }
}

void start_acceptors(int listener, std::function<void(Fd)> serve) {
    auto acceptors = std::make_shared<Acceptors>();
    acceptors->listener = listener;
    acceptors->serve = std::move(serve);
    for (int i = 0; i < 2; ++i)
        std::thread(accept_and_serve, acceptors).detach();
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
    start_acceptors(http.get(), serve_http);
    start_acceptors(tls.get(), [context](Fd client) { serve_tls(std::move(client), context); });
    std::cout << "ready" << std::endl;
    for (;;)
        ::pause();
}

// ---- our proxy ------------------------------------------------------------------------------

// As the daemon runs it: one io_context on two threads, the proxy's connections on two lanes of
// one thread each, name resolution on its pool for blocking work, sized as the daemon sizes it.
int run_ours(const std::vector<std::string>& pass_names) {
    wm::log::configure("warn", false);
    wm::IoLanes lanes(2);
    asio::thread_pool blocking;
    asio::io_context io(2);
    auto work = asio::make_work_guard(io);
    auto hosts = std::make_shared<wm::BreakPassHosts>();
    hosts->replace(wm::HostSet(pass_names.begin(), pass_names.end()));
    wm::LoopbackProxy proxy = wm::set_up_loopback_proxy(lanes.executors(), blocking, hosts);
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
    lanes.stop();
    return 0;
}

// ---- measuring a proxy process --------------------------------------------------------------

struct Path {
    const char* label;
    std::string address;
    pid_t pid = 0;  // 0 for the direct path
};

// What one process spent while it was watched: counted by `perf stat`, which attaches to every
// thread of the process.
struct Spent {
    double syscalls = 0;
    double cpu_ms = 0;  // task-clock: time on a CPU, user and kernel
    double context_switches = 0;
};

class ProcessCounts {
  public:
    explicit ProcessCounts(pid_t pid) {
        char out[] = "/tmp/wm-bench-perf-XXXXXX";
        const int fd = ::mkstemp(out);
        if (fd < 0) return;
        ::close(fd);
        out_ = out;
        const std::string target = std::to_string(pid);
        const char* argv[] = {
            "perf",       "stat",         "-x",
            ",",          "-e",           "raw_syscalls:sys_enter,task-clock,context-switches",
            "-p",         target.c_str(), "-o",
            out_.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (::posix_spawnp(&perf_, "perf", &actions, nullptr, const_cast<char**>(argv), environ) !=
            0)
            perf_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        std::this_thread::sleep_for(300ms);  // perf attaches to every thread meanwhile
    }
    ProcessCounts(const ProcessCounts&) = delete;
    ProcessCounts& operator=(const ProcessCounts&) = delete;
    ~ProcessCounts() {
        stop();
        if (!out_.empty()) ::unlink(out_.c_str());
    }

    // Ends the count; nothing when perf could not count.
    std::optional<Spent> stop() {
        if (perf_ > 0) {
            ::kill(perf_, SIGINT);
            int status = 0;
            ::waitpid(perf_, &status, 0);
            perf_ = 0;
            std::ifstream in(out_);
            Spent spent;
            int found = 0;
            for (std::string line; std::getline(in, line);) {
                char* end = nullptr;
                const double value = std::strtod(line.c_str(), &end);
                if (end == line.c_str()) continue;
                if (line.find(",raw_syscalls:sys_enter") != std::string::npos) {
                    spent.syscalls = value;
                    ++found;
                } else if (line.find(",task-clock") != std::string::npos) {
                    spent.cpu_ms = value;
                    ++found;
                } else if (line.find(",context-switches") != std::string::npos) {
                    spent.context_switches = value;
                    ++found;
                }
            }
            if (found == 3) result_ = spent;
        }
        return result_;
    }

  private:
    pid_t perf_ = 0;
    std::string out_;
    std::optional<Spent> result_;
};

// Resident memory of a process in KiB, from its status file.
std::optional<double> resident_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
    return std::nullopt;
}

// ---- loads ----------------------------------------------------------------------------------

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

// Called before each new connection of a load, outside the time it measures.
using BeforeEach = std::function<void()>;

// Connect, request, first response byte: one sample per new connection.
void http_first_byte(const Path& path, int count, std::vector<double>& samples,
                     const BeforeEach& before_each = {}) {
    const std::string request = http_get("/", kPassName);
    for (int i = 0; i < count; ++i) {
        if (before_each) before_each();
        const Clock::time_point start = Clock::now();
        Fd fd = connect_to(path.address, 80);
        if (!fd || !send_all(fd.get(), request)) continue;
        char first;
        if (::recv(fd.get(), &first, 1, 0) != 1) continue;
        samples.push_back(micros_since(start));
        drain(fd.get());
    }
}

// Connect and a full TLS handshake (no resumption) with the pass name: one sample each.
void tls_handshakes(const Path& path, SSL_CTX* context, int count, std::vector<double>& samples,
                    const BeforeEach& before_each = {}) {
    for (int i = 0; i < count; ++i) {
        if (before_each) before_each();
        const Clock::time_point start = Clock::now();
        Fd fd = connect_to(path.address, 443);
        if (!fd) continue;
        SSL* tls = SSL_new(context);
        SSL_set_tlsext_host_name(tls, kPassName);
        SSL_set_fd(tls, fd.get());
        if (SSL_connect(tls) == 1) samples.push_back(micros_since(start));
        SSL_free(tls);
    }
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

// Pins the calling thread (and the threads it starts later) to a list such as "0,1" or "2-4".
void pin_to(const char* cpus) {
    if (!cpus) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    std::istringstream list(cpus);
    for (std::string item; std::getline(list, item, ',');) {
        const size_t dash = item.find('-');
        const int first = std::atoi(item.substr(0, dash).c_str());
        const int last =
            dash == std::string::npos ? first : std::atoi(item.substr(dash + 1).c_str());
        for (int cpu = first; cpu <= last; ++cpu)
            CPU_SET(cpu, &set);
    }
    ::sched_setaffinity(0, sizeof set, &set);
}

// The CPU lists in the given environment variables, joined into one ("5-7,2-4"); the unset
// ones are left out.
std::string cpu_list(std::initializer_list<const char*> variables) {
    std::string list;
    for (const char* variable : variables)
        if (const char* cpus = std::getenv(variable); cpus && *cpus)
            list += (list.empty() ? "" : ",") + std::string(cpus);
    return list;
}

// Refused connections, from `clients` parallel loops: stops after `duration` or, when `limit`
// is set, after that many connections. Returns the count and the seconds taken. The loops run
// on `cpus` when it is set, else where the caller runs.
std::pair<uint64_t, double> refusals(const Path& path, uint16_t port,
                                     const std::string& first_bytes, int clients,
                                     std::chrono::milliseconds duration,
                                     uint64_t limit = UINT64_MAX, const char* cpus = nullptr) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> done{0};
    std::atomic<uint64_t> started{0};
    std::vector<std::thread> loops;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < clients; ++i) {
        loops.emplace_back([&] {
            pin_to(cpus);
            while (!stop && started++ < limit) {
                Fd fd = connect_to(path.address, port);
                if (!fd) continue;
                send_all(fd.get(), first_bytes);
                drain(fd.get());
                ++done;
            }
        });
    }
    if (limit == UINT64_MAX) {
        std::this_thread::sleep_for(duration);
        stop = true;
    }
    for (std::thread& loop : loops)
        loop.join();
    return {done.load(), std::chrono::duration<double>(Clock::now() - start).count()};
}

// Runs `work` on the pool and resumes on the coroutine's own executor, the way the proxy hands
// its look-ups to the daemon's pool.
template <class F>
auto on_pool(asio::thread_pool& pool, F work) {
    using Result = std::invoke_result_t<F&>;
    auto initiate = [&pool](auto handler, F work) {
        auto resume_on = asio::get_associated_executor(handler);
        asio::post(pool, [handler = std::move(handler), work = std::move(work),
                          keep = asio::make_work_guard(resume_on)]() mutable {
            Result result = work();
            asio::dispatch(keep.get_executor(),
                           [handler = std::move(handler), result = std::move(result)]() mutable {
                               std::move(handler)(std::move(result));
                           });
        });
    };
    return asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
        std::move(initiate), asio::use_awaitable, std::move(work));
}

// One look-up of the pass name on the pool and back to the caller's executor, in µs.
asio::awaitable<double> resolution_round_trip(asio::thread_pool& pool) {
    const Clock::time_point start = Clock::now();
    auto look_up = [] { return wm::resolve_with_system(kPassName, 80); };
    const auto endpoints = co_await on_pool(pool, std::move(look_up));
    const double took = micros_since(start);
    if (endpoints.empty()) std::fprintf(stderr, "resolve: no address\n");
    co_return took;
}

asio::awaitable<void> resolve_on_pool(asio::thread_pool& pool, std::vector<double>& samples) {
    for (int i = 0; i < 2000; ++i)
        samples.push_back(co_await resolution_round_trip(pool));
}

// One name resolution on the pool for each connection that a load makes: from a lane on the
// proxies' cores to a pool of the daemon's size and back, as a proxy does for each connection it
// relays, while the client and the site do their share of the work (TLS key exchanges above all).
class ResolutionProbe {
  public:
    ResolutionProbe() : work_(asio::make_work_guard(lane_)) {
        std::promise<void> started;
        thread_ = std::thread([this, &started] {
            pin_to(std::getenv("WM_BENCH_PROXY_CPUS"));
            pool_.emplace();  // its threads inherit the pinning
            started.set_value();
            lane_.run();
        });
        started.get_future().wait();
    }
    ResolutionProbe(const ResolutionProbe&) = delete;
    ResolutionProbe& operator=(const ResolutionProbe&) = delete;
    ~ResolutionProbe() {
        work_.reset();
        thread_.join();
        pool_->join();
    }

    // Starts a round trip unless one is under way.
    void kick() {
        if (busy_.exchange(true)) return;
        asio::co_spawn(lane_, round_trip(), asio::detached);
    }

    // The round trips measured since the last call.
    std::vector<double> take() {
        auto taken = [this]() -> asio::awaitable<std::vector<double>> {
            co_return std::exchange(samples_, {});
        };
        return asio::co_spawn(lane_, taken(), asio::use_future).get();
    }

  private:
    asio::awaitable<void> round_trip() {
        samples_.push_back(co_await resolution_round_trip(*pool_));
        busy_ = false;
    }

    asio::io_context lane_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::optional<asio::thread_pool> pool_;
    std::atomic<bool> busy_ = false;
    std::vector<double> samples_;  // touched on the lane only
    std::thread thread_;
};

double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const size_t at = std::min(samples.size() - 1, static_cast<size_t>(p * samples.size()));
    return samples[at];
}

double median(std::vector<double> samples) {
    return percentile(std::move(samples), 0.5);
}

int rounds() {
    const char* text = std::getenv("WM_BENCH_ROUNDS");
    const int n = text ? std::atoi(text) : 3;
    return std::max(n, 1);
}

// ---- the table ------------------------------------------------------------------------------

// Columns: ours, haproxy 8 KiB, haproxy 16 KiB, direct.
using Values = std::array<std::optional<double>, 4>;

std::string number(std::optional<double> value, int decimals = 1) {
    if (!value) return "—";
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, *value);
    return text;
}

std::optional<double> ratio(std::optional<double> ours, std::optional<double> other) {
    if (!ours || !other || *other <= 0) return std::nullopt;
    return *ours / *other;
}

void header() {
    std::printf(
        "\nours/8K and ours/16K divide our figure by haproxy's: above 1 is better for MB/s "
        "and conn/s,\nbelow 1 for µs, calls, counts and bytes.\n");
    std::printf("\n%-52s %-6s %11s %11s %11s %11s %9s %9s\n", "figure", "unit", "ours",
                "haproxy-8K", "haproxy-16K", "direct", "ours/8K", "ours/16K");
}

void row(const std::string& figure, const char* unit, const Values& v, int decimals = 1) {
    std::printf("%-52s %-6s %11s %11s %11s %11s %9s %9s\n", figure.c_str(), unit,
                number(v[0], decimals).c_str(), number(v[1], decimals).c_str(),
                number(v[2], decimals).c_str(), number(v[3], decimals).c_str(),
                number(ratio(v[0], v[1]), 2).c_str(), number(ratio(v[0], v[2]), 2).c_str());
    std::fflush(stdout);
}

void section(const char* title) {
    std::printf("\n%s\n", title);
}

struct Verdict {
    std::string what;
    std::string figures;
    bool met;
};

class Load {
  public:
    Load(std::vector<Path> paths, std::set<std::string> figures)
        : paths_(std::move(paths)), figures_(std::move(figures)) {
        context_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_session_cache_mode(context_, SSL_SESS_CACHE_OFF);
    }
    ~Load() { SSL_CTX_free(context_); }

    int run() {
        std::printf(
            "Paths: ours at %s, haproxy with tune.bufsize 8192 at %s, haproxy with its "
            "default 16 KiB\nbuffers at %s, direct to the site at %s over a veth pair. "
            "Throughput: medians over %d interleaved rounds.\nLatency: %d HTTP and %d TLS "
            "connections per path, the paths taking turns %d and %d at a time.\n",
            paths_[0].address.c_str(), paths_[1].address.c_str(), paths_[2].address.c_str(),
            paths_[3].address.c_str(), rounds(), kLatencySamples, kLatencySamples / 2,
            kLatencyBatch, kLatencyBatch / 2);
        header();
        // Warm every path once (name caches, page cache, TLS library).
        for (const Path& path : paths_) {
            std::vector<double> ignored;
            http_first_byte(path, 20, ignored);
            tls_handshakes(path, context_, 20, ignored);
        }
        if (wants("resolve")) resolve();
        if (wants("memory")) memory();
        if (wants("relay")) relay();
        if (wants("latency")) latency();
        if (wants("refusals")) refused();
        if (wants("syscalls")) syscalls();
        summary();
        return 0;
    }

  private:
    bool wants(const char* figure) const { return figures_.empty() || figures_.count(figure); }
    bool proxied(size_t i) const { return paths_[i].pid != 0; }

    // What the proxy pays for the look-up of each relayed connection, measured on its own.
    void resolve() {
        section(
            "Name resolution (the proxy resolves the name of every relayed connection, on its "
            "pool for blocking work)");
        std::vector<double> alone, round_trip;
        // On the proxies' cores, from a lane (an io_context of one thread) to a pool of the
        // daemon's size and back, as ours runs; every thread started here inherits the pinning.
        std::thread([&] {
            pin_to(std::getenv("WM_BENCH_PROXY_CPUS"));
            for (int i = 0; i < 2000; ++i) {
                const Clock::time_point start = Clock::now();
                const auto endpoints = wm::resolve_with_system(kPassName, 80);
                alone.push_back(micros_since(start));
                if (endpoints.empty()) std::fprintf(stderr, "resolve: no address\n");
            }
            asio::io_context lane(1);
            asio::thread_pool pool;
            auto measured =
                asio::co_spawn(lane, resolve_on_pool(pool, round_trip), asio::use_future);
            lane.run();
            measured.get();
            pool.join();
        }).join();
        resolution_us_ = median(round_trip);
        std::printf("%-52s %-6s %11s\n", "getaddrinfo of the pass name, median", "µs",
                    number(median(alone)).c_str());
        std::printf("%-52s %-6s %11s\n", "the same from a lane on the pool and back, median", "µs",
                    number(resolution_us_).c_str());
    }

    // Resident memory with `kCap` idle relayed connections open through each proxy.
    void memory() {
        section("Resident memory with 256 idle relayed connections (VmRSS)");
        Values at_rest, loaded, per_connection;
        for (size_t i = 0; i < 3; ++i) {
            at_rest[i] = resident_kib(paths_[i].pid);
            std::vector<Fd> held;
            const std::string request = http_get("/hold", kPassName);
            for (size_t n = 0; n < kCap; ++n) {
                Fd fd = connect_to(paths_[i].address, 80);
                if (!fd || !send_all(fd.get(), request)) break;
                held.push_back(std::move(fd));
            }
            size_t open = 0;
            for (Fd& fd : held) {  // relayed through to the site: its first bytes are back
                char first;
                if (::recv(fd.get(), &first, 1, 0) == 1) ++open;
            }
            std::this_thread::sleep_for(200ms);
            loaded[i] = resident_kib(paths_[i].pid);
            if (open != kCap) {
                std::fprintf(stderr, "%s: only %zu of %zu connections relayed\n", paths_[i].label,
                             open, kCap);
                loaded[i].reset();
            }
            if (at_rest[i] && loaded[i])
                per_connection[i] = (*loaded[i] - *at_rest[i]) * 1024 / double(kCap);
            // The site ends them: haproxy would wait for the rest of the reply to a client that
            // merely went away.
            release_held();
            held.clear();
            if (!await_served(paths_[i]))
                std::fprintf(stderr, "%s: still at its cap after the idle connections closed\n",
                             paths_[i].label);
        }
        row("resident, at rest", "KiB", at_rest, 0);
        row("resident, 256 idle relayed connections open", "KiB", loaded, 0);
        row("added per connection", "B", per_connection, 0);
        std::printf("%-52s %-6s %11zu   (three 8192-byte buffers)\n", "bound per connection", "B",
                    3 * kBufferBytes);
        if (per_connection[0]) {
            const double bound = *at_rest[0] + kCap * 3 * kBufferBytes / 1024.0;
            verdicts_.push_back({"resident memory, 256 idle relayed connections",
                                 number(loaded[0], 0) + " KiB; bound " + number(bound, 0) +
                                     " KiB (at rest " + number(at_rest[0], 0) +
                                     " + 256 × 3 × 8192 B)",
                                 *loaded[0] <= bound});
        }
    }

    void release_held() {
        Fd fd = connect_to(paths_[3].address, 80);
        if (fd && send_all(fd.get(), http_get("/release", kPassName))) drain(fd.get());
    }

    // Waits until the proxy has let go of closed connections: a refusal is served again.
    bool await_served(const Path& path) {
        const std::string request = http_get("/", "blocked.example");
        const Clock::time_point deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
            Fd fd = connect_to(path.address, 80);
            if (!fd || !send_all(fd.get(), request)) continue;
            char first;
            if (::recv(fd.get(), &first, 1, 0) == 1) {
                std::this_thread::sleep_for(300ms);
                return true;
            }
        }
        return false;
    }

    void relay() {
        section("Relay throughput (HTTP downloads of pass.example through the path)");
        for (auto [streams, bytes] :
             {std::pair{1, size_t{2} << 30}, std::pair{16, size_t{256} << 20}}) {
            std::array<std::vector<double>, 4> runs;
            for (int r = 0; r < rounds(); ++r)
                for (size_t i = 0; i < 4; ++i)
                    runs[i].push_back(relay_throughput(paths_[i], streams, bytes) / 1e6);
            Values mb_s;
            for (size_t i = 0; i < 4; ++i)
                mb_s[i] = median(runs[i]);
            const std::string figure = "relay throughput, " + std::to_string(streams) +
                                       (streams == 1 ? " stream" : " streams");
            row(figure, "MB/s", mb_s);
            verdicts_.push_back({figure, number(ratio(mb_s[0], mb_s[1]), 2) + " × haproxy-8K",
                                 mb_s[0].value_or(0) >= mb_s[1].value_or(0)});
        }
    }

    // `resolution` holds the round trips to the pool measured while the direct path was timed.
    void latency_rows(const std::string& what, const std::array<std::vector<double>, 4>& samples,
                      const std::vector<double>& resolution) {
        Values median_us, p99_us, added;
        for (size_t i = 0; i < 4; ++i) {
            median_us[i] = percentile(samples[i], 0.5);
            p99_us[i] = percentile(samples[i], 0.99);
        }
        for (size_t i = 0; i < 3; ++i)
            added[i] = *median_us[i] - *median_us[3];
        row(what + ", median", "µs", median_us);
        row(what + ", p99", "µs", p99_us);
        row(what + ", median, added to direct", "µs", added);
        const std::optional<double> loaded =
            resolution.empty() ? std::nullopt : std::optional(median(resolution));
        std::printf("%-52s %-6s %11s   (%zu round trips)\n",
                    "one resolution on the pool meanwhile, median", "µs", number(loaded).c_str(),
                    resolution.size());
        const double allowed = *added[1] + loaded.value_or(0);
        verdicts_.push_back({what + ", median added to direct",
                             number(added[0]) + " µs; bound " + number(allowed) +
                                 " µs (haproxy-8K's " + number(added[1]) +
                                 " + resolution on the pool meanwhile " + number(loaded) +
                                 "; on a quiet machine " + number(resolution_us_) + ")",
                             *added[0] <= allowed});
    }

    // The paths take turns in small batches, so that a machine that grows busier or quieter
    // during the run weighs on all of them alike. Each of the direct path's connections starts
    // the resolution on the pool that a relayed connection pays, so that its cost is measured
    // under the load the client and the site put on the machine meanwhile, with no proxy
    // competing for the proxies' cores.
    void latency() {
        section("Latency of a new relayed connection");
        std::array<std::vector<double>, 4> first_byte, handshake;
        ResolutionProbe probe;
        const BeforeEach resolve = [&probe] { probe.kick(); };
        auto before_each = [&](size_t i) { return i == 3 ? resolve : BeforeEach{}; };
        for (int done = 0; done < kLatencySamples; done += kLatencyBatch)
            for (size_t i = 0; i < 4; ++i)
                http_first_byte(paths_[i], kLatencyBatch, first_byte[i], before_each(i));
        latency_rows("HTTP time to first byte", first_byte, probe.take());
        for (int done = 0; done < kLatencySamples / 2; done += kLatencyBatch / 2)
            for (size_t i = 0; i < 4; ++i)
                tls_handshakes(paths_[i], context_, kLatencyBatch / 2, handshake[i],
                               before_each(i));
        latency_rows("TLS handshake", handshake, probe.take());
    }

    // Four clients in a loop mostly wait for each answer, so their rate follows the time a
    // refusal takes; sixteen keep both proxy threads busy, so theirs shows what a proxy can
    // refuse at most. A client's side of a connection costs about as much as the proxy's, so on
    // the load's cores alone the clients ran out of time before the proxies did: the clients of
    // a proxy also take the site's cores, which have nothing to do while a proxy refuses. The
    // direct path's clients keep the load's cores, since there the site answers.
    void refused() {
        section("Refusals (clients in a loop, names not on a break)");
        const std::string spread = cpu_list({"WM_BENCH_LOAD_CPUS", "WM_BENCH_SITE_CPUS"});
        std::printf("Clients of a proxy on cores %s; of the direct path on the load's.\n",
                    spread.empty() ? "(unset)" : spread.c_str());
        const std::string blocked_http = http_get("/", "blocked.example");
        const std::string blocked_hello = client_hello(context_, "blocked.example");
        for (int clients : {4, 16})
            for (bool tls : {false, true}) {
                std::array<std::vector<double>, 4> rates;
                for (int r = 0; r < rounds(); ++r)
                    for (size_t i = 0; i < 4; ++i) {
                        if (tls && !proxied(i)) continue;  // the site has no refusal of its own
                        auto [count, seconds] =
                            refusals(paths_[i], tls ? 443 : 80, tls ? blocked_hello : blocked_http,
                                     clients, 1s, UINT64_MAX,
                                     proxied(i) && !spread.empty() ? spread.c_str() : nullptr);
                        rates[i].push_back(double(count) / seconds);
                    }
                Values per_second;
                for (size_t i = 0; i < 4; ++i)
                    if (!rates[i].empty()) per_second[i] = median(rates[i]);
                const std::string figure = std::string(tls ? "refused TLS names (silent close)"
                                                           : "refused HTTP names (403 reply)") +
                                           ", " + std::to_string(clients) + " clients";
                row(figure, "conn/s", per_second);
                verdicts_.push_back(
                    {figure, number(ratio(per_second[0], per_second[1]), 2) + " × haproxy-8K",
                     per_second[0].value_or(0) >= per_second[1].value_or(0)});
            }
    }

    // What each proxy process spends per unit of work, counted by perf in runs of their own: the
    // counts do not depend on how busy the machine is, as wall times do.
    void syscalls() {
        section(
            "Work of the proxy process per unit (perf stat: system calls, CPU time, context "
            "switches)");
        struct Unit {
            std::string name;
            std::function<double(const Path&)> run;  // returns how many units it did
        };
        const std::string blocked_http = http_get("/", "blocked.example");
        const std::string blocked_hello = client_hello(context_, "blocked.example");
        const std::vector<Unit> units = {
            {"relayed MB, 1 stream",
             [](const Path& path) {
                 relay_throughput(path, 1, size_t{1} << 30);
                 return double(size_t{1} << 30) / 1e6;
             }},
            {"relayed MB, 16 streams",
             [](const Path& path) {
                 relay_throughput(path, 16, size_t{64} << 20);
                 return 16 * double(size_t{64} << 20) / 1e6;
             }},
            {"relayed HTTP connection",
             [](const Path& path) {
                 std::vector<double> samples;
                 http_first_byte(path, 500, samples);
                 return double(samples.size());
             }},
            {"relayed TLS connection",
             [this](const Path& path) {
                 std::vector<double> samples;
                 tls_handshakes(path, context_, 300, samples);
                 return double(samples.size());
             }},
            {"refused HTTP connection",
             [&](const Path& path) {
                 return double(refusals(path, 80, blocked_http, 4, 0s, 3000).first);
             }},
            {"refused TLS connection",
             [&](const Path& path) {
                 return double(refusals(path, 443, blocked_hello, 4, 0s, 3000).first);
             }},
        };
        bool counted = false;
        for (const Unit& unit : units) {
            Values calls, cpu_us, switches;
            for (size_t i = 0; i < 3; ++i) {
                ProcessCounts count(paths_[i].pid);
                const double done = unit.run(paths_[i]);
                const std::optional<Spent> spent = count.stop();
                if (!spent || done <= 0) continue;
                counted = true;
                calls[i] = spent->syscalls / done;
                cpu_us[i] = spent->cpu_ms * 1000 / done;
                switches[i] = spent->context_switches / done;
            }
            row("system calls per " + unit.name, "calls", calls);
            row("CPU time per " + unit.name, "µs", cpu_us);
            row("context switches per " + unit.name, "count", switches, 2);
        }
        if (!counted)
            std::printf("(no counts: perf is missing or may not attach; run scripts/setup)\n");
    }

    void summary() {
        if (verdicts_.empty()) return;
        section(
            "Targets: ours against haproxy with 8 KiB buffers (latency: at most haproxy's "
            "added time plus one name resolution on the pool, measured meanwhile)");
        for (const Verdict& v : verdicts_)
            std::printf("  %-8s %-52s %s\n", v.met ? "met" : "NOT MET", v.what.c_str(),
                        v.figures.c_str());
    }

    std::vector<Path> paths_;
    std::set<std::string> figures_;
    SSL_CTX* context_ = nullptr;
    std::optional<double> resolution_us_;
    std::vector<Verdict> verdicts_;
};

int usage() {
    std::fprintf(stderr,
                 "usage: bench_proxy origin HTTP_ADDR TLS_ADDR CERT KEY\n"
                 "       bench_proxy ours NAME...\n"
                 "       bench_proxy load OURS_ADDR,PID H8_ADDR,PID H16_ADDR,PID DIRECT_ADDR "
                 "[FIGURE...]\n");
    return 2;
}

// "ADDR,PID" or "ADDR".
Path parse_path(const char* label, const std::string& text) {
    Path path{label, text, 0};
    if (const size_t comma = text.find(','); comma != std::string::npos) {
        path.address = text.substr(0, comma);
        path.pid = static_cast<pid_t>(std::stol(text.substr(comma + 1)));
    }
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);  // peers close early; a write error is enough
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    if (args[0] == "origin" && args.size() == 5)
        return run_origin(args[1], args[2], args[3], args[4]);
    if (args[0] == "ours" && args.size() >= 2) return run_ours({args.begin() + 1, args.end()});
    if (args[0] == "load" && args.size() >= 5) {
        std::vector<Path> paths = {parse_path("ours", args[1]), parse_path("haproxy-8K", args[2]),
                                   parse_path("haproxy-16K", args[3]),
                                   parse_path("direct", args[4])};
        return Load(std::move(paths), {args.begin() + 5, args.end()}).run();
    }
    return usage();
}
