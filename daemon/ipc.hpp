#pragma once
// The daemon's side of the socket protocol: frames read and written asynchronously, and the
// per-connection task that answers requests strictly one after another.

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <functional>

#include "core/protocol.hpp"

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

// Serves one connection until the client closes it or an error ends it; logs "client error"
// for an error end. A reply too large to frame is replaced by "response too large".
asio::awaitable<void> serve_connection(UnixSocket socket, RequestHandler handler);

}  // namespace wm
