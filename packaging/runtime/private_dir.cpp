#include "private_dir.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace wm::runtime {
namespace {

// Another user who may write a directory without the sticky bit may rename what is in it, and
// put a tree of his own in its place under the same name.
bool open_to_others(const struct stat& st) {
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return true;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
}

std::optional<PrivateDir> make_in(const std::string& base, const std::string& prefix,
                                  std::string& error) {
    std::string pattern = base + "/" + prefix + "XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        error = "cannot create a directory in " + base + ": " + strerror(errno);
        return std::nullopt;
    }
    UniqueFd fd(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() ||
        (st.st_mode & 07777) != 0700) {
        error = "the directory " + pattern + " was changed while it was being created";
        return std::nullopt;
    }
    return PrivateDir{pattern, std::move(fd)};
}

// Whether `path` (absolute, without links) and each directory above it can be changed only by
// this user or root. False with the reason in `why`.
bool only_ours(const std::string& path, std::string& why) {
    std::vector<std::string> dirs{"/"};
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') dirs.push_back(path.substr(0, i));
    }
    for (const auto& dir : dirs) {
        struct stat st;
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            why = dir + " is not a directory";
            return false;
        }
        if (open_to_others(st)) {
            why = dir + " may be changed by other users";
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<PrivateDir> make_private_dir(const std::string& prefix, std::string& error) {
    const char* tmpdir = ::getenv("TMPDIR");
    const char* runtime_dir = ::getenv("XDG_RUNTIME_DIR");
    std::string first = tmpdir && *tmpdir ? tmpdir : "/tmp";
    std::string refused;
    for (const std::string& base : {first, std::string(runtime_dir ? runtime_dir : "")}) {
        if (base.empty()) continue;
        char resolved[PATH_MAX];
        std::string why;
        if (!::realpath(base.c_str(), resolved)) {
            why = base + ": " + strerror(errno);
        } else if (only_ours(resolved, why)) {
            return make_in(resolved, prefix, error);
        }
        if (refused.empty()) refused = why;
    }
    error = "no safe place for a private directory: " + refused +
            " (set TMPDIR to a directory of your own)";
    return std::nullopt;
}

}  // namespace wm::runtime
