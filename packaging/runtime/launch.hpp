#pragma once

#include <string>
#include <vector>

namespace wm::runtime {

// The signals this program passes on to the one it runs. Blocked from the start (before any
// thread exists), they are taken with sigwaitinfo while the program runs.
void block_forwarded_signals();

// Runs `argv` (argv[0] is the program's path) with this process's environment in a child and
// waits for it; a signal that another process sends to this one goes on to it. The child gets
// SIGTERM should this process die first. Its exit status, 128+N when signal N ended it, or 127
// when it cannot be started.
int run_and_wait(const std::vector<std::string>& argv);

// Waits until another process sends one of the forwarded signals (for --appimage-mount).
void wait_for_stop_signal();

}  // namespace wm::runtime
