// The release-check store, its preference file (in a scratch XDG_CONFIG_HOME) and the view.

#include "gui/commands/update_store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "gui/commands/update_info.hpp"
#include "support/scratch_dir.hpp"

namespace wm::gui {
namespace {

namespace fs = std::filesystem;

// The reason in the middle of this message differs from case to case, so the fixed text is kept as
// two halves. unreadable_reason() cuts both off and the tests compare what remains.
const std::string kUnreadablePrefix = "The update-check preference file could not be read (";
const std::string kUnreadableSuffix =
    "); checks are off for this session \u2014 turning them on rewrites it.";

// Runs the real load and save functions against a config directory that belongs to one test.
// SetUp() points XDG_CONFIG_HOME at the scratch root, so the path the store works out equals
// file(). The wrenmoore directory below the root is deliberately not created here, since one test
// checks that a load does not create it.
class PrefsFile : public ::testing::Test {
  protected:
    void SetUp() override {
        scratch_.emplace("wm-prefs");
        root_ = scratch_->path();
        setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
        // A feed address inherited from the developer's shell would replace the default one that
        // the tests expect in feed_url.
        unsetenv("WRENMOORE_UPDATE_URL");
        unsetenv("APPIMAGE");
    }
    void TearDown() override {
        // An ordinary user cannot remove entries from a directory without write permission, so a
        // mode such as 0555 set by a test is lifted before the scratch directory is released.
        // Where a test made no such directory the call simply fails, and its result is ignored.
        chmod((root_ / "wrenmoore").c_str(), 0700);
        scratch_.reset();
        unsetenv("XDG_CONFIG_HOME");
    }

    fs::path file() const { return root_ / "wrenmoore" / "update-check.json"; }
    // Replaces any earlier content, so one test can run through many texts. The stream is a
    // temporary that is closed at the end of its statement, so the text is complete on disk before
    // a load follows.
    void write_file(std::string_view text) {
        fs::create_directories(file().parent_path());
        std::ofstream(file()) << text;
    }
    // A missing file reads as an empty string, which then shows up as a mismatch in the
    // comparison.
    std::string read_file() const {
        std::ifstream in(file());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Loaded checks off with the could-not-be-read message: its reason.
    std::string unreadable_reason() {
        // Loads afresh on each call, so the reason belongs to the file as it is now and not to any
        // StoreFields the test already holds.
        const StoreFields s = load_update_store_fields();
        EXPECT_FALSE(s.prefs.enabled);
        const std::string e = s.persist_error.value_or("");
        // The search with position 0 accepts the prefix at the very start and nowhere else. The
        // length is tested before the substr below it: for a text shorter than the suffix the
        // unsigned subtraction would wrap and substr would throw. Text of another form comes back
        // whole, so the failed comparison prints it.
        if (e.rfind(kUnreadablePrefix, 0) != 0 ||
            e.size() < kUnreadablePrefix.size() + kUnreadableSuffix.size() ||
            e.substr(e.size() - kUnreadableSuffix.size()) != kUnreadableSuffix)
            return "unexpected: " + e;
        return e.substr(kUnreadablePrefix.size(),
                        e.size() - kUnreadablePrefix.size() - kUnreadableSuffix.size());
    }

    std::optional<support::ScratchDir> scratch_;
    fs::path root_;
};

// The first argument is the XDG directory, the second the home directory. An empty XDG value
// counts as unset and falls back to .config under home, a relative home is used as it stands, and
// with neither there is no path at all.
TEST(PrefsPath, FromTheEnvironment) {
    EXPECT_EQ(prefs_path_from("/x", "/home/u"), "/x/wrenmoore/update-check.json");
    EXPECT_EQ(prefs_path_from("", "/home/u"), "/home/u/.config/wrenmoore/update-check.json");
    EXPECT_EQ(prefs_path_from(nullptr, "rel"), "rel/.config/wrenmoore/update-check.json");
    EXPECT_EQ(prefs_path_from(nullptr, ""), std::nullopt);
    EXPECT_EQ(prefs_path_from(nullptr, nullptr), std::nullopt);
}

TEST_F(PrefsFile, NoFileMeansDefaultsAndNothingWritten) {
    const StoreFields s = load_update_store_fields();
    EXPECT_EQ(s.prefs, Prefs{});
    EXPECT_FALSE(s.persist_error);
    EXPECT_EQ(s.path, file().string());
    EXPECT_EQ(s.feed_url, "https://wrenmoore.app/downloads/latest.json");
    EXPECT_EQ(s.user_agent, "Wrenmoore/0.6.1 (linux)");
    // Loading must leave the disk alone; the directory comes into being with the first save.
    EXPECT_FALSE(fs::exists(file().parent_path()));
    // Compared as raw text, so the order of the keys and the explicit nulls are part of what is
    // checked. The time 100 has no effect because no check has been recorded.
    EXPECT_EQ(
        update_info_json(build_update_info(s, 100)),
        R"({"enabled":true,"disclosed":false,"current":"0.6.1","latest":null,"available":false,"dismissed":false,"checking":false,"last_check_unix":null,"status":"Not checked yet.","notice":null,"persist_error":null})");
}

// Absent fields take their defaults, unknown keys and an unfamiliar schema number are passed over,
// and null stands for an absent optional value. A wrong type, a duplicate key or trailing text
// refuses the whole file instead, which switches checks off.
TEST_F(PrefsFile, ReadsWhatItAcceptsAndRefusesTheRest) {
    write_file("{}");
    EXPECT_EQ(load_update_store_fields().prefs, Prefs{});
    write_file(R"({"enabled":false})");
    Prefs off;
    off.enabled = false;
    EXPECT_EQ(load_update_store_fields().prefs, off);
    write_file(R"(  {"schema":7,"extra":[1],"latest":{},"last_check_unix":null}  )");
    const StoreFields s = load_update_store_fields();
    EXPECT_FALSE(s.persist_error);
    EXPECT_EQ(s.prefs.latest, Release{});

    // Positions count from 1 and are part of the expected text. In {"last_check_unix":-1} the
    // value ends at character 21, and in the duplicate case column 25 is the closing quote of the
    // second key.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{} x", "trailing characters at line 1 column 4"},
        {R"({"last_check_unix":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 21"},
        {R"({"enabled":null})", "invalid type: null, expected a boolean at line 1 column 15"},
        {R"({"enabled":true,"enabled":true})", "duplicate field `enabled` at line 1 column 25"},
        {"[]", "invalid type: sequence, expected struct Prefs at line 1 column 2"},
        {R"({"latest":5})",
         "invalid type: integer `5`, expected struct Release at line 1 column 11"},
    };
    for (const auto& [text, reason] : bad) {
        SCOPED_TRACE(text);
        write_file(text);
        EXPECT_EQ(unreadable_reason(), reason);
    }
    // The byte 0xff cannot occur in UTF-8. It is reported for the file as a whole, without the
    // line and column that a JSON error carries.
    write_file("{\"check_error\":\"\xff\"}");
    EXPECT_EQ(unreadable_reason(), "stream did not contain valid UTF-8");
}

TEST_F(PrefsFile, SavesTheWrittenFormInAPrivateDirectory) {
    write_file(R"({"schema":7,"extra":true})");
    // Opened up on purpose, so that the 0700 found below must come from the save and not from how
    // the directory was created.
    fs::permissions(file().parent_path(), fs::perms(0755));
    StoreFields s = load_update_store_fields();
    s.prefs.disclosed = true;
    s.prefs.last_check_unix = 1700000000;
    s.prefs.latest = Release{"0.7.0", "2026-01-02", std::nullopt};
    // A leftover message from an earlier failure; a save that succeeds has to clear it.
    s.persist_error = "old";
    save_update_prefs(s);
    EXPECT_FALSE(s.persist_error);
    // The file is written from the known fields alone: the extra key that was read is gone, schema
    // 7 has become 1, and absent values appear as null. The order, the two-space indent and the
    // final newline are all fixed.
    EXPECT_EQ(read_file(),
              "{\n"
              "  \"schema\": 1,\n"
              "  \"enabled\": true,\n"
              "  \"disclosed\": true,\n"
              "  \"last_check_unix\": 1700000000,\n"
              "  \"latest\": {\n"
              "    \"version\": \"0.7.0\",\n"
              "    \"published\": \"2026-01-02\",\n"
              "    \"notes_url\": null\n"
              "  },\n"
              "  \"dismissed_version\": null,\n"
              "  \"check_error\": null\n"
              "}\n");
    struct stat st;
    ASSERT_EQ(stat(file().parent_path().c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits together with setuid, setgid and
    // sticky, so a stray special bit would fail the check too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    Prefs expected = s.prefs;
    // The saved file says 1 whatever schema was read, so the expected value is set to match before
    // the comparison.
    expected.schema = 1;
    EXPECT_EQ(load_update_store_fields().prefs, expected);
    // Only the file itself is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), {}), 1);
}

TEST_F(PrefsFile, ARefusedSaveKeepsTheChangeAndSaysSo) {
    // A directory where the file should be: unreadable at start, and the save fails at the rename.
    fs::create_directories(file());
    StoreFields s = load_update_store_fields();
    EXPECT_EQ(unreadable_reason(), "Is a directory (os error 21)");
    // The failed load left checks off; this stands for the user turning them on, which the message
    // promises will rewrite the file.
    s.prefs.enabled = true;
    save_update_prefs(s);
    // A failed save does not roll the change back: it holds in memory for this session, and
    // persist_error says that it will be lost on restart.
    EXPECT_TRUE(s.prefs.enabled);
    EXPECT_EQ(s.persist_error,
              "The update-check preference could not be saved (writing " + file().string() +
                  ": Is a directory (os error 21)); it will not survive a restart.");
    // The one entry is the directory in the way, so the temporary file was removed after the
    // rename failed.
    EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), {}), 1);

    // Once the obstacle is gone the next save writes a complete file and clears the message.
    fs::remove(file());
    // The same fields are saved again without being changed, which shows that the failed attempt
    // lost nothing.
    save_update_prefs(s);
    EXPECT_FALSE(s.persist_error);
    EXPECT_TRUE(load_update_store_fields().prefs.enabled);
}

TEST_F(PrefsFile, EachSaveFailureHasItsText) {
    // Saves default fields to the given path and returns the reason between the fixed head and
    // tail. A save that succeeds yields "<saved>", and a message of another form is returned
    // whole.
    const auto failure = [](const std::string& path) {
        StoreFields s;
        s.path = path;
        save_update_prefs(s);
        const std::string e = s.persist_error.value_or("<saved>");
        const std::string head = "The update-check preference could not be saved (";
        const std::string tail = "); it will not survive a restart.";
        if (e.rfind(head, 0) != 0 || e.size() < head.size() + tail.size() ||
            e.substr(e.size() - tail.size()) != tail)
            return e;
        return e.substr(head.size(), e.size() - head.size() - tail.size());
    };
    // A bare file name has no parent, so there is no directory to create or restrict.
    EXPECT_EQ(failure("update-check.json"), "preference path has no directory");
    // A regular file in the place of a parent directory makes the first step, creating the
    // directory, fail.
    std::ofstream(root_ / "plain") << "x";
    const std::string below_file = (root_ / "plain" / "wrenmoore").string();
    EXPECT_EQ(failure(below_file + "/update-check.json"),
              "creating " + below_file + ": Not a directory (os error 20)");
    // A directory whose mode nobody may change.
    EXPECT_EQ(failure("/proc/self/update-check.json"),
              "restricting /proc/self: Operation not permitted (os error 1)");
    // A last component that is not valid UTF-8 is treated as if there were no file name.
    EXPECT_EQ(failure((root_ / "d" / "\xff").string()), "preference path has no file name");
    fs::create_directories(file());
    // Here the directory can be created and restricted, so the failure comes from the last step,
    // putting the file in its place.
    EXPECT_EQ(failure(file().string()),
              "writing " + file().string() + ": Is a directory (os error 21)");
    EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), {}), 1);
}

// What stands at the name a process-id scheme would give the temporary file is neither
// followed, truncated nor in the way.
TEST_F(PrefsFile, PlantedTemporaryNamesAreNeitherFollowedNorInTheWay) {
    const fs::path dir = file().parent_path();
    const fs::path victim = root_ / "victim";
    // The save runs inside this process, so getpid() gives the very number such a scheme would
    // use.
    const fs::path planted = dir / ("update-check.json." + std::to_string(getpid()) + ".tmp");
    // The two kinds of obstacle catch different mistakes. Opening through the link would truncate
    // the victim, while a directory at that name would make the open fail and the save with it.
    for (const bool as_link : {true, false}) {
        SCOPED_TRACE(as_link ? "link" : "directory");
        fs::create_directories(dir);
        std::ofstream(victim) << "keep";
        if (as_link)
            fs::create_symlink(victim, planted);
        else
            fs::create_directories(planted);
        StoreFields s = load_update_store_fields();
        s.prefs.disclosed = true;
        save_update_prefs(s);
        EXPECT_FALSE(s.persist_error);
        EXPECT_TRUE(load_update_store_fields().prefs.disclosed);
        std::ifstream in(victim);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 2);  // the file and the plant
        // Removes the link itself and not what it points to, and clears the name so that the next
        // round can plant a directory there.
        fs::remove_all(dir);
    }
}

// A notes link the page would offer to open is held to open_url's rule when it is read back.
TEST_F(PrefsFile, ANotesLinkOffTheSiteIsDroppedWhenRead) {
    const std::string good = "https://wrenmoore.app/releases/0.7.0";
    // Each pair is the link as stored and what should remain of it. The scheme must be lower-case
    // https, and the host must match in full, so a longer host that merely begins with the site's
    // name is dropped. The prefix in the long case has 22 characters, which makes the link 2049
    // long, and it is dropped for its length.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {good, good},
        {"https://www.wrenmoore.app/r", "https://www.wrenmoore.app/r"},
        {"https://wrenmoore.app.evil.example/r", std::nullopt},
        {"http://wrenmoore.app/r", std::nullopt},
        {"HTTPS://wrenmoore.app/r", std::nullopt},
        {"https://wrenmoore.app/a b", std::nullopt},
        {"javascript:alert(1)//https://wrenmoore.app/", std::nullopt},
        {"https://wrenmoore.app/" + std::string(2049 - 22, 'x'), std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [link, kept] : cases) {
        SCOPED_TRACE(link);
        // The link is put between the quotes without escaping, which works because no case
        // contains a quote or a backslash.
        write_file(R"({"latest":{"version":"0.7.0","published":"2026-01-02","notes_url":)" +
                   std::string("\"") + link + "\"}}");
        const StoreFields s = load_update_store_fields();
        // A refused link is not a read error: the version and date are kept, checks stay on and no
        // message appears.
        EXPECT_FALSE(s.persist_error);
        EXPECT_TRUE(s.prefs.enabled);
        EXPECT_EQ(s.prefs.latest, (Release{"0.7.0", "2026-01-02", kept}));
    }
}

TEST_F(PrefsFile, ADirectoryOfMode0555IsMadePrivateFirst) {
    fs::create_directories(file().parent_path());
    // Without write permission an ordinary user cannot create a file in the directory, so the save
    // succeeds only if it changes the mode to 0700 before it writes.
    chmod(file().parent_path().c_str(), 0555);
    StoreFields s = load_update_store_fields();
    save_update_prefs(s);
    EXPECT_FALSE(s.persist_error);
    EXPECT_TRUE(fs::exists(file()));
}

// With neither variable set there is no path to save to. The store then starts with checks off and
// refuses to turn them on, since the choice could not be kept.
TEST(StoreWithoutConfigDirectory, ChecksStayOffAndNothingIsWritten) {
    const char* home = getenv("HOME");
    const std::string saved_home = home ? home : "";
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("HOME");
    Store store(load_update_store_fields());
    // Put back as soon as the load is done. The call below must still refuse, so the missing path
    // was settled at load time and is not looked up again.
    if (!saved_home.empty()) setenv("HOME", saved_home.c_str(), 1);
    const std::string message =
        "No config directory ($XDG_CONFIG_HOME or $HOME) \u2014 the update-check preference "
        "cannot be kept, so checks are off.";
    EXPECT_EQ(store.lock()->persist_error, message);
    const UpdateInfo info = set_update_check_enabled(store, true);
    EXPECT_FALSE(info.enabled);
    EXPECT_EQ(info.persist_error, message);
}

TEST(FeedAddress, TakenFromTheEnvironmentWhenNotBlank) {
    // These tests do not use the fixture, so a directory that does not exist keeps the user's own
    // preference file out of the load.
    setenv("XDG_CONFIG_HOME", "/nonexistent-wm-test", 1);
    // Blanks alone count as unset and give the default address. A value with other characters is
    // taken exactly as it stands, with its surrounding spaces.
    setenv("WRENMOORE_UPDATE_URL", " \t ", 1);
    EXPECT_EQ(load_update_store_fields().feed_url, "https://wrenmoore.app/downloads/latest.json");
    setenv("WRENMOORE_UPDATE_URL", " http://127.0.0.1:9/feed ", 1);
    EXPECT_EQ(load_update_store_fields().feed_url, " http://127.0.0.1:9/feed ");
    unsetenv("WRENMOORE_UPDATE_URL");
    unsetenv("XDG_CONFIG_HOME");
}

// ---- The view -----------------------------------------------------------------------------

StoreFields fresh() {
    // No path is set: the view is built from these fields and the time passed in, so its tests
    // need neither files nor environment.
    StoreFields s;
    s.current = "0.6.1";
    return s;
}

TEST(UpdateView, StatusLine) {
    // Ages are in seconds and each unit is rounded down: 3599 / 60 gives 59 minutes, and 172799 /
    // 86400 still gives 1 day.
    EXPECT_EQ(age_phrase(59), "just now");
    EXPECT_EQ(age_phrase(60), "1 min ago");
    EXPECT_EQ(age_phrase(3599), "59 min ago");
    EXPECT_EQ(age_phrase(3600), "1 h ago");
    EXPECT_EQ(age_phrase(86399), "23 h ago");
    EXPECT_EQ(age_phrase(86400), "1 day ago");
    EXPECT_EQ(age_phrase(172799), "1 day ago");
    EXPECT_EQ(age_phrase(172800), "2 days ago");

    StoreFields s = fresh();
    s.prefs.last_check_unix = 1000;
    // The present time lies before the last check, as after the clock was set back. The age of
    // -100 seconds reads as just now.
    EXPECT_EQ(build_update_info(s, 900).status, "Checked just now: up to date (0.6.1).");
    EXPECT_EQ(build_update_info(s, 1000 + 7200).status, "Checked 2 h ago: up to date (0.6.1).");
    // From here on each step adds a field without clearing the earlier ones, which shows their
    // precedence: a running check hides the retry status, that hides the stored error, and the
    // error hides the up-to-date line.
    s.prefs.check_error = "unexpected reply";
    EXPECT_EQ(build_update_info(s, 1000).status, "Checked just now: unexpected reply");
    s.retry_status = "Could not reach wrenmoore.app (host not found). Will retry.";
    EXPECT_EQ(build_update_info(s, 1000).status, *s.retry_status);
    s.checking = true;
    EXPECT_EQ(build_update_info(s, 1000).status, "Checking\u2026");
}

TEST(UpdateView, NoticeAndDismissal) {
    StoreFields s = fresh();
    s.prefs.last_check_unix = 1000;
    s.prefs.latest = Release{"0.7.0", std::nullopt, std::nullopt};
    UpdateInfo info = build_update_info(s, 1030);
    EXPECT_TRUE(info.available);
    EXPECT_EQ(info.status, "Checked just now: Wrenmoore 0.7.0 is available.");
    EXPECT_EQ(info.notice, "Wrenmoore 0.7.0 is available \u2014 you have 0.6.1.");
    // The date is shown as the text it is and not parsed, so any wording passes through.
    s.prefs.latest->published = "March 2026";
    s.appimage = true;
    EXPECT_EQ(build_update_info(s, 1030).notice,
              "Wrenmoore 0.7.0 is available (released March 2026) \u2014 you have 0.6.1. After "
              "replacing the AppImage, the Status tab will offer \"Update system service\".");

    // Dismissal compares the version strings exactly, so "v0.7.0" does not dismiss "0.7.0".
    s.prefs.dismissed_version = "v0.7.0";
    EXPECT_FALSE(build_update_info(s, 1030).dismissed);
    s.prefs.dismissed_version = "0.7.0";
    info = build_update_info(s, 1030);
    // Dismissing silences the notice alone; the release still counts as available and the status
    // line still names it.
    EXPECT_TRUE(info.dismissed);
    EXPECT_TRUE(info.available);
    EXPECT_FALSE(info.notice);
    EXPECT_EQ(info.status, "Checked just now: Wrenmoore 0.7.0 is available.");

    s.prefs.dismissed_version.reset();
    // With the dismissal cleared, switching checks off is by itself enough to suppress the notice.
    s.prefs.enabled = false;
    EXPECT_FALSE(build_update_info(s, 1030).notice);
    // An equal, an older and an empty version all count as nothing newer, so the status says up to
    // date.
    for (const char* same_or_older : {"0.6.1", "0.5.0", ""}) {
        s.prefs.enabled = true;
        s.prefs.latest->version = same_or_older;
        info = build_update_info(s, 1030);
        EXPECT_FALSE(info.available);
        EXPECT_FALSE(info.notice);
        EXPECT_EQ(info.status, "Checked just now: up to date (0.6.1).");
    }
}

TEST_F(PrefsFile, SwitchingOffDropsAPendingRetryStatus) {
    Store store(load_update_store_fields());
    // The temporary returned by lock() ends with this statement, so it is not still held when the
    // next call uses the store.
    store.lock()->retry_status = "Could not reach it. Will retry.";
    const UpdateInfo info = set_update_check_enabled(store, false);
    EXPECT_FALSE(info.enabled);
    // With the retry text dropped and no check ever recorded, the status falls back to its first
    // form.
    EXPECT_EQ(info.status, "Not checked yet.");
    // A fresh load sees the change, so the setter itself saved it.
    EXPECT_FALSE(load_update_store_fields().prefs.enabled);
    EXPECT_TRUE(set_update_check_enabled(store, true).enabled);
}

}  // namespace
}  // namespace wm::gui
