// wm-gui-command NAME [ARGS_JSON]: runs one of the page's commands through the application's
// own dispatcher, daemon client and shell bodies, without a window. Prints the result JSON and
// a newline (exit status 0), or the refusal and a newline (exit status 1); a name that is not a
// command prints nothing and exits with status 2. ARGS_JSON is the page's argument object
// ("{}" when left out). For tests and benchmarks.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gui/commands/commands.hpp"
#include "gui/commands/update_store.hpp"
#include "gui/services/service_actions.hpp"

int main(int argc, char** argv) {
    using namespace wm::gui;
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: wm-gui-command NAME [ARGS_JSON]\n");
        return 2;
    }
    const std::string name = argv[1];
    const std::string args = argc == 3 ? argv[2] : "{}";

    // The application's runtime: worker threads for the commands, a pool for blocking work.
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    asio::thread_pool pool(4);
    std::vector<std::thread> workers;
    for (int k = 0; k < 2; ++k)
        workers.emplace_back([&io] { io.run(); });

    int status = 2;
    {
        // The release-check store as the application loads it at start.
        const std::unique_ptr<Store> store = load_update_store();
        ServiceActions services(io.get_executor(), pool, *store);
        CommandDispatcher commands({io.get_executor(), pool, *store, services});

        std::promise<CommandReply> answer;
        std::future<CommandReply> answered = answer.get_future();
        const bool handled = commands.invoke(
            name, args, [&answer](CommandReply reply) { answer.set_value(std::move(reply)); });
        if (handled) {
            const CommandReply reply = answered.get();
            std::fwrite(reply.text.data(), 1, reply.text.size(), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
            status = reply.ok ? 0 : 1;
        }
        // Whatever the command left running (a one-shot release check waiting its 3 seconds)
        // ends with the program.
        io.stop();
        for (std::thread& t : workers)
            t.join();
        pool.stop();
        pool.join();
    }
    return status;
}
