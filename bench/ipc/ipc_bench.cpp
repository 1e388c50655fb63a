// Round-trip time of get_status over the daemon's socket, with one client and with 32 clients
// at once, beside a minimal Unix-socket echo that answers with the same bytes; and the time of
// one unlock (an Argon2id verification on the daemon's pool).
//
// The 32 clients are processes of 8 uids, 4 each, members of the socket's group: the daemon
// admits 16 connections per user, and a desktop's clients are its users'. The single client is
// root.
//
// Runs inside the sandbox with a daemon already started (bench/ipc/run does both).

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/common.hpp"
#include "core/error.hpp"
#include "core/protocol.hpp"
#include "core/wire.hpp"

namespace {

using wm::bench::Clock;
using wm::bench::connect_unix;
using wm::bench::micros_since;
using wm::bench::summarize;
using wm::bench::Summary;

// One request on a new connection, as the desktop application makes it; microseconds.
double round_trip(const std::string& path, const std::string& body) {
    const auto start = Clock::now();
    const int fd = connect_unix(path);
    wm::write_frame(fd, body);
    wm::read_frame(fd);
    ::close(fd);
    return micros_since(start);
}

// Clients beyond the first run under uids of their own, this many per uid.
constexpr int kClientsPerUid = 4;
constexpr uid_t kFirstClientUid = 61000;

// Takes the identity of a member of the socket's group; a failure ends the benchmark.
void become_member(uid_t uid, gid_t group) {
    if (::setgroups(1, &group) != 0 || ::setgid(group) != 0 || ::setuid(uid) != 0) {
        std::perror("taking a member's identity");
        std::_Exit(1);
    }
}

// `clients` processes at once, each making `per_client` round trips; with more than one client,
// under uids of their own in `group`.
Summary measure(const std::string& path, const std::string& body, int clients, int per_client,
                gid_t group) {
    std::vector<std::pair<pid_t, int>> children;
    for (int c = 0; c < clients; ++c) {
        int out[2];
        if (::pipe(out) != 0) {
            std::perror("pipe");
            std::exit(1);
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(out[0]);
            if (clients > 1) become_member(kFirstClientUid + c / kClientsPerUid, group);
            std::vector<double> times;
            for (int i = 0; i < per_client; ++i)
                times.push_back(round_trip(path, body));
            const auto* bytes = reinterpret_cast<const char*>(times.data());
            size_t left = times.size() * sizeof(double);
            while (left > 0) {
                const ssize_t n = ::write(out[1], bytes, left);
                if (n <= 0) std::_Exit(1);
                bytes += n;
                left -= static_cast<size_t>(n);
            }
            std::_Exit(0);
        }
        ::close(out[1]);
        children.emplace_back(pid, out[0]);
    }
    std::vector<double> all;
    for (auto [pid, in] : children) {
        std::vector<double> times(static_cast<size_t>(per_client));
        auto* bytes = reinterpret_cast<char*>(times.data());
        size_t left = times.size() * sizeof(double);
        while (left > 0) {
            const ssize_t n = ::read(in, bytes, left);
            if (n <= 0) break;
            bytes += n;
            left -= static_cast<size_t>(n);
        }
        ::close(in);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (left != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "a client failed\n");
            std::exit(1);
        }
        all.insert(all.end(), times.begin(), times.end());
    }
    return summarize(std::move(all));
}

// Answers every frame with `reply`: the floor any framed Unix-socket protocol pays.
void echo_server(const std::string& path, std::string reply, std::atomic<bool>& ready) {
    ::unlink(path.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 128);
    ::chmod(path.c_str(), 0666);  // the clients of other uids
    ready = true;
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::thread([fd, &reply] {
            try {
                for (;;) {
                    wm::read_frame(fd);
                    wm::write_frame(fd, reply);
                }
            } catch (const wm::Error&) {
            }
            ::close(fd);
        }).detach();
    }
}

std::string request_body(const wm::Request& r) {
    return wm::serialize_request(r);
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("WM_SANDBOX")) {
        std::fprintf(stderr, "run this inside the sandbox (bench/ipc/run)\n");
        return 2;
    }
    const std::string daemon_socket = "/run/wrenmoore/sock";
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
    const std::string status = request_body(wm::request::GetStatus{});
    struct stat socket_file {};
    if (::stat(daemon_socket.c_str(), &socket_file) != 0 || socket_file.st_gid == 0) {
        std::fprintf(stderr, "the daemon's socket has no group for the clients to join\n");
        return 2;
    }

    // The echo answers with exactly the bytes of a real status reply.
    const int probe = connect_unix(daemon_socket);
    wm::write_frame(probe, status);
    const std::string reply = wm::read_frame(probe);
    ::close(probe);
    const std::string echo_socket = "/run/wm-bench-echo.sock";
    std::atomic<bool> ready{false};
    std::thread(echo_server, echo_socket, reply, std::ref(ready)).detach();
    while (!ready)
        std::this_thread::yield();

    std::printf("get_status reply: %zu bytes; %d round trips per series\n", reply.size(), rounds);
    std::printf("%-28s %12s %12s\n", "", "median us", "p99 us");
    for (int clients : {1, 32}) {
        const int per_client = std::max(1, rounds / clients);
        const Summary d = measure(daemon_socket, status, clients, per_client, socket_file.st_gid);
        const Summary e = measure(echo_socket, status, clients, per_client, socket_file.st_gid);
        std::printf("%-28s %12.1f %12.1f\n",
                    ("daemon, " + std::to_string(clients) + " client(s)").c_str(), d.median, d.p99);
        std::printf("%-28s %12.1f %12.1f\n",
                    ("echo, " + std::to_string(clients) + " client(s)").c_str(), e.median, e.p99);
        std::printf("%-28s %12.2f %12.2f\n", "  ratio daemon/echo", d.median / e.median,
                    d.p99 / e.p99);
    }

    // One unlock: set a password once, then time unlocks.
    const int fd = connect_unix(daemon_socket);
    wm::write_frame(
        fd, request_body(wm::request::SetPassword{std::nullopt, std::string("bench password")}));
    wm::read_frame(fd);
    ::close(fd);
    std::vector<double> unlocks;
    for (int i = 0; i < 20; ++i)
        unlocks.push_back(
            round_trip(daemon_socket, request_body(wm::request::Unlock{"bench password"})));
    const Summary u = summarize(unlocks);
    std::printf("%-28s %12.1f %12.1f\n", "unlock (Argon2id verify)", u.median, u.p99);
    return 0;
}
