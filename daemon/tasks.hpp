#pragma once
// The daemon's long-lived tasks besides the socket server. None returns by itself.

#include <asio/awaitable.hpp>
#include <memory>

namespace wm {

struct DaemonContext;

// Every 500 ms: kills the processes of blocked applications (daemon/procwatch/procwatch.hpp).
asio::awaitable<void> procwatch_task(std::shared_ptr<DaemonContext> ctx);
// Every second: moves time forward (daemon/scheduler/scheduler.hpp).
asio::awaitable<void> scheduler_task(std::shared_ptr<DaemonContext> ctx);
// Every 60 seconds: keeps DNS-over-HTTPS off in every installed browser.
asio::awaitable<void> browser_policy_task(std::shared_ptr<DaemonContext> ctx);

}  // namespace wm
