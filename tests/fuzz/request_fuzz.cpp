// Feeds arbitrary bytes to the request reader, and as a byte stream to the frame reader.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/error.hpp"
#include "core/protocol.hpp"
#include "core/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const wm::Request r = wm::deserialize_request(bytes);
        // What reads writes back to a body that reads as the same method.
        if (wm::deserialize_request(wm::serialize_request(r)).index() != r.index()) std::abort();
    } catch (const wm::Error&) {
    }

    // The same bytes as a stream of frames: the pipe holds them all (inputs stay small).
    if (size > 60000) return 0;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return 0;
    if (write(fds[1], data, size) != static_cast<ssize_t>(size)) std::abort();
    close(fds[1]);
    try {
        for (;;)
            wm::read_request_message(fds[0]);
    } catch (const wm::Error&) {
    }
    close(fds[0]);
    return 0;
}
