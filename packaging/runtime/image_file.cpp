/*
 * Finds the running executable and computes where its ELF part ends, which is where the appended
 * filesystem starts. open_own_image resolves the path and leaves the arithmetic to elf_end, which
 * reads only headers.
 */
#include "image_file.hpp"

#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

#include "daemon/base/unique_fd.hpp"

namespace wm::runtime {
namespace {

// A short read counts as failure, so a truncated file never yields a half-filled header.
bool read_at(int fd, void* buf, size_t size, uint64_t offset) {
    auto got = ::pread(fd, buf, size, static_cast<off_t>(offset));
    return got == static_cast<ssize_t>(size);
}

}  // namespace

std::optional<uint64_t> elf_end(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    Elf64_Ehdr header;
    if (!read_at(fd.get(), &header, sizeof header, 0) ||
        memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_shentsize != sizeof(Elf64_Shdr)) {
        return std::nullopt;
    }
    // With the table at 1000 and ten entries of 64 bytes, `end` is 1640.
    uint64_t end = header.e_shoff + uint64_t{header.e_shnum} * header.e_shentsize;
    if (header.e_shnum > 0) {
        Elf64_Shdr last;
        if (!read_at(fd.get(), &last, sizeof last,
                     header.e_shoff + uint64_t{header.e_shnum - 1u} * header.e_shentsize)) {
            return std::nullopt;
        }
        // A SHT_NOBITS section takes no space in the file, so its size must not count.
        if (last.sh_type != SHT_NOBITS && last.sh_offset + last.sh_size > end) {
            end = last.sh_offset + last.sh_size;
        }
    }
    return end;
}

std::optional<ImageFile> open_own_image(std::string& error) {
    char resolved[PATH_MAX];
    if (!::realpath("/proc/self/exe", resolved)) {
        error = std::string("cannot find the image file: ") + strerror(errno);
        return std::nullopt;
    }
    auto end = elf_end(resolved);
    if (!end) {
        error = std::string("cannot read the image's header: ") + resolved;
        return std::nullopt;
    }
    return ImageFile{resolved, *end};
}

}  // namespace wm::runtime
