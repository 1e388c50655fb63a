// The service installer: its exit-status messages, the removal's pre-check, and real runs of
// the staging and the verification script through a stand-in pkexec that records its
// arguments and then runs them (never the real one).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "gui/fake_daemon.hpp"
#include "gui/services/installer.hpp"
#include "gui/services/service_actions.hpp"
#include "prerequisite.hpp"

namespace wm::gui {
namespace {

namespace fs = std::filesystem;

// The digests of the fixture's payload, standing in for those a build fixes in the program.
std::array<std::string, kPayloadFiles.size()> g_digest_text;
// Filled in InstallerRunTest::SetUp from g_digest_text, in the order of kPayloadFiles.
// built_payload_digests() returns a reference to it, so each fixture's digests are in force as
// soon as they are assigned.
PayloadDigests g_digests;

}  // namespace

// Stands between two unnamed namespaces to have external linkage, so that code in other
// translation units can link to it. Inside one of them it would be a separate function known here
// only.
const PayloadDigests& built_payload_digests() {
    return g_digests;
}

namespace {

// The script pkexec must be given, byte for byte.
const std::string kExpectedScript =
    "\n"
    "set -eu\n"
    "action=\"$1\"; tgt_user=\"$2\"; shift 2\n"
    "tmp=$(mktemp -d)\n"
    "trap 'rm -rf \"$tmp\"' EXIT\n"
    "while [ \"$#\" -ge 2 ]; do\n"
    "    src=\"$1\"; sha=\"$2\"; shift 2\n"
    "    base=${src##*/}\n"
    "    cp -- \"$src\" \"$tmp/$base\"\n"
    "    printf '%s  %s\\n' \"$sha\" \"$tmp/$base\" | sha256sum -c - >/dev/null 2>&1 \\\n"
    "        || { printf 'integrity check failed: %s\\n' \"$base\" >&2; exit 97; }\n"
    "done\n"
    "bash \"$tmp/appimage-install.sh\" \"$action\" \"$tgt_user\"\n";

// The whole answer to status 97. The name of the failing file, which the script writes to standard
// error, is not added to it.
const std::string kIntegrity =
    "Installer bundle failed its integrity check \u2014 re-download the AppImage.";

ChildOutcome exited(int code, std::string err = {}) {
    ChildOutcome c;
    c.exit_code = code;
    c.err = std::move(err);
    return c;
}

// Leaves exit_code as ChildOutcome sets it up, since a process ended by a signal has no exit
// status. The messages for it are expected to say exit -1.
ChildOutcome killed(std::string err = {}) {
    ChildOutcome c;
    c.signaled = true;
    c.err = std::move(err);
    return c;
}

// Status 0 is success whatever was printed. For 96, 98 and 99 a fixed sentence is followed by the
// trimmed standard error in parentheses, or by nothing if that is empty. 126 and 127 are read
// together with the error text, because the shell uses them too: 126 with "Request dismissed" is a
// dismissal, but 127 with the same words falls through to the general message. That one starts
// with the action and names the status.
TEST(InstallerMessages, ExitStatusTable) {
    using A = InstallAction;
    // The same sentence for both actions, unlike the one for a package install, which tells the
    // user to update or to remove.
    const std::string cleanup =
        "The service's cleanup failed, so it was not removed. Blocks may still be in effect.";
    const std::string owned_update =
        "A package install of Wrenmoore owns /usr/bin/wrenmoored \u2014 update it with your "
        "package manager instead of from this app.";
    const std::string owned_remove =
        "A package install of Wrenmoore owns /usr/bin/wrenmoored \u2014 remove it with your "
        "package manager instead of from this app.";
    const std::string newer =
        "The installed service is newer than the one bundled in this app, so the installer "
        "refused to downgrade it. Use a newer AppImage.";
    struct Case {
        A action;
        ChildOutcome run;
        std::optional<std::string> expected;
    } cases[] = {
        {A::Install, exited(0, "noise on stderr"), std::nullopt},
        {A::Uninstall, exited(0), std::nullopt},
        {A::Uninstall, exited(96, " cleanup: nft busy \n"), cleanup + "\n(cleanup: nft busy)"},
        {A::Install, exited(96), cleanup},
        {A::Install, exited(97), kIntegrity},
        {A::Install, exited(97, "integrity check failed: wrenmoored\n"), kIntegrity},
        {A::Install, exited(98, "owned"), owned_update + "\n(owned)"},
        {A::Uninstall, exited(98), owned_remove},
        {A::Uninstall, exited(98, "dpkg\nowns it"), owned_remove + "\n(dpkg\nowns it)"},
        {A::Install, exited(99, "0.7.0 > 0.6.1"), newer + "\n(0.7.0 > 0.6.1)"},
        {A::Uninstall, exited(99), newer},
        {A::Install, exited(126), "Authorization was dismissed."},
        {A::Install, exited(126, "Error executing command as another user: Request dismissed"),
         "Authorization was dismissed."},
        {A::Install, exited(126, "Error executing command as another user: Not authorized"),
         "Installer failed (exit 126): Error executing command as another user: Not authorized"},
        {A::Uninstall, exited(126, "bash: permission denied"),
         "Removing the service failed (exit 126): bash: permission denied"},
        {A::Install, exited(127), "Authentication failed or not authorized."},
        {A::Install,
         exited(127,
                "Error executing command as another user: Not authorized \r\n\nThis incident "
                "has been reported."),
         "Authentication failed or not authorized."},
        {A::Install, exited(127, "Error executing command as another user: Request dismissed"),
         "Installer failed (exit 127): Error executing command as another user: Request "
         "dismissed"},
        // pkexec's report after a line of the password helper's; its agent errors only
        // where pkexec itself failed.
        {A::Uninstall,
         exited(126,
                "helper: note\r\nError executing command as another user: "
                "Request dismissed\r\n"),
         "Authorization was dismissed."},
        {A::Install, exited(1, "Error getting authority: x"),
         "Installer failed (exit 1): Error getting authority: x"},
        {A::Install, exited(127, "sh: 1: bash: not found"),
         "Installer failed (exit 127): sh: 1: bash: not found"},
        // An unknown status with nothing on standard error still says which status.
        {A::Uninstall, exited(3), "Removing the service failed (exit 3): "},
        {A::Install, exited(1, "  bad\xff byte\n"), "Installer failed (exit 1): bad\uFFFD byte"},
        {A::Install, killed(), "Installer failed (exit -1): "},
        {A::Uninstall, killed("Terminated\n"), "Removing the service failed (exit -1): Terminated"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(installer_exit_message(c.action, c.run), c.expected)
            << action_name(c.action) << " " << c.run.exit_code << " " << c.run.err;
}

TEST(InstallerMessages, TheVerificationScriptIsTheFixedText) {
    // Measures the expected text itself, so an accidental edit of the literal above shows up
    // separately from a change in the program's script.
    EXPECT_EQ(kExpectedScript.size(), 406u);
    EXPECT_EQ(kVerificationScript, kExpectedScript);
}

// The candidates are expected in the order XDG_RUNTIME_DIR, TMPDIR, /tmp. An empty variable counts
// as unset and a relative path is made absolute from the current directory.
TEST(InstallerEnvironment, StagingPathTargetUserAndResourceDir) {
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    };
    // The values are copied, because the pointer from getenv may no longer hold them after a
    // setenv. An empty optional means the variable was not set, which differs from set and empty.
    std::vector<Saved> saved;
    for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR", "USER", "APPDIR"}) {
        const char* v = getenv(name);
        saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
    using Dirs = std::vector<std::string>;
    ::unsetenv("TMPDIR");
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(staging_parent_candidates(), Dirs{"/tmp"});
    ::setenv("TMPDIR", "", 1);
    ::setenv("XDG_RUNTIME_DIR", "", 1);
    EXPECT_EQ(staging_parent_candidates(), Dirs{"/tmp"});
    ::setenv("TMPDIR", "/var/tmp/x", 1);
    EXPECT_EQ(staging_parent_candidates(), (Dirs{"/var/tmp/x", "/tmp"}));
    ::setenv("TMPDIR", "rel/tmp", 1);
    ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
    EXPECT_EQ(staging_parent_candidates(),
              (Dirs{"/run/user/1000", (fs::current_path() / "rel/tmp").string(), "/tmp"}));

    ::unsetenv("USER");
    EXPECT_EQ(install_target_user(), "");
    ::setenv("USER", "carol", 1);
    EXPECT_EQ(install_target_user(), "carol");
    ::setenv("USER", "bad\xff", 1);
    // A name that is not valid UTF-8 is treated like a missing one; it is not repaired or passed
    // on in part.
    EXPECT_EQ(install_target_user(), "");

    ::setenv("APPDIR", "/tmp/.mount_Wrenm", 1);
    EXPECT_EQ(locate_resource_dir().path, "/tmp/.mount_Wrenm/usr/lib/wrenmoore-gui");
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    // Two steps up from the program and then into lib: a program at /opt/t/bin/gui gives
    // /opt/t/lib/wrenmoore-gui. This place is used when APPDIR is unset or empty.
    const std::string beside_bin = (exe.parent_path().parent_path() / "lib/wrenmoore-gui").string();
    ::setenv("APPDIR", "", 1);
    EXPECT_EQ(locate_resource_dir().path, beside_bin);
    ::unsetenv("APPDIR");
    EXPECT_EQ(locate_resource_dir().path, beside_bin);

    // The checks above are EXPECTs, which do not leave the test, so the variables are put back
    // after a failed check too.
    for (const Saved& s : saved) {
        if (s.value)
            ::setenv(s.name, s.value->c_str(), 1);
        else
            ::unsetenv(s.name);
    }
}

// sha256sum writes the digest, two spaces and the path; a SHA-256 digest is 64 hex digits. It is
// found through PATH, so this must not be called while PATH is limited.
std::string sha256_of(const fs::path& p) {
    const ChildOutcome c = run_child({"sha256sum", p.string()});
    return c.out.substr(0, 64);
}

// A scratch application image (its resource directory's payload), a stand-in pkexec first on
// PATH, and a payload installer that records what it was given.
class InstallerRunTest : public ::testing::Test {
  protected:
    // The order matters: the payload is written before it is digested, and PATH is saved before it
    // is changed. Each test gets a tree of its own, with the process id and the test's name in its
    // path, so that tests running in parallel do not meet.
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("wm-installer-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A process id can come round again, so a tree left by an earlier run may already be here.
        fs::remove_all(root_);
        resources_ = root_ / "app/usr/lib/wrenmoore-gui";
        payload_ = resources_ / "payload";
        fs::create_directories(root_ / "bin");
        fs::create_directories(payload_);
        fs::create_directories(root_ / "tmp");
        const std::string log = (root_ / "installer.log").string();
        // Writes one line with the action, the user, the owner and mode of its own directory, and
        // the sorted files in it, and puts the directory's path in a second file. LC_ALL=C fixes
        // the sort order that the tests compare with. INSTALLER_STDERR and INSTALLER_EXIT let a
        // test choose the reason and the status it ends with.
        write(payload_ / "appimage-install.sh",
              "d=$(dirname \"$0\")\n"
              "printf '%s|%s|%s|' \"$1\" \"$2\" \"$(stat -c %U:%a \"$d\")\" > '" +
                  log +
                  "'\n"
                  "LC_ALL=C ls \"$d\" | tr '\\n' ' ' >> '" +
                  log +
                  "'\n"
                  "echo \"$d\" > '" +
                  (root_ / "installer.dir").string() +
                  "'\n"
                  "[ -n \"${INSTALLER_STDERR-}\" ] && printf '%s\\n' \"$INSTALLER_STDERR\" >&2\n"
                  "exit ${INSTALLER_EXIT:-0}\n");
        for (std::string_view name : kPayloadFiles)
            if (name != "appimage-install.sh") write(payload_ / name, content_of(name));
        ::chmod((payload_ / "wrenmoored").c_str(), 0755);
        // Has to follow the writing of all files. The digests cannot be constants, since the
        // installer's text contains the path of this test's tree.
        for (size_t i = 0; i < kPayloadFiles.size(); ++i) {
            g_digest_text[i] = sha256_of(payload_ / kPayloadFiles[i]);
            g_digests[i] = g_digest_text[i];
        }

        // Records its arguments (NUL-separated), the staging directory's mode while it runs
        // and the modes of the staged files, then runs its arguments.
        const std::string r = root_.string();
        // NUL separates the arguments because the script among them contains line breaks and the
        // user may be empty. The seventh argument is the first staged file, so its directory is
        // the stage. The records are made before TAMPER changes a file and before a signal or a
        // refusal ends the run, so they show what the program handed over in those cases as well.
        write(root_ / "bin/pkexec",
              "#!/bin/sh\n"
              "printf '%s\\0' \"$@\" > '" +
                  r +
                  "/pkexec.args'\n"
                  "stage=$(dirname \"$7\")\n"
                  "stat -c %a \"$stage\" > '" +
                  r +
                  "/stage.mode'\n"
                  "(cd \"$stage\" && LC_ALL=C stat -c '%n:%a' *) > '" +
                  r +
                  "/staged.modes'\n"
                  "[ -n \"${TAMPER-}\" ] && echo tampered >> \"$stage/$TAMPER\"\n"
                  "[ -n \"${PKEXEC_SIGNAL-}\" ] && kill -TERM $$\n"
                  "if [ -n \"${PKEXEC_REFUSAL-}\" ]; then\n"
                  "    printf '%s' \"$PKEXEC_REFUSAL\" >&2; exit \"$PKEXEC_REFUSAL_EXIT\"\n"
                  "fi\n"
                  "exec \"$@\"\n");
        ::chmod((root_ / "bin/pkexec").c_str(), 0755);

        old_path_ = getenv("PATH");
        for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR", "APPDIR", "USER"}) {
            const char* v = getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        // The scratch directory comes first, so its pkexec hides a real one, while the tools the
        // scripts need are still found behind it.
        set_path((root_ / "bin").string() + ":" + old_path_);
        ::unsetenv("XDG_RUNTIME_DIR");
        ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
        ::setenv("APPDIR", (root_ / "app").c_str(), 1);
    }
    // PATH and the four variables go back to their earlier state and the switches of the scripts
    // are removed, because the next test may run in the same process.
    void TearDown() override {
        set_path(old_path_);
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        for (const char* v : {"TAMPER", "PKEXEC_SIGNAL", "PKEXEC_REFUSAL", "PKEXEC_REFUSAL_EXIT",
                              "INSTALLER_EXIT", "INSTALLER_STDERR"})
            ::unsetenv(v);
        fs::remove_all(root_);
    }
    static void set_path(const std::string& path) { ::setenv("PATH", path.c_str(), 1); }
    static std::string content_of(std::string_view name) {
        return "content of " + std::string(name) + "\n";
    }
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the next step reads or digests it. An existing file is replaced, but keeps its mode.
    static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
    // A file that cannot be opened reads as an empty string, so a missing record fails a
    // comparison instead of throwing.
    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Cuts at the NUL that follows every argument, so empty arguments survive: "a", NUL, NUL, "b",
    // NUL gives a, the empty string and b. Each run overwrites the record, so this is about the
    // latest one.
    std::vector<std::string> pkexec_args() const {
        std::vector<std::string> args;
        const std::string all = read(root_ / "pkexec.args");
        for (size_t pos = 0; pos < all.size();) {
            const size_t end = all.find('\0', pos);
            args.push_back(all.substr(pos, end - pos));
            pos = end + 1;
        }
        return args;
    }
    // Goes by the record file, which stays until the test ends. After one run of pkexec it remains
    // true for the rest of the test.
    bool pkexec_ran() const { return fs::exists(root_ / "pkexec.args"); }
    // A search path with no program in it: nothing runs before pkexec.
    std::string empty_path() {
        const fs::path dir = root_ / "limited";
        fs::create_directories(dir);
        return dir.string();
    }
    // Takes the resource directory, not the payload directory below it; the installer code adds
    // the payload part itself.
    std::optional<std::string> run(InstallAction action, const std::string& user) {
        return run_installer_blocking(resources_.string(), action, user);
    }

    fs::path root_, resources_, payload_;
    std::string old_path_;
    // An empty optional marks a variable that was not set, so TearDown unsets it instead of
    // leaving an empty value.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(InstallerRunTest, StagesChecksAndRunsTheInstaller) {
    ::umask(0);  // the directory is private whatever the file-creation mask allows
    const auto result = run(InstallAction::Install, "alice");
    ::umask(022);
    EXPECT_EQ(result, std::nullopt);

    const std::vector<std::string> args = pkexec_args();
    // Six fixed arguments, then a path and a digest for each of the five payload files: 6 + 2 * 5
    // = 16. The indexes below rely on this, so the test stops here if it fails.
    ASSERT_EQ(args.size(), 16u);
    // A directory of its own under TMPDIR, made for this run.
    const fs::path stage = fs::path(args[6]).parent_path();
    EXPECT_EQ(stage.parent_path(), root_ / "tmp");
    EXPECT_TRUE(
        std::regex_match(stage.filename().string(), std::regex("wrenmoore-stage-[A-Za-z0-9]{6}")))
        << stage;
    EXPECT_EQ(args[0], "/bin/sh");
    EXPECT_EQ(args[1], "-c");
    EXPECT_EQ(args[2], kExpectedScript);
    EXPECT_EQ(args[3], "sh");
    EXPECT_EQ(args[4], "install");
    EXPECT_EQ(args[5], "alice");
    // The script takes its file arguments two at a time, so path and digest must alternate: file 0
    // is at 6 and 7, file 4 at 14 and 15.
    for (size_t i = 0; i < kPayloadFiles.size(); ++i) {
        EXPECT_EQ(args[6 + 2 * i], (stage / kPayloadFiles[i]).string());
        EXPECT_EQ(args[7 + 2 * i], sha256_of(payload_ / kPayloadFiles[i])) << kPayloadFiles[i];
    }
    EXPECT_EQ(read(root_ / "stage.mode"), "700\n");
    // With a file-creation mask of 0 a new file could easily end up as 666. The exact modes show
    // that they are set on purpose and that the service's program stays executable.
    EXPECT_EQ(read(root_ / "staged.modes"),
              "appimage-install.sh:644\nwrenmoore.sysusers.conf:644\nwrenmoore.tmpfiles.conf:644\n"
              "wrenmoored:755\nwrenmoored.service:644\n");
    EXPECT_FALSE(fs::exists(stage));

    // The installer ran from the script's own copies, in a private directory that is gone.
    const std::string user = run_child({"id", "-un"}).out;
    // id ends its output with a line break, which is cut off before the name is put into the
    // expected line.
    EXPECT_EQ(read(root_ / "installer.log"),
              "install|alice|" + user.substr(0, user.size() - 1) +
                  ":700|appimage-install.sh wrenmoore.sysusers.conf wrenmoore.tmpfiles.conf "
                  "wrenmoored wrenmoored.service ");
    std::string copy_dir = read(root_ / "installer.dir");
    copy_dir.pop_back();
    // The check and the run both use the script's copies. Had the installer started from the
    // stage, a file could still change after its digest was compared.
    EXPECT_NE(copy_dir, stage.string());
    EXPECT_FALSE(fs::exists(copy_dir));

    // Never reused: the next run stages elsewhere.
    EXPECT_EQ(run(InstallAction::Install, "alice"), std::nullopt);
    EXPECT_NE(fs::path(pkexec_args()[6]).parent_path(), stage);
    // mktemp in the script follows TMPDIR as well, so an empty directory means that the stages and
    // the script's copies are gone.
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

// The empty user must still be passed as an argument. Were it left out, the script would take the
// first staged path as the user, and the paths and digests after it would no longer pair up.
TEST_F(InstallerRunTest, RemovalGivesTheEmptyUser) {
    EXPECT_EQ(run(InstallAction::Uninstall, ""), std::nullopt);
    const std::vector<std::string> args = pkexec_args();
    ASSERT_EQ(args.size(), 16u);
    EXPECT_EQ(args[4], "uninstall");
    EXPECT_EQ(args[5], "");
    EXPECT_TRUE(read(root_ / "installer.log").starts_with("uninstall||"));
}

// The change comes after staging and before the script runs, so the script's own sha256sum has to
// find it. The script exits before it starts the installer, hence no log, and both temporary
// directories are still removed.
TEST_F(InstallerRunTest, AFileChangedBeforeTheCheckGives97) {
    ::setenv("TAMPER", "wrenmoored.service", 1);
    EXPECT_EQ(run(InstallAction::Install, "bob"), kIntegrity);
    EXPECT_FALSE(fs::exists(root_ / "installer.log"));
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

// The installer is the script's last command, so its status becomes that of the script and then of
// pkexec, which was replaced by exec. Its standard error comes back by the same way, without the
// closing line break.
TEST_F(InstallerRunTest, TheInstallersStatusAndReasonComeBack) {
    ::setenv("INSTALLER_EXIT", "98", 1);
    ::setenv("INSTALLER_STDERR", "a package install owns /usr/bin/wrenmoored", 1);
    EXPECT_EQ(run(InstallAction::Uninstall, ""),
              "A package install of Wrenmoore owns /usr/bin/wrenmoored \u2014 remove it with your "
              "package manager instead of from this app.\n(a package install owns "
              "/usr/bin/wrenmoored)");
}

// What Debian 12's pkexec (with polkitd, and with its own or pkttyagent's text agent) writes
// when it does not run the command, byte for byte, and the sentence each outcome gets.
TEST_F(InstallerRunTest, PkexecsOwnRefusalsGetASentenceToActOn) {
    // Four of the five cases end with 127, so the status alone cannot choose the sentence; the
    // text on standard error has to.
    struct Case {
        std::string name;
        int exit;
        std::string stderr_text;
        std::string expected;
    } cases[] = {
        {"wrong password at the terminal", 127,
         "polkit-agent-helper-1: pam_authenticate failed: Authentication failure\n"
         "Error executing command as another user: Not authorized\n\n"
         "This incident has been reported.\n",
         "Authentication failed or not authorized."},
        {"refused without a prompt", 127,
         "Error executing command as another user: Not authorized\n\n"
         "This incident has been reported.\n",
         "Authentication failed or not authorized."},
        {"dismissed", 126, "Error executing command as another user: Request dismissed\n",
         "Authorization was dismissed."},
        {"no agent and no terminal", 127,
         "Error creating textual authentication agent: Error opening current controlling "
         "terminal for the process (`/dev/tty'): No such device or address\n",
         "No password prompt is running \u2014 log in to a desktop session that provides one, "
         "or install a polkit agent (for example: sudo apt install policykit-1-gnome) and log "
         "in again."},
        {"no system bus", 127,
         "Error getting authority: Error initializing authority: Could not connect: No such "
         "file or directory\n",
         "The system message bus is not reachable, so no password can be asked for \u2014 "
         "start it (sudo systemctl start dbus) or log in to a full desktop session."},
    };
    for (const Case& c : cases) {
        ::setenv("PKEXEC_REFUSAL", c.stderr_text.c_str(), 1);
        ::setenv("PKEXEC_REFUSAL_EXIT", std::to_string(c.exit).c_str(), 1);
        EXPECT_EQ(run(InstallAction::Install, "bob"), c.expected) << c.name;
        // The refusal comes before the exec in the pkexec script, so an installer log here would
        // mean that something else had started the installer.
        EXPECT_FALSE(fs::exists(root_ / "installer.log")) << c.name;
        EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << c.name;
    }
}

// The script sends itself SIGTERM before it would refuse or run anything. There is no exit status
// and nothing on standard error, so the message ends right after its colon.
TEST_F(InstallerRunTest, PkexecEndedByASignal) {
    ::setenv("PKEXEC_SIGNAL", "1", 1);
    EXPECT_EQ(run(InstallAction::Install, "bob"), "Installer failed (exit -1): ");
    EXPECT_FALSE(fs::exists(root_ / "installer.log"));
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

// The payload is compared with the build's digests, and pkexec is looked for, before the user
// could be asked for a password. A failure at this stage leaves no staging directory behind.
TEST_F(InstallerRunTest, FailuresBeforePkexecStartNothing) {
    const fs::path sysusers = payload_ / "wrenmoore.sysusers.conf";
    // arrange breaks one thing; the end of the loop body repairs all of them, so the cases do not
    // depend on their order.
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string expected;
    } cases[] = {
        {"a payload file missing", [&] { fs::remove(sysusers); },
         "cannot stage wrenmoore.sysusers.conf: No such file or directory"},
        {"a payload file other than the build's", [&] { write(sysusers, "content\n"); },
         "the installer's wrenmoore.sysusers.conf differs from the one this program was built "
         "with \u2014 re-download the AppImage."},
        {"no pkexec", [&] { set_path(empty_path()); },
         "pkexec is not installed \u2014 install it with: sudo apt install pkexec"},
    };
    for (Case& c : cases) {
        c.arrange();
        EXPECT_EQ(run(InstallAction::Install, "u"), c.expected) << c.name;
        // Meaningful in every round, because no case of this test lets pkexec start and leave its
        // record.
        EXPECT_FALSE(pkexec_ran()) << c.name;
        EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << c.name;
        set_path((root_ / "bin").string() + ":" + old_path_);
        fs::remove_all(root_ / "limited");
        write(sysusers, content_of("wrenmoore.sysusers.conf"));
    }
}

// A missing payload directory gets a message of its own with the path that was tried, not the one
// for a single missing file.
TEST_F(InstallerRunTest, OutsideTheImageThereIsNoPayload) {
    fs::remove_all(payload_);
    EXPECT_EQ(run(InstallAction::Install, "u"), "installer payload not found under " +
                                                    payload_.string() +
                                                    " \u2014 is this the AppImage build?");
    EXPECT_FALSE(pkexec_ran());
}

// Another user plants, in the shared temporary directory, a directory or a link at the name a
// process-id scheme would use, before each run of a second user: install, update and removal
// all go ahead, and nothing lands in or behind what was planted.
TEST_F(InstallerRunTest, PlantedStagingNamesNeitherBlockNorRedirect) {
    // Root is needed so that the child can give up its identity and run as another user.
    WM_REQUIRE(::geteuid() == 0, "needs root to act as two users");
    const fs::path shared = root_ / "shared";
    const fs::path lure = root_ / "lure";
    fs::create_directories(shared);
    fs::create_directories(lure);
    for (const fs::path& d : {root_, shared, lure})
        ::chmod(d.c_str(), 01777);
    ::setenv("TMPDIR", shared.c_str(), 1);

    for (const bool as_link : {false, true}) {
        // Two pipes: one holds the child back until the name is planted, the other brings its
        // results back. The planted name contains the child's process id, which is known only
        // after the fork.
        int go[2], result[2];
        ASSERT_EQ(::pipe(go), 0);
        ASSERT_EQ(::pipe(result), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            char c;
            if (::read(go[0], &c, 1) != 1) ::_exit(2);
            // The group goes first; once the user id is no longer root's, the process may not
            // change its group any more.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
            std::string text;
            // An install, a second install as the update, and a removal. Each adds "ok;" or its
            // failure text, so the parent sees which of the three went wrong.
            for (InstallAction action :
                 {InstallAction::Install, InstallAction::Install, InstallAction::Uninstall}) {
                const auto failure = run_installer_blocking(resources_.string(), action, "u");
                text += failure ? *failure : "ok";
                text += ";";
            }
            (void)!::write(result[1], text.data(), text.size());
            ::_exit(0);
        }
        // For child 4321 this is wrenmoore-stage-4321, the name that a scheme built on the process
        // id would choose.
        const fs::path planted = shared / ("wrenmoore-stage-" + std::to_string(child));
        if (as_link)
            fs::create_directory_symlink(lure, planted);
        else
            fs::create_directories(planted);
        ::chmod(planted.c_str(), 0777);
        // Lets the child start, now that the planted entry exists and has its final mode.
        ASSERT_EQ(::write(go[1], "x", 1), 1);
        ::close(result[1]);
        std::string text;
        char buf[256];
        // Reads to end of file. That comes only because the parent has closed its own write end
        // above; otherwise the read would still wait after the child's exit.
        for (ssize_t n; (n = ::read(result[0], buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<size_t>(n));
        int status = 0;
        ::waitpid(child, &status, 0);
        for (int fd : {go[0], go[1], result[0]})
            ::close(fd);

        EXPECT_EQ(text, "ok;ok;ok;") << (as_link ? "link" : "directory");
        // The record is of the last of the three runs, the removal.
        EXPECT_EQ(pkexec_args()[4], "uninstall");
        EXPECT_NE(fs::path(pkexec_args()[6]).parent_path(), planted);
        EXPECT_TRUE(fs::is_empty(lure));
        // With a link, the planted name leads to the lure, which was checked on the line before.
        if (!as_link) {
            EXPECT_TRUE(fs::is_empty(planted));
        }
        // Only what was planted is left.
        EXPECT_EQ(std::distance(fs::directory_iterator(shared), fs::directory_iterator()), 1);
        // Makes room for the link in the next round. For a link, the link itself is removed and
        // not the directory behind it.
        fs::remove(planted);
    }
}

// A directory another user may rename entries of is never a staging parent, nor is one below
// such a directory.
TEST_F(InstallerRunTest, OnlyDirectoriesOthersCannotRenameInAreStagingParents) {
    // Root is needed for the chown, and as the caller whose view of foreign directories is tested.
    WM_REQUIRE(::geteuid() == 0, "needs root to give directories to another user");
    const fs::path open = root_ / "open", sticky = root_ / "sticky", theirs = root_ / "theirs";
    for (const fs::path& d : {open, sticky, theirs, open / "below"})
        fs::create_directories(d);
    ::chmod(open.c_str(), 0777);
    ::chmod(sticky.c_str(), 01777);
    ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
    write(root_ / "file", "x");
    // The reason names the directory at fault, which need not be the one asked about: "below" has
    // an ordinary mode of its own and is refused for its parent. The sticky bit makes the
    // difference between the two directories that anyone may write, since it reserves renaming an
    // entry to the owners and root.
    const struct {
        fs::path dir;
        std::optional<std::string> reason;
    } cases[] = {
        {root_ / "tmp", std::nullopt},
        {sticky, std::nullopt},
        {open, open.string() + " may be written by other users and has no sticky bit"},
        {open / "below", open.string() + " may be written by other users and has no sticky bit"},
        {theirs, theirs.string() + " belongs to another user"},
        {root_ / "file", (root_ / "file").string() + " is not a directory"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unsafe_staging_parent(c.dir.string()), c.reason) << c.dir;

    // Such a TMPDIR is passed over for the next candidate.
    ::setenv("TMPDIR", open.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", sticky.c_str(), 1);
    // XDG_RUNTIME_DIR stands before TMPDIR in the list of candidates, so sticky is the first one
    // tried here.
    EXPECT_EQ(choose_staging_parent().path, sticky.string());
    ::unsetenv("XDG_RUNTIME_DIR");
    // Now the list is open and then /tmp; open is refused and the search goes on.
    EXPECT_EQ(choose_staging_parent().path, "/tmp");
    // Through a link, the directory it points at is the one checked and used.
    fs::create_directory_symlink(sticky, root_ / "link");
    ::setenv("TMPDIR", (root_ / "link").c_str(), 1);
    // The result is the link's target and not its name, so pointing the link elsewhere later
    // cannot move the stage.
    EXPECT_EQ(choose_staging_parent().path, sticky.string());
}

// A second user who keeps renaming every staging directory he sees in a shared TMPDIR that
// anyone may write (no sticky bit) and puts his own in its place, with an installer of his own:
// the first user's installs never stage there, and his installer never runs.
TEST_F(InstallerRunTest, AStageSwappedByAnotherUserNeverRuns) {
    // Root is needed because the two children take on two different user ids.
    WM_REQUIRE(::geteuid() == 0, "needs root to act as two users");
    const fs::path shared = root_ / "shared", marks = root_ / "marks";
    fs::create_directories(shared);
    fs::create_directories(marks);
    // The second child runs the pkexec script, which writes its records into root_, so root_ must
    // be writable for it. It gets the sticky bit just below, so that neither child can rename the
    // other's entries there; shared is left without one.
    for (const fs::path& d : {root_, shared, marks})
        ::chmod(d.c_str(), 0777);
    ::chmod(root_.c_str(), 01777);
    ::setenv("TMPDIR", shared.c_str(), 1);

    const pid_t attacker = ::fork();
    ASSERT_GE(attacker, 0);
    if (attacker == 0) {
        if (::setgid(4242) != 0 || ::setuid(4242) != 0) ::_exit(3);
        // Has no end of its own; the parent kills this child once the installs are done.
        for (int round = 0;; ++round) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(shared, ec)) {
                const std::string name = entry.path().filename().string();
                if (!name.starts_with("wrenmoore-stage-")) continue;
                // The round number keeps a later move of the same name from meeting an earlier
                // one. Each successful move leaves an entry in marks, which the parent looks for
                // at the end.
                fs::rename(entry.path(), marks / (name + "-moved-" + std::to_string(round)), ec);
                if (ec) continue;
                fs::create_directory(entry.path(), ec);
                // If this text were ever run as the installer, it would leave the file "ran" in
                // marks.
                std::ofstream(entry.path() / "appimage-install.sh")
                    << "touch '" << (marks / "ran").string() << "'\n";
            }
        }
    }
    // Repeats the install twenty times against the running loop of the first child. A returned
    // text means failure and ends this child with 4; 3 means that it could not change its user.
    const pid_t victim = ::fork();
    ASSERT_GE(victim, 0);
    if (victim == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        for (int i = 0; i < 20; ++i)
            if (run_installer_blocking(resources_.string(), InstallAction::Install, "u"))
                ::_exit(4);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(victim, &status, 0);
    ::kill(attacker, SIGKILL);
    ::waitpid(attacker, nullptr, 0);

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(fs::exists(marks / "ran"));
    // Stronger than the check before it: no staging directory was ever moved, so none was seen in
    // shared at all.
    EXPECT_TRUE(fs::is_empty(marks));
    EXPECT_TRUE(fs::is_empty(shared));
}

// The command bodies as the page and wm-gui-command run them, the daemon a stand-in socket.
class ServiceActionsTest : public InstallerRunTest {
  protected:
    // The base class comes first because the socket's path lies in the tree it creates. The thread
    // then serves the executor that actions() passes on.
    void SetUp() override {
        InstallerRunTest::SetUp();
        socket_ = (root_ / "sock").string();
        thread_ = std::thread([this] { io_.run(); });
    }
    // Dropping the work guard lets io_.run() return, and only then can the join finish. The
    // threads are stopped before the base class restores the environment and deletes the tree they
    // may still use.
    void TearDown() override {
        work_.reset();
        thread_.join();
        pool_.join();
        InstallerRunTest::TearDown();
    }
    // Each call builds a new object over the same executor, pool, store and socket path. Without
    // an argument no deadline is given.
    ServiceActions actions(std::optional<std::chrono::milliseconds> deadline = {}) {
        return ServiceActions(io_.get_executor(), pool_, store_, socket_, deadline);
    }
    // The session and the block are default values, as only their presence matters to the
    // removal's check. Locked means password set and not unlocked.
    static std::string status_reply(bool pomodoro, bool active, bool password, bool unlocked) {
        response::Status s;
        if (pomodoro) s.pomodoro = PomodoroStatus{};
        if (active) s.active.emplace_back();
        s.password_set = password;
        s.unlocked = unlocked;
        return serialize_response(Response(s));
    }

    asio::io_context io_;
    // Keeps io_.run() from returning while there is nothing to do, which would end the thread
    // before a test starts its first call.
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    asio::thread_pool pool_{1};
    Store store_{StoreFields{}};
    std::string socket_;
    std::thread thread_;
};

TEST_F(ServiceActionsTest, RemovalRefusalsComeBeforeAnythingIsStaged) {
    const std::string not_answering =
        "The service is not answering, so Wrenmoore cannot tell whether a block is running "
        "\u2014 nothing was removed.\n(";
    {
        // No daemon: the connection's error ends the message.
        const CommandReply reply = actions().uninstall_service();
        EXPECT_FALSE(reply.ok);
        EXPECT_TRUE(reply.text.starts_with(not_answering + "The Wrenmoore daemon is not running."))
            << reply.text;
        // Error 2 is "no such file or directory": no daemon has created the socket in this test
        // yet.
        EXPECT_TRUE(reply.text.ends_with(" (os error 2)))")) << reply.text;
    }
    {
        // A daemon that takes the request and never answers: the same, once the deadline passed.
        testing::FakeDaemon hung(socket_);
        // Keeps the daemon's answer back until it is released, so the call can end by its deadline
        // alone.
        const auto never = std::make_shared<testing::Gate>();
        hung.answer({true, "", never, nullptr});
        const CommandReply reply = actions(std::chrono::milliseconds(200)).uninstall_service();
        never->release();
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.text, not_answering +
                                  "The Wrenmoore daemon is not answering.\nRestart it if this "
                                  "lasts: sudo systemctl restart wrenmoored\n(read " +
                                  socket_ + ": timed out after 200 ms))");
    }
    // A socket file left at the path would make the next bind to it fail.
    fs::remove(socket_);
    // The first case sets all three obstacles and the next ones take them away one by one, which
    // fixes their order: pomodoro, block, locked settings. An error from the daemon is passed on
    // as it is, and a reply of the wrong kind is named.
    struct Case {
        std::string reply;
        std::string expected;
    } cases[] = {
        {status_reply(true, true, true, false),
         "A pomodoro session is running \u2014 the service cannot be removed until it ends."},
        {status_reply(false, true, true, false),
         "A block is running \u2014 the service cannot be removed until it ends."},
        {status_reply(false, false, true, false),
         "Settings are locked \u2014 unlock them, then remove the service."},
        {R"({"result":"error","message":"settings store unavailable"})",
         "settings store unavailable"},
        {R"({"result":"ok"})", "unexpected response: Ok"},
    };
    testing::FakeDaemon daemon(socket_);
    for (const Case& c : cases) {
        daemon.reply(c.reply);
        const CommandReply reply = actions().uninstall_service();
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.text, c.expected);
    }
    EXPECT_FALSE(pkexec_ran());
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
    // A refused removal asks for the status and sends nothing that could change the daemon's
    // state.
    for (const std::string& request : daemon.requests())
        EXPECT_EQ(request, R"({"method":"get_status"})");
}

TEST_F(ServiceActionsTest, BodiesRunTheInstallerFromTheImage) {
    testing::FakeDaemon daemon(socket_);
    // A password alone does not stop a removal; only settings that are still locked do.
    daemon.reply(status_reply(false, false, true, true));  // password set, but unlocked
    CommandReply reply = actions().uninstall_service();
    EXPECT_TRUE(reply.ok) << reply.text;
    // Success has no value to report, and the text of a reply is JSON, so it is null and not
    // empty.
    EXPECT_EQ(reply.text, "null");
    EXPECT_TRUE(read(root_ / "installer.log").starts_with("uninstall||"));

    ::setenv("USER", "dora", 1);
    ::setenv("INSTALLER_EXIT", "99", 1);
    reply = actions().install_service();
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(reply.text.starts_with("The installed service is newer")) << reply.text;
    EXPECT_TRUE(read(root_ / "installer.log").starts_with("install|dora|"));
    // The one connection is the removal's status request from the first half of the test.
    EXPECT_EQ(daemon.connections(), 1);  // installing asks nothing of the daemon
}

}  // namespace
}  // namespace wm::gui
