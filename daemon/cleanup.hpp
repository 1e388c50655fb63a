#pragma once
// `wrenmoored cleanup [--force] [--purge]`: undoes on the host whatever enforcement a stopped
// daemon left in force (the hosts region and its immutable flag, stale temporary files, the
// resolver table, the browser policies), clears the active blocks of the state file, and with
// --purge removes the daemon's directories. Runs step by step on the calling thread; a failed
// step is reported in the summary and the next one runs all the same.

#include <string>
#include <vector>

namespace wm {

enum class StepStatus { Done, Skipped, Failed };

// One line of the summary.
struct CleanupStep {
    std::string name;
    StepStatus status = StepStatus::Skipped;
    std::string detail;
};

// "wrenmoore cleanup summary:" and one aligned line per step.
std::string render_cleanup_summary(const std::vector<CleanupStep>& steps);

// Prints the summary to standard output. Throws `Error` when it refuses to start (not root,
// the daemon looks alive) or when the hosts step failed.
void run_cleanup(bool purge, bool force);

}  // namespace wm
