/*
 * Takes down what a stopped daemon left on the host and prints one line per step. run_cleanup
 * first checks for root and, unless forced, that neither the unit nor the socket shows a live
 * daemon, then calls the steps in a fixed order. Steps turn the errors they catch into a
 * CleanupStep, so the next one still runs. Two results flow on to the purge: whether the hosts
 * step failed, and which browser recovery copies survived a failed restore; either one keeps the
 * directories in place.
 */
#include "daemon/cleanup.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "core/error.hpp"
#include "core/text.hpp"
#include "daemon/base/atomic_file.hpp"
#include "daemon/base/file_io.hpp"
#include "daemon/base/log.hpp"
#include "daemon/base/process.hpp"
#include "daemon/base/unique_fd.hpp"
#include "daemon/browser_policy/browser_policy.hpp"
#include "daemon/context/state.hpp"
#include "daemon/enforce_sys/hosts.hpp"
#include "daemon/enforce_sys/nftables.hpp"

namespace wm {

namespace {

constexpr std::string_view target = "wrenmoored";
constexpr std::string_view socket_path = "/run/wrenmoore/sock";
constexpr std::string_view key_path = "/etc/wrenmoore/secret";
// The second directory holds the secret at key_path, so state_step has to run before these are
// removed.
constexpr std::string_view purge_dirs[] = {"/var/lib/wrenmoore", "/etc/wrenmoore"};

// The separator goes in before each item but the first: {"a", "b"} with ", " gives "a, b", and an
// empty list gives an empty string.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

// The whole file; throws the bare OS error.
std::string read_bytes(const std::string& path) {
    return read_file(path);
}

bool is_not_found(const Error& e) {
    return e.has_os_code(ENOENT);
}

// The service manager's own tool, by absolute path: a root process searches no PATH.
std::string systemctl_program() {
    for (const char* candidate : {"/usr/bin/systemctl", "/bin/systemctl"})
        if (::access(candidate, X_OK) == 0) return candidate;
    // With neither path executable the first is still returned; the failure then shows up when
    // unit_active tries to start it.
    return "/usr/bin/systemctl";
}

// Whether the service manager reports the unit running. A tool that cannot be started
// counts as no: the socket probe decides then.
bool unit_active() {
    try {
        return process::run({systemctl_program(), {"is-active", "--quiet", "wrenmoored"}},
                            process::RunOptions::discard_output())
            .status.success();
    } catch (const Error&) {
        return false;
    }
}

// Asks two sources in turn: the service manager, then the daemon's socket, which also finds a
// daemon started outside the unit. It returns only when the socket error shows that nobody
// listens; every other outcome throws, so doubt counts as running.
void check_daemon_stopped() {
    if (unit_active())
        throw Error(
            "wrenmoored unit is active — stop it first (sudo systemctl stop wrenmoored) or pass "
            "--force");

    const std::string path(socket_path);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int err = 0;
    if (!fd) {
        err = errno;
    } else {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Relies on socket_path being shorter than sun_path (19 characters against 108 bytes on
        // Linux); the zeroed addr supplies the terminating null.
        std::memcpy(addr.sun_path, path.data(), path.size());
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
            throw Error(
                "wrenmoored appears to be running — stop it first (sudo systemctl stop "
                "wrenmoored) or pass --force");
        err = errno;
    }
    const Error e = Error::os(err);
    // ENOENT means there is no socket file, ECONNREFUSED that the file exists but nothing listens
    // on it, as after a crash. Another code, such as EACCES, proves neither and falls through to
    // the throw.
    if (err == ENOENT || err == ECONNREFUSED) {
        WM_DEBUG(target, "daemon socket not accepting — proceeding", log::field("e", e));
        return;
    }
    throw Error("cannot tell whether wrenmoored is running (connecting to " + path + ": " +
                e.message() + ") — stop it first or pass --force");
}

// Has to run before hosts_step: while the flag is set, even root cannot rewrite or replace the
// file. A failure is only Skipped; if the flag really is in the way, the write in hosts_step fails
// and reports it.
CleanupStep immutable_step() {
    try {
        set_hosts_immutable(false);
        return {"immutable bit", StepStatus::Done, "chattr -i /etc/hosts"};
    } catch (const Error& e) {
        return {"immutable bit", StepStatus::Skipped,
                "chattr -i failed (" + e.alternate() + ") — continuing"};
    }
}

// Reading the hosts file decides between three cases. Readable: strip the region, or skip when
// there is none. Missing: rebuild the file from the recovery copy. Unreadable for another reason:
// fail without writing, since the content may still be good. A Failed result here blocks the purge
// and makes run_cleanup throw.
CleanupStep hosts_step() {
    const std::string hosts(hosts_file_path);
    const std::string orig(hosts_recovery_copy_path);
    CleanupStep step{"hosts region", StepStatus::Skipped, ""};

    // Kept past the catch block because its code selects the branch below and its message is
    // quoted if the recovery copy turns out unusable too.
    std::optional<Error> read_error;
    std::string text;
    try {
        text = utf8_lossy(read_bytes(hosts));
    } catch (const Error& e) {
        read_error = e;
    }

    if (!read_error) {
        if (!has_managed_region(text)) {
            step.detail = "no managed region present";
            return step;
        }
        try {
            write_file_atomic(hosts, strip_managed_region(text), 0644);
        } catch (Error& e) {
            return {step.name, StepStatus::Failed,
                    e.context("writing stripped " + hosts).alternate()};
        }
        return {step.name, StepStatus::Done, "managed region removed"};
    }

    if (!is_not_found(*read_error)) {
        Error e = *read_error;
        return {step.name, StepStatus::Failed,
                e.context("reading " + hosts + " — refusing to restore over it").alternate()};
    }

    std::string copy;
    try {
        copy = read_bytes(orig);
        // Keeps a damaged copy from becoming the hosts file. This error carries no ENOENT, so it
        // ends as Failed and not in the Skipped branch for a missing copy.
        if (!is_valid_utf8(copy)) throw Error("stream did not contain valid UTF-8");
    } catch (const Error& e) {
        if (is_not_found(e))
            return {step.name, StepStatus::Skipped,
                    hosts + " and " + orig + " both missing — nothing to strip or restore"};
        return {step.name, StepStatus::Failed,
                "hosts file missing (" + read_error->message() + ") and recovery copy unusable (" +
                    e.message() + ")"};
    }
    try {
        // The copy is stripped as well, so that a region that got into it is not brought back.
        write_file_atomic(hosts, strip_managed_region(copy), 0644);
    } catch (Error& e) {
        return {step.name, StepStatus::Failed,
                e.context("restoring " + hosts + " from " + orig).alternate()};
    }
    return {step.name, StepStatus::Done, hosts + " missing — restored from " + orig};
}

// Derives the temporary name of each managed file with atomic_temp_path and deletes it if an
// interrupted write left it behind. A file missing from the candidates is not covered.
CleanupStep stale_tmp_step(const BrowserTable& browsers) {
    std::vector<std::string> candidates{std::string(hosts_file_path),
                                        std::string(hosts_recovery_copy_path)};
    // The policy path of "firefox-flatpak" is left out here, but the next loop still adds its
    // recovery path if it has one.
    for (const auto& b : browsers)
        if (b.id != "firefox-flatpak") candidates.push_back(b.policy_path);
    for (const auto& b : browsers)
        if (b.recovery_path) candidates.push_back(*b.recovery_path);

    std::vector<std::string> removed, failures;
    for (const auto& candidate : candidates) {
        const std::string tmp = atomic_temp_path(candidate);
        if (::unlink(tmp.c_str()) == 0)
            removed.push_back(tmp);
        else if (errno != ENOENT)
            failures.push_back(tmp + ": " + Error::os(errno).message());
    }
    // Failures win: with one file removed and another refused, the step is Failed and names only
    // the refused one.
    if (!failures.empty()) return {"stale tmp files", StepStatus::Failed, join(failures, "; ")};
    if (!removed.empty())
        return {"stale tmp files", StepStatus::Done, "removed " + join(removed, ", ")};
    return {"stale tmp files", StepStatus::Skipped, "none present"};
}

CleanupStep nft_step() {
    try {
        nft_delete_doh_table();
        return {"nftables DoH table", StepStatus::Done, "cleared (no-op if absent)"};
    } catch (const Error& e) {
        return {"nftables DoH table", StepStatus::Failed, e.alternate()};
    }
}

// Every browser is handled before the results are judged. kept_copies is an output: it collects
// the recovery copies that failed restores left behind, and purge_step keeps the directories while
// it is not empty.
CleanupStep browser_step(const BrowserTable& browsers, std::vector<std::string>& kept_copies) {
    std::vector<std::pair<std::string, PolicyRemovalOutcome>> outcomes;
    for (const auto& b : browsers)
        outcomes.emplace_back(b.id, restore_firefox_policy(b));

    using Kind = PolicyRemovalOutcome::Kind;
    std::vector<std::string> changes, not_ours, failures;
    for (const auto& [id, out] : outcomes) {
        switch (out.kind) {
            case Kind::Absent:
                break;
            case Kind::Removed:
                changes.push_back(id + ": removed");
                break;
            case Kind::Restored:
                changes.push_back(id + ": restored from recovery copy");
                break;
            case Kind::Rewritten:
                changes.push_back(id + ": our keys stripped");
                break;
            case Kind::NotOurs:
                not_ours.push_back(id);
                break;
            case Kind::Failed:
                failures.push_back(id + ": " + out.reason);
                // A failure without a surviving copy adds nothing here, so by itself it does not
                // hold back the purge.
                if (out.surviving_orig) kept_copies.push_back(*out.surviving_orig);
                break;
        }
    }
    const std::string name = "browser DoH policies";
    // The most serious group decides: failures hide changes, and changes hide policies that are
    // not ours.
    if (!failures.empty()) {
        std::string detail = join(failures, "; ");
        if (!kept_copies.empty()) detail += " — recovery copies kept: " + join(kept_copies, ", ");
        return {name, StepStatus::Failed, detail};
    }
    if (!changes.empty()) return {name, StepStatus::Done, join(changes, ", ")};
    if (!not_ours.empty())
        return {name, StepStatus::Skipped,
                "none of ours present (" + join(not_ours, ", ") + " not managed by Wrenmoore)"};
    return {name, StepStatus::Skipped, "none present"};
}

// The key is read first because load_state verifies the file with it and save_state signs the
// emptied state with the same bytes, so the daemon can load the result later. Trouble before the
// save is Skipped, as nothing was changed yet; only a failed save is Failed.
CleanupStep state_step() {
    const std::string name = "state active blocks";
    std::string key;
    try {
        key = read_bytes(std::string(key_path));
    } catch (const Error& e) {
        if (is_not_found(e))
            return {name, StepStatus::Skipped, "no HMAC secret — no trusted state to clear"};
        return {name, StepStatus::Skipped,
                "reading secret failed (" + e.message() + ") — skipping"};
    }
    State state;
    try {
        state = load_state(key);
    } catch (const Error& e) {
        return {name, StepStatus::Skipped,
                "state missing or corrupt (" + e.alternate() +
                    ") — skipping; daemon startup fails open"};
    }
    if (state.active.empty()) return {name, StepStatus::Skipped, "no active blocks recorded"};
    // Taken before the clear, which would make it 0.
    const size_t cleared = state.active.size();
    state.active.clear();
    try {
        save_state(state, key);
    } catch (const Error& e) {
        return {name, StepStatus::Failed, "saving cleared state: " + e.alternate()};
    }
    return {name, StepStatus::Done, "cleared " + std::to_string(cleared) + " active block(s)"};
}

// Must come last, because state_step still needs the secret and the state file that this deletes.
// The two guards keep the directories as long as a failed step may need its recovery copy for
// another try.
CleanupStep purge_step(bool hosts_failed, const std::vector<std::string>& kept_copies) {
    const std::string name = "purge dirs";
    if (hosts_failed)
        return {name, StepStatus::Skipped, "hosts strip failed — keeping state and recovery copy"};
    if (!kept_copies.empty())
        return {name, StepStatus::Skipped,
                "browser policy restore failed — keeping state and " + join(kept_copies, ", ")};

    namespace fs = std::filesystem;
    std::vector<std::string> removed, failures;
    for (std::string_view dir : purge_dirs) {
        const std::string path(dir);
        struct stat st {};
        // lstat looks at the entry itself, so a dangling link still counts as present and is
        // removed. ENOENT is passed over; another error is noted and the loop goes on to the next
        // directory.
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) failures.push_back(path + ": " + Error::os(errno).message());
            continue;
        }
        // remove_all never follows links: a link is removed, not what it points at.
        std::error_code ec;
        fs::remove_all(path, ec);
        if (ec)
            failures.push_back(path + ": " + ec.message());
        else
            removed.push_back(path);
    }
    if (!failures.empty()) return {name, StepStatus::Failed, join(failures, "; ")};
    if (!removed.empty()) return {name, StepStatus::Done, "removed " + join(removed, ", ")};
    return {name, StepStatus::Skipped, "already absent"};
}

}  // namespace

std::string render_cleanup_summary(const std::vector<CleanupStep>& steps) {
    std::string out = "wrenmoore cleanup summary:\n";
    for (const auto& step : steps) {
        out += "  ";
        out += step.name;
        // Pads names to 20 bytes so that the status column lines up: "immutable bit" has 13 and
        // gets 7 spaces, "browser DoH policies" has exactly 20 and gets none.
        if (step.name.size() < 20) out.append(20 - step.name.size(), ' ');
        switch (step.status) {
            case StepStatus::Done:
                out += " done    — ";
                break;
            case StepStatus::Skipped:
                out += " skipped — ";
                break;
            case StepStatus::Failed:
                out += " FAILED  — ";
                break;
        }
        out += step.detail;
        out += '\n';
    }
    return out;
}

void run_cleanup(bool purge, bool force) {
    if (::geteuid() != 0) throw Error("wrenmoored cleanup must run as root");
    if (!force) check_daemon_stopped();

    const BrowserTable browsers = known_browsers();
    std::vector<CleanupStep> steps;
    steps.push_back(immutable_step());
    steps.push_back(hosts_step());
    // A copy, not a reference: later push_back calls may reallocate the vector, and both the purge
    // decision and the final exception still need this result.
    const CleanupStep hosts = steps.back();
    steps.push_back(stale_tmp_step(browsers));
    steps.push_back(nft_step());
    std::vector<std::string> kept_copies;
    steps.push_back(browser_step(browsers, kept_copies));
    steps.push_back(state_step());
    const bool hosts_failed = hosts.status == StepStatus::Failed;
    if (purge) steps.push_back(purge_step(hosts_failed, kept_copies));

    // Printed and flushed before the throw below, so the user sees what each step did even when
    // the run ends in an error.
    const std::string summary = render_cleanup_summary(steps);
    std::fwrite(summary.data(), 1, summary.size(), stdout);
    std::fflush(stdout);

    if (hosts_failed)
        throw Error("hosts cleanup failed — /etc/hosts may still contain the managed region: " +
                    hosts.detail);
}

}  // namespace wm
