#pragma once
// The web view's renderer on an X display without a compositing manager: there its DMA-BUF
// renderer leaves grey patches where a menu, tooltip or another window was mapped over the page
// and went away, until something redraws it. Decided before the toolkit starts, like the other
// environment fixes (host_env.hpp).

#include <functional>
#include <optional>
#include <string>

#include "gui/shell/host_env.hpp"

namespace wm::gui {

// Whether a compositing manager runs on the X display: true, false, or none when the display
// cannot be opened.
using CompositorProbe = std::function<std::optional<bool>(const std::string& display)>;

// WEBKIT_DISABLE_DMABUF_RENDERER=1 when the toolkit will use an X display on which no
// compositing manager runs; nothing when the variable is present, whatever its value.
EnvChanges display_environment_fixes(const EnvMap& env, const PathCheck& exists,
                                     const CompositorProbe& compositing);

// The real probe: whether the `_NET_WM_CM_S<screen>` selection of the display's default screen
// has an owner.
std::optional<bool> x11_compositing_manager_running(const std::string& display);

}  // namespace wm::gui
