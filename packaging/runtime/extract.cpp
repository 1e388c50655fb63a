/*
 * Copies the tree of a squashfs image into a directory, and deletes such trees again, working from
 * open directory descriptors. extract opens the destination and passes it to extract_into, which
 * walks the image and gives the entries that match the pattern to an Extraction. That object notes
 * what it creates, in order, so that undo can go backwards through the list after a stop. Stop
 * signals are polled between steps, not handled, so the caller must have them blocked beforehand.
 * An ordinary error ends the walk but leaves what was written; only a signal leads to undo.
 */
#include "extract.hpp"

// clang-format off
#include "squashfs.hpp"
// clang-format on

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "daemon/base/unique_fd.hpp"

namespace wm::runtime {
namespace {

// What an extraction must not hand on: a setuid or setgid program of the image's choosing, and
// files that every user may change.
constexpr mode_t kDroppedBits = S_ISUID | S_ISGID | S_IWOTH;

std::string errno_text() {
    return strerror(errno);
}

// The signal among SIGINT, SIGTERM and SIGHUP that is waiting (blocked) for this process, or 0.
int stop_requested() {
    // Only a blocked signal stays pending. Looking does not consume it: it keeps waiting until
    // take_signal removes it.
    sigset_t pending;
    if (::sigpending(&pending) != 0) return 0;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        if (sigismember(&pending, sig)) return sig;
    }
    return 0;
}

// Takes the waiting signal, so that it does not reach the process once it is unblocked.
void take_signal(int sig) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    // The zero timeout makes this a poll, which returns at once even when nothing is waiting.
    timespec none{0, 0};
    ::sigtimedwait(&set, nullptr, &none);
}

// What one extraction has written, relative to its root, in order, for removal when it stops.
struct Written {
    std::string path;
    bool dir = false;
};

// Opens the directory `rel` below `root`, one component at a time, refusing links and the names
// that lead upwards; with `made`, creates what is missing and notes it there.
UniqueFd open_dir_below(int root, const std::string& rel, std::vector<Written>* made) {
    // Walks on a duplicate, so that the caller's `root` stays open. An empty `rel` yields this
    // duplicate of the root itself.
    UniqueFd current(::dup(root));
    size_t start = 0;
    while (current && start < rel.size()) {
        // For "usr/bin": `end` is 3, giving "usr" and start 4; then no slash is found, `end`
        // becomes 7, giving "bin" and start 8, which ends the loop.
        size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        std::string name = rel.substr(start, end - start);
        start = end + 1;
        if (name.empty()) continue;
        if (name == "." || name == "..") {
            errno = EINVAL;
            return {};
        }
        if (made) {
            // A directory that already exists is accepted but not noted, so undo never removes one
            // that was there before. If the name belongs to a file or a link, the openat below
            // fails.
            if (::mkdirat(current.get(), name.c_str(), 0755) == 0) {
                // The noted path runs from the root ("usr/bin", not "bin"), because undo looks it
                // up from there.
                made->push_back({rel.substr(0, end), true});
            } else if (errno != EEXIST) {
                return {};
            }
        }
        current =
            UniqueFd(::openat(current.get(), name.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return current;
}

// Writes one entry per call below `root_` and remembers it. It borrows `fs` and `root`, which must
// stay open while it is in use. A nonzero `signal` after a false return tells a stop from an
// error.
class Extraction {
  public:
    Extraction(sqfs* fs, int root) : fs_(fs), root_(root) {}

    // False with the reason in `error`, or with `signal` set when a stop was asked for.
    bool write_entry(const std::string& path, sqfs_dir_entry* entry, std::string& error);
    // Removes what was written, last first.
    void undo();

    int signal = 0;

  private:
    bool write_file(sqfs_inode* inode, int dir, const std::string& path, const char* name,
                    mode_t mode, std::string& error);
    bool write_link(sqfs_inode* inode, int dir, const std::string& path, const char* name,
                    std::string& error);

    sqfs* fs_;
    int root_;
    std::vector<Written> written_;
};

bool Extraction::write_file(sqfs_inode* inode, int dir, const std::string& path, const char* name,
                            mode_t mode, std::string& error) {
    ::unlinkat(dir, name, 0);
    // The old entry was unlinked above, and O_EXCL insists on a new file, so nothing is written
    // through an existing link or into a file with other hard links. If a directory has the name,
    // this fails. Mode 0600 keeps the contents private until they are complete.
    UniqueFd out(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) {
        error = errno_text();
        return false;
    }
    // Noted before the first byte is written, so that a stop midway removes the partial file too.
    written_.push_back({path, false});
    std::vector<char> buf(1 << 20);
    uint64_t size = inode->xtra.reg.file_size;
    for (uint64_t at = 0; at < size;) {
        // Asked before each chunk, so that a large file does not hold up a stop for long.
        if ((signal = stop_requested()) != 0) return false;
        // A file of 2,500,000 bytes takes chunks of 1,048,576, 1,048,576 and 402,848. The call
        // below changes `chunk` to what it really read, and `at` advances by that; zero counts as
        // a failure, since the loop would otherwise never end.
        sqfs_off_t chunk = static_cast<sqfs_off_t>(std::min<uint64_t>(buf.size(), size - at));
        if (sqfs_read_range(fs_, inode, static_cast<sqfs_off_t>(at), &chunk, buf.data()) !=
                SQFS_OK ||
            chunk <= 0) {
            error = "cannot read it from the image";
            return false;
        }
        // write may accept only part of the buffer; the rest is offered again.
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
    // Unlike the mode given to openat, this one is not reduced by the umask. For example, 04777 in
    // the image becomes 0775.
    if (::fchmod(out.get(), mode & ~kDroppedBits) != 0) {
        error = errno_text();
        return false;
    }
    return true;
}

bool Extraction::write_link(sqfs_inode* inode, int dir, const std::string& path, const char* name,
                            std::string& error) {
    // `symlink_size` does not count the terminating null that symlinkat needs, hence one more
    // byte.
    std::vector<char> target(inode->xtra.symlink_size + 1);
    size_t size = target.size();
    if (sqfs_readlink(fs_, inode, target.data(), &size) != SQFS_OK) {
        error = "cannot read it from the image";
        return false;
    }
    ::unlinkat(dir, name, 0);
    // The target is stored as the image has it, even if it points elsewhere. Later entries are not
    // led astray by it, because open_dir_below refuses to pass through links.
    if (::symlinkat(target.data(), dir, name) != 0) {
        error = errno_text();
        return false;
    }
    written_.push_back({path, false});
    return true;
}

bool Extraction::write_entry(const std::string& path, sqfs_dir_entry* entry, std::string& error) {
    if ((signal = stop_requested()) != 0) return false;
    sqfs_inode inode;
    if (sqfs_inode_get(fs_, &inode, sqfs_dentry_inode(entry)) != SQFS_OK) {
        error = "cannot read it from the image";
        return false;
    }
    size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // open_dir_below checks only the components of the parent, so the last one needs its own
    // check: "a/.." splits into "a" and "..".
    if (name.empty() || name == "." || name == "..") {
        error = "not a name a file can have here";
        return false;
    }
    // Creates missing parents, because a pattern can select a file without selecting the
    // directories above it. Those get 0755, less the umask, not the image's mode.
    UniqueFd dir = open_dir_below(root_, parent, &written_);
    if (!dir) {
        error = errno_text();
        return false;
    }
    mode_t mode = inode.base.mode & 07777;
    switch (sqfs_dentry_mode(entry) & S_IFMT) {
        case S_IFDIR: {
            UniqueFd made = open_dir_below(root_, path, &written_);
            // The owner keeps full access whatever the image says, so 0555 becomes 0755; otherwise
            // the entries that follow could not be written into the directory, nor removed later.
            if (!made || ::fchmod(made.get(), (mode | S_IRWXU) & ~kDroppedBits) != 0) {
                error = errno_text();
                return false;
            }
            return true;
        }
        case S_IFREG:
            return write_file(&inode, dir.get(), path, name.c_str(), mode, error);
        case S_IFLNK:
            return write_link(&inode, dir.get(), path, name.c_str(), error);
        default:
            return true;  // devices, pipes and sockets have no place in an application's tree
    }
}

void Extraction::undo() {
    // Best effort: a failed step is passed over. A directory that meanwhile holds something not
    // written here is not empty, so its removal fails and it stays.
    for (auto it = written_.rbegin(); it != written_.rend(); ++it) {
        size_t slash = it->path.rfind('/');
        std::string parent = slash == std::string::npos ? "" : it->path.substr(0, slash);
        std::string name = slash == std::string::npos ? it->path : it->path.substr(slash + 1);
        UniqueFd dir = open_dir_below(root_, parent, nullptr);
        if (!dir) continue;
        // Last written first: what this run wrote inside a directory is gone before it.
        ::unlinkat(dir.get(), name.c_str(), it->dir ? AT_REMOVEDIR : 0);
    }
    written_.clear();
}

// Removes the entries of `dir`, whose file system is `dev`, depth first.
void remove_below(int dir, dev_t dev) {
    // closedir closes the descriptor under the stream, so the stream gets a duplicate; `dir` is
    // still needed for the calls after it.
    UniqueFd listing(::dup(dir));
    DIR* stream = listing ? ::fdopendir(listing.get()) : nullptr;
    if (!stream) return;
    // The stream owns the descriptor from here on; without the release it would be closed twice.
    listing.release();
    // All names are gathered first, so that no directory is changed while it is being read and no
    // stream stays open during the recursion.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(stream)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(stream);
    for (const auto& name : names) {
        struct stat st;
        // A link is judged as itself and unlinked; what it points to is not touched.
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (st.st_dev != dev) continue;  // a mount inside: not ours to empty
            UniqueFd inside(
                ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!inside) continue;
            remove_below(inside.get(), dev);
            ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
        } else {
            ::unlinkat(dir, name.c_str(), 0);
        }
    }
}

}  // namespace

ExtractOutcome extract_into(const ImageFile& image, int root, const std::string& shown,
                            const ExtractOptions& options) {
    ExtractOutcome outcome;
    sqfs fs;
    if (sqfs_open_image(&fs, image.path.c_str(), image.payload_offset) != SQFS_OK) {
        outcome.error = "cannot read the filesystem in " + image.path;
        return outcome;
    }
    Extraction extraction(&fs, root);
    sqfs_traverse walk;
    bool ok = sqfs_traverse_open(&walk, &fs, sqfs_inode_root(&fs)) == SQFS_OK;
    if (ok) {
        sqfs_err err = SQFS_OK;
        // False means either the end or an error; `err`, checked after the loop, tells which.
        while (ok && sqfs_traverse_next(&walk, &err)) {
            // The walk reports a directory again when leaving it; it was written on the way in.
            if (walk.dir_end) continue;
            std::string path = walk.path;
            if (!options.pattern.empty() && ::fnmatch(options.pattern.c_str(), walk.path, 0) != 0) {
                continue;
            }
            std::string why;
            if (!extraction.write_entry(path, &walk.entry, why)) {
                if (!extraction.signal) outcome.error = shown + "/" + path + ": " + why;
                ok = false;
            } else if (options.list) {
                ::printf("%s/%s\n", shown.c_str(), path.c_str());
            }
        }
        if (ok && err != SQFS_OK) ok = false;
        sqfs_traverse_close(&walk);
    }
    if (!ok && outcome.error.empty() && !extraction.signal) {
        outcome.error = "cannot read the filesystem in " + image.path;
    }
    sqfs_destroy(&fs);
    sqfs_fd_close(fs.fd);  // the library leaves its descriptor open
    ::fflush(stdout);
    if (extraction.signal) {
        // Consumed here, the signal is from now on known to the caller only through
        // `outcome.signal`.
        take_signal(extraction.signal);
        extraction.undo();
        outcome.signal = extraction.signal;
    }
    outcome.ok = ok;
    return outcome;
}

ExtractOutcome extract(const ImageFile& image, const std::string& dest,
                       const ExtractOptions& options) {
    ExtractOutcome outcome;
    bool made = ::mkdir(dest.c_str(), 0755) == 0;
    if (!made && errno != EEXIST) {
        outcome.error = dest + ": " + errno_text();
        return outcome;
    }
    UniqueFd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) {
        outcome.error = dest + ": " + errno_text();
        return outcome;
    }
    outcome = extract_into(image, root.get(), dest, options);
    // undo has emptied the directory of this run's files. One that existed before the call is
    // kept.
    if (outcome.signal && made) ::rmdir(dest.c_str());
    return outcome;
}

void remove_contents(int dir) {
    struct stat st;
    if (::fstat(dir, &st) == 0) remove_below(dir, st.st_dev);
}

void remove_tree(const std::string& path) {
    UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return;
    remove_contents(dir.get());
    dir.reset();
    ::rmdir(path.c_str());
}

}  // namespace wm::runtime
