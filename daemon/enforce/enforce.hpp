#pragma once
// The enforcement sync: turns the active blocks into the hosts region with its immutable flag,
// the resolver table, the resolver cache flush, the loopback proxy and the health record.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace wm {

struct DaemonContext;

// What the last sync applied.
struct EnforcementRecord {
    std::vector<std::string> domains;  // the desired name list (empty after a clear)
    std::string sink;                  // "127.0.0.1" or "0.0.0.0"
    uint64_t last_check_unix = 0;      // last apply, clear or drift check
    bool nft_ok = false;               // the last firewall step succeeded
};

// Brings the system in line with the active blocks. Throws only when /etc/hosts cannot be read
// or written; every other outcome lands in the health record and the log. Callers must not hold
// the state lock.
asio::awaitable<void> enforce_sync(DaemonContext& ctx);

}  // namespace wm
