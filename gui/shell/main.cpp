// wrenmoore-gui: the desktop application's entry. Prepares the web view's environment, picks the
// asset server's port, builds the application over the host layer and runs its event loop.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/model.hpp"
#include "gui/shell/app_context.hpp"
#include "gui/shell/asset_server.hpp"
#include "gui/shell/host.hpp"
#include "gui/shell/host_env.hpp"
#include "gui/shell/runtime.hpp"
#include "gui/shell/shell.hpp"

namespace {

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace wm::gui;

    if (is_version_request(argc, argv)) {
        std::printf("wrenmoore-gui %s\n", wm::kVersion.data());
        return 0;
    }

    // The environment changes while the process has a single thread, before the toolkit reads it.
    prepare_appimage_environment();
    prepare_nvidia_workaround();
    const std::optional<uint16_t> port = pick_free_port();
    if (!port) fatal("no free port");

    AppContextResult config = build_app_context_on_large_stack();
    if (!config.context) {
        if (config.error.starts_with("unable to create thread")) fatal(config.error);
        fatal("wrenmoore-gui: the generated application context failed during creation: " +
              config.error);
    }

    if (!gtk_init_check(nullptr, nullptr))
        fatal("wrenmoore-gui: running the application failed: cannot open display");

    Runtime runtime;
    Shell* shell_ptr = nullptr;
    const bool selftest = std::getenv("WRENMOORE_GUI_SELFTEST") != nullptr;

    Host::Handlers handlers;
    handlers.second_instance = [&](Host&) { shell_ptr->on_single_instance(); };
    handlers.close_requested = [&](Host&, const std::string& label) {
        return shell_ptr->on_close_requested(label);
    };
    handlers.setup = [&](Host&) { return shell_ptr->setup_app(*port); };
    handlers.tray_menu = [&](Host&, const std::string& id) { shell_ptr->on_tray_menu_event(id); };
    handlers.tray_pointer = [&](Host&, const TrayPointerEvent& e) {
        shell_ptr->on_tray_icon_event(e);
    };
    handlers.command = [&](const std::string& cmd, const std::string& args,
                           CommandResponder respond) {
        shell_ptr->invoke(cmd, args, std::move(respond));
    };
    if (selftest)
        handlers.page_loaded = [&](Host&, const std::string& label) {
            shell_ptr->run_selftest(label);
        };

    Host host(std::string(kAppId), std::move(handlers));
    Shell shell(host, runtime);
    shell_ptr = &shell;

    // A second start hands over to the first instance before anything of its own starts.
    if (host.register_instance() == Host::Instance::Remote) {
        host.hand_over();
        std::fflush(stdout);
        std::_Exit(0);
    }

    AssetServer assets;
    assets.start(*port);
    host.start_notifications();
    host.set_window_icon_png(config.context->window_icon.data(),
                             config.context->window_icon.size());

    const int status = host.run();

    // Tasks may still wait on the network or on pkexec: end without waiting for them.
    shell.cleanup();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
