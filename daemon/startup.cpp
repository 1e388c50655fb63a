/*
 * Takes the daemon from a bare process to running tasks, then waits for the first reason to stop.
 * run_daemon keeps a fixed order: directories, key, state loaded with that key, clean-up and save,
 * the shared context, a first enforcement, and last the signal, the socket and the long-lived
 * tasks. Errors with the directories, the key or an authentic but unreadable state end the start,
 * while a failed save or enforcement is logged and the start goes on. Tasks and the signal report
 * through one channel, and run_daemon returns after the first message.
 */
#include "daemon/startup.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <filesystem>

#include "core/sanitize.hpp"
#include "core/stats.hpp"
#include "core/text.hpp"
#include "daemon/base/file_io.hpp"
#include "daemon/base/log.hpp"
#include "daemon/base/unique_fd.hpp"
#include "daemon/context/context.hpp"
#include "daemon/context/state.hpp"
#include "daemon/enforce/enforce.hpp"
#include "daemon/enforce_sys/hosts.hpp"
#include "daemon/requests/ipc_server.hpp"
#include "daemon/tasks.hpp"

namespace wm {

namespace {

constexpr const char* kTarget = "wrenmoored";
constexpr const char* kKeyDir = "/etc/wrenmoore";
constexpr const char* kKeyPath = "/etc/wrenmoore/secret";
constexpr const char* kRunDir = "/run/wrenmoore";

// A new key is written to a temporary file and renamed into place, so a crash can never leave a
// short key that would stop every later start.
std::string create_key(const std::string& path) {
    WM_INFO("wrenmoored::state", "generating new HMAC secret at /etc/wrenmoore/secret");
    std::string key(64, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1)
        throw Error("the random generator failed").context("creating secret file");
    const std::string tmp = path + ".tmp";
    ::unlink(tmp.c_str());  // a leftover of an interrupted first start
    {
        // O_EXCL makes sure that this call creates the file, so the mode 0600 holds from the start
        // and no existing file is written to.
        UniqueFd fd(
            ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) throw Error::last_os("creating secret file");
        write_all(fd.get(), key);
        // The bytes must be on disk before the rename; otherwise a crash could leave the final
        // name on an incomplete key.
        fsync_retrying(fd.get());
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw Error::last_os("creating secret file");
    const std::string dir = std::filesystem::path(path).parent_path();
    UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Makes the rename itself last through a crash. The result is ignored, since the key is
    // complete in either case.
    if (dirfd) ::fsync(dirfd.get());
    return key;
}

std::string load_or_create_key(const std::string& path) {
    try {
        const std::string key = read_file(path);
        if (key.size() < 32) throw Error("secret file too short (must be at least 32 bytes)");
        return key;
    } catch (Error& e) {
        // Only a missing file leads to a new key. One that is too short or cannot be read stops
        // the start, because the state is loaded with this key and a new one would not fit what is
        // already saved.
        if (e.chain().size() == 1 && e.has_os_code(ENOENT)) return create_key(path);
        if (e.chain().front().kind == ErrorKind::Os) e.context("reading secret file");
        throw;
    }
}

// Keeps an unusable state file (and a legacy tag file beside it) out of the way of the first
// save, which would otherwise overwrite the user's blocks, schedules and statistics.
void keep_unloadable_state_aside(uint64_t now) {
    const std::string dir(kStateDir);
    // Both files get the same suffix, so they can be matched later: at 1700000000 the first
    // becomes state.json.bad-1700000000. A missing file is passed over silently, and a failed
    // rename does not keep the other from being tried.
    for (const char* name : {"state.json", "state.json.mac"}) {
        const std::string from = dir + "/" + name;
        const std::string to = from + ".bad-" + std::to_string(now);
        if (::rename(from.c_str(), to.c_str()) != 0) {
            if (errno != ENOENT)
                WM_WARN("wrenmoored::state", "could not keep the unloadable state file aside",
                        log::field("path", from), log::field("e", Error::last_os()));
            continue;
        }
        ::chmod(to.c_str(), 0600);
        WM_WARN("wrenmoored::state", "kept the unloadable state file aside",
                log::field("path", to));
    }
}

// Three kinds of failure part ways here: no file gives an empty state, an authentic file this
// build cannot parse is rethrown and stays in place, and any other Error sets the file aside and
// starts empty.
State load_initial_state(const std::string& key) {
    try {
        return load_state(key);
    } catch (Error& e) {
        if (error_is_not_found(e)) {
            WM_INFO(kTarget, "no state file yet \u2014 first run, starting fresh");
            return State{};
        }
        if (error_is_unparseable_state(e)) {
            e.context(
                "refusing to start: state.json is authentic but unreadable by this build (state "
                "left untouched \u2014 check for a version downgrade)");
            throw;
        }
        WM_ERROR(kTarget,
                 "state file corrupted \u2014 starting fresh and clearing any leftover hosts block",
                 log::field("err", e));
        keep_unloadable_state_aside(now_unix());
        // The empty state knows no active block, so hosts entries left by an earlier run are
        // cleared here; a failure is only logged.
        try {
            clear_hosts_block();
        } catch (const Error& clear_error) {
            WM_ERROR(kTarget, "failed to clear leftover hosts block", log::field("e", clear_error));
        }
        return State{};
    }
}

std::string install_kind_debug_name(InstallKind kind) {
    switch (kind) {
        case InstallKind::Package:
            return "Package";
        case InstallKind::Local:
            return "Local";
        case InstallKind::Unknown:
            return "Unknown";
    }
    return "Unknown";
}

// How a long-lived task ended, for the supervisor.
struct TaskEnd {
    std::string event;
    std::string outcome;
};

using EndChannel = asio::experimental::concurrent_channel<void(asio::error_code, TaskEnd)>;

std::string describe_exit(std::exception_ptr e) {
    if (!e) return "Ok(())";
    try {
        std::rethrow_exception(e);
    } catch (const Error& err) {
        return "Err(" + err.full() + ")";
    } catch (const std::exception& err) {
        return std::string("panicked: ") + err.what();
    } catch (...) {
        return "panicked";
    }
}

template <class Task>
void start_task(asio::io_context& io, Task task, std::string event,
                std::shared_ptr<EndChannel> ends) {
    // Runs whether the task returned or threw. try_send does not wait, and the channel's 8 places
    // exceed the five messages that can arise: one from the signal and one for each of the four
    // tasks.
    asio::co_spawn(io, std::move(task), [ends, event = std::move(event)](std::exception_ptr e) {
        ends->try_send(asio::error_code{}, TaskEnd{event, describe_exit(e)});
    });
}

}  // namespace

void ensure_dir(const std::string& path, mode_t mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        std::error_code ec;
        std::filesystem::create_directories(path, ec);
        if (ec) throw Error(ec.message(), ErrorKind::Os, ec.value());
    }
    // Applied to an existing directory too, and needed after creation, where the umask may have
    // cut the mode.
    while (::chmod(path.c_str(), mode) != 0)
        if (errno != EINTR) throw Error::last_os();
}

InstallKind install_kind_of(std::string_view exe) {
    constexpr std::string_view kDeleted = " (deleted)";
    // Linux adds this ending to /proc/self/exe once the running file is unlinked, as in an
    // upgrade: /usr/bin/wrenmoored (deleted) still yields the parent /usr/bin and so Package.
    if (exe.size() >= kDeleted.size() && exe.ends_with(kDeleted))
        exe.remove_suffix(kDeleted.size());
    const size_t slash = exe.rfind('/');
    if (slash == std::string_view::npos) return InstallKind::Unknown;
    const std::string_view parent = slash == 0 ? std::string_view("/") : exe.substr(0, slash);
    if (parent == "/usr/bin") return InstallKind::Package;
    if (parent == "/usr/local/bin") return InstallKind::Local;
    return InstallKind::Unknown;
}

std::string current_exe_path() {
    std::string buf(4096, '\0');
    // readlink adds no terminator and returns the length, cut at 4096 bytes; a failure gives an
    // empty path, which install_kind_of reports as Unknown.
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0) return "";
    buf.resize(static_cast<size_t>(n));
    return utf8_lossy(buf);
}

asio::awaitable<void> run_daemon(asio::io_context& io, asio::thread_pool& pool,
                                 std::vector<asio::any_io_executor> proxy_lanes) {
    if (::geteuid() != 0) throw Error("wrenmoored must run as root");

    with_context("creating runtime/state directories", [] {
        ensure_dir(std::string(kStateDir), 0700);
        ensure_dir(kKeyDir, 0700);
        ensure_dir(kRunDir, 0755);
    });
    const std::string key =
        with_context("loading HMAC secret", [] { return load_or_create_key(kKeyPath); });

    State state = load_initial_state(key);
    const uint64_t now = now_unix();

    const std::vector<std::string> notes = sanitize_state(state);
    for (const auto& note : notes)
        WM_WARN(kTarget, "sanitized stored block content", log::field("note", note));

    // Blocks that ran out while the daemon was down are removed before the first enforcement, so
    // it does not apply them again.
    const size_t dropped =
        std::erase_if(state.active, [&](const ActiveBlock& a) { return a.ends_at_unix <= now; });
    if (dropped > 0)
        WM_INFO(kTarget, "discarded expired active blocks on startup",
                log::field("dropped", dropped));

    if (!notes.empty() || dropped > 0) {
        try {
            save_state(state, key);
        } catch (const Error& e) {
            WM_ERROR(kTarget, "failed to save state after startup sanitize", log::field("e", e));
        }
    }

    const std::string exe = current_exe_path();
    const InstallKind install_kind = install_kind_of(exe);
    WM_INFO(kTarget, "daemon starting", log::field("version", kVersion), log::field("exe", exe),
            log::raw("install_kind", install_kind_debug_name(install_kind)),
            log::field("block_count", state.blocks.size()),
            log::field("active_count", state.active.size()),
            log::field("schedule_count", state.schedules.size()));

    // The state is moved away here, so the log line above has to take its counts first.
    auto ctx = std::make_shared<DaemonContext>(io, pool, key, std::move(state),
                                               initial_health(exe, install_kind, notes));
    ctx->proxy_lanes = std::move(proxy_lanes);

    try {
        // A failure here is not final: the scheduler calls the same sync after each of its ticks.
        co_await enforce_sync(*ctx);
    } catch (const Error& e) {
        WM_ERROR(kTarget, "failed to re-apply hosts enforcement on startup", log::field("e", e));
    }

    auto ends = std::make_shared<EndChannel>(io, 8);
    // SIGINT is caught from before the socket accepts: a client that sees the daemon listening
    // may stop it at once.
    asio::signal_set signals(io);
    asio::error_code ec;
    signals.add(SIGINT, ec);
    if (ec) {
        ends->try_send(asio::error_code{}, TaskEnd{"", ""});
    } else {
        signals.async_wait([ends](const asio::error_code& e, int) {
            if (!e) ends->try_send(asio::error_code{}, TaskEnd{"", ""});
        });
    }
    // The socket is bound before any other task runs (see bind_ipc_socket).
    std::optional<UnixAcceptor> acceptor;
    // A failed bind is queued as the end of the ipc task instead of thrown; the receive below
    // picks it up and ends the daemon the same way.
    try {
        acceptor.emplace(bind_ipc_socket(io));
    } catch (const Error& e) {
        ends->try_send(asio::error_code{}, TaskEnd{"ipc task exited", "Err(" + e.full() + ")"});
    }
    if (acceptor)
        start_task(io, ipc_server_task(ctx, std::move(*acceptor)), "ipc task exited", ends);
    start_task(io, procwatch_task(ctx), "procwatch task exited", ends);
    start_task(io, scheduler_task(ctx), "scheduler task exited", ends);
    start_task(io, browser_policy_task(ctx), "browser policy task exited", ends);

    // Later messages are not read: the first one decides, and one ended task is enough to stop the
    // daemon.
    const TaskEnd end = co_await ends->async_receive(asio::use_awaitable);
    if (end.event.empty())
        WM_INFO(kTarget, "received SIGINT, shutting down");
    else
        WM_ERROR(kTarget, end.event.c_str(), log::raw("r", end.outcome));
}

}  // namespace wm
