/*
 * Sets up the browser policy loop with the table rooted at "/", the context's blocking pool and a
 * callback that replaces the published status list through lock_health, then runs it.
 */
#include "daemon/browser_policy/browser_policy.hpp"
#include "daemon/context/context.hpp"
#include "daemon/tasks.hpp"

namespace wm {

asio::awaitable<void> browser_policy_task(std::shared_ptr<DaemonContext> ctx) {
    BrowserPolicyLoop loop;
    loop.table = std::make_shared<const BrowserTable>(known_browsers());
    loop.blocking = &ctx->blocking_pool;
    loop.publish = [ctx](std::vector<BrowserPolicyStatus> list) {
        auto health = lock_health(*ctx);
        health->browser_policies = std::move(list);
    };
    co_await run_browser_policy_loop(std::move(loop));
}

}  // namespace wm
