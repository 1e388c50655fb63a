#pragma once
// Once the page is let go, the process keeps in memory what the web view used: heap that malloc
// holds for reuse, and the pages of the libraries only the web view ran (the web engine, the
// graphics driver and its compiler, speech synthesis). Neither is needed while the window stays
// hidden: both go back to the system, and whatever is used again comes back on first use.

#include <cstddef>
#include <string_view>
#include <vector>

namespace wm::gui {

struct MemoryRange {
    std::size_t start = 0;
    std::size_t length = 0;
};

// The ranges of a /proc/<pid>/maps text that hold only what a file already holds: mappings of
// files that the process cannot write to. Writable, anonymous and special mappings are left out.
std::vector<MemoryRange> file_backed_read_only_ranges(std::string_view maps);

// Returns freed heap to the system and asks the kernel to reclaim the file pages of this
// process's read-only mappings. The kernel reclaims only the pages no other process maps, and
// never loses data: a page used again is read back from its file.
void return_idle_memory();

}  // namespace wm::gui
