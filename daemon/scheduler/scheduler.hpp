#pragma once
// The scheduler: once a second it ends blocks whose time is up, ends and starts blocks from the
// weekly schedules, ends breaks, moves the pomodoro session from phase to phase, counts killed
// processes, trims the break history, saves the state when it changed and runs the enforcement
// sync. It also owns the daemon's local-time rules.
//
// Pieces, so each can be tested on its own:
//   local time rules      schedule_active_now, next_schedule_time, today_day_number (pure but
//                         for the system time zone, which is read fresh at every use)
//   scheduler_tick        one tick's changes to the State, as a pure function of its inputs
//   purge_challenges      drops break challenges of blocks that are no longer active
//   run_scheduler         the one-second loop over the shared context, with the save and the
//                         sync as seams
//   scheduler_task        run_scheduler with the real save and the real sync

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/model.hpp"

namespace wm {

struct DaemonContext;

// A moment read from the clock, as the system time zone shows it.
struct LocalNow {
    int64_t year = 1970;
    unsigned month = 1;    // 1 to 12
    unsigned day = 1;      // 1 to 31
    unsigned weekday = 4;  // days after Sunday: Sunday 0 ... Saturday 6
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
    std::time_t unix_time = 0;  // the instant it was read at
};

// The local reading of `t` in the system time zone (TZ is looked at afresh).
LocalNow local_now_at(std::time_t t);

// One reading of the real-time clock: the whole seconds (0 before the epoch) and the same
// instant in local time.
struct ClockReading {
    uint64_t now = 0;
    LocalNow local;
};
ClockReading read_clock();

// The day number of local now's date.
int64_t day_number_of(const LocalNow& local);
// The day number of the current local date.
int64_t today_day_number();

// Whether the schedule's window is open at that local time. `enabled` is not looked at.
bool schedule_active_now(const Schedule& schedule, const LocalNow& local_now);

// The Unix time at which today's window of a schedule with that start and length ends. When
// the end's local time is skipped or repeated by a daylight-saving change, the window runs
// its length from local now instead.
uint64_t next_schedule_time(uint16_t start_minute, uint16_t duration_minutes,
                            const LocalNow& local_now);

// What one tick reads besides the State.
struct TickInput {
    uint64_t now = 0;
    LocalNow local_now;
    int64_t today = 0;
    uint64_t app_kills = 0;  // taken from the kill counter by one swap to 0
};

// One tick's changes to the State, in their fixed order: the kill count, the pomodoro step,
// expiry, the end of schedule-driven blocks, starts from schedules, the end of breaks and the
// trim of the break history. Logs each event. Returns whether the State changed and so must be
// saved; the kill count alone does not count as a change.
bool scheduler_tick(State& state, const TickInput& input);

// Removes every break challenge whose block is not active.
void purge_challenges(std::map<uint64_t, std::string>& challenges,
                      const std::vector<ActiveBlock>& active);

// The deadline after the one at `deadline` fired and its work ended at `now`: the first point of
// the period's grid after `now`, so ticks missed during a stall are skipped, not made up.
std::chrono::steady_clock::time_point next_interval_deadline(
    std::chrono::steady_clock::time_point deadline, std::chrono::steady_clock::duration period,
    std::chrono::steady_clock::time_point now);

// The effects of a tick that leave the State: the save (throws on failure) and the enforcement
// sync (called without the State lock).
struct SchedulerHooks {
    std::function<void(const State&)> save;
    std::function<asio::awaitable<void>()> sync;
    std::chrono::steady_clock::duration period = std::chrono::seconds(1);
};

// The scheduler's loop over the shared context: first tick at once, then one per period.
// Never returns; failures of the save or the sync are logged and retried by later ticks.
asio::awaitable<void> run_scheduler(DaemonContext& ctx, SchedulerHooks hooks);

// The daemon's scheduler task: run_scheduler with save_state and enforce_sync.
asio::awaitable<void> scheduler_task(std::shared_ptr<DaemonContext> ctx);

}  // namespace wm
