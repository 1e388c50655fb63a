// The browser policy pass with the real table and paths, inside the sandbox: Firefox faked at
// /snap/bin/firefox, Chrome at /opt/google/chrome/chrome, Firefox in Flatpak by its application
// directory. Every path the pass writes (/etc, /var/lib) is the sandbox's private copy.

#include "daemon/browser_policy/browser_policy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "daemon/browser_policy/policy_json.hpp"

namespace fs = std::filesystem;
using namespace wm;

namespace {

using Kind = BrowserPolicyState::Kind;

const std::string kFirefoxPresence = "/snap/bin/firefox";
const std::string kChromePresence = "/opt/google/chrome/chrome";
const std::string kFlatpakApp = "/var/lib/flatpak/app/org.mozilla.firefox";
const std::string kFirefoxPolicy = "/etc/firefox/policies/policies.json";
// The recovery copy's name is the policy path with its slashes turned into underscores.
const std::string kFirefoxRecovery =
    "/var/lib/wrenmoore/policies/_etc_firefox_policies_policies.json.orig";
const std::string kChromePolicy = "/etc/opt/chrome/policies/managed/wrenmoore.json";

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The mode is set after writing, because the umask would trim the mode of a newly created file.
void write_file(const std::string& path, std::string_view bytes, mode_t mode) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Uses lstat, so a symlink counts as present even if its target is gone.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The file system type of the mount that holds `path` (the longest matching mount point).
std::string fs_type_of(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line, best_point, best_type;
    while (std::getline(in, line)) {
        // id parent dev root mount-point options [optional...] - type source super-options
        std::istringstream fields(line);
        std::vector<std::string> parts;
        for (std::string f; fields >> f;)
            parts.push_back(f);
        // The number of optional fields varies from line to line, so the file system type is found
        // by the lone dash before it and not by a fixed position.
        const auto dash = std::find(parts.begin(), parts.end(), "-");
        if (parts.size() < 5 || dash == parts.end() || dash + 1 == parts.end()) continue;
        const std::string& point = parts[4];
        // The slash added to the mount point stops /opt from covering a path such as /optical/x.
        const bool covers = point == "/" || path == point || (path.rfind(point + "/", 0) == 0);
        // The longest mount point wins: for /snap/bin/firefox a mount at /snap beats the one at /.
        // On equal length the later line wins, as a later mount on the same point hides the
        // earlier one.
        if (covers && point.size() >= best_point.size()) {
            best_point = point;
            best_type = *(dash + 1);
        }
    }
    return best_type;
}

// The fake installs live on the sandbox's overlay or new root, never on the host's disk.
void set_installed(const std::string& presence, bool installed) {
    // Tested before anything is written or removed. The lookup compares path text alone, so the
    // file need not exist yet.
    const std::string type = fs_type_of(presence);
    ASSERT_TRUE(type == "overlay" || type == "tmpfs") << presence << " lies on " << type;
    if (installed)
        write_file(presence, "#!/bin/sh\n", 0755);
    else
        fs::remove(presence);
}

// Runs the real policy pass on faked installs. Setup clears the policies and the pass's own
// records, then marks both browsers and the Flatpak as installed; a test arranges files, calls
// pass() and looks at the reported states and at the disk. Removing a presence file and calling
// pass() again plays an uninstall.
class SandboxedPass : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const char* flag = std::getenv("WM_SANDBOX");
        if (!flag || std::string(flag) != "1") {
            std::fprintf(stderr, "not inside the sandbox: refusing to touch /etc\n");
            // Ends the whole process before SetUp() can delete anything, since on a host those
            // would be the real /etc directories.
            std::exit(77);
        }
    }
    void SetUp() override {
        // The records in /var/lib go together with the policies; a recovery copy left by one test
        // would otherwise affect the next.
        for (const char* dir : {"/etc/firefox", "/etc/opt/chrome", "/var/lib/wrenmoore",
                                "/var/lib/flatpak", "/etc/wm-test"})
            fs::remove_all(dir);
        set_installed(kFirefoxPresence, true);
        set_installed(kChromePresence, true);
        fs::create_directories(kFlatpakApp);
    }

    // Gathers the statuses by browser id. Looking up an id that was not reported yields a default
    // status and not an error, so the tests compare the state's kind explicitly.
    std::map<std::string, BrowserPolicyStatus> pass() {
        std::map<std::string, BrowserPolicyStatus> out;
        for (auto& s : browser_policy_pass(known_browsers(), 1000))
            out[s.browser] = s;
        return out;
    }
};

TEST_F(SandboxedPass, FakedInstallsGetTheirPolicies) {
    // Even a daemon started with a permissive umask creates nothing world-writable.
    const mode_t old_mask = ::umask(0);
    auto s = pass();
    ::umask(old_mask);

    EXPECT_EQ(s["firefox"].state.kind, Kind::Written);
    // With no existing file and no administrator settings to merge, the written bytes must equal
    // the canonical form of the policy alone.
    EXPECT_EQ(read_file(kFirefoxPolicy),
              canonical_json_bytes(merge_firefox_policy(nullptr, nullptr)));
    // With the umask at 0 these modes can come only from the pass itself.
    EXPECT_EQ(mode_of(kFirefoxPolicy), 0644u);
    EXPECT_EQ(s["chrome"].state.kind, Kind::Written);
    EXPECT_EQ(read_file(kChromePolicy), "{\n  \"DnsOverHttpsMode\": \"off\"\n}\n");
    EXPECT_EQ(mode_of(kChromePolicy), 0644u);
    for (const char* dir : {"/etc/firefox", "/etc/firefox/policies", "/etc/opt/chrome",
                            "/etc/opt/chrome/policies", "/etc/opt/chrome/policies/managed"})
        EXPECT_EQ(mode_of(dir), 0755u) << dir;
    struct stat st {};
    ASSERT_EQ(::stat(kChromePolicy.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);

    // Flatpak Firefox: reported, nothing written for it.
    EXPECT_EQ(s["firefox-flatpak"].state.kind, Kind::Failed);
    EXPECT_EQ(s["firefox-flatpak"].state.fail_kind, PolicyFailKind::Unsupported);
    EXPECT_EQ(s["firefox-flatpak"].state.reason, flatpak_unsupported_note);
    EXPECT_FALSE(exists("/var/lib/flatpak/extension"));
    // Browsers without a faked install are still reported, as not installed.
    for (const char* id : {"mullvad-browser", "chromium", "chromium-snap", "brave"})
        EXPECT_EQ(s[id].state.kind, Kind::NotInstalled) << id;

    // Chrome uninstalled: its file goes, and the directories the pass made with it.
    set_installed(kChromePresence, false);
    EXPECT_EQ(pass()["chrome"].state.kind, Kind::NotInstalled);
    EXPECT_FALSE(exists("/etc/opt/chrome"));
    // The clean-up stops below /etc/opt, which must survive.
    EXPECT_TRUE(fs::is_directory("/etc/opt"));
}

TEST_F(SandboxedPass, AdministratorsFirefoxFileIsMergedAndRestoredOnUninstall) {
    // Laid out unlike the canonical form, so that restoring it byte for byte can be told apart
    // from writing the same settings again.
    const std::string original =
        "{\n    \"policies\": {\"DisableTelemetry\": true, \"Homepage\": {\"URL\": "
        "\"https://intranet.test/\", \"Locked\": true}}\n}\n";
    write_file(kFirefoxPolicy, original, 0644);

    auto s = pass();
    EXPECT_EQ(s["firefox"].state.kind, Kind::Merged);
    // The recovery copy holds the exact original bytes and is readable by its owner alone, though
    // the policy file itself is 0644.
    EXPECT_EQ(read_file(kFirefoxRecovery), original);
    EXPECT_EQ(mode_of(kFirefoxRecovery), 0600u);
    EXPECT_EQ(mode_of("/var/lib/wrenmoore/policies"), 0700u);
    const json::Value merged = json::parse(read_file(kFirefoxPolicy));
    // Refers into merged, which therefore has to be a named object that outlives it.
    const json::Value& policies = *find_member(merged, "policies");
    // The administrator's two settings stay beside the one the pass adds.
    EXPECT_TRUE(find_member(policies, "DisableTelemetry"));
    EXPECT_TRUE(find_member(policies, "Homepage"));
    EXPECT_TRUE(find_member(policies, "DNSOverHTTPS"));
    EXPECT_EQ(mode_of(kFirefoxPolicy), 0644u);

    set_installed(kFirefoxPresence, false);
    EXPECT_EQ(pass()["firefox"].state.kind, Kind::NotInstalled);
    // Uninstalling brings back the original bytes and then drops the recovery copy, which has
    // served its purpose.
    EXPECT_EQ(read_file(kFirefoxPolicy), original);
    EXPECT_FALSE(exists(kFirefoxRecovery));
}

TEST_F(SandboxedPass, SymlinkAtPolicyPathIsRefused) {
    const std::string target = "/etc/wm-test/elsewhere.json";
    // Mode 0600 differs from the 0644 the pass gives its policies, so a mode change made through
    // the link would show.
    write_file(target, "{\"theirs\": true}", 0600);
    fs::create_directories("/etc/firefox/policies");
    fs::create_symlink(target, kFirefoxPolicy);

    // The second round shows that a refusal leaves no record behind that would make the next pass
    // accept the link.
    for (int round = 0; round < 2; ++round) {
        auto s = pass();
        EXPECT_EQ(s["firefox"].state.kind, Kind::Failed);
        EXPECT_EQ(s["firefox"].state.fail_kind, PolicyFailKind::Symlink);
        EXPECT_EQ(s["firefox"].state.reason,
                  kFirefoxPolicy + " is a symlink — refusing to manage it");
    }
    // The link, its target's content and mode are all as before, and no recovery copy was taken,
    // so the refusal came before any change.
    EXPECT_TRUE(fs::is_symlink(kFirefoxPolicy));
    EXPECT_EQ(read_file(target), "{\"theirs\": true}");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_FALSE(exists(kFirefoxRecovery));

    // Uninstalled: the link is not ours, and stays.
    set_installed(kFirefoxPresence, false);
    pass();
    EXPECT_TRUE(fs::is_symlink(kFirefoxPolicy));
    EXPECT_EQ(read_file(target), "{\"theirs\": true}");
}

}  // namespace
