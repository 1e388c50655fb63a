#pragma once
// The desktop application's only road to wrenmoored: one request on a connection of its own.
// Connect, write one frame, read one frame, decode it, close. No time limit, no retry, no state
// between calls; calls may run concurrently on any executor.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/protocol.hpp"

namespace wm::gui {

inline constexpr std::string_view kDaemonSocketPath = "/run/wrenmoore/sock";

// A decoded reply of any variant (`error{message}` included: mapping it is the caller's job), or
// the one text that says what failed.
struct RequestResult {
    std::optional<Response> response;
    std::string error;
    size_t reply_bytes = 0;  // the reply frame's body length, a size hint for what is built from it

    bool ok() const { return response.has_value(); }
    static RequestResult success(Response r, size_t bytes) { return {std::move(r), {}, bytes}; }
    static RequestResult failure(std::string text) { return {std::nullopt, std::move(text), 0}; }
};

// One complete exchange. Suspends while connecting, writing and reading; never blocks a thread.
// Failure texts: the connect texts below; "write: frame too large" (a body above 16 MiB; nothing
// is written), "write: {os error}"; "read: early eof", "read: frame too large" (nothing
// allocated), "read: {os error}", "read: {decoding failure}".
// The real socket is the default; tests point elsewhere.
asio::awaitable<RequestResult> request(Request req,
                                       std::string socket_path = std::string(kDaemonSocketPath));

// The same from a thread that is not one of `executor`'s (the pool for blocking work, say):
// runs the exchange there and waits for it.
RequestResult request_blocking(const asio::any_io_executor& executor, Request req,
                               std::string socket_path = std::string(kDaemonSocketPath));

// The connect failure text for an errno: the remedy for the kind of failure, then
// "\n(connect {path}: {description} (os error N))". The web front end recognises "daemon is not
// running" and "not allowed to talk".
std::string connect_error_text(int os_code, std::string_view socket_path);

// "{description} (os error N)".
std::string os_error_text(int os_code);

}  // namespace wm::gui
