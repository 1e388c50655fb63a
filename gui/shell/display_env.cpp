#include "gui/shell/display_env.hpp"

#include <X11/Xlib.h>

#include <filesystem>
#include <memory>
#include <string_view>

namespace wm::gui {

namespace {

std::string_view value_of(const EnvMap& env, const char* name) {
    const auto it = env.find(name);
    return it == env.end() ? std::string_view() : std::string_view(it->second);
}

// The toolkit tries the backends GDK_BACKEND names in order; only its first choice is read
// here, "*" and unknown names leave the toolkit's own order (Wayland first).
std::string_view first_backend(std::string_view list) {
    return list.substr(0, list.find(','));
}

bool wayland_socket_at_hand(const EnvMap& env, const PathCheck& exists) {
    if (!value_of(env, "WAYLAND_DISPLAY").empty()) return true;
    if (env.contains("WAYLAND_DISPLAY")) return false;
    const std::string_view runtime = value_of(env, "XDG_RUNTIME_DIR");
    return !runtime.empty() && exists((std::filesystem::path(runtime) / "wayland-0").string());
}

// The X display the toolkit will open, or none when it will draw through Wayland (GDK_BACKEND
// first naming wayland, or unset with a Wayland socket at hand) or no DISPLAY is set.
std::optional<std::string> x11_display_to_use(const EnvMap& env, const PathCheck& exists) {
    const std::string_view display = value_of(env, "DISPLAY");
    if (display.empty()) return std::nullopt;
    const std::string_view backend = first_backend(value_of(env, "GDK_BACKEND"));
    if (backend == "x11") return std::string(display);
    if (backend == "wayland" || wayland_socket_at_hand(env, exists)) return std::nullopt;
    return std::string(display);
}

}  // namespace

EnvChanges display_environment_fixes(const EnvMap& env, const PathCheck& exists,
                                     const CompositorProbe& compositing) {
    if (env.contains("WEBKIT_DISABLE_DMABUF_RENDERER")) return {};
    const std::optional<std::string> display = x11_display_to_use(env, exists);
    if (!display) return {};
    if (compositing(*display) != false) return {};
    return {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}};
}

std::optional<bool> x11_compositing_manager_running(const std::string& display) {
    std::unique_ptr<Display, int (*)(Display*)> connection(XOpenDisplay(display.c_str()),
                                                           XCloseDisplay);
    if (!connection) return std::nullopt;
    const std::string selection = "_NET_WM_CM_S" + std::to_string(DefaultScreen(connection.get()));
    const Atom atom = XInternAtom(connection.get(), selection.c_str(), False);
    return XGetSelectionOwner(connection.get(), atom) != None;
}

}  // namespace wm::gui
