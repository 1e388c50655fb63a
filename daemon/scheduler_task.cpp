#include <memory>
#include <utility>

#include "daemon/context/context.hpp"
#include "daemon/enforce/enforce.hpp"
#include "daemon/scheduler/scheduler.hpp"

namespace wm {

asio::awaitable<void> scheduler_task(std::shared_ptr<DaemonContext> ctx) {
    SchedulerHooks hooks;
    hooks.save = [ctx](const State& state) { save_state(*ctx, state); };
    hooks.sync = [ctx]() { return enforce_sync(*ctx); };
    // `ctx` stays alive in this frame for as long as the loop runs.
    co_await run_scheduler(*ctx, std::move(hooks));
}

}  // namespace wm
