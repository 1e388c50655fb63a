#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <utility>

#include "core/error.hpp"
#include "daemon/base/log.hpp"
#include "daemon/context/context.hpp"
#include "daemon/scheduler/scheduler.hpp"

namespace wm {

namespace {

constexpr const char* kTarget = "wrenmoored::scheduler";

// The State lock is held for the whole of this: a request never sees a half-done tick.
asio::awaitable<void> locked_tick(DaemonContext& ctx, const SchedulerHooks& hooks) {
    const ClockReading clock = read_clock();
    TickInput input;
    input.now = clock.now;
    input.local_now = clock.local;
    input.today = day_number_of(clock.local);

    auto state = co_await ctx.state.lock();
    input.app_kills = ctx.pending_app_kills.exchange(0);
    if (scheduler_tick(*state, input)) {
        // Nothing is undone on failure: the changes reach the disk with the next good save.
        try {
            hooks.save(*state);
        } catch (const Error& e) {
            WM_ERROR(kTarget, "scheduler save failed", log::field("e", e));
        } catch (const std::exception& e) {
            WM_ERROR(kTarget, "scheduler save failed", log::field("e", Error(e.what())));
        }
    }
    {
        auto challenges = co_await ctx.challenges.lock();
        purge_challenges(*challenges, state->active);
    }
}

}  // namespace

asio::awaitable<void> run_scheduler(DaemonContext& ctx, SchedulerHooks hooks) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto deadline = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(deadline);
        co_await timer.async_wait(asio::use_awaitable);

        co_await locked_tick(ctx, hooks);

        // Every tick, changed or not: this is also the retry of a sync that failed.
        try {
            co_await hooks.sync();
        } catch (const Error& e) {
            WM_ERROR(kTarget, "scheduler enforce sync failed", log::field("e", e));
        } catch (const std::exception& e) {
            WM_ERROR(kTarget, "scheduler enforce sync failed", log::field("e", Error(e.what())));
        }

        deadline = next_interval_deadline(deadline, hooks.period, std::chrono::steady_clock::now());
    }
}

}  // namespace wm
