/*
 * Covers the usage statistics: turning dates and Unix times into day numbers, adding sessions,
 * breaks, refusals and app kills to per-day records and lifetime totals, and deriving streaks from
 * those days. The recording functions share one UsageStats, whose days stay sorted and limited to
 * 365 and whose session list is limited to 200, while the totals go on counting. Boundary values
 * check that counters stop at their maximum and that day arithmetic does not overflow.
 */
#include "core/stats.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace wm {
namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// Serves as today in the tests below; other days are written relative to it.
constexpr int64_t d = 739000;

// The end time is derived from the duration, so start, end and length always agree; a 1500 second
// session runs from 1000 to 2500.
FocusSession session(uint64_t duration, uint64_t block = 1) {
    return {block, "Work", 1000, 1000 + duration, SessionOrigin::Manual, duration};
}

// Goes through record_session instead of filling the days by hand, so each listed day holds one
// completed session of 60 seconds.
UsageStats with_session_days(std::initializer_list<int64_t> days) {
    UsageStats s;
    for (int64_t day : days)
        record_session(s, session(60), day);
    return s;
}

// ---- day numbers --------------------------------------------------------------------------

TEST(StatsDayNumber, ProlepticGregorianFromYearOne) {
    EXPECT_EQ(day_number(1, 1, 1), 1);
    EXPECT_EQ(day_number(1970, 1, 1), 719163);
    EXPECT_EQ(day_number(1969, 12, 31), 719162);
    EXPECT_EQ(day_number(2000, 3, 1) - day_number(2000, 2, 28), 2);  // 2000 is a leap year
    EXPECT_EQ(day_number(1900, 3, 1) - day_number(1900, 2, 28), 1);  // 1900 is not
    EXPECT_EQ(day_number(2024, 12, 31) - day_number(2024, 1, 1), 365);
    // 1 January of each year by the ordinal formula: y = Y - 1, 1 + 365y + y/4 - y/100 + y/400.
    for (int64_t year = 1; year <= 3000; ++year) {
        // For 1970, y is 1969 and the sum is 1 + 718685 + 492 - 19 + 4 = 719163, the value
        // expected above.
        const int64_t y = year - 1;
        ASSERT_EQ(day_number(year, 1, 1), 1 + 365 * y + y / 4 - y / 100 + y / 400) << year;
    }
}

// TZ belongs to the whole process, so the fixture saves it before each test and puts it back
// afterwards; otherwise a zone set here would leak into later tests.
class StatsLocalDay : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
    }
    void TearDown() override {
        // An unset TZ is different from an empty one, so a variable that was not there is removed
        // again instead of being set to "".
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        // The C library has to read the restored variable again, or it could go on using the zone
        // of the test.
        tzset();
    }
    static void use_zone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }

  private:
    std::optional<std::string> saved_;
};

TEST_F(StatsLocalDay, FollowsTheSystemTimeZone) {
    use_zone("UTC0");
    EXPECT_EQ(local_day_number(0), 719163);
    EXPECT_EQ(local_day_number(86399), 719163);
    EXPECT_EQ(local_day_number(86400), 719164);
    // One second before the epoch belongs to the previous day, so the division must round down and
    // not towards zero.
    EXPECT_EQ(local_day_number(-1), 719162);
    // 2024-02-29 12:00 UTC
    EXPECT_EQ(local_day_number(1709208000), day_number(2024, 2, 29));

    // In POSIX zone strings a positive offset lies west of UTC. The epoch is then 19:00 on the day
    // before, and local midnight comes 5 hours later.
    use_zone("WMT+5");  // five hours behind UTC
    EXPECT_EQ(local_day_number(0), 719162);
    EXPECT_EQ(local_day_number(5 * 3600), 719163);

    // The epoch is 14:00 local time here, so the next day starts after 10 hours.
    use_zone("WMT-14");  // fourteen hours ahead
    EXPECT_EQ(local_day_number(10 * 3600 - 1), 719163);
    EXPECT_EQ(local_day_number(10 * 3600), 719164);
}

// Read against the precise real-time clock: time(), which follows the coarse clock, may still
// show the last second for a moment after the precise clock has passed into the next one.
TEST(StatsClock, NowIsTheRealTimeClockInSeconds) {
    const auto seconds = [] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
    };
    // Reading the clock on both sides allows for a second passing between the calls, where a test
    // for equality would sometimes fail.
    const uint64_t before = seconds();
    const uint64_t now = now_unix();
    const uint64_t after = seconds();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

// ---- updaters -----------------------------------------------------------------------------

TEST(StatsRecord, EmptyStatsAndBreaks) {
    UsageStats s;
    EXPECT_EQ(compute_streaks(s, d), (Streaks{0, 0}));
    // A count of zero must not create an empty day record.
    record_app_kills(s, d, 0);
    EXPECT_TRUE(s.days.empty());
    record_break_taken(s, d, 60);
    ASSERT_EQ(s.days.size(), 1u);
    EXPECT_EQ(s.days[0], (DayStat{.day = d, .breaks_taken = 1, .break_secs = 60}));
    // Breaks taken are kept per day only; the lifetime totals do not change.
    EXPECT_EQ(s.totals, LifetimeTotals{});

    record_break_refused(s, d);
    record_break_refused(s, d - 1);
    ASSERT_EQ(s.days.size(), 2u);
    EXPECT_EQ(s.days[0].day, d - 1);  // inserted in order
    EXPECT_EQ(s.days[0].breaks_refused, 1u);
    EXPECT_EQ(s.days[1].breaks_refused, 1u);
    EXPECT_EQ(s.totals.breaks_refused, 2u);
}

TEST(StatsRecord, SessionsAndKillsAddUpPerDayAndInTotal) {
    UsageStats s;
    record_session(s, session(1500), d);
    record_session(s, session(300, 2), d);
    record_app_kills(s, d, 5);
    record_app_kills(s, d, 5);
    // The day between is not filled in, so two records remain. The totals cover both days: 1500 +
    // 300 + 60 = 1860 seconds.
    record_session(s, session(60), d + 2);
    ASSERT_EQ(s.days.size(), 2u);
    EXPECT_EQ(s.days[0],
              (DayStat{.day = d, .focus_secs = 1800, .sessions_completed = 2, .app_kills = 10}));
    EXPECT_EQ(s.days[1].day, d + 2);
    EXPECT_EQ(s.totals, (LifetimeTotals{.focus_secs = 1860, .sessions = 3, .app_kills = 10}));
    ASSERT_EQ(s.sessions.size(), 3u);
    EXPECT_EQ(s.sessions[1].block_id, 2u);
}

TEST(StatsRecord, KeepsTheNewest365DaysAnd200Sessions) {
    UsageStats s;
    for (int64_t day = d; day < d + 365; ++day)
        record_break_taken(s, day, 1);
    ASSERT_EQ(s.days.size(), 365u);

    record_break_refused(s, d + 365);  // newer day: the oldest goes
    ASSERT_EQ(s.days.size(), 365u);
    EXPECT_EQ(s.days.front().day, d + 1);
    EXPECT_EQ(s.days.back().day, d + 365);

    const auto days_before = s.days;
    // The kept days run from d + 1 to d + 365, so d - 10 gets no lasting record. The session still
    // counts in the totals and enters the session list.
    record_session(s, session(90), d - 10);  // older than every kept day
    EXPECT_EQ(s.days, days_before);
    EXPECT_EQ(s.totals.sessions, 1u);
    EXPECT_EQ(s.totals.focus_secs, 90u);
    EXPECT_EQ(s.sessions.size(), 1u);

    UsageStats many;
    // The duration doubles as a serial number: after 201 sessions the first is gone, so the list
    // runs from 2 to 201.
    for (uint64_t i = 1; i <= 201; ++i)
        record_session(many, session(i), d);
    ASSERT_EQ(many.sessions.size(), 200u);
    EXPECT_EQ(many.sessions.front().duration_secs, 2u);
    EXPECT_EQ(many.sessions.back().duration_secs, 201u);
}

TEST(StatsRecord, CountersSaturate) {
    UsageStats s;
    // Each counter starts at its maximum or so close that the next update would wrap it: kU64Max -
    // 1 plus 5 would become 3.
    s.days.push_back(DayStat{.day = d,
                             .focus_secs = kU64Max - 1,
                             .sessions_completed = kU32Max,
                             .breaks_taken = kU32Max,
                             .break_secs = kU64Max - 1,
                             .breaks_refused = kU32Max,
                             .app_kills = kU32Max - 2});
    s.totals = {kU64Max - 1, kU64Max, kU64Max - 3, kU64Max};
    record_session(s, session(5), d);
    record_break_taken(s, d, 5);
    record_break_refused(s, d);
    record_app_kills(s, d, 5);
    EXPECT_EQ(s.days[0], (DayStat{d, kU64Max, kU32Max, kU32Max, kU64Max, kU32Max, kU32Max}));
    EXPECT_EQ(s.totals, (LifetimeTotals{kU64Max, kU64Max, kU64Max, kU64Max}));

    // A kill count past 32 bits still lands whole in the 64-bit total.
    UsageStats big;
    record_app_kills(big, d, uint64_t{1} << 40);
    EXPECT_EQ(big.days[0].app_kills, kU32Max);
    EXPECT_EQ(big.totals.app_kills, uint64_t{1} << 40);

    // sessions_completed stays at its maximum while the 64-bit total keeps counting.
    UsageStats full;
    full.days.push_back(DayStat{.day = d, .sessions_completed = kU32Max});
    full.totals.sessions = uint64_t{kU32Max} + 7;
    record_session(full, session(1), d);
    EXPECT_EQ(full.days[0].sessions_completed, kU32Max);
    EXPECT_EQ(full.totals.sessions, uint64_t{kU32Max} + 8);
}

// ---- streaks ------------------------------------------------------------------------------

TEST(StatsStreaks, CurrentAndLongestRuns) {
    // Two runs of two days, separated by d - 3. Today has no session yet.
    UsageStats s = with_session_days({d - 5, d - 4, d - 2, d - 1});
    EXPECT_EQ(compute_streaks(s, d), (Streaks{2, 2}));  // yesterday keeps the run alive
    record_session(s, session(60), d);
    EXPECT_EQ(compute_streaks(s, d), (Streaks{3, 3}));

    // With neither today nor yesterday recorded, the current streak is 0, though the longest stays
    // 3.
    EXPECT_EQ(compute_streaks(with_session_days({d - 4, d - 3, d - 2}), d), (Streaks{0, 3}));
    EXPECT_EQ(compute_streaks(with_session_days({d - 9, d - 8, d - 7, d - 6, d}), d),
              (Streaks{1, 4}));
}

TEST(StatsStreaks, OnlyCompletedSessionsMakeAStreakDay) {
    UsageStats s = with_session_days({d - 3, d - 1, d});
    // Focus seconds, breaks and kills without a completed session do not bridge the gap.
    s.days.insert(s.days.begin() + 1, DayStat{.day = d - 2,
                                              .focus_secs = 500,
                                              .breaks_taken = 2,
                                              .break_secs = 60,
                                              .breaks_refused = 1,
                                              .app_kills = 3});
    EXPECT_EQ(compute_streaks(s, d), (Streaks{2, 2}));
}

TEST(StatsStreaks, ExtremeDayNumbersDoNotOverflow) {
    constexpr int64_t lo = std::numeric_limits<int64_t>::min();
    constexpr int64_t hi = std::numeric_limits<int64_t>::max();
    UsageStats s;
    s.days = {DayStat{.day = lo, .sessions_completed = 1},
              DayStat{.day = lo + 1, .sessions_completed = 1},
              DayStat{.day = hi, .sessions_completed = 1}};
    // Today is the smallest possible value, so computing yesterday by plain subtraction would
    // overflow. The other end is just as delicate, as hi - lo does not fit in 64 signed bits.
    EXPECT_EQ(compute_streaks(s, lo), (Streaks{1, 2}));
    EXPECT_EQ(compute_streaks(s, hi), (Streaks{1, 2}));
    EXPECT_EQ(compute_streaks(s, lo + 2), (Streaks{2, 2}));
}

}  // namespace
}  // namespace wm
