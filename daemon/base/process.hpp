#pragma once
// Child processes of the daemon: a program and its argument vector (never a shell), standard
// input fed on request, standard output and error captured or discarded. Safe to use from
// several threads at once: every descriptor is close-on-exec and children start through
// posix_spawn, so no thread's pipes leak into another thread's child.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "daemon/base/unique_fd.hpp"

namespace wm::process {

// What to run: `program` is an absolute path, started as it stands (no PATH search).
struct Command {
    std::string program;
    std::vector<std::string> args;  // argv[1..]
    bool operator==(const Command&) const = default;
};

// `program args...` run under `/usr/bin/timeout --kill-after=2 {seconds}`: the tool sends
// SIGTERM after `seconds` and SIGKILL two seconds later.
Command with_time_limit(unsigned seconds, std::string program, std::vector<std::string> args);

// How a child ended: its exit code or the signal that terminated it.
struct ExitStatus {
    enum class Kind { Exited, Signaled };
    Kind kind = Kind::Exited;
    int value = 0;  // the exit code, or the signal number

    bool success() const { return kind == Kind::Exited && value == 0; }
    // True when the child exited (not by a signal) with exactly `code`.
    bool exited_with(int code) const { return kind == Kind::Exited && value == code; }
    // "exit status: 1", or "signal: 9 (SIGKILL)".
    std::string to_string() const;

    static ExitStatus from_wait_status(int status);
    bool operator==(const ExitStatus&) const = default;
};

// The program a command could not run because it does not exist: when the time limit tool
// exits with 127 (its "command not found"), the program it was to run. None otherwise.
std::optional<std::string> missing_program(const Command& command, const ExitStatus& status);

// The error "{program} not found" (an operating-system error of code ENOENT), for a program
// that is not installed: what to install follows from its name, so no cause is guessed.
Error program_not_found(std::string_view program);
// True when the chain holds a `program_not_found` error.
bool is_program_not_found(const Error& error);

// What a finished child left behind. Streams that were not piped stay empty.
struct Output {
    ExitStatus status;
    std::string out;
    std::string err;
};

// Where a standard stream of the child goes.
enum class Stdio { Null, Pipe };

struct StdioSetup {
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Pipe;
    Stdio err = Stdio::Pipe;
};

// One running child. The destructor never leaves a zombie: a child that was not waited for is
// killed with SIGKILL and reaped. Not shareable between threads; movable.
class Child {
  public:
    // Throws `Error` "starting {program}" over the OS error when it cannot be started, and
    // `program_not_found` when the program does not exist.
    static Child spawn(const Command& command, StdioSetup stdio);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }

    // Writes all of `data` to the child's piped standard input, reading its piped output
    // meanwhile so that neither side can stall on a full pipe. Throws `Error` "writing to the
    // standard input of {program}" (cause "failed to write whole buffer" for a zero-byte write).
    void write_stdin(std::string_view data);
    // Closes the child's standard input (it then reads end-of-file).
    void close_stdin();
    // Closes standard input, collects the piped output to its end and reaps the child. Throws
    // `Error` "waiting for {program}". Call it once.
    Output wait();

  private:
    Child() = default;
    void drain_ready(int timeout_ms, bool want_stdin_writable, bool* stdin_writable);
    void kill_and_reap() noexcept;

    std::string program_;
    pid_t pid_ = -1;
    UniqueFd stdin_;
    UniqueFd stdout_;
    UniqueFd stderr_;
    std::string out_;
    std::string err_;
};

struct RunOptions {
    std::optional<std::string_view> input;  // fed to standard input, which is closed after it
    bool capture = true;                    // false: standard output and error go to /dev/null

    static RunOptions feed(std::string_view input) { return RunOptions{input, true}; }
    static RunOptions discard_output() { return RunOptions{std::nullopt, false}; }
};

// Starts `command`, feeds the input, waits for it and returns what it left. Errors are those of
// `Child`.
Output run(const Command& command, const RunOptions& options = {});

}  // namespace wm::process
