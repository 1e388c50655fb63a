// The hosts region, the immutable flag, the resolver table and the cache flush against the real
// files and tools. These tests rewrite /etc/hosts, set chattr +i and load nftables tables: they
// run only inside tests/sandbox/sandbox, whose namespaces keep every effect away from the host.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "core/error.hpp"
#include "daemon/base/atomic_file.hpp"
#include "daemon/base/process.hpp"
#include "daemon/enforce_sys/dns.hpp"
#include "daemon/enforce_sys/hosts.hpp"
#include "daemon/enforce_sys/nftables.hpp"
#include "support/log_capture.hpp"

namespace wm {
namespace {

namespace fs = std::filesystem;

// Checks hosts blocking, the DoH table and the resolver flush by calling the daemon's functions
// and then looking at the real files, inode flags, nft listings and captured log lines. The
// EnforceSys fixture resets the machine before each test, because the tests share /etc/hosts, the
// recovery copy and the firewall. RealTools needs working chattr and nft, while StandIns needs the
// failing replacements and skips itself otherwise. Cases with a missing tool run in a child
// process that mounts an empty directory over the real one. Main refuses to start unless the
// environment looks like the sandbox.
const std::string hosts(hosts_file_path);
const std::string recovery(hosts_recovery_copy_path);
const std::string begin(hosts_begin_marker);
const std::string end(hosts_end_marker);

// ---- helpers ------------------------------------------------------------------------------

std::optional<std::string> read_file(const std::string& path) {
    // A file that cannot be opened gives nullopt and an empty one gives an empty string, so
    // comparing the result with expected text also fails when the file is missing.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Keeps the permission, setuid, setgid and sticky bits and drops the file type. A failed stat
// gives 0, which cannot pass for the 0644 or 0600 the tests expect.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A file replaced by a rename gets another inode, so an equal number before and after shows that
// no replacement took place. Returns 0 when stat fails.
ino_t inode_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_ino;
}

// The inode flag itself, read without going through chattr or lsattr.
bool immutable(const std::string& path) {
    // Opening for reading works on an immutable file too. A failed open or ioctl counts as not
    // immutable, so a false result alone does not prove that the file exists.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    const int rc = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
    ::close(fd);
    return rc == 0 && (flags & FS_IMMUTABLE_FL) != 0;
}

// The first element is the program and the rest are its arguments, so argv must not be empty. The
// exit status is left to the caller, and several callers ignore it on purpose.
process::Output run(std::vector<std::string> argv) {
    std::string program = argv.front();
    argv.erase(argv.begin());
    return process::run(process::Command{program, argv});
}

std::string nft_tables() {
    return run({"/usr/sbin/nft", "list", "tables"}).out;
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t count = 0;
    // The search moves on by one character, so overlapping matches count too: "aa" is found twice
    // in "aaa".
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++count;
    return count;
}

// Every test starts from the user's one-line file, no recovery copy, no table, no flag.
class EnforceSys : public ::testing::Test {
  protected:
    void SetUp() override {
        // The capture starts before anything else, so a test sees only log lines written since its
        // own setup.
        log_.emplace();
        reset_hosts("127.0.0.1 localhost");
        fs::create_directories("/var/lib/wrenmoore");
        fs::permissions("/var/lib/wrenmoore", fs::perms::owner_all);
        fs::remove(recovery);
        // The table is usually absent here and nft then fails; the result is ignored because
        // either way no table is left.
        run({"/usr/sbin/nft", "delete", "table", "inet", "wrenmoore_doh"});
    }
    void TearDown() override {
        // Takes the flag off even after a failed test, so that a locked hosts file does not
        // outlive the test that locked it.
        run({"/usr/bin/chattr", "-i", hosts});
        log_.reset();
    }

    bool logged(std::string_view text) const { return log_->logged(text); }

    static void reset_hosts(const std::string& text) {
        // The flag has to go first: an immutable file cannot be removed, and fs::remove would
        // throw.
        run({"/usr/bin/chattr", "-i", hosts});
        fs::remove(hosts);
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the mode is set.
        std::ofstream(hosts, std::ios::binary) << text;
        fs::permissions(hosts, fs::perms(0644));
    }

    std::optional<support::LogCapture> log_;
};

const std::string blocked_file = "127.0.0.1 localhost\n" + begin +
                                 "\n"
                                 "\n"
                                 "0.0.0.0 a.example\n"
                                 "0.0.0.0 www.a.example\n"
                                 "0.0.0.0 www.b.example\n" +
                                 end + "\n";

// ---- real chattr and nft ------------------------------------------------------------------

using RealTools = EnforceSys;

TEST_F(RealTools, BlockThenClearRoundTrip) {
    const HostsLockStatus status =
        apply_hosts_block({"a.example", "www.b.example"}, sink_unroutable);
    EXPECT_EQ(status, (HostsLockStatus{HostsLockStatus::Kind::Locked, {}}));
    EXPECT_EQ(read_file(hosts), blocked_file);
    EXPECT_EQ(mode_of(hosts), 0644u);
    EXPECT_TRUE(immutable(hosts));
    // The recovery copy holds the user's text without the region, with its final line feed added.
    EXPECT_EQ(read_file(recovery), "127.0.0.1 localhost\n");
    EXPECT_EQ(mode_of(recovery), 0600u);
    // The new content goes through a temporary file beside the target, and a finished write must
    // not leave it behind.
    EXPECT_FALSE(fs::exists(hosts + ".wrenmoore.tmp"));
    // The flag holds for root too.
    EXPECT_LT(::open(hosts.c_str(), O_WRONLY | O_CLOEXEC), 0);

    nft_apply_doh_table();
    const process::Output listed = run({"/usr/sbin/nft", "list", "table", "inet", "wrenmoore_doh"});
    EXPECT_TRUE(listed.status.success()) << listed.err;
    EXPECT_NE(listed.out.find("chain output"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("tcp dport 443 drop"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("udp dport 853 drop"), std::string::npos) << listed.out;
    EXPECT_TRUE(nft_table_present());

    clear_hosts_block();
    nft_delete_doh_table();
    EXPECT_FALSE(immutable(hosts));
    EXPECT_EQ(read_file(hosts), "127.0.0.1 localhost\n");
    EXPECT_EQ(mode_of(hosts), 0644u);
    // Clearing takes the region out of the hosts file but keeps the recovery copy.
    EXPECT_EQ(read_file(recovery), "127.0.0.1 localhost\n");
    EXPECT_FALSE(nft_table_present());
    EXPECT_EQ(count_of(nft_tables(), "wrenmoore_doh"), 0u);
    EXPECT_TRUE(logged("chattr immutable applied"));
    EXPECT_TRUE(logged("installed nftables DoH block table"));
    EXPECT_TRUE(logged("removed nftables DoH block table"));
}

TEST_F(RealTools, ReapplyingReplacesTheRegionAndTheTable) {
    // The first region uses another sink and fewer names, so any line of it that survived the
    // second call would break the comparison with blocked_file.
    apply_hosts_block({"a.example"}, sink_loopback);
    // A table of the same name with other content, as after a firewall edit.
    const process::Output made = process::run(
        process::Command{"/usr/sbin/nft", {"-f", "-"}},
        process::RunOptions::feed("table inet wrenmoore_doh {\n    chain stray {\n    }\n}\n"));
    ASSERT_TRUE(made.status.success()) << made.err;

    EXPECT_EQ(apply_hosts_block({"a.example", "www.b.example"}, sink_unroutable).kind,
              HostsLockStatus::Kind::Locked);
    // The first call has to replace the stray table and the second its own. If the rules were
    // merged instead, the stray chain would still show in the listing below.
    nft_apply_doh_table();
    nft_apply_doh_table();

    EXPECT_EQ(read_file(hosts), blocked_file);
    // The second call ran on a file that already had a region, and that region must not end up in
    // the copy of the user's text.
    EXPECT_EQ(read_file(recovery), "127.0.0.1 localhost\n");
    EXPECT_EQ(count_of(nft_tables(), "table inet wrenmoore_doh"), 1u);
    const std::string listed = run({"/usr/sbin/nft", "list", "table", "inet", "wrenmoore_doh"}).out;
    EXPECT_EQ(listed.find("stray"), std::string::npos) << listed;
}

TEST_F(RealTools, DeletingAnAbsentTableSucceeds) {
    ASSERT_FALSE(nft_table_present());
    nft_delete_doh_table();
    nft_delete_doh_table();
    // Success on an absent table is silent; the removal message is kept for a table that was
    // really there.
    EXPECT_FALSE(logged("removed nftables DoH block table"));
}

// Hides /usr/sbin in a mount namespace of a child process only, so that nft is missing there
// while /usr/bin/timeout still runs; the child exits 0 when every check held.
void check_with_nft_missing() {
    // The private remount keeps the tmpfs from spreading back to the parent's mounts. Exit code 2
    // means the tool could not be hidden, which is different from 1 for a failed check.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/usr/sbin", "tmpfs", 0, "mode=0755") != 0) {
        std::perror("hiding /usr/sbin");
        std::exit(2);
    }
    bool ok = true;
    // nft is named as missing, not reported as a failed run of it.
    auto expect_error = [&](const char* what, void (*call)(), const std::string& expected) {
        try {
            call();
            std::cerr << what << ": no error\n";
            ok = false;
        } catch (const Error& e) {
            if (e.alternate() != expected) {
                std::cerr << what << ": " << e.alternate() << "\n";
                ok = false;
            }
        }
    };
    // An old table may still be loaded: the delete must not pass for "absent".
    expect_error("delete", nft_delete_doh_table, "nft delete failed: /usr/sbin/nft not found");
    expect_error("apply", nft_apply_doh_table, "nft -f failed: /usr/sbin/nft not found");
    // Without nft the presence query answers false instead of throwing, so false does not prove
    // that the table is gone.
    if (nft_table_present()) {
        std::cerr << "present: true\n";
        ok = false;
    }
    std::exit(ok ? 0 : 1);
}

TEST_F(RealTools, MissingNftIsAFailureNotAnAbsentTable) {
    // The table is loaded first, so that treating a missing nft as an absent table would be a
    // wrong answer and not a lucky one.
    nft_apply_doh_table();
    ASSERT_TRUE(nft_table_present());
    EXPECT_EXIT(check_with_nft_missing(), ::testing::ExitedWithCode(0), "");
    // The child hid nft only in its own mount namespace, so the parent can still run it and must
    // find the table untouched.
    EXPECT_TRUE(nft_table_present());
}

// Hides /usr/bin in a child's own mount namespace, so that chattr is missing there: the block is
// written, unlocked, and the warning names the missing tool instead of guessing a cause.
void check_with_chattr_missing(const support::LogCapture& log) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/usr/bin", "tmpfs", 0, "mode=0755") != 0) {
        std::perror("hiding /usr/bin");
        std::exit(2);
    }
    const HostsLockStatus status = apply_hosts_block({"a.example"}, sink_unroutable);
    bool ok = true;
    if (status != HostsLockStatus{HostsLockStatus::Kind::Unlocked,
                                  "running chattr: /usr/bin/chattr not found"}) {
        std::cerr << "status: " << status.reason << "\n";
        ok = false;
    }
    // Both halves matter: the warning has to name the missing program, and it must not blame
    // SELinux.
    if (!log.logged("chattr +i failed — hosts block is active but NOT tamper-protected: "
                    "/usr/bin/chattr not found") ||
        log.logged("SELinux")) {
        std::cerr << "the warning does not name chattr as missing\n";
        ok = false;
    }
    // An unreadable file becomes an empty string, which lacks the domain and so fails the check as
    // well.
    if (immutable(hosts) || read_file(hosts).value_or("").find("a.example") == std::string::npos) {
        std::cerr << "the region is not written, or the file is locked\n";
        ok = false;
    }
    std::exit(ok ? 0 : 1);
}

TEST_F(RealTools, MissingChattrIsNamed) {
    // The block is applied in the child, so its log lines and status can be checked only there;
    // the parent sees just the exit code.
    EXPECT_EXIT(check_with_chattr_missing(*log_), ::testing::ExitedWithCode(0), "");
}

TEST_F(RealTools, ImmutableTargetFailsAtTheRenameAndKeepsItsContent) {
    set_hosts_immutable(true);
    try {
        // The temporary file can still be created because only the target carries the flag, so the
        // failure comes at the rename.
        write_file_atomic(hosts, "new\n", 0644);
        FAIL() << "expected an error";
    } catch (const Error& e) {
        EXPECT_EQ(e.alternate(), "renaming over /etc/hosts: Operation not permitted");
    }
    EXPECT_EQ(read_file(hosts), "127.0.0.1 localhost");
    // The failed rename leaves the temporary file with the new content. It is removed at the end
    // of the test because the fixture does not do so.
    EXPECT_EQ(read_file(hosts + ".wrenmoore.tmp"), "new\n");
    set_hosts_immutable(false);
    fs::remove(hosts + ".wrenmoore.tmp");
}

TEST_F(RealTools, DirectoryThatRefusesNewFilesFailsAtOpening) {
    // With the flag on the directory no entry can be added to it, so this time the temporary file
    // itself cannot be created.
    ASSERT_TRUE(run({"/usr/bin/chattr", "+i", "/etc"}).status.success());
    // The error is kept and examined only after the flag is off again. A fatal assertion before
    // that would leave /etc immutable for the following tests, since TearDown clears only the
    // hosts file.
    std::optional<Error> error;
    try {
        write_file_atomic(hosts, "new\n", 0644);
    } catch (const Error& e) {
        error = e;
    }
    run({"/usr/bin/chattr", "-i", "/etc"});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->alternate(), "opening /etc/hosts.wrenmoore.tmp: Operation not permitted");
    EXPECT_EQ(read_file(hosts), "127.0.0.1 localhost");
}

TEST_F(RealTools, ClearingAFileWithoutRegionWritesOnlyTheRecoveryCopy) {
    // Carriage returns and a missing final line feed show whether the file was rewritten: the
    // hosts file must keep both, while the recovery copy has plain line feeds and a final one.
    reset_hosts("127.0.0.1 localhost\r\n::1 localhost");
    const ino_t before = inode_of(hosts);
    clear_hosts_block();
    EXPECT_EQ(inode_of(hosts), before);
    EXPECT_EQ(read_file(hosts), "127.0.0.1 localhost\r\n::1 localhost");
    EXPECT_EQ(read_file(recovery), "127.0.0.1 localhost\n::1 localhost\n");
    EXPECT_FALSE(immutable(hosts));
}

// Clearing and applying differ on a missing file: the first returns quietly, the second throws,
// and neither creates it.
TEST_F(RealTools, MissingHostsFile) {
    fs::remove(hosts);
    clear_hosts_block();  // nothing to clear: no error, nothing written
    EXPECT_FALSE(fs::exists(hosts));
    EXPECT_FALSE(fs::exists(recovery));
    try {
        apply_hosts_block({"a.example"}, sink_unroutable);
        FAIL() << "expected an error";
    } catch (const Error& e) {
        EXPECT_EQ(e.alternate(), "reading /etc/hosts: No such file or directory");
    }
    EXPECT_FALSE(fs::exists(hosts));
}

TEST_F(RealTools, HostsFileThatIsNotUtf8IsNotTouched) {
    // The byte e9 opens a three-byte UTF-8 sequence, but a line feed follows it, so the text is
    // not valid UTF-8.
    reset_hosts("127.0.0.1 caf\xe9\n");
    try {
        apply_hosts_block({"a.example"}, sink_unroutable);
        FAIL() << "expected an error";
    } catch (const Error& e) {
        // Compares only the outer message, so the test does not depend on how the cause is worded.
        EXPECT_EQ(e.message(), "reading /etc/hosts");
    }
    EXPECT_THROW(clear_hosts_block(), Error);
    EXPECT_EQ(read_file(hosts), "127.0.0.1 caf\xe9\n");
    EXPECT_FALSE(immutable(hosts));
}

TEST_F(RealTools, RecoveryCopyAndUnsafeNamesOnlyWarn) {
    // Without its directory the recovery copy cannot be written, and the block must still be
    // applied and locked.
    fs::remove_all("/var/lib/wrenmoore");
    const HostsLockStatus status =
        apply_hosts_block({"a.example", "bad#name", "sp ace.example"}, sink_unroutable);
    EXPECT_EQ(status.kind, HostsLockStatus::Kind::Locked);
    EXPECT_EQ(read_file(hosts), "127.0.0.1 localhost\n" + begin +
                                    "\n\n0.0.0.0 a.example\n0.0.0.0 www.a.example\n" + end + "\n");
    EXPECT_TRUE(logged("failed to write hosts recovery copy (continuing)"));
    EXPECT_TRUE(logged("refusing to write unsafe hosts entry domain=\"bad#name\""));
    EXPECT_TRUE(logged("refusing to write unsafe hosts entry domain=\"sp ace.example\""));
}

TEST_F(RealTools, FlushWithoutResolvectlOnlyLogs) {
    // The check needs a machine without resolvectl; where it is installed the flush would take
    // another path.
    if (fs::exists("/usr/bin/resolvectl")) GTEST_SKIP() << "resolvectl is installed here";
    flush_resolver_cache();
    EXPECT_TRUE(logged("could not run resolvectl — skipping DNS cache flush"));
    EXPECT_TRUE(logged("/usr/bin/resolvectl not found"));
}

// ---- stand-ins: a chattr and an nft that always fail, a resolvectl that records its calls ----

class StandIns : public EnforceSys {
  protected:
    void SetUp() override {
        // The stand-ins replace the tools for the whole run; without them these tests mean
        // nothing.
        if (run({"/usr/bin/chattr", "-i", hosts}).status.success())
            GTEST_SKIP() << "needs the failing chattr stand-in";
        // Runs only after the check above, so a skipped test changes nothing here. TearDown still
        // runs after a skip, and resetting an empty log_ does no harm.
        EnforceSys::SetUp();
    }
};

TEST_F(StandIns, FailingChattrLeavesTheRegionWrittenButUnlocked) {
    const HostsLockStatus status =
        apply_hosts_block({"a.example", "www.b.example"}, sink_unroutable);
    // The status carries the tool's message without its final line feed, unlike the exception from
    // set_hosts_immutable below.
    EXPECT_EQ(status, (HostsLockStatus{HostsLockStatus::Kind::Unlocked,
                                       "chattr +i /etc/hosts failed: chattr: failed (sandbox "
                                       "stand-in)"}));
    EXPECT_EQ(read_file(hosts), blocked_file);
    EXPECT_FALSE(immutable(hosts));
    EXPECT_TRUE(logged("chattr +i failed — hosts block is active but NOT tamper-protected"));

    try {
        set_hosts_immutable(false);
        FAIL() << "expected an error";
    } catch (const Error& e) {
        // The tool's standard error as it stands, final line feed included.
        EXPECT_EQ(e.alternate(),
                  "chattr -i /etc/hosts failed: chattr: failed (sandbox stand-in)\n");
    }
    clear_hosts_block();  // a failing -i does not stop the clear
    EXPECT_EQ(read_file(hosts), "127.0.0.1 localhost\n");
}

TEST_F(StandIns, RefusingNftIsReportedWithItsStatusAndText) {
    try {
        nft_apply_doh_table();
        FAIL() << "expected an error";
    } catch (const Error& e) {
        EXPECT_EQ(e.alternate(),
                  "nft -f failed (status exit status: 1): nft: failed (sandbox stand-in)");
    }
    try {
        nft_delete_doh_table();
        FAIL() << "expected an error";
    } catch (const Error& e) {
        EXPECT_EQ(e.alternate(),
                  "nft delete failed (status exit status: 1): nft: failed (sandbox stand-in)");
    }
    // A failing nft also reads as no table, as it does when the program is missing.
    EXPECT_FALSE(nft_table_present());
}

TEST_F(StandIns, FlushRunsResolvectlAndToleratesItsFailure) {
    const char* dir = std::getenv("WM_SANDBOX_DIR");
    ASSERT_NE(dir, nullptr);
    const std::string calls = std::string(dir) + "/stub-calls";
    // Removes calls recorded earlier, so the exact comparison below proves that this flush ran
    // resolvectl once.
    fs::remove(calls);
    flush_resolver_cache();
    EXPECT_EQ(read_file(calls), "resolvectl flush-caches\n");
    EXPECT_TRUE(logged("flushed systemd-resolved DNS cache"));

    std::ofstream(std::string(dir) + "/stub-status.resolvectl") << "3\n";
    flush_resolver_cache();
    fs::remove(std::string(dir) + "/stub-status.resolvectl");
    EXPECT_TRUE(
        logged("resolvectl flush-caches failed — cached lookups may linger s=\"exit "
               "status: 3\""));
}

// ---- only inside the sandbox --------------------------------------------------------------

bool only_loopback_network() {
    // The first two lines of this file are headings, and each further line is one interface. The
    // name must be the first text on its line: "    lo: 0" counts as loopback, "halo: 0" does not.
    // An unreadable file gives zero interfaces and so false.
    std::ifstream dev("/proc/self/net/dev");
    std::string line;
    int interfaces = 0;
    bool loopback = false;
    for (int row = 0; std::getline(dev, line); ++row) {
        if (row < 2) continue;
        ++interfaces;
        if (line.find("lo:") != std::string::npos &&
            line.find_first_not_of(' ') == line.find("lo:"))
            loopback = true;
    }
    return interfaces == 1 && loopback;
}

// The fifth field of a mountinfo line is the mount point, so "36 25 0:31 / /etc rw" matches. A
// plain /etc inside the root file system has no line of its own and gives false.
bool etc_is_a_private_mount() {
    std::ifstream info("/proc/self/mountinfo");
    for (std::string line; std::getline(info, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point == "/etc") return true;
    }
    return false;
}

}  // namespace
}  // namespace wm

int main(int argc, char** argv) {
    const char* flag = std::getenv("WM_SANDBOX");
    // The variable alone could be set by hand on a normal machine, so the network and the mount
    // are checked as well, before any test can touch a file.
    if (!flag || std::string(flag) != "1" || !wm::only_loopback_network() ||
        !wm::etc_is_a_private_mount()) {
        std::cerr << "refusing to run: these tests rewrite /etc/hosts and the firewall; run them "
                     "through tests/sandbox/sandbox\n";
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
