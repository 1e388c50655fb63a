#pragma once
// Frames on the daemon's socket: a 32-bit big-endian body length, then that many bytes of
// compact JSON. Bodies above 16 MiB are refused on reading and never written.
//
// This header has the pieces both programs share and a blocking reader and writer over a file
// descriptor (the desktop application's client); the daemon reads and writes frames through
// its asynchronous transport (daemon/ipc/ipc.hpp) with the same rules.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/protocol.hpp"

namespace wm {

inline constexpr uint32_t MAX_FRAME_LEN = 16 * 1024 * 1024;

inline std::array<unsigned char, 4> encode_frame_length(uint32_t n) {
    return {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
            static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
}

inline uint32_t decode_frame_length(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Errors of the framing, as wm::Error kinds: UnexpectedEof "early eof"; InvalidData "frame too
// large" or the reader's message; Os for socket errors.
Error early_eof_error();
Error frame_too_large_error();

// The whole frame (prefix and body) of an encoded message. Throws "frame too large" (InvalidData)
// for a body above MAX_FRAME_LEN.
std::string frame_message(std::string_view body);

// A reader's or writer's failure on a message body, as an InvalidData error.
Error invalid_data_error(const Error& cause);

// Blocking transport over a connected stream socket.
std::string read_frame(int fd);
void write_frame(int fd, std::string_view body);
Request read_request_message(int fd);
void write_request_message(int fd, const Request& request);
void write_response_message(int fd, const Response& response);

}  // namespace wm
