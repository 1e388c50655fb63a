/*
 * Runs the program as a child and relays signals to it, taking them synchronously with sigwaitinfo
 * instead of through handlers. block_forwarded_signals must come first, before any thread starts,
 * or a signal could act on this process directly.
 */
#include "launch.hpp"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace wm::runtime {
namespace {

sigset_t forwarded_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD}) {
        sigaddset(&set, sig);
    }
    return set;
}

int status_of(int wait_status) {
    // Follows the shell's convention: an end by SIGTERM (15) gives 143.
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return WEXITSTATUS(wait_status);
}

}  // namespace

void block_forwarded_signals() {
    sigset_t set = forwarded_signals();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

int run_and_wait(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // Built before the fork, because the child must not allocate memory.
    std::string failed = "wrenmoore-appimage: cannot run " + argv[0] + ": ";
    pid_t parent = ::getpid();
    sigset_t set = forwarded_signals();

    pid_t child = ::fork();
    if (child < 0) {
        ::fprintf(stderr, "%s%s\n", failed.c_str(), strerror(errno));
        return 127;
    }
    if (child == 0) {
        // Only async-signal-safe calls here: another thread serves the mount.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have died before prctl took effect; no signal would come then.
        if (::getppid() != parent) ::_exit(128 + SIGTERM);
        // The blocked mask survives execv, so the program would otherwise start deaf to these
        // signals.
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        ::execv(args[0], args.data());
        const char* why = strerror(errno);
        [[maybe_unused]] auto a = ::write(STDERR_FILENO, failed.data(), failed.size());
        [[maybe_unused]] auto b = ::write(STDERR_FILENO, why, strlen(why));
        [[maybe_unused]] auto c = ::write(STDERR_FILENO, "\n", 1);
        ::_exit(127);
    }

    for (;;) {
        siginfo_t info;
        if (::sigwaitinfo(&set, &info) < 0) continue;
        if (info.si_signo == SIGCHLD) {
            int status;
            // SIGCHLD also arrives when the child merely stops or continues; waitpid then returns
            // 0 and the wait goes on.
            if (::waitpid(child, &status, WNOHANG) == child) return status_of(status);
            continue;
        }
        // A terminal's keys reach the whole process group, the program included: only what
        // another process sent to this one alone is passed on.
        if (info.si_code != SI_KERNEL) ::kill(child, info.si_signo);
    }
}

void wait_for_stop_signal() {
    sigset_t set = forwarded_signals();
    sigdelset(&set, SIGCHLD);
    int sig = 0;
    sigwait(&set, &sig);
}

}  // namespace wm::runtime
