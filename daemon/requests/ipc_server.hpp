#pragma once
// The socket server: owns /run/wrenmoore/sock, accepts connections for as long as the daemon
// runs and starts one connection task per connection. Who may talk to the daemon is decided by
// the socket file's owner (root), group (wrenmoore) and mode (0660) alone; how much each of
// them may hold, by the caps per peer uid and in all (client_limits.hpp).

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <memory>
#include <string>

namespace wm {

struct DaemonContext;

inline constexpr std::string_view kSocketPath = "/run/wrenmoore/sock";
inline constexpr std::string_view kSocketGroup = "wrenmoore";

using UnixAcceptor = asio::local::stream_protocol::acceptor;

// The set-up half: removes a leftover socket, binds a new one (never, even for a moment, with a
// mode wider than 0600), gives it the group and mode 0660, logs "listening". Throws on failure.
// Start-up runs it before any other task exists, so the process-wide umask it narrows for the
// bind cannot reach anything else.
UnixAcceptor bind_ipc_socket(asio::io_context& io,
                             const std::string& path = std::string(kSocketPath));

// The serving half: accepts forever. A connection over a cap is closed at once. A failed accept
// is retried after 100 ms and warned about at most once a minute, with the count of failures.
asio::awaitable<void> ipc_server_task(std::shared_ptr<DaemonContext> ctx, UnixAcceptor acceptor);

}  // namespace wm
