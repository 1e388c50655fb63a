/*
 * Checks the browser DoH policy code from the table of browsers through JSON rendering and file
 * handling up to the status tracker and the timed loop. The file tests share a fixture that builds
 * the table under a scratch root, fakes an installed browser by creating its presence path, runs a
 * real pass over real files and then reads contents, modes and recovery copies back. Removal is
 * reached in two ways: by calling restore_firefox_policy directly, and by running a pass after the
 * presence paths are gone. The tracker and loop tests at the end work on hand-made statuses and a
 * stub pass, so they touch no policy file. Log lines are compared as exact text in places, so
 * rewording a message in the daemon breaks tests here.
 */
#include "daemon/browser_policy/browser_policy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "daemon/browser_policy/policy_json.hpp"
#include "support/log_capture.hpp"
#include "support/scratch_dir.hpp"

namespace fs = std::filesystem;
using namespace wm;

namespace {

using Kind = BrowserPolicyState::Kind;
using Outcome = PolicyRemovalOutcome::Kind;

// A file that cannot be opened reads as an empty string, the same as an empty file, so a test that
// cares about absence has to ask exists as well.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Creates missing parent directories and replaces any old content. The ASSERT needs a void
// function, and its failure leaves only this helper: the calling test goes on.
void write_file(const std::string& path, std::string_view bytes, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    {
        // The inner block closes the stream, and so flushes the bytes, before the mode is set. The
        // mode needs its own chmod because a stream cannot choose one and the umask would trim it.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Uses lstat, so a symlink counts as existing even when its target does not. Any lstat error, not
// just a missing file, reads as absent.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Gives the permission bits with setuid, setgid and sticky, without the file type, so results
// compare directly with values such as 0644. After a failed lstat the zeroed struct makes the
// result 0 and the test goes on, already marked as failed.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Log lines of one scope: "LEVEL message fields".
class LogCapture {
  public:
    std::vector<std::string> captured() const { return capture_.events(); }
    // Counts lines, not occurrences: a line that holds the text twice adds one.
    size_t count_containing(std::string_view text) const {
        size_t n = 0;
        for (const auto& l : captured())
            n += l.find(text) != std::string::npos;
        return n;
    }

  private:
    support::LogCapture capture_;
};

// A scratch root with the browser table under it.
class PolicyRoot : public ::testing::Test {
  protected:
    // The order matters: the table's paths are derived from root, which in turn comes from the
    // scratch directory.
    void SetUp() override {
        scratch.emplace("wm-browser-policy");
        root = scratch->str();
        table = known_browsers_under(root);
    }
    void TearDown() override { scratch.reset(); }

    // The reference points into table and is good only while the table is unchanged. An unknown id
    // throws, so a mistyped name fails the test instead of checking the wrong browser.
    const KnownBrowser& browser(std::string_view id) const {
        for (const auto& b : table)
            if (b.id == id) return b;
        throw std::runtime_error("no browser " + std::string(id));
    }
    // One presence path is enough to count as installed, and an empty executable file will do,
    // since nothing here runs it.
    void install(std::string_view id) { write_file(browser(id).presence_paths.front(), "", 0755); }
    // Clears every presence path, not just the one install made, because a single one left over
    // would still mark the browser as installed. Removing a path that does not exist is no error
    // for fs::remove.
    void uninstall(std::string_view id) {
        for (const auto& p : browser(id).presence_paths)
            fs::remove(p);
    }
    // Runs one real pass over the whole table and keys the results by browser id. Indexing the
    // returned map with an id that is not in it adds a default status instead of failing, so ids
    // must be spelled as in the table. The default time is an arbitrary fixed value that keeps
    // results repeatable.
    std::map<std::string, BrowserPolicyStatus> pass(uint64_t now = 1000) {
        std::map<std::string, BrowserPolicyStatus> out;
        for (auto& s : browser_policy_pass(table, now))
            out[s.browser] = s;
        return out;
    }
    std::string policy(std::string_view id) const { return browser(id).policy_path; }
    // Only for ids of the Firefox family. The other browsers have no recovery path, and
    // dereferencing the empty optional would be undefined.
    std::string recovery(std::string_view id) const { return *browser(id).recovery_path; }

    // Optional so that SetUp can build it late and TearDown can destroy it at a known point.
    std::optional<support::ScratchDir> scratch;
    std::string root;
    BrowserTable table;
};

// The exact bytes expected when no policy file existed before: sorted keys, two-space indents and
// a final newline. The note is spliced in unescaped, so this holds only while firefox_policy_note
// has no character that JSON must escape.
const std::string kFirefoxCreated = std::string(R"({
  "policies": {
    "DNSOverHTTPS": {
      "Enabled": false,
      "Locked": true
    }
  },
  "wrenmoore": {
    "created": true,
    "managed": [
      "DNSOverHTTPS"
    ],
    "note": ")") + std::string(firefox_policy_note) +
                                    "\"\n  }\n}\n";

// An administrator's own file, in their own formatting.
constexpr std::string_view kAdminFile =
    "{\"policies\": {\"DisableTelemetry\": true,\n   \"Homepage\": {\"URL\": "
    "\"https://x.test/\"}}}";

json::Value parse(std::string_view text) {
    return json::parse(text);
}

}  // namespace

// ---- Table --------------------------------------------------------------------------------

TEST(BrowserTable, FixedOrderPathsAndRecoveryNames) {
    const BrowserTable table = known_browsers();
    // Two separate calls must agree, so the table cannot depend on anything that changes between
    // them.
    EXPECT_EQ(table, known_browsers());
    std::vector<std::string> ids;
    for (const auto& b : table)
        ids.push_back(b.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"firefox", "firefox-flatpak", "mullvad-browser",
                                             "chromium", "chromium-snap", "chrome", "brave"}));

    EXPECT_EQ(table[0].policy_path, "/etc/firefox/policies/policies.json");
    EXPECT_EQ(table[0].presence_paths.back(), "/snap/bin/firefox");
    EXPECT_EQ(table[0].seed_sources.size(), 4u);
    // The recovery name is the whole policy path with each slash turned into an underscore and
    // .orig added: /etc/firefox/policies/policies.json becomes
    // _etc_firefox_policies_policies.json.orig. Using the full path keeps files that are all
    // called policies.json apart in one directory.
    EXPECT_EQ(table[0].recovery_path,
              "/var/lib/wrenmoore/policies/_etc_firefox_policies_policies.json.orig");
    EXPECT_EQ(
        table[2].recovery_path,
        "/var/lib/wrenmoore/policies/_usr_lib_mullvad-browser_distribution_policies.json.orig");
    EXPECT_EQ(table[1].policy_path,
              "/var/lib/flatpak/extension/org.mozilla.firefox.systemconfig/x86_64/stable/policies/"
              "policies.json");
    EXPECT_TRUE(table[1].owned_dirs.empty());
    EXPECT_EQ(table[4].presence_paths, std::vector<std::string>{"/var/snap/chromium/current"});
    EXPECT_EQ(table[4].owned_dirs.back(), "/var/snap/chromium/current/policies");
    EXPECT_EQ(table[6].presence_paths, std::vector<std::string>{"/opt/brave.com/brave/brave"});

    // Rules for every row: a recovery path exists exactly for the Firefox family, whose single
    // policy file may already hold someone else's settings, and only plain firefox has seed
    // sources. Chromium browsers read every file in their managed directory, so there the daemon
    // has a file name to itself and nothing to merge.
    for (const auto& b : table) {
        EXPECT_EQ(b.recovery_path.has_value(), b.family() == BrowserFamily::Firefox) << b.id;
        EXPECT_EQ(b.seed_sources.empty(), b.id != "firefox") << b.id;
        if (b.family() == BrowserFamily::Chromium) {
            EXPECT_EQ(fs::path(b.policy_path).filename(), "wrenmoore.json") << b.id;
            EXPECT_EQ(fs::path(b.policy_path).parent_path().filename(), "managed") << b.id;
        }
    }
    EXPECT_EQ(table[1].family(), BrowserFamily::Unsupported);

    // A rooted table moves every path but keeps the recovery names of the real paths.
    const BrowserTable rooted = known_browsers_under("/scratch");
    EXPECT_EQ(rooted[0].policy_path, "/scratch/etc/firefox/policies/policies.json");
    EXPECT_EQ(rooted[0].recovery_path,
              "/scratch/var/lib/wrenmoore/policies/_etc_firefox_policies_policies.json.orig");
}

// The sandbox harness hides from every sandboxed test the paths of this table that the host has
// installed, from a list of its own: it must name every path of the table, and only those.
TEST(BrowserTable, TheSandboxHidesEveryPathOfTheTable) {
    // Sets, so neither order nor a path shared by two browsers matters. Recovery paths are left
    // out of the comparison.
    std::set<std::string> table_paths;
    for (const auto& b : known_browsers()) {
        table_paths.insert(b.presence_paths.begin(), b.presence_paths.end());
        table_paths.insert(b.policy_path);
        table_paths.insert(b.seed_sources.begin(), b.seed_sources.end());
        table_paths.insert(b.owned_dirs.begin(), b.owned_dirs.end());
    }
    std::ifstream listing(WM_SANDBOX_BROWSER_PATHS);
    // An unreadable listing stops the test here with its path, instead of showing up below as a
    // long list of missing entries.
    ASSERT_TRUE(listing) << WM_SANDBOX_BROWSER_PATHS;
    std::set<std::string> hidden;
    // Only lines that begin with a slash count as paths, so other lines in the listing are
    // skipped. An indented path would be skipped too and then reported as missing.
    for (std::string line; std::getline(listing, line);)
        if (line.starts_with("/")) hidden.insert(line);
    EXPECT_EQ(hidden, table_paths);
}

// ---- Rendering ----------------------------------------------------------------------------

TEST(PolicyJson, CanonicalRendering) {
    struct Case {
        std::string_view input;
        std::string_view rendered;
    };
    // Numbers keep their kind but not their spelling: 1.50 loses the trailing zero, 1.0 stays a
    // float, and 2.5e3 is written out as 2500.0. 18446744073709551615 is the largest unsigned
    // 64-bit value and must survive exactly; a trip through a double would round it up by one. In
    // strings, control characters are escaped while the slash and é pass through raw.
    const Case cases[] = {
        {R"({"b":1,"a":[1,{"z":null,"y":false}],"c":{},"d":[]})",
         "{\n  \"a\": [\n    1,\n    {\n      \"y\": false,\n      \"z\": null\n    }\n  ],\n"
         "  \"b\": 1,\n  \"c\": {},\n  \"d\": []\n}\n"},
        // Keys by bytes: upper case before lower case before anything beyond ASCII.
        {R"({"é":1,"a":2,"B":3})", "{\n  \"B\": 3,\n  \"a\": 2,\n  \"é\": 1\n}\n"},
        // The last of duplicate keys counts.
        {R"({"a":1,"a":2})", "{\n  \"a\": 2\n}\n"},
        {"1.50", "1.5\n"},
        {"1.0", "1.0\n"},
        {"-7", "-7\n"},
        {"2.5e3", "2500.0\n"},
        {"18446744073709551615", "18446744073709551615\n"},
        {R"("q\"b\\c\u0001\ttab/é")", "\"q\\\"b\\\\c\\u0001\\ttab/é\"\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(canonical_json_bytes(parse(c.input)), c.rendered) << c.input;

    // Formatting and key order never change the bytes of equal values.
    EXPECT_EQ(canonical_json_bytes(parse(R"({ "x" : [1, 2.50], "a": {"k": "v"} })")),
              canonical_json_bytes(parse("{\"a\":{\"k\":\"v\"},\n\"x\":[1,2.5]}")));
    // The well-known SHA-256 test vector for these three bytes, which also pins the output to
    // lower-case hex.
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PolicyJson, MergeKeepsForeignMembersAndSetsBookkeeping) {
    // Mixes the kinds of member the merge treats differently: foreign ones to keep (extra, A), one
    // of ours with the wrong value (DNSOverHTTPS), and a bookkeeping object with known and unknown
    // entries.
    const json::Value existing = parse(
        R"({"extra": 1, "policies": {"A": true, "DNSOverHTTPS": {"Enabled": true}},
            "wrenmoore": {"created": true, "seeded_from": 5, "junk": 1}})");
    const std::string out = canonical_json_bytes(merge_firefox_policy(&existing, nullptr));
    // Parsed back from the rendered bytes. The pointers that find_member returns below lead into
    // this value, so it has to outlive them.
    const json::Value merged = parse(out);
    EXPECT_TRUE(find_member(merged, "extra"));
    const json::Value& policies = *find_member(merged, "policies");
    EXPECT_TRUE(find_member(policies, "A"));
    EXPECT_EQ(canonical_json_bytes(*find_member(policies, "DNSOverHTTPS")),
              "{\n  \"Enabled\": false,\n  \"Locked\": true\n}\n");
    const json::Value& mark = *find_member(merged, "wrenmoore");
    // Here created stays true although a file exists, because the old mark says so. A file once
    // made from nothing therefore keeps that origin through later merges; without a mark, as with
    // the number below, an existing value gives false.
    EXPECT_TRUE(find_member(mark, "created")->boolean);
    EXPECT_EQ(find_member(mark, "seeded_from")->u, 5u);  // carried over whatever its type
    EXPECT_EQ(find_member(mark, "junk"), nullptr);
    EXPECT_EQ(find_member(mark, "note")->text, firefox_policy_note);

    // Without anything: the created file, exactly.
    EXPECT_EQ(canonical_json_bytes(merge_firefox_policy(nullptr, nullptr)), kFirefoxCreated);
    // A non-object existing value still counts as existing: not created.
    const json::Value number = parse("3");
    const json::Value from_number = merge_firefox_policy(&number, nullptr);
    EXPECT_FALSE(find_member(*find_member(from_number, "wrenmoore"), "created")->boolean);
}

// ---- Firefox-family file through the pass ------------------------------------------------

TEST_F(PolicyRoot, FreshFirefoxGetsTheCreatedFile) {
    install("firefox");
    auto s = pass();
    EXPECT_EQ(s["firefox"].state.kind, Kind::Written);
    EXPECT_EQ(s["firefox"].path, policy("firefox"));
    EXPECT_EQ(read_file(policy("firefox")), kFirefoxCreated);
    EXPECT_EQ(mode_of(policy("firefox")), 0644u);
    // There were no earlier bytes to save, so no recovery copy may appear.
    EXPECT_FALSE(exists(recovery("firefox")));
    for (const auto& id : {"firefox-flatpak", "mullvad-browser", "chromium", "chrome", "brave"})
        EXPECT_EQ(s[id].state.kind, Kind::NotInstalled) << id;

    // Created from nothing and removed unchanged: deleted.
    EXPECT_EQ(restore_firefox_policy(browser("firefox")).kind, Outcome::Removed);
    EXPECT_FALSE(exists(policy("firefox")));
}

TEST_F(PolicyRoot, ForeignFileIsMergedAndRestoredByteForByte) {
    install("firefox");
    // Mode 0640 differs from the modes expected afterwards, so the checks below show that the pass
    // sets its own rather than keeping this one.
    write_file(policy("firefox"), kAdminFile, 0640);

    auto s = pass();
    EXPECT_EQ(s["firefox"].state.kind, Kind::Merged);
    // The copy must equal the raw text, line break and spacing included. A parsed and re-rendered
    // version would lose the administrator's formatting for good.
    EXPECT_EQ(read_file(recovery("firefox")), kAdminFile);
    EXPECT_EQ(mode_of(recovery("firefox")), 0600u);
    EXPECT_EQ(mode_of(fs::path(recovery("firefox")).parent_path()), 0700u);
    // Browsers run as ordinary users, so the policy file must be readable by all, unlike the
    // private copy and its directory.
    EXPECT_EQ(mode_of(policy("firefox")), 0644u);
    const json::Value merged = parse(read_file(policy("firefox")));
    const json::Value& policies = *find_member(merged, "policies");
    EXPECT_TRUE(find_member(policies, "DisableTelemetry"));
    EXPECT_TRUE(find_member(policies, "DNSOverHTTPS"));
    EXPECT_FALSE(find_member(*find_member(merged, "wrenmoore"), "created")->boolean);

    // The next pass finds it unchanged; the recovery copy stays the bytes first found.
    const std::string merged_bytes = read_file(policy("firefox"));
    // Still Merged, because the file's bookkeeping says it was not created here. A fresh copy
    // taken at this point would save the merged bytes over the original and make the restore below
    // impossible.
    EXPECT_EQ(pass()["firefox"].state.kind, Kind::Merged);
    EXPECT_EQ(read_file(policy("firefox")), merged_bytes);
    EXPECT_EQ(read_file(recovery("firefox")), kAdminFile);

    // Uninstalled: the original bytes come back, and the copy goes.
    uninstall("firefox");
    // Started only now, so the lines of the two earlier passes do not enter the counts.
    LogCapture log;
    EXPECT_EQ(pass()["firefox"].state.kind, Kind::NotInstalled);
    EXPECT_EQ(read_file(policy("firefox")), kAdminFile);
    EXPECT_FALSE(exists(recovery("firefox")));
    EXPECT_EQ(log.count_containing("INFO browser no longer installed — DoH policy removed "
                                   "browser=\"firefox\""),
              1u);
    EXPECT_EQ(log.count_containing("done=Restored"), 1u);
    // The administrator's directory is not empty: it stays.
    EXPECT_TRUE(fs::is_directory(fs::path(policy("firefox")).parent_path()));
}

TEST_F(PolicyRoot, RemovalAfterAdministratorEditsRewritesWithoutOurMembers) {
    install("firefox");
    write_file(policy("firefox"), kAdminFile);
    pass();
    // The administrator adds a policy after the merge.
    json::Value edited = parse(read_file(policy("firefox")));
    set_member(*find_member(edited, "policies"), "BlockAboutConfig", json_bool(true));
    write_file(policy("firefox"), canonical_json_bytes(edited));

    // The file no longer matches what the merge wrote, so putting the original bytes back would
    // drop BlockAboutConfig. Removal takes out DNSOverHTTPS and the bookkeeping member instead and
    // keeps the rest.
    EXPECT_EQ(restore_firefox_policy(browser("firefox")).kind, Outcome::Rewritten);
    // The rewritten file is in canonical form with sorted keys; the administrator's own layout
    // survives only a byte-for-byte restore.
    EXPECT_EQ(read_file(policy("firefox")),
              canonical_json_bytes(parse(R"({"policies": {"BlockAboutConfig": true,
                  "DisableTelemetry": true, "Homepage": {"URL": "https://x.test/"}}})")));
    EXPECT_FALSE(exists(recovery("firefox")));
}

TEST_F(PolicyRoot, RewriteKeepsTheAdministratorsOwnDnsOverHttps) {
    // Their own DoH setting was displaced by ours; once the recovery copy goes it would exist
    // nowhere else.
    install("firefox");
    const std::string original =
        R"({"policies": {"DNSOverHTTPS": {"Enabled": true, "ProviderURL": "https://doh.corp.test/"}}})";
    write_file(policy("firefox"), original);
    pass();
    json::Value edited = parse(read_file(policy("firefox")));
    set_member(*find_member(edited, "policies"), "Added", json_bool(true));
    write_file(policy("firefox"), canonical_json_bytes(edited));

    // The result draws on two files: Added comes from the edited policy file, and the DNSOverHTTPS
    // object comes back from the recovery copy. Simply deleting our member would leave Added
    // alone.
    EXPECT_EQ(restore_firefox_policy(browser("firefox")).kind, Outcome::Rewritten);
    EXPECT_EQ(read_file(policy("firefox")),
              canonical_json_bytes(parse(R"({"policies": {"Added": true, "DNSOverHTTPS":
                  {"Enabled": true, "ProviderURL": "https://doh.corp.test/"}}})")));
}

TEST_F(PolicyRoot, CreatedFileWithAdministratorPolicyIsRewritten) {
    install("firefox");
    pass();
    json::Value edited = parse(read_file(policy("firefox")));
    set_member(*find_member(edited, "policies"), "Mine", json_bool(true));
    write_file(policy("firefox"), canonical_json_bytes(edited));

    // The pass keeps the added policy; removal keeps only that.
    EXPECT_EQ(pass()["firefox"].state.kind, Kind::Written);
    EXPECT_EQ(restore_firefox_policy(browser("firefox")).kind, Outcome::Rewritten);
    EXPECT_EQ(read_file(policy("firefox")), "{\n  \"policies\": {\n    \"Mine\": true\n  }\n}\n");
}

TEST_F(PolicyRoot, SeededFileRemovedUnchangedOrRewrittenAfterEdit) {
    install("firefox");
    // The second source, with none at the first: a missing source is passed over, unlike one that
    // is there but unusable.
    const std::string seed = browser("firefox").seed_sources[1];
    write_file(seed,
               R"({"policies": {"DisableAppUpdate": true, "DNSOverHTTPS": {"Enabled": true}}})");

    // Written rather than Merged: the seed lives in another file, and nothing stood at the policy
    // path itself.
    EXPECT_EQ(pass()["firefox"].state.kind, Kind::Written);
    const json::Value written = parse(read_file(policy("firefox")));
    const json::Value& mark = *find_member(written, "wrenmoore");
    EXPECT_EQ(find_member(mark, "seeded_from")->text, seed);
    // The hash covers the canonical bytes of the seeded policies without DNSOverHTTPS, which ours
    // replaces. The seed held two policies, yet only {"DisableAppUpdate": true} is hashed, and its
    // layout has no influence.
    EXPECT_EQ(find_member(mark, "seeded_sha256")->text,
              sha256_hex(canonical_json_bytes(parse(R"({"DisableAppUpdate": true})"))));
    EXPECT_TRUE(find_member(*find_member(written, "policies"), "DisableAppUpdate"));
    EXPECT_EQ(restore_firefox_policy(browser("firefox")).kind, Outcome::Removed);

    // Seeded again, then a seeded policy edited: rewritten with it.
    pass();
    json::Value edited = parse(read_file(policy("firefox")));
    // Changes a value that came from the seed. Unchanged, the seeded policy went away with the
    // file; edited, it counts as the administrator's and must stay.
    set_member(*find_member(edited, "policies"), "DisableAppUpdate", json_bool(false));
    write_file(policy("firefox"), canonical_json_bytes(edited));
    EXPECT_EQ(restore_firefox_policy(browser("firefox")).kind, Outcome::Rewritten);
    EXPECT_EQ(read_file(policy("firefox")),
              "{\n  \"policies\": {\n    \"DisableAppUpdate\": false\n  }\n}\n");
}

TEST_F(PolicyRoot, InvalidSeedSeedsNothing) {
    install("firefox");
    write_file(browser("firefox").seed_sources[0], "{not json");
    // A valid second source acts as the control: if the pass moved on after the broken first one,
    // FromSecond would show up in the file.
    write_file(browser("firefox").seed_sources[1], R"({"policies": {"FromSecond": true}})");
    pass();
    // Only the first readable source counts, even when it is unusable.
    EXPECT_EQ(read_file(policy("firefox")), kFirefoxCreated);
}

TEST_F(PolicyRoot, FilesThatAreNotManageableJsonAreLeftAlone) {
    install("firefox");
    struct Case {
        std::string_view content;
        std::string_view reason_start;
        Outcome removal;
    };
    // One case for each level at which a file can be unusable: it does not parse, its top level is
    // not an object, or its policies member is not one. The loop writes each over the last, so no
    // case may leave anything behind.
    const Case cases[] = {
        {"", "not valid JSON: EOF while parsing a value", Outcome::NotOurs},
        {"[1]", "top level is not a JSON object", Outcome::NotOurs},
        {R"({"policies": []})", "\"policies\" is not a JSON object", Outcome::NotOurs},
    };
    for (const auto& c : cases) {
        write_file(policy("firefox"), c.content);
        const auto s = pass();
        const auto& state = s.at("firefox").state;
        EXPECT_EQ(state.kind, Kind::Failed) << c.content;
        EXPECT_EQ(state.fail_kind, PolicyFailKind::NotJson) << c.content;
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test; the rest of the reason is left open.
        EXPECT_EQ(state.reason.rfind(c.reason_start, 0), 0u) << state.reason;
        EXPECT_EQ(read_file(policy("firefox")), c.content);
        EXPECT_EQ(restore_firefox_policy(browser("firefox")).kind, c.removal) << c.content;
        EXPECT_EQ(read_file(policy("firefox")), c.content);
    }
    // Nothing was replaced, so nothing may have been copied either.
    EXPECT_FALSE(exists(recovery("firefox")));
}

TEST_F(PolicyRoot, StringBookkeepingMemberIsForeign) {
    install("firefox");
    const std::string original = R"({"wrenmoore": "hello", "policies": {}})";
    write_file(policy("firefox"), original);
    // Only an object under that name counts as the daemon's own mark. A string there leaves the
    // file foreign, so it is copied first and then merged.
    EXPECT_EQ(pass()["firefox"].state.kind, Kind::Merged);
    EXPECT_EQ(read_file(recovery("firefox")), original);
    // The parsed value is a temporary that lasts until the end of this statement; the pointer into
    // it must not be kept longer.
    EXPECT_TRUE(find_member(parse(read_file(policy("firefox"))), "wrenmoore")->is_object());
}

TEST_F(PolicyRoot, ManagedFileDriftIsCorrectedWithoutNewRecoveryCopy) {
    install("firefox");
    write_file(policy("firefox"), kAdminFile);
    pass();
    const std::string canonical = read_file(policy("firefox"));

    // DNSOverHTTPS switched back on by hand.
    json::Value edited = parse(canonical);
    set_member(*find_member(edited, "policies"), "DNSOverHTTPS", parse(R"({"Enabled": true})"));
    write_file(policy("firefox"), canonical_json_bytes(edited));
    // The bookkeeping member is still there, so the file is known as managed and only corrected.
    // Taken for a foreign file, its drifted content would replace the administrator's bytes in the
    // recovery copy.
    EXPECT_EQ(pass()["firefox"].state.kind, Kind::Merged);
    EXPECT_EQ(read_file(policy("firefox")), canonical);
    EXPECT_EQ(read_file(recovery("firefox")), kAdminFile);

    // Same content reformatted by hand: back to the canonical bytes.
    std::string compact = canonical;
    // Raw line breaks can stand only between JSON tokens, since inside strings they must be
    // escaped, so the text stays valid with the same value. That it is still rewritten shows that
    // bytes are compared, not parsed values.
    std::erase(compact, '\n');
    write_file(policy("firefox"), compact);
    pass();
    EXPECT_EQ(read_file(policy("firefox")), canonical);
    EXPECT_EQ(read_file(recovery("firefox")), kAdminFile);
}

// ---- Chromium family ----------------------------------------------------------------------

TEST_F(PolicyRoot, ChromiumFileIsFixedAndItsModeReasserted) {
    install("chrome");
    // Other content already at the daemon's own file name is overwritten, not merged, and no copy
    // is kept.
    write_file(policy("chrome"), "{\"DnsOverHttpsMode\": \"automatic\"}");
    EXPECT_EQ(pass()["chrome"].state.kind, Kind::Written);
    EXPECT_EQ(read_file(policy("chrome")), chromium_policy_bytes);
    // Pins the length, so an accidental change to the fixed text shows up even though the check
    // above compares the file with that same constant.
    EXPECT_EQ(chromium_policy_bytes.size(), 32u);

    // Same bytes with mode 0600: the mode is put back, the file is not rewritten.
    ASSERT_EQ(::chmod(policy("chrome").c_str(), 0600), 0);
    struct stat before {};
    ASSERT_EQ(::stat(policy("chrome").c_str(), &before), 0);
    EXPECT_EQ(pass()["chrome"].state.kind, Kind::Written);
    struct stat after {};
    ASSERT_EQ(::stat(policy("chrome").c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0644u);
    // Replacing the file through a temporary one and a rename would give a new inode, so an equal
    // number shows that only the mode was touched.
    EXPECT_EQ(after.st_ino, before.st_ino);
    for (const auto& b : table)
        EXPECT_FALSE(b.recovery_path && exists(*b.recovery_path));
}

TEST_F(PolicyRoot, UninstalledChromeTakesItsEmptyDirectoriesAlong) {
    install("chrome");
    install("brave");
    pass();
    // Something else lives in /etc/opt: the walk stops there.
    write_file(root + "/etc/opt/other.conf", "x");
    uninstall("chrome");
    uninstall("brave");
    // This single pass cleans up after both browsers. For chrome the removal goes upwards from the
    // managed directory, dropping each one left empty, and ends at /etc/opt because other.conf is
    // in it.
    EXPECT_EQ(pass()["chrome"].state.kind, Kind::NotInstalled);
    EXPECT_FALSE(exists(policy("chrome")));
    EXPECT_FALSE(exists(root + "/etc/opt/chrome"));
    EXPECT_TRUE(fs::is_directory(root + "/etc/opt"));
    EXPECT_FALSE(exists(root + "/etc/brave"));
    EXPECT_TRUE(fs::is_directory(root + "/etc"));
}

// ---- Pass edges ---------------------------------------------------------------------------

TEST_F(PolicyRoot, DanglingPresenceLinkCountsAsInstalled) {
    fs::create_directories(root + "/opt/google/chrome");
    // The link's target does not exist, so a check that follows links would call the browser
    // missing. Presence has to be judged by the link itself.
    fs::create_symlink(root + "/nowhere", browser("chrome").presence_paths[0]);
    EXPECT_EQ(pass()["chrome"].state.kind, Kind::Written);
}

TEST_F(PolicyRoot, SymlinkAtPolicyPathIsRefusedAndItsTargetUntouched) {
    install("firefox");
    install("chromium");
    const std::string target = root + "/elsewhere/target.json";
    // The target gets its own content and a 0600 mode, because both a write and a chmod through
    // the link would show here.
    write_file(target, "{\"mine\": 1}", 0600);
    for (const auto& id : {"firefox", "chromium"}) {
        fs::create_directories(fs::path(policy(id)).parent_path());
        fs::create_symlink(target, policy(id));
    }
    // The second round shows that a refusal leaves everything as it was: had the first replaced
    // the link or its target, the answer would differ.
    for (int round = 0; round < 2; ++round) {
        auto s = pass();
        for (const auto& id : {"firefox", "chromium"}) {
            EXPECT_EQ(s[id].state.kind, Kind::Failed) << id;
            EXPECT_EQ(s[id].state.fail_kind, PolicyFailKind::Symlink) << id;
            EXPECT_EQ(s[id].state.reason, policy(id) + " is a symlink — refusing to manage it");
        }
    }
    EXPECT_EQ(read_file(target), "{\"mine\": 1}");
    EXPECT_EQ(mode_of(target), 0600u);
    // Removal refuses the link as well and leaves it in place, so neither path ever acts on the
    // target.
    EXPECT_EQ(restore_firefox_policy(browser("firefox")).kind, Outcome::NotOurs);
    EXPECT_TRUE(fs::is_symlink(policy("firefox")));
    EXPECT_FALSE(exists(recovery("firefox")));
}

TEST_F(PolicyRoot, FlatpakFirefoxIsReportedAndNeverWritten) {
    fs::create_directories(browser("firefox-flatpak").presence_paths[0]);
    auto s = pass();
    // Compares the whole state, reason text included. The browser counts as installed but comes
    // back as Failed with kind Unsupported, so the user learns that DoH is not controlled there.
    EXPECT_EQ(s["firefox-flatpak"].state,
              (BrowserPolicyState{Kind::Failed, PolicyFailKind::Unsupported,
                                  std::string(flatpak_unsupported_note)}));
    EXPECT_EQ(flatpak_unsupported_note.size(), 173u);
    EXPECT_FALSE(exists(root + "/var/lib/flatpak/extension"));
    // Absent, since no pass ever put a file at that path.
    EXPECT_EQ(restore_firefox_policy(browser("firefox-flatpak")).kind, Outcome::Absent);

    // A link at the systemconfig path is still reported as such.
    fs::create_directories(fs::path(policy("firefox-flatpak")).parent_path());
    fs::create_symlink("/etc/passwd", policy("firefox-flatpak"));
    // The link check comes before the unsupported verdict; in the other order this would read
    // Unsupported.
    EXPECT_EQ(pass()["firefox-flatpak"].state.fail_kind, PolicyFailKind::Symlink);
}

TEST_F(PolicyRoot, PolicyDirectoriesAreNeverWorldWritable) {
    install("firefox");
    install("chromium");
    write_file(policy("firefox"), kAdminFile);
    // Makes the pass create the recovery directories itself, so that their modes are its own
    // doing.
    fs::remove_all(root + "/var");
    // With a zero umask every permission bit the code asks for reaches the disk, so a directory
    // made with a loose mode cannot be hidden by the usual 022. The mask belongs to the whole
    // process and is put back right after the pass.
    const mode_t old_mask = ::umask(0);
    pass();
    ::umask(old_mask);
    for (const auto& dir :
         {"/etc/chromium", "/etc/chromium/policies", "/etc/chromium/policies/managed"})
        EXPECT_EQ(mode_of(root + dir), 0755u) << dir;
    EXPECT_EQ(mode_of(policy("chromium")), 0644u);
    EXPECT_EQ(mode_of(root + "/var/lib/wrenmoore"), 0700u);
    EXPECT_EQ(mode_of(root + "/var/lib/wrenmoore/policies"), 0700u);
}

TEST_F(PolicyRoot, SinceIsTheFileTimeForPoliciesInPlace) {
    install("chrome");
    pass();
    // Access and modification time get the same value, well away from the time passed in below, so
    // it is clear which source a result came from.
    struct timespec times[2] = {{1234567, 0}, {1234567, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, policy("chrome").c_str(), times, 0), 0);
    // Content and mode are already right, so this pass leaves the file alone; a rewrite would give
    // it a fresh time. Chrome therefore reports the file's time, while brave, with no policy in
    // place, reports the time of the pass.
    auto s = pass(999999);
    EXPECT_EQ(s["chrome"].since_unix, 1234567u);
    EXPECT_EQ(s["brave"].since_unix, 999999u);
}

TEST_F(PolicyRoot, ErrorsBecomeFailedStatesOfThatBrowserOnly) {
    install("firefox");
    install("chrome");
    // The policy directory is a file: lstat fails with ENOTDIR.
    write_file(root + "/etc/firefox/policies", "x");
    // Firefox fails while chrome, later in the table, is still written: an error ends the work for
    // its own browser, not the pass.
    auto s = pass();
    EXPECT_EQ(s["firefox"].state.kind, Kind::Failed);
    EXPECT_EQ(s["firefox"].state.fail_kind, PolicyFailKind::Io);
    EXPECT_EQ(s["firefox"].state.reason, "stat " + policy("firefox") + ": Not a directory");
    EXPECT_EQ(s["chrome"].state.kind, Kind::Written);

    // A read-only file system has a kind of its own; other system errors, such as the denied
    // access below, count as plain Io.
    EXPECT_EQ(classify_policy_error(Error::os(EROFS, "opening x")).fail_kind,
              PolicyFailKind::ReadOnlyFs);
    EXPECT_EQ(classify_policy_error(Error::os(EACCES, "opening x")).fail_kind, PolicyFailKind::Io);
    // Only the innermost cause counts.
    EXPECT_EQ(classify_policy_error(Error("outer")).fail_kind, PolicyFailKind::Io);
}

TEST(PolicyRemoval, DiagnosticRendering) {
    PolicyRemovalOutcome out;
    out.kind = Outcome::NotOurs;
    // Without a failure only the kind is printed; the reason and the recovery path appear for
    // Failed alone in these two cases.
    EXPECT_EQ(out.to_string(), "NotOurs");
    out = {Outcome::Failed, "rewriting x: denied", "/var/lib/wrenmoore/policies/a.orig"};
    EXPECT_EQ(out.to_string(),
              "Failed { reason: \"rewriting x: denied\", surviving_orig: "
              "Some(\"/var/lib/wrenmoore/policies/a.orig\") }");
}

// ---- Task bookkeeping ---------------------------------------------------------------------

namespace {

// The name is copied into the first member because the path beside it still reads it; moving it
// would leave the path without its name.
BrowserPolicyStatus status(std::string browser, BrowserPolicyState state, uint64_t since) {
    return BrowserPolicyStatus{browser, "/p/" + browser, std::move(state), since};
}
BrowserPolicyState st(Kind kind) {
    BrowserPolicyState s;
    s.kind = kind;
    return s;
}
BrowserPolicyState io_failure(std::string reason) {
    return BrowserPolicyState{Kind::Failed, PolicyFailKind::Io, std::move(reason)};
}

}  // namespace

TEST(BrowserPolicyTracker, FirstPassLogsOneSummaryThenOnlyChanges) {
    BrowserPolicyTracker tracker;
    {
        LogCapture log;
        // The first call has nothing to compare with, so it logs one line for the whole list in
        // the order given, with a path for written and failed entries but none for not_installed.
        // The failure gets a warning of its own on top.
        tracker.complete({status("firefox", st(Kind::Written), 5),
                          status("chrome", st(Kind::NotInstalled), 10),
                          status("brave", io_failure("disk on fire"), 10)});
        EXPECT_EQ(
            log.captured(),
            (std::vector<std::string>{
                "INFO browser DoH policies: firefox=written(/p/firefox) chrome=not_installed "
                "brave=failed:io(/p/brave)",
                "WARN browser DoH policy for brave failed (io): disk on fire — DoH may bypass "
                "blocks in that browser until this is fixed"}));
    }
    {
        // Nothing changed; the failure's wording moved but not its kind.
        LogCapture log;
        // A status counts as unchanged when its kind and failure kind match the last one. It then
        // keeps the older time, so 70 comes back as 10, while the reason is taken from the new
        // list.
        const auto out = tracker.complete({status("firefox", st(Kind::Written), 5),
                                           status("chrome", st(Kind::NotInstalled), 70),
                                           status("brave", io_failure("disk still on fire"), 70)});
        EXPECT_EQ(log.captured(), std::vector<std::string>{"DEBUG browser DoH policies unchanged"});
        EXPECT_EQ(out[1].since_unix, 10u);
        EXPECT_EQ(out[2].since_unix, 10u);
        EXPECT_EQ(out[2].state.reason, "disk still on fire");
    }
    {
        // written -> failed:io logs only the failure; failed:io -> written a change line.
        LogCapture log;
        // Both browsers swap states. Changes are logged before failures, so brave's line comes
        // first although firefox leads the list.
        tracker.complete({status("firefox", io_failure("gone"), 130),
                          status("chrome", st(Kind::NotInstalled), 130),
                          status("brave", st(Kind::Written), 130)});
        EXPECT_EQ(log.captured(),
                  (std::vector<std::string>{
                      "INFO browser DoH policy for brave: failed:io -> written (/p/brave)",
                      "WARN browser DoH policy for firefox failed (io): gone — DoH may bypass "
                      "blocks in that browser until this is fixed"}));
        // The state changed, so the time starts afresh at 130 instead of keeping the earlier 5.
        EXPECT_EQ(tracker.previous()[0].since_unix, 130u);
    }
    {
        LogCapture log;
        // A browser the last list did not have is reported as coming from none. Chrome did not
        // change and stays silent.
        tracker.complete({status("firefox", st(Kind::Merged), 190),
                          status("chrome", st(Kind::NotInstalled), 190),
                          status("brave", st(Kind::Written), 190),
                          status("new", st(Kind::Written), 1)});
        EXPECT_EQ(log.captured(),
                  (std::vector<std::string>{
                      "INFO browser DoH policy for firefox: failed:io -> merged (/p/firefox)",
                      "INFO browser DoH policy for new: none -> written (/p/new)"}));
    }
}

TEST(BrowserPolicyLoop, PanickingPassLeavesThePublishedListAlone) {
    asio::io_context io;
    // The pass runs on this pool, away from the io_context that drives the loop.
    asio::thread_pool pool(1);
    std::vector<std::vector<BrowserPolicyStatus>> published;
    int calls = 0;
    BrowserPolicyLoop loop;
    // An empty table is enough, since the stub pass below ignores it.
    loop.table = std::make_shared<const BrowserTable>();
    loop.blocking = &pool;
    loop.period = std::chrono::milliseconds(20);
    // The second list ends the run. It comes from the third pass, because the second one throws
    // and publishes nothing.
    loop.publish = [&](std::vector<BrowserPolicyStatus> list) {
        published.push_back(std::move(list));
        if (published.size() == 2) io.stop();
    };
    loop.pass = [&](const BrowserTable&, uint64_t now) -> std::vector<BrowserPolicyStatus> {
        // The count goes up before the check, so the throwing pass is counted too and the total
        // ends at 3.
        if (++calls == 2) throw std::runtime_error("boom");
        return {status("chrome", st(Kind::Written), now)};
    };
    LogCapture log;
    // Taken before the loop is spawned, so the measured time covers both waits of 20 ms between
    // the three passes.
    const auto started = std::chrono::steady_clock::now();
    asio::co_spawn(io, run_browser_policy_loop(std::move(loop)), asio::detached);
    // The time limit turns a loop that never publishes twice into a failed test instead of a hang.
    io.run_for(std::chrono::seconds(5));
    // Waits for the pool's work to end before calls is read, since the pass changes it on the
    // pool's thread.
    pool.join();

    EXPECT_EQ(calls, 3);
    ASSERT_EQ(published.size(), 2u);
    // Three ticks: at once, after one period, after two.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(40));
    // An exception from the pass is logged with its message and does not end the loop.
    EXPECT_EQ(log.count_containing("WARN browser policy pass panicked e=\"boom\""), 1u);
    // The pass after the panic compares with the last completed one: nothing changed.
    EXPECT_EQ(log.count_containing("DEBUG browser DoH policies unchanged"), 1u);
}
