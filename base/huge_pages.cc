/*
 * Allocates aligned blocks, rounding the size up to a multiple of the alignment as aligned_alloc
 * expects: 5000 bytes become 8192, and 3 MiB become 4 MiB.
 */
#include "base/huge_pages.h"

#include <sys/mman.h>

#include <cstdlib>

namespace base {

std::byte* AllocateLarge(size_t bytes) {
  const size_t align = bytes >= kHugePage ? kHugePage : 4096;
  const size_t rounded = (bytes + align - 1) / align * align;
  void* p = std::aligned_alloc(align, rounded);
  if (p == nullptr) throw std::bad_alloc();
  if (align == kHugePage) madvise(p, rounded, MADV_HUGEPAGE);  // advice only: refused is fine
  return static_cast<std::byte*>(p);
}

}  // namespace base
