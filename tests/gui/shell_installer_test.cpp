// The service installer: its exit-status messages, the removal's pre-check, and real runs of
// the staging and the verification script through a stand-in pkexec.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "gui/shell/installer.hpp"

namespace wm::gui {
namespace {

namespace fs = std::filesystem;

ChildOutcome exited(int code, std::string err = {}) {
    ChildOutcome c;
    c.exit_code = code;
    c.err = std::move(err);
    return c;
}

TEST(InstallerMessages, ExitStatusTable) {
    using A = InstallAction;
    struct Case {
        A action;
        ChildOutcome run;
        std::optional<std::string> expected;
    } cases[] = {
        {A::Install, exited(0, "noise"), std::nullopt},
        {A::Uninstall, exited(96, " cleanup: nft busy \n"),
         "The service's cleanup failed, so it was not removed. Blocks may still be in effect.\n"
         "(cleanup: nft busy)"},
        {A::Install, exited(96),
         "The service's cleanup failed, so it was not removed. Blocks may "
         "still be in effect."},
        {A::Install, exited(97, "integrity check failed: wrenmoored\n"),
         "Installer bundle failed its integrity check \u2014 re-download the AppImage."},
        {A::Install, exited(98, "owned"),
         "A package install of Wrenmoore owns /usr/bin/wrenmoored \u2014 update it with your "
         "package manager instead of from this app.\n(owned)"},
        {A::Uninstall, exited(98),
         "A package install of Wrenmoore owns /usr/bin/wrenmoored \u2014 remove it with your "
         "package manager instead of from this app."},
        {A::Install, exited(99, "0.7.0 > 0.6.1"),
         "The installed service is newer than the one bundled in this app, so the installer "
         "refused to downgrade it. Use a newer AppImage.\n(0.7.0 > 0.6.1)"},
        {A::Install, exited(126), "Authorization was dismissed."},
        {A::Install, exited(126, "Error executing command as another user: Request dismissed"),
         "Authorization was dismissed."},
        {A::Install, exited(126, "Error executing command as another user: Not authorized"),
         "Installer failed (exit 126): Error executing command as another user: Not authorized"},
        {A::Install, exited(127), "Authentication failed or not authorized."},
        {A::Install,
         exited(127,
                "Error executing command as another user: Not authorized \r\n\nThis incident "
                "has been reported."),
         "Authentication failed or not authorized."},
        {A::Install, exited(127, "sh: 1: bash: not found"),
         "Installer failed (exit 127): sh: 1: bash: not found"},
        {A::Uninstall, exited(3), "Removing the service failed (exit 3): "},
        {A::Install, exited(1, "bad\xff byte"), "Installer failed (exit 1): bad\uFFFD byte"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(installer_exit_message(c.action, c.run), c.expected) << c.run.exit_code;

    ChildOutcome killed;
    killed.signaled = true;
    killed.err = "Terminated";
    EXPECT_EQ(installer_exit_message(A::Uninstall, killed),
              "Removing the service failed (exit -1): Terminated");
}

TEST(InstallerMessages, RemovalPreCheck) {
    response::Status s;
    EXPECT_EQ(uninstall_refusal(s), std::nullopt);
    s.password_set = true;
    s.unlocked = true;
    EXPECT_EQ(uninstall_refusal(s), std::nullopt);
    s.unlocked = false;
    EXPECT_EQ(uninstall_refusal(s),
              "Settings are locked \u2014 unlock them, then remove the service.");
    s.active.emplace_back();
    EXPECT_EQ(uninstall_refusal(s),
              "A block is running \u2014 the service cannot be removed until it ends.");
    s.pomodoro = PomodoroStatus{};
    EXPECT_EQ(uninstall_refusal(s),
              "A pomodoro session is running \u2014 the service cannot be removed until it ends.");
    EXPECT_EQ(uninstall_unreachable_message("connect: refused"),
              "The service is not answering, so Wrenmoore cannot tell whether a block is running "
              "\u2014 nothing was removed.\n(connect: refused)");
}

TEST(InstallerScript, IsTheFixedText) {
    EXPECT_EQ(kVerificationScript.size(), 406u);
    EXPECT_TRUE(kVerificationScript.starts_with("\nset -eu\n"));
    EXPECT_TRUE(kVerificationScript.ends_with(
        "bash \"$tmp/appimage-install.sh\" \"$action\" \"$tgt_user\"\n"));
}

// A scratch payload, a stand-in pkexec on PATH that runs its arguments as they are (never the
// real one), and a payload installer that records what it was given.
class InstallerRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("wm-installer-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "bin");
        fs::create_directories(root_ / "res/payload");
        fs::create_directories(root_ / "tmp");
        payload_ = root_ / "res/payload";
        write(payload_ / "appimage-install.sh",
              "d=$(dirname \"$0\")\n"
              "printf '%s|%s|' \"$1\" \"$2\" > \"" +
                  (root_ / "installer.log").string() +
                  "\"\n"
                  "LC_ALL=C ls \"$d\" | tr '\\n' ' ' >> \"" +
                  (root_ / "installer.log").string() +
                  "\"\n"
                  "[ -n \"$INSTALLER_STDERR\" ] && printf '%s\\n' \"$INSTALLER_STDERR\" >&2\n"
                  "exit ${INSTALLER_EXIT:-0}\n");
        for (std::string_view name : kPayloadFiles)
            if (name != "appimage-install.sh")
                write(payload_ / name, "content of " + std::string(name) + "\n");
        ::chmod((payload_ / "wrenmoored").c_str(), 0755);

        write(root_ / "bin/pkexec",
              "#!/bin/sh\n"
              "echo \"$#\" > \"" +
                  (root_ / "pkexec.argc").string() +
                  "\"\n"
                  "[ -n \"$TAMPER\" ] && echo tampered >> \"$TAMPER_DIR/$TAMPER\"\n"
                  "exec \"$@\"\n");
        ::chmod((root_ / "bin/pkexec").c_str(), 0755);

        old_path_ = getenv("PATH");
        const char* tmp = getenv("TMPDIR");
        old_tmpdir_ = tmp ? std::optional<std::string>(tmp) : std::nullopt;
        ::setenv("PATH", ((root_ / "bin").string() + ":" + old_path_).c_str(), 1);
        ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        if (old_tmpdir_)
            ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        for (const char* v : {"TAMPER", "TAMPER_DIR", "INSTALLER_EXIT", "INSTALLER_STDERR"})
            ::unsetenv(v);
        fs::remove_all(root_);
    }
    static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
    std::string read(const fs::path& p) {
        std::ifstream in(p);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    fs::path root_, payload_;
    std::string old_path_;
    std::optional<std::string> old_tmpdir_;
};

TEST_F(InstallerRunTest, StagesChecksAndRunsTheInstaller) {
    // A leftover of an earlier process with the same id goes first.
    const fs::path stage = staging_dir_path();
    EXPECT_EQ(stage, root_ / "tmp" / ("wrenmoore-stage-" + std::to_string(::getpid())));
    fs::create_directories(stage / "old");

    InstallerRun run = stage_and_run_installer(payload_.string(), InstallAction::Install, "alice");
    ASSERT_TRUE(std::holds_alternative<ChildOutcome>(run)) << std::get<std::string>(run);
    EXPECT_EQ(installer_exit_message(InstallAction::Install, std::get<ChildOutcome>(run)),
              std::nullopt);
    EXPECT_EQ(read(root_ / "pkexec.argc"), "16\n");
    EXPECT_EQ(read(root_ / "installer.log"),
              "install|alice|appimage-install.sh wrenmoore.sysusers.conf wrenmoore.tmpfiles.conf "
              "wrenmoored wrenmoored.service ");
    EXPECT_FALSE(fs::exists(stage));
}

TEST_F(InstallerRunTest, UninstallWithEmptyUserThroughTheCommandPath) {
    EXPECT_EQ(run_installer_blocking((root_ / "res").string(), InstallAction::Uninstall, ""),
              std::nullopt);
    EXPECT_EQ(read(root_ / "installer.log").substr(0, 11), "uninstall||");
}

TEST_F(InstallerRunTest, ATamperedCopyFailsTheIntegrityCheck) {
    ::setenv("TAMPER", "wrenmoored.service", 1);
    ::setenv("TAMPER_DIR", staging_dir_path().c_str(), 1);
    EXPECT_EQ(run_installer_blocking((root_ / "res").string(), InstallAction::Install, "bob"),
              "Installer bundle failed its integrity check \u2014 re-download the AppImage.");
    EXPECT_FALSE(fs::exists(root_ / "installer.log"));
    EXPECT_FALSE(fs::exists(staging_dir_path()));
}

TEST_F(InstallerRunTest, TheInstallersStatusAndReasonComeBack) {
    ::setenv("INSTALLER_EXIT", "98", 1);
    ::setenv("INSTALLER_STDERR", "dpkg owns /usr/bin/wrenmoored", 1);
    EXPECT_EQ(run_installer_blocking((root_ / "res").string(), InstallAction::Uninstall, ""),
              "A package install of Wrenmoore owns /usr/bin/wrenmoored \u2014 remove it with your "
              "package manager instead of from this app.\n(dpkg owns /usr/bin/wrenmoored)");
}

TEST_F(InstallerRunTest, MissingSha256sumStopsBeforePkexec) {
    ::setenv("PATH", (root_ / "bin").c_str(), 1);
    InstallerRun run = stage_and_run_installer(payload_.string(), InstallAction::Install, "u");
    ASSERT_TRUE(std::holds_alternative<std::string>(run));
    EXPECT_EQ(std::get<std::string>(run),
              "cannot hash appimage-install.sh: No such file or directory");
    EXPECT_FALSE(fs::exists(root_ / "pkexec.argc"));
    EXPECT_FALSE(fs::exists(staging_dir_path()));
}

TEST_F(InstallerRunTest, AMissingPayloadFileNamesIt) {
    fs::remove(payload_ / "wrenmoore.sysusers.conf");
    InstallerRun run = stage_and_run_installer(payload_.string(), InstallAction::Install, "u");
    ASSERT_TRUE(std::holds_alternative<std::string>(run));
    EXPECT_TRUE(std::get<std::string>(run).starts_with("cannot stage wrenmoore.sysusers.conf: "))
        << std::get<std::string>(run);
    EXPECT_FALSE(fs::exists(root_ / "pkexec.argc"));
}

TEST_F(InstallerRunTest, OutsideTheImageThereIsNoPayload) {
    fs::remove_all(root_ / "res/payload");
    EXPECT_EQ(run_installer_blocking((root_ / "res").string(), InstallAction::Install, "u"),
              "installer payload not found under " + (root_ / "res/payload").string() +
                  " \u2014 is this the AppImage build?");
}

TEST(InstallerUser, FromTheEnvironment) {
    const char* old = getenv("USER");
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::unsetenv("USER");
    EXPECT_EQ(install_target_user(), "");
    ::setenv("USER", "carol", 1);
    EXPECT_EQ(install_target_user(), "carol");
    ::setenv("USER", "bad\xff", 1);
    EXPECT_EQ(install_target_user(), "");
    if (saved)
        ::setenv("USER", saved->c_str(), 1);
    else
        ::unsetenv("USER");
}

}  // namespace
}  // namespace wm::gui
