// The process entry of wrenmoored: logging first, then the command line, then exactly one of
// the version line, the cleanup subcommand, or the daemon on a runtime of two worker threads,
// with two lanes of one thread each for the loopback proxy's connections.

#include <malloc.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/model.hpp"
#include "core/text.hpp"
#include "daemon/base/log.hpp"
#include "daemon/cleanup.hpp"
#include "daemon/proxy/io_lanes.hpp"
#include "daemon/startup.hpp"

namespace {

constexpr const char* kUsage =
    "usage: wrenmoored                        run the daemon (root; normally via systemd)\n"
    "       wrenmoored cleanup [--force] [--purge]\n"
    "                                          tear down all enforcement (daemon stopped)\n"
    "         --force  skip the running-daemon check\n"
    "         --purge  also delete /var/lib/wrenmoore and /etc/wrenmoore\n"
    "       wrenmoored --version | -V        print the version and exit\n";

[[noreturn]] void print_usage_and_exit(const std::string& message) {
    std::fprintf(stderr, "error: %s\n%s", message.c_str(), kUsage);
    std::exit(2);
}

int report(const wm::Error& e) {
    std::fprintf(stderr, "Error: %s\n", e.full().c_str());
    return 1;
}

int run_daemon_on_runtime() {
    // Declared first: the tasks dropped with `io` may still post to the proxy's lanes.
    std::optional<wm::IoLanes> proxy_lanes;
    asio::io_context io(2);
    asio::thread_pool pool;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> workers;
    try {
        for (int i = 0; i < 2; ++i)
            workers.emplace_back([&io] { io.run(); });
        proxy_lanes.emplace(2);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        std::_Exit(101);
    }

    std::future<void> done =
        asio::co_spawn(io, wm::run_daemon(io, pool, proxy_lanes->executors()), asio::use_future);
    int status = 0;
    try {
        done.get();
    } catch (const wm::Error& e) {
        status = report(e);
    } catch (const std::exception& e) {
        status = report(wm::Error(e.what()));
    }
    // Pending tasks are dropped; work already running on the pool finishes first.
    io.stop();
    for (auto& t : workers)
        t.join();
    proxy_lanes->stop();
    pool.stop();
    pool.join();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Files the daemon writes as root get exactly the modes it asks for, never wider.
    ::umask(022);
    // A parent that ignored SIGINT (a shell's background job) must not make it unstoppable.
    std::signal(SIGINT, SIG_DFL);
    // Large buffers (replies, request bodies' objects) are mapped on their own and go back to
    // the system when freed. Left to itself the heap raises this threshold after the first large
    // free and keeps the memory of a burst of large replies long after they were sent.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    wm::log::init_from_env();

    if (argc < 2) return run_daemon_on_runtime();
    const std::string first = argv[1];
    if (!wm::is_valid_utf8(first)) print_usage_and_exit("argument is not valid UTF-8");
    if (first == "-V" || first == "--version") {
        std::printf("wrenmoored %s\n", wm::kVersion.data());
        return 0;
    }
    if (first == "cleanup") {
        bool purge = false, force = false;
        for (int i = 2; i < argc; ++i) {
            const std::string flag = argv[i];
            if (flag == "--force")
                force = true;
            else if (flag == "--purge")
                purge = true;
            else
                print_usage_and_exit("unknown cleanup flag: " + flag);
        }
        try {
            wm::run_cleanup(purge, force);
            return 0;
        } catch (const wm::Error& e) {
            return report(e);
        }
    }
    print_usage_and_exit("unknown subcommand: " + first);
}
