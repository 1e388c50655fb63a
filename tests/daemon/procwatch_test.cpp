/*
 * Tests the process watcher from its pure helpers up to its running loop. Blocks in force are
 * reduced to a sweep list of usable matchers, a sweep compares that list with the processes under
 * a proc directory and returns the pids it signalled, and the loop adds the pids that are new
 * since the last sweep to a shared counter. The sweep tests build a fake proc tree in a scratch
 * directory and replace the kill call with a recorder, so no real process is signalled. The loop
 * tests run the coroutine on an io_context with a scripted sweep on a one-thread pool, and end it
 * by stopping the io_context from the collect callback.
 */
#include "daemon/procwatch/procwatch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "prerequisite.hpp"
#include "support/log_capture.hpp"
#include "support/model_builders.hpp"
#include "support/scratch_dir.hpp"

namespace wm {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The process watcher's log lines.
struct LogCapture : support::LogCapture {
    // The debug level is needed because the "killing process" line is logged at DEBUG; at a higher
    // level the test that counts those lines would find none.
    LogCapture() : support::LogCapture("wrenmoored::procwatch=debug") {}
};

// ---- building blocks ------------------------------------------------------------------------

using support::base;
using support::cmd;
using support::exe;

// The defaults describe a block that enforces its apps and has no break, so each test spells out
// just the state it departs from.
ActiveBlock active_block(uint64_t id, std::vector<AppMatcher> apps, bool enforced = true,
                         std::optional<uint64_t> break_until = std::nullopt) {
    ActiveBlock a;
    a.block.id = id;
    a.block.name = "b" + std::to_string(id);
    a.block.apps = std::move(apps);
    a.apps_enforced = enforced;
    a.break_until_unix = break_until;
    return a;
}

// ---- collect_app_matchers -------------------------------------------------------------------

TEST(ProcwatchCollect, SkipsBlocksThatDoNotEnforceRightNow) {
    // The break cases sit around this second: a break until 1001 is still running and hides the
    // block, while one until 1000 is already over and the block is enforced again.
    const uint64_t now = 1000;
    struct Case {
        const char* what;
        ActiveBlock block;
        bool kept;
    } cases[] = {
        {"enforcing, no break", active_block(1, {base("steam")}), true},
        {"apps not enforced", active_block(1, {base("steam")}, false), false},
        {"break running", active_block(1, {base("steam")}, true, now + 1), false},
        {"break ends this second", active_block(1, {base("steam")}, true, now), true},
        {"break over", active_block(1, {base("steam")}, true, now - 5), true},
        {"no app", active_block(1, {}), false},
        {"only unusable matchers", active_block(1, {base("a/b"), cmd("ab"), exe("rel")}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A block left without a usable matcher is dropped as a whole instead of being kept with
        // an empty list, so a size of 0 covers both a block that is not enforcing and one with
        // nothing to match.
        EXPECT_EQ(collect_app_matchers({c.block}, now).size(), c.kept ? 1u : 0u);
    }
    EXPECT_TRUE(collect_app_matchers({}, now).empty());
}

// Block 7 keeps two of its four matchers, with the blanks around "steam" and after the path
// trimmed. Block 8 is on a break until 5000, later than the given 1000, and disappears. Block 3
// stays behind block 7, so the list follows the input order and is not sorted by id; the sweep
// depends on that order when it picks the block to log.
TEST(ProcwatchCollect, KeepsOrderAndNormalisedMatchersAndDropsBadOnes) {
    std::vector<ActiveBlock> active = {
        active_block(7, {base("  steam\t"), base("bad/name"), cmd("x"), exe("/opt/game/run ")}),
        active_block(8, {base("steam")}, true, 5000),
        active_block(3, {cmd("--profile work"), base("Wrenmoore-helper")}),
    };
    const SweepList list = collect_app_matchers(active, 1000);
    EXPECT_EQ(list, (SweepList{{7, {base("steam"), exe("/opt/game/run")}},
                               {3, {cmd("--profile work")}}}));
}

// ---- matching -------------------------------------------------------------------------------

TEST(ProcwatchMatch, KindsCompareExactly) {
    // These strings are named variables because ProcessView holds pointers to them, so they must
    // outlive the table. A null pointer stands for an exe link or command line that could not be
    // read. The kernel appends " (deleted)" to the link of a removed file, which is why the exact
    // path no longer matches while the process name still does.
    const std::string steam_exe = "/usr/bin/steam";
    const std::string deleted_exe = "/tmp/game (deleted)";
    const std::string long_exe = "/opt/x/averyveryverylongname";
    const std::string args = "python3 -m game --profile work";
    struct Case {
        const char* what;
        AppMatcher matcher;
        // The name field holds at most 15 bytes on Linux, so "averyveryverylongname" shows up
        // there as "averyveryverylo". The full base name can then be matched through the exe path
        // alone, and without that path the process is missed.
        ProcessView process;
        bool hit;
    } cases[] = {
        {"exe path equal", exe("/usr/bin/steam"), {"steam", &steam_exe, nullptr}, true},
        {"exe path other", exe("/usr/bin/stea"), {"steam", &steam_exe, nullptr}, false},
        {"exe path case", exe("/usr/bin/Steam"), {"steam", &steam_exe, nullptr}, false},
        {"exe path unavailable", exe("/usr/bin/steam"), {"steam", nullptr, nullptr}, false},
        {"exe path compared by component", exe("//usr/bin//steam/"), {"", &steam_exe}, true},
        {"exe deleted since start", exe("/tmp/game"), {"game", &deleted_exe, nullptr}, false},
        {"basename via exe", base("steam"), {"other", &steam_exe, nullptr}, true},
        {"basename via name", base("steam"), {"steam", nullptr, nullptr}, true},
        {"basename of deleted exe via name", base("game"), {"game", &deleted_exe}, true},
        {"basename case", base("Steam"), {"steam", &steam_exe, nullptr}, false},
        {"basename longer than name field",
         base("averyveryverylongname"),
         {"averyveryverylo", &long_exe, nullptr},
         true},
        {"long basename without exe",
         base("averyveryverylongname"),
         {"averyveryverylo", nullptr, nullptr},
         false},
        {"basename is not a prefix", base("steam"), {"steamwebhelper", nullptr}, false},
        {"cmdline in one argument", cmd("game"), {"python3", nullptr, &args}, true},
        {"cmdline across two arguments", cmd("profile work"), {"python3", nullptr, &args}, true},
        {"cmdline case", cmd("GAME"), {"python3", nullptr, &args}, false},
        {"cmdline unavailable", cmd("python3"), {"python3", nullptr, nullptr}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(matcher_matches(c.matcher, c.process), c.hit);
    }
}

TEST(ProcwatchParse, StatRecordNameAndFlags) {
    // The name runs from the first opening to the last closing parenthesis, since a process may
    // put parentheses and spaces in its own name: "(a) (b))" gives "a) (b)". The flags are the
    // seventh field after it, so the record that ends at the fifth field and the one with -6 in
    // seventh place are both rejected.
    std::string_view name;
    uint64_t flags = 0;
    ASSERT_TRUE(parse_stat_record("42 (a) (b)) S 1 42 42 0 -1 4194560 5 0 0\n", name, flags));
    EXPECT_EQ(name, "a) (b)");
    EXPECT_EQ(flags, 4194560u);
    ASSERT_TRUE(parse_stat_record("2 (kthreadd) S 0 0 0 0 -1 2129984 0 0", name, flags));
    EXPECT_EQ(name, "kthreadd");
    EXPECT_EQ(flags, 2129984u);
    ASSERT_TRUE(parse_stat_record("9 (\xff\xfe x) R 1 9 9 0 -1 0 0", name, flags));
    EXPECT_EQ(name, "\xff\xfe x");

    for (std::string_view bad : {"", "42 noname S 1 2 3 4 5 6", "42 )x( S 1 2 3 4 5 6",
                                 "42 (x) S 1 2 3 4", "42 (x) S 1 2 3 4 5 -6 7"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_stat_record(bad, name, flags));
    }
}

TEST(ProcwatchParse, CommandLineJoin) {
    using namespace std::string_literals;
    // The s suffix keeps the embedded NULs, at which a plain C string would end. The literal is
    // split after the first NUL because "\01000" would be read as the octal escape \010 followed
    // by "00".
    EXPECT_EQ(join_cmdline("sleep\0"s
                           "1000\0"s),
              "sleep 1000");
    // Runs of NULs collapse and those at either end vanish, so empty arguments leave no doubled
    // spaces. A cmdline matcher such as "profile work" can therefore span two neighbouring
    // arguments.
    EXPECT_EQ(join_cmdline("\0\0a\0\0b\0c"s), "a b c");
    EXPECT_EQ(join_cmdline("one arg with spaces"), "one arg with spaces");
    EXPECT_EQ(join_cmdline(""), "");
    EXPECT_EQ(join_cmdline("\0\0"s), "");
}

// ---- counting and timing --------------------------------------------------------------------

TEST(ProcwatchCount, OnlyIdsMissingFromThePreviousSweepCount) {
    // Going from {5, 9} to {9, 12} counts 1: 9 was signalled last time and lingers, 12 is new.
    // Pids that left the set, as in {1, 2, 3} to {}, neither add nor subtract.
    struct Case {
        KillSet previous, current;
        uint64_t fresh;
    } cases[] = {
        {{}, {}, 0},
        {{}, {5, 9}, 2},
        {{5, 9}, {5, 9}, 0},
        {{5, 9}, {9, 12}, 1},
        {{1, 2, 3}, {}, 0},
        {{4}, {1, 2, 3, 4, 5}, 4},
        {{2, 4, 6}, {1, 3, 5, 7}, 4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(count_new_kills(c.previous, c.current), c.fresh);
}

TEST(ProcwatchTimer, StaysOnTheGridAndSkipsMissedTicks) {
    using namespace std::chrono;
    const steady_clock::time_point t0{seconds(100)};
    const auto period = milliseconds(500);
    EXPECT_EQ(next_tick(t0, period, t0 + milliseconds(10)), t0 + milliseconds(500));
    // A time exactly on the grid returns that same point, so a tick due at 500 ms is not put off
    // to 1000 ms.
    EXPECT_EQ(next_tick(t0, period, t0 + milliseconds(500)), t0 + milliseconds(500));
    // A sweep that took 1.2 s skips the ticks at 0.5 and 1.0 instead of firing them in a burst.
    EXPECT_EQ(next_tick(t0, period, t0 + milliseconds(1200)), t0 + milliseconds(1500));
    EXPECT_EQ(next_tick(t0, period, t0 + milliseconds(1501)), t0 + milliseconds(2000));
}

// ---- kill_sweep over a fake /proc -----------------------------------------------------------

struct FakeProcess {
    std::string name = "proc";
    // The default owner must not be root, whose processes the sweep leaves alone; with 0 here the
    // fakes would be spared for the wrong reason.
    uid_t uid = 65534;
    // This is 4194560, the flags of the ordinary process in the parsing test; the value given to
    // the fake kernel thread, 0x208040, is the 2129984 of kthreadd there.
    uint64_t flags = 0x400100;
    // An unset optional means the entry is not created at all, which is how a test makes a link or
    // command line unavailable.
    std::optional<std::string> exe;      // target of the exe link
    std::optional<std::string> cmdline;  // raw body, NUL-separated
    std::optional<std::string> stat;     // replaces the whole stat record
    // Takes precedence over `stat`, because FakeProc::add checks it first and then writes no
    // record.
    bool no_stat = false;

    // The setters return a reference so that calls can be chained on the temporary from named();
    // the result must be copied before the full expression ends, as passing it to add() does.
    FakeProcess& owner(uid_t u) {
        uid = u;
        return *this;
    }
    FakeProcess& with_flags(uint64_t f) {
        flags = f;
        return *this;
    }
    FakeProcess& exe_link(std::string target) {
        exe = std::move(target);
        return *this;
    }
    FakeProcess& args(std::string raw) {
        cmdline = std::move(raw);
        return *this;
    }
    FakeProcess& stat_record(std::string record) {
        stat = std::move(record);
        return *this;
    }
    FakeProcess& without_stat() {
        no_stat = true;
        return *this;
    }
};

FakeProcess named(std::string name) {
    FakeProcess p;
    p.name = std::move(name);
    return p;
}

class FakeProc {
  public:
    // False when the owner cannot be set (not running as root).
    bool add(pid_t pid, const FakeProcess& p) {
        // Tests add a pid once: the function's result reports the owner alone, not whether the
        // directory or its files could be created.
        const fs::path dir = root_ / std::to_string(pid);
        fs::create_directory(dir);
        if (!p.no_stat) {
            // The flags must come seventh after the name, where parse_stat_record looks for them;
            // the numbers around them are filler that keeps the position right.
            write(dir / "stat", p.stat ? *p.stat
                                       : std::to_string(pid) + " (" + p.name + ") S 1 " +
                                             std::to_string(pid) + " 1 0 -1 " +
                                             std::to_string(p.flags) + " 0 0 0 0 1 2\n");
        }
        if (p.exe) fs::create_symlink(*p.exe, dir / "exe");
        if (p.cmdline) write(dir / "cmdline", *p.cmdline);
        // Just the directory changes hands, and the files in it stay root's, so the sweep tests
        // hold only if a process's owner is read from its directory. Without root no ownership can
        // be given away, and the call succeeds only for a fake that already belongs to the current
        // user.
        if (::geteuid() == 0) return ::chown(dir.c_str(), p.uid, 0) == 0;
        return p.uid == ::geteuid();
    }

    void add_file(const std::string& name) { write(root_ / name, "x"); }

    const fs::path& root() const { return root_; }

  private:
    static void write(const fs::path& path, const std::string& body) {
        std::ofstream(path, std::ios::binary) << body;
    }
    // Declared before root_, which is initialised from it; members are built in declaration order,
    // so swapping the two would read an unconstructed object.
    support::ScratchDir scratch_{"wm-procwatch"};
    fs::path root_ = scratch_.path();
};

// Records signals instead of sending them; chosen pids fail with a chosen errno.
struct FakeSignals {
    // Holds the attempts, including those that then fail, so it can contain pids that kill_sweep
    // does not return.
    std::vector<pid_t> sent;
    std::map<pid_t, int> failures;

    SweepSystem system(const FakeProc& proc) {
        SweepSystem s;
        s.proc_root = proc.root().string();
        // The result is 0 or an errno value, not -1 with errno set. The lambda captures this, so
        // the FakeSignals object must outlive the SweepSystem made from it and stay in place.
        s.send_kill = [this](int, pid_t pid) {
            sent.push_back(pid);
            auto it = failures.find(pid);
            return it == failures.end() ? 0 : it->second;
        };
        return s;
    }
};

class ProcwatchSweep : public ::testing::Test {
  protected:
    // The fakes belong by default to a user other than root, which takes a chown that only root
    // may do; otherwise FakeProc::add would return false.
    void SetUp() override {
        WM_REQUIRE(::geteuid() == 0, "needs root to give fake processes their owners");
    }
    LogCapture log_;
    FakeProc proc_;
    FakeSignals signals_;
};

TEST_F(ProcwatchSweep, NeverTouchesProtectedOrUnreadableProcesses) {
    const std::string target = "/usr/bin/victim";
    // Each call makes a fresh process, returned by value: the deduced return type drops the
    // setters' reference, so nothing dangles once the temporary is gone. The length 12 is 6 for
    // "victim", 1 for the NUL and 5 for "--run"; without it the string would end at the NUL.
    auto victim = [&] {
        return named("victim").exe_link(target).args(std::string("victim\0--run", 12));
    };
    ASSERT_TRUE(proc_.add(1, victim()));                                // init
    ASSERT_TRUE(proc_.add(100, victim().owner(0)));                     // root's
    ASSERT_TRUE(proc_.add(101, victim().with_flags(0x208040)));         // kernel thread
    ASSERT_TRUE(proc_.add(102, victim()));                              // the daemon itself
    ASSERT_TRUE(proc_.add(103, victim().without_stat()));               // stat vanished
    ASSERT_TRUE(proc_.add(104, victim().stat_record("104 victim S")));  // stat malformed
    ASSERT_TRUE(proc_.add(200, victim()));                              // fair game
    ASSERT_TRUE(proc_.add(201, victim().owner(1000)));                  // fair game
    proc_.add_file("self");
    proc_.add_file("300");  // not a directory

    // All three matchers fit the victim, so a process that is spared owes it to its protection or
    // its unreadable record and not to a failed comparison. The 102 passed below is the daemon's
    // own pid.
    const SweepList list = {{4, {exe(target), base("victim"), cmd("--run")}}};
    EXPECT_THAT(kill_sweep(list, 102, signals_.system(proc_)), ElementsAre(200, 201));
    // The order in which signals go out is left open, whereas the returned pids are expected in
    // ascending order.
    EXPECT_THAT(signals_.sent, ::testing::UnorderedElementsAre(200, 201));
}

TEST_F(ProcwatchSweep, FirstMatchingBlockIsLoggedAndEachProcessSignalledOnce) {
    ASSERT_TRUE(proc_.add(
        50,
        named("game").exe_link("/opt/game/bin/game").args(std::string("game\0--fullscreen", 17))));
    ASSERT_TRUE(proc_.add(51, named("editor").exe_link("/usr/bin/editor")));
    // Block 9 matches through its second matcher and block 2 would match through both of its own.
    // The first block in list order wins, not the lowest id, and the process gets one signal and
    // one log line however many matchers fit.
    const SweepList list = {
        {9, {cmd("nothing-here"), cmd("--fullscreen")}},
        {2, {base("game"), exe("/opt/game/bin/game")}},
    };
    EXPECT_THAT(kill_sweep(list, 1, signals_.system(proc_)), ElementsAre(50));
    EXPECT_THAT(signals_.sent, ElementsAre(50));
    const auto kills = log_.lines_with("killing process");
    ASSERT_EQ(kills.size(), 1u);
    EXPECT_THAT(kills[0], HasSubstr("DEBUG wrenmoored::procwatch: killing process pid=50 "
                                    "block_id=9"));
}

TEST_F(ProcwatchSweep, UnavailableExeOrArgumentsNeverMatchButTheNameStillDoes) {
    // The needle lies behind 8 MiB of filler, so pid 62 is found under the default limit and
    // missed once the limit drops to 1 MiB. Pid 60 also carries the needle, but the invalid byte
    // \xff rules out its whole command line.
    std::string huge(8 << 20, 'a');
    huge += std::string("\0--needle", 9);
    ASSERT_TRUE(proc_.add(60, named("bad-utf8").args(std::string("x\xff\0--needle", 11))));
    ASSERT_TRUE(proc_.add(61, named("no-cmdline")));
    ASSERT_TRUE(proc_.add(62, named("huge").args(huge)));
    ASSERT_TRUE(proc_.add(63, named("named-only")));  // no exe link: basename by name
    const SweepList needle = {{1, {cmd("--needle"), exe("/usr/bin/named-only")}}};
    EXPECT_THAT(kill_sweep(needle, 1, signals_.system(proc_)), ElementsAre(62));

    SweepSystem capped = signals_.system(proc_);
    capped.max_cmdline_bytes = 1 << 20;
    EXPECT_TRUE(kill_sweep(needle, 1, capped).empty());

    // With the limit still in force, the needle no longer finds pid 62; 60 and 63 match by process
    // name, which needs neither arguments nor an exe link.
    const SweepList names = {{1, {cmd("--needle"), base("bad-utf8"), base("named-only")}}};
    EXPECT_THAT(kill_sweep(names, 1, capped), ElementsAre(60, 63));
}

TEST_F(ProcwatchSweep, SignalFailures) {
    ASSERT_TRUE(proc_.add(70, named("gone")));
    ASSERT_TRUE(proc_.add(71, named("guarded")));
    ASSERT_TRUE(proc_.add(72, named("plain")));
    // A process that is already gone (ESRCH) is passed over without a warning, while a refusal
    // (EPERM) is logged. Neither pid is returned, so neither would be counted as a kill, and the
    // sweep carries on to pid 72.
    signals_.failures = {{70, ESRCH}, {71, EPERM}};
    const SweepList list = {{1, {base("gone"), base("guarded"), base("plain")}}};
    EXPECT_THAT(kill_sweep(list, 1, signals_.system(proc_)), ElementsAre(72));

    const auto warnings = log_.lines_with("SIGKILL failed");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr("WARN wrenmoored::procwatch: SIGKILL failed e="));
    EXPECT_THAT(warnings[0], HasSubstr("Operation not permitted pid=71"));
}

TEST(ProcwatchSweepRoot, MissingProcOrEmptyListReadsNothing) {
    LogCapture log;
    SweepSystem system;
    system.proc_root = "/nonexistent/wm-proc";
    system.send_kill = [](int, pid_t) -> int {
        ADD_FAILURE() << "signalled";
        return 0;
    };

    // An empty list returns before the proc directory is opened. The missing root shows this: the
    // same call with one matcher logs a warning, this one logs nothing.
    EXPECT_TRUE(kill_sweep({}, 1, system).empty());
    EXPECT_TRUE(log.lines_with("all_processes() failed").empty());

    EXPECT_TRUE(kill_sweep({{1, {base("x")}}}, 1, system).empty());
    const auto warnings = log.lines_with("all_processes() failed");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr("WARN wrenmoored::procwatch: all_processes() failed e="));
}

// ---- the loop -------------------------------------------------------------------------------

// Drives run_procwatch through a script of sweep lists, one per tick, then stops.
class LoopHarness {
  public:
    struct Tick {
        SweepList list;
        // May be null on a tick whose list is empty, because the loop then skips the sweep.
        std::function<KillSet()> sweep;  // what the sweep returns (or throws)
    };

    explicit LoopHarness(std::vector<Tick> script) : script_(std::move(script)) {}

    // Can be used once per harness: the script position is not reset and the pool is joined at the
    // end.
    void run() {
        asio::io_context io;
        ProcwatchLoop loop;
        loop.collect = [&]() -> asio::awaitable<SweepList> {
            // The script is used up. Stopping the io_context keeps the loop from being resumed for
            // another tick, and the empty list keeps it from starting one more sweep on the way
            // out.
            if (next_ == script_.size()) {
                io.stop();
                co_return SweepList{};
            }
            // Written on the io thread and read by the sweep on the pool thread without a lock,
            // which relies on the loop waiting for a sweep to end before it collects again.
            current_ = next_++;
            co_return script_[current_].list;
        };
        loop.blocking = pool_.get_executor();
        loop.pending_app_kills = &counter;
        loop.period = std::chrono::milliseconds(20);
        loop.sweep = [&](const SweepList& list, pid_t self) {
            EXPECT_EQ(self, ::getpid());
            EXPECT_EQ(list, script_[current_].list);
            sweep_threads.push_back(std::this_thread::get_id());
            return script_[current_].sweep();
        };
        asio::co_spawn(io, run_procwatch(std::move(loop)), asio::detached);
        // The coroutine runs on the thread that calls io.run(), which is this one; the tests
        // compare it with the threads the sweeps ran on.
        io_thread = std::this_thread::get_id();
        io.run();
        pool_.join();
    }

    std::atomic<uint64_t> counter{0};
    std::vector<std::thread::id> sweep_threads;
    std::thread::id io_thread;

  private:
    std::vector<Tick> script_;
    size_t next_ = 0;
    size_t current_ = 0;
    asio::thread_pool pool_{1};
};

std::function<KillSet()> returns(KillSet kills) {
    return [kills] { return kills; };
}

// The counts by tick are 2, 1, 0, 1, 0 and 1, which makes 5. Both the empty list and the sweep
// that returned nothing clear the remembered pids, so 5 is counted anew after each. Six ticks give
// five sweeps, because the third has nothing to enforce.
TEST(ProcwatchLoop, CountsDistinctKillsAcrossTicksOnThePool) {
    const SweepList list = {{1, {base("game")}}};
    LoopHarness h({
        {list, returns({5, 7})},
        {list, returns({5, 7, 9})},  // 5 and 7 linger: only 9 is new
        {{}, nullptr},               // nothing to enforce: no sweep, and memory is cleared
        {list, returns({5})},        // signalled again after a gap: counted again
        {list, returns({})},
        {list, returns({5})},
    });
    h.run();
    EXPECT_EQ(h.counter.load(), 5u);
    ASSERT_EQ(h.sweep_threads.size(), 5u);
    for (auto id : h.sweep_threads)
        EXPECT_NE(id, h.io_thread);
}

TEST(ProcwatchLoop, TheFirstTickComesAtOnce) {
    asio::io_context io;
    asio::thread_pool pool(1);
    std::atomic<uint64_t> counter{0};
    bool collected = false;
    // The sweep callback stays unset, which is fine because the only list collected is empty.
    ProcwatchLoop loop;
    loop.collect = [&]() -> asio::awaitable<SweepList> {
        collected = true;
        io.stop();
        co_return SweepList{};
    };
    loop.blocking = pool.get_executor();
    loop.pending_app_kills = &counter;
    // Longer than the 20 s deadline below, so a loop that waited a period before its first tick
    // would leave `collected` false.
    loop.period = std::chrono::seconds(60);
    asio::co_spawn(io, run_procwatch(std::move(loop)), asio::detached);
    // A deadline only: a loaded machine may be slow, but not by a period.
    io.run_for(std::chrono::seconds(20));
    pool.join();
    EXPECT_TRUE(collected) << "the first tick waited for the period of 60 s";
}

// The counts are 1, none for the sweep that throws, 0 and 1, which makes 2. Had the failure
// cleared the remembered pids, 3 would be counted again for a total of 3; had it ended the loop,
// the total would stay at 1.
TEST(ProcwatchLoop, AFailedSweepIsLoggedAndForgetsNothing) {
    LogCapture log;
    const SweepList list = {{1, {base("game")}}};
    LoopHarness h({
        {list, returns({3})},
        {list, []() -> KillSet { throw std::runtime_error("out of luck"); }},
        {list, returns({3})},  // still remembered from the first sweep
        {list, returns({3, 4})},
    });
    h.run();
    EXPECT_EQ(h.counter.load(), 2u);
    const auto warnings = log.lines_with("sweep task panicked");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr("WARN wrenmoored::procwatch: sweep task panicked "
                                       "e=\"out of luck\""));
}

}  // namespace
}  // namespace wm
