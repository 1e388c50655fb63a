/*
 * Loops over read, write and fsync until the whole job is done or a call fails for a reason other
 * than an interruption.
 */
#include "daemon/base/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.hpp"
#include "daemon/base/unique_fd.hpp"

namespace wm {

std::string read_to_end(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            // Zero marks the end of the data, so an empty file gives an empty string, not an
            // error.
            return out;
        } else if (errno != EINTR) {
            throw Error::last_os();
        }
    }
}

std::string read_file(const std::string& path, int extra_flags) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | extra_flags));
    if (!fd) throw Error::last_os();
    return read_to_end(fd.get());
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            // A write may accept only part: if 3 of 10 bytes go out, the view shrinks to the other
            // 7 and the loop tries again.
            bytes.remove_prefix(static_cast<size_t>(n));
        } else if (n == 0) {
            throw Error("failed to write whole buffer");
        } else if (errno != EINTR) {
            throw Error::last_os();
        }
    }
}

void fsync_retrying(int fd) {
    while (::fsync(fd) != 0)
        if (errno != EINTR) throw Error::last_os();
}

}  // namespace wm
