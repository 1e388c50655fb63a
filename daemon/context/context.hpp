#pragma once
// The one record that all of the daemon's tasks share. Every piece of run-time state that more
// than one task touches lives here, each behind its own lock or as an atomic counter.
//
// Lock order: `enforcement` before `state`; `unlock_until`, `challenges` and `health` only
// while `state` is held or alone, one at a time; `health` is never held across a wait;
// `proxy_listeners` only inside an enforcement sync. Callers of enforce_sync release `state`
// first.

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model.hpp"
#include "daemon/base/async.hpp"
#include "daemon/context/enforcement_record.hpp"
#include "daemon/context/health.hpp"
#include "daemon/context/state.hpp"
#include "daemon/proxy/proxy.hpp"

namespace wm {

struct DaemonContext {
    DaemonContext(asio::io_context& io, asio::thread_pool& pool, std::string key, State state,
                  Health health)
        : io(io),
          blocking_pool(pool),
          hmac_key(std::move(key)),
          break_pass_hosts(std::make_shared<BreakPassHosts>()),
          state(std::move(state)),
          health(std::move(health)) {}

    asio::io_context& io;  // the runtime: two worker threads
    // Password hashing, kill sweeps, browser policy passes and the enforcement sync's commands.
    asio::thread_pool& blocking_pool;
    // Where the loopback proxy's connections run (the daemon's lanes of one thread each); on
    // `io` when empty.
    std::vector<asio::any_io_executor> proxy_lanes;

    const std::string hmac_key;  // the key file's whole content
    // Where the state file lives; tests of the request handling point it at a scratch directory.
    std::string state_dir{kStateDir};
    // The names the loopback proxy relays; shared on its own with the proxy's connections.
    std::shared_ptr<BreakPassHosts> break_pass_hosts;
    AsyncGuarded<State> state;
    AsyncGuarded<uint64_t> unlock_until;  // last second of the current unlock grant; 0: none
    AsyncGuarded<std::optional<EnforcementRecord>> enforcement;
    AsyncGuarded<std::optional<LoopbackProxy>> proxy_listeners;
    AsyncGuarded<std::map<uint64_t, std::string>> challenges;  // block id -> break challenge
    std::atomic<uint64_t> pending_app_kills{0};                // killed, not yet in the statistics
    HealthCell health;
};

inline HealthCell::Guard lock_health(DaemonContext& ctx) {
    return ctx.health.lock();
}

// Saves the state under the context's key (the caller holds the state lock).
inline void save_state(DaemonContext& ctx, const State& state) {
    save_state_to(ctx.state_dir, state, ctx.hmac_key);
}

}  // namespace wm
