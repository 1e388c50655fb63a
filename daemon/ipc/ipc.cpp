#include "daemon/ipc/ipc.hpp"

#include <algorithm>
#include <array>
#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <memory>
#include <string_view>

#include "core/wire.hpp"
#include "daemon/base/deadline.hpp"
#include "daemon/base/log.hpp"
#include "daemon/ipc/frame_body.hpp"

namespace wm {

using std::chrono::steady_clock;

namespace {

constexpr const char* kTarget = "wrenmoored::ipc";

// A limit of the daemon cut the connection short.
struct LimitReached {
    enum Which { Time, Memory } which;
};

Error from_asio(const std::error_code& ec) {
    if (ec == asio::error::eof) return early_eof_error();
    return Error(ec.message(), ErrorKind::Os, ec.value());
}

// Bytes of a body of `size` that draw on the shared room for unfinished frames.
size_t charged(size_t size) {
    return size > kFreeFrameBytes ? size - kFreeFrameBytes : 0;
}

// Gives back the room a frame held once the frame is done with, however that ends.
struct HeldFrame {
    ClientLimits::Admission* admission;
    ~HeldFrame() {
        if (admission) admission->release();
    }
};

asio::awaitable<void> read_exact(UnixSocket& socket, char* out, size_t n, Deadline& deadline) {
    auto [ec, got] = co_await asio::async_read(socket, asio::buffer(out, n), deadline.token());
    if (deadline.passed()) throw LimitReached{LimitReached::Time};
    if (ec) throw from_asio(ec);
}

// One request frame under `deadline`; its body draws on the admission's room as it grows.
// Throws LimitReached, or the framing errors of read_message.
asio::awaitable<Request> read_request(UnixSocket& socket, Deadline& deadline,
                                      ClientLimits::Admission* admission) {
    std::array<unsigned char, 4> prefix{};
    co_await read_exact(socket, reinterpret_cast<char*>(prefix.data()), prefix.size(), deadline);
    const uint32_t len = decode_frame_length(prefix.data());
    if (len > MAX_FRAME_LEN) throw frame_too_large_error();
    // The body grows as bytes arrive: its first chunk is kFreeFrameBytes, later ones double it.
    const HeldFrame held{admission};
    FrameBody body;
    while (body.size() < len) {
        const size_t old = body.size();
        const size_t chunk = std::min<size_t>(len - old, std::max(kFreeFrameBytes, old));
        if (admission && !admission->hold(charged(old + chunk) - charged(old)))
            throw LimitReached{LimitReached::Memory};
        body.grow_to(old + chunk);
        co_await read_exact(socket, body.data() + old, chunk, deadline);
    }
    try {
        co_return deserialize_request(body.view());
    } catch (const Error& e) {
        throw invalid_data_error(e);
    }
}

// The body of a reply; framed by its length when written, so that it is never copied again.
// Throws InvalidData when it is too large to frame.
std::string reply_body(const Response& response) {
    std::string body = serialize_response(response);
    if (body.size() > MAX_FRAME_LEN) throw frame_too_large_error();
    return body;
}

asio::awaitable<void> write_frame(UnixSocket& socket, const std::string& body, Deadline& deadline) {
    const auto prefix = encode_frame_length(static_cast<uint32_t>(body.size()));
    const std::array<asio::const_buffer, 2> frame{asio::buffer(prefix), asio::buffer(body)};
    auto [ec, sent] = co_await asio::async_write(socket, frame, deadline.token());
    if (deadline.passed()) throw LimitReached{LimitReached::Time};
    if (ec) throw from_asio(ec);
}

// Bytes of a reply of `size` that draw on the reply budgets.
size_t charged_reply(size_t size) {
    return size > kFreeReplyBytes ? size - kFreeReplyBytes : 0;
}

// Gives back the budget a reply held once it is written or dropped.
struct HeldReply {
    ClientLimits::Admission* admission;
    ~HeldReply() {
        if (admission) admission->release_reply();
    }
};

// Closes the connection's socket, on its strand, when the limits close it to make room for
// another user's. Lives as long as the connection task; the posted close finds it gone after.
struct CloseForRoom {
    UnixSocket* socket;
    bool closed = false;

    static void arm(const std::shared_ptr<CloseForRoom>& self, ClientLimits::Admission& admission) {
        admission.on_close_for_room(
            [weak = std::weak_ptr<CloseForRoom>(self), strand = self->socket->get_executor()] {
                asio::post(strand, [weak] {
                    if (auto alive = weak.lock()) {
                        alive->closed = true;
                        std::error_code ignored;
                        alive->socket->close(ignored);
                    }
                });
            });
    }
};

Deadline no_deadline(UnixSocket& socket) {
    return Deadline(socket.get_executor(), steady_clock::time_point::max());
}

// Waits for the first byte of the client's next frame, or its end of stream. False when the
// connection stayed silent for `limit`.
asio::awaitable<bool> await_next_frame(UnixSocket& socket, steady_clock::duration limit) {
    Deadline idle(socket.get_executor(), steady_clock::now() + limit);
    co_await socket.async_wait(UnixSocket::wait_read, idle.token());
    if (!idle.passed()) co_return true;  // any error shows in the read that follows
    WM_DEBUG(kTarget, "idle connection closed",
             log::field("idle_ms",
                        static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())));
    co_return false;
}

}  // namespace

asio::awaitable<Request> read_message(UnixSocket& socket) {
    Deadline unlimited = no_deadline(socket);
    co_return co_await read_request(socket, unlimited, nullptr);
}

asio::awaitable<void> write_message(UnixSocket& socket, const Response& response) {
    const std::string body = reply_body(response);
    Deadline unlimited = no_deadline(socket);
    co_await write_frame(socket, body, unlimited);
}

asio::awaitable<void> serve_connection(UnixSocket socket, RequestHandler handler,
                                       ConnectionLimits limits) {
    ClientLimits::Admission* const admission = limits.admission ? &*limits.admission : nullptr;
    const auto within_frame_time = [&] {
        return Deadline(socket.get_executor(), steady_clock::now() + limits.frame_time);
    };
    const auto close_for_room = std::make_shared<CloseForRoom>(CloseForRoom{&socket});
    if (admission) CloseForRoom::arm(close_for_room, *admission);
    const auto set_idle = [&](bool idle) {
        if (admission) admission->set_idle(idle);
    };
    try {
        for (;;) {
            set_idle(true);
            const bool next = co_await await_next_frame(socket, limits.idle_time);
            set_idle(false);
            if (!next || close_for_room->closed) co_return;
            Request request;
            try {
                Deadline deadline = within_frame_time();
                request = co_await read_request(socket, deadline, admission);
            } catch (const Error& e) {
                if (!e.has_kind(ErrorKind::UnexpectedEof) && !close_for_room->closed)
                    WM_WARN(kTarget, "client error", log::field("e", e));
                co_return;
            }

            std::string body;
            {
                // The reply object goes as soon as its text is made.
                const Response reply = co_await handler(std::move(request));
                try {
                    body = reply_body(reply);
                } catch (const Error& e) {
                    WM_WARN(kTarget, "response could not be framed; sending error instead",
                            log::field("e", e));
                    body = reply_body(error_response("response too large"));
                }
            }
            const HeldReply held{admission};
            if (admission && !admission->hold_reply(charged_reply(body.size()))) co_return;
            try {
                Deadline deadline = within_frame_time();
                co_await write_frame(socket, body, deadline);
            } catch (const Error& e) {
                WM_WARN(kTarget, "client error", log::field("e", e));
                co_return;
            }
        }
    } catch (const LimitReached& limit) {
        // A refusal for memory was counted where it was made.
        if (limit.which == LimitReached::Time && admission)
            admission->note_late_frame(limits.frame_time);
    }
}

}  // namespace wm
