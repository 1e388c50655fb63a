#include "daemon/base/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/error.hpp"

namespace wm::process {
namespace {

Command sh(std::string script) {
    return Command{"/bin/sh", {"-c", std::move(script)}};
}

TEST(Process, CapturesBothStreamsAndTheExitCode) {
    const Output output = run(sh("printf out; printf err >&2; exit 3"));
    EXPECT_EQ(output.out, "out");
    EXPECT_EQ(output.err, "err");
    EXPECT_EQ(output.status, (ExitStatus{ExitStatus::Kind::Exited, 3}));
    EXPECT_FALSE(output.status.success());
    EXPECT_TRUE(output.status.exited_with(3));
    EXPECT_EQ(output.status.to_string(), "exit status: 3");
}

TEST(Process, ArgumentsReachTheProgramVerbatimWithoutAShell) {
    const Output output =
        run(Command{"/usr/bin/printf", {"%s|", "a b", "$HOME", "'quoted'", ";", ""}});
    EXPECT_EQ(output.out, "a b|$HOME|'quoted'|;||");
    EXPECT_TRUE(output.status.success());
}

TEST(Process, ReportsTheTerminatingSignal) {
    const Output output = run(sh("kill -KILL $$"));
    EXPECT_EQ(output.status, (ExitStatus{ExitStatus::Kind::Signaled, SIGKILL}));
    EXPECT_FALSE(output.status.exited_with(0));
    EXPECT_EQ(output.status.to_string(), "signal: 9 (SIGKILL)");
}

TEST(Process, MissingProgramIsAnErrorNamingIt) {
    try {
        run(Command{"/nonexistent/tool", {"x"}});
        FAIL() << "expected an error";
    } catch (const Error& e) {
        EXPECT_EQ(e.alternate(), "/nonexistent/tool not found");
        EXPECT_TRUE(e.has_os_code(ENOENT));
    }
    // Under the time limit the tool starts and the program it runs is the one missing.
    const Command limited = with_time_limit(5, "/nonexistent/tool", {"x"});
    const Output output = run(limited);
    EXPECT_EQ(missing_program(limited, output.status), "/nonexistent/tool");
    // A program that exists and exits with 127 itself is not missing.
    for (const Command& c : {with_time_limit(5, "/bin/sh", {"-c", "exit 127"}),
                             Command{"/bin/sh", {"-c", "exit 127"}}})
        EXPECT_EQ(missing_program(c, run(c).status), std::nullopt);
}

TEST(Process, FeedsLargeInputWhileDrainingLargeOutput) {
    // Far beyond a pipe's buffer in both directions: a writer that did not read meanwhile
    // would stall forever against cat.
    std::string input(3 * 1024 * 1024, 'x');
    for (size_t i = 0; i < input.size(); i += 4099)
        input[i] = static_cast<char>('a' + i % 26);
    const Output output = run(Command{"/bin/cat", {}}, RunOptions::feed(input));
    EXPECT_TRUE(output.status.success());
    EXPECT_EQ(output.out.size(), input.size());
    EXPECT_TRUE(output.out == input);
}

TEST(Process, UnpipedStreamsGoToDevNull) {
    const Output output = run(sh("cat; echo out; echo err >&2"), RunOptions::discard_output());
    EXPECT_TRUE(output.status.success());  // cat read end-of-file from /dev/null
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "");
}

// Descriptors of this process, 3 and above, that a child would inherit (this test process may
// itself have inherited some from whoever started it).
std::set<int> inheritable_descriptors() {
    std::set<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        const int flags = fcntl(fd, F_GETFD);
        if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(fd);
    }
    return fds;
}

TEST(Process, ChildInheritsNoDescriptorOfOurs) {
    const std::set<int> inheritable = inheritable_descriptors();
    // Another child's pipes are open in this process meanwhile; none may leak into the next.
    Child other =
        Child::spawn(Command{"/bin/cat", {}}, StdioSetup{Stdio::Pipe, Stdio::Pipe, Stdio::Pipe});
    // The child lists its descriptors, less the one the shell's glob holds on the directory.
    const Output output =
        run(sh("for f in /proc/self/fd/*; do [ -e \"$f\" ] && echo \"${f##*/}\"; done"));
    std::set<int> seen;
    std::istringstream lines(output.out);
    for (std::string line; std::getline(lines, line);)
        seen.insert(std::stoi(line));
    std::set<int> expected{0, 1, 2};
    expected.insert(inheritable.begin(), inheritable.end());
    EXPECT_EQ(seen, expected) << output.out;
}

// True once the process has ended and waits to be reaped (state Z in its stat record).
bool has_exited_unreaped(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string record;
    std::getline(stat, record);
    const auto name_end = record.rfind(')');
    return name_end != std::string::npos && record.compare(name_end, 3, ") Z") == 0;
}

TEST(Process, WritingToAChildThatExitedIsAnErrorNotADeadDaemon) {
    Child child = Child::spawn(sh("exit 5"), StdioSetup{Stdio::Pipe, Stdio::Pipe, Stdio::Pipe});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!has_exited_unreaped(child.pid()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(has_exited_unreaped(child.pid()));
    try {
        child.write_stdin(std::string(1 << 20, 'x'));
        FAIL() << "expected a broken pipe";
    } catch (const Error& e) {
        EXPECT_TRUE(e.has_os_code(EPIPE)) << e.alternate();
        EXPECT_EQ(e.message(), "writing to the standard input of /bin/sh");
    }
    EXPECT_TRUE(child.wait().status.exited_with(5));
    // No SIGPIPE is left pending for this thread.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(Process, AChildNotWaitedForIsKilledAndReaped) {
    pid_t pid = -1;
    {
        Child child = Child::spawn(Command{"/bin/sleep", {"30"}}, StdioSetup{});
        pid = child.pid();
        ASSERT_GT(pid, 0);
    }
    // Reaped: no zombie entry is left under /proc.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(Process, TimeLimitWrapsTheCommand) {
    EXPECT_EQ(
        with_time_limit(10, "/usr/sbin/nft", {"list", "tables"}),
        (Command{"/usr/bin/timeout", {"--kill-after=2", "10", "/usr/sbin/nft", "list", "tables"}}));

    const auto start = std::chrono::steady_clock::now();
    const Output output = run(with_time_limit(1, "/bin/sleep", {"30"}));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(output.status.exited_with(124)) << output.status.to_string();
    // Ended by the limit of one second, not by the sleep's own 30 (a loaded machine adds some).
    EXPECT_LT(elapsed, std::chrono::seconds(15));
}

TEST(Process, ManyThreadsRunChildrenAtOnce) {
    constexpr int threads = 8;
    constexpr int runs = 20;
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, &failures] {
            for (int i = 0; i < runs; ++i) {
                const std::string text = std::to_string(t) + ":" + std::to_string(i);
                try {
                    // Each child must see end-of-file on its input: a pipe end leaked into
                    // another thread's child would keep cat waiting.
                    const Output output = run(Command{"/bin/cat", {}}, RunOptions::feed(text));
                    if (output.out != text || !output.status.success()) ++failures;
                } catch (const Error&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& worker : workers)
        worker.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace wm::process
