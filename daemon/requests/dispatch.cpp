#include "daemon/requests/dispatch.hpp"

#include "core/stats.hpp"
#include "daemon/base/log.hpp"

namespace wm {

asio::awaitable<Response> handle_request(DaemonContext& ctx, Request request, Caller caller) {
    try {
        co_return co_await std::visit(
            [&]<class R>(R&& r) {
                // The handlers that check a password take the caller, for its throttle.
                if constexpr (requires { handle(ctx, std::move(r), caller); })
                    return handle(ctx, std::move(r), caller);
                else
                    return handle(ctx, std::move(r));
            },
            std::move(request));
    } catch (const std::exception& e) {
        // A branch that throws is a defect; the client still gets an answer.
        WM_ERROR(kIpcTarget, "request failed unexpectedly", log::field("e", e.what()));
        co_return error_response(std::string("internal error: ") + e.what());
    }
}

asio::awaitable<bool> grant_live(DaemonContext& ctx, uint64_t now) {
    auto until = co_await ctx.unlock_until.lock();
    co_return now <= *until;
}

asio::awaitable<std::optional<Response>> require_unlocked(DaemonContext& ctx, const State& state) {
    if (!state.password_hash) co_return std::nullopt;
    // co_await stays out of conditions: g++ 12 miscompiles it there.
    const bool live = co_await grant_live(ctx, now_unix());
    if (live) co_return std::nullopt;
    co_return error_response(std::string(kLockedMessage));
}

ActiveBlock* find_active(State& state, uint64_t block_id) {
    for (auto& a : state.active)
        if (a.block.id == block_id) return &a;
    return nullptr;
}

const Block* find_block(const State& state, uint64_t block_id) {
    for (const auto& b : state.blocks)
        if (b.id == block_id) return &b;
    return nullptr;
}

}  // namespace wm
