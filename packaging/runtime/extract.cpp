#include "extract.hpp"

// clang-format off
#include "squashfs.hpp"
// clang-format on

#include <fcntl.h>
#include <fnmatch.h>
#include <ftw.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "daemon/base/unique_fd.hpp"

namespace wm::runtime {
namespace {

std::string errno_text() {
    return strerror(errno);
}

// Opens (creating when missing) the directory `rel` below `root`, one component at a time,
// refusing links and the names that lead upwards.
UniqueFd open_dir_below(int root, const std::string& rel) {
    UniqueFd current(::dup(root));
    size_t start = 0;
    while (current && start < rel.size()) {
        size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        std::string name = rel.substr(start, end - start);
        start = end + 1;
        if (name.empty()) continue;
        if (name == "." || name == "..") {
            errno = EINVAL;
            return {};
        }
        if (::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return {};
        current =
            UniqueFd(::openat(current.get(), name.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return current;
}

bool write_file(sqfs* fs, sqfs_inode* inode, int dir, const char* name, mode_t mode,
                std::string& error) {
    ::unlinkat(dir, name, 0);
    UniqueFd out(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) {
        error = errno_text();
        return false;
    }
    std::vector<char> buf(1 << 20);
    uint64_t size = inode->xtra.reg.file_size;
    for (uint64_t at = 0; at < size;) {
        sqfs_off_t chunk = static_cast<sqfs_off_t>(std::min<uint64_t>(buf.size(), size - at));
        if (sqfs_read_range(fs, inode, static_cast<sqfs_off_t>(at), &chunk, buf.data()) !=
                SQFS_OK ||
            chunk <= 0) {
            error = "cannot read it from the image";
            return false;
        }
        for (sqfs_off_t done = 0; done < chunk;) {
            ssize_t wrote =
                ::write(out.get(), buf.data() + done, static_cast<size_t>(chunk - done));
            if (wrote < 0) {
                error = errno_text();
                return false;
            }
            done += wrote;
        }
        at += static_cast<uint64_t>(chunk);
    }
    if (::fchmod(out.get(), mode) != 0) {
        error = errno_text();
        return false;
    }
    return true;
}

bool write_link(sqfs* fs, sqfs_inode* inode, int dir, const char* name, std::string& error) {
    std::vector<char> target(inode->xtra.symlink_size + 1);
    size_t size = target.size();
    if (sqfs_readlink(fs, inode, target.data(), &size) != SQFS_OK) {
        error = "cannot read it from the image";
        return false;
    }
    ::unlinkat(dir, name, 0);
    if (::symlinkat(target.data(), dir, name) != 0) {
        error = errno_text();
        return false;
    }
    return true;
}

bool write_entry(sqfs* fs, const std::string& path, sqfs_dir_entry* entry, int root,
                 std::string& error) {
    sqfs_inode inode;
    if (sqfs_inode_get(fs, &inode, sqfs_dentry_inode(entry)) != SQFS_OK) {
        error = "cannot read it from the image";
        return false;
    }
    size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        error = "not a name a file can have here";
        return false;
    }
    UniqueFd dir = open_dir_below(root, parent);
    if (!dir) {
        error = errno_text();
        return false;
    }
    mode_t mode = inode.base.mode & 07777;
    switch (sqfs_dentry_mode(entry) & S_IFMT) {
        case S_IFDIR: {
            UniqueFd made = open_dir_below(dir.get(), name);
            if (!made || ::fchmod(made.get(), mode | S_IRWXU) != 0) {
                error = errno_text();
                return false;
            }
            return true;
        }
        case S_IFREG:
            return write_file(fs, &inode, dir.get(), name.c_str(), mode, error);
        case S_IFLNK:
            return write_link(fs, &inode, dir.get(), name.c_str(), error);
        default:
            return true;  // devices, pipes and sockets have no place in an application's tree
    }
}

}  // namespace

bool extract(const ImageFile& image, const std::string& dest, const ExtractOptions& options,
             std::string& error) {
    sqfs fs;
    if (sqfs_open_image(&fs, image.path.c_str(), image.payload_offset) != SQFS_OK) {
        error = "cannot read the filesystem in " + image.path;
        return false;
    }
    UniqueFd root;
    if (::mkdir(dest.c_str(), 0755) != 0 && errno != EEXIST) {
        error = dest + ": " + errno_text();
    } else if (!(root = UniqueFd(::open(dest.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)))) {
        error = dest + ": " + errno_text();
    }
    sqfs_traverse walk;
    bool ok = error.empty() && sqfs_traverse_open(&walk, &fs, sqfs_inode_root(&fs)) == SQFS_OK;
    if (ok) {
        sqfs_err err = SQFS_OK;
        while (ok && sqfs_traverse_next(&walk, &err)) {
            if (walk.dir_end) continue;
            std::string path = walk.path;
            if (!options.pattern.empty() && ::fnmatch(options.pattern.c_str(), walk.path, 0) != 0) {
                continue;
            }
            std::string why;
            if (!write_entry(&fs, path, &walk.entry, root.get(), why)) {
                error = dest + "/" + path + ": " + why;
                ok = false;
            } else if (options.list) {
                ::printf("%s/%s\n", dest.c_str(), path.c_str());
            }
        }
        if (ok && err != SQFS_OK) {
            error = "cannot read the filesystem in " + image.path;
            ok = false;
        }
        sqfs_traverse_close(&walk);
    } else if (error.empty()) {
        error = "cannot read the filesystem in " + image.path;
    }
    sqfs_destroy(&fs);
    sqfs_fd_close(fs.fd);  // the library leaves its descriptor open
    ::fflush(stdout);
    return ok;
}

void remove_tree(const std::string& path) {
    ::nftw(
        path.c_str(),
        [](const char* entry, const struct stat*, int type, FTW*) {
            if (type == FTW_DP) {
                ::rmdir(entry);
            } else {
                ::unlink(entry);
            }
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

}  // namespace wm::runtime
