/*
 * Checks the scheduler at three levels: the local-time rules, one tick at a time, and the running
 * loop. Tick cases are tables: run_case applies scheduler_tick to one copy of a state and the
 * case's own expect function to another, then compares the whole states, the returned flag and the
 * log lines. Loop tests start run_scheduler on an io_context and observe it through the save and
 * sync hooks, stopping the context from inside sync. The time zone is process-wide state, so a
 * TzScope has to be in place before any local time is computed and must stay until the expected
 * values are built.
 */
#include "daemon/scheduler/scheduler.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/model_json.hpp"
#include "core/stats.hpp"
#include "daemon/context/context.hpp"
#include "support/log_capture.hpp"

namespace wm {
// Failures show the whole state as the state file would hold it.
void PrintTo(const State& state, std::ostream* os) {
    *os << serialize_state_pretty(state);
}
}  // namespace wm

namespace wm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- Fixtures -----------------------------------------------------------------------------

// Sets TZ for the scope and puts the previous value back afterwards.
class TzScope {
  public:
    // The old value is copied into a string because the pointer from getenv may not survive the
    // setenv call. tzset makes the C library read the new zone.
    explicit TzScope(const char* zone) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    // A variable that was unset is removed again rather than set to an empty string, since the C
    // library treats those two differently.
    ~TzScope() {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // A copy would restore the old zone a second time, possibly in the middle of another scope.
    TzScope(const TzScope&) = delete;
    TzScope& operator=(const TzScope&) = delete;

  private:
    std::optional<std::string> saved_;
};

// The scheduler's log lines as "LEVEL message fields" (no time stamp, no target).
class LogCapture {
  public:
    std::vector<std::string> lines() const { return capture_.events("wrenmoored::scheduler"); }

  private:
    support::LogCapture capture_{"info"};
};

// 2024-01-15 is a Monday.
constexpr uint64_t kMonday0000 = 1705276800;  // 00:00:00 UTC
// Plain offsets in seconds, so the hour in the name is the wall time in UTC only. In Berlin, one
// hour ahead in January, this instant is 10:10.
constexpr uint64_t kMonday0910 = kMonday0000 + 9 * 3600 + 10 * 60;
constexpr uint64_t kMonday0930 = kMonday0000 + 9 * 3600 + 30 * 60;
constexpr uint64_t kMonday1000 = kMonday0000 + 10 * 3600;
// Bit n stands for weekday n, counted from Sunday as 0. Monday is therefore bit 1, value 2, and
// 0x7f sets all seven.
constexpr uint8_t kMondayOnly = 1u << 1;
constexpr uint8_t kEveryDay = 0x7f;

Block block(uint64_t id, std::string name) {
    Block b;
    b.id = id;
    b.name = std::move(name);
    b.domains = {"example.com"};
    return b;
}

// The lock is taken over from the block, so a case that locks its block must do so before calling
// this. The default originator stands for a block started by hand.
ActiveBlock running(const Block& b, uint64_t started, uint64_t ends, Originator originator = {}) {
    ActiveBlock a;
    a.block = b;
    a.started_at_unix = started;
    a.ends_at_unix = ends;
    a.originator = originator;
    a.apps_enforced = true;
    a.lock = b.lock;
    return a;
}

Originator by_schedule(uint64_t id) {
    return {OriginatorKind::Schedule, id};
}
Originator by_pomodoro() {
    return {OriginatorKind::Pomodoro, 0};
}

// The start is in minutes after local midnight and the duration in minutes: 540 and 60 mean 09:00
// to 10:00.
Schedule schedule(uint64_t id, uint64_t block_id, uint8_t days, uint16_t start, uint16_t duration,
                  bool enabled = true) {
    return {id, "Schedule " + std::to_string(id), block_id, days, start, duration, enabled};
}

// What the tick must append for a schedule that opens a block at `now`.
ActiveBlock from_schedule(const Block& b, uint64_t schedule_id, uint64_t now, uint64_t ends,
                          AllowancePolicy allowance = AllowancePolicy::none()) {
    // Building on running() means the expected block also carries the lock of its source block, so
    // a tick that forgot to copy the lock would fail the comparison.
    ActiveBlock a = running(b, now, ends, by_schedule(schedule_id));
    a.allowance = allowance;
    return a;
}

// Uses the real record_session, so the cases check which sessions are recorded and with what
// values, not the arithmetic of the statistics. Callers remove the block from s.active first and
// must pass a copy, as a reference into that vector would dangle. The day depends on the zone in
// force at the time of the call.
void expect_session(State& s, const ActiveBlock& ended, uint64_t now, SessionOrigin origin,
                    uint64_t duration) {
    const int64_t today = local_day_number(static_cast<std::time_t>(now));
    record_session(s.stats,
                   {ended.block.id, ended.block.name, ended.started_at_unix, now, origin, duration},
                   today);
}

// ---- Local-time rules ---------------------------------------------------------------------

LocalNow wall(unsigned weekday, unsigned hour, unsigned minute, unsigned second = 0) {
    // Fills in the calendar fields and leaves unix_time alone. That is enough for
    // schedule_active_now, but not for next_schedule_time, whose result is an instant. Weekday 6
    // gives 20 January 2024, a Saturday.
    LocalNow local;
    local.year = 2024;
    local.month = 1;
    local.day = 14 + weekday;  // 2024-01-14 is a Sunday
    local.weekday = weekday;
    local.hour = hour;
    local.minute = minute;
    local.second = second;
    return local;
}

// The start minute belongs to the window and the end minute does not. For 540 plus 60 the end is
// minute 600, so 09:59:59 is open and 10:00:00 is closed. A window reaching minute 1440 is open
// through 23:59:59 and does not spill into minute 0 of a day.
TEST(ScheduleActiveNow, OpensAndClosesOnWholeMinutesOfItsWeekdays) {
    struct Case {
        const char* name;
        Schedule s;
        LocalNow at;
        bool open;
    };
    const Schedule monday_nine = schedule(1, 1, kMondayOnly, 540, 60);
    const Schedule to_midnight = schedule(2, 1, kEveryDay, 1380, 60);
    const Case cases[] = {
        {"Monday 09:00:00", monday_nine, wall(1, 9, 0, 0), true},
        {"Monday 09:59:59", monday_nine, wall(1, 9, 59, 59), true},
        {"Monday 10:00:00", monday_nine, wall(1, 10, 0, 0), false},
        {"Monday 08:59:59", monday_nine, wall(1, 8, 59, 59), false},
        {"Sunday 09:30", monday_nine, wall(0, 9, 30), false},
        {"Tuesday 09:30", monday_nine, wall(2, 9, 30), false},
        {"last second before midnight", to_midnight, wall(3, 23, 59, 59), true},
        {"midnight itself", to_midnight, wall(3, 0, 0), false},
        {"Saturday is bit 6", schedule(3, 1, 1u << 6, 0, 1440), wall(6, 12, 0), true},
        {"Sunday is bit 0", schedule(4, 1, 1u << 0, 0, 1440), wall(0, 12, 0), true},
        {"Sunday bit does not open Saturday", schedule(5, 1, 1u << 0, 0, 1440), wall(6, 12, 0),
         false},
        // 1000 + 65535 wraps to 999 in 16 bits, which would close the window.
        {"end beyond 16 bits", schedule(6, 1, kEveryDay, 1000, 65535), wall(2, 23, 59), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(schedule_active_now(c.s, c.at), c.open) << c.name;
}

// If the local end time occurs exactly once that day, the result is that instant; if it is skipped
// or occurs twice, the result is now plus the full duration. In spring, 01:00 plus 150 minutes is
// 03:30, which exists, and is 70 real minutes after 01:20. With 90 minutes the end would be 02:30,
// which is skipped, so the result is 01:20 plus 90 minutes. Ends beyond midnight are cut to
// midnight, and instants before the epoch become 0.
TEST(NextScheduleTime, EndsAtTheLocalEndOfTheWindowOrRunsItsLengthAcrossAClockChange) {
    struct Case {
        const char* name;
        const char* tz;
        int64_t now;
        uint16_t start, duration;
        int64_t expected;
    };
    constexpr int64_t berlin_spring_0120 = 1711844400;  // 2024-03-31 01:20 CET
    constexpr int64_t berlin_autumn_0120 = 1729984800;  // 2024-10-27 01:20 CEST
    constexpr int64_t moscow_0030 = 1414269000;         // 2014-10-26 00:30 MSK (+4)
    const Case cases[] = {
        {"end later today", "UTC", kMonday0910, 540, 60, kMonday1000},
        {"window ending at midnight", "UTC", kMonday0000 + 23 * 3600, 1380, 60,
         kMonday0000 + 86400},
        {"midnight in the local zone", "Europe/Berlin", 1705356000, 1380, 60, 1705359600},
        // 02:30 does not exist on that day: the window runs 90 minutes from now.
        {"end in the spring gap", "Europe/Berlin", berlin_spring_0120, 60, 90,
         berlin_spring_0120 + 90 * 60},
        {"end at the start of the gap", "Europe/Berlin", berlin_spring_0120, 60, 60,
         berlin_spring_0120 + 60 * 60},
        {"end after the gap", "Europe/Berlin", berlin_spring_0120, 60, 150,
         1711848600 /* 03:30 CEST */},
        // 02:30 happens twice on that day.
        {"end in the autumn overlap", "Europe/Berlin", berlin_autumn_0120, 60, 90,
         berlin_autumn_0120 + 90 * 60},
        {"end at the start of the overlap", "Europe/Berlin", berlin_autumn_0120, 60, 60,
         berlin_autumn_0120 + 60 * 60},
        {"end after the overlap", "Europe/Berlin", berlin_autumn_0120, 60, 150,
         1729996200 /* 03:30 CET */},
        // The zone moved its standard offset back an hour, with no daylight-saving flag.
        {"overlap of a standard offset change", "Europe/Moscow", moscow_0030, 30, 60,
         moscow_0030 + 60 * 60},
        {"end past midnight stops at midnight", "UTC", kMonday0910, 1400, 100, kMonday0000 + 86400},
        {"end before the epoch", "UTC", -86400, 0, 60, 0},
    };
    for (const auto& c : cases) {
        // Has to come before local_now_at and live until next_schedule_time returns: the latter is
        // given no zone, so it can only use the one of the process.
        TzScope tz(c.tz);
        const LocalNow local = local_now_at(static_cast<std::time_t>(c.now));
        EXPECT_EQ(next_schedule_time(c.start, c.duration, local), static_cast<uint64_t>(c.expected))
            << c.name;
    }
}

TEST(LocalNowAt, ReadsTheDateAndWeekdayInTheSystemZone) {
    {
        TzScope tz("UTC");
        const LocalNow l = local_now_at(static_cast<std::time_t>(kMonday0930 + 7));
        EXPECT_EQ(l.year, 2024);
        EXPECT_EQ(l.month, 1u);
        EXPECT_EQ(l.day, 15u);
        EXPECT_EQ(l.weekday, 1u);
        EXPECT_EQ(l.hour, 9u);
        EXPECT_EQ(l.minute, 30u);
        EXPECT_EQ(l.second, 7u);
        EXPECT_EQ(l.unix_time, static_cast<std::time_t>(kMonday0930 + 7));
        // 1705276800 divided by 86400 is 19737, so Monday is that many days after the epoch day.
        // The time within the day must not affect the number.
        EXPECT_EQ(day_number_of(l), kUnixEpochDayNumber + 19737);
    }
    {
        // Sunday 23:30 UTC is already Monday in Berlin.
        TzScope tz("Europe/Berlin");
        const LocalNow l = local_now_at(static_cast<std::time_t>(kMonday0000 - 1800));
        EXPECT_EQ(l.weekday, 1u);
        EXPECT_EQ(l.day, 15u);
        EXPECT_EQ(l.hour, 0u);
        EXPECT_EQ(l.minute, 30u);
        EXPECT_EQ(today_day_number(), local_day_number(std::time(nullptr)));
    }
}

// ---- One tick -----------------------------------------------------------------------------

struct TickCase {
    // The defaults describe a tick at Monday 09:30 UTC on an empty state that changes nothing and
    // logs nothing, so a case states just what differs.
    std::string name;
    const char* tz = "UTC";
    uint64_t now = kMonday0930;
    uint64_t app_kills = 0;
    State before{};
    std::function<void(State&)> expect = [](State&) {};  // what the tick must change
    // Expected return value of the tick, kept apart from expect because the two can disagree:
    // counting killed processes alters the statistics, yet the tick returns false.
    bool changed = false;
    std::vector<std::string> logs{};
};

// The zone is set first because the local time, the day number and the days computed inside expect
// all depend on it. It stays in force until the function returns.
void run_case(const TickCase& c) {
    SCOPED_TRACE(c.name);
    TzScope tz(c.tz);
    TickInput input;
    input.now = c.now;
    input.local_now = local_now_at(static_cast<std::time_t>(c.now));
    input.today = day_number_of(input.local_now);
    input.app_kills = c.app_kills;

    // Both this copy and the expected one start from the same state, so a field the tick touches
    // without the case saying so makes the comparison fail.
    State after = c.before;
    LogCapture logs;
    const bool changed = scheduler_tick(after, input);

    State expected = c.before;
    c.expect(expected);
    EXPECT_EQ(after, expected);
    EXPECT_EQ(changed, c.changed);
    // The full list is compared, including its order. A case that leaves logs empty therefore
    // demands that the tick stays silent.
    EXPECT_EQ(logs.lines(), c.logs);
}

std::vector<TickCase> block_cases() {
    const uint64_t now = kMonday0930;
    const Block work = block(1, "Work");
    Block locked = block(1, "Work");
    locked.lock = LockMode::ChallengeBreaks;
    std::vector<TickCase> cases;

    {
        TickCase c{.name = "a quiet tick changes nothing"};
        c.before.blocks = {work};
        c.before.active = {running(work, now - 60, now + 600)};
        // The last argument disables the schedule. Its window is open at 09:30, but the running
        // block was started by hand and must not be ended for that reason.
        c.before.schedules = {schedule(5, 1, kMondayOnly, 540, 60, false)};
        cases.push_back(c);
    }
    {
        TickCase c{.name = "killed processes are counted but are no reason to save"};
        // Here changed stays false although the statistics move. The count is kept in memory and
        // written along with a later change that does ask for a save.
        c.app_kills = 3;
        c.expect = [](State& s) { record_app_kills(s.stats, local_day_number(kMonday0930), 3); };
        cases.push_back(c);
    }
    {
        TickCase c{.name = "expired blocks end in list order, each with its session"};
        const Block a = block(1, "A"), b = block(2, "B"), p = block(3, "P");
        c.before.blocks = {a, b, p};
        // A ends exactly now, which already counts as expired; B has a minute left and survives; P
        // ended a second ago. The two expiries share one log line with count=2.
        c.before.active = {running(a, now - 1800, now), running(b, now - 60, now + 60),
                           // A start in the future (after a clock change) counts as 0 seconds.
                           running(p, now + 100, now - 1, by_pomodoro())};
        // Captures by value because the function runs after block_cases has returned; references
        // to now or to the local blocks would dangle by then.
        c.expect = [=](State& s) {
            // Both blocks are copied before the list is replaced, and their sessions are then
            // recorded in list order, the order the tick has to follow.
            const ActiveBlock ea = s.active[0], ep = s.active[2];
            s.active = {s.active[1]};
            expect_session(s, ea, now, SessionOrigin::Manual, 1800);
            expect_session(s, ep, now, SessionOrigin::Pomodoro, 0);
        };
        c.changed = true;
        c.logs = {"INFO expired active blocks count=2"};
        cases.push_back(c);
    }
    {
        TickCase c{.name = "a block started by hand keeps running through an open window"};
        c.before.blocks = {work};
        // The block runs until 10:30, past the window's end at 10:00. The tick must neither
        // shorten it nor add a second entry for the same block.
        c.before.active = {running(work, now - 60, now + 3600)};
        c.before.schedules = {schedule(5, 1, kMondayOnly, 540, 60)};
        cases.push_back(c);
    }
    {
        TickCase c{.name = "a manual block expiring in an open window restarts from the schedule"};
        c.before.blocks = {locked};
        c.before.active = {running(locked, now - 1800, now)};
        c.before.schedules = {schedule(5, 1, kMondayOnly, 540, 60)};
        // Expiry has to run before the schedules are looked at. In the opposite order the old
        // entry would still occupy the block and the window would not open it on this tick. The
        // new run ends at 10:00 with the window and carries the block's lock.
        c.expect = [=](State& s) {
            const ActiveBlock ended = s.active[0];
            s.active = {from_schedule(locked, 5, now, kMonday1000)};
            expect_session(s, ended, now, SessionOrigin::Manual, 1800);
        };
        c.changed = true;
        c.logs = {"INFO expired active blocks count=1",
                  "INFO auto-started block from schedule schedule_id=5 block_id=1"};
        cases.push_back(c);
    }
    {
        TickCase c{.name = "disabling a schedule ends its block with the time it ran"};
        c.before.blocks = {work};
        // The originator ties the block to schedule 5. It started at 09:00 and is ended at 09:30,
        // half an hour ahead of its planned end, so the session holds the 1800 seconds it ran, not
        // the planned 3600.
        c.before.active = {running(work, now - 1800, kMonday1000, by_schedule(5))};
        c.before.schedules = {schedule(5, 1, kMondayOnly, 540, 60, false)};
        c.expect = [=](State& s) {
            const ActiveBlock ended = s.active[0];
            s.active.clear();
            expect_session(s, ended, now, SessionOrigin::Schedule, 1800);
        };
        c.changed = true;
        c.logs = {"INFO ended schedule-driven blocks count=1"};
        cases.push_back(c);

        // push_back stored a copy, so c can be altered and pushed again. The expected result and
        // log line stay as they are for this variant and the next.
        c.name = "deleting a schedule ends its block";
        c.before.schedules.clear();
        cases.push_back(c);

        c.name = "moving a schedule's window away ends its block";
        // 480 plus 60 is 08:00 to 09:00, which is closed at 09:30. The schedule still exists and
        // is enabled, so the window alone must decide.
        c.before.schedules = {schedule(5, 1, kMondayOnly, 480, 60)};
        cases.push_back(c);
    }
    {
        TickCase c{.name = "of two open schedules the first in list order starts the block"};
        c.now = kMonday0910;
        c.before.blocks = {work};
        // Both windows are open at 09:10. The first ends at 09:30 and the second at 10:00, so the
        // expected end shows that list order wins over the longer window, and that the block is
        // started once.
        c.before.schedules = {schedule(1, 1, kMondayOnly, 540, 30),
                              schedule(2, 1, kMondayOnly, 540, 60)};
        c.expect = [=](State& s) { s.active = {from_schedule(work, 1, kMonday0910, kMonday0930)}; };
        c.changed = true;
        c.logs = {"INFO auto-started block from schedule schedule_id=1 block_id=1"};
        cases.push_back(c);
    }
    {
        TickCase c{.name = "when the first window closes the second schedule takes over"};
        c.before.blocks = {work};
        // At 09:30 the first window, minutes 540 to 570, is already closed, while the second is
        // still open. One tick ends the old run after 1200 seconds and starts a new one that
        // belongs to schedule 2.
        c.before.active = {running(work, kMonday0910, kMonday0930, by_schedule(1))};
        c.before.schedules = {schedule(1, 1, kMondayOnly, 540, 30),
                              schedule(2, 1, kMondayOnly, 540, 60)};
        c.expect = [=](State& s) {
            const ActiveBlock ended = s.active[0];
            s.active = {from_schedule(work, 2, now, kMonday1000)};
            expect_session(s, ended, now, SessionOrigin::Schedule, 1200);
        };
        c.changed = true;
        c.logs = {"INFO expired active blocks count=1",
                  "INFO auto-started block from schedule schedule_id=2 block_id=1"};
        cases.push_back(c);
    }
    {
        TickCase c{.name = "a Monday schedule does not open on Sunday"};
        c.now = kMonday0930 - 86400;
        c.before.blocks = {work};
        c.before.schedules = {schedule(5, 1, kMondayOnly, 540, 60)};
        cases.push_back(c);
    }
    {
        TickCase c{.name = "a window ending at midnight runs to the next local midnight"};
        // 1380 plus 60 is minute 1440, which has to become the following day's midnight and not
        // the midnight that began this day.
        c.now = kMonday0000 + 23 * 3600;
        c.before.blocks = {work};
        c.before.schedules = {schedule(5, 1, kEveryDay, 1380, 60)};
        c.expect = [=](State& s) {
            s.active = {from_schedule(work, 5, kMonday0000 + 23 * 3600, kMonday0000 + 86400)};
        };
        c.changed = true;
        c.logs = {"INFO auto-started block from schedule schedule_id=5 block_id=1"};
        cases.push_back(c);
    }
    {
        // 08:30 UTC is 09:30 in Berlin.
        TickCase c{.name = "windows follow the system time zone", .tz = "Europe/Berlin"};
        c.now = kMonday0000 + 8 * 3600 + 30 * 60;
        c.before.blocks = {work};
        c.before.schedules = {schedule(5, 1, kMondayOnly, 540, 60)};
        // The window closes at 10:00 in Berlin, which is 09:00 UTC, so the block runs for half an
        // hour.
        c.expect = [=](State& s) {
            s.active = {
                from_schedule(work, 5, kMonday0000 + 8 * 3600 + 30 * 60, kMonday0000 + 9 * 3600)};
        };
        c.changed = true;
        c.logs = {"INFO auto-started block from schedule schedule_id=5 block_id=1"};
        cases.push_back(c);

        // Copied after c is complete, then reset to expect no change. In UTC the instant is minute
        // 510, thirty minutes before the window opens at 540.
        TickCase utc = c;
        utc.name = "the same instant in UTC is before the window";
        utc.tz = "UTC";
        utc.expect = [](State&) {};
        utc.changed = false;
        utc.logs = {};
        cases.push_back(utc);
    }
    {
        TickCase c{.name = "a schedule of a missing block only warns"};
        // Block 9 is not in the state. The tick logs a warning and returns false, so a dangling
        // schedule alone does not cause a save.
        c.before.schedules = {schedule(5, 9, kMondayOnly, 540, 60)};
        c.logs = {"WARN schedule references missing block schedule_id=5 block_id=9"};
        cases.push_back(c);
    }
    {
        TickCase c{.name = "a schedule-started block gets its block's allowance and lock"};
        // Covers the ways a block can state its allowance: seconds per day become a per-day policy
        // of 900, and a block with neither setting gets none.
        Block daily = block(1, "Daily");
        daily.allowance_secs_per_day = 900;
        const Block none = block(2, "None");
        Block rolling = block(3, "Rolling");
        // Both the policy and the seconds per day are set. The started block is expected to carry
        // the rolling window, so an explicit policy takes precedence over the plain number.
        rolling.allowance = AllowancePolicy::rolling_window(300, 600);
        rolling.allowance_secs_per_day = 300;
        rolling.lock = LockMode::PasswordBreaks;
        c.before.blocks = {daily, none, rolling};
        c.before.schedules = {schedule(11, 1, kMondayOnly, 540, 60),
                              schedule(12, 2, kMondayOnly, 540, 60),
                              schedule(13, 3, kMondayOnly, 540, 60)};
        c.expect = [=](State& s) {
            s.active = {from_schedule(daily, 11, now, kMonday1000, AllowancePolicy::per_day(900)),
                        from_schedule(none, 12, now, kMonday1000, AllowancePolicy::none()),
                        from_schedule(rolling, 13, now, kMonday1000,
                                      AllowancePolicy::rolling_window(300, 600))};
        };
        c.changed = true;
        c.logs = {"INFO auto-started block from schedule schedule_id=11 block_id=1",
                  "INFO auto-started block from schedule schedule_id=12 block_id=2",
                  "INFO auto-started block from schedule schedule_id=13 block_id=3"};
        cases.push_back(c);
    }
    {
        TickCase c{.name = "a break ending exactly now ends; a later one runs on"};
        const Block a = block(1, "A"), b = block(2, "B");
        c.before.blocks = {a, b};
        c.before.active = {running(a, now - 60, now + 600), running(b, now - 60, now + 600)};
        // The end of a break is inclusive, as with blocks: a value equal to now is cleared, while
        // one a second later stays and is not logged.
        c.before.active[0].break_until_unix = now;
        c.before.active[1].break_until_unix = now + 1;
        c.expect = [](State& s) { s.active[0].break_until_unix.reset(); };
        c.changed = true;
        c.logs = {"INFO break ended block_id=1"};
        cases.push_back(c);
    }
    return cases;
}

std::vector<TickCase> pomodoro_cases() {
    const uint64_t now = kMonday0930;
    const Block deep = block(7, "Deep");
    // Started well before now and ending well after it, so block expiry cannot interfere with
    // cases that are about the session alone.
    const ActiveBlock pomodoro_block = running(deep, now - 3000, now + 10000, by_pomodoro());
    // Focus lasts 1500 seconds and a break 300. The lambda uses nothing but its arguments, so the
    // copies held by the expect functions remain usable after this function returns.
    auto session = [&](uint32_t total, uint32_t index, PomodoroPhase phase, uint64_t ends) {
        return PomodoroSession{7, 1500, 300, total, index, phase, ends};
    };
    std::vector<TickCase> cases;

    {
        // The tick is late: the break is measured from it, not from the planned end.
        TickCase c{.name = "a focus interval with cycles to come enters a break"};
        c.before.blocks = {deep};
        c.before.active = {pomodoro_block};
        c.before.pomodoro = session(3, 0, PomodoroPhase::Focus, now - 5);
        // The index stays 0 during the break and moves on when focus resumes. The session and its
        // active block get the same end, now plus 300, so that both leave the break on the same
        // tick.
        c.expect = [=](State& s) {
            s.pomodoro = session(3, 0, PomodoroPhase::Break, now + 300);
            s.active[0].break_until_unix = now + 300;
        };
        c.changed = true;
        c.logs = {"INFO pomodoro: focus interval ended, entering break block_id=7 cycle_index=0"};
        cases.push_back(c);
    }
    {
        // The pomodoro step clears the break itself, so the break step has nothing to log.
        TickCase c{.name = "a break that ends resumes focus with the next cycle"};
        c.before.blocks = {deep};
        c.before.active = {pomodoro_block};
        c.before.active[0].break_until_unix = now;
        c.before.pomodoro = session(3, 0, PomodoroPhase::Break, now);
        // Focus is measured from the tick as well, giving now plus 1500. Clearing break_until_unix
        // here matters: if it were left set, the block would still count as being on a break.
        c.expect = [=](State& s) {
            s.pomodoro = session(3, 1, PomodoroPhase::Focus, now + 1500);
            s.active[0].break_until_unix.reset();
        };
        c.changed = true;
        c.logs = {"INFO pomodoro: break ended, resuming focus block_id=7 cycle_index=1"};
        cases.push_back(c);
    }
    {
        TickCase c{.name = "a session of one cycle completes without a break"};
        c.before.blocks = {deep};
        c.before.active = {pomodoro_block};
        // A focus interval is the last one when index plus 1 equals the total: 0 plus 1 of 1 here,
        // 2 plus 1 of 3 in the variant below. The block itself keeps running until its own end.
        c.before.pomodoro = session(1, 0, PomodoroPhase::Focus, now);
        c.expect = [](State& s) { s.pomodoro.reset(); };
        c.changed = true;
        c.logs = {"INFO pomodoro: final focus interval ended, session complete block_id=7"};
        cases.push_back(c);

        c.name = "the last of several focus intervals completes the session";
        c.before.pomodoro = session(3, 2, PomodoroPhase::Focus, now);
        cases.push_back(c);
    }
    {
        TickCase c{.name = "a phase still running changes nothing"};
        c.before.blocks = {deep};
        c.before.active = {pomodoro_block};
        // One second short of the end is still inside the phase; together with the cases ending at
        // now, this fixes the boundary.
        c.before.pomodoro = session(3, 0, PomodoroPhase::Focus, now + 1);
        cases.push_back(c);
    }
    {
        TickCase c{.name = "a session whose block expired ends silently"};
        c.before.blocks = {deep};
        // No active block belongs to the session, so it is dropped although 900 seconds remain.
        // The state has changed and must be saved, even though nothing is logged.
        c.before.pomodoro = session(3, 1, PomodoroPhase::Focus, now + 900);
        c.expect = [](State& s) { s.pomodoro.reset(); };
        c.changed = true;
        cases.push_back(c);
    }
    {
        TickCase c{.name = "the final focus and its block ending on one tick"};
        c.before.blocks = {deep};
        // The log order shows that the session is handled before blocks expire. Were the block
        // removed first, the session would look orphaned, as in the case above, and its completion
        // would not be logged.
        c.before.active = {running(deep, now - 1500, now, by_pomodoro())};
        c.before.pomodoro = session(1, 0, PomodoroPhase::Focus, now);
        c.expect = [=](State& s) {
            const ActiveBlock ended = s.active[0];
            s.pomodoro.reset();
            s.active.clear();
            expect_session(s, ended, now, SessionOrigin::Pomodoro, 1500);
        };
        c.changed = true;
        c.logs = {"INFO pomodoro: final focus interval ended, session complete block_id=7",
                  "INFO expired active blocks count=1"};
        cases.push_back(c);
    }
    return cases;
}

std::vector<TickCase> break_history_cases() {
    const uint64_t now = kMonday0930;
    const int64_t today = local_day_number(static_cast<std::time_t>(now));
    std::vector<TickCase> cases;

    {
        TickCase c{.name = "break records no policy can count are trimmed quietly"};
        // A record goes only if it is both from an earlier day and at least 86400 seconds old. The
        // third one, a second younger than the horizon, stays, and so does the 25-hour-old one
        // that carries today's number.
        c.before.breaks = {{1, now - 86400, 60, today - 1},  // exactly at the horizon
                           {1, now - 90000, 60, today},      // today's, however old
                           {1, now - 86399, 60, today - 1}};
        c.expect = [](State& s) { s.breaks.erase(s.breaks.begin()); };
        c.changed = true;
        cases.push_back(c);
    }
    {
        TickCase c{.name = "records above the per-block cap are evicted with a warning"};
        // Interleaves 4001 records of block 3 with 4012 of block 7, oldest first. All carry
        // today's number, so age cannot remove them and the cap of 4000 is what trims: 1 from
        // block 3 and 12 from block 7, 13 in total.
        for (uint64_t i = 0; i < 4012; ++i) {
            if (i < 4001) c.before.breaks.push_back({3, now - 4001 + i, 1, today});
            c.before.breaks.push_back({7, now - 4012 + i, 1, today});
        }
        c.expect = [](State& s) {
            std::vector<BreakRecord> kept;
            uint64_t seen3 = 0, seen7 = 0;
            for (const auto& r : s.breaks) {
                // The id test comes first, so a counter advances on records of its own block
                // alone. The first record of block 3 and the first twelve of block 7 are skipped,
                // and the rest keep their interleaved order.
                if (r.block_id == 3 && seen3++ < 1) continue;
                if (r.block_id == 7 && seen7++ < 12) continue;
                kept.push_back(r);
            }
            s.breaks = kept;
        };
        c.changed = true;
        c.logs = {
            "WARN break history hit the per-block cap; oldest records dropped and their spend no "
            "longer counts against the allowance evicted=13 per_block=\"3=1 7=12\" cap=4000"};
        cases.push_back(c);
    }
    return cases;
}

TEST(SchedulerTick, Blocks) {
    for (const auto& c : block_cases())
        run_case(c);
}

TEST(SchedulerTick, Pomodoro) {
    for (const auto& c : pomodoro_cases())
        run_case(c);
}

TEST(SchedulerTick, BreakHistory) {
    for (const auto& c : break_history_cases())
        run_case(c);
}

TEST(SchedulerTick, AStartNearAClockChangeRunsItsLength) {
    // Sunday 2024-03-31, 01:20 CET: a window 01:00 to 02:30 ends in the hour that is skipped.
    TzScope tz("Europe/Berlin");
    LogCapture logs;
    const uint64_t now = 1711844400;
    State state;
    state.blocks = {block(1, "Work")};
    // Minutes 60 to 150 on Sundays. Taken through a whole tick, this shows that the started block
    // really receives the end from the clock-change rule: 01:20 plus 90 real minutes is 03:50 on
    // the wall clock.
    state.schedules = {schedule(5, 1, 1u << 0, 60, 90)};
    TickInput input{now, local_now_at(static_cast<std::time_t>(now)), 0, 0};
    // Filled in afterwards because the day number is derived from the local time already stored in
    // the input.
    input.today = day_number_of(input.local_now);
    ASSERT_TRUE(scheduler_tick(state, input));
    ASSERT_EQ(state.active.size(), 1u);
    EXPECT_EQ(state.active[0].ends_at_unix, now + 90 * 60);
}

TEST(PurgeChallenges, KeepsOnlyChallengesOfActiveBlocks) {
    std::map<uint64_t, std::string> challenges{{1, "a"}, {2, "b"}, {3, "c"}};
    // The ids are listed as 3, 1 on purpose of coverage: matching must not rely on the active list
    // being sorted like the map.
    const std::vector<ActiveBlock> active = {running(block(3, "C"), 0, 10),
                                             running(block(1, "A"), 0, 10)};
    purge_challenges(challenges, active);
    EXPECT_EQ(challenges, (std::map<uint64_t, std::string>{{1, "a"}, {3, "c"}}));
    // With no active blocks, no challenge has an owner and the map must end up empty.
    purge_challenges(challenges, {});
    EXPECT_TRUE(challenges.empty());
}

// ---- The loop -----------------------------------------------------------------------------

TEST(NextIntervalDeadline, StaysOnTheGridAndSkipsMissedTicks) {
    // Any start serves, as the rule is pure arithmetic: the result is the first grid point
    // strictly after the time the work was done. Work ending exactly at 1000 ms thus waits until
    // 2000 ms, and 3500 ms leads to 4000 ms without making up the points between.
    const Clock::time_point t0{};
    struct Case {
        const char* name;
        Clock::duration done_after;
        Clock::duration expected;
    };
    const Case cases[] = {
        {"work done within the period", 300ms, 1000ms},
        {"work done at once", 0ms, 1000ms},
        {"work ending exactly on the next point", 1000ms, 2000ms},
        {"stalled for 3.5 periods", 3500ms, 4000ms},
    };
    for (const auto& c : cases)
        EXPECT_EQ(next_interval_deadline(t0, 1s, t0 + c.done_after), t0 + c.expected) << c.name;
}

struct LoopRig {
    // Declared before ctx because the context is constructed from both io and pool; members are
    // destroyed in reverse order, so it also goes before them.
    asio::io_context io;
    asio::thread_pool pool{1};
    std::shared_ptr<DaemonContext> ctx =
        std::make_shared<DaemonContext>(io, pool, std::string(64, 'k'), State{}, Health{});
    // Set with finished when the loop coroutine ends. It holds the exception if one escaped and is
    // null after a normal return.
    std::exception_ptr ended;
    bool finished = false;

    // Only queues the coroutine. Nothing runs until the test calls io.run_for, so a test can still
    // prepare things after this call. The lambda owns the context pointer and the hooks, since the
    // loop needs them long after start has returned.
    void start(SchedulerHooks hooks) {
        asio::co_spawn(
            io,
            [ctx = ctx, hooks = std::move(hooks)]() -> asio::awaitable<void> {
                co_await run_scheduler(*ctx, hooks);
            },
            [this](std::exception_ptr e) {
                // Reached only if the loop leaves by itself. Stopping the io_context merely leaves
                // it suspended, which is why tests can expect finished to be false after a healthy
                // run.
                finished = true;
                ended = e;
            });
    }
    // Runs before any member is destroyed, so work still queued on the pool finishes while the
    // context exists.
    ~LoopRig() { pool.join(); }
};

// A loaded machine runs a timer late, never early: the checks below bound ticks from below,
// and from above only by what a wrong period would give. Each rig stops itself once it has seen
// its ticks; the run time is only a deadline.
TEST(SchedulerLoop, TicksOncePerSecond) {
    LoopRig rig;
    std::vector<Clock::time_point> ticks;
    // The period is deliberately not set, so the default of one second is what gets measured. The
    // empty save hook keeps the test from writing a state file.
    SchedulerHooks hooks;
    hooks.save = [](const State&) {};
    // Runs once per tick, which makes it the probe for counting and timing them.
    hooks.sync = [&]() -> asio::awaitable<void> {
        ticks.push_back(Clock::now());
        if (ticks.size() == 3) rig.io.stop();
        co_return;
    };
    // Taken before the loop starts, so the first tick cannot precede it and the lower bounds below
    // hold however late the timers fire.
    const auto started = Clock::now();
    rig.start(std::move(hooks));
    rig.io.run_for(20s);

    EXPECT_FALSE(rig.finished);
    ASSERT_EQ(ticks.size(), 3u) << "ticks at 0 s, 1 s and 2 s";
    EXPECT_GE(ticks[1] - started, 1s);
    EXPECT_GE(ticks[2] - started, 2s);
    // On the grid of one second: a period of 1.5 s or more would put the third tick at 3 s.
    EXPECT_LT(ticks[2] - started, 3s);
}

TEST(SchedulerLoop, TheFirstTickFiresAtOnce) {
    LoopRig rig;
    // The default value marks that no tick was seen; sync overwrites it with a real clock reading.
    Clock::time_point first{};
    SchedulerHooks hooks;
    // Longer than the 20 seconds the context may run, so a loop that waited one period before its
    // first tick would never reach sync here.
    hooks.period = 60s;
    hooks.save = [](const State&) {};
    hooks.sync = [&]() -> asio::awaitable<void> {
        first = Clock::now();
        rig.io.stop();
        co_return;
    };
    rig.start(std::move(hooks));
    rig.io.run_for(20s);

    EXPECT_NE(first, Clock::time_point{}) << "the first tick waited for the period of 60 s";
}

TEST(SchedulerLoop, SkipsTicksMissedDuringAStall) {
    LoopRig rig;
    std::vector<Clock::time_point> ticks;
    SchedulerHooks hooks;
    hooks.period = 200ms;
    hooks.save = [](const State&) {};
    hooks.sync = [&]() -> asio::awaitable<void> {
        // The time is noted before the sleep, so the third entry shows when that tick began and
        // not when its stall ended.
        ticks.push_back(Clock::now());
        // The third tick holds up the whole runtime, as a slow save would.
        if (ticks.size() == 3) std::this_thread::sleep_for(650ms);
        if (ticks.size() == 5) rig.io.stop();
        co_return;
    };
    const auto started = Clock::now();
    rig.start(std::move(hooks));
    rig.io.run_for(20s);

    // On the grid: 0, 200, 400 (stalls to 1050 or later), then 1200 and 1400. Made-up ticks
    // would follow the stall at once: 600 and 800, late, at 1050.
    ASSERT_EQ(ticks.size(), 5u);
    // Lower bounds are enough: a tick made up right after the stall would show about 1050 ms and
    // fail, while a loaded machine can only push the values up.
    EXPECT_GE(ticks[3] - started, 1200ms) << "the tick after the stall waits for the grid";
    EXPECT_GE(ticks[4] - started, 1400ms);
}

TEST(SchedulerLoop, EachTickCountsKillsSavesWhenChangedPurgesChallengesAndSyncs) {
    LoopRig rig;
    const Block expired = block(1, "Expired"), lasting = block(2, "Lasting");
    // Access without the lock is fine at this point because the loop has not been started, and
    // again after run_for has returned.
    State& state = rig.ctx->state.unguarded();
    state.blocks = {expired, lasting};
    // The first block ended in 1970 and expires on the first tick; the second can never expire
    // during the test. Exactly one tick therefore has a change to save.
    state.active = {running(expired, 1, 2), running(lasting, 1, UINT64_MAX)};
    rig.ctx->challenges.unguarded() = {{1, "old"}, {2, "kept"}};
    rig.ctx->pending_app_kills = 4;

    LogCapture logs;
    std::vector<State> saved;
    std::vector<size_t> active_seen_by_sync;
    SchedulerHooks hooks;
    hooks.period = 50ms;
    hooks.save = [&](const State& s) { saved.push_back(s); };
    hooks.sync = [&]() -> asio::awaitable<void> {
        // The real sync takes the State lock too: the tick must have let it go.
        auto s = co_await rig.ctx->state.lock();
        // One block on the first call already, which shows that sync runs after the expired block
        // has been removed.
        active_seen_by_sync.push_back(s->active.size());
        // Added after the first tick took its four, so these two are counted by a later tick that
        // has no other change.
        if (active_seen_by_sync.size() == 1) rig.ctx->pending_app_kills += 2;
        if (active_seen_by_sync.size() == 3) rig.io.stop();
    };
    rig.start(std::move(hooks));
    rig.io.run_for(5s);

    ASSERT_EQ(active_seen_by_sync, (std::vector<size_t>{1, 1, 1}));
    ASSERT_EQ(saved.size(), 1u) << "only the tick that ended a block saves";
    EXPECT_EQ(saved[0].active.size(), 1u);
    // The four kills were counted before the state was handed to save, on the same tick that ended
    // the block.
    EXPECT_EQ(saved[0].stats.totals.app_kills, 4u);
    EXPECT_EQ(saved[0].stats.totals.sessions, 1u);
    // The loop takes the pending count to zero as it adds it to the statistics, so no kill is
    // counted twice.
    EXPECT_EQ(rig.ctx->pending_app_kills.load(), 0u);
    // Kills counted on a quiet tick stay in memory until the next save.
    EXPECT_EQ(state.stats.totals.app_kills, 6u);
    EXPECT_EQ(rig.ctx->challenges.unguarded(), (std::map<uint64_t, std::string>{{2, "kept"}}));
}

TEST(SchedulerLoop, LogsFailedSavesAndSyncsAndKeepsGoing) {
    LoopRig rig;
    const Block expired = block(1, "Expired");
    // An expired block gives the first tick a change to save. Later ticks have none, so the
    // failing save hook is called once.
    rig.ctx->state.unguarded().active = {running(expired, 1, 2)};

    LogCapture logs;
    int syncs = 0;
    SchedulerHooks hooks;
    hooks.period = 50ms;
    hooks.save = [](const State&) {
        throw Error::os(28, "writing state.json.tmp");  // ENOSPC
    };
    hooks.sync = [&]() -> asio::awaitable<void> {
        // stop() lets the handler that is running finish, so the second failure thrown below is
        // still caught and logged before run_for returns.
        if (++syncs == 2) rig.io.stop();
        throw Error("reading /etc/hosts").context("enforcement");
        // Never reached, but its presence makes the lambda a coroutine, so the error surfaces when
        // the loop awaits the result.
        co_return;
    };
    rig.start(std::move(hooks));
    rig.io.run_for(5s);

    EXPECT_EQ(syncs, 2);
    EXPECT_FALSE(rig.finished);
    // Nothing is undone: the ended block stays ended in memory.
    EXPECT_TRUE(rig.ctx->state.unguarded().active.empty());
    // Four lines in order: the expiry, the failed save, and one failed sync for each of the two
    // ticks. The sync line after the save error shows that a failed save does not cut the tick
    // short.
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "INFO expired active blocks count=1");
    // rfind with position 0 can match at the start alone, so this tests the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(lines[1].rfind("ERROR scheduler save failed e=", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("No space left on device"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2].rfind("ERROR scheduler enforce sync failed e=", 0), 0u) << lines[2];
    EXPECT_NE(lines[2].find("reading /etc/hosts"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3], lines[2]) << "the next tick retries the sync";
}

}  // namespace
}  // namespace wm
