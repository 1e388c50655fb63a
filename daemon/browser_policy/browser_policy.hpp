#pragma once
// Browser DNS-over-HTTPS policies: while the daemon runs, every installed browser of a fixed
// table gets a policy that switches DNS-over-HTTPS off, so that the hosts region applies inside
// it too. Firefox-family browsers share one policies.json with the administrator (merged, with
// a byte-exact recovery copy of what was there before); Chromium-family browsers get a managed
// file of the daemon's own; Firefox in Flatpak is only reported.
//
// Pieces:
//   known_browsers          the fixed table (known_browsers_under roots it elsewhere, for tests)
//   browser_policy_pass     one examination of every browser (blocking file work)
//   restore_firefox_policy  removes the daemon's policy of one browser, any family
//   BrowserPolicyTracker    what a completed pass changed: since_unix carry-over, log lines
//   run_browser_policy_loop the 60-second loop around the pass

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/model.hpp"

namespace wm {

inline constexpr std::string_view browser_policy_target = "wrenmoored::browser_policy";

// ---- The browser table ------------------------------------------------------------------

enum class BrowserFamily : uint8_t { Firefox, Chromium, Unsupported };

struct KnownBrowser {
    std::string id;
    std::vector<std::string> presence_paths;  // installed when any one exists (lstat)
    std::string policy_path;
    std::vector<std::string> seed_sources;     // distribution policies.json files, Firefox only
    std::vector<std::string> owned_dirs;       // deepest first; removed while empty once gone
    std::optional<std::string> recovery_path;  // Firefox family only

    BrowserFamily family() const;
    bool operator==(const KnownBrowser&) const = default;
};

using BrowserTable = std::vector<KnownBrowser>;

// The seven entries, in the order of the health record: firefox, firefox-flatpak,
// mullvad-browser, chromium, chromium-snap, chrome, brave. Touches no file.
BrowserTable known_browsers();
// The same table with every path under `root` instead of "/" (for tests).
BrowserTable known_browsers_under(std::string_view root);

// "_" + the policy path without its leading "/" and with "/" replaced by "_" + ".orig".
std::string recovery_copy_name(std::string_view policy_path);

// ---- Fixed contents -----------------------------------------------------------------------

// The whole managed file of a Chromium-family browser.
inline constexpr std::string_view chromium_policy_bytes = "{\n  \"DnsOverHttpsMode\": \"off\"\n}\n";

inline constexpr std::string_view flatpak_unsupported_note =
    "Flatpak Firefox reads system policies from the org.mozilla.firefox.systemconfig extension, "
    "which Wrenmoore does not manage; DoH stays on unless the nftables table catches it";

// The "note" of the bookkeeping object in a Firefox-family policies.json.
inline constexpr std::string_view firefox_policy_note =
    "Wrenmoore (wrenmoored) set policies.DNSOverHTTPS so /etc/hosts blocks apply in this "
    "browser; every other key is yours. `wrenmoored cleanup` or uninstalling Wrenmoore removes "
    "the key again, restoring the pre-existing file from /var/lib/wrenmoore/policies when "
    "nothing else changed.";

// ---- Firefox-family file ------------------------------------------------------------------

// The distribution file that seeds a new policies.json: its path and its "policies" object.
struct PolicySeed {
    std::string path;
    json::Value policies;
};

// The managed file's value: the existing value's members with DNSOverHTTPS set in "policies"
// and a fresh bookkeeping object under "wrenmoore"; the seed is used only without an existing
// value. Never fails.
json::Value merge_firefox_policy(const json::Value* existing, const PolicySeed* seed);

// The canonical rendering of merge_firefox_policy(value, no seed).
std::string remerged_policy_bytes(const json::Value& value);

// What the pass does with an installed Firefox-family browser's file.
struct FirefoxPlan {
    std::optional<BrowserPolicyState> failed;  // not_json: nothing is written
    std::string desired;                       // the bytes the file must hold
    bool merged = false;                       // bookkeeping "created" is false
    bool foreign = false;                      // the existing file is not managed yet
};
// `existing`: the bytes of the file found, if any. `seed_path`/`seed_bytes`: the first
// readable seed source, consulted only without an existing file.
FirefoxPlan plan_firefox_policy(const std::optional<std::string>& existing,
                                const std::optional<std::pair<std::string, std::string>>& seed);

// ---- Removal ------------------------------------------------------------------------------

struct PolicyRemovalOutcome {
    enum class Kind : uint8_t { Absent, Removed, Restored, Rewritten, NotOurs, Failed };
    Kind kind = Kind::Absent;
    std::string reason;                         // Failed
    std::optional<std::string> surviving_orig;  // Failed: the recovery copy that still exists

    // The variant's name ("Removed", ...).
    std::string_view name() const;
    // The name, and for Failed its two fields.
    std::string to_string() const;
    bool operator==(const PolicyRemovalOutcome&) const = default;
};

// Removes what the daemon put into this browser's policy: a Firefox-family file is restored
// from its recovery copy, stripped of the daemon's members or deleted; a Chromium-family file
// is deleted; Firefox in Flatpak has nothing. Never throws.
PolicyRemovalOutcome restore_firefox_policy(const KnownBrowser& browser);

// Deletes the browser's recovery copy, if it has one. Logs, never fails.
void remove_stale_recovery_copy(const KnownBrowser& browser);

// ---- The pass -----------------------------------------------------------------------------

// One status per table entry, in table order. Blocking file work only; a problem of one
// browser becomes its failed state.
std::vector<BrowserPolicyStatus> browser_policy_pass(const BrowserTable& table, uint64_t now);

// failed{read_only_fs} when the innermost cause is EROFS, else failed{io}; the reason is
// short_error_text of the error.
BrowserPolicyState classify_policy_error(const Error& error);

// "not_installed", "written", "merged", "failed:{fail_kind}", "unknown".
std::string policy_state_label(const BrowserPolicyState& state);

// ---- The task -----------------------------------------------------------------------------

// The lines that a completed pass logs.
struct PassLogLines {
    std::vector<std::string> info;  // change lines, or the first pass's summary
    std::vector<std::string> warn;  // failure lines
};

// Keeps the previous pass's list: carries `since_unix` over for unchanged states that are
// neither written nor merged, and words what changed.
class BrowserPolicyTracker {
  public:
    // Turns a pass's fresh list into the one to publish, and logs what changed.
    std::vector<BrowserPolicyStatus> complete(std::vector<BrowserPolicyStatus> next);
    const std::vector<BrowserPolicyStatus>& previous() const { return previous_; }

    // The lines `complete` logs for `next` (after the carry-over) given `previous`.
    static PassLogLines describe(const std::vector<BrowserPolicyStatus>& previous,
                                 const std::vector<BrowserPolicyStatus>& next);
    static void carry_over(const std::vector<BrowserPolicyStatus>& previous,
                           std::vector<BrowserPolicyStatus>& next);

  private:
    std::vector<BrowserPolicyStatus> previous_;
};

struct BrowserPolicyLoop {
    std::shared_ptr<const BrowserTable> table;
    asio::thread_pool* blocking = nullptr;
    // Called after every completed pass with the list for the health record.
    std::function<void(std::vector<BrowserPolicyStatus>)> publish;
    std::chrono::steady_clock::duration period = std::chrono::seconds(60);
    std::function<std::vector<BrowserPolicyStatus>(const BrowserTable&, uint64_t)> pass =
        browser_policy_pass;
};

// First pass at once, then one per period; missed ticks are skipped and passes never overlap.
// A pass that throws is logged and leaves the published list alone. Never returns.
asio::awaitable<void> run_browser_policy_loop(BrowserPolicyLoop loop);

// Whole Unix seconds of the wall clock, 0 before 1970.
uint64_t wall_clock_unix();

}  // namespace wm
