#include "gui/services/installer.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/text.hpp"

namespace wm::gui {

namespace fs = std::filesystem;

const std::string_view kVerificationScript = R"SCRIPT(
set -eu
action="$1"; tgt_user="$2"; shift 2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
while [ "$#" -ge 2 ]; do
    src="$1"; sha="$2"; shift 2
    base=${src##*/}
    cp -- "$src" "$tmp/$base"
    printf '%s  %s\n' "$sha" "$tmp/$base" | sha256sum -c - >/dev/null 2>&1 \
        || { printf 'integrity check failed: %s\n' "$base" >&2; exit 97; }
done
bash "$tmp/appimage-install.sh" "$action" "$tgt_user"
)SCRIPT";

namespace {

std::string errno_text() {
    return std::strerror(errno);
}

}  // namespace

std::string_view action_name(InstallAction action) {
    return action == InstallAction::Install ? "install" : "uninstall";
}

std::vector<std::string> staging_parent_candidates() {
    // An empty variable names no directory; a relative one is taken from the working
    // directory, so every path handed to pkexec is absolute.
    std::vector<std::string> dirs;
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        fs::path dir(value);
        if (dir.is_relative()) {
            std::error_code ec;
            fs::path absolute = fs::absolute(dir, ec);
            if (ec) continue;
            dir = std::move(absolute);
        }
        dirs.push_back(dir.string());
    }
    dirs.emplace_back("/tmp");
    return dirs;
}

std::optional<std::string> unsafe_staging_parent(const std::string& real_dir) {
    const fs::path real(real_dir);
    if (!real.is_absolute()) return real_dir + " is not an absolute path";
    const uid_t self = ::geteuid();
    // Every directory from the root down: one that another user may rename entries of lets him
    // move the private directory, or a directory above it, away and put his own in its place.
    fs::path prefix;
    for (const fs::path& part : real) {
        prefix /= part;
        struct stat st {};
        if (::lstat(prefix.c_str(), &st) != 0) return prefix.string() + ": " + errno_text();
        if (!S_ISDIR(st.st_mode)) return prefix.string() + " is not a directory";
        const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (st.st_uid != 0 && st.st_uid != self)
            return prefix.string() + " belongs to another user";
        if (others_write && !(st.st_mode & S_ISVTX))
            return prefix.string() + " may be written by other users and has no sticky bit";
    }
    return std::nullopt;
}

StagingParent choose_staging_parent() {
    std::optional<std::string> first_reason;
    for (const std::string& dir : staging_parent_candidates()) {
        std::error_code ec;
        const std::string real = fs::canonical(dir, ec).string();
        std::optional<std::string> reason =
            ec ? std::optional<std::string>(dir + ": " + ec.message())
               : unsafe_staging_parent(real);
        if (!reason) return {real, {}};
        if (!first_reason) first_reason = std::move(reason);
    }
    return {std::nullopt, "no private place to stage the installer: " + *first_reason};
}

namespace {

class UniqueFd {
  public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_;
};

// Removes the staging directory whatever happened while it was in use.
struct StagingGuard {
    std::string path;
    ~StagingGuard() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The SHA-256 of a stream of bytes, in lower-case hexadecimal.
class Sha256 {
  public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
    }
    void update(const char* data, size_t size) {
        ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, size) == 1;
    }
    std::optional<std::string> hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) return std::nullopt;
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < len; ++i) {
            out += kDigits[md[i] >> 4];
            out += kDigits[md[i] & 0xf];
        }
        return out;
    }

  private:
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
    bool ok_ = false;
};

// Copies the contents and permission bits of `src` to a new file `name` in the directory
// `stage_fd`, hashing the bytes as they are written: the digest is that of the copy, never of
// whatever a later read by path would find. The file is created exclusively and never through
// a link, so nothing planted in the directory's place is written to or reused.
std::optional<std::string> copy_into_stage(const std::string& src, int stage_fd,
                                           const std::string& name, std::string& digest) {
    UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return errno_text();
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return errno_text();
    UniqueFd out(::openat(stage_fd, name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return errno_text();
    Sha256 hash;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno_text();
        if (n == 0) break;
        hash.update(buf, static_cast<size_t>(n));
        if (!write_all(out.get(), buf, static_cast<size_t>(n))) return errno_text();
    }
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) return errno_text();
    std::optional<std::string> hex = hash.hex();
    if (!hex) return "SHA-256 unavailable";
    digest = std::move(*hex);
    return std::nullopt;
}

// Copies the payload file `name` into the stage; a failure's text when it cannot, or when the
// copy is not the file this program was built with.
std::optional<std::string> stage_one(const std::string& payload_dir, int stage_fd,
                                     std::string_view name, std::string_view expected) {
    const std::string label(name);
    std::string digest;
    if (auto failure =
            copy_into_stage((fs::path(payload_dir) / label).string(), stage_fd, label, digest))
        return "cannot stage " + label + ": " + *failure;
    if (digest != expected)
        return "the installer's " + label +
               " differs from the one this program was built with \u2014 re-download the "
               "AppImage.";
    return std::nullopt;
}

}  // namespace

InstallerRun stage_and_run_installer(const std::string& payload_dir, InstallAction action,
                                     const std::string& target_user,
                                     const PayloadDigests& expected) {
    // A name nobody can know ahead, created with mode 0700 and never an existing entry reused,
    // in a directory where no other user can rename it: nothing another user planted blocks or
    // redirects the run, and what root is handed is what was copied and checked.
    const StagingParent parent = choose_staging_parent();
    if (!parent.path) return parent.refusal;
    std::string stage = (fs::path(*parent.path) / "wrenmoore-stage-XXXXXX").string();
    if (!::mkdtemp(stage.data())) return "cannot create staging dir: " + errno_text();
    StagingGuard guard{stage};
    int rc;
    do {
        rc = ::chmod(stage.c_str(), 0700);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return "cannot restrict staging dir: " + errno_text();
    UniqueFd stage_fd(::open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!stage_fd) return "cannot create staging dir: " + errno_text();

    // Each staged file goes to root with the digest it was checked against.
    std::vector<std::string> argv{"pkexec",   "/bin/sh",
                                  "-c",       std::string(kVerificationScript),
                                  "sh",       std::string(action_name(action)),
                                  target_user};
    for (size_t i = 0; i < kPayloadFiles.size(); ++i) {
        if (auto failure = stage_one(payload_dir, stage_fd.get(), kPayloadFiles[i], expected[i]))
            return *failure;
        argv.push_back((fs::path(stage) / kPayloadFiles[i]).string());
        argv.emplace_back(expected[i]);
    }
    ChildOutcome run = run_child(argv);
    if (run.start_error) {
        // pkexec missing from the search path: name the package that brings it.
        if (*run.start_error == std::strerror(ENOENT))
            return "pkexec is not installed \u2014 install it with: sudo apt install pkexec";
        return "failed to launch pkexec: " + *run.start_error;
    }
    return run;
}

namespace {

// pkexec's own failure report; other lines (the password helper's, for one) may stand before it.
constexpr std::string_view kPkexecFailure = "Error executing command as another user:";
// pkexec found no agent of the session and could not start its own on a terminal.
constexpr std::string_view kNoAgent = "Error creating textual authentication agent:";
// pkexec could not reach polkit over the system bus.
constexpr std::string_view kNoAuthority = "Error getting authority:";

// The first line of `text` that begins with `prefix`, with a carriage return before its break
// dropped.
std::optional<std::string_view> line_starting_with(std::string_view text, std::string_view prefix) {
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with(prefix)) return line;
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> installer_exit_message(InstallAction action, const ChildOutcome& run) {
    if (!run.signaled && run.exit_code == 0) return std::nullopt;

    const std::string decoded = utf8_lossy(run.err);
    const std::string error_text(trim_white_space(decoded));
    std::optional<std::string> pkexec_reason;
    if (auto line = line_starting_with(error_text, kPkexecFailure))
        pkexec_reason = std::string(trim_white_space(line->substr(kPkexecFailure.size())));

    auto with_details = [&](std::string message) {
        if (!error_text.empty()) message += "\n(" + error_text + ")";
        return message;
    };
    const std::string label =
        action == InstallAction::Install ? "Installer failed" : "Removing the service failed";
    const int code = run.signaled ? -1 : run.exit_code;
    const std::string general = label + " (exit " + std::to_string(code) + "): " + error_text;
    if (run.signaled) return general;

    switch (code) {
        case 96:
            return with_details(
                "The service's cleanup failed, so it was not removed. Blocks may still be in "
                "effect.");
        case 97:
            return "Installer bundle failed its integrity check \u2014 re-download the AppImage.";
        case 98:
            return with_details(
                action == InstallAction::Install
                    ? "A package install of Wrenmoore owns /usr/bin/wrenmoored \u2014 update it "
                      "with your package manager instead of from this app."
                    : "A package install of Wrenmoore owns /usr/bin/wrenmoored \u2014 remove it "
                      "with your package manager instead of from this app.");
        case 99:
            return with_details(
                "The installed service is newer than the one bundled in this app, so the "
                "installer refused to downgrade it. Use a newer AppImage.");
        case 126:
            if (error_text.empty() || pkexec_reason == "Request dismissed")
                return "Authorization was dismissed.";
            return general;
        case 127:
            if (error_text.empty() || pkexec_reason == "Not authorized")
                return "Authentication failed or not authorized.";
            if (line_starting_with(error_text, kNoAgent))
                return "No password prompt is running \u2014 log in to a desktop session that "
                       "provides one, or install a polkit agent (for example: sudo apt install "
                       "policykit-1-gnome) and log in again.";
            if (line_starting_with(error_text, kNoAuthority))
                return "The system message bus is not reachable, so no password can be asked "
                       "for \u2014 start it (sudo systemctl start dbus) or log in to a full "
                       "desktop session.";
            return general;
        default:
            return general;
    }
}

std::optional<std::string> uninstall_refusal(const response::Status& status) {
    if (status.pomodoro)
        return "A pomodoro session is running \u2014 the service cannot be removed until it ends.";
    if (!status.active.empty())
        return "A block is running \u2014 the service cannot be removed until it ends.";
    if (status.password_set && !status.unlocked)
        return "Settings are locked \u2014 unlock them, then remove the service.";
    return std::nullopt;
}

std::string uninstall_unreachable_message(std::string_view error) {
    return "The service is not answering, so Wrenmoore cannot tell whether a block is running "
           "\u2014 nothing was removed.\n(" +
           std::string(error) + ")";
}

std::string install_target_user() {
    const char* user = std::getenv("USER");
    if (!user || !is_valid_utf8(user)) return "";
    return user;
}

ResourceDir locate_resource_dir() {
    if (const char* appdir = std::getenv("APPDIR"); appdir && *appdir)
        return {(fs::path(appdir) / "usr/lib/wrenmoore-gui").string(), {}};
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {std::nullopt, ec.message()};
    return {(exe.parent_path().parent_path() / "lib/wrenmoore-gui").string(), {}};
}

std::optional<std::string> run_installer_blocking(const std::string& resource_dir,
                                                  InstallAction action,
                                                  const std::string& target_user) {
    const std::string payload = (fs::path(resource_dir) / "payload").string();
    std::error_code ec;
    if (!fs::exists(fs::path(payload) / "appimage-install.sh", ec))
        return "installer payload not found under " + payload +
               " \u2014 is this the AppImage build?";
    InstallerRun run =
        stage_and_run_installer(payload, action, target_user, built_payload_digests());
    if (auto* failure = std::get_if<std::string>(&run)) return *failure;
    return installer_exit_message(action, std::get<ChildOutcome>(run));
}

}  // namespace wm::gui
