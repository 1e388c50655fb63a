#include "janitor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "extract.hpp"
#include "squash_mount.hpp"

namespace wm::runtime {
namespace {

// How long a mount point may stay busy once it has been detached.
constexpr int kMountWaitMs = 10000;
constexpr int kRetryMs = 50;

// The FUSE connection died with the runtime, but its mount stays in the table: fusermount3's own
// auto_unmount cannot look into another user's mount as root and so leaves it.
void remove_mount_point(const std::string& path) {
    if (::rmdir(path.c_str()) == 0 || errno != EBUSY) return;
    detach_mount(path);
    for (int waited = 0; waited <= kMountWaitMs; waited += kRetryMs) {
        if (::rmdir(path.c_str()) == 0 || errno != EBUSY) return;
        timespec pause{0, kRetryMs * 1000000L};
        ::nanosleep(&pause, nullptr);
    }
}

[[noreturn]] void watch(int alive, const std::string& path, Janitor::Kind kind) {
    ::setsid();  // out of the terminal's process group: its Ctrl-C is not for this one
    if (alive < 3) alive = ::fcntl(alive, F_DUPFD, 3);  // the caller had closed its standard files
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd)
        ::dup2(null, fd);
    constexpr int keep = 3;
    if (alive != keep) ::dup2(alive, keep);
    ::close_range(keep + 1, ~0u, 0);
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_UNBLOCK, &all, nullptr);
    signal(SIGHUP, SIG_IGN);
    char byte;
    ssize_t got;
    do {
        got = ::read(keep, &byte, 1);
    } while (got < 0 && errno == EINTR);
    if (kind == Janitor::Kind::mount_point) {
        remove_mount_point(path);
    } else {
        remove_tree(path);
    }
    ::_exit(0);
}

}  // namespace

void Janitor::start(const std::string& path, Kind kind) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    pid_t pid = ::fork();
    if (pid < 0) return;
    if (pid == 0) {
        write_end.reset();
        watch(read_end.release(), path, kind);
    }
    alive_ = std::move(write_end);
}

}  // namespace wm::runtime
