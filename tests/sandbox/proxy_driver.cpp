// Runs the loopback block proxy for real, driven by commands on standard input, one a line:
//
//   bind [SNIFF_MS]   set the proxy up on 127.0.0.1:80 and :443, answers "bound" or "degraded";
//                     SNIFF_MS replaces the time limit for a client's first bytes (so that a
//                     test can hold connections idle for as long as it needs)
//   pass [NAME...]    make NAME... the names on a break (replacing the set), answers "ok"
//   release           release the ports and wait for the accept tasks, answers "released"
//   quit              (or end of input) stops
//
// Answers go to standard output, the proxy's log (debug level) to standard error. Like the
// daemon, it runs one io_context on two threads, the proxy's connections on two lanes of one
// thread each, and resolves names on a separate pool; the enforcement sync does the binding and
// the name set in the daemon.

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/base/log.hpp"
#include "daemon/proxy/io_lanes.hpp"
#include "daemon/proxy/proxy.hpp"

namespace {

std::mutex g_stderr_mutex;

void to_stderr(std::string_view line) {
    std::lock_guard lock(g_stderr_mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

int main() {
    wm::log::configure("debug", false);
    wm::log::set_sink_for_tests(&to_stderr);

    wm::IoLanes lanes(2);
    asio::thread_pool blocking(2);
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> runners;
    for (int i = 0; i < 2; ++i)
        runners.emplace_back([&] { io.run(); });

    auto hosts = std::make_shared<wm::BreakPassHosts>();
    wm::ProxySlot slot;

    std::string line;
    std::cout << "ready" << std::endl;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "bind") {
            wm::ProxyOptions options;
            if (long sniff_ms = 0; words >> sniff_ms && sniff_ms > 0)
                options.sniff_limit = std::chrono::milliseconds(sniff_ms);
            if (!slot)
                slot = wm::set_up_loopback_proxy(lanes.executors(), blocking, hosts, options);
            std::cout << (slot->bound() ? "bound" : "degraded") << std::endl;
        } else if (command == "pass") {
            wm::HostSet names;
            for (std::string name; words >> name;)
                names.insert(name);
            hosts->replace(std::move(names));
            std::cout << "ok" << std::endl;
        } else if (command == "release") {
            if (slot) {
                wm::LoopbackProxy proxy = std::move(*slot);
                slot.reset();
                asio::co_spawn(io, wm::release_loopback_proxy(std::move(proxy)), asio::use_future)
                    .get();
            }
            std::cout << "released" << std::endl;
        } else if (command == "quit") {
            break;
        } else {
            std::cout << "unknown command" << std::endl;
        }
    }

    if (slot) {
        asio::co_spawn(io, wm::release_loopback_proxy(std::move(*slot)), asio::use_future).get();
        slot.reset();
    }
    // Connections may still be open; they end with the process.
    io.stop();
    for (std::thread& runner : runners)
        runner.join();
    lanes.stop();
    return 0;
}
