#pragma once
// The daemon's side of the socket protocol: frames read and written asynchronously, and the
// per-connection task that answers requests strictly one after another.

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <chrono>
#include <functional>
#include <optional>

#include "core/protocol.hpp"
#include "daemon/ipc/client_limits.hpp"

namespace wm {

using UnixSocket = asio::local::stream_protocol::socket;
using RequestHandler = std::function<asio::awaitable<Response>(Request)>;

// One request frame. Throws wm::Error: UnexpectedEof ("early eof") when the stream ends before
// the frame is complete, InvalidData for a length above the limit ("frame too large", before
// any body byte is read) or a body that is not a request (the reader's message), Os otherwise.
// The body buffer grows as bytes arrive, so a header alone pins no memory.
asio::awaitable<Request> read_message(UnixSocket& socket);

// One response frame. Throws InvalidData when the body cannot be framed (nothing is written).
asio::awaitable<void> write_message(UnixSocket& socket, const Response& response);

// What bounds one connection: the daemon's fixed time limits, which only tests shorten, and
// the connection's place under the caps. Without an admission no cap applies and a connection
// closed at a time limit is not counted.
struct ConnectionLimits {
    std::chrono::steady_clock::duration frame_time = kFrameTimeLimit;
    std::chrono::steady_clock::duration idle_time = kIdleTimeLimit;
    std::optional<ClientLimits::Admission> admission{};
};

// Serves one connection until the client closes it, an error ends it or a limit closes it; logs
// "client error" for an error end. A reply too large to frame is replaced by "response too
// large". The socket's executor must be a strand of its own (or a single-threaded context):
// the time limits run on it.
asio::awaitable<void> serve_connection(UnixSocket socket, RequestHandler handler,
                                       ConnectionLimits limits = {});

}  // namespace wm
