#pragma once
// The few plain file operations the daemon's modules share. Failures throw the bare OS error
// (wm::Error of kind Os); callers add their own context.

#include <string>
#include <string_view>

namespace wm {

// Everything left to read from `fd`, retrying interrupted reads.
std::string read_to_end(int fd);
// The whole file at `path`, opened with O_RDONLY | O_CLOEXEC | O_NOCTTY and `extra_flags`.
std::string read_file(const std::string& path, int extra_flags = 0);
// Writes every byte, retrying interrupted writes; a write that accepts nothing is "failed to
// write whole buffer".
void write_all(int fd, std::string_view bytes);
// fsync, retried while interrupted.
void fsync_retrying(int fd);

}  // namespace wm
