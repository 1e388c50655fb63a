#pragma once
// A warning about a recurring event, rate-limited so that a flood of the event (failed accepts,
// refused connections) cannot flood the log.

#include <chrono>
#include <cstdint>
#include <optional>

namespace wm {

// Counts events between warnings: the first event is always reported, later ones at most once
// per interval, with the number of events since the previous report (this one included). Not
// thread-safe: keep it on one strand or behind a lock.
class WarningThrottle {
  public:
    explicit WarningThrottle(std::chrono::steady_clock::duration interval);
    std::optional<uint64_t> note(std::chrono::steady_clock::time_point now);

  private:
    std::chrono::steady_clock::duration interval_;
    std::optional<std::chrono::steady_clock::time_point> last_warning_;
    uint64_t count_ = 0;
};

}  // namespace wm
