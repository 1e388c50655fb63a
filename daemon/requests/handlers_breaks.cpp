// Breaks and break challenges, and the settings password. A break's lock mode (fixed when its
// block started) decides what it needs; the password branches hash and verify on the pool with
// the state lock released.

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/allowance.hpp"
#include "core/stats.hpp"
#include "daemon/auth/auth.hpp"
#include "daemon/base/log.hpp"
#include "daemon/requests/dispatch.hpp"

namespace wm {

namespace {

constexpr uint64_t kUnlockGrantSecs = 300;

std::string not_active(uint64_t id) {
    return "block " + std::to_string(id) + " is not active";
}

asio::awaitable<void> start_grant(DaemonContext& ctx) {
    const uint64_t now = now_unix();
    auto until = co_await ctx.unlock_until.lock();
    *until = now > UINT64_MAX - kUnlockGrantSecs ? UINT64_MAX : now + kUnlockGrantSecs;
}

// What the pool task ended with when it could not complete.
std::string task_failure(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& err) {
        return err.what();
    } catch (...) {
        return "task failed";
    }
}

// The caller's place among password attempts, waited for; none when the attempt is refused
// (reply kPasswordAttemptsSlowedMessage). Without a throttle, or for a request that verifies no
// password, the place is there at once.
struct PasswordTurn {
    bool refused = false;
    std::optional<PasswordThrottle::Turn> turn;
    void verified(bool matched) {
        if (turn) turn->verified(matched);
    }
};

asio::awaitable<PasswordTurn> wait_for_password_turn(const Caller& caller, bool verifies = true) {
    PasswordTurn place;
    if (!caller.passwords || !verifies) co_return place;
    place.turn = caller.passwords->take_turn(caller.uid);
    place.refused = !place.turn;
    const auto now = std::chrono::steady_clock::now();
    const auto until = place.turn ? place.turn->at() : now + kPasswordRefusalPause;
    // An attempt whose turn is now goes straight on, without a round through the timers.
    if (until > now) {
        asio::steady_timer pause(co_await asio::this_coro::executor, until);
        co_await pause.async_wait(asio::use_awaitable);
    }
    co_return place;
}

}  // namespace

asio::awaitable<Response> handle(DaemonContext& ctx, request::TakeBreak r) {
    const uint64_t now = now_unix();
    const int64_t today = local_day_number(static_cast<std::time_t>(now));

    uint64_t granted = 0;
    {
        auto state = co_await ctx.state.lock();
        ActiveBlock* entry = find_active(*state, r.block_id);
        if (!entry) co_return error_response(not_active(r.block_id));
        if (entry->originator.kind == OriginatorKind::Pomodoro)
            co_return error_response(
                "this block is running a pomodoro session \u2014 breaks are automatic");
        if (entry->break_until_unix && *entry->break_until_unix > now)
            co_return error_response("this block is already on a break");
        const AllowancePolicy policy = effective_allowance(*entry);
        const bool live = co_await grant_live(ctx, now);

        std::optional<std::string> refused;
        {
            auto challenges = co_await ctx.challenges.lock();
            std::optional<std::string_view> stored;
            if (auto it = challenges->find(r.block_id); it != challenges->end())
                stored = it->second;
            std::optional<std::string_view> typed;
            if (r.challenge) typed = *r.challenge;
            refused = check_break_lock(typed, stored, entry->lock, state->password_hash.has_value(),
                                       live);
            // A challenge serves one attempt that passes the lock.
            if (!refused && entry->lock == LockMode::ChallengeBreaks) challenges->erase(r.block_id);
        }
        if (refused) {
            record_break_refused(state->stats, today);
            try {
                save_state(ctx, *state);
            } catch (const Error& e) {
                WM_WARN(kIpcTarget, "failed to persist refused-break stat", log::field("e", e));
            }
            co_return error_response(*refused);
        }

        // A rolling window's break always takes what is left of the window's allowance.
        const uint64_t requested = policy.kind == PolicyKind::RollingWindow ? policy.secs : r.secs;
        auto grant = grant_break(policy, state->breaks, r.block_id, entry->ends_at_unix, now, today,
                                 requested);
        if (!grant) co_return error_response(grant.error());
        granted = grant.value();

        const std::vector<BreakRecord> previous_breaks = state->breaks;
        for (auto& a : state->active)
            if (a.block.id == r.block_id) a.break_until_unix = now + granted;
        state->breaks.push_back(BreakRecord{r.block_id, now, granted, today});
        record_break_taken(state->stats, today, granted);
        if (auto failed = save_or_undo(ctx, *state, [&] {
                for (auto& a : state->active)
                    if (a.block.id == r.block_id) a.break_until_unix.reset();
                state->breaks = previous_breaks;
            }))
            co_return *failed;
        WM_INFO(kIpcTarget, "break started", log::field("block_id", r.block_id),
                log::field("grant", granted));
    }
    try {
        co_await sync_after<request::TakeBreak>(ctx);
    } catch (const Error& e) {
        WM_ERROR(kIpcTarget, "failed to lift enforcement after take_break", log::field("e", e));
        co_return error_response("break recorded, but lifting enforcement failed (will retry): " +
                                 e.message());
    }
    co_return response::Ok{};
}

asio::awaitable<Response> handle(DaemonContext& ctx, request::GetBreakChallenge r) {
    auto state = co_await ctx.state.lock();
    const ActiveBlock* entry = find_active(*state, r.block_id);
    if (!entry) co_return error_response(not_active(r.block_id));
    if (entry->lock != LockMode::ChallengeBreaks)
        co_return error_response("this block does not use challenge-locked breaks");
    std::string text = make_break_challenge();
    {
        auto challenges = co_await ctx.challenges.lock();
        (*challenges)[r.block_id] = text;
    }
    co_return response::BreakChallenge{std::move(text)};
}

asio::awaitable<Response> handle(DaemonContext& ctx, request::Unlock r, const Caller& caller) {
    bool password_set = false;
    {
        auto state = co_await ctx.state.lock();
        password_set = state->password_hash.has_value();
    }
    // Without a password the gate passes anyway: no grant is needed.
    if (!password_set) co_return response::Ok{};
    PasswordTurn place = co_await wait_for_password_turn(caller);
    if (place.refused) co_return error_response(std::string(kPasswordAttemptsSlowedMessage));
    // The stored hash as it is after the wait, never one changed meanwhile.
    std::string stored;
    {
        auto state = co_await ctx.state.lock();
        if (!state->password_hash) co_return response::Ok{};
        stored = *state->password_hash;
    }
    // A named task: g++ 12 destroys a lambda made inside a co_await expression twice.
    auto verify = [stored = std::move(stored), password = std::move(r.password)]() mutable {
        return verify_password_blocking(std::move(stored), std::move(password));
    };
    bool matches = false;
    try {
        matches = co_await run_blocking(ctx.blocking_pool, verify);
    } catch (...) {
        co_return error_response("verify task failed: " + task_failure(std::current_exception()));
    }
    place.verified(matches);
    if (!matches) co_return error_response("incorrect password");
    co_await start_grant(ctx);
    WM_INFO(kIpcTarget, "settings unlocked");
    co_return response::Ok{};
}

asio::awaitable<Response> handle(DaemonContext& ctx, request::SetPassword r, const Caller& caller) {
    std::optional<std::string> earlier;
    {
        auto state = co_await ctx.state.lock();
        earlier = state->password_hash;
    }
    const bool live = co_await grant_live(ctx, now_unix());
    // Only a check of `old` against the stored password is slowed down like an unlock.
    const bool checks_old = earlier && !live && r.old_password;
    PasswordTurn place = co_await wait_for_password_turn(caller, checks_old);
    if (place.refused) co_return error_response(std::string(kPasswordAttemptsSlowedMessage));

    auto change = [earlier, old = std::move(r.old_password), fresh = std::move(r.new_password),
                   live]() mutable {
        return set_password_blocking(std::move(earlier), std::move(old), std::move(fresh), live);
    };
    std::optional<Checked<NewPasswordHash, std::string>> outcome;
    try {
        auto result = co_await run_blocking(ctx.blocking_pool, change);
        outcome.emplace(std::move(result));
    } catch (...) {
        co_return error_response("password task failed: " + task_failure(std::current_exception()));
    }
    if (checks_old) place.verified(*outcome || outcome->error() != kCurrentPasswordRequiredMessage);
    if (!*outcome) co_return error_response(outcome->error());
    const std::optional<std::string>& next = outcome->value().phc;

    {
        auto state = co_await ctx.state.lock();
        // Compare-and-set: another request may have changed the password meanwhile.
        if (state->password_hash != earlier)
            co_return error_response("password changed concurrently; please retry");
        std::optional<std::string> kept = state->password_hash;
        state->password_hash = next;
        if (auto failed =
                save_or_undo(ctx, *state, [&] { state->password_hash = std::move(kept); }))
            co_return *failed;
    }
    co_await start_grant(ctx);
    WM_INFO(kIpcTarget, "settings password updated", log::field("cleared", !next.has_value()));
    co_return response::Ok{};
}

}  // namespace wm
