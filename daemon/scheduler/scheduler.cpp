/*
 * Works out one scheduler tick: which running blocks end, which start, and how the pomodoro
 * session moves on. scheduler_tick changes the State it is given and returns whether to save it;
 * the time comes in through TickInput, filled from a single clock reading so that its steps agree.
 * The pomodoro step comes first and the starts come after both kinds of ending, so a block that
 * has just ended can be started again by an open schedule in the same tick. The window functions
 * turn a schedule's minutes into instants by asking the system time zone.
 */
#include "daemon/scheduler/scheduler.hpp"

#include <algorithm>
#include <ctime>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/allowance.hpp"
#include "core/stats.hpp"
#include "daemon/base/log.hpp"

namespace wm {

namespace {

constexpr const char* kTarget = "wrenmoored::scheduler";
constexpr int64_t kSecsPerDay = 86400;
constexpr uint32_t kMinutesPerDay = 1440;

// Compares b with the room left above a, so the test itself cannot wrap: with a five below the
// maximum and b = 10, 10 > 5 and the maximum is returned.
uint64_t saturating_sum(uint64_t a, uint64_t b) {
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                        : a + b;
}

LocalNow from_tm(const std::tm& t, std::time_t at) {
    LocalNow local;
    local.year = static_cast<int64_t>(t.tm_year) + 1900;
    local.month = static_cast<unsigned>(t.tm_mon + 1);
    local.day = static_cast<unsigned>(t.tm_mday);
    local.weekday = static_cast<unsigned>(t.tm_wday);
    local.hour = static_cast<unsigned>(t.tm_hour);
    local.minute = static_cast<unsigned>(t.tm_min);
    // A leap second reads as 60; the rules only look at whole minutes.
    local.second = static_cast<unsigned>(std::min(t.tm_sec, 59));
    local.unix_time = at;
    return local;
}

// The local calendar reading counted in seconds as if it were UTC.
int64_t wall_seconds(int64_t day_number, int64_t seconds_of_day) {
    return (day_number - kUnixEpochDayNumber) * kSecsPerDay + seconds_of_day;
}

// Every instant whose local reading in the system time zone is `wall`: none in the gap of a
// clock change, two in its overlap. Offsets are sampled hourly around the reading rather than
// read off the daylight-saving flag, so zones that change their standard offset are covered too.
std::vector<std::time_t> instants_reading(int64_t wall) {
    std::vector<long> offsets;
    // No zone is more than 26 hours away from UTC, so every candidate lies in this span.
    for (int64_t hour = -27; hour <= 27; ++hour) {
        const std::time_t probe = static_cast<std::time_t>(wall + hour * 3600);
        std::tm t{};
        if (localtime_r(&probe, &t) == nullptr) continue;
        if (std::find(offsets.begin(), offsets.end(), t.tm_gmtoff) == offsets.end())
            offsets.push_back(t.tm_gmtoff);
    }
    std::vector<std::time_t> instants;
    // Each offset gives one guess, which counts only if converting it back shows the same reading.
    // With offsets of one and two hours and a clock going from 02:00 to 03:00, the reading 02:30
    // gives guesses that read back as 03:30 and 01:30, so none remains. When it goes back from
    // 03:00 to 02:00, both read 02:30 and both are kept.
    for (long offset : offsets) {
        const std::time_t candidate = static_cast<std::time_t>(wall - offset);
        std::tm t{};
        if (localtime_r(&candidate, &t) == nullptr) continue;
        const int64_t reading = wall_seconds(
            day_number(static_cast<int64_t>(t.tm_year) + 1900, static_cast<unsigned>(t.tm_mon + 1),
                       static_cast<unsigned>(t.tm_mday)),
            t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec);
        if (reading == wall &&
            std::find(instants.begin(), instants.end(), candidate) == instants.end())
            instants.push_back(candidate);
    }
    return instants;
}

SessionOrigin session_origin(OriginatorKind kind) {
    switch (kind) {
        case OriginatorKind::Manual:
            return SessionOrigin::Manual;
        case OriginatorKind::Schedule:
            return SessionOrigin::Schedule;
        case OriginatorKind::Pomodoro:
            return SessionOrigin::Pomodoro;
    }
    return SessionOrigin::Manual;
}

// Counts a block that the tick ended as a finished session with the time it really ran.
void record_ended_block(UsageStats& stats, const ActiveBlock& ended, uint64_t now, int64_t today) {
    FocusSession session;
    session.block_id = ended.block.id;
    session.name = ended.block.name;
    session.started_at_unix = ended.started_at_unix;
    session.ended_at_unix = now;
    session.origin = session_origin(ended.originator.kind);
    // A clock set back during the block gives a length of 0: with a start at 1000 and now at 900
    // the unsigned subtraction would wrap to a huge number.
    session.duration_secs = now >= ended.started_at_unix ? now - ended.started_at_unix : 0;
    record_session(stats, std::move(session), today);
}

// Moves the entries that match out of `active`, both parts keeping their order.
template <class Pred>
std::vector<ActiveBlock> take_if(std::vector<ActiveBlock>& active, Pred matches) {
    // The predicate sees each entry once, before it is moved. The vector is then replaced by the
    // kept entries, so pointers into it from before the call are no longer valid.
    std::vector<ActiveBlock> kept, taken;
    for (auto& entry : active)
        (matches(entry) ? taken : kept).push_back(std::move(entry));
    active = std::move(kept);
    return taken;
}

const Schedule* find_schedule(const std::vector<Schedule>& schedules, uint64_t id) {
    for (const auto& s : schedules)
        if (s.id == id) return &s;
    return nullptr;
}

ActiveBlock* find_active(std::vector<ActiveBlock>& active, uint64_t block_id) {
    for (auto& entry : active)
        if (entry.block.id == block_id) return &entry;
    return nullptr;
}

const Block* find_block(const std::vector<Block>& blocks, uint64_t id) {
    for (const auto& b : blocks)
        if (b.id == id) return &b;
    return nullptr;
}

// Makes at most one phase change per call. The new phase is measured from now, not from when the
// old one was due, so a late tick shifts the rest of the session instead of shortening it. Returns
// true when the session changed or was dropped.
bool pomodoro_step(State& state, uint64_t now) {
    if (!state.pomodoro) return false;
    PomodoroSession& session = *state.pomodoro;
    ActiveBlock* block = find_active(state.active, session.block_id);
    if (block == nullptr) {
        // Its block expired first: the session ends without a word.
        state.pomodoro.reset();
        return true;
    }
    if (now < session.phase_ends_unix) return false;

    const uint64_t block_id = session.block_id;
    // With cycles_total 2 the focus at index 0 passes 1 < 2 and goes to a break, whose end raises
    // the index to 1; that focus fails 2 < 2 and finishes the session, so no break follows the
    // last focus.
    if (session.phase == PomodoroPhase::Break) {
        if (session.cycle_index < std::numeric_limits<uint32_t>::max()) ++session.cycle_index;
        session.phase = PomodoroPhase::Focus;
        session.phase_ends_unix = saturating_sum(now, session.focus_secs);
        block->break_until_unix.reset();
        WM_INFO(kTarget, "pomodoro: break ended, resuming focus", log::field("block_id", block_id),
                log::field("cycle_index", session.cycle_index));
    } else if (uint64_t{session.cycle_index} + 1 < session.cycles_total) {
        const uint64_t break_end = saturating_sum(now, session.break_secs);
        // The block's break and the phase share one end time. When it comes, the branch above
        // clears the break before the tick's general break loop looks at it.
        block->break_until_unix = break_end;
        session.phase = PomodoroPhase::Break;
        session.phase_ends_unix = break_end;
        WM_INFO(kTarget, "pomodoro: focus interval ended, entering break",
                log::field("block_id", block_id), log::field("cycle_index", session.cycle_index));
    } else {
        // The block itself runs on to its own end and is counted when it expires.
        state.pomodoro.reset();
        WM_INFO(kTarget, "pomodoro: final focus interval ended, session complete",
                log::field("block_id", block_id));
    }
    return true;
}

std::string per_block_text(const std::vector<CapEviction>& evictions) {
    std::string text;
    for (const auto& e : evictions) {
        if (!text.empty()) text += ' ';
        text += std::to_string(e.block_id);
        text += '=';
        text += std::to_string(e.evicted);
    }
    return text;
}

}  // namespace

// Falls back to UTC when the local conversion fails, and to the default calendar fields of
// LocalNow when that fails too; unix_time holds t in each case.
LocalNow local_now_at(std::time_t t) {
    // A changed TZ (or zone file) is picked up here, not only at start-up.
    tzset();
    std::tm local{};
    if (localtime_r(&t, &local) != nullptr) return from_tm(local, t);
    std::tm utc{};
    if (gmtime_r(&t, &utc) != nullptr) return from_tm(utc, t);
    LocalNow epoch;
    epoch.unix_time = t;
    return epoch;
}

ClockReading read_clock() {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) ts.tv_sec = 0;
    ClockReading reading;
    reading.now = ts.tv_sec < 0 ? 0 : static_cast<uint64_t>(ts.tv_sec);
    reading.local = local_now_at(ts.tv_sec);
    return reading;
}

int64_t day_number_of(const LocalNow& local) {
    return day_number(local.year, local.month, local.day);
}

int64_t today_day_number() {
    return day_number_of(read_clock().local);
}

bool schedule_active_now(const Schedule& schedule, const LocalNow& local_now) {
    // Bit 0 of days is Sunday, so days = 2 opens on Mondays only. The range check comes first,
    // since a shift by too large a weekday would be undefined.
    if (local_now.weekday > 6 || (schedule.days & (1u << local_now.weekday)) == 0) return false;
    const uint32_t minute = local_now.hour * 60 + local_now.minute;
    const uint32_t start = schedule.start_minute;
    // The window is half open: start 540 and length 60 cover minutes 540 to 599, and at 600 it is
    // closed. The last minute of a day is 1439, so an end beyond 1440 cuts the window at midnight
    // and opens nothing on the next day.
    const uint32_t end = start + schedule.duration_minutes;
    return start <= minute && minute < end;
}

uint64_t next_schedule_time(uint16_t start_minute, uint16_t duration_minutes,
                            const LocalNow& local_now) {
    // Windows never run past midnight; anything beyond it ends at the next midnight.
    const uint32_t end_minute =
        std::min<uint32_t>(uint32_t{start_minute} + duration_minutes, kMinutesPerDay);
    // For start 1400 and length 100 the sum 1500 is cut to 1440, and adding those minutes to
    // today's date gives 00:00 of the next day.
    const int64_t wall = wall_seconds(day_number_of(local_now), int64_t{end_minute} * 60);
    const std::vector<std::time_t> instants = instants_reading(wall);
    // With exactly one instant a block started late still ends with its window: 09:00 plus 60
    // minutes, started at 09:40, ends at 10:00. With none or two, the full length is added to the
    // moment of the reading.
    const int64_t end = instants.size() == 1
                            ? static_cast<int64_t>(instants.front())
                            : static_cast<int64_t>(local_now.unix_time) + duration_minutes * 60;
    return end < 0 ? 0 : static_cast<uint64_t>(end);
}

bool scheduler_tick(State& state, const TickInput& input) {
    const uint64_t now = input.now;
    bool changed = false;

    // The counts reach the disk with the next save; on their own they are no reason to write.
    record_app_kills(state.stats, input.today, input.app_kills);

    if (pomodoro_step(state, now)) changed = true;

    // Nothing changes the schedules during a tick; the copy keeps the loops below simple.
    const std::vector<Schedule> schedules = state.schedules;

    // Each of the two passes takes its entries out of the active list, so a block that is both
    // expired and outside its window is recorded once.
    const auto expired =
        take_if(state.active, [&](const ActiveBlock& a) { return a.ends_at_unix <= now; });
    if (!expired.empty()) {
        WM_INFO(kTarget, "expired active blocks", log::field("count", expired.size()));
        changed = true;
        for (const auto& ended : expired)
            record_ended_block(state.stats, ended, now, input.today);
    }

    // Manual and pomodoro blocks are left alone. A schedule's block ends when its schedule was
    // deleted, disabled or edited so that the window is closed now.
    const auto unscheduled = take_if(state.active, [&](const ActiveBlock& a) {
        if (a.originator.kind != OriginatorKind::Schedule) return false;
        const Schedule* s = find_schedule(schedules, a.originator.schedule_id);
        return s == nullptr || !s->enabled || !schedule_active_now(*s, input.local_now);
    });
    if (!unscheduled.empty()) {
        WM_INFO(kTarget, "ended schedule-driven blocks", log::field("count", unscheduled.size()));
        changed = true;
        for (const auto& ended : unscheduled)
            record_ended_block(state.stats, ended, now, input.today);
    }

    for (const auto& schedule : schedules) {
        if (!schedule.enabled || !schedule_active_now(schedule, input.local_now)) continue;
        // Whoever started it, a block that is already active is not started again. This also
        // covers two schedules for the same block in one tick, where the first in the list wins.
        if (find_active(state.active, schedule.block_id) != nullptr) continue;
        const Block* block = find_block(state.blocks, schedule.block_id);
        if (block == nullptr) {
            WM_WARN(kTarget, "schedule references missing block",
                    log::field("schedule_id", schedule.id),
                    log::field("block_id", schedule.block_id));
            continue;
        }
        ActiveBlock started;
        started.block = *block;
        started.started_at_unix = now;
        started.ends_at_unix =
            next_schedule_time(schedule.start_minute, schedule.duration_minutes, input.local_now);
        started.originator = Originator{OriginatorKind::Schedule, schedule.id};
        started.apps_enforced = true;
        started.lock = block->lock;
        started.allowance = effective_allowance(*block);
        state.active.push_back(std::move(started));
        WM_INFO(kTarget, "auto-started block from schedule", log::field("schedule_id", schedule.id),
                log::field("block_id", schedule.block_id));
        changed = true;
    }

    for (auto& entry : state.active) {
        if (entry.break_until_unix && *entry.break_until_unix <= now) {
            entry.break_until_unix.reset();
            WM_INFO(kTarget, "break ended", log::field("block_id", entry.block.id));
            changed = true;
        }
    }

    const PruneReport pruned =
        prune_breaks(state.breaks, now, input.today, kBreakHistoryHorizonSecs);
    if (pruned.changed()) changed = true;
    if (!pruned.evicted_by_cap.empty()) {
        WM_WARN(kTarget,
                "break history hit the per-block cap; oldest records dropped and their spend no "
                "longer counts against the allowance",
                log::field("evicted", pruned.total_evicted_by_cap()),
                log::field("per_block", per_block_text(pruned.evicted_by_cap)),
                log::field("cap", kMaxBreakRecordsPerBlock));
    }
    return changed;
}

void purge_challenges(std::map<uint64_t, std::string>& challenges,
                      const std::vector<ActiveBlock>& active) {
    std::erase_if(challenges, [&](const auto& entry) {
        return std::none_of(active.begin(), active.end(),
                            [&](const ActiveBlock& a) { return a.block.id == entry.first; });
    });
}

std::chrono::steady_clock::time_point next_interval_deadline(
    std::chrono::steady_clock::time_point deadline, std::chrono::steady_clock::duration period,
    std::chrono::steady_clock::time_point now) {
    if (now < deadline) return deadline + period;
    // The first grid point strictly after now.
    return deadline + ((now - deadline) / period + 1) * period;
}

}  // namespace wm
