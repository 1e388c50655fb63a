#pragma once
// The loopback block proxy. While it holds 127.0.0.1 ports 80 and 443 the hosts region points
// blocked names at it; each connection's target host is sniffed from its first bytes and either
// refused (a fixed 403 page on port 80, a silent close on 443) or, when its block is on a break,
// relayed to the real site. It never touches the state, the hosts file or the health record.
//
// How the enforcement sync drives it:
//
//   // DaemonContext holds: std::shared_ptr<BreakPassHosts> break_pass_hosts, and a ProxySlot
//   // under an asynchronous lock of its own.
//   ctx.break_pass_hosts->replace(std::move(pass_set));      // every sync, whole set at once
//   if (want_proxy && !slot)                                 // under the ProxySlot lock
//       slot = set_up_loopback_proxy(ctx.proxy_lanes, pool, ctx.break_pass_hosts);
//   else if (!want_proxy && slot) {
//       LoopbackProxy proxy = std::move(*slot);
//       slot.reset();
//       co_await release_loopback_proxy(std::move(proxy));  // both ports are free afterwards
//   }
//   mode = !slot ? off : slot->bound() ? holding : degraded;
//
// Threading: connections run on lanes, executors of the runtime that the proxy is given; the
// daemon gives it one io_context per thread, so that an event on a connection wakes only the
// thread that serves it. Any number of threads may run each lane. Each port's accept task
// waits on every lane at once, as a loop on a strand of each lane with a listening socket of its
// own (bound with port reuse), and the kernel gives each new connection to one of them. The thread
// that takes it serves what it needs no waiting for (a first flight that has already arrived,
// its refusal) at once; one that has to wait for more bytes goes on as a task on a strand of its
// own on that thread's lane. A relay goes to the pool, which resolves, connects and sends the
// first bytes, and then hands the relay to the lane that runs fewest relays, whichever lane took
// the connection, so that relays share the threads evenly; a connection that sniffed on keeps
// its lane, where its socket already is, unless another lane runs fewer. When the first bytes all
// went, the pool leaves both sockets waiting in that lane's poller, and the relay begins there once
// either side speaks; otherwise the relay's task starts at once to send the rest. The locks taken
// are BreakPassHosts' mutex, for one lookup, and a relay's own, while the pool sets its two waits.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/base/warning_throttle.hpp"
#include "daemon/proxy/proxy_sniff.hpp"
#include "daemon/proxy/relay_load.hpp"

namespace wm {

inline constexpr std::string_view kListenerLogTarget = "wrenmoored::listener";

// The 153-byte answer to a plain-HTTP request for a blocked name.
inline constexpr std::string_view kRefusalReply =
    "HTTP/1.1 403 Forbidden\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 22\r\n"
    "Cache-Control: no-store\r\n"
    "Connection: close\r\n"
    "\r\n"
    "Blocked by Wrenmoore.\n";
static_assert(kRefusalReply.size() == 153);

// ---- Names on a break ---------------------------------------------------------------------

using HostSet = std::set<std::string, std::less<>>;

// The host names (with their www. aliases) whose blocks are on a break and that no other active
// block still enforces. Replaced whole by each sync, so a reader sees the old set or the new one.
class BreakPassHosts {
  public:
    void replace(HostSet names);
    bool contains(std::string_view host) const;
    HostSet snapshot() const;

  private:
    mutable std::mutex mutex_;
    HostSet names_;
};

// Exact byte equality with an entry: no parent-domain matching, no case folding.
bool is_break_pass_host(const BreakPassHosts& hosts, std::string_view host);

using PassPredicate = std::function<bool(std::string_view host)>;
// `is_break_pass_host` over a shared set, as the connections call it.
PassPredicate break_pass_predicate(std::shared_ptr<const BreakPassHosts> hosts);

// ---- Connection cap -----------------------------------------------------------------------

// A counting semaphore shared by both listeners. Permits are only ever taken without waiting, so
// an accept loop never blocks on the cap; copies share one count.
class ConnectionSemaphore {
  public:
    // Holds one permit until it is destroyed.
    class Permit {
      public:
        Permit(Permit&& other) noexcept = default;
        Permit& operator=(Permit&& other) noexcept;
        ~Permit();

      private:
        friend class ConnectionSemaphore;
        explicit Permit(std::shared_ptr<std::atomic<size_t>> available);
        std::shared_ptr<std::atomic<size_t>> available_;
    };

    explicit ConnectionSemaphore(size_t permits);
    std::optional<Permit> try_acquire();
    size_t available() const;

  private:
    std::shared_ptr<std::atomic<size_t>> available_;
};

// ---- Upstream addresses -------------------------------------------------------------------

// False for addresses that would loop back into the proxy or its 0.0.0.0 sink: 127.0.0.0/8,
// 0.0.0.0, 169.254.0.0/16, ::1, :: (IPv4-mapped IPv6 judged as IPv4).
bool is_usable_upstream(const asio::ip::address& address);
std::optional<asio::ip::tcp::endpoint> first_usable_upstream(
    std::span<const asio::ip::tcp::endpoint> candidates);

// Resolves `host` with `port` in the resolver's order; throws `Error` on failure. Blocking.
using UpstreamResolver =
    std::function<std::vector<asio::ip::tcp::endpoint>(const std::string& host, uint16_t port)>;
std::vector<asio::ip::tcp::endpoint> resolve_with_system(const std::string& host, uint16_t port);

// ---- The proxy ----------------------------------------------------------------------------

// The fixed behaviour; tests shorten the limits and inject a resolver.
struct ProxyOptions {
    asio::ip::address_v4 address = asio::ip::address_v4::loopback();
    uint16_t http_port = 80;
    uint16_t tls_port = 443;
    size_t connection_cap = 256;
    std::chrono::milliseconds sniff_limit{3000};
    std::chrono::milliseconds refusal_write_limit{2000};
    std::chrono::milliseconds connect_limit{5000};
    std::chrono::milliseconds forward_limit{2000};
    std::chrono::milliseconds warning_interval{60000};
    std::chrono::milliseconds accept_retry_pause{100};
    UpstreamResolver resolve;  // the system resolver when empty
};

// What every task of one proxy shares.
struct ProxyServices {
    ProxyServices(std::vector<asio::any_io_executor> lanes,
                  asio::thread_pool::executor_type blocking, ProxyOptions options)
        : lanes(std::move(lanes)),
          blocking(std::move(blocking)),
          options(std::move(options)),
          relay_load(this->lanes.size()) {}

    std::vector<asio::any_io_executor> lanes;   // connections get strands of these; never empty
    asio::thread_pool::executor_type blocking;  // name resolution runs here
    ProxyOptions options;
    mutable RelayLoad relay_load;  // of `lanes`, by index
};

class AcceptTask;

// The proxy as the enforcement sync keeps it: the handles of its accept tasks, and whether both
// ports were bound. A failed bind is kept as a proxy with no tasks and `bound()` false.
class LoopbackProxy {
  public:
    LoopbackProxy() = default;
    LoopbackProxy(LoopbackProxy&&) noexcept = default;
    LoopbackProxy& operator=(LoopbackProxy&& other) noexcept;
    ~LoopbackProxy();

    bool bound() const { return !tasks_.empty(); }

  private:
    friend LoopbackProxy set_up_loopback_proxy(std::vector<asio::any_io_executor>,
                                               asio::thread_pool&,
                                               std::shared_ptr<const BreakPassHosts>, ProxyOptions);
    friend asio::awaitable<void> release_loopback_proxy(LoopbackProxy);
    std::vector<std::shared_ptr<AcceptTask>> tasks_;
};

// The sync's slot: none while no proxy is set up.
using ProxySlot = std::optional<LoopbackProxy>;

// Binds port 80 (Http) then 443 (Tls) on 127.0.0.1 (address and port reuse, backlog 128), one
// listening socket per lane, and starts one accept task per port, sharing one semaphore of 256
// permits. When the first bind of a port fails it logs the two warnings, closes what was bound,
// does not try 443 after 80 failed, and returns an unbound proxy. Synchronous; logs "loopback
// proxy listening on ..." on success. The accept tasks and the connections run on `lanes` (at
// least one): each task waits on every lane's socket, and keeps its warning state on the first
// lane for port 80 and on the second for port 443 when there are two. A task serves its port
// until cancelled; cancelling closes its listening sockets and leaves the connections it started
// running.
LoopbackProxy set_up_loopback_proxy(std::vector<asio::any_io_executor> lanes,
                                    asio::thread_pool& pool,
                                    std::shared_ptr<const BreakPassHosts> hosts,
                                    ProxyOptions options = {});

// The same on a single lane.
LoopbackProxy set_up_loopback_proxy(asio::any_io_executor io, asio::thread_pool& pool,
                                    std::shared_ptr<const BreakPassHosts> hosts,
                                    ProxyOptions options = {});

// Cancels each accept task and waits until it has ended, so both ports are free when this
// returns; connections already running go on. Logs "loopback proxy released its ports".
// A LoopbackProxy destroyed without this only requests the cancellation (so it must not outlive
// the io_contexts it was set up on).
asio::awaitable<void> release_loopback_proxy(LoopbackProxy proxy);

}  // namespace wm
