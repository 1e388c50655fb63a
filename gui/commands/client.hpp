#pragma once
// The desktop application's only road to wrenmoored: one request on a connection of its own.
// Connect, write one frame, read one frame, decode it, close; all of it within one deadline, so
// a daemon that hangs costs a caller a message and no descriptor. No retry, no state between
// calls; calls may run concurrently on any executor.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/protocol.hpp"

namespace wm::gui {

inline constexpr std::string_view kDaemonSocketPath = "/run/wrenmoore/sock";

// How long one exchange may take, from the connect to the last byte of the reply. The daemon
// answers from memory and one state file write; `unlock` and `set_password` add Argon2 on its
// pool (m=19 MiB, t=2: tens of milliseconds, twice for a change), well inside the usual limit.
// The requests marked `kWaitsForEnforcement` (core/protocol.hpp: starting a block or a pomodoro,
// stopping a pomodoro, taking a break) answer only after an enforcement sync, whose outside
// commands the daemon bounds itself: removing and loading the nftables table at 12 s each and the
// resolver flush at 7 s, 31 s in all, after waiting for a sync already under way (a drift check:
// listing, removing and loading the table, 36 s). Those get the usual limit on top of the 67 s the
// daemon may spend on its commands.
inline constexpr std::chrono::milliseconds kRequestDeadline{10'000};
inline constexpr std::chrono::milliseconds kEnforcingRequestDeadline{80'000};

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
// allocated), "read: {os error}", "read: {decoding failure}"; the not-answering text below when
// the deadline passes first, the socket then closed at once. A daemon whose queue of unaccepted
// connections is full is asked again until the deadline.
// The real socket and the request's own deadline are the defaults; tests shorten them.
asio::awaitable<RequestResult> request(Request req,
                                       std::string socket_path = std::string(kDaemonSocketPath),
                                       std::optional<std::chrono::milliseconds> deadline = {});

// The same from a thread that is not one of `executor`'s (the pool for blocking work, say):
// runs the exchange there and waits for it.
RequestResult request_blocking(const asio::any_io_executor& executor, Request req,
                               std::string socket_path = std::string(kDaemonSocketPath),
                               std::optional<std::chrono::milliseconds> deadline = {});

// The connect failure text for an errno: the remedy for the kind of failure, then
// "\n(connect {path}: {description} (os error N))". The web front end recognises "daemon is not
// running" and "not allowed to talk".
std::string connect_error_text(int os_code, std::string_view socket_path);

// The text of an exchange whose deadline passed during `stage` ("connect", "write" or "read"):
// "The Wrenmoore daemon is not answering.", a remedy, then "\n({stage} {path}: timed out after
// {deadline})" with the deadline in seconds (milliseconds when it is not whole).
std::string not_answering_text(std::string_view stage, std::string_view socket_path,
                               std::chrono::milliseconds deadline);

// "{description} (os error N)".
std::string os_error_text(int os_code);

}  // namespace wm::gui
