// One browser policy pass: presence, then write, merge or re-assert the policy of an installed
// browser, or remove the policy of one that is gone.

#include "daemon/browser_policy/browser_policy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/text.hpp"
#include "daemon/base/atomic_file.hpp"
#include "daemon/base/log.hpp"
#include "daemon/browser_policy/policy_files.hpp"

namespace wm {

namespace {

constexpr mode_t policy_file_mode = 0644;
// Policy directories hold root-written files that browsers trust: whatever umask the daemon
// was started with, nobody else may add or swap files in them.
constexpr mode_t policy_dir_mode = 0755;
// Recovery copies hold an administrator's earlier settings, so only the owner may enter their
// directory.
constexpr mode_t recovery_dir_mode = 0700;

using Kind = BrowserPolicyState::Kind;

BrowserPolicyState failed(PolicyFailKind kind, std::string reason) {
    return BrowserPolicyState{Kind::Failed, kind, std::move(reason)};
}

BrowserPolicyState state_of(Kind kind) {
    BrowserPolicyState state;
    state.kind = kind;
    return state;
}

// One existing path is enough. A symlink is not followed, so a dangling one counts as present, and
// every lstat error reads as absent.
bool is_installed(const KnownBrowser& browser) {
    for (const auto& path : browser.presence_paths) {
        struct stat st {};
        if (policy_fs::lstat_errno(path, st) == 0) return true;
    }
    return false;
}

// Runs on each pass while the browser is absent, so only outcomes that changed something or failed
// are logged; Absent and NotOurs pass silently. The state returned is NotInstalled even when the
// removal failed.
BrowserPolicyStatus not_installed(const KnownBrowser& browser, const std::string& path_text,
                                  uint64_t now) {
    const PolicyRemovalOutcome out = restore_firefox_policy(browser);
    using O = PolicyRemovalOutcome::Kind;
    if (out.kind == O::Removed || out.kind == O::Restored || out.kind == O::Rewritten) {
        WM_INFO(browser_policy_target, "browser no longer installed — DoH policy removed",
                log::field("browser", browser.id), log::field("path", path_text),
                log::raw("done", std::string(out.name())));
    } else if (out.kind == O::Failed) {
        WM_WARN(browser_policy_target,
                "could not remove the DoH policy of a browser that is no longer installed",
                log::field("browser", browser.id), log::field("path", path_text),
                log::field("reason", out.reason));
    }
    // The list runs deepest first, so removing a child can leave its parent empty too. A directory
    // already missing does not stop the walk, but any other error does, since a parent that still
    // holds a child cannot be empty.
    for (const auto& dir : browser.owned_dirs) {
        if (::rmdir(dir.c_str()) == 0) {
            WM_DEBUG(browser_policy_target, "removed empty policy directory",
                     log::field("path", dir));
        } else if (errno != ENOENT) {
            break;  // not empty, or not ours to remove: the walk stops here
        }
    }
    return BrowserPolicyStatus{browser.id, path_text, state_of(Kind::NotInstalled), now};
}

// The first seed source that can be read whole: its path and bytes.
std::optional<std::pair<std::string, std::string>> seed_candidate(const KnownBrowser& browser) {
    // A source that is missing or unreadable is passed over for the next one; an empty result
    // means the policy starts without a seed.
    for (const auto& source : browser.seed_sources) {
        try {
            return std::pair(source, policy_fs::read_regular(source, true));
        } catch (const Error&) {
        }
    }
    return std::nullopt;
}

// Makes the recovery copy of a foreign file before its first change.
void save_recovery_copy(const KnownBrowser& browser, const std::string& existing) {
    // The caller must have checked that recovery_path is set.
    const std::string& copy = *browser.recovery_path;
    const std::string dir = policy_fs::parent_dir(copy);
    try {
        policy_fs::create_dirs(dir, recovery_dir_mode);
    } catch (Error& e) {
        e.context("creating " + dir);
        throw;
    }
    // chmod is not subject to the umask, and it also tightens a directory that already existed
    // with a wider mode.
    if (::chmod(dir.c_str(), recovery_dir_mode) != 0)
        throw Error::last_os("setting mode on " + dir);
    write_file_atomic(copy, existing, 0600);
}

// The state of an installed browser; since_unix is filled in by the caller.
BrowserPolicyState installed(const KnownBrowser& browser, const std::string& path_text) {
    // File calls use the raw path; path_text is its lossy UTF-8 form, used for messages.
    const std::string& path = browser.policy_path;

    std::optional<std::string> existing;
    struct stat st {};
    // ENOENT is the ordinary first run: existing stays empty and a new file is created below. Any
    // other error ends the attempt.
    if (const int err = policy_fs::lstat_errno(path, st)) {
        if (err != ENOENT) return classify_policy_error(Error::os(err, "stat " + path_text));
    } else if (S_ISLNK(st.st_mode)) {
        return failed(PolicyFailKind::Symlink, path_text + " is a symlink — refusing to manage it");
    } else if (!S_ISREG(st.st_mode)) {
        return failed(PolicyFailKind::Io, path_text + " is not a regular file");
    } else {
        try {
            existing = policy_fs::read_regular(path, false);
        } catch (Error& e) {
            return classify_policy_error(e.context("reading " + path_text));
        }
    }

    std::string desired;
    bool merged = false;
    std::optional<FirefoxPlan> firefox;
    switch (browser.family()) {
        case BrowserFamily::Unsupported:
            return failed(PolicyFailKind::Unsupported, std::string(flatpak_unsupported_note));
        case BrowserFamily::Chromium:
            desired = std::string(chromium_policy_bytes);
            break;
        case BrowserFamily::Firefox: {
            // Seed sources are read only when no policy file exists; an existing file, even an
            // empty one, takes precedence.
            firefox = plan_firefox_policy(existing, existing || browser.seed_sources.empty()
                                                        ? std::nullopt
                                                        : seed_candidate(browser));
            if (firefox->failed) return *firefox->failed;
            desired = firefox->desired;
            merged = firefox->merged;
            break;
        }
    }
    const BrowserPolicyState done = state_of(merged ? Kind::Merged : Kind::Written);

    // Identical bytes are not rewritten, so the modification time survives, which
    // browser_policy_pass reports as since_unix. Only mode and owner are set again, and a failure
    // there is logged without changing the state.
    if (existing && *existing == desired) {
        const auto result = policy_fs::reassert_mode_and_owner(path, policy_file_mode);
        if (result.mode_errno)
            WM_WARN(browser_policy_target, "could not re-assert policy file mode",
                    log::field("path", path_text), log::field("e", Error::os(*result.mode_errno)));
        if (result.owner_errno)
            WM_WARN(browser_policy_target, "could not re-assert policy file owner",
                    log::field("path", path_text), log::field("e", Error::os(*result.owner_errno)));
        WM_DEBUG(browser_policy_target, "browser DoH policy unchanged",
                 log::field("browser", browser.id), log::field("path", path_text),
                 log::field("merged", merged));
        return done;
    }

    try {
        if (firefox && browser.recovery_path) {
            // The copy must be saved before the file is replaced: if saving it throws, the write
            // below is skipped and the foreign file stays as it was. A file neither foreign nor
            // merged has no administrator's original behind it, so an old copy is dropped.
            if (firefox->foreign)
                save_recovery_copy(browser, *existing);
            else if (!firefox->merged)
                remove_stale_recovery_copy(browser);
        }
        const std::string dir = policy_fs::parent_dir(path);
        try {
            policy_fs::create_dirs(dir, policy_dir_mode);
        } catch (Error& e) {
            e.context("creating " + dir);
            throw;
        }
        write_file_atomic(path, desired, policy_file_mode);
    } catch (const Error& e) {
        return classify_policy_error(e);
    }
    WM_INFO(browser_policy_target, "wrote browser DoH policy", log::field("browser", browser.id),
            log::field("path", path_text), log::field("merged", merged));
    return done;
}

}  // namespace

BrowserPolicyState classify_policy_error(const Error& error) {
    // Context is layered outside the cause, so the last link is the original failure: EROFS under
    // "creating ..." still gives ReadOnlyFs, while EACCES, or a cause that is not an OS error,
    // gives Io.
    const ErrorLink& innermost = error.chain().back();
    const bool read_only = innermost.kind == ErrorKind::Os && innermost.os_code == EROFS;
    return failed(read_only ? PolicyFailKind::ReadOnlyFs : PolicyFailKind::Io,
                  short_error_text(error));
}

std::string policy_state_label(const BrowserPolicyState& state) {
    // The fail kind is part of the label but the reason is not, so the tracker sees a new state
    // when the kind changes and none when only the wording does.
    if (state.kind == Kind::Failed) return "failed:" + std::string(to_string(state.fail_kind));
    return std::string(to_string(state.kind));
}

std::vector<BrowserPolicyStatus> browser_policy_pass(const BrowserTable& table, uint64_t now) {
    std::vector<BrowserPolicyStatus> out;
    out.reserve(table.size());
    for (const KnownBrowser& browser : table) {
        const std::string path_text = utf8_lossy(browser.policy_path);
        if (!is_installed(browser)) {
            out.push_back(not_installed(browser, path_text, now));
            continue;
        }
        BrowserPolicyStatus status{browser.id, path_text, installed(browser, path_text), now};
        // The file's modification time outlives a daemon restart; now stands in when it cannot be
        // read. Other states keep now here, and the tracker puts back the older time if the state
        // has not changed.
        if (status.state.kind == Kind::Written || status.state.kind == Kind::Merged)
            status.since_unix = policy_fs::mtime_unix(browser.policy_path).value_or(now);
        out.push_back(std::move(status));
    }
    return out;
}

}  // namespace wm
