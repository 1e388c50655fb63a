#pragma once
// Installing, updating and removing the system service from the application image: the five
// payload files are copied into a private directory, hashed from the copied bytes and checked
// against the digests fixed at build time, and handed to `pkexec` together with a short script
// that checks every hash again as root before it runs the image's installer.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/protocol.hpp"
#include "gui/services/subprocess.hpp"

namespace wm::gui {

enum class InstallAction { Install, Uninstall };

std::string_view action_name(InstallAction action);

// The payload files, in the order of staging, hashing and of the arguments given to pkexec.
inline constexpr std::array<std::string_view, 5> kPayloadFiles{
    "appimage-install.sh", "wrenmoored", "wrenmoored.service", "wrenmoore.sysusers.conf",
    "wrenmoore.tmpfiles.conf"};

// The script pkexec runs through /bin/sh -c: it copies each staged file into a directory of its
// own, checks the copy against its digest (exit 97 on a mismatch) and runs the installer copy.
extern const std::string_view kVerificationScript;

// The SHA-256 digests (64 lower-case hexadecimal characters) of the payload files, in the order
// of kPayloadFiles.
using PayloadDigests = std::array<std::string_view, kPayloadFiles.size()>;

// The digests of the payload this program was built with (generated at build time from the
// files the image carries).
const PayloadDigests& built_payload_digests();

// Where a staging directory may be made, in order of preference: XDG_RUNTIME_DIR and TMPDIR
// when set and not empty, and /tmp; a relative one is made absolute.
std::vector<std::string> staging_parent_candidates();

// Why a directory (an absolute path without links) is no safe parent for a private directory:
// it, or a directory above it, belongs to a user other than root and this process's own, or may
// be written by others without the sticky bit (either could rename what is made in it), or it
// is not a directory. None when it is safe.
std::optional<std::string> unsafe_staging_parent(const std::string& real_dir);

// The first safe candidate, with its links resolved (a link could be pointed elsewhere after
// the check), or the refusal that names why none is.
struct StagingParent {
    std::optional<std::string> path;
    std::string refusal;
};
StagingParent choose_staging_parent();

// A run's outcome: a failure of staging or launching, or the finished pkexec process.
using InstallerRun = std::variant<std::string, ChildOutcome>;

// Copies the five files of `payload_dir` into a staging directory of its own, hashing the bytes
// as they are copied, refuses any that differ from `expected`, runs pkexec and removes the
// staging directory. Blocks until pkexec ends.
InstallerRun stage_and_run_installer(const std::string& payload_dir, InstallAction action,
                                     const std::string& target_user,
                                     const PayloadDigests& expected);

// The message for a finished pkexec process; none for success.
std::optional<std::string> installer_exit_message(InstallAction action, const ChildOutcome& run);

// Why a removal must not go ahead for this status; none when it may.
std::optional<std::string> uninstall_refusal(const response::Status& status);

// The not-answering message of the removal's pre-check.
std::string uninstall_unreachable_message(std::string_view error);

// The target user of an install: USER, or empty when it is unset or not valid UTF-8.
std::string install_target_user();

// Where the application keeps its resource files: `$APPDIR/usr/lib/wrenmoore-gui` when APPDIR
// is set and not empty (running from the image), else `lib/wrenmoore-gui` beside the
// executable's `bin/`.
struct ResourceDir {
    std::optional<std::string> path;
    std::string error;  // why it could not be found
};
ResourceDir locate_resource_dir();

// Finds the payload under `resource_dir`, runs the staging and pkexec, and maps the outcome to
// the command's result: none on success, else the message the page shows. Blocking.
std::optional<std::string> run_installer_blocking(const std::string& resource_dir,
                                                  InstallAction action,
                                                  const std::string& target_user);

}  // namespace wm::gui
