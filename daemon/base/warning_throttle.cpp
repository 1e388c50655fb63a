/*
 * Counts events and hands back the total when a warning is due, otherwise nothing.
 */
#include "daemon/base/warning_throttle.hpp"

#include <limits>
#include <utility>

namespace wm {

using std::chrono::steady_clock;

WarningThrottle::WarningThrottle(steady_clock::duration interval) : interval_(interval) {}

std::optional<uint64_t> WarningThrottle::note(steady_clock::time_point now) {
    // Stops at the maximum, since wrapping would report a tiny count.
    if (count_ < std::numeric_limits<uint64_t>::max()) ++count_;
    if (last_warning_ && now - *last_warning_ < interval_) return std::nullopt;
    last_warning_ = now;
    return std::exchange(count_, 0);
}

}  // namespace wm
