#pragma once
// An allocator whose large blocks are anonymous mappings of their own, so that freeing one gives
// its pages back to the system at once. The general heap keeps freed memory for reuse, and once
// a large block has been freed it raises its own threshold for mappings up to 32 MiB, so a
// burst of large frames would otherwise stay resident long after they were dropped.

#include <sys/mman.h>

#include <cstddef>
#include <limits>
#include <new>

namespace wm {

template <class T>
struct MappedAllocator {
    using value_type = T;
    // Blocks from this size up are mapped; smaller ones come from the heap.
    static constexpr size_t kMapFrom = 64 * 1024;

    MappedAllocator() = default;
    template <class U>
    MappedAllocator(const MappedAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        const size_t bytes = n * sizeof(T);
        if (bytes < kMapFrom) return static_cast<T*>(::operator new(bytes));
        void* block =
            ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(block);
    }

    void deallocate(T* block, size_t n) noexcept {
        const size_t bytes = n * sizeof(T);
        if (bytes < kMapFrom)
            ::operator delete(block);
        else
            ::munmap(block, bytes);
    }

    template <class U>
    bool operator==(const MappedAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace wm
