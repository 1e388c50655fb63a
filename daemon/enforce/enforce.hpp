#pragma once
// The enforcement sync: turns the active blocks into the hosts region with its immutable flag,
// the resolver table, the resolver cache flush, the loopback proxy and the health record.

#include <asio/awaitable.hpp>

namespace wm {

struct DaemonContext;

// Brings the system in line with the active blocks. Throws only when /etc/hosts cannot be read
// or written; every other outcome lands in the health record and the log. Callers must not hold
// the state lock.
asio::awaitable<void> enforce_sync(DaemonContext& ctx);

}  // namespace wm
