/*
 * Holds a fixed table of browsers and turns it into full paths under a given root. The rows keep
 * their paths relative; known_browsers_under walks them in order, puts the root in front of the
 * presence, policy, seed and owned paths, and adds a recovery path for the rows that ask for one.
 * known_browsers is the same walk rooted at "/". The family of an entry is decided from its id
 * alone, so the ids here and the comparisons in family must stay in step.
 */
#include <string>

#include "daemon/browser_policy/browser_policy.hpp"

namespace wm {

namespace {

// The recovery copies of pre-existing Firefox-family files live here (relative to the root).
constexpr std::string_view recovery_dir = "var/lib/wrenmoore/policies";

// Views only: each must point at text that outlives the table, which the string literals below do.
struct Row {
    std::string_view id;
    std::vector<std::string_view> presence;
    std::string_view policy;
    std::vector<std::string_view> seeds;
    // In each filled list the inner directory stands before its parent, for example
    // etc/firefox/policies before etc/firefox.
    std::vector<std::string_view> owned;
    // True only for the two rows that family() maps to Firefox; a further row of that family needs
    // it if removal is to put the original bytes back.
    bool has_recovery;
};

// Paths relative to the root.
const std::vector<Row>& rows() {
    static const std::vector<Row> table{
        {"firefox",
         {"usr/bin/firefox", "usr/bin/firefox-esr", "usr/lib64/firefox/firefox",
          "usr/lib/firefox/firefox", "usr/lib/firefox-esr/firefox-esr", "opt/firefox/firefox",
          "snap/bin/firefox"},
         "etc/firefox/policies/policies.json",
         {"usr/lib64/firefox/distribution/policies.json",
          "usr/lib/firefox/distribution/policies.json",
          "usr/lib/firefox-esr/distribution/policies.json",
          "opt/firefox/distribution/policies.json"},
         {"etc/firefox/policies", "etc/firefox"},
         true},
        {"firefox-flatpak",
         {"var/lib/flatpak/app/org.mozilla.firefox"},
         "var/lib/flatpak/extension/org.mozilla.firefox.systemconfig/x86_64/stable/policies/"
         "policies.json",
         {},
         {},
         false},
        {"mullvad-browser",
         {"usr/lib/mullvad-browser/application.ini", "usr/lib/mullvad-browser/mullvadbrowser"},
         "usr/lib/mullvad-browser/distribution/policies.json",
         {},
         {"usr/lib/mullvad-browser/distribution", "usr/lib/mullvad-browser"},
         true},
        {"chromium",
         {"usr/lib64/chromium-browser/chromium-browser", "usr/lib/chromium/chromium",
          "usr/lib/chromium-browser/chromium-browser"},
         "etc/chromium/policies/managed/wrenmoore.json",
         {},
         {"etc/chromium/policies/managed", "etc/chromium/policies", "etc/chromium"},
         false},
        {"chromium-snap",
         {"var/snap/chromium/current"},
         "var/snap/chromium/current/policies/managed/wrenmoore.json",
         {},
         // Never the snap's own directories above "policies".
         {"var/snap/chromium/current/policies/managed", "var/snap/chromium/current/policies"},
         false},
        {"chrome",
         {"opt/google/chrome/chrome"},
         "etc/opt/chrome/policies/managed/wrenmoore.json",
         {},
         {"etc/opt/chrome/policies/managed", "etc/opt/chrome/policies", "etc/opt/chrome"},
         false},
        {"brave",
         // Where Brave's own Linux packages install the browser.
         {"opt/brave.com/brave/brave"},
         "etc/brave/policies/managed/wrenmoore.json",
         {},
         {"etc/brave/policies/managed", "etc/brave/policies", "etc/brave"},
         false},
    };
    return table;
}

std::string join(std::string_view root, std::string_view relative) {
    std::string out(root);
    // Adds a slash only when root lacks one: "/" gives "/usr/bin/firefox", "/tmp/t" gives
    // "/tmp/t/usr/bin/firefox", and an empty root counts as "/".
    if (out.empty() || out.back() != '/') out += '/';
    out += relative;
    return out;
}

std::vector<std::string> join_all(std::string_view root, const std::vector<std::string_view>& rel) {
    std::vector<std::string> out;
    out.reserve(rel.size());
    for (auto r : rel)
        out.push_back(join(root, r));
    return out;
}

}  // namespace

// An id not named here falls through to Chromium, so a new Firefox-type row must be added to these
// tests, or its removal would simply unlink the policy file.
BrowserFamily KnownBrowser::family() const {
    if (id == "firefox" || id == "mullvad-browser") return BrowserFamily::Firefox;
    if (id == "firefox-flatpak") return BrowserFamily::Unsupported;
    return BrowserFamily::Chromium;
}

std::string recovery_copy_name(std::string_view policy_path) {
    // Dropping one leading slash makes "/etc/firefox/policies/policies.json" and its relative form
    // give the same name, "_etc_firefox_policies_policies.json.orig".
    if (!policy_path.empty() && policy_path.front() == '/') policy_path.remove_prefix(1);
    std::string name = "_";
    for (char c : policy_path)
        name += c == '/' ? '_' : c;
    name += ".orig";
    return name;
}

BrowserTable known_browsers_under(std::string_view root) {
    BrowserTable table;
    table.reserve(rows().size());
    for (const Row& row : rows()) {
        KnownBrowser b;
        b.id = std::string(row.id);
        b.presence_paths = join_all(root, row.presence);
        b.policy_path = join(root, row.policy);
        b.seed_sources = join_all(root, row.seeds);
        b.owned_dirs = join_all(root, row.owned);
        // The name comes from the path as the browser sees it, not from where a test roots it.
        if (row.has_recovery)
            b.recovery_path = join(join(root, recovery_dir), recovery_copy_name(row.policy));
        table.push_back(std::move(b));
    }
    return table;
}

BrowserTable known_browsers() {
    return known_browsers_under("/");
}

}  // namespace wm
