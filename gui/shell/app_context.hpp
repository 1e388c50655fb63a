#pragma once
// The application's build-time configuration as the entry hands it to the host: identity, the
// embedded front end, the window icon and the commands a page may call. Built once, on a thread
// with a large stack, before the application starts.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gui/shell/assets.hpp"

namespace wm::gui {

inline constexpr std::string_view kProductName = "Wrenmoore";
// The name the single instance holds on the session bus, the Wayland app id, the X class and
// the desktop file's name (app.wrenmoore.Wrenmoore.desktop).
inline constexpr std::string_view kAppId = "app.wrenmoore.Wrenmoore";
inline constexpr size_t kConfigThreadStack = 8 * 1024 * 1024;

struct AppContext {
    std::span<const EmbeddedAsset> assets;
    std::span<const unsigned char> window_icon;
    std::span<const std::string_view> allowed_commands;  // the permission table of window "main"
};

// Checks that every embedded file unpacks; the failure says which one does not.
struct AppContextResult {
    std::optional<AppContext> context;
    std::string error;
};
AppContextResult build_app_context();

// Runs build_app_context on a thread with an 8 MiB stack and waits for it. `error` gets
// "unable to create thread with 8MiB stack: {reason}" when the thread cannot be made.
AppContextResult build_app_context_on_large_stack();

}  // namespace wm::gui
