#pragma once
// The status watcher's pass as a state machine, kept apart from the task that runs it every
// five seconds: inputs in (the tray probe, the window, the lock probe, the latest tray re-set,
// the status reply), effects out (window, tray, notifications, standard-error lines), in the
// order in which the task carries them out.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/protocol.hpp"
#include "gui/services/bus_probes.hpp"

namespace wm::gui {

inline constexpr std::string_view kTooltipNoBlocks = "Wrenmoore \u2014 no active blocks";
inline constexpr std::string_view kTooltipUnreachable = "Wrenmoore \u2014 daemon unreachable";
inline constexpr std::string_view kRescueLine =
    "wrenmoore-gui: tray host gone while the window was hidden: showing it";
inline constexpr std::string_view kGiveUpLine =
    "wrenmoore-gui: the tray icon could not be confirmed with the tray host after repeated "
    "registrations; not retrying until the host restarts";
inline constexpr std::string_view kHostsProblem =
    "The /etc/hosts change could not be applied \u2014 website blocking may not be enforced. "
    "Open Wrenmoore for details.";
inline constexpr std::string_view kDohProblem =
    "DoH protection (nftables) failed \u2014 browsers using DNS-over-HTTPS can bypass the active "
    "block. Open Wrenmoore for details.";

std::string active_tooltip(size_t count);

struct WatcherState {
    std::optional<std::map<uint64_t, std::string>> previous_blocks;
    std::optional<bool> problem_state;
    uint8_t host_gone_ticks = 0;
    std::optional<bool> previous_host;
    uint8_t registration_attempts = 0;
    bool registration_given_up = false;
};

// Effects of a pass.
struct WriteLine {  // one line on standard error
    std::string text;
    bool operator==(const WriteLine&) const = default;
};
struct ShowWindow {
    bool operator==(const ShowWindow&) const = default;
};
struct ShowWindowIfHidden {  // asks main_window_hidden at that moment
    bool operator==(const ShowWindowIfHidden&) const = default;
};
struct StartTrayReset {
    bool operator==(const StartTrayReset&) const = default;
};
struct SetTooltip {
    std::string text;
    bool operator==(const SetTooltip&) const = default;
};
struct Notify {
    std::string title;
    std::string body;
    bool operator==(const Notify&) const = default;
};
using Effect =
    std::variant<WriteLine, ShowWindow, ShowWindowIfHidden, StartTrayReset, SetTooltip, Notify>;
using Effects = std::vector<Effect>;

struct TrayInputs {
    StatusNotifierProbe probe;
    bool window_hidden = false;          // main_window_hidden, asked only without a host
    std::optional<bool> session_locked;  // asked only when needs_lock_probe
    bool tray_reset_failed = false;      // the latest finished re-set run
};

// Whether the window is asked about: only when no tray host is registered.
inline bool needs_window_state(const StatusNotifierProbe& probe) {
    return !probe.host_registered;
}
// Whether the session lock is asked about: no tray host and the window hidden.
inline bool needs_lock_probe(const StatusNotifierProbe& probe, bool window_hidden) {
    return !probe.host_registered && window_hidden;
}

// Steps 1 to 5 of a pass: the window rescue and the tray re-registration.
Effects tray_step(WatcherState& state, const TrayInputs& in);

// The blocking problem a status shows, if any.
std::optional<std::string_view> blocking_problem(const response::Status& status);

// Steps 7 and 8: `status` is the reply when it was a status, null for anything else.
Effects status_step(WatcherState& state, const response::Status* status);

inline constexpr std::chrono::seconds kWatcherPeriod{5};

// When the pass after the one due at `due` starts, the previous pass having ended at `now`: the
// first tick of the five-second schedule not yet behind `now`. Ticks that a slow pass (a daemon
// slow to answer) ran over are skipped, not made up, so the next request waits for the one before
// and no burst of passes follows a long wait.
std::chrono::steady_clock::time_point next_pass_due(std::chrono::steady_clock::time_point due,
                                                    std::chrono::steady_clock::time_point now);

}  // namespace wm::gui
