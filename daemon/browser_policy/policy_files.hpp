#pragma once
// File-system steps of the browser policy code. None of them follows a symbolic link in the
// last component of a policy path: a link planted there must never redirect a root write,
// chmod or chown to another file.

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace wm::policy_fs {

// The directory part of `path` ("/" for "/x"); empty when there is none.
std::string parent_dir(std::string_view path);

// lstat: 0 or the errno.
int lstat_errno(const std::string& path, struct stat& st);

// The whole content of a regular file. `follow` false refuses a link in the last component
// (ELOOP). Throws the bare OS error (EINVAL for something that is not a regular file).
std::string read_regular(const std::string& path, bool follow);

// mkdir -p with `mode` for every directory it creates; an existing directory (also through a
// link) is fine. Throws the bare OS error.
void create_dirs(const std::string& dir, mode_t mode);

// Through a descriptor opened without following links: sets the bits to `mode` and, when
// running as root, the owner to root:root. Returns what failed, for the caller's log line.
struct ReassertResult {
    std::optional<int> mode_errno;
    std::optional<int> owner_errno;
};
ReassertResult reassert_mode_and_owner(const std::string& path, mode_t mode);

// Modification time in whole Unix seconds (links followed); none when unknown or before 1970.
std::optional<uint64_t> mtime_unix(const std::string& path);

}  // namespace wm::policy_fs
