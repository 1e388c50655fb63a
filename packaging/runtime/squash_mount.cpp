#include "squash_mount.hpp"

// clang-format off
#include "squashfs.hpp"
// clang-format on

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <thread>

#include "daemon/base/unique_fd.hpp"

namespace wm::runtime {
namespace {

// Interrupts the serving thread's read of the device so that it sees the session's end. Ignored
// by default, so a stray one harms no program this process runs.
constexpr int kWakeSignal = SIGURG;
constexpr long kWakeRetryNs = 1000000;

void on_wake(int) {}

void install_wake_handler() {
    struct sigaction action {};
    action.sa_handler = on_wake;  // no SA_RESTART: the read must fail with EINTR
    sigemptyset(&action.sa_mask);
    ::sigaction(kWakeSignal, &action, nullptr);
}

// libfuse runs fusermount3 from its own directory first, then from the search path.
bool fusermount_found() {
    if (::access("/usr/bin/fusermount3", X_OK) == 0) return true;
    const char* path = ::getenv("PATH");
    std::string dirs = path ? path : "";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && ::access((dir + "/fusermount3").c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

std::set<int> open_fds() {
    std::set<int> fds;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') fds.insert(std::atoi(entry->d_name));
        }
        ::closedir(dir);
    }
    return fds;
}

// The descriptors libfuse opened (the device, the socket to fusermount3's watcher) must not
// reach the program: held by it, they would keep the mount alive after this process is gone.
void keep_from_children(const std::set<int>& before) {
    for (int fd : open_fds()) {
        if (!before.count(fd)) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
}

// Standard error sent into memory while libfuse and fusermount3 mount, so that a failure ends
// in one message of ours with their words as its reason.
class StderrCapture {
  public:
    StderrCapture() : saved_(::dup(STDERR_FILENO)), sink_(::memfd_create("fuse-mount", 0)) {
        if (saved_ && sink_) ::dup2(sink_.get(), STDERR_FILENO);
    }
    ~StderrCapture() { restore(); }

    // Restores standard error; what was written meanwhile, its lines joined with "; ".
    std::string restore() {
        std::string text;
        if (!saved_ || !sink_) return text;
        ::dup2(saved_.get(), STDERR_FILENO);
        saved_.reset();
        char buf[1024];
        ssize_t got;
        off_t at = 0;
        while ((got = ::pread(sink_.get(), buf, sizeof buf, at)) > 0) {
            text.append(buf, static_cast<size_t>(got));
            at += got;
        }
        sink_.reset();
        std::string joined;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            if (!line.empty()) joined += (joined.empty() ? "" : "; ") + line;
            start = end + 1;
        }
        return joined;
    }

  private:
    UniqueFd saved_;
    UniqueFd sink_;
};

fuse_lowlevel_ops squashfs_ops() {
    fuse_lowlevel_ops ops{};
    ops.lookup = sqfs_ll_op_lookup;
    ops.forget = sqfs_ll_op_forget;
    ops.getattr = sqfs_ll_op_getattr;
    ops.readlink = sqfs_ll_op_readlink;
    ops.open = sqfs_ll_op_open;
    ops.read = sqfs_ll_op_read;
    ops.release = sqfs_ll_op_release;
    ops.opendir = sqfs_ll_op_opendir;
    ops.readdir = sqfs_ll_op_readdir;
    ops.releasedir = sqfs_ll_op_releasedir;
    ops.statfs = stfs_ll_op_statfs;
    ops.create = sqfs_ll_op_create;
    ops.listxattr = sqfs_ll_op_listxattr;
    ops.getxattr = sqfs_ll_op_getxattr;
    return ops;
}

}  // namespace

std::string fuse_unmount_impossible() {
    if (::geteuid() == 0 || ::access("/etc/mtab", R_OK) == 0) return {};
    return "there is no /etc/mtab, without which fusermount3 cannot unmount a user's mount";
}

void detach_mount(const std::string& path) {
    if (::geteuid() == 0) {
        ::umount2(path.c_str(), MNT_DETACH);
        return;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp("fusermount3", "fusermount3", "-u", "-z", "-q", "--", path.c_str(), nullptr);
        ::_exit(127);
    }
    int status;
    if (pid > 0) ::waitpid(pid, &status, 0);
}

std::string fuse_missing() {
    struct stat st;
    if (::stat("/dev/fuse", &st) != 0 || !S_ISCHR(st.st_mode)) return "there is no /dev/fuse";
    UniqueFd device(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
    if (!device) return std::string("/dev/fuse cannot be opened: ") + strerror(errno);
    if (!fusermount_found()) return "fusermount3 is not installed";
    return {};
}

bool SquashMount::open(const ImageFile& image, std::string& error) {
    StderrCapture capture;
    ll_ = sqfs_ll_open(image.path.c_str(), image.payload_offset);
    std::string reason = capture.restore();
    if (!ll_) {
        error =
            "cannot read the filesystem in " + image.path + (reason.empty() ? "" : ": ") + reason;
        return false;
    }
    ::fcntl(ll_->fs.fd, F_SETFD, FD_CLOEXEC);
    return true;
}

bool SquashMount::mount(const std::string& dir, std::string& error) {
    auto before = open_fds();
    StderrCapture capture;
    const char* argv[] = {"wrenmoore-appimage", "-o",
                          "ro,nodev,nosuid,auto_unmount,fsname=wrenmoore,subtype=wrenmoore"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    auto ops = squashfs_ops();
    session_ = fuse_session_new(&args, &ops, sizeof ops, ll_);
    if (!session_ || fuse_session_mount(session_, dir.c_str()) != 0) {
        if (session_) fuse_session_destroy(session_);
        session_ = nullptr;
        error = capture.restore();
        if (error.empty()) error = "the FUSE mount failed";
        return false;
    }
    capture.restore();
    keep_from_children(before);
    dir_ = dir;
    install_wake_handler();
    served_.store(false);
    server_ = std::thread([this] {
        fuse_session_loop(session_);
        served_.store(true);
    });
    return true;
}

// Only once the thread has left the loop may the device be closed: libfuse reports a read or
// reply on a closed device with perror, on a standard error that belongs to the user.
void SquashMount::stop_serving() {
    fuse_session_exit(session_);
    // The thread may be between its check of the session's end and its read: wake it until it
    // has left the loop.
    while (!served_.load()) {
        ::pthread_kill(server_.native_handle(), kWakeSignal);
        timespec pause{0, kWakeRetryNs};
        ::nanosleep(&pause, nullptr);
    }
    server_.join();
}

void SquashMount::unmount() {
    if (!session_) return;
    stop_serving();
    // Closing the device ends the connection first, so that detaching waits on no request.
    fuse_session_destroy(session_);
    session_ = nullptr;
    detach_mount(dir_);
}

}  // namespace wm::runtime
