#include "daemon/listener.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/buffer.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <limits>
#include <system_error>
#include <type_traits>

#include "core/error.hpp"
#include "daemon/log.hpp"

namespace wm {

using asio::ip::tcp;
using std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kEnforceLogTarget = "wrenmoored::enforce";
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);
// Each direction of a relay copies through a buffer of this size.
constexpr size_t kRelayBuffer = 8192;

Error os_error(const std::error_code& ec) {
    return Error(ec.message(), ErrorKind::Os, ec.value());
}

// One time-limited phase of a connection, measured from a fixed start. The timer is armed only
// when the phase first has to wait, so a phase whose bytes are already there costs no timer.
// Operations awaited with `token()` are cancelled once the limit has passed. Used on the
// connection's strand only; disarmed when destroyed, so a timer that fired just as the phase
// ended cancels nothing later.
class Deadline {
  public:
    Deadline(asio::any_io_executor strand, steady_clock::time_point at)
        : strand_(std::move(strand)), at_(at) {}
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() {
        if (!state_) return;
        state_->armed = false;
        timer_->cancel();
    }

    auto token() {
        if (!state_) arm();
        return asio::bind_cancellation_slot(state_->signal.slot(), kAwait);
    }
    bool passed() const { return state_ && state_->passed; }

  private:
    struct State {
        asio::cancellation_signal signal;
        bool armed = true;
        bool passed = false;
    };

    void arm() {
        state_ = std::make_shared<State>();
        timer_.emplace(strand_, at_);
        timer_->async_wait([state = state_](std::error_code ec) {
            if (ec || !state->armed) return;
            state->passed = true;
            state->signal.emit(asio::cancellation_type::terminal);
        });
    }

    asio::any_io_executor strand_;
    steady_clock::time_point at_;
    std::shared_ptr<State> state_;
    std::optional<asio::steady_timer> timer_;
};

// Runs blocking `work` on the pool and resumes the awaiting coroutine on its own executor. A
// plain initiating function rather than a coroutine lambda: GCC 12 mishandles closures that
// live inside co_await expressions.
template <class F>
auto on_pool(asio::thread_pool::executor_type pool, F work) {
    using Result = std::invoke_result_t<F&>;
    auto initiate = [pool](auto handler, F work) {
        auto resume_on = asio::get_associated_executor(handler);
        asio::post(pool, [handler = std::move(handler), work = std::move(work),
                          keep = asio::make_work_guard(resume_on)]() mutable {
            std::exception_ptr failure;
            Result result{};
            try {
                result = work();
            } catch (...) {
                failure = std::current_exception();
            }
            asio::dispatch(keep.get_executor(), [handler = std::move(handler), failure,
                                                 result = std::move(result)]() mutable {
                std::move(handler)(failure, std::move(result));
            });
        });
    };
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Result)>(
        std::move(initiate), asio::use_awaitable, std::move(work));
}

uint32_t tls_record_length(std::span<const uint8_t> bytes) {
    return (uint32_t{bytes[3]} << 8) | bytes[4];
}

bool would_block(const std::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Reads into `buffer` (consuming the bytes) until a host is found or reading ends; nothing when
// the deadline passes first. The first read takes what already arrived without a trip through
// the scheduler; later ones wait (a first flight rarely needs more than one).
asio::awaitable<std::optional<std::string>> sniff_phase(tcp::socket& client, Probe probe,
                                                        std::span<uint8_t> buffer, size_t& filled,
                                                        Deadline& deadline) {
    bool first = true;
    for (;;) {
        const asio::mutable_buffer space(buffer.data() + filled, buffer.size() - filled);
        std::error_code ec;
        size_t n = 0;
        if (first) n = client.read_some(space, ec);
        if (!first || would_block(ec)) {
            auto [wait_error, got] = co_await client.async_read_some(space, deadline.token());
            if (deadline.passed()) co_return std::nullopt;
            ec = wait_error;
            n = got;
        }
        first = false;
        if (ec || n == 0) break;
        const size_t start = filled;
        filled += n;
        std::span<const uint8_t> seen = buffer.first(filled);
        // Parse only when it can have become worth it: a complete first record, or a new line.
        const bool worth_a_look = probe == Probe::Tls
                                      ? filled >= 5 && filled - 5 >= tls_record_length(seen)
                                      : std::memchr(buffer.data() + start, '\n', n) != nullptr;
        if (worth_a_look)
            if (auto host = sniff_target_host(probe, seen)) co_return host;
        if (filled == buffer.size()) break;
    }
    co_return sniff_target_host(probe, buffer.first(filled));
}

// Writes all of `bytes`: at once when the socket takes them, else waiting under `deadline`.
// False on failure or when the deadline passed.
asio::awaitable<bool> write_all(tcp::socket& to, asio::const_buffer bytes, Deadline& deadline) {
    std::error_code ec;
    const size_t sent = to.write_some(bytes, ec);
    if (ec && !would_block(ec)) co_return false;
    if (sent == bytes.size()) co_return true;
    auto [write_error, written] = co_await asio::async_write(to, bytes + sent, deadline.token());
    (void)written;
    co_return !write_error && !deadline.passed();
}

// Reads in a row without yielding to the other connections of this thread.
constexpr int kReadsInARow = 32;

// One direction of a relay, through `buffer`. Bytes are moved without a trip through the
// scheduler while they keep coming: a read that filled the buffer is followed by another at
// once, and a write is tried before it is waited for. A short read means the socket is drained,
// so the next read waits (the runtime then reads when the socket becomes readable). At the end
// of `from`'s stream the sending side of `to` is shut down; an error throws, which ends the
// other direction too.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to, std::span<uint8_t> buffer) {
    const asio::mutable_buffer space(buffer.data(), buffer.size());
    int in_a_row = 0;
    bool more_waiting = false;
    for (;;) {
        std::error_code ec;
        size_t n = 0;
        if (more_waiting && in_a_row < kReadsInARow) {
            n = from.read_some(space, ec);
            ++in_a_row;
        } else {
            ec = asio::error::would_block;
        }
        if (would_block(ec)) {
            in_a_row = 0;
            auto [read_error, got] = co_await from.async_read_some(space, kAwait);
            ec = read_error;
            n = got;
        }
        if (ec == asio::error::eof) {
            std::error_code ignored;
            to.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        if (ec) throw std::system_error(ec);
        more_waiting = n == buffer.size();

        const size_t sent = to.write_some(asio::buffer(buffer.data(), n), ec);
        if (ec && !would_block(ec)) throw std::system_error(ec);
        if (sent < n) {
            auto [write_error, written] =
                co_await asio::async_write(to, asio::buffer(buffer.data() + sent, n - sent), kAwait);
            (void)written;
            if (write_error) throw std::system_error(write_error);
        }
    }
}

void no_delay(tcp::socket& socket) {
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
}

// Resolves, connects, forwards what the client sent so far, then copies both ways. The receive
// buffer, once forwarded, carries the client's direction, so a relay holds two buffers.
asio::awaitable<void> relay(tcp::socket& client, Probe probe, std::string host,
                            std::unique_ptr<uint8_t[]> received, size_t filled,
                            const ProxyServices& services) {
    const ProxyOptions& options = services.options;
    const uint16_t port = probe == Probe::Http ? 80 : 443;

    std::vector<tcp::endpoint> candidates;
    try {
        auto look_up = [&resolve = options.resolve, host, port] { return resolve(host, port); };
        candidates = co_await on_pool(services.blocking, std::move(look_up));
    } catch (const std::exception&) {
        co_return;
    }
    std::optional<tcp::endpoint> target = first_usable_upstream(candidates);
    if (!target) co_return;

    tcp::socket upstream(client.get_executor());
    {
        Deadline deadline(client.get_executor(), steady_clock::now() + options.connect_limit);
        auto [ec] = co_await upstream.async_connect(*target, deadline.token());
        if (ec || deadline.passed()) co_return;
    }
    // Relayed handshakes go back and forth in small pieces: no waiting to coalesce them.
    no_delay(client);
    no_delay(upstream);
    std::error_code ec;
    upstream.non_blocking(true, ec);
    if (ec) co_return;
    {
        Deadline deadline(client.get_executor(), steady_clock::now() + options.forward_limit);
        const bool forwarded =
            co_await write_all(upstream, asio::buffer(received.get(), filled), deadline);
        if (!forwarded) co_return;
    }

    auto downstream = std::make_unique_for_overwrite<uint8_t[]>(kRelayBuffer);
    co_await (pump(client, upstream, std::span(received.get(), kSniffWindow)) &&
              pump(upstream, client, std::span(downstream.get(), kRelayBuffer)));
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

// ---- WarningThrottle ----------------------------------------------------------------------

WarningThrottle::WarningThrottle(steady_clock::duration interval) : interval_(interval) {}

std::optional<uint64_t> WarningThrottle::note(steady_clock::time_point now) {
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

std::optional<tcp::endpoint> first_usable_upstream(std::span<const tcp::endpoint> candidates) {
    for (const tcp::endpoint& candidate : candidates)
        if (is_usable_upstream(candidate.address())) return candidate;
    return std::nullopt;
}

std::vector<tcp::endpoint> resolve_with_system(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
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

// ---- Connections --------------------------------------------------------------------------

asio::awaitable<void> proxy_connection(tcp::socket client, Probe probe, PassPredicate is_pass,
                                       ConnectionSemaphore::Permit permit,
                                       std::shared_ptr<const ProxyServices> services) {
    (void)permit;  // held until this task ends
    try {
        const ProxyOptions& options = services->options;
        const steady_clock::time_point started = steady_clock::now();
        // Reads and writes are tried at once and only waited for when they would block.
        std::error_code ec;
        client.non_blocking(true, ec);
        if (ec) co_return;

        auto received = std::make_unique<uint8_t[]>(kSniffWindow);  // zero-filled
        size_t filled = 0;
        std::optional<std::string> sniffed;
        {
            Deadline deadline(client.get_executor(), started + options.sniff_limit);
            sniffed = co_await sniff_phase(client, probe, std::span(received.get(), kSniffWindow),
                                           filled, deadline);
        }
        if (!sniffed) co_return;
        std::string host = std::move(*sniffed);

        if (!is_pass(host)) {
            WM_DEBUG(kListenerLogTarget, "loopback proxy refusing a blocked connection",
                     log::field("host", host), log::raw("probe", std::string(probe_name(probe))));
            if (probe == Probe::Http) {
                Deadline deadline(client.get_executor(),
                                  steady_clock::now() + options.refusal_write_limit);
                co_await write_all(client, asio::buffer(kRefusalReply), deadline);
            }
            co_return;
        }

        co_await relay(client, probe, std::move(host), std::move(received), filled, *services);
    } catch (...) {
        // Every failure ends in a silent close.
    }
}

// ---- Accept tasks -------------------------------------------------------------------------

class AcceptTask {
  public:
    explicit AcceptTask(asio::any_io_executor strand) : strand(strand), ended(strand) {
        ended.expires_at(steady_clock::time_point::max());
    }

    asio::any_io_executor strand;
    asio::cancellation_signal cancel;
    asio::steady_timer ended;  // cancelled when the task has finished
    bool finished = false;     // touched only on `strand`
};

namespace {

void AcceptTaskEnd::operator()(std::exception_ptr) const {
    task->finished = true;
    task->ended.cancel();
}

void request_stop(const std::shared_ptr<AcceptTask>& task) {
    asio::post(task->strand, [task] {
        if (!task->finished) task->cancel.emit(asio::cancellation_type::terminal);
    });
}

// Runs on the task's strand, where its state may be touched.
asio::awaitable<void> cancel_and_wait_on_strand(std::shared_ptr<AcceptTask> task) {
    if (!task->finished) task->cancel.emit(asio::cancellation_type::terminal);
    while (!task->finished)
        co_await task->ended.async_wait(kAwait);
}

asio::awaitable<void> stop_and_wait(std::shared_ptr<AcceptTask> task) {
    asio::any_io_executor strand = task->strand;
    co_await asio::co_spawn(strand, cancel_and_wait_on_strand(std::move(task)),
                            asio::use_awaitable);
}

bool cancelled(asio::cancellation_state state) {
    return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<void> proxy_accept_task(tcp::acceptor listener, Probe probe,
                                        ConnectionSemaphore semaphore, PassPredicate is_pass,
                                        std::shared_ptr<const ProxyServices> services) {
    const ProxyOptions& options = services->options;
    WarningThrottle cap_warnings(options.warning_interval);
    WarningThrottle accept_warnings(options.warning_interval);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    try {
        for (;;) {
            // Each connection runs sequentially on a strand of its own.
            asio::any_io_executor connection_strand = asio::make_strand(services->io);
            auto [ec, client] = co_await listener.async_accept(connection_strand, kAwait);
            // Not inside the condition: g++ 12 miscompiles a co_await there.
            const asio::cancellation_state cancellation =
                co_await asio::this_coro::cancellation_state;
            if (cancelled(cancellation)) break;

            if (ec) {
                if (auto failures = accept_warnings.note(steady_clock::now()))
                    WM_WARN(kListenerLogTarget, "loopback proxy accept failed",
                            log::field("e", os_error(ec)), log::field("failures", *failures));
                pause.expires_after(options.accept_retry_pause);
                co_await pause.async_wait(kAwait);
                continue;
            }

            std::optional<ConnectionSemaphore::Permit> permit = semaphore.try_acquire();
            if (!permit) {
                std::error_code ignored;
                client.close(ignored);
                if (auto refused = cap_warnings.note(steady_clock::now()))
                    WM_WARN(kListenerLogTarget,
                            "loopback proxy at its connection cap — connections refused; "
                            "blocking is unaffected",
                            log::field("refused", *refused),
                            log::field("cap", options.connection_cap));
                continue;
            }

            asio::any_io_executor executor = client.get_executor();
            asio::co_spawn(
                executor,
                proxy_connection(std::move(client), probe, is_pass, std::move(*permit), services),
                asio::detached);
        }
    } catch (const std::exception&) {
        // A cancelled task throws at its next suspension point.
    }
    std::error_code ignored;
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
        other.tasks_.clear();
    }
    return *this;
}

namespace {

void bind_listener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, std::error_code& ec) {
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(128, ec);
}

}  // namespace

LoopbackProxy set_up_loopback_proxy(asio::any_io_executor io, asio::thread_pool& pool,
                                    std::shared_ptr<const BreakPassHosts> hosts,
                                    ProxyOptions options) {
    if (!options.resolve) options.resolve = resolve_with_system;
    auto services =
        std::make_shared<const ProxyServices>(ProxyServices{io, pool.get_executor(), options});

    struct Port {
        uint16_t number;
        Probe probe;
    };
    const Port ports[] = {{options.http_port, Probe::Http}, {options.tls_port, Probe::Tls}};

    struct Bound {
        tcp::acceptor acceptor;
        Probe probe;
    };
    std::vector<Bound> bound;
    for (const Port& port : ports) {
        asio::any_io_executor strand = asio::make_strand(io);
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
        bound.push_back(Bound{std::move(acceptor), port.probe});
    }
    WM_INFO(kListenerLogTarget, "loopback proxy listening on 127.0.0.1:80 and :443");

    ConnectionSemaphore semaphore(options.connection_cap);
    PassPredicate is_pass = break_pass_predicate(std::move(hosts));
    LoopbackProxy proxy;
    for (Bound& listener : bound) {
        auto task = std::make_shared<AcceptTask>(listener.acceptor.get_executor());
        asio::co_spawn(task->strand,
                       proxy_accept_task(std::move(listener.acceptor), listener.probe, semaphore,
                                         is_pass, services),
                       asio::bind_cancellation_slot(task->cancel.slot(), AcceptTaskEnd{task}));
        proxy.tasks_.push_back(std::move(task));
    }
    return proxy;
}

asio::awaitable<void> release_loopback_proxy(LoopbackProxy proxy) {
    std::vector<std::shared_ptr<AcceptTask>> tasks = std::move(proxy.tasks_);
    proxy.tasks_.clear();
    for (const auto& task : tasks)
        co_await stop_and_wait(task);
    WM_DEBUG(kListenerLogTarget, "loopback proxy released its ports");
}

}  // namespace wm
