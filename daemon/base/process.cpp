/*
 * Starts child processes with posix_spawn, feeds their standard input, collects their output and
 * reaps them. Child::spawn wires each stream to a pipe or to /dev/null; write_stdin and wait then
 * both go through drain_ready, which polls the pipes so that neither side stalls on a full one. A
 * Child owns its process until wait has reaped it, and destroying it earlier kills the process.
 * The run function strings these steps together, while with_time_limit and missing_program form a
 * pair around the timeout tool.
 */
#include "daemon/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/error.hpp"

extern char** environ;

namespace wm::process {

namespace {

// Beyond this much output per stream the rest is read and dropped: the daemon's tools print
// a few lines, and a runaway child must not grow the daemon without bound.
constexpr size_t max_captured_bytes = 4 * 1024 * 1024;

// Moves a descriptor to 3 or above, so that placing it on 0, 1 or 2 in the child can neither
// clobber another of the child's streams nor keep its close-on-exec flag.
UniqueFd above_standard_streams(UniqueFd fd) {
    if (fd.get() > 2) return fd;
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) throw Error::last_os();
    // The duplicate has the lowest free number from 3 up; the original is closed when `fd` goes
    // out of scope.
    return UniqueFd(moved);
}

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

Pipe make_pipe() {
    int fds[2];
    // Close-on-exec keeps these ends out of other children spawned meanwhile. A stray copy of a
    // write end would hold back end-of-file from the reader. The copies dup2 makes on 0, 1 and 2
    // do not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw Error::last_os();
    Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
    pipe.read_end = above_standard_streams(std::move(pipe.read_end));
    pipe.write_end = above_standard_streams(std::move(pipe.write_end));
    return pipe;
}

class FileActions {
  public:
    FileActions() {
        // The posix_spawn family returns its error code instead of setting errno, hence
        // Error::os(rc) here and below.
        if (int rc = ::posix_spawn_file_actions_init(&actions_); rc != 0) throw Error::os(rc);
    }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    void dup_onto(int fd, int target) {
        if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, fd, target); rc != 0)
            throw Error::os(rc);
    }
    void open_null_onto(int target) {
        const int flags = target == 0 ? O_RDONLY : O_WRONLY;
        if (int rc = ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", flags, 0);
            rc != 0)
            throw Error::os(rc);
    }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

// The child starts with no blocked signal and every disposition at its default, whatever the
// spawning thread has blocked or the daemon has ignored (SIGPIPE above all).
class SpawnAttributes {
  public:
    SpawnAttributes() {
        if (int rc = ::posix_spawnattr_init(&attr_); rc != 0) throw Error::os(rc);
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        // The dispositions of SIGKILL and SIGSTOP cannot be changed, so they are left out of the
        // set to reset.
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        ::posix_spawnattr_setsigmask(&attr_, &none);
        ::posix_spawnattr_setsigdefault(&attr_, &all);
        ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const { return &attr_; }

  private:
    posix_spawnattr_t attr_;
};

// Blocks SIGPIPE in the calling thread while it writes to a child, so that a child that has
// gone away gives EPIPE instead of ending the daemon. A SIGPIPE raised by those writes is
// consumed before the mask is restored.
class SigpipeBlock {
  public:
    SigpipeBlock() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        // SIGPIPE does not queue: one already pending merges with any raised later. Remembering it
        // here keeps the destructor from consuming a signal that these writes did not cause.
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
    }
    ~SigpipeBlock() {
        if (raised_ && !was_pending_) {
            // A zero timeout takes the pending signal without waiting for one. This has to come
            // before the old mask is restored, or the signal would be delivered at that moment.
            const timespec no_wait{};
            while (::sigtimedwait(&set_, nullptr, &no_wait) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;
    void note_broken_pipe() { raised_ = true; }

  private:
    sigset_t set_;
    sigset_t old_;
    bool was_pending_ = false;
    bool raised_ = false;
};

// Fills the buffer exactly to the limit: with 10 bytes of room left, a chunk of 16384 contributes
// 10. The caller has already read the chunk, so the child's pipe keeps emptying even when nothing
// more is stored.
void append_capped(std::string& buffer, const char* data, size_t size) {
    if (buffer.size() >= max_captured_bytes) return;
    buffer.append(data, std::min(size, max_captured_bytes - buffer.size()));
}

}  // namespace

// For 5 seconds, "/bin/x" and one argument "a" the command is /usr/bin/timeout --kill-after=2 5
// /bin/x a. The program thus sits at args[2], where missing_program looks for it; another option
// in front would shift it.
Command with_time_limit(unsigned seconds, std::string program, std::vector<std::string> args) {
    Command command{"/usr/bin/timeout", {"--kill-after=2", std::to_string(seconds)}};
    command.args.push_back(std::move(program));
    for (auto& arg : args)
        command.args.push_back(std::move(arg));
    return command;
}

std::optional<std::string> missing_program(const Command& command, const ExitStatus& status) {
    // The tool's own status for a program it cannot find (126 is one it found but cannot run).
    constexpr int kToolNotFound = 127;
    if (command.program != "/usr/bin/timeout" || command.args.size() < 3) return std::nullopt;
    if (!status.exited_with(kToolNotFound)) return std::nullopt;
    const std::string& program = command.args[2];
    struct stat st {};
    // A program that exists may itself have exited with 127, so only one that stat cannot find is
    // reported as missing.
    if (::stat(program.c_str(), &st) == 0) return std::nullopt;
    return program;
}

Error program_not_found(std::string_view program) {
    return Error(std::string(program) + " not found", ErrorKind::Os, ENOENT);
}

// Recognises what program_not_found builds, even under added context. The message ending tells it
// apart from other ENOENT errors, such as a failed open, so the wording in both functions has to
// change together.
bool is_program_not_found(const Error& error) {
    for (const ErrorLink& link : error.chain())
        if (link.kind == ErrorKind::Os && link.os_code == ENOENT &&
            link.message.ends_with(" not found"))
            return true;
    return false;
}

ExitStatus ExitStatus::from_wait_status(int status) {
    if (WIFSIGNALED(status)) return ExitStatus{Kind::Signaled, WTERMSIG(status)};
    return ExitStatus{Kind::Exited, WEXITSTATUS(status)};
}

std::string ExitStatus::to_string() const {
    if (kind == Kind::Exited) return "exit status: " + std::to_string(value);
    std::string text = "signal: " + std::to_string(value);
    // Signal 9 gives "signal: 9 (SIGKILL)"; a number without a known abbreviation keeps just the
    // number.
    if (const char* name = ::sigabbrev_np(value)) {
        text += " (SIG";
        text += name;
        text += ')';
    }
    return text;
}

Child Child::spawn(const Command& command, StdioSetup stdio) {
    Child child;
    child.program_ = command.program;
    // Carried out of the try block so that the not-found error is thrown without the "starting"
    // context that other failures receive.
    bool not_found = false;
    try {
        FileActions actions;
        Pipe in, out, err;
        if (stdio.in == Stdio::Pipe) {
            in = make_pipe();
            actions.dup_onto(in.read_end.get(), 0);
        } else {
            actions.open_null_onto(0);
        }
        if (stdio.out == Stdio::Pipe) {
            out = make_pipe();
            actions.dup_onto(out.write_end.get(), 1);
        } else {
            actions.open_null_onto(1);
        }
        if (stdio.err == Stdio::Pipe) {
            err = make_pipe();
            actions.dup_onto(err.write_end.get(), 2);
        } else {
            actions.open_null_onto(2);
        }
        SpawnAttributes attributes;

        std::vector<char*> argv;
        // Two extra slots: the program name in front and the null pointer that ends the list.
        argv.reserve(command.args.size() + 2);
        argv.push_back(const_cast<char*>(command.program.c_str()));
        for (const auto& arg : command.args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);

        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, command.program.c_str(), actions.get(), attributes.get(),
                                     argv.data(), environ);
        not_found = rc == ENOENT;
        if (rc != 0 && !not_found) throw Error::os(rc);
        if (!not_found) {
            child.pid_ = pid;
            // The child's ends close here with the pipes; the parent keeps its own.
            child.stdin_ = std::move(in.write_end);
            // The write end left in `out` must close in the parent as well: while it stayed open,
            // read would not report end-of-file and wait would not finish.
            child.stdout_ = std::move(out.read_end);
            child.stderr_ = std::move(err.read_end);
            if (child.stdin_) {
                // poll can report room for less than the data at hand. A blocking write would then
                // sleep until the child read more, while the child might itself be stuck on a full
                // output pipe that nobody drains.
                const int flags = ::fcntl(child.stdin_.get(), F_GETFL);
                ::fcntl(child.stdin_.get(), F_SETFL, flags | O_NONBLOCK);
            }
        }
    } catch (Error& e) {
        e.context("starting " + command.program);
        throw;
    }
    if (not_found) throw program_not_found(command.program);
    return child;
}

Child::Child(Child&& other) noexcept
    : program_(std::move(other.program_)),
      pid_(std::exchange(other.pid_, -1)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The process held so far is ended first; otherwise its pid would be overwritten and it
        // would remain unreaped.
        kill_and_reap();
        program_ = std::move(other.program_);
        pid_ = std::exchange(other.pid_, -1);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
    }
    return *this;
}

Child::~Child() {
    kill_and_reap();
}

void Child::kill_and_reap() noexcept {
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Once reaped, the number may be given to another process, so it must not be signalled again.
    pid_ = -1;
}

// Waits up to `timeout_ms` (-1: without limit) for the output pipes to hold data, or for
// standard input to take more when asked, and reads what is there. A stream at its end is
// closed. Throws the OS error of poll or read.
void Child::drain_ready(int timeout_ms, bool want_stdin_writable, bool* stdin_writable) {
    pollfd fds[3];
    nfds_t count = 0;
    int out_index = -1, err_index = -1, in_index = -1;
    if (stdout_) {
        out_index = static_cast<int>(count);
        fds[count++] = pollfd{stdout_.get(), POLLIN, 0};
    }
    if (stderr_) {
        err_index = static_cast<int>(count);
        fds[count++] = pollfd{stderr_.get(), POLLIN, 0};
    }
    if (want_stdin_writable && stdin_) {
        in_index = static_cast<int>(count);
        fds[count++] = pollfd{stdin_.get(), POLLOUT, 0};
    }
    if (count == 0) return;
    const int ready = ::poll(fds, count, timeout_ms);
    if (ready < 0) {
        // Leaves *stdin_writable as the caller set it; write_stdin starts it at false and so
        // simply polls again.
        if (errno == EINTR) return;
        throw Error::last_os();
    }
    auto read_into = [](UniqueFd& fd, std::string& buffer) {
        char chunk[16384];
        // One read for each poll: the output pipes are in blocking mode, and a second read could
        // sleep on an empty one.
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n > 0) {
            append_capped(buffer, chunk, static_cast<size_t>(n));
        } else if (n == 0) {
            fd.reset();
        } else if (errno != EINTR && errno != EAGAIN) {
            throw Error::last_os();
        }
    };
    // Any event counts, not just POLLIN: a closed pipe may report only POLLHUP, and the read that
    // returns 0 is what closes our end and takes it out of the next poll.
    if (out_index >= 0 && fds[out_index].revents != 0) read_into(stdout_, out_);
    if (err_index >= 0 && fds[err_index].revents != 0) read_into(stderr_, err_);
    // An error or hang-up on standard input counts as writable: the write then reports it.
    if (stdin_writable) *stdin_writable = in_index >= 0 && fds[in_index].revents != 0;
}

// Keeps collecting output while it waits for room, so a child that answers before it has read all
// its input does not deadlock with the daemon. Requires a piped standard input that is still open;
// otherwise it throws EBADF.
void Child::write_stdin(std::string_view data) {
    try {
        if (!stdin_) throw Error::os(EBADF);
        SigpipeBlock sigpipe;
        while (!data.empty()) {
            bool writable = false;
            drain_ready(-1, true, &writable);
            if (!writable) continue;
            const ssize_t n = ::write(stdin_.get(), data.data(), data.size());
            if (n > 0) {
                data.remove_prefix(static_cast<size_t>(n));
            } else if (n == 0) {
                throw Error("failed to write whole buffer");
            } else if (errno != EINTR && errno != EAGAIN) {
                if (errno == EPIPE) sigpipe.note_broken_pipe();
                throw Error::last_os();
            }
        }
    } catch (Error& e) {
        e.context("writing to the standard input of " + program_);
        throw;
    }
}

void Child::close_stdin() {
    stdin_.reset();
}

// The order matters: closing standard input lets a child that reads to the end finish, and the
// output is drained before waitpid because a child blocked on a full pipe would not exit. Draining
// lasts until every holder of the write ends has closed them, including processes the child
// started.
Output Child::wait() {
    try {
        if (pid_ <= 0) throw Error::os(ECHILD);
        close_stdin();
        while (stdout_ || stderr_)
            drain_ready(-1, false, nullptr);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno != EINTR) throw Error::last_os();
        }
        // Tells the destructor there is nothing left to kill; a second wait throws ECHILD.
        pid_ = -1;
        return Output{ExitStatus::from_wait_status(status), std::move(out_), std::move(err_)};
    } catch (Error& e) {
        e.context("waiting for " + program_);
        throw;
    }
}

Output run(const Command& command, const RunOptions& options) {
    StdioSetup stdio;
    // An input that is present but empty still gets a pipe, which wait closes at once, so the
    // child sees end-of-file.
    stdio.in = options.input ? Stdio::Pipe : Stdio::Null;
    stdio.out = options.capture ? Stdio::Pipe : Stdio::Null;
    stdio.err = stdio.out;
    Child child = Child::spawn(command, stdio);
    // If this throws, for instance because the child quit without reading, the destructor of
    // `child` kills and reaps it.
    if (options.input) child.write_stdin(*options.input);
    return child.wait();
}

}  // namespace wm::process
