/*
 * Holds bytes that arrive piece by piece, moving them once from a vector to an anonymous mapping
 * when the size reaches kMapFrom. Any growth may move the block, so a pointer from data() must be
 * fetched again after grow_to.
 */
#include "daemon/ipc/frame_body.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace wm {

namespace {

size_t whole_pages(size_t bytes) {
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // With 4096-byte pages, 65537 bytes round up to 69632.
    return (bytes + page - 1) / page * page;
}

}  // namespace

FrameBody::~FrameBody() {
    if (mapped_) ::munmap(mapped_, mapped_length_);
}

void FrameBody::grow_to(size_t size) {
    if (size <= size_) return;
    if (!mapped_ && size < kMapFrom) {
        heap_.resize(size);
        size_ = size;
        return;
    }
    const size_t length = whole_pages(size);
    if (!mapped_) {
        void* block =
            ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) throw std::bad_alloc();
        if (size_ > 0) std::memcpy(block, heap_.data(), size_);
        std::vector<char>().swap(heap_);
        mapped_ = static_cast<char*>(block);
        mapped_length_ = length;
    } else if (length > mapped_length_) {
        // Grows in place where it can, else moves the pages (never their bytes).
        void* moved = ::mremap(mapped_, mapped_length_, length, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) throw std::bad_alloc();
        mapped_ = static_cast<char*>(moved);
        mapped_length_ = length;
    }
    // Set last, so a failed mapping leaves the old size and bytes in force.
    size_ = size;
}

}  // namespace wm
