/*
 * Starts a child with posix_spawnp, collects what it writes to standard output and error, and
 * reports how it ended. The pipe ends sit in closing wrappers, so early returns leak no
 * descriptor. The order in run_child matters: the parent drops its write ends after the spawn,
 * drains both pipes, and only then waits for the child. The call blocks throughout and has no time
 * limit.
 */
#include "gui/services/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace wm::gui {
namespace {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.fd = fds[0];
    write_end.fd = fds[1];
    return true;
}

// Reads both pipes to their end without letting one fill up while the other is waited on.
void drain(Fd& out_fd, Fd& err_fd, std::string& out, std::string& err) {
    char buf[8192];
    while (out_fd.fd >= 0 || err_fd.fd >= 0) {
        // poll skips negative descriptors and leaves their revents at 0, so a pipe already closed
        // drops out while the other is still waited on.
        pollfd fds[2] = {{out_fd.fd, POLLIN, 0}, {err_fd.fd, POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            Fd& fd = i == 0 ? out_fd : err_fd;
            std::string& sink = i == 0 ? out : err;
            // A hang-up sets revents without being asked for; read then returns 0 once the
            // buffered bytes are gone, which closes this end.
            ssize_t got = ::read(fd.fd, buf, sizeof buf);
            if (got > 0) {
                sink.append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                fd.reset();
            }
        }
    }
}

}  // namespace

ChildOutcome run_child(const std::vector<std::string>& argv) {
    ChildOutcome outcome;
    if (argv.empty()) {
        outcome.start_error = std::strerror(EINVAL);
        return outcome;
    }
    Fd out_r, out_w, err_r, err_w;
    if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) {
        outcome.start_error = std::strerror(errno);
        return outcome;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling whatever the toolkit changed in this process.
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // While this process held a write end, that pipe would never report its end and drain would
    // not return.
    out_w.reset();
    err_w.reset();
    // posix_spawnp returns its error number instead of setting errno, and there is then no child
    // to reap.
    if (rc != 0) {
        outcome.start_error = std::strerror(rc);
        return outcome;
    }

    // Waiting first could hang, because a child blocked on a full pipe never exits.
    drain(out_r, err_r, outcome.out, outcome.err);

    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        outcome.start_error = std::strerror(errno);
        return outcome;
    }
    // A child that calls exit(97) yields exit_code 97. One killed by a signal leaves exit_code at
    // 0, so signaled has to be looked at as well.
    if (WIFSIGNALED(status)) {
        outcome.signaled = true;
    } else {
        outcome.exit_code = WEXITSTATUS(status);
    }
    return outcome;
}

}  // namespace wm::gui
