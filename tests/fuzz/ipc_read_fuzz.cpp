// Arbitrary bytes on a connection to the daemon's socket, read by the daemon's own asynchronous
// frame reader through a real socket pair. The first input byte cuts the start of the stream
// into pieces of that many bytes (0: one piece), each written on its own turn of the loop, so
// frames arrive split at any point. The reader must end with a framing error, never another
// exception, and agree frame by frame with the blocking reader of the same bytes.
#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/protocol.hpp"
#include "core/wire.hpp"
#include "daemon/ipc/ipc.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using namespace wm;
using wm::fuzz::require;

// Streams stay well inside a socket's buffer, so the writer never waits for the reader.
constexpr size_t kMaxStream = 60000;
// After this many pieces the rest goes in one write: the loop's turns, not the reader, would
// take the time.
constexpr size_t kMaxPieces = 8;

struct Outcome {
    std::vector<std::string> requests;  // each as the client would write it
    std::optional<Error> end;
};

void rethrow(std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
}

asio::awaitable<void> send_in_pieces(UnixSocket& socket, std::string_view bytes, size_t piece) {
    for (size_t pieces = 0; !bytes.empty(); ++pieces) {
        const bool last = piece == 0 || pieces + 1 == kMaxPieces;
        const size_t n = last ? bytes.size() : std::min(piece, bytes.size());
        co_await asio::async_write(socket, asio::buffer(bytes.data(), n), asio::use_awaitable);
        bytes.remove_prefix(n);
        co_await asio::post(socket.get_executor(), asio::use_awaitable);
    }
    socket.shutdown(UnixSocket::shutdown_send);
}

asio::awaitable<void> read_all(UnixSocket& socket, Outcome& out) {
    try {
        for (;;)
            out.requests.push_back(serialize_request(co_await read_message(socket)));
    } catch (const Error& e) {
        out.end = e;
    }
}

Outcome read_async(asio::io_context& io, std::string_view bytes, size_t piece) {
    UnixSocket client(io), daemon(io);
    asio::local::connect_pair(client, daemon);
    Outcome out;
    asio::co_spawn(io, send_in_pieces(client, bytes, piece), rethrow);
    asio::co_spawn(io, read_all(daemon, out), rethrow);
    io.restart();
    io.run();
    return out;
}

Outcome read_blocking(std::string_view bytes) {
    int fds[2];
    require(::pipe2(fds, O_CLOEXEC) == 0);
    require(::write(fds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
    Outcome out;
    try {
        for (;;)
            out.requests.push_back(serialize_request(read_request_message(fds[0])));
    } catch (const Error& e) {
        out.end = e;
    }
    ::close(fds[0]);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > kMaxStream) return 0;
    const size_t piece = data[0];
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    static asio::io_context io;
    const Outcome daemon = read_async(io, bytes, piece);
    require(daemon.end.has_value());
    require(daemon.end->has_kind(ErrorKind::UnexpectedEof) ||
            daemon.end->has_kind(ErrorKind::InvalidData));

    const Outcome blocking = read_blocking(bytes);
    require(daemon.requests == blocking.requests);
    require(daemon.end->message() == blocking.end->message());
    return 0;
}
