/*
 * Keeps focus statistics in three parts: lifetime totals, per-day entries sorted by day, and the
 * latest sessions. An updater finds or inserts the day's entry, adds to it with saturation and
 * then trims the oldest days. The reference from `day_entry` must not be used after `trim_days`,
 * because erasing shifts the elements. `compute_streaks` only reads the day entries.
 */
#include "core/stats.hpp"

#include <time.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace wm {

namespace {

constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

template <class T>
void saturating_add(T& counter, uint64_t n) {
    constexpr T max = std::numeric_limits<T>::max();
    // Compares with the room left instead of adding first, which could wrap. For a 32-bit counter
    // at 4294967290 and n = 10, the room is 5, so the counter becomes 4294967295.
    counter = n > static_cast<uint64_t>(max - counter) ? max : static_cast<T>(counter + n);
}

// The entry for `day`, inserted at its sorted place when missing. Callers trim afterwards.
DayStat& day_entry(UsageStats& stats, int64_t day) {
    // The binary search relies on ascending days, which inserting at the found position preserves.
    auto it = std::lower_bound(stats.days.begin(), stats.days.end(), day,
                               [](const DayStat& d, int64_t value) { return d.day < value; });
    if (it == stats.days.end() || it->day != day) it = stats.days.insert(it, DayStat{.day = day});
    return *it;
}

// An update for a day older than every kept day is inserted and dropped again here.
void trim_days(UsageStats& stats) {
    if (stats.days.size() > kMaxStatDays)
        stats.days.erase(
            stats.days.begin(),
            stats.days.begin() + static_cast<std::ptrdiff_t>(stats.days.size() - kMaxStatDays));
}

// Streak days from `from` downwards, or upwards, until the first gap.
uint32_t run_length(const std::unordered_set<int64_t>& days, int64_t from, int step) {
    uint32_t n = 0;
    for (int64_t d = from; days.contains(d); d += step) {
        if (n < std::numeric_limits<uint32_t>::max()) ++n;
        // Stops before the step would overflow `int64_t`; the extreme day itself is already
        // counted.
        if ((step < 0 && d == kI64Min) || (step > 0 && d == kI64Max)) break;
    }
    return n;
}

}  // namespace

uint64_t now_unix() {
    timespec ts{};
    // A failed clock read also gives 0. Without the sign test, a negative time would become a huge
    // unsigned value.
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec);
}

int64_t day_number(int64_t year, unsigned month, unsigned day) {
    // Days since 1970-01-01 in the proleptic Gregorian calendar, for any year.
    const int64_t m = month, d = day;
    // Years are counted from March, which puts the leap day at the end; January and February
    // belong to the year before.
    const int64_t y = year - (m <= 2 ? 1 : 0);
    // Rounds down for negative years too: y = -1 gives era -1, not 0.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t year_of_era = y - era * 400;
    const int64_t day_of_year = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // An era of 400 years has 146097 days. For 1970-01-01, y is 1969, era 4 and day_of_era 135080;
    // 584388 + 135080 - 719468 leaves 0, and the result is 719163.
    return era * 146097 + day_of_era - 719468 + kUnixEpochDayNumber;
}

int64_t local_day_number(std::time_t t) {
    // localtime_r alone may keep a zone read long ago; tzset picks up a changed system zone.
    tzset();
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) {
        // Out of the range the C library can convert: count UTC days instead.
        const int64_t secs = static_cast<int64_t>(t);
        // Division truncates toward zero, so a negative remainder takes one day off: second -1
        // falls on day 719162.
        return secs / 86400 - (secs % 86400 < 0 ? 1 : 0) + kUnixEpochDayNumber;
    }
    return day_number(static_cast<int64_t>(local.tm_year) + 1900,
                      static_cast<unsigned>(local.tm_mon + 1),
                      static_cast<unsigned>(local.tm_mday));
}

void record_session(UsageStats& stats, FocusSession session, int64_t day) {
    saturating_add(stats.totals.focus_secs, session.duration_secs);
    saturating_add(stats.totals.sessions, 1);
    DayStat& entry = day_entry(stats, day);
    saturating_add(entry.focus_secs, session.duration_secs);
    saturating_add(entry.sessions_completed, 1);
    trim_days(stats);

    // Moved only now, after the last use of `duration_secs`. New sessions go to the back, so
    // trimming removes the earliest recorded.
    stats.sessions.push_back(std::move(session));
    if (stats.sessions.size() > kMaxStatSessions)
        stats.sessions.erase(
            stats.sessions.begin(),
            stats.sessions.begin() +
                static_cast<std::ptrdiff_t>(stats.sessions.size() - kMaxStatSessions));
}

void record_app_kills(UsageStats& stats, int64_t day, uint64_t n) {
    // Returns early so that no empty day entry is created, which could push out the oldest kept
    // day.
    if (n == 0) return;
    saturating_add(day_entry(stats, day).app_kills, n);
    trim_days(stats);
    saturating_add(stats.totals.app_kills, n);
}

void record_break_taken(UsageStats& stats, int64_t day, uint64_t secs) {
    DayStat& entry = day_entry(stats, day);
    saturating_add(entry.breaks_taken, 1);
    saturating_add(entry.break_secs, secs);
    trim_days(stats);
}

void record_break_refused(UsageStats& stats, int64_t day) {
    saturating_add(day_entry(stats, day).breaks_refused, 1);
    trim_days(stats);
    saturating_add(stats.totals.breaks_refused, 1);
}

Streaks compute_streaks(const UsageStats& stats, int64_t today) {
    std::unordered_set<int64_t> streak_days;
    for (const DayStat& d : stats.days)
        if (d.sessions_completed > 0) streak_days.insert(d.day);
    if (streak_days.empty()) return {};

    Streaks result;
    // With sessions on days 10 to 12, the current streak is 3 when today is 12 or 13, and 0 when
    // it is 14.
    if (streak_days.contains(today))
        result.current = run_length(streak_days, today, -1);
    else if (today != kI64Min && streak_days.contains(today - 1))
        result.current = run_length(streak_days, today - 1, -1);

    for (int64_t d : streak_days) {
        // Counting only from the first day of a run visits each day once: days 1, 2, 3 and 7 give
        // runs of 3 and 1. The test for the smallest value keeps `d - 1` from overflowing.
        const bool starts_run = d == kI64Min || !streak_days.contains(d - 1);
        if (starts_run) result.longest = std::max(result.longest, run_length(streak_days, d, 1));
    }
    return result;
}

}  // namespace wm
