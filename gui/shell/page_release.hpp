#pragma once
// A window hidden to the tray costs next to nothing: once it has stayed hidden for a while, its
// page is let go with the web view's processes, and showing the window loads the page afresh,
// which reads the current state at once. The shell's own watcher keeps the tray and the
// notifications meanwhile.

#include <glib.h>

#include <chrono>
#include <optional>
#include <string>

#include "gui/shell/host.hpp"

namespace wm::gui {

inline constexpr std::chrono::seconds kPageReleaseDelay{300};
// Tests shorten the delay with this variable: whole seconds, 1 to 86400.
inline constexpr const char* kPageReleaseVariable = "WRENMOORE_GUI_PAGE_RELEASE_SECS";

// The delay a value of the variable asks for; none for an absent or unusable one.
std::optional<std::chrono::seconds> parse_page_release_delay(const char* text);

class PageRelease {
  public:
    // The delay from the environment, else kPageReleaseDelay.
    PageRelease(Host& host, std::string label);
    ~PageRelease();
    PageRelease(const PageRelease&) = delete;
    PageRelease& operator=(const PageRelease&) = delete;

    // Any thread; carried to the main loop in call order.
    void window_hidden();
    void window_shown();

  private:
    static gboolean on_timeout(gpointer data);
    void cancel();

    Host& host_;
    std::string label_;
    std::chrono::seconds delay_;
    guint timer_ = 0;  // main thread only
};

}  // namespace wm::gui
