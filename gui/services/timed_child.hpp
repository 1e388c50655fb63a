#pragma once
// A short-lived child with a wall-clock limit, for the desktop-bus probes: the program is found
// through the search path and gets its argument vector (no shell), an empty standard input, and
// /dev/null as standard error; its standard output is captured. A child still running when the
// limit passes is killed together with its process group.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace wm::gui {

// The child's standard output when it could be started and exited with status 0 within `limit`;
// none otherwise (not found, failed to start, another status, a signal, killed at the limit).
std::optional<std::string> run_with_limit(const std::vector<std::string>& argv,
                                          std::chrono::milliseconds limit);

}  // namespace wm::gui
