#include "daemon/proxy/proxy_connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/associated_allocator.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/defer.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "daemon/base/deadline.hpp"
#include "daemon/base/log.hpp"
#include "daemon/base/unique_fd.hpp"

namespace wm {

using asio::ip::tcp;
using std::chrono::steady_clock;

namespace {

constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);
// Each direction of a relay copies through a buffer of this size.
constexpr size_t kRelayBuffer = 8192;
// Reads in a row that one direction of a relay makes before it lets the other connections of
// its thread run.
constexpr int kReadsInARow = 32;
// Full reads in a row after which a relayed socket leaves the poller (32 KiB flowing).
constexpr int kReadsBeforeQuiet = 4;

bool would_block(const std::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

std::error_code last_error() {
    return std::error_code(errno, asio::error::get_system_category());
}

// One receive on a non-blocking descriptor, straight to the kernel: the byte count, or an
// error (eof at the end of the stream, would_block when nothing has arrived).
size_t receive_now(int fd, void* into, size_t size, std::error_code& ec) {
    for (;;) {
        const ssize_t n = ::recv(fd, into, size, 0);
        if (n > 0) {
            ec.clear();
            return static_cast<size_t>(n);
        }
        if (n == 0) {
            ec = asio::error::eof;
            return 0;
        }
        if (errno != EINTR) {
            ec = last_error();
            return 0;
        }
    }
}

// One send on a non-blocking descriptor: the bytes the socket took, or an error. `flags` may
// add MSG_MORE.
size_t send_now(int fd, const void* from, size_t size, std::error_code& ec, int flags = 0) {
    for (;;) {
        const ssize_t n = ::send(fd, from, size, MSG_NOSIGNAL | flags);
        if (n >= 0) {
            ec.clear();
            return static_cast<size_t>(n);
        }
        if (errno != EINTR) {
            ec = last_error();
            return 0;
        }
    }
}

// Sends what MSG_MORE held back (switching no-delay on pushes pending segments out).
void push_held_back(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A completion handler that tells the runtime it continues the current one. A read that the
// runtime completes at once (the bytes were there) then resumes the relay on this thread instead
// of being queued where another thread running the same lane would have to be woken for it.
template <class Handler>
struct Continuing {
    Handler inner;

    using executor_type = asio::associated_executor_t<Handler>;
    executor_type get_executor() const noexcept { return asio::get_associated_executor(inner); }
    // Forwarded, so that whoever awaits the read can still cancel it.
    using cancellation_slot_type = asio::associated_cancellation_slot_t<Handler>;
    cancellation_slot_type get_cancellation_slot() const noexcept {
        return asio::get_associated_cancellation_slot(inner);
    }
    using allocator_type = asio::associated_allocator_t<Handler>;
    allocator_type get_allocator() const noexcept { return asio::get_associated_allocator(inner); }

    template <class... Args>
    void operator()(Args&&... args) {
        std::move(inner)(std::forward<Args>(args)...);
    }

    friend bool asio_handler_is_continuation(Continuing*) { return true; }
};

// `socket.async_read_some(space)` for the relay, completing as a continuation.
auto read_some_continuing(tcp::socket& socket, asio::mutable_buffer space) {
    auto initiate = [&socket](auto handler, asio::mutable_buffer space) {
        socket.async_read_some(space, Continuing<decltype(handler)>{std::move(handler)});
    };
    return asio::async_initiate<decltype(kAwait), void(std::error_code, size_t)>(
        std::move(initiate), kAwait, space);
}

// ---- Sniffing -----------------------------------------------------------------------------

uint32_t tls_record_length(std::span<const uint8_t> bytes) {
    return (uint32_t{bytes[3]} << 8) | bytes[4];
}

// The host, once `n` new bytes have joined the `filled` bytes of `buffer` (the new ones last).
// The bytes are parsed only when it can have become worth it: a complete first record, or a
// new line.
std::optional<std::string> look_for_host(Probe probe, std::span<const uint8_t> buffer,
                                         size_t filled, size_t n) {
    std::span<const uint8_t> seen = buffer.first(filled);
    const bool worth_a_look = probe == Probe::Tls
                                  ? filled >= 5 && filled - 5 >= tls_record_length(seen)
                                  : std::memchr(seen.data() + filled - n, '\n', n) != nullptr;
    if (!worth_a_look) return std::nullopt;
    return sniff_target_host(probe, seen);
}

// How far a connection got before it had to wait.
struct Progress {
    std::unique_ptr<uint8_t[]> received;  // kSniffWindow bytes, zero-filled after `filled`
    size_t filled = 0;
    std::optional<std::string> host;  // set once sniffed
    steady_clock::time_point started;
};

// Reads on (consuming the bytes) until a host is found or reading ends; nothing when the
// deadline passes first.
asio::awaitable<std::optional<std::string>> sniff_phase(tcp::socket& client, Probe probe,
                                                        Progress& progress, Deadline& deadline) {
    std::span<uint8_t> buffer(progress.received.get(), kSniffWindow);
    while (progress.filled < buffer.size()) {
        auto [ec, n] = co_await client.async_read_some(
            asio::buffer(buffer.data() + progress.filled, buffer.size() - progress.filled),
            deadline.token());
        if (deadline.passed()) co_return std::nullopt;
        if (ec || n == 0) break;
        progress.filled += n;
        if (auto host = look_for_host(probe, buffer, progress.filled, n)) co_return host;
    }
    co_return sniff_target_host(probe, buffer.first(progress.filled));
}

// ---- Writing and relaying -----------------------------------------------------------------

// Writes all of `bytes`: at once when the socket takes them, else waiting under `deadline`.
// False on failure or when the deadline passed.
asio::awaitable<bool> write_all(tcp::socket& to, asio::const_buffer bytes, Deadline& deadline) {
    std::error_code ec;
    const size_t sent = send_now(to.native_handle(), bytes.data(), bytes.size(), ec);
    if (ec && !would_block(ec)) co_return false;
    if (sent == bytes.size()) co_return true;
    auto [write_error, written] = co_await asio::async_write(to, bytes + sent, deadline.token());
    (void)written;
    co_return !write_error && !deadline.passed();
}

// A relayed socket that leaves the runtime's poller while its bytes are read in a row. While the
// copy loop keeps up with a socket, every segment that arrives on it would be reported by the
// poller for nothing (and, where several threads run the lane, wake one of them to find nothing
// to do); out of the poller, arrivals cost nobody anything. The socket goes back in before
// anything waits on it; one that the pool has just connected starts out of it when the relay's
// task takes over at once, so that bytes already there cost no registration before they are
// forwarded. Used on the relay's strand only, once the relay has begun.
class RelaySocket {
  public:
    RelaySocket(tcp::socket socket, tcp protocol)
        : socket_(std::move(socket)), fd_(socket_.native_handle()), protocol_(protocol) {}
    RelaySocket(const asio::any_io_executor& strand, UniqueFd fd, tcp protocol)
        : socket_(strand), quiet_(std::move(fd)), fd_(quiet_.get()), protocol_(protocol) {}

    int fd() const { return fd_; }
    asio::any_io_executor executor() { return socket_.get_executor(); }

    // The socket, back in the poller when it was out; throws when it cannot go back.
    tcp::socket& polled() {
        if (!socket_.is_open()) {
            socket_.assign(protocol_, quiet_.get());
            quiet_.release();
            socket_.non_blocking(true);
        }
        return socket_;
    }

    // Takes the socket out of the poller, unless the other direction is waiting to write to it.
    void quiet() {
        if (!socket_.is_open() || writing_) return;
        std::error_code ec;
        const int fd = socket_.release(ec);
        if (!ec) quiet_.reset(fd);
    }

    // Writes what the socket could not take at once, waiting in the poller.
    asio::awaitable<std::error_code> write_rest(asio::const_buffer rest) {
        writing_ = true;
        auto [ec, written] = co_await asio::async_write(polled(), rest, kAwait);
        (void)written;
        writing_ = false;
        co_return ec;
    }

  private:
    tcp::socket socket_;  // owns the descriptor while in the poller
    UniqueFd quiet_;      // owns it while out
    int fd_;
    tcp protocol_;
    bool writing_ = false;
};

// Ends a relay after an error in one direction: both sockets shut down both ways, so the other
// direction's read ends (and its write fails) as soon as it gets to them.
void end_relay(RelaySocket& from, RelaySocket& to) {
    ::shutdown(from.fd(), SHUT_RDWR);
    ::shutdown(to.fd(), SHUT_RDWR);
}

// One direction of a relay, through `buffer`. Bytes move without a trip through the scheduler
// while they keep coming: a read that filled the buffer is followed by another at once, and a
// write is tried before it is waited for. A write that another one follows at once is marked
// MSG_MORE, so a stream is sent in full segments rather than one per buffer; whatever that held
// back is pushed out before the direction waits. A short read means the socket is drained, so
// the next read waits (the runtime then reads as the socket becomes readable); so does the first
// one, unless `from` may have bytes waiting already. While full buffers keep coming, `from`
// leaves the poller, and every so many reads the direction lets the thread's other work run. At the
// end of `from`'s stream the sending side of `to` is shut down. An error shuts both sockets down,
// which ends the other direction at its next read or write: far cheaper than an exception and the
// cancellation of the other direction's wait.
asio::awaitable<void> pump(RelaySocket& from, RelaySocket& to, std::span<uint8_t> buffer,
                           bool may_be_waiting) {
    const asio::mutable_buffer space(buffer.data(), buffer.size());
    int in_a_row = 0;  // reads without a wait or a pause
    bool more_waiting = may_be_waiting;
    bool held_back = false;  // the last write was marked MSG_MORE
    for (;;) {
        std::error_code ec;
        size_t n = 0;
        if (more_waiting && in_a_row == kReadsInARow) {
            if (held_back) push_held_back(to.fd());
            held_back = false;
            in_a_row = 0;
            // Queued behind this thread's other work, without waking another thread.
            co_await asio::defer(asio::use_awaitable);
        }
        if (more_waiting) {
            n = receive_now(from.fd(), buffer.data(), buffer.size(), ec);
            ++in_a_row;
        } else {
            ec = asio::error::would_block;
        }
        if (would_block(ec)) {
            if (held_back) push_held_back(to.fd());
            held_back = false;
            in_a_row = 0;
            auto [read_error, got] = co_await read_some_continuing(from.polled(), space);
            ec = read_error;
            n = got;
        }
        if (ec == asio::error::eof) {
            ::shutdown(to.fd(), SHUT_WR);  // sends what was held back too
            co_return;
        }
        if (ec) co_return end_relay(from, to);
        more_waiting = n == buffer.size();
        if (more_waiting && in_a_row == kReadsBeforeQuiet) from.quiet();

        held_back = more_waiting && in_a_row < kReadsInARow;
        const size_t sent = send_now(to.fd(), buffer.data(), n, ec, held_back ? MSG_MORE : 0);
        if (ec && !would_block(ec)) co_return end_relay(from, to);
        if (sent < n) {
            held_back = false;  // the write below pushes
            const std::error_code write_error =
                co_await to.write_rest(asio::buffer(buffer.data() + sent, n - sent));
            if (write_error) co_return end_relay(from, to);
        }
    }
}

// No waiting to coalesce on a relayed socket: the relay carries handshakes that go back and
// forth in small pieces, and pushes a stream out itself.
void send_without_delay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Wraps a descriptor for the runtime on `strand`; nothing when that fails, the descriptor then
// being closed.
std::optional<tcp::socket> adopt(int fd, const asio::any_io_executor& strand) {
    tcp::socket socket(strand);
    std::error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return std::nullopt;
    }
    return socket;
}

// An upstream connection as the pool hands it over: a descriptor connecting (or connected),
// with how much of the client's first bytes it took. Empty when there was nothing to connect to.
struct Dialled {
    UniqueFd upstream;
    tcp protocol = tcp::v4();
    steady_clock::time_point started;  // of the connect, which the time limit counts from
    size_t sent = 0;                   // of the client's first bytes
};

// Resolves `host` (blocking), picks the address, starts connecting to it and, when the connect
// is done at once (as it often is to a nearby site), sends the client's first bytes. Throws when
// the look-up fails; gives no descriptor when the connect fails.
Dialled dial(const UpstreamResolver& resolve, const std::string& host, uint16_t port,
             asio::const_buffer first_bytes) {
    const std::vector<tcp::endpoint> candidates = resolve(host, port);
    const std::optional<tcp::endpoint> target = first_usable_upstream(candidates);
    if (!target) return {};
    UniqueFd fd(::socket(target->protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                         IPPROTO_TCP));
    if (!fd) return {};
    const steady_clock::time_point started = steady_clock::now();
    if (::connect(fd.get(), target->data(), static_cast<socklen_t>(target->size())) != 0 &&
        errno != EINPROGRESS)
        return {};
    // It would block while the connect is still under way.
    std::error_code ec;
    const size_t sent = send_now(fd.get(), first_bytes.data(), first_bytes.size(), ec);
    if (ec && !would_block(ec)) return {};
    send_without_delay(fd.get());  // once the request is on its way
    return Dialled{std::move(fd), target->protocol(), started, sent};
}

// Waits until the connect under way on `upstream` has ended; false when it failed or its time
// limit passed first.
asio::awaitable<bool> await_connected(tcp::socket& upstream, Deadline& deadline) {
    auto [ec] = co_await upstream.async_wait(tcp::socket::wait_write, deadline.token());
    if (ec || deadline.passed()) co_return false;
    int failure = 0;
    socklen_t size = sizeof failure;
    const int rc = ::getsockopt(upstream.native_handle(), SOL_SOCKET, SO_ERROR, &failure, &size);
    co_return rc == 0 && failure == 0;
}

uint16_t upstream_port(Probe probe) {
    return probe == Probe::Http ? 80 : 443;
}

// The client of a connection whose relay goes to the pool: a descriptor not in any lane's poller
// (its host was found as it was accepted, or its relay moves to another lane), or the socket of a
// task that sniffed on, which stays on its lane.
struct RelayClient {
    UniqueFd fd;
    std::optional<tcp::socket> socket;
};

// A sniffed-on client's socket out of its lane's poller, for a relay on another lane: its
// descriptor, or none when it cannot leave (the socket is then closed).
UniqueFd off_its_lane(tcp::socket socket) {
    std::error_code ec;
    const int fd = socket.release(ec);
    return ec ? UniqueFd() : UniqueFd(fd);
}

// A relay from the moment the pool has dialled: its two sockets and two buffers, shared by the
// tasks of its two directions and released when both have ended. The receive buffer, once its
// bytes are forwarded, carries the client's direction.
struct Relay {
    RelaySocket site;
    RelaySocket user;
    std::unique_ptr<uint8_t[]> downstream;  // kRelayBuffer bytes: the site's direction
    Progress progress;
    ConnectionSemaphore::Permit permit;
    RelayLoad::Share lane;
    std::shared_ptr<const ProxyServices> services;
    // For a relay that the pool arms: held by the pool while it does, and whether the
    // directions have begun (touched on the strand only).
    std::mutex arming;
    bool begun = false;
};

RelaySocket client_side(RelayClient client, const asio::any_io_executor& strand) {
    if (client.socket) return RelaySocket(std::move(*client.socket), tcp::v4());
    return RelaySocket(strand, std::move(client.fd), tcp::v4());
}

// The relay of a connection that the pool has dialled, on `strand`; takes the upstream socket.
std::shared_ptr<Relay> make_relay(const asio::any_io_executor& strand, Dialled& dialled,
                                  RelayClient client, Progress progress,
                                  ConnectionSemaphore::Permit permit, RelayLoad::Share lane,
                                  std::shared_ptr<const ProxyServices> services) {
    return std::make_shared<Relay>(
        RelaySocket(strand, std::move(dialled.upstream), dialled.protocol),
        client_side(std::move(client), strand),
        std::make_unique_for_overwrite<uint8_t[]>(kRelayBuffer), std::move(progress),
        std::move(permit), std::move(lane), std::move(services));
}

// The rest of the client's first bytes, when the pool could not send them all: once the connect
// is done, under its time limit, then under the limit for forwarding them. False when the relay
// is over.
asio::awaitable<bool> forward_the_rest(Relay& relay, Dialled& dialled) {
    const asio::any_io_executor strand = co_await asio::this_coro::executor;
    const ProxyOptions& options = relay.services->options;
    const asio::const_buffer buffered(relay.progress.received.get(), relay.progress.filled);
    size_t sent = dialled.sent;
    if (sent == 0) {  // perhaps connected by now
        std::error_code ec;
        sent = send_now(relay.site.fd(), buffered.data(), buffered.size(), ec);
        if (ec && !would_block(ec)) co_return false;
    }
    if (sent == buffered.size()) co_return true;
    if (sent == 0) {
        Deadline deadline(strand, dialled.started + options.connect_limit);
        const bool connected = co_await await_connected(relay.site.polled(), deadline);
        if (!connected) co_return false;
    }
    Deadline deadline(strand, steady_clock::now() + options.forward_limit);
    co_return co_await write_all(relay.site.polled(), buffered + sent, deadline);
}

asio::awaitable<void> relay_from_client(std::shared_ptr<Relay> relay) {
    try {
        co_await pump(relay->user, relay->site,
                      std::span(relay->progress.received.get(), kSniffWindow), false);
    } catch (...) {
        // A socket that could not go back into the poller: the relay is over.
        end_relay(relay->user, relay->site);
    }
}

asio::awaitable<void> relay_from_site(std::shared_ptr<Relay> relay) {
    try {
        co_await pump(relay->site, relay->user, std::span(relay->downstream.get(), kRelayBuffer),
                      true);
    } catch (...) {
        end_relay(relay->site, relay->user);
    }
}

// Begins both directions of an armed relay, once either side has something to say (or its
// socket has failed), on the relay's strand. The site's direction reads at once, and the
// client's starts once it first waits. The second side's wait, when it ends, finds them begun.
void begin_armed_relay(const std::shared_ptr<Relay>& relay) {
    { std::lock_guard armed(relay->arming); }  // the pool may still be arming the other side
    if (std::exchange(relay->begun, true)) return;
    const asio::any_io_executor strand = relay->site.executor();
    asio::co_spawn(strand, relay_from_site(relay), asio::detached);
    asio::co_spawn(strand, relay_from_client(relay), asio::detached);
}

// On the pool, for a relay whose client's first bytes are all on their way to the site: both
// sockets go into the lane's poller and wait there until either becomes readable. The lane's
// thread is then woken once, when there is something to relay, and not also to begin a relay
// that would only wait (the site is still answering). Throws when a socket cannot be polled.
void arm_relay(const std::shared_ptr<Relay>& relay) {
    send_without_delay(relay->user.fd());
    tcp::socket& site = relay->site.polled();
    tcp::socket& user = relay->user.polled();
    auto begin = [relay](std::error_code) { begin_armed_relay(relay); };
    // Nothing can begin before the first wait; from there on, the lane waits for the second.
    std::lock_guard arming(relay->arming);
    site.async_wait(tcp::socket::wait_read, begin);
    user.async_wait(tcp::socket::wait_read, std::move(begin));
}

// The relay's task, on the connection's strand, once the pool has dialled. The site's direction
// runs here and reads at once: the site has often answered by now, and its answer then goes on
// to the client before the runtime has registered either socket or started the client's
// direction, which waits behind it.
asio::awaitable<void> run_relay(Dialled dialled, RelayClient client, Progress progress,
                                ConnectionSemaphore::Permit permit, RelayLoad::Share lane,
                                std::shared_ptr<const ProxyServices> services) {
    try {
        const asio::any_io_executor strand = co_await asio::this_coro::executor;
        auto relay = make_relay(strand, dialled, std::move(client), std::move(progress),
                                std::move(permit), std::move(lane), std::move(services));
        send_without_delay(relay->user.fd());
        const bool forwarded = co_await forward_the_rest(*relay, dialled);
        if (!forwarded) co_return;
        // Posted, not spawned here, where it would start at once: it begins once this direction
        // first waits.
        asio::post(strand, [relay, strand] {
            asio::co_spawn(strand, relay_from_client(relay), asio::detached);
        });
        co_await relay_from_site(relay);
    } catch (...) {
        // Every failure ends in a silent close.
    }
}

// Hands a connection to the pool, which resolves its host, connects and sends the first bytes,
// and then either arms the relay (all of the first bytes went) or starts the relay's task to
// send the rest: the request leaves after a single hop. The relay runs on the lane that runs
// fewest, chosen now, so that relays take the lanes in the order their connections came. A client
// that sniffed on, on lane `sniffed_on`, stays there, where its socket is already in the poller,
// unless another lane runs fewer relays; then its socket leaves that poller once the connect is
// under way, so that the request is not held up for it.
void relay_via_pool(RelayClient client, std::optional<size_t> sniffed_on, Probe probe,
                    Progress progress, ConnectionSemaphore::Permit permit,
                    std::shared_ptr<const ProxyServices> services) {
    RelayLoad::Share lane = services->relay_load.place(sniffed_on);
    const bool moves = client.socket && lane.lane() != sniffed_on;
    asio::thread_pool::executor_type pool = services->blocking;
    asio::post(pool, [client = std::move(client), moves, lane = std::move(lane), probe,
                      progress = std::move(progress), permit = std::move(permit),
                      services = std::move(services)]() mutable {
        try {
            const asio::const_buffer buffered(progress.received.get(), progress.filled);
            Dialled dialled =
                dial(services->options.resolve, *progress.host, upstream_port(probe), buffered);
            if (!dialled.upstream) return;
            if (moves) {
                client.fd = off_its_lane(std::move(*client.socket));
                client.socket.reset();
                if (!client.fd) return;
            }
            const asio::any_io_executor strand =
                client.socket ? client.socket->get_executor()
                              : asio::make_strand(services->lanes[lane.lane()]);
            if (dialled.sent == progress.filled) {
                arm_relay(make_relay(strand, dialled, std::move(client), std::move(progress),
                                     std::move(permit), std::move(lane), std::move(services)));
                return;
            }
            asio::co_spawn(strand,
                           run_relay(std::move(dialled), std::move(client), std::move(progress),
                                     std::move(permit), std::move(lane), std::move(services)),
                           asio::detached);
        } catch (...) {
            // A failed look-up, like every failure, ends in a silent close.
        }
    });
}

void log_refusal(const std::string& host, Probe probe) {
    WM_DEBUG(kListenerLogTarget, "loopback proxy refusing a blocked connection",
             log::field("host", host), log::raw("probe", std::string(probe_name(probe))));
}

// A connection from wherever `progress` left it, on a strand of lane `lane`: sniffing on, the
// decision, then the refusal or the relay. Never throws; the permit returns when it ends.
asio::awaitable<void> continue_connection(tcp::socket client, Probe probe, PassPredicate is_pass,
                                          ConnectionSemaphore::Permit permit,
                                          std::shared_ptr<const ProxyServices> services,
                                          Progress progress, size_t lane) {
    (void)permit;  // held until this task ends, or handed on to the relay
    try {
        const ProxyOptions& options = services->options;
        Deadline deadline(client.get_executor(), progress.started + options.sniff_limit);
        progress.host = co_await sniff_phase(client, probe, progress, deadline);
        if (!progress.host) co_return;
        if (!is_pass(*progress.host)) {
            log_refusal(*progress.host, probe);
            if (probe == Probe::Http) {
                Deadline deadline(client.get_executor(),
                                  steady_clock::now() + options.refusal_write_limit);
                co_await write_all(client, asio::buffer(kRefusalReply), deadline);
            }
            co_return;
        }
        relay_via_pool(RelayClient{{}, std::move(client)}, lane, probe, std::move(progress),
                       std::move(permit), std::move(services));
        // The pool's thread is often woken on this core, where the look-up would wait behind all
        // that this thread still has to do (the end of this task, the other connections' bytes
        // that arrived meanwhile), and the connect to the site with it. So it goes first. (A
        // connection taken as it was accepted leaves nothing but the next accept behind it: there
        // the yield costs more than it saves.)
        sched_yield();
    } catch (...) {
        // Every failure ends in a silent close.
    }
}

// The rest of a refusal that the socket could not take at once.
asio::awaitable<void> finish_refusal(tcp::socket client, size_t sent,
                                     ConnectionSemaphore::Permit permit,
                                     std::shared_ptr<const ProxyServices> services) {
    (void)permit;
    try {
        Deadline deadline(client.get_executor(),
                          steady_clock::now() + services->options.refusal_write_limit);
        co_await write_all(client, asio::buffer(kRefusalReply) + sent, deadline);
    } catch (...) {
    }
}

// Starts `task(socket, ...)` for the descriptor, on a strand of its own on `lane` (the two
// directions of a relay must not run at once).
template <class Task, class... Args>
void spawn_on_own_strand(int fd, const asio::any_io_executor& lane, Task task, Args&&... args) {
    const asio::any_io_executor strand = asio::make_strand(lane);
    if (std::optional<tcp::socket> client = adopt(fd, strand))
        asio::co_spawn(strand, task(std::move(*client), std::forward<Args>(args)...),
                       asio::detached);
}

}  // namespace

void serve_accepted(int fd, Probe probe, const PassPredicate& is_pass,
                    ConnectionSemaphore::Permit permit,
                    const std::shared_ptr<const ProxyServices>& services,
                    std::span<uint8_t, kSniffWindow> scratch, size_t lane) {
    const steady_clock::time_point started = steady_clock::now();
    std::error_code ec;
    const size_t filled = receive_now(fd, scratch.data(), scratch.size(), ec);
    std::optional<std::string> host;
    bool reading_ended = !ec ? filled == scratch.size() : !would_block(ec);
    if (!ec) host = look_for_host(probe, scratch, filled, filled);
    if (!host && reading_ended) host = sniff_target_host(probe, scratch.first(filled));

    if (!host && reading_ended) {  // nothing to go on: a silent close
        std::memset(scratch.data(), 0, filled);
        ::close(fd);
        return;
    }
    if (host && !is_pass(*host)) {
        std::memset(scratch.data(), 0, filled);
        log_refusal(*host, probe);
        if (probe == Probe::Tls) {  // disconnected without a byte
            ::close(fd);
            return;
        }
        const size_t sent = send_now(fd, kRefusalReply.data(), kRefusalReply.size(), ec);
        if (sent == kRefusalReply.size() || (ec && !would_block(ec))) {
            ::close(fd);
            return;
        }
        spawn_on_own_strand(fd, services->lanes[lane], finish_refusal, sent, std::move(permit),
                            services);
        return;
    }

    // A relay, or more to read: on its way with what arrived so far.
    Progress progress{std::make_unique_for_overwrite<uint8_t[]>(kSniffWindow), filled,
                      std::move(host), started};
    std::memcpy(progress.received.get(), scratch.data(), kSniffWindow);  // zeros past `filled`
    std::memset(scratch.data(), 0, filled);
    if (progress.host) {
        relay_via_pool(RelayClient{UniqueFd(fd), {}}, std::nullopt, probe, std::move(progress),
                       std::move(permit), services);
        return;
    }
    spawn_on_own_strand(fd, services->lanes[lane], continue_connection, probe, is_pass,
                        std::move(permit), services, std::move(progress), lane);
}

}  // namespace wm
