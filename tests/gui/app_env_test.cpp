/*
 * Pins how version text is read and ordered, and what advice follows when the application and its
 * daemon differ. Text parsed by the strict or loose reader is compared, and the verdict test runs
 * reported versions, install kinds and hand-built AppEnv values through decide_update_verdict,
 * matching whole UpdateVerdict values. The last test builds an AppEnv from real paths and the
 * process's APPIMAGE variable instead. The application's own version is spelled out as 0.6.1
 * throughout, so a version change means editing these expectations.
 */
#include "gui/commands/app_env.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/scratch_dir.hpp"

namespace wm::gui {
namespace {

using Kind = UpdateVerdict::Kind;

// Build identifiers keep their leading zeros as text, so "007" survives the round trip, while the
// numeric pre-release "01" in the list below is refused.
TEST(SemVer, ParsesTheStandardFormOnly) {
    const auto v = semver::parse("1.22.333-rc.1.x-y+build.007");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 1u);
    EXPECT_EQ(v->minor, 22u);
    EXPECT_EQ(v->patch, 333u);
    EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1", "x-y"}));
    EXPECT_EQ(v->build, (std::vector<std::string>{"build", "007"}));
    EXPECT_EQ(semver::canonical_text(*v), "1.22.333-rc.1.x-y+build.007");
    // The last entry is 2^64, one above what a 64-bit component holds; the largest value that fits
    // is accepted further down. The strict reader also refuses a leading space or "v", which the
    // loose one strips.
    for (const char* bad :
         {"0.6", "0.6.01", "01.6.1", "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b",
          " 1.2.3", "v1.2.3", "1.2.3.4", "", "1..3", "18446744073709551616.0.0"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(semver::parse(bad));
    }
    // "0a" is not purely numeric, so its leading zero is allowed, and a lone hyphen is a valid
    // identifier.
    EXPECT_TRUE(semver::parse("1.2.3-0a.-"));
    EXPECT_TRUE(semver::parse("18446744073709551615.0.0"));
    EXPECT_TRUE(semver::parse_loose(" v0.6.1\n"));
    // The no-break space and the em space count as white space here, and one "v" of either case is
    // dropped; a second one makes the text unreadable.
    EXPECT_TRUE(semver::parse_loose("\u00a0V0.6.1\u2003"));
    EXPECT_FALSE(semver::parse_loose("vv0.6.1"));
}

// Numeric identifiers compare as numbers, so beta.2 is below beta.11. Build metadata takes part
// too, which gives a total order: 1.0.0 < 1.0.0+1 < 1.0.0+01 < 1.0.0+2.
TEST(SemVer, OrdersByPrecedenceThenBuild) {
    // Each is below the next.
    const std::vector<std::string> ascending = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                                "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                                "1.0.0-rc.1",  "1.0.0",         "1.0.0+1",
                                                "1.0.0+01",    "1.0.0+2",       "1.0.0+10",
                                                "1.0.0+a",     "1.0.0+a.1",     "1.0.0+b",
                                                "1.0.1",       "1.1.0",         "2.0.0",
                                                "10.0.0"};
    // All 361 ordered pairs of the 19 versions are compared, so a comparison that is right one way
    // round but wrong when swapped also fails.
    for (size_t i = 0; i < ascending.size(); ++i) {
        for (size_t j = 0; j < ascending.size(); ++j) {
            SCOPED_TRACE(ascending[i] + " vs " + ascending[j]);
            const int c =
                semver::compare(*semver::parse(ascending[i]), *semver::parse(ascending[j]));
            EXPECT_EQ(c < 0, i < j);
            EXPECT_EQ(c == 0, i == j);
        }
    }
    EXPECT_TRUE(semver::is_newer("1.0.0", "1.0.0-rc.1"));
    EXPECT_FALSE(semver::is_newer("V1.2.3", "1.2.3"));
    // Unreadable text on either side never counts as newer.
    EXPECT_FALSE(semver::is_newer("abc", "1.0.0"));
    EXPECT_FALSE(semver::is_newer("1.0.0", "abc"));
}

TEST(Verdict, ComparesTheDaemonsVersionWithTheApplications) {
    const AppEnv plain{};
    const AppEnv packaged{false, "0.6.1", true, false};
    const AppEnv image{true, "0.6.1", false, true};
    const AppEnv image_no_local{true, "0.6.1", false, false};
    struct Case {
        std::string daemon;
        InstallKind install;
        AppEnv env;
        UpdateVerdict expected;
    };
    // The second field keeps the daemon's version exactly as reported, such as "V0.6.0", and is
    // empty when none was reported.
    const auto older = [](Kind k, std::optional<std::string> from) {
        return UpdateVerdict{k, std::move(from), "0.6.1", "", ""};
    };
    // A default verdict means up to date. Unreadable versions such as "0.6" get it too, so they
    // lead to no advice.
    const UpdateVerdict same{};
    // For an older daemon the install kind picks the remedy, and a local one beside a packaged
    // daemon gives BothInstalls. As build metadata counts, a daemon at 0.6.1+5 is above 0.6.1 and
    // makes the application the outdated side.
    const std::vector<Case> cases = {
        {"0.6.1", InstallKind::Package, packaged, same},
        {" v0.6.1\n", InstallKind::Local, image, same},
        {"vv0.6.1", InstallKind::Package, packaged, same},
        {"0.6", InstallKind::Package, packaged, same},
        {"0.6.01", InstallKind::Package, packaged, same},
        {" \t ", InstallKind::Package, packaged, same},
        {"0.6.0", InstallKind::Package, plain, older(Kind::PackageManager, "0.6.0")},
        {"V0.6.0", InstallKind::Local, packaged, older(Kind::BothInstalls, "V0.6.0")},
        {"0.6.0", InstallKind::Local, image, older(Kind::UpdateService, "0.6.0")},
        {"0.6.0", InstallKind::Local, plain, older(Kind::Manual, "0.6.0")},
        {"0.6.0", InstallKind::Unknown, image, older(Kind::Manual, "0.6.0")},
        {"0.6.1-rc.1", InstallKind::Package, plain, older(Kind::PackageManager, "0.6.1-rc.1")},
        {"0.7.0",
         InstallKind::Package,
         packaged,
         {Kind::GuiOutdated, std::nullopt, "", "0.6.1", "0.7.0"}},
        {"0.7.0",
         InstallKind::Unknown,
         plain,
         {Kind::GuiOutdated, std::nullopt, "", "0.6.1", "0.7.0"}},
        {"0.6.1+5",
         InstallKind::Local,
         image,
         {Kind::GuiOutdated, std::nullopt, "", "0.6.1", "0.6.1+5"}},
        // No version reported: only the installs decide, whatever the install kind says.
        {"", InstallKind::Unknown, packaged, older(Kind::PackageManager, std::nullopt)},
        {"", InstallKind::Package, image, older(Kind::UpdateService, std::nullopt)},
        {"", InstallKind::Package, image_no_local, older(Kind::Manual, std::nullopt)},
        {"", InstallKind::Package, plain, older(Kind::Manual, std::nullopt)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("daemon version \"" + c.daemon + "\"");
        EXPECT_EQ(decide_update_verdict(c.daemon, c.install, c.env), c.expected);
    }
}

TEST(AppEnvironment, ReadsTheVariableAndThePathsAnew) {
    const support::ScratchDir scratch("wm-appenv");
    const std::filesystem::path& dir = scratch.path();
    const std::string present = dir / "present";
    const std::string dangling = dir / "dangling";
    const std::string linked = dir / "linked";
    std::ofstream(present) << "x";
    std::filesystem::create_symlink(dir / "missing", dangling);
    std::filesystem::create_symlink(present, linked);

    unsetenv("APPIMAGE");
    EXPECT_EQ(app_env_at(present, dangling), (AppEnv{false, "0.6.1", true, false}));
    // Set but empty still counts as running from an AppImage. The variable belongs to the whole
    // process, so it is unset again for later tests.
    setenv("APPIMAGE", "", 1);
    // Links are followed: the one to an existing file counts as a daemon, while the dangling one
    // above does not.
    EXPECT_EQ(app_env_at(linked, present), (AppEnv{true, "0.6.1", true, true}));
    unsetenv("APPIMAGE");
    EXPECT_FALSE(path_exists(dir / "nothing"));
    // A path below a regular file fails with an error other than "not found", and that too reads
    // as absent.
    EXPECT_FALSE(path_exists(present + "/below"));
}

}  // namespace
}  // namespace wm::gui
