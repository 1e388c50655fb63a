// Runs the process watcher's loop for real against a list of active blocks that the test
// writes on standard input, one command a line:
//
//   block ID ENFORCED BREAK_UNTIL   stage an active block (ENFORCED 0 or 1; BREAK_UNTIL a Unix
//                                   second or "-" for no break)
//   app KIND TEXT                   add a matcher to the last staged block (KIND exe_path,
//                                   basename or cmdline; TEXT is the rest of the line)
//   commit                          make the staged blocks the active ones, answers "ok"
//   count                           answers the pending kill counter
//   ticks                           answers how many ticks have collected their matchers so
//                                   far (a tick counted after a commit saw what it committed)
//   quit                            (or end of input) stops
//
// Answers go to standard output, the watcher's log (debug level) to standard error. Like the
// daemon, it runs the loop on a two-thread runtime and sweeps on a separate pool.

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/stats.hpp"
#include "daemon/base/log.hpp"
#include "daemon/procwatch/procwatch.hpp"

namespace {

std::mutex g_stderr_mutex;

void to_stderr(std::string_view line) {
    std::lock_guard lock(g_stderr_mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::optional<wm::MatcherKind> kind_named(const std::string& name) {
    for (size_t i = 0; i < wm::matcher_kind_names.size(); ++i)
        if (wm::matcher_kind_names[i] == name) return static_cast<wm::MatcherKind>(i);
    return std::nullopt;
}

}  // namespace

int main() {
    wm::log::configure("wrenmoored::procwatch=debug", false);
    wm::log::set_sink_for_tests(&to_stderr);

    std::mutex state_mutex;
    std::vector<wm::ActiveBlock> active;
    std::atomic<uint64_t> pending{0};
    std::atomic<uint64_t> ticks{0};

    asio::thread_pool blocking(2);
    asio::io_context io;
    auto work = asio::make_work_guard(io);

    wm::ProcwatchLoop loop;
    loop.collect = [&]() -> asio::awaitable<wm::SweepList> {
        std::lock_guard lock(state_mutex);
        ++ticks;
        co_return wm::collect_app_matchers(active, wm::now_unix());
    };
    loop.blocking = blocking.get_executor();
    loop.pending_app_kills = &pending;

    asio::co_spawn(io, wm::run_procwatch(loop), asio::detached);
    std::vector<std::thread> runners;
    for (int i = 0; i < 2; ++i)
        runners.emplace_back([&] { io.run(); });

    std::vector<wm::ActiveBlock> staged;
    std::string line;
    std::cout << "ready" << std::endl;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "block") {
            wm::ActiveBlock block;
            std::string enforced, until;
            in >> block.block.id >> enforced >> until;
            block.block.name = "block " + std::to_string(block.block.id);
            block.apps_enforced = enforced == "1";
            if (until != "-") block.break_until_unix = std::stoull(until);
            staged.push_back(std::move(block));
        } else if (command == "app") {
            std::string kind_text;
            in >> kind_text;
            auto kind = kind_named(kind_text);
            std::string text;
            std::getline(in >> std::ws, text);
            if (!kind || staged.empty()) {
                std::cout << "error: bad app line" << std::endl;
                continue;
            }
            staged.back().block.apps.push_back({*kind, text});
        } else if (command == "commit") {
            {
                std::lock_guard lock(state_mutex);
                active = std::move(staged);
            }
            staged.clear();
            std::cout << "ok" << std::endl;
        } else if (command == "count") {
            std::cout << pending.load() << std::endl;
        } else if (command == "ticks") {
            std::cout << ticks.load() << std::endl;
        } else if (command == "quit") {
            break;
        } else if (!command.empty()) {
            std::cout << "error: unknown command" << std::endl;
        }
    }
    // The loop never ends by itself; stopping the runtime ends it.
    io.stop();
    for (auto& t : runners)
        t.join();
    blocking.join();
    return 0;
}
