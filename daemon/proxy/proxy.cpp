#include "daemon/proxy/proxy.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <system_error>

#include "core/error.hpp"
#include "daemon/base/log.hpp"
#include "daemon/proxy/proxy_connection.hpp"

namespace wm {

using asio::ip::tcp;
using std::chrono::steady_clock;

namespace {

constexpr std::string_view kEnforceLogTarget = "wrenmoored::enforce";
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);
// Connections taken in a row before the accept task waits again, so a flood on one port
// cannot keep it from noticing its cancellation.
constexpr int kAcceptsInARow = 64;

Error os_error(const std::error_code& ec) {
    return Error(ec.message(), ErrorKind::Os, ec.value());
}

}  // namespace

// ---- BreakPassHosts -----------------------------------------------------------------------

void BreakPassHosts::replace(HostSet names) {
    std::lock_guard lock(mutex_);
    names_.swap(names);
}

bool BreakPassHosts::contains(std::string_view host) const {
    std::lock_guard lock(mutex_);
    return names_.find(host) != names_.end();
}

HostSet BreakPassHosts::snapshot() const {
    std::lock_guard lock(mutex_);
    return names_;
}

bool is_break_pass_host(const BreakPassHosts& hosts, std::string_view host) {
    return hosts.contains(host);
}

PassPredicate break_pass_predicate(std::shared_ptr<const BreakPassHosts> hosts) {
    return [hosts = std::move(hosts)](std::string_view host) {
        return is_break_pass_host(*hosts, host);
    };
}

// ---- ConnectionSemaphore ------------------------------------------------------------------

ConnectionSemaphore::ConnectionSemaphore(size_t permits)
    : available_(std::make_shared<std::atomic<size_t>>(permits)) {}

std::optional<ConnectionSemaphore::Permit> ConnectionSemaphore::try_acquire() {
    size_t current = available_->load(std::memory_order_relaxed);
    while (current > 0) {
        if (available_->compare_exchange_weak(current, current - 1, std::memory_order_acq_rel))
            return Permit(available_);
    }
    return std::nullopt;
}

size_t ConnectionSemaphore::available() const {
    return available_->load(std::memory_order_acquire);
}

ConnectionSemaphore::Permit::Permit(std::shared_ptr<std::atomic<size_t>> available)
    : available_(std::move(available)) {}

ConnectionSemaphore::Permit& ConnectionSemaphore::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        if (available_) available_->fetch_add(1, std::memory_order_acq_rel);
        available_ = std::move(other.available_);
    }
    return *this;
}

ConnectionSemaphore::Permit::~Permit() {
    if (available_) available_->fetch_add(1, std::memory_order_acq_rel);
}

// ---- Upstream addresses -------------------------------------------------------------------

namespace {

bool is_usable_v4(const asio::ip::address_v4& address) {
    const auto bytes = address.to_bytes();
    if (bytes[0] == 127) return false;
    if (address.is_unspecified()) return false;
    if (bytes[0] == 169 && bytes[1] == 254) return false;
    return true;
}

}  // namespace

bool is_usable_upstream(const asio::ip::address& address) {
    if (address.is_v4()) return is_usable_v4(address.to_v4());
    const asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) return is_usable_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    return !v6.is_loopback() && !v6.is_unspecified();
}

std::optional<tcp::endpoint> first_usable_upstream(std::span<const tcp::endpoint> candidates) {
    for (const tcp::endpoint& candidate : candidates)
        if (is_usable_upstream(candidate.address())) return candidate;
    return std::nullopt;
}

std::vector<tcp::endpoint> resolve_with_system(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // No AI_ADDRCONFIG: it costs a netlink dump of the host's addresses on every look-up, and
    // the resolver already orders the addresses of a family the host cannot reach last.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        Error error = rc == EAI_SYSTEM ? Error::last_os() : Error(::gai_strerror(rc));
        throw std::move(error).context("resolving " + host);
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);

    std::vector<tcp::endpoint> endpoints;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        tcp::endpoint endpoint;
        if (entry->ai_addrlen > endpoint.capacity()) continue;
        std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
        endpoint.resize(entry->ai_addrlen);
        endpoints.push_back(endpoint);
    }
    return endpoints;
}

// ---- Accept tasks -------------------------------------------------------------------------

// One port's accept task. It takes connections on every lane at once: each lane runs a loop of
// its own on a listening socket of its own, bound to the same port with port reuse, and the
// kernel shares the new connections out between them. So each connection wakes one thread only,
// which serves it where it is without a hand-over. (One socket waited on in every lane's poller
// would wake every thread for each connection, and all but one would find nothing to take.) The
// loops share the task's warning state, which lives on the first loop's strand, `home`; the task
// has ended when every loop has.
class AcceptTask {
  public:
    struct Loop {
        explicit Loop(asio::any_io_executor strand) : strand(std::move(strand)) {}
        asio::any_io_executor strand;
        asio::cancellation_signal cancel;
        bool finished = false;  // touched only on `strand`
    };

    AcceptTask(asio::any_io_executor home, const ProxyOptions& options)
        : home(home),
          ended(home),
          cap_warnings(options.warning_interval),
          accept_warnings(options.warning_interval) {
        ended.expires_at(steady_clock::time_point::max());
    }

    asio::any_io_executor home;
    std::deque<Loop> loops;  // a deque: cancellation signals cannot move
    // Touched only on `home`:
    asio::steady_timer ended;  // cancelled when the last loop has finished
    size_t running = 0;        // loops not yet finished
    WarningThrottle cap_warnings;
    WarningThrottle accept_warnings;
};

namespace {

// The completion of one loop of an accept task, observed on the loop's strand.
struct LoopEnd {
    std::shared_ptr<AcceptTask> task;
    AcceptTask::Loop* loop;

    void operator()(std::exception_ptr) const {
        loop->finished = true;
        asio::dispatch(task->home, [task = task] {
            if (--task->running == 0) task->ended.cancel();
        });
    }
};

void request_stop(const std::shared_ptr<AcceptTask>& task) {
    for (AcceptTask::Loop& loop : task->loops)
        asio::post(loop.strand, [task, &loop] {
            if (!loop.finished) loop.cancel.emit(asio::cancellation_type::terminal);
        });
}

// Runs on the task's home strand, where the count of running loops may be read.
asio::awaitable<void> wait_until_ended(std::shared_ptr<AcceptTask> task) {
    while (task->running > 0)
        co_await task->ended.async_wait(kAwait);
}

asio::awaitable<void> stop_and_wait(std::shared_ptr<AcceptTask> task) {
    request_stop(task);
    asio::any_io_executor home = task->home;
    co_await asio::co_spawn(home, wait_until_ended(std::move(task)), asio::use_awaitable);
}

bool cancelled(asio::cancellation_state state) {
    return state.cancelled() != asio::cancellation_type::none;
}

// A connection closed at the cap, counted (and perhaps warned about) on the task's home strand.
void note_cap_refusal(const std::shared_ptr<AcceptTask>& task, size_t cap) {
    asio::dispatch(task->home, [task, cap] {
        if (auto refused = task->cap_warnings.note(steady_clock::now()))
            WM_WARN(kListenerLogTarget,
                    "loopback proxy at its connection cap — connections refused; blocking is "
                    "unaffected",
                    log::field("refused", *refused), log::field("cap", cap));
    });
}

// A failed accept, counted (and perhaps warned about) on the task's home strand.
void note_accept_failure(const std::shared_ptr<AcceptTask>& task, std::error_code failure) {
    asio::dispatch(task->home, [task, failure] {
        if (auto failures = task->accept_warnings.note(steady_clock::now()))
            WM_WARN(kListenerLogTarget, "loopback proxy accept failed",
                    log::field("e", os_error(failure)), log::field("failures", *failures));
    });
}

// One lane's loop of a port's accept task, on a strand of that lane; `listener` is the lane's
// listening socket. Every connection it takes is served on its thread at once.
asio::awaitable<void> proxy_accept_task(tcp::acceptor listener, Probe probe,
                                        ConnectionSemaphore semaphore, PassPredicate is_pass,
                                        std::shared_ptr<const ProxyServices> services,
                                        std::shared_ptr<AcceptTask> task, size_t lane) {
    const ProxyOptions& options = services->options;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    // Where each new connection's first bytes are read; zero-filled between connections.
    auto scratch = std::make_unique<std::array<uint8_t, kSniffWindow>>();
    const int listening = listener.native_handle();
    try {
        std::error_code ec;
        listener.non_blocking(true, ec);  // the accept calls below must not block
        if (ec) throw std::system_error(ec);
        for (;;) {
            // Wait until connections are queued, then take them as they come: a connection
            // costs no trip through the scheduler until it has to wait for something.
            auto [wait_error] = co_await listener.async_wait(tcp::acceptor::wait_read, kAwait);
            // Not inside the condition: g++ 12 miscompiles a co_await there.
            const asio::cancellation_state cancellation =
                co_await asio::this_coro::cancellation_state;
            if (cancelled(cancellation)) break;
            std::error_code failure = wait_error;
            for (int taken = 0; !failure && taken < kAcceptsInARow; ++taken) {
                const int fd = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                    // A client that gave up before it was taken, or a signal: nothing failed.
                    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
                    failure = std::error_code(errno, std::system_category());
                    break;
                }

                std::optional<ConnectionSemaphore::Permit> permit = semaphore.try_acquire();
                if (!permit) {
                    ::close(fd);
                    note_cap_refusal(task, options.connection_cap);
                    continue;
                }
                serve_accepted(fd, probe, is_pass, std::move(*permit), services, *scratch, lane);
            }

            if (failure) {
                note_accept_failure(task, failure);
                pause.expires_after(options.accept_retry_pause);
                co_await pause.async_wait(kAwait);
            }
        }
    } catch (const std::exception&) {
        // A cancelled task throws at its next suspension point.
    }
    std::error_code ignored;
    listener.close(ignored);
}

}  // namespace

// ---- Set-up and release -------------------------------------------------------------------

LoopbackProxy::~LoopbackProxy() {
    for (const auto& task : tasks_)
        request_stop(task);
}

LoopbackProxy& LoopbackProxy::operator=(LoopbackProxy&& other) noexcept {
    if (this != &other) {
        for (const auto& task : tasks_)
            request_stop(task);
        tasks_ = std::move(other.tasks_);
        other.tasks_.clear();
    }
    return *this;
}

namespace {

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// Every listener of a port sets port reuse, so that each lane can have one of its own; a socket
// of another program on the port still makes the bind fail, since it has not set it.
void bind_listener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, std::error_code& ec) {
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.set_option(ReusePort(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(128, ec);
}

// Listeners of `endpoint` on each lane but `home_lane`, each on a strand of its lane. A lane
// whose listener cannot be bound is left out: the others take its share.
std::vector<std::pair<tcp::acceptor, size_t>> listeners_on_other_lanes(
    const tcp::endpoint& endpoint, size_t home_lane,
    const std::vector<asio::any_io_executor>& lanes) {
    std::vector<std::pair<tcp::acceptor, size_t>> listeners;
    for (size_t lane = 0; lane < lanes.size(); ++lane) {
        if (lane == home_lane) continue;
        tcp::acceptor acceptor(asio::make_strand(lanes[lane]));
        std::error_code ec;
        bind_listener(acceptor, endpoint, ec);
        if (!ec) listeners.emplace_back(std::move(acceptor), lane);
    }
    return listeners;
}

}  // namespace

LoopbackProxy set_up_loopback_proxy(std::vector<asio::any_io_executor> lanes,
                                    asio::thread_pool& pool,
                                    std::shared_ptr<const BreakPassHosts> hosts,
                                    ProxyOptions options) {
    if (!options.resolve) options.resolve = resolve_with_system;
    auto services =
        std::make_shared<const ProxyServices>(std::move(lanes), pool.get_executor(), options);

    struct Port {
        uint16_t number;
        Probe probe;
    };
    const Port ports[] = {{options.http_port, Probe::Http}, {options.tls_port, Probe::Tls}};

    struct Bound {
        tcp::acceptor acceptor;
        Probe probe;
        size_t lane;
    };
    std::vector<Bound> bound;
    for (const Port& port : ports) {
        const size_t lane = bound.size();
        asio::any_io_executor strand =
            asio::make_strand(services->lanes[lane % services->lanes.size()]);
        tcp::acceptor acceptor(strand);
        std::error_code ec;
        bind_listener(acceptor, tcp::endpoint(options.address, port.number), ec);
        if (ec) {
            WM_WARN(kListenerLogTarget, "could not bind loopback port — proxy degraded",
                    log::field("e", os_error(ec)), log::field("port", unsigned{port.number}));
            WM_WARN(kEnforceLogTarget,
                    "loopback proxy could not bind both ports — blocked domains fall back to "
                    "0.0.0.0; blocking is unaffected");
            return LoopbackProxy{};  // what was bound closes here
        }
        bound.push_back(Bound{std::move(acceptor), port.probe, lane});
    }
    WM_INFO(kListenerLogTarget, "loopback proxy listening on 127.0.0.1:80 and :443");

    ConnectionSemaphore semaphore(options.connection_cap);
    PassPredicate is_pass = break_pass_predicate(std::move(hosts));
    LoopbackProxy proxy;
    for (Bound& listener : bound) {
        const size_t home_lane = listener.lane % services->lanes.size();
        auto loops = listeners_on_other_lanes(listener.acceptor.local_endpoint(), home_lane,
                                              services->lanes);
        loops.emplace(loops.begin(), std::move(listener.acceptor), home_lane);
        auto task = std::make_shared<AcceptTask>(loops.front().first.get_executor(), options);
        task->running = loops.size();
        for (auto& [acceptor, lane] : loops) {
            AcceptTask::Loop& loop = task->loops.emplace_back(acceptor.get_executor());
            asio::co_spawn(loop.strand,
                           proxy_accept_task(std::move(acceptor), listener.probe, semaphore,
                                             is_pass, services, task, lane),
                           asio::bind_cancellation_slot(loop.cancel.slot(), LoopEnd{task, &loop}));
        }
        proxy.tasks_.push_back(std::move(task));
    }
    return proxy;
}

LoopbackProxy set_up_loopback_proxy(asio::any_io_executor io, asio::thread_pool& pool,
                                    std::shared_ptr<const BreakPassHosts> hosts,
                                    ProxyOptions options) {
    return set_up_loopback_proxy(std::vector<asio::any_io_executor>{std::move(io)}, pool,
                                 std::move(hosts), std::move(options));
}

asio::awaitable<void> release_loopback_proxy(LoopbackProxy proxy) {
    std::vector<std::shared_ptr<AcceptTask>> tasks = std::move(proxy.tasks_);
    proxy.tasks_.clear();
    for (const auto& task : tasks)
        co_await stop_and_wait(task);
    WM_DEBUG(kListenerLogTarget, "loopback proxy released its ports");
}

}  // namespace wm
