#pragma once
// The body of a frame as it arrives. A small body lives on the heap. From 64 KiB up it is a
// private mapping of its own: it grows without copying, takes pages only where bytes have been
// written, and goes back to the system the moment it is dropped. The heap would keep the memory
// of a burst of large frames resident long after they were gone (once a large block has been
// freed, it serves blocks of up to 32 MiB from itself).

#include <cstddef>
#include <string_view>
#include <vector>

namespace wm {

class FrameBody {
  public:
    // Bodies from this size up are mapped.
    static constexpr size_t kMapFrom = 64 * 1024;

    FrameBody() = default;
    FrameBody(const FrameBody&) = delete;
    FrameBody& operator=(const FrameBody&) = delete;
    ~FrameBody();

    // Makes the body `size` bytes long; it never shrinks. The bytes added are zero until written.
    // Throws std::bad_alloc when the memory cannot be had.
    void grow_to(size_t size);

    char* data() { return mapped_ ? mapped_ : heap_.data(); }
    size_t size() const { return size_; }
    std::string_view view() const { return {mapped_ ? mapped_ : heap_.data(), size_}; }

  private:
    std::vector<char> heap_;
    char* mapped_ = nullptr;
    size_t mapped_length_ = 0;  // whole pages
    size_t size_ = 0;
};

}  // namespace wm
