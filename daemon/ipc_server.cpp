/*
 * Creates the daemon's listening Unix socket and runs its accept loop. bind_ipc_socket comes
 * first: the acceptor it returns is moved into ipc_server_task, which owns it from then on. Each
 * accepted connection runs as a detached coroutine, so the loop goes on accepting while earlier
 * clients are served, and their handlers share one DaemonContext.
 */
#include "daemon/ipc_server.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <vector>

#include "core/error.hpp"
#include "daemon/context.hpp"
#include "daemon/dispatch.hpp"
#include "daemon/ipc.hpp"
#include "daemon/log.hpp"

namespace wm {

namespace {

constexpr const char* kTarget = "wrenmoored::ipc";

// The group's id; none when the group does not exist. Throws when the lookup itself fails.
std::optional<gid_t> lookup_group(std::string_view name) {
    std::vector<char> buf(16384);
    group entry{};
    group* found = nullptr;
    for (;;) {
        const int rc =
            getgrnam_r(std::string(name).c_str(), &entry, buf.data(), buf.size(), &found);
        // ERANGE means the entry did not fit: the buffer doubles from 16 KiB up to 16 MiB, and at
        // that size the error is thrown.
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
        // bind creates the socket file under this mask, so group and others have no access until
        // the chmod below.
        UmaskScope narrow(077);
        acceptor.open();
        acceptor.bind(asio::local::stream_protocol::endpoint(path));
        acceptor.listen(asio::socket_base::max_listen_connections);
    } catch (const asio::system_error& e) {
        throw Error(e.code().message(), ErrorKind::Os, e.code().value()).context("binding socket");
    }

    const std::optional<gid_t> gid = lookup_group(kSocketGroup);
    if (!gid) {
        WM_WARN(kTarget, "group `wrenmoore` not found \u2014 socket will be root-only");
    } else if (::chown(path.c_str(), static_cast<uid_t>(-1), *gid) != 0) {
        throw Error::last_os("chown socket");
    }
    // Follows the chown, so that group access opens only once the file's group is settled.
    if (::chmod(path.c_str(), 0660) != 0) throw Error::last_os();
    WM_INFO(kTarget, "listening", log::field("path", path));
    return acceptor;
}

asio::awaitable<void> ipc_server_task(std::shared_ptr<DaemonContext> ctx, UnixAcceptor acceptor) {
    asio::steady_timer pause(acceptor.get_executor());
    for (;;) {
        // co_await is not allowed in a catch block, so the error is carried out of it to the pause
        // below.
        std::optional<Error> failed;
        try {
            UnixSocket socket = co_await acceptor.async_accept(asio::use_awaitable);
            // The captured ctx keeps the context alive for as long as this connection holds its
            // handler.
            RequestHandler handler = [ctx](Request r) {
                return handle_request(*ctx, std::move(r));
            };
            asio::co_spawn(acceptor.get_executor(),
                           serve_connection(std::move(socket), std::move(handler)), asio::detached);
        } catch (const asio::system_error& e) {
            failed = Error(e.code().message(), ErrorKind::Os, e.code().value());
        }
        if (failed) {
            WM_ERROR(kTarget, "accept failed", log::field("e", *failed));
            // Without a pause, an error that persists, such as having no free descriptors, would
            // make the loop spin and flood the log.
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::use_awaitable);
        }
    }
}

}  // namespace wm
