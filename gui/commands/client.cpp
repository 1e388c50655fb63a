#include "gui/commands/client.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <memory>
#include <system_error>

#include "core/error.hpp"
#include "core/wire.hpp"
#include "gui/commands/reply_decode.hpp"

namespace wm::gui {

namespace {

using UnixSocket = asio::local::stream_protocol::socket;

constexpr std::string_view kNotRunning =
    "The Wrenmoore daemon is not running.\n"
    "Start it: sudo systemctl start wrenmoored\n"
    "Not installed yet? From the repo: sudo ./packaging/install.sh";
constexpr std::string_view kNotAllowed =
    "Your user is not allowed to talk to the Wrenmoore daemon.\n"
    "Fix: sudo usermod -aG wrenmoore $USER\n"
    "then log out and back in \u2014 the new group needs a fresh login.";
constexpr std::string_view kUnreachable = "Could not reach the Wrenmoore daemon.";
constexpr std::string_view kNotAnswering =
    "The Wrenmoore daemon is not answering.\n"
    "Restart it if this lasts: sudo systemctl restart wrenmoored";

// How soon a connect that found the daemon's backlog full is tried again.
constexpr std::chrono::milliseconds kBacklogRetry{50};
// What `connect_unix` gives, beside 0 and errno values, when the deadline passed.
constexpr int kDeadlinePassed = -1;

// A socket error as the failure texts show it.
std::string io_error_text(const std::error_code& ec) {
    if (ec == asio::error::eof) return early_eof_error().message();
    // Asio reports operating-system errors in a category of its own.
    if (ec.category() == asio::system_category() || ec.category() == std::system_category())
        return os_error_text(ec.value());
    return ec.message();
}

}  // namespace

std::string os_error_text(int code) {
    return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

std::string connect_error_text(int code, std::string_view path) {
    std::string_view first = kUnreachable;
    if (code == ENOENT || code == ECONNREFUSED)
        first = kNotRunning;
    else if (code == EACCES || code == EPERM)
        first = kNotAllowed;
    std::string out(first);
    out += "\n(connect ";
    out += path;
    out += ": ";
    out += os_error_text(code);
    out += ')';
    return out;
}

namespace {

// One exchange's socket and the timer that closes it when the deadline passes. Both live on the
// exchange's strand, so the timer never runs while the exchange touches the socket; the timer
// holds the connection weakly, and one that fires after the exchange ended finds nothing.
struct Connection {
    explicit Connection(const asio::any_io_executor& strand) : socket(strand), timer(strand) {}

    UnixSocket socket;
    asio::steady_timer timer;
    bool expired = false;
};

std::shared_ptr<Connection> connection_until(const asio::any_io_executor& strand,
                                             std::chrono::steady_clock::time_point deadline) {
    auto connection = std::make_shared<Connection>(strand);
    connection->timer.expires_at(deadline);
    connection->timer.async_wait(
        [weak = std::weak_ptr<Connection>(connection)](std::error_code ec) {
            const std::shared_ptr<Connection> c = weak.lock();
            if (ec || !c) return;
            c->expired = true;
            std::error_code ignored;
            c->socket.close(ignored);
        });
    return connection;
}

// A Unix stream connect completes or fails at once, except that a daemon whose backlog of
// unaccepted connections is full answers EAGAIN: that is asked again until the deadline. 0 once
// connected, else an errno or kDeadlinePassed.
asio::awaitable<int> connect_unix(Connection& c, const asio::local::stream_protocol::endpoint& to,
                                  std::chrono::steady_clock::time_point deadline) {
    std::error_code ec;
    c.socket.open(asio::local::stream_protocol(), ec);
    if (!ec) c.socket.non_blocking(true, ec);
    if (ec) co_return ec.value();
    asio::steady_timer pause(c.socket.get_executor());
    auto on_error = asio::redirect_error(asio::use_awaitable, ec);
    for (;;) {
        if (::connect(c.socket.native_handle(), to.data(), static_cast<socklen_t>(to.size())) == 0)
            co_return 0;
        const int code = errno;
        if (code == EINTR) continue;
        if (code != EAGAIN) co_return code;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return kDeadlinePassed;
        pause.expires_at(std::min(deadline, now + kBacklogRetry));
        co_await pause.async_wait(on_error);
        if (c.expired) co_return kDeadlinePassed;
    }
}

// The exchange itself, on a strand of its own.
asio::awaitable<RequestResult> exchange(Request req, std::string socket_path,
                                        std::chrono::milliseconds limit) {
    const auto strand = co_await asio::this_coro::executor;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::shared_ptr<Connection> connection = connection_until(strand, deadline);
    Connection& c = *connection;
    std::error_code ec;
    auto on_error = asio::redirect_error(asio::use_awaitable, ec);
    auto timed_out = [&](std::string_view stage) {
        return RequestResult::failure(not_answering_text(stage, socket_path, limit));
    };

    // 1. Connect.
    if (socket_path.size() >= sizeof(sockaddr_un::sun_path))
        co_return RequestResult::failure(connect_error_text(ENAMETOOLONG, socket_path));
    const asio::local::stream_protocol::endpoint endpoint(socket_path);
    auto connecting = connect_unix(c, endpoint, deadline);
    const int connect_code = co_await std::move(connecting);
    if (connect_code == kDeadlinePassed) co_return timed_out("connect");
    if (connect_code != 0)
        co_return RequestResult::failure(connect_error_text(connect_code, socket_path));

    // 2. and 3. The body is built once and written behind its length without being copied.
    const std::string body = serialize_request(req);
    if (body.size() > MAX_FRAME_LEN)
        co_return RequestResult::failure("write: " + frame_too_large_error().message());
    const auto header = encode_frame_length(static_cast<uint32_t>(body.size()));
    const std::array<asio::const_buffer, 2> frame{asio::buffer(header), asio::buffer(body)};
    // Sockets send with MSG_NOSIGNAL: a daemon that closed early is an error here, not SIGPIPE.
    const size_t written = co_await asio::async_write(c.socket, frame, on_error);
    if (c.expired) co_return timed_out("write");
    if (ec) co_return RequestResult::failure("write: " + io_error_text(ec));
    if (written != header.size() + body.size())
        co_return RequestResult::failure("write: write zero");

    // 4. to 6. The reply buffer is allocated once, after the length has been checked.
    std::array<unsigned char, 4> reply_header{};
    co_await asio::async_read(c.socket, asio::buffer(reply_header), on_error);
    if (ec && c.expired) co_return timed_out("read");
    if (ec) co_return RequestResult::failure("read: " + io_error_text(ec));
    const uint32_t len = decode_frame_length(reply_header.data());
    if (len > MAX_FRAME_LEN)
        co_return RequestResult::failure("read: " + frame_too_large_error().message());
    std::string reply(len, '\0');
    if (len > 0) {
        co_await asio::async_read(c.socket, asio::buffer(reply), on_error);
        if (ec && c.expired) co_return timed_out("read");
        if (ec) co_return RequestResult::failure("read: " + io_error_text(ec));
    }
    // 7. and 8. Decoded; the socket closes as the frame ends.
    std::string failure;
    try {
        Response response = decode_reply(reply);
        co_return RequestResult::success(std::move(response), reply.size());
    } catch (const Error& e) {
        failure = "read: " + e.message();
    }
    co_return RequestResult::failure(std::move(failure));
}

// The requests that the daemon answers only after an enforcement sync wait longer.
std::chrono::milliseconds request_deadline(const Request& req) {
    return waits_for_enforcement_of(req) ? kEnforcingRequestDeadline : kRequestDeadline;
}

}  // namespace

std::string not_answering_text(std::string_view stage, std::string_view path,
                               std::chrono::milliseconds deadline) {
    const auto ms = deadline.count();
    std::string out(kNotAnswering);
    out += "\n(";
    out += stage;
    out += ' ';
    out += path;
    out += ": timed out after ";
    out += ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    out += ')';
    return out;
}

asio::awaitable<RequestResult> request(Request req, std::string socket_path,
                                       std::optional<std::chrono::milliseconds> deadline) {
    const std::chrono::milliseconds limit = deadline.value_or(request_deadline(req));
    // Named, not temporaries: g++ 12 mishandles class-type temporaries around a co_await.
    const asio::any_io_executor caller = co_await asio::this_coro::executor;
    const auto strand = asio::make_strand(caller);
    auto run = exchange(std::move(req), std::move(socket_path), limit);
    auto on_strand = asio::co_spawn(strand, std::move(run), asio::use_awaitable);
    RequestResult result = co_await std::move(on_strand);
    co_return result;
}

RequestResult request_blocking(const asio::any_io_executor& executor, Request req,
                               std::string socket_path,
                               std::optional<std::chrono::milliseconds> deadline) {
    std::future<RequestResult> done = asio::co_spawn(
        executor, request(std::move(req), std::move(socket_path), deadline), asio::use_future);
    return done.get();
}

}  // namespace wm::gui
