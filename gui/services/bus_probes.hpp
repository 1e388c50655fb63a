#pragma once
// Desktop-bus probes through the `busctl` tool: is a StatusNotifier tray host registered, is this
// application's tray item registered with the watcher, is the session locked. Every failure
// (no busctl, no bus, no service, a time-out, an odd reply) reads as an unknown answer. The
// probes block while busctl runs: call them on the main thread or the blocking pool only.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wm::gui {

// The id under which the host layer creates the tray icon.
inline constexpr std::string_view kTrayId = "wrenmoore-tray";
// What the host layer puts in front of the tray id when it creates the indicator.
inline constexpr std::string_view kTrayAppLabel = "wrenmoore-gui";

// The indicator id the tray library is given: the label, a blank and the tray id.
std::string tray_indicator_id();
// The last component of the item's entry in the watcher's list: the indicator id with every
// character that is not an ASCII letter or digit turned into "_".
std::string tray_item_name();

struct BusWord {
    bool quoted = false;
    std::string text;
    bool operator==(const BusWord&) const = default;
};

std::vector<BusWord> split_busctl_output(std::string_view text);

// A reply of one boolean ("b true"), possibly in a variant ("v b true").
std::optional<bool> read_boolean_reply(const std::vector<BusWord>& words);

struct StatusNotifierProbe {
    bool host_registered = false;
    std::optional<bool> item_registered;
    bool operator==(const StatusNotifierProbe&) const = default;
};

// Reads the watcher's GetAll reply (at least two words; fewer reads as no host, unknown item).
StatusNotifierProbe read_status_notifier_reply(const std::vector<BusWord>& words,
                                               std::string_view item_name);

// Combines the login manager's LockedHint and the screen saver's answer (asked only when the
// login manager did not say true).
std::optional<bool> combine_lock_answers(std::optional<bool> login_manager,
                                         std::optional<bool> screen_saver);

// busctl's own limit is 2 seconds; a call still running a little later is killed and counts as
// unanswered.
inline constexpr std::chrono::milliseconds kBusctlLimit{3000};

// Runs `busctl {bus} --timeout=2 --auto-start=no call {call...}`; its words, or none when it
// could not run, did not exit with status 0 or ran past kBusctlLimit.
std::optional<std::vector<BusWord>> busctl_words(std::string_view bus,
                                                 const std::vector<std::string>& call);

// One method call whose reply is a single boolean.
std::optional<bool> busctl_call(std::string_view bus, const std::vector<std::string>& call);

StatusNotifierProbe probe_status_notifier();
std::optional<bool> probe_session_locked();
// The body of the status watcher's blocking task.
StatusNotifierProbe probe_tray_watcher();

}  // namespace wm::gui
