#pragma once
// Usage statistics and local day numbers. A day number counts proleptic Gregorian days with
// 0001-01-01 as day 1 (1970-01-01 is day 719163). The updaters never fail and saturate every
// counter at the largest value of its width.

#include <cstdint>
#include <ctime>

#include "core/model.hpp"

namespace wm {

inline constexpr int64_t kUnixEpochDayNumber = 719163;
inline constexpr size_t kMaxStatDays = 365;
inline constexpr size_t kMaxStatSessions = 200;

// The real-time clock in whole seconds since the epoch; 0 before the epoch.
uint64_t now_unix();

// The day number of a civil date (month 1 to 12, day 1 to 31).
int64_t day_number(int64_t year, unsigned month, unsigned day);

// The day number of the local calendar date at `t`, in the system time zone.
int64_t local_day_number(std::time_t t);

// Counts a finished session under `day`, the day on which it ended.
void record_session(UsageStats& stats, FocusSession session, int64_t day);
void record_app_kills(UsageStats& stats, int64_t day, uint64_t n);
void record_break_taken(UsageStats& stats, int64_t day, uint64_t secs);
void record_break_refused(UsageStats& stats, int64_t day);

struct Streaks {
    uint32_t current = 0;
    uint32_t longest = 0;
    bool operator==(const Streaks&) const = default;
};

// Runs of consecutive days with at least one completed session. The current run may end
// yesterday, so it is not lost before today's first session.
Streaks compute_streaks(const UsageStats& stats, int64_t today);

}  // namespace wm
