// The desktop-bus probes' reading of busctl output, and the probes against a stand-in busctl.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "gui/shell/tray.hpp"

namespace wm::gui {
namespace {

std::vector<BusWord> words(std::string_view text) {
    return split_busctl_output(text);
}

TEST(BusctlSplit, QuotedBareAndEscapes) {
    std::vector<BusWord> expected{{false, "a{sv}"}, {true, "Is \"x\" \\"}, {false, "b"},
                                  {true, ""},       {true, "n"},           {false, "tail\"q\\"}};
    EXPECT_EQ(words("a{sv}\t\"Is \\\"x\\\" \\\\\" b\n\"\"\"\\n\"\u00a0tail\"q\\"), expected);
    // A quoted word without its closing quote runs to the end; a final backslash adds nothing.
    EXPECT_EQ(words("\"open \\"), (std::vector<BusWord>{{true, "open "}}));
    // The next word may begin right after a closing quote.
    EXPECT_EQ(words("\"a\"b"), (std::vector<BusWord>{{true, "a"}, {false, "b"}}));
    EXPECT_TRUE(words(" \u2028\u3000 ").empty());
}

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

    const std::string entry = "\":1.42/org/ayatana/NotificationItem/" + item + "\"";
    EXPECT_EQ(probe("a{sv} 3 \"IsStatusNotifierHostRegistered\" b true \"ProtocolVersion\" i 0 "
                    "\"RegisteredStatusNotifierItems\" as 2 \"other/x\" " +
                    entry),
              (StatusNotifierProbe{true, true}));
    EXPECT_EQ(
        probe("\"IsStatusNotifierHostRegistered\" b false \"RegisteredStatusNotifierItems\" as 0"),
        (StatusNotifierProbe{false, false}));
    // The count is read with a leading "+"; a count past the words that follow is unknown.
    EXPECT_EQ(probe("\"RegisteredStatusNotifierItems\" as +1 " + entry).item_registered, true);
    EXPECT_EQ(probe("\"RegisteredStatusNotifierItems\" as 2 " + entry).item_registered,
              std::nullopt);
    EXPECT_EQ(probe("\"RegisteredStatusNotifierItems\" as -1 " + entry).item_registered,
              std::nullopt);
    EXPECT_EQ(probe("\"RegisteredStatusNotifierItems\" as + " + entry).item_registered,
              std::nullopt);
    // Only an entry with "/" right before the name counts.
    EXPECT_EQ(probe("\"RegisteredStatusNotifierItems\" as 1 \"" + item + "\"").item_registered,
              false);
    EXPECT_EQ(
        probe("\"RegisteredStatusNotifierItems\" as 1 \":1.2/x" + item + "\"").item_registered,
        false);
    EXPECT_EQ(probe("\"RegisteredStatusNotifierItems\" as 1 " + entry.substr(1)).item_registered,
              false);
    // No list at all, a quoted host answer, too little output.
    EXPECT_EQ(probe("\"IsStatusNotifierHostRegistered\" b true"), (StatusNotifierProbe{true, {}}));
    EXPECT_EQ(probe("\"IsStatusNotifierHostRegistered\" b \"true\"").host_registered, false);
    EXPECT_EQ(probe("\"IsStatusNotifierHostRegistered\""), (StatusNotifierProbe{}));
}

TEST(SessionLock, Combination) {
    EXPECT_EQ(combine_lock_answers(true, std::nullopt), true);
    EXPECT_EQ(combine_lock_answers(false, true), true);
    EXPECT_EQ(combine_lock_answers(std::nullopt, true), true);
    EXPECT_EQ(combine_lock_answers(false, false), false);
    EXPECT_EQ(combine_lock_answers(false, std::nullopt), false);
    // A screen saver saying false does not turn an unknown into false.
    EXPECT_EQ(combine_lock_answers(std::nullopt, false), std::nullopt);
}

// A stand-in busctl on PATH that answers from files named after the destination.
class StandInBusctl : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("wm-busctl-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        std::ofstream script(dir_ / "busctl");
        script << "#!/bin/sh\n"
                  "echo \"$@\" >> \""
               << (dir_ / "calls").string()
               << "\"\n"
                  "[ \"$3\" = --auto-start=no ] && [ \"$2\" = --timeout=2 ] && [ \"$4\" = call ] "
                  "|| exit 9\n"
                  "f=\""
               << dir_.string()
               << "/$5\"\n"
                  "[ -f \"$f\" ] || exit 1\n"
                  "cat \"$f\"\n";
        script.close();
        ::chmod((dir_ / "busctl").c_str(), 0755);
        old_path_ = getenv("PATH");
        ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        std::filesystem::remove_all(dir_);
    }
    void answer(const std::string& destination, const std::string& text) {
        std::ofstream(dir_ / destination) << text;
    }
    std::string calls() {
        std::ifstream in(dir_ / "calls");
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::filesystem::path dir_;
    std::string old_path_;
};

TEST_F(StandInBusctl, StatusNotifierProbeRunsGetAll) {
    answer(
        "org.kde.StatusNotifierWatcher",
        "a{sv} 2 \"IsStatusNotifierHostRegistered\" b true \"RegisteredStatusNotifierItems\" as 1 "
        "\":1.9/org/ayatana/NotificationItem/" +
            tray_item_name() + "\"\n");
    EXPECT_EQ(probe_tray_watcher(), (StatusNotifierProbe{true, true}));
    EXPECT_EQ(calls(),
              "--user --timeout=2 --auto-start=no call org.kde.StatusNotifierWatcher "
              "/StatusNotifierWatcher org.freedesktop.DBus.Properties GetAll s "
              "org.kde.StatusNotifierWatcher\n");
}

TEST_F(StandInBusctl, NoWatcherMeansNoHost) {
    EXPECT_EQ(probe_status_notifier(), (StatusNotifierProbe{false, std::nullopt}));
}

TEST_F(StandInBusctl, SessionLockAsksTheScreenSaverOnlyWithoutATrueHint) {
    answer("org.freedesktop.login1", "v b true\n");
    EXPECT_EQ(probe_session_locked(), true);
    EXPECT_EQ(calls().find("ScreenSaver"), std::string::npos);

    answer("org.freedesktop.login1", "v b false\n");
    EXPECT_EQ(probe_session_locked(), false);  // no screen saver on the bus
    answer("org.gnome.ScreenSaver", "b true\n");
    EXPECT_EQ(probe_session_locked(), true);

    std::filesystem::remove(dir_ / "org.freedesktop.login1");
    answer("org.gnome.ScreenSaver", "b false\n");
    EXPECT_EQ(probe_session_locked(), std::nullopt);
}

TEST(BusctlMissing, EveryProbeIsUnknown) {
    std::string old = getenv("PATH");
    ::setenv("PATH", "/nonexistent", 1);
    EXPECT_EQ(probe_status_notifier(), (StatusNotifierProbe{false, std::nullopt}));
    EXPECT_EQ(probe_session_locked(), std::nullopt);
    ::setenv("PATH", old.c_str(), 1);
}

}  // namespace
}  // namespace wm::gui
