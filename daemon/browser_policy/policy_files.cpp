/*
 * File-system helpers that hand OS errors to the caller: read_regular and create_dirs throw them,
 * while lstat_errno and reassert_mode_and_owner return errno values. Where a file is opened, its
 * type is checked with fstat on the open descriptor, so the check and the later read, chmod or
 * chown concern the same file even if the path is replaced meanwhile.
 */
#include "daemon/browser_policy/policy_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.hpp"
#include "daemon/base/file_io.hpp"
#include "daemon/base/unique_fd.hpp"

namespace wm::policy_fs {

std::string parent_dir(std::string_view path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

int lstat_errno(const std::string& path, struct stat& st) {
    return ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
}

std::string read_regular(const std::string& path, bool follow) {
    // O_NONBLOCK: a FIFO planted at the path must not hang the pass.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (!follow) flags |= O_NOFOLLOW;
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) throw Error::os(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw Error::os(errno);
    if (!S_ISREG(st.st_mode)) throw Error::os(EINVAL);
    return read_to_end(fd.get());
}

void create_dirs(const std::string& dir, mode_t mode) {
    if (dir.empty()) return;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        throw Error::os(ENOTDIR);
    }
    if (errno != ENOENT) throw Error::os(errno);
    const std::string parent = parent_dir(dir);
    // Parents first, by recursion, until an existing directory is met: for "/a/b/c" with only "/a"
    // present, "/a/b" is made and then "/a/b/c".
    if (!parent.empty() && parent != dir) create_dirs(parent, mode);
    if (::mkdir(dir.c_str(), mode) != 0) {
        const int err = errno;
        // Someone else made it meanwhile: fine while it is a directory.
        if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
        throw Error::os(err);
    }
}

ReassertResult reassert_mode_and_owner(const std::string& path, mode_t mode) {
    ReassertResult result;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    if (!fd) return result;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return result;
    // The mask takes in the setuid, setgid and sticky bits too, so a stray one also counts as a
    // difference and is reset.
    if ((st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) result.mode_errno = errno;
    // Changing the owner needs root, so a process under another user skips it without recording an
    // error.
    if ((st.st_uid != 0 || st.st_gid != 0) && ::geteuid() == 0 && ::fchown(fd.get(), 0, 0) != 0)
        result.owner_errno = errno;
    return result;
}

std::optional<uint64_t> mtime_unix(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_mtim.tv_sec);
}

}  // namespace wm::policy_fs
