#pragma once
// Start-up and supervision of the daemon: root check, directories, key, state, repairs, one
// enforcement sync, the four long-lived tasks, then waiting for SIGINT or the end of a task.

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/model.hpp"

namespace wm {

// Returns normally once a task ended or SIGINT arrived; throws the start-up errors that cannot
// be survived. The loopback proxy's connections run on `proxy_lanes` (on `io` when empty).
asio::awaitable<void> run_daemon(asio::io_context& io, asio::thread_pool& pool,
                                 std::vector<asio::any_io_executor> proxy_lanes);

// Creates the directory (and missing parents) when it cannot be examined, then sets its mode.
void ensure_dir(const std::string& path, mode_t mode);

// Judged by the directory of the executable: /usr/bin, /usr/local/bin, anywhere else.
InstallKind install_kind_of(std::string_view exe);
std::string current_exe_path();

}  // namespace wm
