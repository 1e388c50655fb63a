/*
 * Defines the value types the daemon works with, and pairs its enumerations with name tables that
 * turn an enumerator into text. Records own their contents, so copying one copies everything
 * nested in it, and they point at each other by numeric id instead of by pointer. `State` gathers
 * what is saved, while `Health`, `PomodoroStatus` and `AllowanceStatus` are shaped for status
 * replies. The field tables in core/model_json.cpp draw on the same names as the `to_string`
 * overloads, so changing a table entry here also changes the stored JSON.
 */
#pragma once
// The shared model: plain records of everything the daemon keeps or sends. Field order is the
// JSON key order. Enumerations carry their JSON names in the `*_names` tables, in declaration
// order (the position of a name is the enumerator's value).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wm {

inline constexpr std::string_view kVersion = "0.6.1";

// ---- App matchers -------------------------------------------------------------------------

enum class MatcherKind : uint8_t { ExePath, Basename, Cmdline };
// The position rule binds both ways: `Basename` has value 1 and so takes entry 1. A new enumerator
// needs a larger array size and an entry in the same place in all three matcher tables. An array
// with too few entries still compiles and leaves empty names at its end.
inline constexpr std::array<std::string_view, 3> matcher_kind_names{"exe_path", "basename",
                                                                    "cmdline"};
// The key of the matcher's one text in its JSON object.
inline constexpr std::array<std::string_view, 3> matcher_text_keys{"path", "name", "contains"};
// The word that messages put in front of the matcher's text.
inline constexpr std::array<std::string_view, 3> matcher_display_labels{"exe path", "basename",
                                                                        "cmdline pattern"};

// All three kinds share `text`; `kind` alone decides how it is read and under which key it is
// stored. A `Cmdline` matcher, for example, keeps its text under `contains`.
struct AppMatcher {
    MatcherKind kind = MatcherKind::Basename;
    std::string text;
    bool operator==(const AppMatcher&) const = default;
};

// ---- Blocks -------------------------------------------------------------------------------

enum class PolicyKind : uint8_t { Disabled, PerDay, RollingWindow, PerBreak };
// The first name differs from its enumerator: `Disabled` is written as `none`.
inline constexpr std::array<std::string_view, 4> policy_kind_names{"none", "per_day",
                                                                   "rolling_window", "per_break"};

// `secs` is meaningful for every kind but `Disabled`; `window_secs` only for `RollingWindow`.
struct AllowancePolicy {
    PolicyKind kind = PolicyKind::Disabled;
    uint64_t secs = 0;
    uint64_t window_secs = 0;

    // Equal to a default-constructed policy, since the member initialisers already give `Disabled`
    // with both numbers zero.
    static AllowancePolicy none() { return {}; }
    // Leaves `window_secs` at zero. Equality compares all three members, so a stray window value
    // would make two otherwise identical per-day policies unequal.
    static AllowancePolicy per_day(uint64_t s) { return {PolicyKind::PerDay, s, 0}; }
    // The budget comes first and the window second. Both are plain integers, so swapped arguments
    // compile: `rolling_window(300, 3600)` means 300 seconds within a window of 3600.
    static AllowancePolicy rolling_window(uint64_t s, uint64_t w) {
        return {PolicyKind::RollingWindow, s, w};
    }
    static AllowancePolicy per_break(uint64_t s) { return {PolicyKind::PerBreak, s, 0}; }
    bool operator==(const AllowancePolicy&) const = default;
};

enum class LockMode : uint8_t { Normal, PasswordBreaks, ChallengeBreaks };
inline constexpr std::array<std::string_view, 3> lock_mode_names{"normal", "password_breaks",
                                                                 "challenge_breaks"};

// A block is also embedded whole in each `ActiveBlock`, so a field added here appears in that
// record's JSON too.
struct Block {
    uint64_t id = 0;
    std::string name;
    std::vector<std::string> domains;
    std::vector<AppMatcher> apps;
    // Kept separately from `allowance`; the two are independent members and both take part in
    // equality.
    uint64_t allowance_secs_per_day = 0;
    // No value and a `Disabled` policy are different states: they compare unequal, and the first
    // is written as null while the second is written as a policy.
    std::optional<AllowancePolicy> allowance;
    LockMode lock = LockMode::Normal;
    bool operator==(const Block&) const = default;
};

// ---- Active blocks ------------------------------------------------------------------------

enum class OriginatorKind : uint8_t { Manual, Schedule, Pomodoro };
inline constexpr std::array<std::string_view, 3> originator_kind_names{"manual", "schedule",
                                                                       "pomodoro"};

struct Originator {
    OriginatorKind kind = OriginatorKind::Manual;
    // The JSON variants of the other two kinds carry no fields, so an id set on them is lost when
    // the record is written and read back.
    uint64_t schedule_id = 0;  // only for `Schedule`
    bool operator==(const Originator&) const = default;
};

// Holds its own copy of the block, so a later edit to the entry in `State::blocks` does not reach
// a block that is already running.
struct ActiveBlock {
    Block block;
    uint64_t started_at_unix = 0;
    uint64_t ends_at_unix = 0;
    Originator originator;
    // Empty when no break end is recorded; zero would be an ordinary time value, not a marker for
    // its absence.
    std::optional<uint64_t> break_until_unix;
    bool apps_enforced = false;
    // Separate from `block.lock`, as `allowance` below is from `block.allowance`. The copies can
    // differ, so code has to choose deliberately which one it consults.
    LockMode lock = LockMode::Normal;
    std::optional<AllowancePolicy> allowance;
    bool operator==(const ActiveBlock&) const = default;
};

// ---- Schedules, settings, pomodoro --------------------------------------------------------

struct Schedule {
    uint64_t id = 0;
    std::string name;
    uint64_t block_id = 0;
    // Monday to Friday sets bits 1 to 5, which is 2 + 4 + 8 + 16 + 32 = 62; all seven days give
    // 127.
    uint8_t days = 0;  // bit d: the weekday d days after Sunday
    uint16_t start_minute = 0;
    uint16_t duration_minutes = 0;
    bool enabled = false;
    bool operator==(const Schedule&) const = default;
};

// A default-constructed value has both switches on.
struct Settings {
    bool notifications = true;
    bool instant_breaks = true;
    bool operator==(const Settings&) const = default;
};

enum class PomodoroPhase : uint8_t { Focus, Break };
inline constexpr std::array<std::string_view, 2> pomodoro_phase_names{"focus", "break"};

// Carries the planned lengths as well as the current position, so the session can go on from the
// saved state alone.
struct PomodoroSession {
    uint64_t block_id = 0;
    uint64_t focus_secs = 0;
    uint64_t break_secs = 0;
    uint32_t cycles_total = 0;
    uint32_t cycle_index = 0;
    PomodoroPhase phase = PomodoroPhase::Focus;
    uint64_t phase_ends_unix = 0;
    bool operator==(const PomodoroSession&) const = default;
};

// The reply form of the running session; its fields come in another order.
struct PomodoroStatus {
    // The planned lengths `focus_secs` and `break_secs` are left out of this form, so a full
    // session cannot be rebuilt from it.
    uint64_t block_id = 0;
    PomodoroPhase phase = PomodoroPhase::Focus;
    uint64_t phase_ends_unix = 0;
    uint32_t cycle_index = 0;
    uint32_t cycles_total = 0;
    bool operator==(const PomodoroStatus&) const = default;
};

// ---- Break accounting ---------------------------------------------------------------------

struct BreakRecord {
    uint64_t block_id = 0;
    uint64_t start_unix = 0;
    uint64_t secs = 0;
    // Signed, as in the other records that carry a day, so days can be subtracted without wrapping
    // below zero.
    int64_t day = 0;
    bool operator==(const BreakRecord&) const = default;
};

struct AllowanceLedger {
    uint64_t block_id = 0;
    int64_t day = 0;
    uint64_t used_secs = 0;
    bool operator==(const AllowanceLedger&) const = default;
};

struct AllowanceView {
    uint64_t budget_secs = 0;
    uint64_t remaining_secs = 0;
    // Empty when there is no such time to report; `next_free_secs` is then no substitute, since it
    // is a plain number with zero as its default.
    std::optional<uint64_t> next_free_unix;
    uint64_t next_free_secs = 0;
    bool operator==(const AllowanceView&) const = default;
};

// Because the view is flattened, its member names share one object with `block_id` and `policy`. A
// new member in `AllowanceView` must not reuse either name.
struct AllowanceStatus {
    uint64_t block_id = 0;
    AllowancePolicy policy;
    AllowanceView view;  // written flattened into the same JSON object
    bool operator==(const AllowanceStatus&) const = default;
};

// ---- Usage statistics ---------------------------------------------------------------------

enum class SessionOrigin : uint8_t { Manual, Schedule, Pomodoro };
// The same words as `originator_kind_names`, but for a separate enumeration: a finished session
// records only the kind of its origin, without a schedule id.
inline constexpr std::array<std::string_view, 3> session_origin_names{"manual", "schedule",
                                                                      "pomodoro"};

// Copies the block's name beside its id, so the entry stays readable after the block is renamed or
// removed.
struct FocusSession {
    uint64_t block_id = 0;
    std::string name;
    uint64_t started_at_unix = 0;
    uint64_t ended_at_unix = 0;
    SessionOrigin origin = SessionOrigin::Manual;
    // Stored on its own, not computed from the two times above, so whoever fills the record must
    // set all three.
    uint64_t duration_secs = 0;
    bool operator==(const FocusSession&) const = default;
};

struct DayStat {
    int64_t day = 0;
    uint64_t focus_secs = 0;
    uint32_t sessions_completed = 0;
    uint32_t breaks_taken = 0;
    uint64_t break_secs = 0;
    uint32_t breaks_refused = 0;
    uint32_t app_kills = 0;
    bool operator==(const DayStat&) const = default;
};

// Kept apart from the session and day lists because those are bounded: once old entries have been
// dropped, the totals can no longer be summed from what remains.
struct LifetimeTotals {
    uint64_t focus_secs = 0;
    uint64_t sessions = 0;
    uint64_t app_kills = 0;
    uint64_t breaks_refused = 0;
    bool operator==(const LifetimeTotals&) const = default;
};

// The vectors enforce no limit themselves; code that appends must trim the oldest entries and keep
// the order.
struct UsageStats {
    std::vector<FocusSession> sessions;  // oldest first, at most 200
    std::vector<DayStat> days;           // ascending by day, at most 365
    LifetimeTotals totals;
    bool operator==(const UsageStats&) const = default;
};

// ---- Health -------------------------------------------------------------------------------

enum class InstallKind : uint8_t { Package, Local, Unknown };
inline constexpr std::array<std::string_view, 3> install_kind_names{"package", "local", "unknown"};

// `Kind` is nested, so it is a type distinct from the `Kind` of the other status records, which
// lets `to_string` be overloaded for each.
struct NftStatus {
    enum class Kind : uint8_t { Ok, Failed, StaleTable, NotApplicable, Unknown };
    Kind kind = Kind::NotApplicable;
    std::string reason;  // for Failed and StaleTable
    bool operator==(const NftStatus&) const = default;
};
inline constexpr std::array<std::string_view, 5> nft_status_names{"ok", "failed", "stale_table",
                                                                  "not_applicable", "unknown"};

struct HostsLockStatus {
    enum class Kind : uint8_t { Locked, Unlocked, NotApplicable, Unknown };
    Kind kind = Kind::NotApplicable;
    std::string reason;  // for Unlocked
    bool operator==(const HostsLockStatus&) const = default;
};
inline constexpr std::array<std::string_view, 4> hosts_lock_status_names{
    "locked", "unlocked", "not_applicable", "unknown"};

enum class ProxyState : uint8_t { Holding, Degraded, Off, Unknown };
inline constexpr std::array<std::string_view, 4> proxy_state_names{"holding", "degraded", "off",
                                                                   "unknown"};

enum class PolicyFailKind : uint8_t { Unsupported, ReadOnlyFs, NotJson, Symlink, Io, Unknown };
inline constexpr std::array<std::string_view, 6> policy_fail_kind_names{
    "unsupported", "read_only_fs", "not_json", "symlink", "io", "unknown"};

// Starts as `Unknown`, whereas the two status records above start as `NotApplicable`. `fail_kind`
// and `reason` still take part in equality for the other kinds, so leave them at their defaults
// there.
struct BrowserPolicyState {
    enum class Kind : uint8_t { NotInstalled, Written, Merged, Failed, Unknown };
    Kind kind = Kind::Unknown;
    PolicyFailKind fail_kind = PolicyFailKind::Unknown;  // for Failed
    std::string reason;                                  // for Failed
    bool operator==(const BrowserPolicyState&) const = default;
};
inline constexpr std::array<std::string_view, 5> browser_policy_state_names{
    "not_installed", "written", "merged", "failed", "unknown"};

struct BrowserPolicyStatus {
    std::string browser;
    std::string path;
    BrowserPolicyState state;
    uint64_t since_unix = 0;
    bool operator==(const BrowserPolicyStatus&) const = default;
};

// A default-constructed report mixes starting points: the install kind is unknown, the proxy is
// off, and the nft and hosts states are not applicable.
struct Health {
    std::string daemon_version;
    std::string daemon_exe;
    InstallKind install_kind = InstallKind::Unknown;
    NftStatus nft;
    HostsLockStatus hosts;
    uint32_t hosts_reapplies = 0;
    uint32_t nft_reinstalls = 0;
    ProxyState proxy = ProxyState::Off;
    std::vector<BrowserPolicyStatus> browser_policies;
    std::vector<std::string> startup_notes;
    // This and `last_error_unix` are independent optionals, so the type does not guarantee that
    // they are set together.
    std::optional<std::string> last_error;
    std::optional<uint64_t> last_error_unix;
    bool operator==(const Health&) const = default;
};

// ---- The daemon's persistent record -------------------------------------------------------

struct State {
    // Block and schedule ids have separate counters, so the same number may name both a block and
    // a schedule.
    uint64_t next_id = 0;
    std::vector<Block> blocks;
    std::vector<ActiveBlock> active;
    std::vector<Schedule> schedules;
    uint64_t next_schedule_id = 0;
    std::optional<std::string> password_hash;
    std::vector<AllowanceLedger> allowance;  // older per-day ledger, emptied at every load
    std::vector<BreakRecord> breaks;
    UsageStats stats;
    // At most one session is held at a time.
    std::optional<PomodoroSession> pomodoro;
    Settings settings;
    bool operator==(const State&) const = default;
};

// The name of an enumerator, from its table.
template <class Enum, size_t N>
constexpr std::string_view name_of(const std::array<std::string_view, N>& names, Enum value) {
    // The index is not checked at run time, so `value` must be a declared enumerator.
    // `PolicyKind::PerDay` has value 1 and yields `per_day`; a number cast past the end of the
    // table would read outside it.
    return names[static_cast<size_t>(value)];
}

// The overloads are chosen by enumeration type. The returned view refers to a string literal, so
// it stays valid for the whole run and need not be copied.
inline std::string_view to_string(MatcherKind k) {
    return name_of(matcher_kind_names, k);
}
inline std::string_view to_string(PolicyKind k) {
    return name_of(policy_kind_names, k);
}
inline std::string_view to_string(LockMode k) {
    return name_of(lock_mode_names, k);
}
inline std::string_view to_string(OriginatorKind k) {
    return name_of(originator_kind_names, k);
}
inline std::string_view to_string(PomodoroPhase k) {
    return name_of(pomodoro_phase_names, k);
}
inline std::string_view to_string(SessionOrigin k) {
    return name_of(session_origin_names, k);
}
inline std::string_view to_string(InstallKind k) {
    return name_of(install_kind_names, k);
}
inline std::string_view to_string(NftStatus::Kind k) {
    return name_of(nft_status_names, k);
}
inline std::string_view to_string(HostsLockStatus::Kind k) {
    return name_of(hosts_lock_status_names, k);
}
inline std::string_view to_string(ProxyState k) {
    return name_of(proxy_state_names, k);
}
inline std::string_view to_string(PolicyFailKind k) {
    return name_of(policy_fail_kind_names, k);
}
inline std::string_view to_string(BrowserPolicyState::Kind k) {
    return name_of(browser_policy_state_names, k);
}

// For messages only; the stored name comes from `to_string`. `Cmdline` gives `cmdline pattern`
// here and `cmdline` there.
inline std::string_view display_label(MatcherKind k) {
    return name_of(matcher_display_labels, k);
}

}  // namespace wm
