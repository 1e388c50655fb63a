#pragma once
// The shared context's record of what the enforcement sync applied.

#include <cstdint>
#include <string>
#include <vector>

namespace wm {

// What the last sync applied.
struct EnforcementRecord {
    std::vector<std::string> domains;  // the desired name list (empty after a clear)
    std::string sink;                  // "127.0.0.1" or "0.0.0.0"
    uint64_t last_check_unix = 0;      // last apply, clear or drift check
    bool nft_ok = false;               // the last firewall step succeeded
};

}  // namespace wm
