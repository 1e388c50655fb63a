// Runs the shell's installer command bodies as the page and wm-gui-command do, in the
// environment given (APPDIR names the image): `install_driver install_service|uninstall_service`.
// Prints "ok <result>" or "error <message>" and exits 0 or 1.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <cstdio>
#include <string>
#include <thread>

#include "gui/shell/service_actions.hpp"

int main(int argc, char** argv) {
    using namespace wm::gui;
    const std::string name = argc == 2 ? argv[1] : "";
    if (name != "install_service" && name != "uninstall_service") {
        std::fprintf(stderr, "usage: install_driver install_service|uninstall_service\n");
        return 2;
    }
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    asio::thread_pool pool(1);
    Store store{StoreFields{}};
    ServiceActions actions(io.get_executor(), pool, store);
    const CommandReply reply =
        name == "install_service" ? actions.install_service() : actions.uninstall_service();
    work.reset();
    runner.join();
    pool.join();
    std::printf("%s %s\n", reply.ok ? "ok" : "error", reply.text.c_str());
    return reply.ok ? 0 : 1;
}
