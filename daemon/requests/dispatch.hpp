#pragma once
// The request dispatcher: one handler per method, each a free function of the context and its
// request. A branch takes the state lock, runs its checks in their fixed order, changes the
// state and saves it while still holding the lock; branches that start or end a block or a break
// release the lock before they run the enforcement sync.

#include <asio/awaitable.hpp>
#include <optional>

#include "core/protocol.hpp"
#include "daemon/auth/password_throttle.hpp"
#include "daemon/context/context.hpp"
#include "daemon/enforce/enforce.hpp"

namespace wm {

// Who sent the request, for what is counted per user: the peer's uid and the throttle of
// password attempts the socket server keeps. Without a throttle, passwords are not slowed down.
struct Caller {
    uid_t uid = 0;
    std::shared_ptr<PasswordThrottle> passwords;
};

// Never fails as a whole: every refusal and every internal failure is an error reply.
asio::awaitable<Response> handle_request(DaemonContext& ctx, Request request, Caller caller = {});

// The unlock gate, called with the state lock held: nothing when configuration may change, else
// the refusal reply.
asio::awaitable<std::optional<Response>> require_unlocked(DaemonContext& ctx, const State& state);

// Whether the unlock grant is live at `now` (takes the unlock_until lock).
asio::awaitable<bool> grant_live(DaemonContext& ctx, uint64_t now);

// Schedule checks of add_schedule and update_schedule.
std::optional<std::string> validate_schedule(const Schedule& schedule);
bool identical_schedule_exists(const std::vector<Schedule>& saved, const Schedule& candidate);
bool identical_other_schedule_exists(const std::vector<Schedule>& saved, const Schedule& candidate);

inline constexpr std::string_view kLockedMessage =
    "settings are locked \u2014 unlock with your password to change configuration";

// ---- Branches, by method ------------------------------------------------------------------

asio::awaitable<Response> handle(DaemonContext& ctx, request::AddBlock r);
asio::awaitable<Response> handle(DaemonContext& ctx, request::UpdateBlock r);
asio::awaitable<Response> handle(DaemonContext& ctx, request::DeleteBlock r);
asio::awaitable<Response> handle(DaemonContext& ctx, request::ListBlocks r);
asio::awaitable<Response> handle(DaemonContext& ctx, request::AddSchedule r);
asio::awaitable<Response> handle(DaemonContext& ctx, request::UpdateSchedule r);
asio::awaitable<Response> handle(DaemonContext& ctx, request::DeleteSchedule r);
asio::awaitable<Response> handle(DaemonContext& ctx, request::ListSchedules r);
asio::awaitable<Response> handle(DaemonContext& ctx, request::SetSettings r);
asio::awaitable<Response> handle(DaemonContext& ctx, request::GetStatus r);
asio::awaitable<Response> handle(DaemonContext& ctx, request::GetUsageStats r);
asio::awaitable<Response> handle(DaemonContext& ctx, request::StartBlock r);
asio::awaitable<Response> handle(DaemonContext& ctx, request::CancelBlock r);
asio::awaitable<Response> handle(DaemonContext& ctx, request::TakeBreak r);
asio::awaitable<Response> handle(DaemonContext& ctx, request::GetBreakChallenge r);
asio::awaitable<Response> handle(DaemonContext& ctx, request::SetPassword r, const Caller& caller);
asio::awaitable<Response> handle(DaemonContext& ctx, request::Unlock r, const Caller& caller);
asio::awaitable<Response> handle(DaemonContext& ctx, request::StartPomodoro r);
asio::awaitable<Response> handle(DaemonContext& ctx, request::StopPomodoro r);

// ---- Shared by the branches ---------------------------------------------------------------

// Saves the state; on failure runs `undo` (restoring the state as the branch had it) and gives
// the "save failed: {}" reply.
template <class Undo>
std::optional<Response> save_or_undo(DaemonContext& ctx, const State& state, Undo&& undo) {
    try {
        save_state(ctx, state);
        return std::nullopt;
    } catch (const Error& e) {
        undo();
        return error_response("save failed: " + e.message());
    }
}

// The enforcement sync of the branch for R, run once its state lock is released. Only the
// requests marked `kWaitsForEnforcement` may run it: the desktop application waits longer for
// exactly those.
template <class R>
requires waits_for_enforcement<R> asio::awaitable<void> sync_after(DaemonContext& ctx) {
    co_await enforce_sync(ctx);
}

// The first active entry running the block with this id, or null.
ActiveBlock* find_active(State& state, uint64_t block_id);
const Block* find_block(const State& state, uint64_t block_id);

inline constexpr const char* kIpcTarget = "wrenmoored::ipc";

}  // namespace wm
