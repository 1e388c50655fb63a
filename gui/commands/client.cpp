#include "gui/commands/client.hpp"

#include <sys/un.h>

#include <array>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <cerrno>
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

asio::awaitable<RequestResult> request(Request req, std::string socket_path) {
    const auto executor = co_await asio::this_coro::executor;
    UnixSocket socket(executor);
    std::error_code ec;
    auto on_error = asio::redirect_error(asio::use_awaitable, ec);

    // 1. Connect.
    if (socket_path.size() >= sizeof(sockaddr_un::sun_path))
        co_return RequestResult::failure(connect_error_text(ENAMETOOLONG, socket_path));
    const asio::local::stream_protocol::endpoint endpoint(socket_path);
    co_await socket.async_connect(endpoint, on_error);
    if (ec) co_return RequestResult::failure(connect_error_text(ec.value(), socket_path));

    // 2. and 3. The body is built once and written behind its length without being copied.
    const std::string body = serialize_request(req);
    if (body.size() > MAX_FRAME_LEN)
        co_return RequestResult::failure("write: " + frame_too_large_error().message());
    const auto header = encode_frame_length(static_cast<uint32_t>(body.size()));
    const std::array<asio::const_buffer, 2> frame{asio::buffer(header), asio::buffer(body)};
    // Sockets send with MSG_NOSIGNAL: a daemon that closed early is an error here, not SIGPIPE.
    const size_t written = co_await asio::async_write(socket, frame, on_error);
    if (ec) co_return RequestResult::failure("write: " + io_error_text(ec));
    if (written != header.size() + body.size())
        co_return RequestResult::failure("write: write zero");

    // 4. to 6. The reply buffer is allocated once, after the length has been checked.
    std::array<unsigned char, 4> reply_header{};
    co_await asio::async_read(socket, asio::buffer(reply_header), on_error);
    if (ec) co_return RequestResult::failure("read: " + io_error_text(ec));
    const uint32_t len = decode_frame_length(reply_header.data());
    if (len > MAX_FRAME_LEN)
        co_return RequestResult::failure("read: " + frame_too_large_error().message());
    std::string reply(len, '\0');
    if (len > 0) {
        co_await asio::async_read(socket, asio::buffer(reply), on_error);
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

RequestResult request_blocking(const asio::any_io_executor& executor, Request req,
                               std::string socket_path) {
    std::future<RequestResult> done =
        asio::co_spawn(executor, request(std::move(req), std::move(socket_path)), asio::use_future);
    return done.get();
}

}  // namespace wm::gui
