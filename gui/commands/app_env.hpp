#pragma once
// Where the desktop application runs (`AppEnv`), how the running daemon's version relates to
// the application's own (`UpdateVerdict`), and the Semantic Versioning 2.0.0 order both it and
// the release check use.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.hpp"
#include "core/model.hpp"

namespace wm::gui {

inline constexpr std::string_view kPackagedDaemonPath = "/usr/bin/wrenmoored";
inline constexpr std::string_view kLocalDaemonPath = "/usr/local/bin/wrenmoored";

struct AppEnv {
    bool appimage = false;  // APPIMAGE is present, whatever its value
    std::string gui_version{kVersion};
    bool packaged_daemon = false;  // /usr/bin/wrenmoored exists
    bool local_daemon = false;     // /usr/local/bin/wrenmoored exists
    bool operator==(const AppEnv&) const = default;
};

// Looks again on every call: the environment and both paths.
AppEnv app_env();
// The same with the two daemon paths given.
AppEnv app_env_at(const std::string& packaged_path, const std::string& local_path);
// A status query of the path succeeds, following symbolic links.
bool path_exists(const std::string& path);

// ---- Versions -----------------------------------------------------------------------------

namespace semver {

struct Version {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;
    std::vector<std::string> pre;    // pre-release identifiers
    std::vector<std::string> build;  // build metadata identifiers
    bool operator==(const Version&) const = default;
};

// MAJOR.MINOR.PATCH without leading zeros, then an optional "-" pre-release and "+" build.
std::optional<Version> parse(std::string_view text);
// The text with White_Space trimmed at both ends and one leading "v" or "V" dropped, parsed.
std::optional<Version> parse_loose(std::string_view text);
// Precedence, then build metadata as the last tie-break: versions that differ only in their
// build are not equal. Negative, zero or positive.
int compare(const Version& a, const Version& b);
// "1.2.3-rc.1+5".
std::string canonical_text(const Version& v);
// True when `a` is newer than `b`; false when either does not parse.
bool is_newer(std::string_view a, std::string_view b);

}  // namespace semver

// ---- The verdict --------------------------------------------------------------------------

struct UpdateVerdict {
    enum class Kind : uint8_t {
        UpToDate,
        UpdateService,
        PackageManager,
        BothInstalls,
        Manual,
        GuiOutdated
    };
    Kind kind = Kind::UpToDate;
    std::optional<std::string> from;  // the daemon's version as reported; none when empty
    std::string to;                   // the application's version
    std::string gui;                  // GuiOutdated: the application's version
    std::string daemon;               // GuiOutdated: the daemon's version as reported
    bool operator==(const UpdateVerdict&) const = default;
};

inline constexpr std::array<std::string_view, 6> update_verdict_kind_names{
    "up_to_date", "update_service", "package_manager", "both_installs", "manual", "gui_outdated"};

// Compares the daemon's version (as its health record carries it) with `gui_version`.
UpdateVerdict decide_update_verdict(std::string_view daemon_version, InstallKind install_kind,
                                    const AppEnv& env, std::string_view gui_version = kVersion);

// The entry "update" with the verdict object.
void compact_update_field(json::Writer& w, const UpdateVerdict& verdict);

}  // namespace wm::gui
