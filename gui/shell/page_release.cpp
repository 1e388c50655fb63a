/*
 * Runs a single countdown per window: hiding starts it, showing cancels it and restores the page,
 * and expiry releases the page. The timer id is touched on the main loop, where both public calls
 * are carried.
 */
#include "gui/shell/page_release.hpp"

#include <cerrno>
#include <cstdlib>

#include "gui/shell/main_loop.hpp"

namespace wm::gui {

std::optional<std::chrono::seconds> parse_page_release_delay(const char* text) {
    // strtoull would accept leading blanks and signs, and would wrap "-1" to a huge number;
    // requiring a digit first rules these out.
    if (!text || *text < '0' || *text > '9') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long long secs = std::strtoull(text, &end, 10);
    // "90" passes; "90s" stops at the 's' and is refused, as are "0", "86401" and a value that
    // overflows.
    if (errno != 0 || *end != '\0' || secs < 1 || secs > 86400) return std::nullopt;
    return std::chrono::seconds(secs);
}

PageRelease::PageRelease(Host& host, std::string label)
    : host_(host),
      label_(std::move(label)),
      delay_(
          parse_page_release_delay(std::getenv(kPageReleaseVariable)).value_or(kPageReleaseDelay)) {
}

PageRelease::~PageRelease() {
    cancel();
}

void PageRelease::cancel() {
    if (timer_ != 0) g_source_remove(timer_);
    timer_ = 0;
}

void PageRelease::window_hidden() {
    run_on_main([this] {
        // Hiding twice restarts the countdown instead of leaving two timers running.
        cancel();
        timer_ = g_timeout_add_seconds(static_cast<guint>(delay_.count()), on_timeout, this);
    });
}

void PageRelease::window_shown() {
    run_on_main([this] {
        cancel();
        host_.restore_page(label_);
    });
}

gboolean PageRelease::on_timeout(gpointer data) {
    auto* self = static_cast<PageRelease*>(data);
    // Returning G_SOURCE_REMOVE destroys the source, so the id is cleared first; otherwise a later
    // cancel() would remove an id that no longer exists.
    self->timer_ = 0;
    self->host_.release_page(self->label_);
    return G_SOURCE_REMOVE;
}

}  // namespace wm::gui
