/*
 * Opens the daemon's Unix socket at start-up and then turns each admitted connection into a
 * coroutine of its own. bind_ipc_socket runs first and hands its listening acceptor to
 * ipc_server_task, which loops: accept, read the peer's uid from the kernel, ask the shared client
 * limits for an admission, then spawn serve_connection with a handler bound to that uid. Set-up
 * errors are thrown to the caller, while accept errors are logged and followed by a pause.
 */
#include "daemon/requests/ipc_server.hpp"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>
#include <vector>

#include "core/error.hpp"
#include "daemon/base/log.hpp"
#include "daemon/base/warning_throttle.hpp"
#include "daemon/context/context.hpp"
#include "daemon/ipc/client_limits.hpp"
#include "daemon/ipc/ipc.hpp"
#include "daemon/requests/dispatch.hpp"

namespace wm {

namespace {

constexpr const char* kTarget = "wrenmoored::ipc";
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// The uid of the process that connected (as it was when it connected).
std::optional<uid_t> peer_uid(UnixSocket& socket, std::error_code& failure) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        failure = std::error_code(errno, std::system_category());
        return std::nullopt;
    }
    return peer.uid;
}

// The group's id; none when the group does not exist. Throws when the lookup itself fails.
std::optional<gid_t> lookup_group(std::string_view name) {
    std::vector<char> buf(16384);
    group entry{};
    group* found = nullptr;
    for (;;) {
        const int rc =
            getgrnam_r(std::string(name).c_str(), &entry, buf.data(), buf.size(), &found);
        // The entry's strings live in buf, and a group with many members may not fit. The buffer
        // doubles from 16 KiB up to 16 MiB; an entry too big even for that ends in the throw
        // below.
        if (rc == ERANGE && buf.size() < (1u << 24)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0) throw Error::os(rc);
        break;
    }
    if (!found) return std::nullopt;
    return found->gr_gid;
}

// Restores the process's file-creation mask when it goes out of scope.
class UmaskScope {
  public:
    explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskScope() { ::umask(old_); }

  private:
    mode_t old_;
};

}  // namespace

UnixAcceptor bind_ipc_socket(asio::io_context& io, const std::string& path) {
    ::unlink(path.c_str());
    UnixAcceptor acceptor(io);
    try {
        // Covers bind, which creates the file, and is undone at the end of the try block, also
        // when one of these calls throws.
        UmaskScope narrow(077);
        acceptor.open();
        acceptor.bind(asio::local::stream_protocol::endpoint(path));
        acceptor.listen(asio::socket_base::max_listen_connections);
    } catch (const asio::system_error& e) {
        throw Error(e.code().message(), ErrorKind::Os, e.code().value()).context("binding socket");
    }

    // The group is set before the mode: until the chmod below the file has no permission bits for
    // group or others. Without the group the chmod still runs, and the socket keeps the group it
    // was created with.
    const std::optional<gid_t> gid = lookup_group(kSocketGroup);
    if (!gid) {
        WM_WARN(kTarget, "group `wrenmoore` not found \u2014 socket will be root-only");
    } else if (::chown(path.c_str(), static_cast<uid_t>(-1), *gid) != 0) {
        throw Error::last_os("chown socket");
    }
    if (::chmod(path.c_str(), 0660) != 0) throw Error::last_os();
    WM_INFO(kTarget, "listening", log::field("path", path));
    return acceptor;
}

asio::awaitable<void> ipc_server_task(std::shared_ptr<DaemonContext> ctx, UnixAcceptor acceptor) {
    const std::shared_ptr<ClientLimits> limits = ClientLimits::create();
    const auto passwords = std::make_shared<PasswordThrottle>();
    WarningThrottle accept_warnings(kLimitLogInterval);
    asio::steady_timer pause(acceptor.get_executor());
    for (;;) {
        // Each connection on a strand of its own, where its time limits run.
        UnixSocket socket(asio::make_strand(acceptor.get_executor()));
        auto [failure] = co_await acceptor.async_accept(socket, kAwait);
        std::optional<uid_t> uid;
        // Both failures share one variable, so a connection whose uid cannot be read is handled
        // like a failed accept and closed when the loop goes round.
        if (!failure) uid = peer_uid(socket, failure);
        if (failure) {
            // Out of descriptors, most likely: the connection waits in the backlog meanwhile.
            if (auto failures = accept_warnings.note(std::chrono::steady_clock::now()))
                WM_WARN(kTarget, "accept failed",
                        log::field("e", Error(failure.message(), ErrorKind::Os, failure.value())),
                        log::field("failures", *failures));
            pause.expires_after(kAcceptRetryPause);
            co_await pause.async_wait(kAwait);
            continue;
        }
        std::optional<ClientLimits::Admission> admission = limits->admit(*uid);
        if (!admission) continue;  // the socket closes here
        // Taken before the spawn call, because the socket is moved away in that call's arguments
        // and their order of evaluation is not fixed.
        const asio::any_io_executor strand = socket.get_executor();
        // Shares ownership of the context and of the one PasswordThrottle made before the loop, so
        // a client that reconnects meets the same throttle object.
        RequestHandler handler = [ctx, caller = Caller{*uid, passwords}](Request r) {
            return handle_request(*ctx, std::move(r), caller);
        };
        asio::co_spawn(strand,
                       serve_connection(std::move(socket), handler,
                                        ConnectionLimits{.admission = std::move(admission)}),
                       asio::detached);
    }
}

}  // namespace wm
