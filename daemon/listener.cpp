/*
 * Runs the listening side of a loopback TCP proxy: it binds an HTTP and a TLS port, accepts
 * connections on one cancellable coroutine per port, and passes the admitted ones to
 * serve_accepted. Both ports are bound before either coroutine starts, and the two coroutines
 * share one connection budget, one set of pass hosts and one ProxyServices. The state of each
 * accept task belongs to that task's strand, so a stop always travels through it. Dropping a
 * LoopbackProxy only asks its tasks to stop, while release_loopback_proxy waits until they have
 * closed their ports. The address helpers resolve a host and pick an upstream endpoint that may be
 * dialled.
 */
#include "daemon/listener.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/error.hpp"
#include "daemon/listener_connection.hpp"
#include "daemon/log.hpp"
#include "daemon/unique_fd.hpp"

namespace wm {

using asio::ip::tcp;
using std::chrono::steady_clock;

namespace {

constexpr std::string_view kEnforceLogTarget = "wrenmoored::enforce";
// Delivers the error code as a value instead of an exception, so a cancelled timer or a failed
// wait resumes the coroutine normally.
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);
// Connections taken in a row before the accept task waits again, so a flood on one port
// cannot keep it from noticing its cancellation.
constexpr int kAcceptsInARow = 64;

Error os_error(const std::error_code& ec) {
    return Error(ec.message(), ErrorKind::Os, ec.value());
}

// The completion of an accept task, observed on the task's strand.
struct AcceptTaskEnd {
    std::shared_ptr<AcceptTask> task;
    void operator()(std::exception_ptr) const;
};

}  // namespace

// ---- BreakPassHosts -----------------------------------------------------------------------

void BreakPassHosts::replace(HostSet names) {
    std::lock_guard lock(mutex_);
    // After the swap the old set sits in the parameter, which outlives the lock guard, so readers
    // are not held up while it is freed.
    names_.swap(names);
}

// The host is looked up as given; nothing here folds case or trims a trailing dot.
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

// The predicate shares ownership of the set instead of copying the names, so every copy of it sees
// a later replace(). The pointer must not be null.
PassPredicate break_pass_predicate(std::shared_ptr<const BreakPassHosts> hosts) {
    return [hosts = std::move(hosts)](std::string_view host) {
        return is_break_pass_host(*hosts, host);
    };
}

// ---- ConnectionSemaphore ------------------------------------------------------------------

ConnectionSemaphore::ConnectionSemaphore(size_t permits)
    : available_(std::make_shared<std::atomic<size_t>>(permits)) {}

// Takes one permit without blocking. A failed exchange reloads `current`, so the loop re-tests the
// latest count and can never go below zero: if two threads both read 1, one stores 0 and the other
// then sees 0 and gets nothing.
std::optional<ConnectionSemaphore::Permit> ConnectionSemaphore::try_acquire() {
    size_t current = available_->load(std::memory_order_relaxed);
    while (current > 0) {
        if (available_->compare_exchange_weak(current, current - 1, std::memory_order_acq_rel))
            return Permit(available_);
    }
    return std::nullopt;
}

// Only a snapshot: another thread may take or return a permit before the caller acts on it.
size_t ConnectionSemaphore::available() const {
    return available_->load(std::memory_order_acquire);
}

ConnectionSemaphore::Permit::Permit(std::shared_ptr<std::atomic<size_t>> available)
    : available_(std::move(available)) {}

// Gives back the permit held so far before adopting the other one. The moved-from permit is left
// with a null pointer, so its destructor returns nothing and each permit is counted back once.
ConnectionSemaphore::Permit& ConnectionSemaphore::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        if (available_) available_->fetch_add(1, std::memory_order_acq_rel);
        available_ = std::move(other.available_);
    }
    return *this;
}

ConnectionSemaphore::Permit::~Permit() {
    // The counter is jointly owned, so a connection may return its permit after the semaphore
    // itself is gone.
    if (available_) available_->fetch_add(1, std::memory_order_acq_rel);
}

// ---- WarningThrottle ----------------------------------------------------------------------

WarningThrottle::WarningThrottle(steady_clock::duration interval) : interval_(interval) {}

// Returns how many events to report, or nothing while the last warning is younger than the
// interval. With an interval of 60 s, events at 0, 10 and 61 s give 1, nothing and 2: the
// suppressed event is included in the next report. There is no locking, so an instance belongs to
// one task.
std::optional<uint64_t> WarningThrottle::note(steady_clock::time_point now) {
    // Stops at the maximum instead of wrapping to zero.
    if (count_ < std::numeric_limits<uint64_t>::max()) ++count_;
    if (last_warning_ && now - *last_warning_ < interval_) return std::nullopt;
    last_warning_ = now;
    return std::exchange(count_, 0);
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

// Keeps the order of the candidates, so the resolver's preference decides among the usable ones.
std::optional<tcp::endpoint> first_usable_upstream(std::span<const tcp::endpoint> candidates) {
    for (const tcp::endpoint& candidate : candidates)
        if (is_usable_upstream(candidate.address())) return candidate;
    return std::nullopt;
}

// Blocks the calling thread for the whole look-up, so it must not run on a thread that serves
// connections. Throws an Error naming the host when the look-up fails.
std::vector<tcp::endpoint> resolve_with_system(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    // No AI_ADDRCONFIG: it costs a netlink dump of the host's addresses on every look-up, and
    // the resolver already orders the addresses of a family the host cannot reach last.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        // EAI_SYSTEM means that the reason is in errno, which has to be read before another call
        // overwrites it; the other codes have their own text.
        Error error = rc == EAI_SYSTEM ? Error::last_os() : Error(::gai_strerror(rc));
        throw std::move(error).context("resolving " + host);
    }
    // Takes ownership only after the success check, because the list is not defined after a
    // failure.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);

    std::vector<tcp::endpoint> endpoints;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        tcp::endpoint endpoint;
        // The length is checked before the raw copy so that the address cannot overrun the
        // endpoint's storage; resize() then records how many bytes are in use.
        if (entry->ai_addrlen > endpoint.capacity()) continue;
        std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
        endpoint.resize(entry->ai_addrlen);
        endpoints.push_back(endpoint);
    }
    return endpoints;
}

// ---- Accept tasks -------------------------------------------------------------------------

class AcceptTask {
  public:
    explicit AcceptTask(asio::any_io_executor strand) : strand(strand), ended(strand) {
        // The timer never expires by itself, so a wait on it ends only when it is cancelled.
        ended.expires_at(steady_clock::time_point::max());
    }

    asio::any_io_executor strand;
    // Must be emitted on `strand`, as the coroutine it cancels runs there.
    asio::cancellation_signal cancel;
    asio::steady_timer ended;  // cancelled when the task has finished
    bool finished = false;     // touched only on `strand`
};

namespace {

void AcceptTaskEnd::operator()(std::exception_ptr) const {
    // The flag is set before the waiters are woken, since they test it again on waking and would
    // otherwise go back to waiting for a wake-up that has already passed.
    task->finished = true;
    task->ended.cancel();
}

void request_stop(const std::shared_ptr<AcceptTask>& task) {
    // The caller may be on any thread, so the signal is posted to the strand. The captured pointer
    // keeps the task alive until the handler has run.
    asio::post(task->strand, [task] {
        if (!task->finished) task->cancel.emit(asio::cancellation_type::terminal);
    });
}

// Runs on the task's strand, where its state may be touched.
asio::awaitable<void> cancel_and_wait_on_strand(std::shared_ptr<AcceptTask> task) {
    if (!task->finished) task->cancel.emit(asio::cancellation_type::terminal);
    // Test and wait happen on the strand with no suspension between them, so the end of the task
    // cannot slip in unnoticed. A task that has already finished is not waited for.
    while (!task->finished)
        co_await task->ended.async_wait(kAwait);
}

asio::awaitable<void> stop_and_wait(std::shared_ptr<AcceptTask> task) {
    // Copied out first, because `task` is moved away in the same call that needs its strand.
    asio::any_io_executor strand = task->strand;
    co_await asio::co_spawn(strand, cancel_and_wait_on_strand(std::move(task)),
                            asio::use_awaitable);
}

bool cancelled(asio::cancellation_state state) {
    return state.cancelled() != asio::cancellation_type::none;
}

// Serves a connection as a task of its own on `lane`, whose thread takes it when it is free. Its
// first bytes are read into that thread's receive buffer, which stays zero-filled between
// connections as the accept task's own does.
void hand_over(int fd, Probe probe, const PassPredicate& is_pass,
               ConnectionSemaphore::Permit permit, std::shared_ptr<const ProxyServices> services,
               asio::any_io_executor lane) {
    // The descriptor travels in an owner, so a handler that is destroyed without running still
    // closes it and gives the permit back. Ownership is released only at the call that serves the
    // connection.
    asio::post(lane, [fd = UniqueFd(fd), probe, is_pass, permit = std::move(permit),
                      services = std::move(services), lane]() mutable {
        thread_local std::array<uint8_t, kSniffWindow> scratch{};
        serve_accepted(fd.release(), probe, is_pass, std::move(permit), services, scratch, lane);
    });
}

}  // namespace

asio::awaitable<void> proxy_accept_task(tcp::acceptor listener, Probe probe,
                                        ConnectionSemaphore semaphore, PassPredicate is_pass,
                                        std::shared_ptr<const ProxyServices> services,
                                        size_t lane) {
    // The reference stays valid across suspensions because `services` is a parameter held in the
    // coroutine frame.
    const ProxyOptions& options = services->options;
    // Connections take the lanes in turn, so that relays share the threads whichever port they
    // came in on and however many came at once.
    const std::vector<asio::any_io_executor>& lanes = services->lanes;
    // Starts at the task's own lane, so the two ports do not both begin with lane 0 when there are
    // several lanes.
    size_t next_lane = lane;
    WarningThrottle cap_warnings(options.warning_interval);
    WarningThrottle accept_warnings(options.warning_interval);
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
            // Tested before the wait's error is looked at, so a wait aborted by a stop is not
            // logged as a failed accept.
            if (cancelled(cancellation)) break;
            std::error_code failure = wait_error;
            // The first connection is served here at once, so one that came alone costs no
            // trip through the scheduler; those that queued up meanwhile are handed over to
            // their lanes as they are taken, for the other threads to share.
            bool served_here = false;
            for (int taken = 0; !failure && taken < kAcceptsInARow; ++taken) {
                // Both flags are set as the descriptor is created, so there is no moment at which
                // it could block or be inherited by a started program.
                const int fd = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                    // A client that gave up before it was taken, or a signal: nothing failed.
                    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
                    failure = std::error_code(errno, std::system_category());
                    break;
                }

                // Taken after the accept, so a connection over the cap is closed at once instead
                // of lingering in the kernel's queue.
                std::optional<ConnectionSemaphore::Permit> permit = semaphore.try_acquire();
                if (!permit) {
                    ::close(fd);
                    if (auto refused = cap_warnings.note(steady_clock::now()))
                        WM_WARN(kListenerLogTarget,
                                "loopback proxy at its connection cap — connections refused; "
                                "blocking is unaffected",
                                log::field("refused", *refused),
                                log::field("cap", options.connection_cap));
                    continue;
                }
                // Only admitted connections advance the turn: with two lanes and a start at 1 they
                // go to lanes 1, 0, 1. The list of lanes must not be empty.
                const asio::any_io_executor& its_lane = lanes[next_lane++ % lanes.size()];
                if (served_here) {
                    hand_over(fd, probe, is_pass, std::move(*permit), services, its_lane);
                } else {
                    serve_accepted(fd, probe, is_pass, std::move(*permit), services, *scratch,
                                   its_lane);
                    served_here = true;
                }
            }

            if (failure) {
                if (auto failures = accept_warnings.note(steady_clock::now()))
                    WM_WARN(kListenerLogTarget, "loopback proxy accept failed",
                            log::field("e", os_error(failure)), log::field("failures", *failures));
                // A lasting failure, such as running out of descriptors, leaves the connection
                // queued and the socket readable, so without this pause the loop would spin.
                pause.expires_after(options.accept_retry_pause);
                co_await pause.async_wait(kAwait);
            }
        }
    } catch (const std::exception&) {
        // A cancelled task throws at its next suspension point.
    }
    std::error_code ignored;
    // Closing here, before the coroutine completes, means the port is already released when
    // AcceptTaskEnd marks the task finished.
    listener.close(ignored);
}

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
        // Makes sure the source holds no tasks, as its destructor would otherwise stop those just
        // handed over.
        other.tasks_.clear();
    }
    return *this;
}

namespace {

// Each step runs only if the one before succeeded, so `ec` keeps the first failure. Address reuse
// lets a restarted daemon bind while old connections are still in TIME_WAIT.
void bind_listener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, std::error_code& ec) {
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(128, ec);
}

}  // namespace

// Returns an empty LoopbackProxy when either port cannot be bound; a failed bind is logged, not
// thrown.
LoopbackProxy set_up_loopback_proxy(std::vector<asio::any_io_executor> lanes,
                                    asio::thread_pool& pool,
                                    std::shared_ptr<const BreakPassHosts> hosts,
                                    ProxyOptions options) {
    // Filled in before the options are copied into the shared services, which are const from then
    // on.
    if (!options.resolve) options.resolve = resolve_with_system;
    auto services = std::make_shared<const ProxyServices>(
        ProxyServices{std::move(lanes), pool.get_executor(), options});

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
        // With one lane both strands sit on the same executor, yet each still orders only its own
        // task's handlers.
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

    // Each task gets a copy, but the copies share one counter, so the cap covers both ports
    // together.
    ConnectionSemaphore semaphore(options.connection_cap);
    PassPredicate is_pass = break_pass_predicate(std::move(hosts));
    LoopbackProxy proxy;
    for (Bound& listener : bound) {
        auto task = std::make_shared<AcceptTask>(listener.acceptor.get_executor());
        // The completion handler holds the task, and with it the cancellation signal, so the slot
        // stays valid until the coroutine has ended, even if the LoopbackProxy is gone by then.
        asio::co_spawn(task->strand,
                       proxy_accept_task(std::move(listener.acceptor), listener.probe, semaphore,
                                         is_pass, services, listener.lane),
                       asio::bind_cancellation_slot(task->cancel.slot(), AcceptTaskEnd{task}));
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
    // Taking the tasks out leaves the parameter's destructor nothing to stop a second time.
    std::vector<std::shared_ptr<AcceptTask>> tasks = std::move(proxy.tasks_);
    proxy.tasks_.clear();
    for (const auto& task : tasks)
        co_await stop_and_wait(task);
    WM_DEBUG(kListenerLogTarget, "loopback proxy released its ports");
}

}  // namespace wm
