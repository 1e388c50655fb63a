// The process watcher's long-lived task, wired to the daemon's shared context.

#include "core/stats.hpp"
#include "daemon/context/context.hpp"
#include "daemon/procwatch/procwatch.hpp"
#include "daemon/tasks.hpp"

namespace wm {

asio::awaitable<void> procwatch_task(std::shared_ptr<DaemonContext> ctx) {
    ProcwatchLoop loop;
    loop.collect = [ctx]() -> asio::awaitable<SweepList> {
        auto state = co_await ctx->state.lock();
        co_return collect_app_matchers(state->active, now_unix());
    };
    loop.blocking = ctx->blocking_pool.get_executor();
    loop.pending_app_kills = &ctx->pending_app_kills;
    co_await run_procwatch(std::move(loop));
}

}  // namespace wm
