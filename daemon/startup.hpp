#pragma once
// Start-up and supervision of the daemon: root check, directories, key, state, repairs, one
// enforcement sync, the four long-lived tasks, then waiting for SIGINT or the end of a task.

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <string>
#include <string_view>

#include "core/model.hpp"

namespace wm {

// Returns normally once a task ended or SIGINT arrived; throws the start-up errors that cannot
// be survived.
asio::awaitable<void> run_daemon(asio::io_context& io, asio::thread_pool& pool);

// Creates the directory (and missing parents) when it cannot be examined, then sets its mode.
void ensure_dir(const std::string& path, mode_t mode);

// Judged by the directory of the executable: /usr/bin, /usr/local/bin, anywhere else.
InstallKind install_kind_of(std::string_view exe);
std::string current_exe_path();

}  // namespace wm
