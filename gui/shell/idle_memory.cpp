/*
 * Trims the heap, then parses the process's own memory map and advises the kernel to page out each
 * range that qualifies. The parsing works on plain text and is split from the system calls: one
 * function walks the lines, another accepts or rejects a single line. The ranges carry addresses
 * as numbers, so they stay valid after the text they were read from is gone.
 */
#include "gui/shell/idle_memory.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace wm::gui {

namespace {

// The whole text must be hexadecimal: "7f00" gives 0x7f00, while "7f0z" stops early and fails, as
// do an empty text and a value too large for size_t.
bool read_hex(std::string_view text, std::size_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return error == std::errc() && end == text.data() + text.size();
}

// One line: "start-end perms offset dev inode   path".
std::optional<MemoryRange> read_only_file_range(std::string_view line) {
    // Each call consumes its field from `line`, so the calls below must keep the column order.
    // Runs of spaces count as one separator, and a line that ends early yields empty fields, which
    // the checks below reject.
    auto next_field = [&line]() {
        const size_t begin = line.find_first_not_of(' ');
        if (begin == std::string_view::npos) return std::string_view();
        line.remove_prefix(begin);
        const size_t end = std::min(line.find(' '), line.size());
        std::string_view field = line.substr(0, end);
        line.remove_prefix(end);
        return field;
    };
    const std::string_view range = next_field();
    const std::string_view perms = next_field();
    for (int i = 0; i < 3; ++i)
        next_field();  // offset, device, inode
    // The path is the rest of the line, not one more field, because a file name may contain
    // spaces.
    const size_t path_begin = line.find_first_not_of(' ');
    const std::string_view path =
        path_begin == std::string_view::npos ? std::string_view() : line.substr(path_begin);

    // "r--p" and "r-xp" pass; "rw-p" does not, since its pages may differ from the file.
    if (perms.size() != 4 || perms[0] != 'r' || perms[1] != '-') return std::nullopt;
    // A file on disk: not [heap], [vdso] and the like, nor a deleted file or a memory file.
    if (!path.starts_with('/') || path.starts_with("/memfd:") || path.ends_with(" (deleted)"))
        return std::nullopt;
    const size_t dash = range.find('-');
    std::size_t start = 0, end = 0;
    if (dash == std::string_view::npos || !read_hex(range.substr(0, dash), start) ||
        !read_hex(range.substr(dash + 1), end) || end <= start)
        return std::nullopt;
    // The end address is exclusive: "1000-3000" becomes start 0x1000 and length 0x2000.
    return MemoryRange{start, end - start};
}

}  // namespace

std::vector<MemoryRange> file_backed_read_only_ranges(std::string_view maps) {
    std::vector<MemoryRange> ranges;
    while (!maps.empty()) {
        const size_t end = std::min(maps.find('\n'), maps.size());
        if (auto range = read_only_file_range(maps.substr(0, end))) ranges.push_back(*range);
        // The clamp covers a last line without a newline, where end + 1 would lie beyond the text.
        maps.remove_prefix(std::min(end + 1, maps.size()));
    }
    return ranges;
}

void return_idle_memory() {
    malloc_trim(0);
    std::ifstream file("/proc/self/maps");
    std::stringstream text;
    // If the map cannot be opened the text stays empty, no range is found and only the heap has
    // been trimmed.
    text << file.rdbuf();
    // Best effort: a kernel without MADV_PAGEOUT (before 5.4) answers EINVAL and keeps the pages.
    for (const MemoryRange& range : file_backed_read_only_ranges(text.str()))
        madvise(reinterpret_cast<void*>(range.start), range.length, MADV_PAGEOUT);
}

}  // namespace wm::gui
