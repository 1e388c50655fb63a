/*
 * Tests the command that hands a web link to xdg-open, from the check of the link to the reaping
 * of the child process. The first tests call the helper functions directly with fixed input. The
 * fixture tests then run the whole command against a shell script named xdg-open in a scratch
 * directory, found through PATH, and read back the file that script writes. PATH, HOME and the
 * AppImage variables belong to the whole process, so each test sets them before the call and they
 * are put back afterwards. An asio loop on a thread of its own gives the command the executor it
 * needs.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "gui/commands/commands_open_url.hpp"
#include "gui/fake_daemon.hpp"

namespace wm::gui {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::ScratchDir;

// Expected both from the check itself and as the reply text of the whole command, so the wording
// has to match in both places.
const std::string kRefusal = "Refused to open a link that is not on wrenmoore.app.";

TEST(OpenUrl, OnlyLinksOnTheMakersSite) {
    const std::string site = "https://wrenmoore.app/";
    // The last entry tests the length limit: site is 22 bytes, so 2026 letters make a link of
    // exactly 2048 bytes, which is still accepted. One more letter, in the refused list below, is
    // too long.
    const std::vector<std::string> allowed = {site, "https://www.wrenmoore.app/",
                                              site + "docs/a%20b?x=1#y",
                                              site + std::string(2048 - site.size(), 'a')};
    for (const std::string& url : allowed) {
        SCOPED_TRACE(url.substr(0, 60));
        EXPECT_EQ(refuse_url(url, "wrenmoore.app"), std::nullopt);
    }
    const std::vector<std::string> refused = {
        site + "a b",
        site + std::string(2049 - site.size(), 'a'),
        "http://wrenmoore.app/",
        "https://WRENMOORE.app/",
        "https://blog.wrenmoore.app/",
        "https://wrenmoore.app",
        "https://wrenmoore.app.evil.example/",
        "https://wrenmoore.app@evil.example/",
        site + "\x7f",
        site + "\xc3\xa9",
        "",
    };
    for (const std::string& url : refused) {
        SCOPED_TRACE(url.substr(0, 60));
        EXPECT_EQ(refuse_url(url, "wrenmoore.app"), kRefusal);
    }
}

// The arguments are the values of APPIMAGE and APPDIR. Both must be set, but an empty APPIMAGE
// counts as set; a null one means there is no image. Trailing slashes go, except that a path made
// of slashes alone stays "/" and does not become empty.
TEST(OpenUrl, TheImageDirectory) {
    EXPECT_EQ(image_directory("/x.AppImage", "/tmp/.mount_abc///"), "/tmp/.mount_abc");
    EXPECT_EQ(image_directory("", "/"), "/");
    EXPECT_EQ(image_directory("", "///"), "/");
    EXPECT_EQ(image_directory(nullptr, "/tmp/m"), std::nullopt);
    EXPECT_EQ(image_directory("/x.AppImage", nullptr), std::nullopt);
}

TEST(OpenUrl, TheChildsEnvironmentInsideAnImage) {
    const std::vector<std::string> env = {
        "HOME=/home/u",
        "PATH=/img/usr/bin:/usr/bin::/img",
        "LD_LIBRARY_PATH=/img/lib",
        "XDG_DATA_DIRS=/img/share:/usr/share",
        "APPDIR=/img",
        "APPIMAGE=/home/u/W.AppImage",
        "OWD=/home/u",
        "ARGV0=W.AppImage",
        "GTK_THEME=Adwaita",
        "EXACT=/img",
        "LONGER=/imgx",
        "BELOW=/img/share/x",
        "LISTED=a:/img",
        "LEADING=/img:b",
        "=odd",
        "NOEQUALS",
    };
    // PATH and XDG_DATA_DIRS lose their entries inside the image and keep the rest; PATH also
    // loses its empty entry. Other variables are dropped whole when a part of their value is the
    // image or lies below it, as with LISTED=a:/img. /imgx shares the prefix but is another
    // directory, so LONGER stays. Entries with no name or no equals sign pass through untouched.
    EXPECT_EQ(image_child_environment(env, "/img"),
              (std::vector<std::string>{"HOME=/home/u", "PATH=/usr/bin", "XDG_DATA_DIRS=/usr/share",
                                        "LONGER=/imgx", "=odd", "NOEQUALS"}));
    // When nothing of PATH is left, a default one is appended, so the child can still find
    // programs.
    EXPECT_EQ(image_child_environment({"PATH=/img/bin:/img/usr/bin", "A=1"}, "/img"),
              (std::vector<std::string>{"A=1", "PATH=/usr/local/bin:/usr/bin:/bin"}));
}

// The first argument wins if that directory exists, then the second, then "/". A directory that is
// missing counts the same as a null argument.
TEST(OpenUrl, TheChildsWorkingDirectory) {
    ScratchDir dir;
    const std::string existing = dir.path();
    EXPECT_EQ(image_child_directory(existing.c_str(), "/"), existing);
    EXPECT_EQ(image_child_directory(nullptr, existing.c_str()), existing);
    EXPECT_EQ(image_child_directory("/nonexistent-wm", existing.c_str()), existing);
    EXPECT_EQ(image_child_directory(nullptr, "/nonexistent-wm"), "/");
}

// Runs xdg-open from a scratch PATH; the stand-in records its argument, directory and PATH.
class Launch : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* path = getenv("PATH");
        saved_path_ = path ? path : "";
        // Cleared so that a test starts outside an image even when the test run itself was
        // launched from one.
        for (const char* v : {"APPIMAGE", "APPDIR", "OWD"})
            unsetenv(v);
        fs::create_directories(bin());
        // The script writes to a temporary name and then renames it, so a record that exists is
        // complete. It calls /bin/mv by its full path because some tests leave only a scratch
        // directory in PATH.
        std::ofstream(bin() / "xdg-open")
            << "#!/bin/sh\nprintf '%s\\n%s\\n%s\\n' \"$1\" \"$(pwd)\" \"$PATH\" > " << record()
            << ".tmp\n/bin/mv " << record() << ".tmp " << record() << "\n";
        chmod((bin() / "xdg-open").c_str(), 0755);
    }
    void TearDown() override {
        setenv("PATH", saved_path_.c_str(), 1);
        for (const char* v : {"APPIMAGE", "APPDIR", "OWD"})
            unsetenv(v);
    }

    // The command as the dispatcher calls it, with a runtime of its own.
    CommandReply open(std::string_view url) { return open_url(url, io_.get_executor()); }

    fs::path bin() const { return dir_.path() / "img" / "bin"; }
    fs::path record() const { return dir_.path() / "record"; }
    std::string wait_for_record() const {
        // Waits up to 500 × 10 ms, about five seconds. If no record appears the result is an empty
        // string, and the caller's comparison fails.
        for (int k = 0; k < 500 && !fs::exists(record()); ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(record());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    ScratchDir dir_;
    std::string saved_path_;
    asio::io_context io_;
    // Keeps run() from returning while there is nothing to do. It is declared after io_ and before
    // runner_, since members are built in that order and the thread starts using io_ at once.
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::thread runner_{[this] { io_.run(); }};

  public:
    ~Launch() override {
        // The guard must go before the join, or run() would keep waiting and the join would never
        // end.
        work_.reset();
        runner_.join();
    }
};

TEST_F(Launch, StartsXdgOpenWithTheLinkAlone) {
    setenv("PATH", (bin().string() + ":/usr/bin:/bin").c_str(), 1);
    // The semicolon would end a command in a shell; the record shows that the link arrives whole
    // as one argument.
    const CommandReply r = open("https://wrenmoore.app/notes?a=1;b");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, "null");
    const std::string cwd = fs::current_path().string();
    EXPECT_EQ(wait_for_record(), "https://wrenmoore.app/notes?a=1;b\n" + cwd + "\n" +
                                     bin().string() + ":/usr/bin:/bin\n");
}

TEST_F(Launch, InsideAnImageItRunsWithTheImagesPathsRemoved) {
    // The stand-in lies inside the "image", so the cleaned PATH no longer finds it ...
    const std::string image = (dir_.path() / "img").string();
    setenv("PATH", (bin().string() + ":/usr/bin:/bin").c_str(), 1);
    setenv("APPIMAGE", "/x/W.AppImage", 1);
    // The trailing slash must not stop img/bin from being recognised as part of the image.
    setenv("APPDIR", (image + "/").c_str(), 1);
    unsetenv("OWD");
    // Skipped where the system has its own xdg-open: the cleaned PATH would find it and open a
    // real page.
    if (!fs::exists("/usr/bin/xdg-open") && !fs::exists("/bin/xdg-open")) {
        const CommandReply r = open("https://www.wrenmoore.app/");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.text,
                  "Could not run xdg-open (No such file or directory (os error 2)) \u2014 install "
                  "xdg-utils, or open https://www.wrenmoore.app/ yourself.");
    }
    // ... while one outside it is found, and runs in OWD.
    const fs::path outside = dir_.path() / "outside";
    fs::create_directories(outside);
    fs::copy_file(bin() / "xdg-open", outside / "xdg-open");
    setenv("PATH", (bin().string() + ":" + outside.string()).c_str(), 1);
    setenv("OWD", dir_.path().c_str(), 1);
    const CommandReply r = open("https://wrenmoore.app/x");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(wait_for_record(),
              "https://wrenmoore.app/x\n" + dir_.path().string() + "\n" + outside.string() + "\n");
}

TEST_F(Launch, InsideAnImageWithoutOwdItRunsInTheHomeDirectory) {
    const fs::path outside = dir_.path() / "outside";
    const fs::path home = dir_.path() / "home";
    fs::create_directories(outside);
    fs::create_directories(home);
    fs::copy_file(bin() / "xdg-open", outside / "xdg-open");
    const char* saved_home = getenv("HOME");
    // Copied before HOME is changed, because setenv may invalidate the pointer getenv returned.
    const std::string home_before = saved_home ? saved_home : "";
    setenv("PATH", outside.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    setenv("APPIMAGE", "", 1);
    setenv("APPDIR", (dir_.path() / "img").c_str(), 1);
    const CommandReply r = open("https://wrenmoore.app/");
    // Restored before the assertion that can leave the test early; TearDown does not handle HOME.
    if (saved_home) setenv("HOME", home_before.c_str(), 1);
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(wait_for_record(),
              "https://wrenmoore.app/\n" + home.string() + "\n" + outside.string() + "\n");
}

TEST_F(Launch, WhenXdgOpenCannotRunThePageIsToldWhy) {
    const fs::path empty = dir_.path() / "empty";
    fs::create_directories(empty);
    setenv("PATH", empty.c_str(), 1);
    // The space gets the link refused before xdg-open is looked for, so the reply is the refusal
    // and not the launch error.
    EXPECT_EQ(open("https://wrenmoore.app/a b%20").text, kRefusal);
    EXPECT_EQ(open("https://wrenmoore.app/a%20b").text,
              "Could not run xdg-open (No such file or directory (os error 2)) \u2014 install "
              "xdg-utils, or open https://wrenmoore.app/a%20b yourself.");
    std::ofstream(empty / "xdg-open") << "#!/bin/sh\n";
    chmod((empty / "xdg-open").c_str(), 0644);
    EXPECT_EQ(open("https://www.wrenmoore.app/").text,
              "Could not run xdg-open (Permission denied (os error 13)) \u2014 install "
              "xdg-utils, or open https://www.wrenmoore.app/ yourself.");
}

// Children of this process that have ended and not been reaped.
int zombie_children() {
    int zombies = 0;
    const std::string me = std::to_string(getpid());
    for (const fs::directory_entry& e : fs::directory_iterator("/proc")) {
        std::ifstream in(e.path() / "stat");
        std::string line;
        // Skips /proc entries without a stat file and processes that ended during the scan.
        if (!std::getline(in, line)) continue;
        // pid (comm) state ppid ...
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        // The command name may itself contain spaces or parentheses, so the fields are read from
        // after the last ")". From "12 (a) b) Z 7" that leaves "Z 7": state Z, parent 7.
        std::istringstream rest(line.substr(close + 1));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == me && state == "Z") ++zombies;
    }
    return zombies;
}

TEST_F(Launch, RepeatedOpensLeaveNoZombie) {
    const fs::path quick = dir_.path() / "quick";
    fs::create_directories(quick);
    std::ofstream(quick / "xdg-open") << "#!/bin/sh\nexit 3\n";
    chmod((quick / "xdg-open").c_str(), 0755);
    setenv("PATH", quick.c_str(), 1);
    // The script exits with 3 and the reply is still ok: success means that xdg-open was started,
    // not that it ended well.
    for (int k = 0; k < 20; ++k)
        ASSERT_TRUE(open("https://wrenmoore.app/" + std::to_string(k)).ok);
    EXPECT_TRUE(eventually([] { return zombie_children() == 0; })) << zombie_children();
}

TEST_F(Launch, WithoutAWaitingThreadTheRuntimeStillReapsTheChild) {
    pid_t pid = -1;
    char sleep_arg[] = "0.2";
    char name[] = "sleep";
    char* argv[] = {name, sleep_arg, nullptr};
    ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
    // The last argument is what starts the waiting thread. It throws the error std::thread gives
    // when no thread can be created, so the child has to be reaped through the executor instead.
    reap_when_done(pid, io_.get_executor(), [](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    const fs::path proc = "/proc/" + std::to_string(pid);
    // A zombie keeps its /proc entry; a reaped child has none.
    EXPECT_TRUE(eventually([&] { return !fs::exists(proc); }));
}

TEST_F(Launch, ARefusedLinkStartsNothing) {
    setenv("PATH", bin().c_str(), 1);
    EXPECT_EQ(open("https://evil.example/").text, kRefusal);
    // Gives a wrongly started script time to leave its record; PATH does hold a working one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(record()));
}

}  // namespace
}  // namespace wm::gui
