// The desktop-bus probes: the reading of busctl output, the child with its wall-clock limit, and
// the probes against a stand-in busctl on PATH.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "gui/services/bus_probes.hpp"
#include "gui/services/timed_child.hpp"

namespace wm::gui {
namespace {

std::vector<BusWord> words(std::string_view text) {
    return split_busctl_output(text);
}

TEST(BusctlSplit, QuotedBareAndEscapes) {
    // The first member of a word says whether it was quoted, which is why an empty quoted word
    // still counts. Tab, space, newline and U+00A0 all separate words. Inside quotes a backslash
    // gives the next character as it is, so \n becomes the letter n; in a bare word quotes and
    // backslashes stay in the text.
    std::vector<BusWord> expected{{false, "a{sv}"}, {true, "Is \"x\" \\"}, {false, "b"},
                                  {true, ""},       {true, "n"},           {false, "tail\"q\\"}};
    EXPECT_EQ(words("a{sv}\t\"Is \\\"x\\\" \\\\\" b\n\"\"\"\\n\"\u00a0tail\"q\\"), expected);
    // A quoted word without its closing quote runs to the end; a final backslash adds nothing.
    EXPECT_EQ(words("\"open \\"), (std::vector<BusWord>{{true, "open "}}));
    // The next word may begin right after a closing quote.
    EXPECT_EQ(words("\"a\"b"), (std::vector<BusWord>{{true, "a"}, {false, "b"}}));
    EXPECT_TRUE(words(" \u2028\u3000 ").empty());
}

// A reply is the bare type "b" and a bare true or false, with an optional "v" in front and nothing
// after. Any other shape reads as unknown rather than false.
TEST(BusctlBoolean, ReplyShapes) {
    struct Case {
        const char* text;
        std::optional<bool> expected;
    } cases[] = {
        {"b true\n", true}, {"v b true", true}, {"b false", false},   {"b\n\n  false", false},
        {"b yes", {}},      {"b \"true\"", {}}, {"b true extra", {}}, {"v b", {}},
        {"s \"x\"", {}},    {"", {}},           {"v s true", {}},     {"\"b\" true", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_boolean_reply(words(c.text)), c.expected) << c.text;
}

TEST(StatusNotifierReply, HostAndItem) {
    const std::string item = tray_item_name();
    EXPECT_EQ(item, "wrenmoore_gui_wrenmoore_tray");
    auto probe = [&](const std::string& text) {
        return read_status_notifier_reply(words(text), item);
    };

    // The quotes belong to the text, since the splitter must see the entry as one quoted word.
    const std::string entry = "\":1.42/org/ayatana/NotificationItem/" + item + "\"";
    EXPECT_EQ(probe("a{sv} 3 \"IsStatusNotifierHostRegistered\" b true \"ProtocolVersion\" i 0 "
                    "\"RegisteredStatusNotifierItems\" as 2 \"other/x\" " +
                    entry),
              (StatusNotifierProbe{true, true}));
    // A count of 0 is a known empty list, so the item is false and not unknown.
    EXPECT_EQ(
        probe("\"IsStatusNotifierHostRegistered\" b false \"RegisteredStatusNotifierItems\" as 0"),
        (StatusNotifierProbe{false, false}));
    // The count is read with a leading "+"; a count past the words that follow is unknown.
    EXPECT_EQ(probe("\"RegisteredStatusNotifierItems\" as +1 " + entry).item_registered, true);
    // Two entries are announced and one follows, so the answer is unknown even though that one
    // matches.
    EXPECT_EQ(probe("\"RegisteredStatusNotifierItems\" as 2 " + entry).item_registered,
              std::nullopt);
    EXPECT_EQ(probe("\"RegisteredStatusNotifierItems\" as -1 " + entry).item_registered,
              std::nullopt);
    EXPECT_EQ(probe("\"RegisteredStatusNotifierItems\" as + " + entry).item_registered,
              std::nullopt);
    // Only an entry with "/" right before the name counts.
    EXPECT_EQ(probe("\"RegisteredStatusNotifierItems\" as 1 \"" + item + "\"").item_registered,
              false);
    // A slash occurs in this entry, but the character before the name is "x".
    EXPECT_EQ(
        probe("\"RegisteredStatusNotifierItems\" as 1 \":1.2/x" + item + "\"").item_registered,
        false);
    // Without its opening quote the entry becomes a bare word that keeps the closing quote as
    // text. The count of 1 is still met, hence false and not unknown.
    EXPECT_EQ(probe("\"RegisteredStatusNotifierItems\" as 1 " + entry.substr(1)).item_registered,
              false);
    // No list at all, a quoted host answer, too little output.
    EXPECT_EQ(probe("\"IsStatusNotifierHostRegistered\" b true"), (StatusNotifierProbe{true, {}}));
    EXPECT_EQ(probe("\"IsStatusNotifierHostRegistered\" b \"true\"").host_registered, false);
    EXPECT_EQ(probe("\"IsStatusNotifierHostRegistered\""), (StatusNotifierProbe{}));
}

// True from either side wins. Otherwise the first answer decides alone: its false stands without a
// second answer, and its absence stays unknown.
TEST(SessionLock, Combination) {
    EXPECT_EQ(combine_lock_answers(true, std::nullopt), true);
    EXPECT_EQ(combine_lock_answers(false, true), true);
    EXPECT_EQ(combine_lock_answers(std::nullopt, true), true);
    EXPECT_EQ(combine_lock_answers(false, false), false);
    EXPECT_EQ(combine_lock_answers(false, std::nullopt), false);
    // A screen saver saying false does not turn an unknown into false.
    EXPECT_EQ(combine_lock_answers(std::nullopt, false), std::nullopt);
}

using std::chrono::milliseconds;

TEST(TimedChild, OutputOnlyFromAChildThatExitsWithZeroInTime) {
    // Only standard output is returned; the "oops" on standard error must not show up in it.
    EXPECT_EQ(run_with_limit({"sh", "-c", "printf 'b true'; echo oops >&2"}, milliseconds(5000)),
              "b true");
    EXPECT_EQ(run_with_limit({"sh", "-c", "echo x; exit 3"}, milliseconds(5000)), std::nullopt);
    // The shell kills itself here, so it ends by a signal and has no exit status of zero to
    // report.
    EXPECT_EQ(run_with_limit({"sh", "-c", "kill -TERM $$"}, milliseconds(5000)), std::nullopt);
    EXPECT_EQ(run_with_limit({"/nonexistent/busctl"}, milliseconds(5000)), std::nullopt);
    // Something left behind that holds the output open does not keep the answer waiting.
    const auto start = std::chrono::steady_clock::now();
    // The background sleep inherits the output pipe and keeps it open for 30 seconds. Waiting for
    // end of file would run into the limit and lose "done", so the shell's own exit has to end the
    // wait.
    EXPECT_EQ(run_with_limit({"sh", "-c", "echo done; sleep 30 &"}, milliseconds(5000)), "done\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(4000));
}

TEST(TimedChild, AChildPastTheLimitIsKilledWithWhatItStarted) {
    const std::string marker =
        ::testing::TempDir() + "wm-timed-child-" + std::to_string(::getpid());
    const auto start = std::chrono::steady_clock::now();
    // The shell waits for its sleep; both are killed at the limit, so the marker never appears.
    EXPECT_EQ(
        run_with_limit({"sh", "-c", "echo partial; sleep 2; touch " + marker}, milliseconds(300)),
        std::nullopt);
    const auto took = std::chrono::steady_clock::now() - start;
    // At least 300 ms shows that the limit was waited out; under 1800 ms shows that the call did
    // not wait for the two-second sleep.
    EXPECT_GE(took, milliseconds(300));
    EXPECT_LT(took, milliseconds(1800));
    // By now at least 2.8 s have passed since the start, beyond the moment a surviving shell would
    // have touched the marker. Checking earlier would prove nothing.
    std::this_thread::sleep_for(milliseconds(2500));
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// A stand-in busctl on PATH: records its arguments (one per line, then a blank line) and where
// its standard error goes, checks the fixed options, and answers from a file named after the
// destination; a destination with a ".hang" file hangs instead.
class StandInBusctl : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name keep the directories of parallel runs and of different tests
        // apart.
        dir_ = std::filesystem::temp_directory_path() /
               ("wm-busctl-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        const std::string d = dir_.string();
        std::ofstream script(dir_ / "busctl");
        // The script sees the bus as $1, the fixed options as $2 to $4 and the destination as $5.
        // printf repeats its format for each argument, and the final '' makes the blank line. $$
        // is the script's own process, so readlink reports the script's standard error and not its
        // own.
        script << "#!/bin/sh\n"
                  "printf '%s\\n' \"$@\" '' >> '"
               << d
               << "/calls'\n"
                  "readlink /proc/$$/fd/2 >> '"
               << d
               << "/stderr'\n"
                  "[ \"$2\" = --timeout=2 ] && [ \"$3\" = --auto-start=no ] && [ \"$4\" = call ] "
                  "|| exit 9\n"
                  "[ -f '"
               << d
               << "'/\"$5\".hang ] && exec sleep 30\n"
                  "f='"
               << d
               << "'/\"$5\"\n"
                  "[ -f \"$f\" ] || exit 1\n"
                  "cat \"$f\"\n";
        // The script must be closed before it is run: the text has to reach the file, and Linux
        // refuses to execute a file that is open for writing.
        script.close();
        ::chmod((dir_ / "busctl").c_str(), 0755);
        // The directory goes in front of the old PATH, so this busctl is found first while sh can
        // still find cat, readlink and sleep.
        old_path_ = getenv("PATH");
        ::setenv("PATH", (d + ":" + old_path_).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        std::filesystem::remove_all(dir_);
    }
    // Replaces an earlier answer for the same destination; the temporary stream closes at the end
    // of the statement, before a probe can read the file.
    void answer(const std::string& destination, const std::string& text) {
        std::ofstream(dir_ / destination) << text;
    }
    // A file that does not exist reads as an empty string.
    std::string read(const char* name) {
        std::ifstream in(dir_ / name);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::filesystem::path dir_;
    std::string old_path_;
};

// These texts match the recorded form, blank line included, so several calls can be compared by
// joining them.
constexpr const char* kGetAllCall =
    "--user\n--timeout=2\n--auto-start=no\ncall\norg.kde.StatusNotifierWatcher\n"
    "/StatusNotifierWatcher\norg.freedesktop.DBus.Properties\nGetAll\ns\n"
    "org.kde.StatusNotifierWatcher\n\n";
constexpr const char* kLockedHintCall =
    "--system\n--timeout=2\n--auto-start=no\ncall\norg.freedesktop.login1\n"
    "/org/freedesktop/login1/session/auto\norg.freedesktop.DBus.Properties\nGet\nss\n"
    "org.freedesktop.login1.Session\nLockedHint\n\n";
constexpr const char* kScreenSaverCall =
    "--user\n--timeout=2\n--auto-start=no\ncall\norg.gnome.ScreenSaver\n/org/gnome/ScreenSaver\n"
    "org.gnome.ScreenSaver\nGetActive\n\n";

TEST_F(StandInBusctl, TheStatusNotifierProbeRunsGetAllWithErrorsToDevNull) {
    answer(
        "org.kde.StatusNotifierWatcher",
        "a{sv} 2 \"IsStatusNotifierHostRegistered\" b true \"RegisteredStatusNotifierItems\" as 1 "
        "\":1.9/org/ayatana/NotificationItem/" +
            tray_item_name() + "\"\n");
    EXPECT_EQ(probe_tray_watcher(), (StatusNotifierProbe{true, true}));
    // Equality with the whole file also proves that there was just one call.
    EXPECT_EQ(read("calls"), kGetAllCall);
    EXPECT_EQ(read("stderr"), "/dev/null\n");
}

// With no answer file the script exits with 1, as for a name that nobody owns on the bus.
TEST_F(StandInBusctl, NoWatcherMeansNoHost) {
    EXPECT_EQ(probe_status_notifier(), (StatusNotifierProbe{false, std::nullopt}));
}

TEST_F(StandInBusctl, AHangingBusctlIsKilledAndCountsAsUnknown) {
    // Only the existence of this file matters. The script then sleeps for 30 seconds and ignores
    // its --timeout option, so only the caller's wall-clock limit can end it.
    answer("org.kde.StatusNotifierWatcher.hang", "");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(probe_status_notifier(), (StatusNotifierProbe{false, std::nullopt}));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, kBusctlLimit);
    EXPECT_LT(took, kBusctlLimit + milliseconds(2000));
}

TEST_F(StandInBusctl, SessionLockAsksTheScreenSaverOnlyWithoutATrueHint) {
    answer("org.freedesktop.login1", "v b true\n");
    EXPECT_EQ(probe_session_locked(), true);
    // The true hint settled the question, so no screen saver call was recorded.
    EXPECT_EQ(read("calls"), kLockedHintCall);

    answer("org.freedesktop.login1", "v b false\n");
    EXPECT_EQ(probe_session_locked(), false);  // no screen saver on the bus
    // The record is appended to across probes: the first call is from the probe above, the other
    // two are from this one.
    EXPECT_EQ(read("calls"), std::string(kLockedHintCall) + kLockedHintCall + kScreenSaverCall);
    answer("org.gnome.ScreenSaver", "b true\n");
    EXPECT_EQ(probe_session_locked(), true);

    // Without its file the login1 call fails, which turns the hint from false into unknown.
    std::filesystem::remove(dir_ / "org.freedesktop.login1");
    answer("org.gnome.ScreenSaver", "b false\n");
    EXPECT_EQ(probe_session_locked(), std::nullopt);
}

TEST(BusctlMissing, EveryProbeIsUnknown) {
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    std::string old = getenv("PATH");
    ::setenv("PATH", "/nonexistent", 1);
    // A busctl that cannot be started gives the same result as one that fails or hangs.
    EXPECT_EQ(probe_status_notifier(), (StatusNotifierProbe{false, std::nullopt}));
    EXPECT_EQ(probe_session_locked(), std::nullopt);
    ::setenv("PATH", old.c_str(), 1);
}

}  // namespace
}  // namespace wm::gui
