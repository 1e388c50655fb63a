#include "gui/services/timed_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace wm::gui {
namespace {

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

// Owns a started child: unless it was reaped, it is killed with its group and reaped on scope
// exit, so no path leaves a zombie or a runaway probe behind.
class Child {
  public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() {
        if (reaped_) return;
        ::kill(-pid_, SIGKILL);
        wait();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Reaps the child (blocking) and tells whether it exited with status 0.
    bool wait() {
        int status = 0;
        pid_t got;
        do {
            got = ::waitpid(pid_, &status, 0);
        } while (got < 0 && errno == EINTR);
        reaped_ = true;
        return got == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

  private:
    pid_t pid_;
    bool reaped_ = false;
};

using Clock = std::chrono::steady_clock;

// Rounded up, so that the limit is never cut short by a fraction of a millisecond.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

std::optional<std::string> run_with_limit(const std::vector<std::string>& argv,
                                          std::chrono::milliseconds limit) {
    if (argv.empty()) return std::nullopt;
    const Clock::time_point deadline = Clock::now() + limit;

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    Fd out_read(fds[0]), out_write(fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Default signal handling whatever the toolkit set here, and a process group of its own so
    // that the kill at the limit reaches whatever it started.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    out_write.reset();
    if (rc != 0) return std::nullopt;
    Child child(pid);
    Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (exited.get() < 0) return std::nullopt;

    // Read until the child has exited and its output is drained, or the limit passes. Once it
    // has exited, only what is already in the pipe counts: something it left behind may hold
    // the pipe open.
    std::string out;
    bool output_open = true, running = true;
    while (output_open || running) {
        int wait_ms = 0;
        if (running) {
            wait_ms = remaining_ms(deadline);
            if (wait_ms == 0) return std::nullopt;  // the child's guard kills it
        }
        pollfd polled[2] = {{output_open ? out_read.get() : -1, POLLIN, 0},
                            {running ? exited.get() : -1, POLLIN, 0}};
        const int n = ::poll(polled, 2, wait_ms);
        if (n < 0 && errno != EINTR) return std::nullopt;
        if (n == 0 && !running) break;
        if (n <= 0) continue;
        if (polled[1].revents) running = false;
        if (polled[0].revents) {
            char buf[4096];
            const ssize_t got = ::read(out_read.get(), buf, sizeof buf);
            if (got > 0) {
                out.append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                output_open = false;
            }
        }
    }
    if (!child.wait()) return std::nullopt;
    return out;
}

}  // namespace wm::gui
