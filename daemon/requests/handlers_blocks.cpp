// Starting blocks by hand and the pomodoro requests. None passes the unlock gate; each change
// of what is enforced is followed by an enforcement sync once the state lock is released.

#include "core/allowance.hpp"
#include "core/stats.hpp"
#include "daemon/base/log.hpp"
#include "daemon/requests/dispatch.hpp"

namespace wm {

namespace {

// Sums of times end at UINT64_MAX instead of wrapping, so a huge duration gives an end in the far
// future and not one in the past. The test subtracts first because a + b could already have
// wrapped: with a = UINT64_MAX - 5 and b = 10, 10 > 5 and the result is UINT64_MAX.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// The a != 0 test comes first, as it guards the division. A product that would pass UINT64_MAX is
// clamped to it.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
    return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

std::string already_active(uint64_t id) {
    return "block " + std::to_string(id) + " is already active";
}

// Builds the active entry from a copy of the block, so lock mode and allowance stay as they were
// at the start. It changes no state: the caller pushes the entry and saves it.
ActiveBlock start_active(const Block& block, uint64_t now, uint64_t ends, Originator originator) {
    ActiveBlock a;
    a.block = block;
    a.started_at_unix = now;
    a.ends_at_unix = ends;
    a.originator = originator;
    a.apps_enforced = true;
    a.lock = block.lock;
    a.allowance = effective_allowance(block);
    return a;
}

// Runs the sync of the branch for R; the error it ended with, if any.
template <class R>
asio::awaitable<std::optional<Error>> try_sync(DaemonContext& ctx) {
    // Only Error becomes a value. Another exception leaves the branch and is answered by the catch
    // in handle_request.
    try {
        // sync_after is constrained, so this compiles only for an R marked as waiting for
        // enforcement.
        co_await sync_after<R>(ctx);
        co_return std::nullopt;
    } catch (const Error& e) {
        co_return e;
    }
}

}  // namespace

asio::awaitable<Response> handle(DaemonContext& ctx, request::StartBlock r) {
    {
        // The inner scope ends the hold of the state lock before the sync below runs.
        auto state = co_await ctx.state.lock();
        // A block can't be started twice, whether its running entry came from a manual start or
        // from another originator.
        if (find_active(*state, r.id)) co_return error_response(already_active(r.id));
        const Block* block = find_block(*state, r.id);
        if (!block) co_return error_response("no block with id " + std::to_string(r.id));
        const uint64_t now = now_unix();
        // The block pointer stays valid here, since the push grows active and not blocks, and
        // start_active copies what it points to.
        state->active.push_back(start_active(*block, now, saturating_add(now, r.duration_secs),
                                             {OriginatorKind::Manual, 0}));
        // The lock has been held since the push, so the last entry is still the new one and
        // pop_back takes back exactly that.
        if (auto failed = save_or_undo(ctx, *state, [&] { state->active.pop_back(); }))
            co_return *failed;
    }
    // By now the start is saved. A failed sync doesn't undo it: the client gets an error reply
    // although the block is recorded as active.
    const std::optional<Error> e = co_await try_sync<request::StartBlock>(ctx);
    if (e) {
        WM_ERROR(kIpcTarget, "failed to apply enforcement after start_block", log::field("e", *e));
        co_return error_response("block started, but enforcement failed to apply (will retry): " +
                                 e->message());
    }
    WM_INFO(kIpcTarget, "block started (manual)", log::field("id", r.id),
            log::field("duration_secs", r.duration_secs));
    co_return response::Ok{};
}

asio::awaitable<Response> handle(DaemonContext& ctx, request::CancelBlock) {
    // Changes nothing and therefore neither saves nor syncs: it refuses while anything is active
    // and answers Ok when nothing is.
    auto state = co_await ctx.state.lock();
    if (!state->active.empty())
        co_return error_response("active blocks cannot be cancelled (strict mode)");
    co_return response::Ok{};
}

asio::awaitable<Response> handle(DaemonContext& ctx, request::StartPomodoro r) {
    {
        auto state = co_await ctx.state.lock();
        // One session exists at a time, for all blocks together.
        if (state->pomodoro) co_return error_response("a pomodoro session is already running");
        if (find_active(*state, r.block_id)) co_return error_response(already_active(r.block_id));
        // Both bounds are allowed: 60 seconds is 1 minute and 10800 seconds is 180.
        if (r.focus_secs < 60 || r.focus_secs > 10800)
            co_return error_response("focus interval must be between 1 and 180 minutes");
        if (r.break_secs < 60 || r.break_secs > 3600)
            co_return error_response("break interval must be between 1 and 60 minutes");
        // At least one cycle is also what keeps r.cycles - 1 below from going under zero.
        if (r.cycles < 1 || r.cycles > 12)
            co_return error_response("cycles must be between 1 and 12");
        const Block* block = find_block(*state, r.block_id);
        if (!block) co_return error_response("no block with id " + std::to_string(r.block_id));

        const uint64_t now = now_unix();
        // The session starts at cycle 0 in focus, and its end time is that of the first focus
        // interval only, not of the whole session.
        state->pomodoro = PomodoroSession{r.block_id,
                                          r.focus_secs,
                                          r.break_secs,
                                          r.cycles,
                                          0,
                                          PomodoroPhase::Focus,
                                          saturating_add(now, r.focus_secs)};
        // No break follows the last focus interval, so there is one break fewer than cycles. With
        // 1500 s focus, 300 s break and 4 cycles: 6000 + 900 = 6900 s.
        const uint64_t total = saturating_add(saturating_mul(r.focus_secs, r.cycles),
                                              saturating_mul(r.break_secs, r.cycles - 1));
        state->active.push_back(
            start_active(*block, now, saturating_add(now, total), {OriginatorKind::Pomodoro, 0}));
        // Session and entry were added together and go together. Resetting restores the earlier
        // state, as no session existed when the branch began.
        if (auto failed = save_or_undo(ctx, *state, [&] {
                state->active.pop_back();
                state->pomodoro.reset();
            }))
            co_return *failed;
    }
    const std::optional<Error> e = co_await try_sync<request::StartPomodoro>(ctx);
    if (e) {
        WM_ERROR(kIpcTarget, "failed to apply enforcement after start_pomodoro",
                 log::field("e", *e));
        co_return error_response(
            "pomodoro started, but enforcement failed to apply (will retry): " + e->message());
    }
    WM_INFO(kIpcTarget, "pomodoro started", log::field("block_id", r.block_id),
            log::field("focus_secs", r.focus_secs), log::field("break_secs", r.break_secs),
            log::field("cycles", r.cycles));
    co_return response::Ok{};
}

asio::awaitable<Response> handle(DaemonContext& ctx, request::StopPomodoro) {
    {
        auto state = co_await ctx.state.lock();
        if (!state->pomodoro) co_return error_response("no pomodoro session is running");
        // Stopping is allowed only outside focus.
        if (state->pomodoro->phase == PomodoroPhase::Focus)
            co_return error_response(
                "can't stop during a focus interval \u2014 end it during a break");
        // Copied before the reset, because the loop needs the block id and the undo needs the
        // whole session.
        const PomodoroSession session = *state->pomodoro;
        // The loop overwrites end times in place, so the undo puts the whole list back.
        const std::vector<ActiveBlock> previous = state->active;
        state->pomodoro.reset();
        const uint64_t now = now_unix();
        // The scheduler's next tick ends the block and records its session.
        for (auto& a : state->active)
            if (a.block.id == session.block_id) a.ends_at_unix = now;
        if (auto failed = save_or_undo(ctx, *state, [&] {
                state->pomodoro = session;
                state->active = previous;
            }))
            co_return *failed;
    }
    // The stop stays saved even if this sync fails; the reply then reports the failure.
    const std::optional<Error> e = co_await try_sync<request::StopPomodoro>(ctx);
    if (e) {
        WM_ERROR(kIpcTarget, "failed to apply enforcement after stop_pomodoro",
                 log::field("e", *e));
        co_return error_response(
            "pomodoro stopped, but enforcement failed to apply (will retry): " + e->message());
    }
    WM_INFO(kIpcTarget, "pomodoro stopped");
    co_return response::Ok{};
}

}  // namespace wm
