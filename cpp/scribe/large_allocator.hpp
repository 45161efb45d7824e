// large_allocator: the allocator of the formatter's big buffers (a file's leaves, their running
// sums, the literals spelled anew, the text written). A migration file of megabytes needs tens of
// megabytes of them, touched once from start to end; in pages of 4 KiB that is thousands of page
// faults, and on this path a fault costs more than formatting the bytes it brings in. A buffer of
// at least `huge_page` bytes is therefore mapped on its own, aligned to huge pages and marked for
// them, so the kernel backs it with one fault per 2 MiB where it offers huge pages on request (and
// with ordinary pages where it does not). Smaller buffers come from the ordinary allocator.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace scribe {

constexpr std::size_t huge_page = std::size_t{2} << 20;

// The mapping of a large buffer: its bytes rounded up to whole huge pages.
inline std::size_t mapped_size(std::size_t bytes) { return (bytes + huge_page - 1) / huge_page * huge_page; }

inline void* map_large(std::size_t bytes) {
    std::size_t size = mapped_size(bytes);
    // One huge page more than needed, so that an aligned run of `size` bytes lies inside; the
    // slack before and after it is given back at once.
    std::size_t reserved = size + huge_page;
    void* mapped = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    auto start = reinterpret_cast<std::uintptr_t>(mapped);
    std::uintptr_t aligned = (start + huge_page - 1) / huge_page * huge_page;
    if (aligned > start) munmap(mapped, aligned - start);
    std::uintptr_t end = aligned + size;
    std::uintptr_t reserved_end = start + reserved;
    if (reserved_end > end) munmap(reinterpret_cast<void*>(end), reserved_end - end);
    // Only a hint: a kernel without huge pages on request leaves the mapping as it is.
    madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

template <typename T>
struct LargeAllocator {
    using value_type = T;

    LargeAllocator() = default;
    template <typename U>
    LargeAllocator(const LargeAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        std::size_t bytes = count * sizeof(T);
        if (bytes < huge_page) return std::allocator<T>().allocate(count);
        return static_cast<T*>(map_large(bytes));
    }

    void deallocate(T* pointer, std::size_t count) noexcept {
        std::size_t bytes = count * sizeof(T);
        if (bytes < huge_page) {
            std::allocator<T>().deallocate(pointer, count);
            return;
        }
        munmap(pointer, mapped_size(bytes));
    }

    friend bool operator==(const LargeAllocator&, const LargeAllocator&) noexcept { return true; }
};

// A vector and a string whose storage, once large, is mapped as above.
template <typename T>
using LargeVector = std::vector<T, LargeAllocator<T>>;
template <typename Char>
using LargeText = std::basic_string<Char, std::char_traits<Char>, LargeAllocator<Char>>;

}  // namespace scribe
