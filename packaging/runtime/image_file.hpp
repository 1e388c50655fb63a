#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace wm::runtime {

// The image file this program is the head of: its absolute path, and where the filesystem
// appended to it begins (right after the ELF file, whose section header table comes last).
struct ImageFile {
    std::string path;
    uint64_t payload_offset = 0;
};

// Reads /proc/self/exe; on failure writes why into `error`.
std::optional<ImageFile> open_own_image(std::string& error);

// The end of the ELF file at `path`: the larger of the section header table's end and the last
// section's end. nullopt when it is not a 64-bit little-endian ELF file.
std::optional<uint64_t> elf_end(const std::string& path);

}  // namespace wm::runtime
