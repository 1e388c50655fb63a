/*
 * Checks atomic file replacement and the parent directory flush on real files in a scratch
 * directory. The new text goes to a sibling whose name is the target plus .wrenmoore.tmp, and that
 * sibling is then renamed over the target. The tests therefore prepare one or both names, run a
 * write and look at what is left. Error texts tell the failing step, opening or renaming, while a
 * failed flush shows up only in the log.
 */
#include "daemon/base/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/error.hpp"
#include "support/log_capture.hpp"
#include "support/scratch_dir.hpp"

namespace wm {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
  protected:
    void SetUp() override {
        scratch.emplace("wm-atomic");
        dir = scratch->str();
        target = dir + "/hosts";
    }
    void TearDown() override { scratch.reset(); }

    // A path that cannot be opened also gives an empty string, so callers compare with non-empty
    // text.
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The temporary stream closes at the end of its statement, so the bytes are out before chmod,
    // which sets the bits exactly whatever the umask.
    static void put(const std::string& path, const std::string& text, mode_t mode) {
        std::ofstream(path, std::ios::binary) << text;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    // lstat describes a link itself, not its destination; the mask drops the file type bits.
    static mode_t mode_of(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0);
        return st.st_mode & 07777;
    }

    std::optional<support::ScratchDir> scratch;
    std::string dir;
    std::string target;
};

TEST_F(AtomicFile, ReplacesContentAndModeReusingALeftoverTemporaryFile) {
    put(target, "old content that is longer than the new one\n", 0600);
    // Longer than the new text and with other bits: without truncation its tail would reach the
    // target, and without a mode change so would 0777.
    put(target + ".wrenmoore.tmp", "stale leftover of an earlier failed write", 0777);
    const mode_t old_mask = ::umask(077);  // must not reduce the requested bits
    write_file_atomic(target, "new\n", 0644);
    ::umask(old_mask);

    EXPECT_EQ(read(target), "new\n");
    EXPECT_EQ(mode_of(target), 0644u);
    EXPECT_FALSE(fs::exists(target + ".wrenmoore.tmp"));
    EXPECT_EQ(atomic_temp_path(target), target + ".wrenmoore.tmp");
}

TEST_F(AtomicFile, ZeroBytesGiveAnEmptyFileWithTheRequestedBits) {
    write_file_atomic(target, "", 0600);
    EXPECT_EQ(fs::file_size(target), 0u);
    EXPECT_EQ(mode_of(target), 0600u);
}

TEST_F(AtomicFile, MissingDirectoryFailsAtOpeningTheTemporaryFile) {
    const std::string inside = dir + "/missing/hosts";
    try {
        write_file_atomic(inside, "x", 0644);
        FAIL() << "expected an error";
    } catch (const Error& e) {
        EXPECT_EQ(e.alternate(), "opening " + inside + ".wrenmoore.tmp: No such file or directory");
        EXPECT_TRUE(e.has_os_code(ENOENT));
    }
}

TEST_F(AtomicFile, LinkPlantedAtTheTemporaryNameIsNotFollowed) {
    const std::string victim = dir + "/victim";
    put(victim, "precious\n", 0644);
    fs::create_symlink(victim, target + ".wrenmoore.tmp");
    put(target, "old\n", 0644);
    try {
        write_file_atomic(target, "attacker-chosen\n", 0644);
        FAIL() << "expected an error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "opening " + target + ".wrenmoore.tmp");
        // ELOOP is what open reports for a link in the last path part under O_NOFOLLOW.
        EXPECT_TRUE(e.has_os_code(ELOOP)) << e.alternate();
    }
    EXPECT_EQ(read(victim), "precious\n");
    EXPECT_EQ(read(target), "old\n");
}

TEST_F(AtomicFile, FailedRenameLeavesTargetAndKeepsTheTemporaryFile) {
    // A non-empty directory cannot be replaced by a file.
    fs::create_directory(target);
    put(target + "/inside", "keep\n", 0644);
    try {
        write_file_atomic(target, "new\n", 0644);
        FAIL() << "expected an error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "renaming over " + target);
        EXPECT_NE(e.os_code(), 0);
    }
    EXPECT_TRUE(fs::is_directory(target));
    // The text was completely written before the rename was tried; the first test shows that a
    // later write copes with such a leftover.
    EXPECT_EQ(read(target + ".wrenmoore.tmp"), "new\n");
}

TEST_F(AtomicFile, ParentDirectoryFlushSwallowsItsFailures) {
    std::vector<std::string> lines;
    {
        support::LogCapture log;
        fsync_parent_dir(dir + "/missing/hosts");
        fsync_parent_dir("hosts");  // no directory part: nothing to do
        fsync_parent_dir(target);
        lines = log.lines();
    }

    // Three calls give one line: only the missing directory is logged. ASSERT stops the test
    // before lines[0] could be read from an empty vector.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("best-effort parent-dir fsync failed"), std::string::npos);
    EXPECT_NE(lines[0].find("wrenmoored::hosts"), std::string::npos);
}

}  // namespace
}  // namespace wm
