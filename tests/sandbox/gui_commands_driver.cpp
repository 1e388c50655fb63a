// Runs page commands through the desktop application's command layer against a real daemon:
//   gui_commands_driver SOCKET COMMAND ARGS_JSON [COMMAND ARGS_JSON ...]
// one after another, each answered before the next starts. Prints one JSON line per command:
// {"command": NAME, "ok": true|false, "text": RESULT_JSON_OR_MESSAGE}.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "core/json_writer.hpp"
#include "gui/commands/commands.hpp"

namespace {

// Passes each command and argument pair to the dispatcher and waits for its reply, so the output
// keeps the order of the command line. The io_context runs on its own thread beside a one-thread
// pool, while main blocks on a future. Shell actions are refused, so no command can install or
// remove a service through them. A command that fails is reported in its JSON line and leaves the
// exit status at 0; wrong usage or an unknown command gives 2.
class NoShell : public wm::gui::ShellActions {
  public:
    wm::gui::CommandReply install_service() override { return refused(); }
    wm::gui::CommandReply uninstall_service() override { return refused(); }
    wm::gui::CommandReply check_for_update() override { return refused(); }
    void start_update_check_once() override {}

  private:
    static wm::gui::CommandReply refused() {
        return wm::gui::CommandReply::failure("not in this driver");
    }
};

}  // namespace

int main(int argc, char** argv) {
    // The program name, the socket and whole pairs always make an even count: one command gives 4,
    // and 5 means a command without its arguments.
    if (argc < 2 || argc % 2 != 0) {
        std::fprintf(stderr, "usage: %s SOCKET [COMMAND ARGS_JSON]...\n", argv[0]);
        return 2;
    }
    asio::io_context io;
    // Keeps io.run() from returning while no command is pending.
    auto work = asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    asio::thread_pool pool(1);
    wm::gui::StoreFields fields;
    fields.current = "0.6.1";
    wm::gui::Store store(std::move(fields));
    NoShell shell;
    wm::gui::CommandDispatcher commands({io.get_executor(), pool, store, shell, argv[1]});

    int status = 0;
    for (int k = 2; k + 1 < argc; k += 2) {
        std::promise<wm::gui::CommandReply> reply;
        auto done = reply.get_future();
        // The callback refers to the promise of this iteration, which stays alive because
        // done.get() waits for the value before the scope ends.
        if (!commands.invoke(argv[k], argv[k + 1], [&reply](wm::gui::CommandReply r) {
                reply.set_value(std::move(r));
            })) {
            std::fprintf(stderr, "unknown command %s\n", argv[k]);
            status = 2;
            break;
        }
        const wm::gui::CommandReply r = done.get();
        wm::json::Writer w;
        w.begin_object();
        w.field_string("command", argv[k]);
        w.field_bool("ok", r.ok);
        w.field_string("text", r.text);
        w.end_object();
        std::printf("%s\n", w.text().c_str());
        std::fflush(stdout);
    }
    // The guard must go before the join, or io.run() would never return and the join would hang.
    work.reset();
    runner.join();
    pool.join();
    return status;
}
