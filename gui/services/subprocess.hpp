#pragma once
// Child processes of the desktop application: a program found through the search path with its
// argument vector (never a shell), standard input empty, standard output and error captured.
// Safe from several threads at once: pipes are close-on-exec and children start through
// posix_spawnp.

#include <optional>
#include <string>
#include <vector>

namespace wm::gui {

struct ChildOutcome {
    // Set when the child could not be started or waited for; the rest is then meaningless.
    std::optional<std::string> start_error;
    bool signaled = false;  // ended by a signal rather than an exit
    int exit_code = 0;      // when not signaled
    std::string out;
    std::string err;

    bool succeeded() const { return !start_error && !signaled && exit_code == 0; }
};

// Runs `argv[0]` (looked up through PATH) with `argv` and waits for it.
ChildOutcome run_child(const std::vector<std::string>& argv);

}  // namespace wm::gui
