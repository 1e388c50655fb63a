/*
 * Turns messages into length-prefixed frames and moves them over a blocking stream socket.
 * Outgoing messages are serialized, framed by frame_message and pushed out by write_all; incoming
 * ones are collected by read_frame before they are parsed. Failures leave as thrown Errors, and no
 * state is kept between calls.
 */
#include "core/wire.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace wm {

Error early_eof_error() {
    return Error("early eof", ErrorKind::UnexpectedEof);
}

Error frame_too_large_error() {
    return Error("frame too large", ErrorKind::InvalidData);
}

Error invalid_data_error(const Error& cause) {
    return Error(cause.message(), ErrorKind::InvalidData);
}

std::string frame_message(std::string_view body) {
    // Checked before the cast to 32 bits, so the prefix can't carry a truncated length.
    if (body.size() > MAX_FRAME_LEN) throw frame_too_large_error();
    const auto prefix = encode_frame_length(static_cast<uint32_t>(body.size()));
    std::string frame(prefix.begin(), prefix.end());
    frame.append(body);
    return frame;
}

namespace {

// Reads exactly `n` bytes; the stream ending first is "early eof".
void read_exact(int fd, char* out, size_t n) {
    while (n > 0) {
        const ssize_t got = ::read(fd, out, n);
        if (got == 0) throw early_eof_error();
        if (got < 0) {
            if (errno == EINTR) continue;
            throw Error::last_os();
        }
        out += got;
        n -= static_cast<size_t>(got);
    }
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end
        // the process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error::last_os();
        }
        if (n == 0) throw Error("failed to write whole buffer", ErrorKind::Os, 0);
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

std::string read_frame(int fd) {
    unsigned char prefix[4];
    read_exact(fd, reinterpret_cast<char*>(prefix), 4);
    const uint32_t len = decode_frame_length(prefix);
    if (len > MAX_FRAME_LEN) throw frame_too_large_error();
    // Grow with what arrives rather than trusting the announced length up front.
    std::string body;
    while (body.size() < len) {
        // At least 4096 bytes or a doubling of the body, cut to what is left: a 20000-byte body is
        // read in chunks of 4096, 4096, 8192 and 3616.
        const size_t chunk =
            std::min<size_t>(len - body.size(), std::max<size_t>(4096, body.size()));
        const size_t old = body.size();
        body.resize(old + chunk);
        read_exact(fd, body.data() + old, chunk);
    }
    return body;
}

void write_frame(int fd, std::string_view body) {
    write_all(fd, frame_message(body));
}

Request read_request_message(int fd) {
    const std::string body = read_frame(fd);
    try {
        return deserialize_request(body);
    } catch (const Error& e) {
        // Only parsing sits inside the try, so socket errors and early eof from read_frame keep
        // their own kinds.
        throw invalid_data_error(e);
    }
}

void write_request_message(int fd, const Request& request) {
    write_frame(fd, serialize_request(request));
}

void write_response_message(int fd, const Response& response) {
    write_frame(fd, serialize_response(response));
}

}  // namespace wm
