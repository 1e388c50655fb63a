#pragma once
// Replacing a file so that readers see the old content or the new, never a mix, and a crash
// never leaves the target truncated.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace wm {

// The sibling temporary file that `write_file_atomic` uses for `path`.
std::string atomic_temp_path(std::string_view path);

// Writes exactly `bytes` to `path` + ".wrenmoore.tmp" (never following a link planted there),
// flushes it to disk, renames it over `path`, gives the target exactly the bits `mode` and
// flushes the directory. Throws `Error` "opening {tmp}", "writing {tmp}", "fsync {tmp}",
// "renaming over {path}" or "setting mode on {path}" over the OS error. Until the rename the
// target is untouched; a failed write leaves the temporary file behind. Callers writing the
// same target must be serialised: the temporary name is fixed.
void write_file_atomic(std::string_view path, std::string_view bytes, mode_t mode);

// Flushes the directory that holds `path`, so that a rename in it survives a power loss. Best
// effort: a failure is logged at debug level and swallowed.
void fsync_parent_dir(std::string_view path) noexcept;

}  // namespace wm
