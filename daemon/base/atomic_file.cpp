#include "daemon/base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.hpp"
#include "daemon/base/file_io.hpp"
#include "daemon/base/log.hpp"
#include "daemon/base/unique_fd.hpp"

namespace wm {

namespace {

constexpr std::string_view temp_suffix = ".wrenmoore.tmp";

}  // namespace

std::string atomic_temp_path(std::string_view path) {
    std::string tmp(path);
    tmp += temp_suffix;
    return tmp;
}

void write_file_atomic(std::string_view path_view, std::string_view bytes, mode_t mode) {
    const std::string path(path_view);
    const std::string tmp = atomic_temp_path(path);

    // Not exclusive: a temporary file left by an earlier failed write is truncated and reused.
    // O_NOFOLLOW: a link planted under the temporary name must not redirect a root write.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd) throw Error::last_os("opening " + tmp);

    try {
        write_all(fd.get(), bytes);
    } catch (Error& e) {
        e.context("writing " + tmp);
        throw;
    }
    with_context("fsync " + tmp, [&] { fsync_retrying(fd.get()); });

    if (::rename(tmp.c_str(), path.c_str()) != 0) throw Error::last_os("renaming over " + path);

    // The mode is set after the rename, on the file just put in place; this also corrects a
    // reused temporary file and the bits the creation mask took away. Through the descriptor,
    // so that nothing swapped in under the name meanwhile can be changed.
    if (::fchmod(fd.get(), mode & 07777) != 0) throw Error::last_os("setting mode on " + path);
    fd.reset();

    fsync_parent_dir(path);
}

void fsync_parent_dir(std::string_view path) noexcept {
    try {
        const size_t slash = path.rfind('/');
        if (slash == std::string_view::npos) return;
        const std::string dir = slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
        UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) throw Error::last_os("opening " + dir);
        with_context("fsync " + dir, [&] { fsync_retrying(fd.get()); });
    } catch (const Error& e) {
        WM_DEBUG("wrenmoored::hosts", "best-effort parent-dir fsync failed", log::field("e", e));
    } catch (...) {
        // Out of memory building the path: the flush was only best effort.
    }
}

}  // namespace wm
