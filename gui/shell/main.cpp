// wrenmoore-gui: the desktop application's entry. Prepares the web view's environment, builds the
// application over the host layer and runs its event loop.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/model.hpp"
#include "gui/shell/app_context.hpp"
#include "gui/shell/display_env.hpp"
#include "gui/shell/host.hpp"
#include "gui/shell/host_env.hpp"
#include "gui/shell/main_loop.hpp"
#include "gui/shell/shell.hpp"

int main(int argc, char** argv) {
    using namespace wm::gui;

    if (is_version_request(argc, argv)) {
        std::printf("wrenmoore-gui %s\n", wm::kVersion.data());
        return 0;
    }

    // The environment changes while the process has a single thread, before the toolkit or the
    // web view reads it.
    apply_environment(webkit_environment_fixes(process_environment(), path_status_readable));
    apply_environment(display_environment_fixes(process_environment(), path_status_readable,
                                                x11_compositing_manager_running));

    const AppContextResult config = build_app_context_on_large_stack();
    if (!config.context) {
        if (config.error.starts_with("unable to create thread")) stop_program(config.error);
        stop_program("wrenmoore-gui: the generated application context failed during creation: " +
                     config.error);
    }

    // The Wayland app id and the X class name the desktop file, so docks match the window to
    // its launcher; by default both would be the executable's name.
    g_set_prgname(kAppId.data());
    if (!gtk_init_check(nullptr, nullptr))
        stop_program("wrenmoore-gui: running the application failed: cannot open display");
    // Set after the toolkit's start, which derives a capitalised class from the program name.
    gdk_set_program_class(kAppId.data());

    Shell* shell = nullptr;  // made once this is known to be the first instance
    Host::Handlers handlers;
    handlers.setup = [&](Host&) { return shell->setup_app(); };
    handlers.second_instance = [&](Host&) { shell->on_single_instance(); };
    handlers.close_requested = [&](Host&, const std::string& label) {
        return shell->on_close_requested(label);
    };
    handlers.tray_menu = [&](Host&, const std::string& id) { shell->on_tray_menu_event(id); };
    handlers.command = [&](const std::string& cmd, const std::string& args,
                           CommandResponder respond) {
        shell->invoke(cmd, args, std::move(respond));
    };

    Host host(std::string(kAppId), std::move(handlers));
    // A second start hands over to the first instance before anything of its own starts.
    if (host.register_instance() == Host::Instance::Remote) {
        host.hand_over();
        std::fflush(stdout);
        std::_Exit(0);
    }

    Runtime runtime;
    Shell the_shell(host, runtime);
    shell = &the_shell;

    host.start_notifications();
    host.set_window_icon_png(config.context->window_icon.data(),
                             config.context->window_icon.size());

    const int status = host.run();

    // Tasks may still wait on the daemon, the network or pkexec: end without waiting for them.
    the_shell.cleanup();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
