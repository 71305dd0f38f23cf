#pragma once
// Large blocks that the kernel can back with transparent huge pages.
//
// The first touch of fresh memory costs one page fault per 4 KiB page; on a
// virtual machine that can reach 20 ms for an 8 MiB frame, which a frame
// path cannot afford. A block of at least kHugePage bytes is therefore
// aligned to 2 MiB and marked MADV_HUGEPAGE, so that it faults in 2 MiB at a
// time (a few faults per frame). Smaller blocks are plain heap memory.
// Blocks are freed with std::free. Thread-safe.
#include <cstddef>
#include <cstdlib>
#include <new>

namespace base {

inline constexpr size_t kHugePage = size_t{2} << 20;

// At least `bytes` bytes, 4 KiB aligned (2 MiB for large blocks); throws
// std::bad_alloc when the memory is not there.
std::byte* AllocateLarge(size_t bytes);

// For containers that hold frames: std::vector<T, HugePageAllocator<T>>.
template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) {}
  T* allocate(size_t n) {
    if (n > size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    return reinterpret_cast<T*>(AllocateLarge(n * sizeof(T)));
  }
  void deallocate(T* p, size_t) { std::free(p); }
  template <class U>
  bool operator==(const HugePageAllocator<U>&) const { return true; }
};

}  // namespace base
