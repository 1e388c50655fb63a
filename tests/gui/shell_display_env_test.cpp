// The renderer switch for X displays without a compositing manager: which display the toolkit
// will use, and when the switch is set.
#include <gtest/gtest.h>

#include <set>

#include "gui/shell/display_env.hpp"

namespace wm::gui {
namespace {

// The rules run over plain maps, a fixed set of paths and a recording probe, so the table needs no
// real display. The switch is expected only where the toolkit would use X and the probe answers
// false; true and nullopt both leave the environment alone. A GDK_BACKEND list decides by its
// first entry: "x11,wayland" gives X even with WAYLAND_DISPLAY set.
TEST(DisplayEnvironment, TheDmabufRendererIsOffOnlyOnXWithoutACompositingManager) {
    const EnvChanges off{{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}};
    struct Case {
        std::string name;
        EnvMap env;
        std::set<std::string> paths;
        std::optional<bool> compositing;  // what the probe of DISPLAY answers
        EnvChanges expected;
    } cases[] = {
        {"X, no compositing manager", {{"DISPLAY", ":1"}}, {}, false, off},
        {"X with a compositing manager", {{"DISPLAY", ":1"}}, {}, true, {}},
        {"the display cannot be opened", {{"DISPLAY", ":1"}}, {}, std::nullopt, {}},
        {"the user's value stays",
         {{"DISPLAY", ":1"}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}},
         {},
         false,
         {}},
        {"no display at all", {{"DISPLAY", ""}}, {}, false, {}},
        {"Wayland by its variable",
         {{"DISPLAY", ":1"}, {"WAYLAND_DISPLAY", "wayland-1"}},
         {},
         false,
         {}},
        {"Wayland by its default socket",
         {{"DISPLAY", ":1"}, {"XDG_RUNTIME_DIR", "/run/user/5"}},
         {"/run/user/5/wayland-0"},
         false,
         {}},
        {"an empty WAYLAND_DISPLAY names no socket",
         {{"DISPLAY", ":1"}, {"WAYLAND_DISPLAY", ""}, {"XDG_RUNTIME_DIR", "/run/user/5"}},
         {"/run/user/5/wayland-0"},
         false,
         off},
        {"X asked for first",
         {{"DISPLAY", ":1"}, {"WAYLAND_DISPLAY", "wayland-1"}, {"GDK_BACKEND", "x11,wayland"}},
         {},
         false,
         off},
        {"Wayland asked for first",
         {{"DISPLAY", ":1"}, {"GDK_BACKEND", "wayland,x11"}},
         {},
         false,
         {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> probed;
        auto exists = [&c](const std::string& p) { return c.paths.contains(p); };
        // Keeps the names it was asked for, so the check below can tell a probe of the wrong
        // display from no probe at all.
        auto probe = [&](const std::string& display) {
            probed.push_back(display);
            return c.compositing;
        };
        EXPECT_EQ(display_environment_fixes(c.env, exists, probe), c.expected) << c.name;
        // Only an X display the toolkit will use is asked.
        if (!probed.empty()) {
            // Comparing the whole vector also catches a second probe of the same display.
            EXPECT_EQ(probed, std::vector<std::string>{":1"}) << c.name;
        }
    }
}

// No X server may be listening at this number. A display that cannot be opened must give nullopt,
// not false, because false is the answer that sets the switch in the table above.
TEST(DisplayEnvironment, TheRealProbeOfADisplayThatIsNotThere) {
    EXPECT_EQ(x11_compositing_manager_running(":4711"), std::nullopt);
}

}  // namespace
}  // namespace wm::gui
