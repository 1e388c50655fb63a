#pragma once
// The status watcher's decisions, kept apart from the task that runs them every five seconds:
// what to do about the tray (rescue a hidden window, register the tray icon again, give up)
// and what a status reply changes (tooltip, block and problem notifications).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol.hpp"
#include "gui/shell/tray.hpp"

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

// The lock state is asked only when no tray host is there and the window is hidden.
bool needs_lock_probe(bool host_present, bool window_hidden);

struct TrayActions {
    bool rescue_window = false;  // write the rescue line and show the window
    bool start_reset = false;    // start one re-registration of the tray icon
    bool gave_up = false;        // write the giving-up line; show the window when it is hidden
    bool operator==(const TrayActions&) const = default;
};

// One pass over the tray: `lock` is the lock probe's answer (unknown when it was not asked).
TrayActions tray_pass(WatcherState& state, const StatusNotifierProbe& probe, bool window_hidden,
                      std::optional<bool> lock, bool tray_reset_failed);

struct DesktopNotice {
    std::string title;
    std::string body;
    bool operator==(const DesktopNotice&) const = default;
};

struct StatusActions {
    std::string tooltip;
    std::vector<DesktopNotice> notices;
};

// The blocking problem a status shows, if any.
std::optional<std::string_view> blocking_problem(const response::Status& status);

// One status reply read; none when the pass got no status reply.
StatusActions status_pass(WatcherState& state, const response::Status* status);

}  // namespace wm::gui
