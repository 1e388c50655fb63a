#pragma once
// The process watcher: every 500 ms, while some active block enforces applications outside a
// break, walk /proc and SIGKILL every process that one of those blocks' matchers names.
//
// Three pieces, so each can be tested on its own:
//   collect_app_matchers  pure: which matchers are in force right now (run under the State lock)
//   kill_sweep            one walk over /proc (run on the pool for blocking work)
//   run_procwatch         the 500 ms loop around the two, counting distinct kills
//
// The daemon's task (`procwatch_task` in `daemon/procwatch_task.cpp`) fills a `ProcwatchLoop`
// from the shared context and hands it to `run_procwatch`.
//
// `collect` must release the lock before it returns: the sweep runs without any lock.

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model.hpp"

namespace wm {

// One block's usable matchers, already normalised.
struct SweepEntry {
    uint64_t block_id = 0;
    std::vector<AppMatcher> matchers;
    bool operator==(const SweepEntry&) const = default;
};

// In the order of the active blocks and, within a block, of its apps: the first match decides
// which block a kill is logged under.
using SweepList = std::vector<SweepEntry>;

// Process ids signalled by one sweep, ascending, each once.
using KillSet = std::vector<pid_t>;

// The entries of every active block that enforces applications and is not on a break at
// `now_unix` (a break ending at second t is over from t on). Matchers that fail
// `check_app_matcher` are dropped quietly; a block left with none is skipped.
SweepList collect_app_matchers(const std::vector<ActiveBlock>& active, uint64_t now_unix);

// What the matchers look at in one process. (The sweep itself reads the executable path and
// the arguments only when a matcher needs them.)
struct ProcessView {
    // The process name of the stat record (at most 15 bytes, any bytes but NUL).
    std::string_view name;
    // The target of the exe link; nullptr when it could not be read.
    const std::string* exe = nullptr;
    // The arguments joined with single spaces; nullptr when unreadable or not valid UTF-8.
    const std::string* args = nullptr;
};

// Whether one matcher names the process. All comparisons are exact and case-sensitive.
bool matcher_matches(const AppMatcher& matcher, const ProcessView& process);

// The name and flags word of a /proc/<pid>/stat record; false when the record is malformed.
// The name runs from the first "(" to the last ")", since it may hold either.
bool parse_stat_record(std::string_view record, std::string_view& name, uint64_t& flags);

// A /proc/<pid>/cmdline body as the matchers see it: split at NUL bytes, empty pieces dropped,
// joined with single spaces.
std::string join_cmdline(std::string_view raw);

// The seams of the sweep. The defaults are the real system; unit tests point `proc_root` at a
// fake tree and record signals instead of sending them.
struct SweepSystem {
    std::string proc_root = "/proc";
    // Sends SIGKILL to the process whose /proc directory is open as `proc_dir` (so a pid reused
    // since the directory was opened is never hit); returns 0 or an errno value.
    std::function<int(int proc_dir, pid_t pid)> send_kill{};  // empty: the real signal
    // A longer command line is treated as unreadable. The kernel's own limit on the argument
    // area is far below it.
    size_t max_cmdline_bytes = size_t{16} << 20;
};

// One walk over the processes. Never kills pid 0 or 1, a process owned by root, a kernel
// thread or `own_pid`; skips any process whose owner or stat record cannot be read. Logs each
// kill at debug level and each failed signal as a warning.
KillSet kill_sweep(const SweepList& list, pid_t own_pid);
KillSet kill_sweep(const SweepList& list, pid_t own_pid, const SweepSystem& system);

// The number of ids in `current` that are not in `previous` (both ascending): a process that
// lingers after SIGKILL is counted only in the first of consecutive sweeps that signal it.
uint64_t count_new_kills(const KillSet& previous, const KillSet& current);

// The next deadline of a periodic timer after the one at `deadline` fired and its work ended at
// `now`: deadlines stay on the grid of `period`, and ticks already missed are skipped.
std::chrono::steady_clock::time_point next_tick(std::chrono::steady_clock::time_point deadline,
                                                std::chrono::steady_clock::duration period,
                                                std::chrono::steady_clock::time_point now);

// What the loop needs from the daemon.
struct ProcwatchLoop {
    // Takes the State lock, builds the sweep list (empty when nothing is to be enforced) and
    // releases the lock. It stays alive for the whole loop.
    std::function<asio::awaitable<SweepList>()> collect{};
    // The pool for blocking work, where each sweep runs.
    asio::any_io_executor blocking{};
    // Receives the number of distinct processes killed; the scheduler takes it by exchange.
    std::atomic<uint64_t>* pending_app_kills = nullptr;
    // The sweep itself; empty: `kill_sweep` on the real /proc. Tests substitute a fake.
    std::function<KillSet(const SweepList&, pid_t)> sweep{};
    std::chrono::milliseconds period{500};
};

// Runs the watcher for the life of the daemon (first tick at once, missed ticks skipped). A
// sweep that throws is logged as "sweep task panicked" and the loop goes on; only an exception
// from `collect` ends it.
asio::awaitable<void> run_procwatch(ProcwatchLoop loop);

}  // namespace wm
