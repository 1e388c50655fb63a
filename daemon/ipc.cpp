/*
 * Moves length-prefixed frames over a Unix socket and answers the requests of one connection in
 * turn. serve_connection() loops over read_message(), the handler and write_message(), so the next
 * request is not read until the reply to the last one has gone out. Both directions turn asio's
 * exceptions into Error, whose kind decides whether the loop ends quietly, ends with a warning or
 * goes on.
 */
#include "daemon/ipc.hpp"

#include <algorithm>
#include <array>
#include <asio/buffer.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/wire.hpp"
#include "daemon/log.hpp"

namespace wm {

namespace {

constexpr const char* kTarget = "wrenmoored::ipc";
// The first body chunk; later chunks double with what has arrived.
constexpr size_t kFirstChunk = 4096;

Error from_asio(const asio::system_error& e) {
    // A client that closes between two frames arrives here as well, so serve_connection() can
    // treat it as a normal end without a log line.
    if (e.code() == asio::error::eof) return early_eof_error();
    return Error(e.code().message(), ErrorKind::Os, e.code().value());
}

asio::awaitable<void> read_exact(UnixSocket& socket, char* out, size_t n) {
    try {
        co_await asio::async_read(socket, asio::buffer(out, n), asio::use_awaitable);
    } catch (const asio::system_error& e) {
        throw from_asio(e);
    }
}

}  // namespace

asio::awaitable<Request> read_message(UnixSocket& socket) {
    std::array<unsigned char, 4> prefix{};
    co_await read_exact(socket, reinterpret_cast<char*>(prefix.data()), prefix.size());
    const uint32_t len = decode_frame_length(prefix.data());
    if (len > MAX_FRAME_LEN) throw frame_too_large_error();
    std::string body;
    while (body.size() < len) {
        // With a length of 20000 the chunks are 4096, 4096, 8192 and 3616 bytes: the body grows
        // only after the earlier chunk has arrived in full.
        const size_t chunk =
            std::min<size_t>(len - body.size(), std::max(kFirstChunk, body.size()));
        const size_t old = body.size();
        body.resize(old + chunk);
        co_await read_exact(socket, body.data() + old, chunk);
    }
    try {
        co_return deserialize_request(body);
    } catch (const Error& e) {
        throw invalid_data_error(e);
    }
}

asio::awaitable<void> write_message(UnixSocket& socket, const Response& response) {
    std::string body;
    body.reserve(128);
    serialize_response(response, body);
    const std::string frame = frame_message(body);
    try {
        // The frame lives in the coroutine's own state until the write ends; asio::buffer only
        // points into it.
        co_await asio::async_write(socket, asio::buffer(frame), asio::use_awaitable);
    } catch (const asio::system_error& e) {
        throw from_asio(e);
    }
}

asio::awaitable<void> serve_connection(UnixSocket socket, RequestHandler handler) {
    for (;;) {
        Request request;
        try {
            request = co_await read_message(socket);
        } catch (const Error& e) {
            if (!e.has_kind(ErrorKind::UnexpectedEof))
                WM_WARN(kTarget, "client error", log::field("e", e));
            co_return;
        }

        Response reply = co_await handler(std::move(request));

        // co_await is not allowed inside a catch block, so the catch only sets this flag and the
        // replacement reply is sent after it.
        bool unframeable = false;
        try {
            co_await write_message(socket, reply);
            continue;
        } catch (const Error& e) {
            if (!e.has_kind(ErrorKind::InvalidData)) {
                WM_WARN(kTarget, "client error", log::field("e", e));
                co_return;
            }
            WM_WARN(kTarget, "response could not be framed; sending error instead",
                    log::field("e", e));
            unframeable = true;
        }
        if (unframeable) {
            try {
                co_await write_message(socket, error_response("response too large"));
            } catch (const Error& e) {
                WM_WARN(kTarget, "client error", log::field("e", e));
                co_return;
            }
        }
    }
}

}  // namespace wm
