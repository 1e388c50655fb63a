// The read-only branches: the status reply and the usage statistics. Each builds its whole reply
// under one hold of the state lock, so a reply is one consistent picture.

#include <algorithm>
#include <set>

#include "core/allowance.hpp"
#include "core/stats.hpp"
#include "daemon/requests/dispatch.hpp"

namespace wm {

namespace {

constexpr size_t kMaxStartupNotesInReply = 200;
constexpr size_t kStatsDaysInReply = 30;

// Adds up the seconds granted in breaks of this block recorded under the same local day number,
// stopping at UINT64_MAX instead of wrapping. It gives 0 when there are none.
uint64_t used_today(const std::vector<BreakRecord>& breaks, uint64_t block_id, int64_t today) {
    uint64_t used = 0;
    for (const auto& r : breaks)
        if (r.block_id == block_id && r.day == today)
            used = r.secs > UINT64_MAX - used ? UINT64_MAX : used + r.secs;
    return used;
}

// The health record as a reply carries it: the running version, and at most 200 notes.
Health health_for_reply(DaemonContext& ctx) {
    // The trimming below works on this local copy, so the shared record keeps all its notes.
    Health h = *lock_health(ctx);
    h.daemon_version = std::string(kVersion);
    if (h.startup_notes.size() > kMaxStartupNotesInReply) {
        // One place is kept for the closing line. With 250 notes, 199 stay, left_out is 51 and the
        // reply has 200 entries.
        const size_t left_out = h.startup_notes.size() - (kMaxStartupNotesInReply - 1);
        h.startup_notes.resize(kMaxStartupNotesInReply - 1);
        h.startup_notes.push_back("\u2026 and " + std::to_string(left_out) + " more");
    }
    return h;
}

}  // namespace

asio::awaitable<Response> handle(DaemonContext& ctx, request::GetStatus) {
    auto state = co_await ctx.state.lock();
    response::Status status;
    status.now_unix = now_unix();
    // One clock reading serves the grant, the allowances and the day, so they can't disagree
    // around a second or midnight.
    const uint64_t now = status.now_unix;
    status.password_set = state->password_hash.has_value();
    const bool live = co_await grant_live(ctx, now);
    // Without a password the settings count as unlocked even when no grant is live.
    status.unlocked = !status.password_set || live;
    const int64_t today = local_day_number(static_cast<std::time_t>(now));

    // Active entries go first and mark their ids, so a running block is shown with the policy of
    // its entry and its saved version is skipped below.
    std::set<uint64_t> listed;
    for (const auto& a : state->active) {
        const AllowancePolicy policy = effective_allowance(a);
        status.allowance.push_back(
            {a.block.id, policy, allowance_view(policy, state->breaks, a.block.id, now, today)});
        // Use of the day is reported for active entries only.
        status.allowance_used.push_back(
            {a.block.id, today, used_today(state->breaks, a.block.id, today)});
        listed.insert(a.block.id);
    }
    for (const auto& b : state->blocks) {
        if (listed.count(b.id)) continue;
        const AllowancePolicy policy = effective_allowance(b);
        status.allowance.push_back(
            {b.id, policy, allowance_view(policy, state->breaks, b.id, now, today)});
        listed.insert(b.id);
    }
    if (state->pomodoro) {
        const PomodoroSession& p = *state->pomodoro;
        status.pomodoro =
            PomodoroStatus{p.block_id, p.phase, p.phase_ends_unix, p.cycle_index, p.cycles_total};
    }
    status.settings = state->settings;
    status.health = health_for_reply(ctx);
    status.instant_breaks_degraded = status.health.proxy == ProxyState::Degraded;
    status.active = state->active;
    co_return status;
}

asio::awaitable<Response> handle(DaemonContext& ctx, request::GetUsageStats) {
    auto state = co_await ctx.state.lock();
    const int64_t today = local_day_number(static_cast<std::time_t>(now_unix()));
    // Computed from the full statistics, not from the days cut down for the reply.
    const Streaks streaks = compute_streaks(state->stats, today);
    response::UsageStats reply;
    reply.totals = state->stats.totals;
    reply.sessions = state->stats.sessions;
    const auto& days = state->stats.days;
    // Index of the first of the last 30 entries: 45 days give 15, so 15 to 44 are sent. The size
    // test keeps the unsigned subtraction from wrapping when there are fewer, and then all are
    // sent.
    const size_t first = days.size() > kStatsDaysInReply ? days.size() - kStatsDaysInReply : 0;
    reply.days.assign(days.begin() + static_cast<std::ptrdiff_t>(first), days.end());
    reply.current_streak = streaks.current;
    reply.longest_streak = streaks.longest;
    co_return reply;
}

}  // namespace wm
