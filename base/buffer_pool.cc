/*
 * Recycles fixed-size blocks through a heap-allocated Core that the pool and its outstanding
 * blocks share. Get takes an idle block or allocates one, adds a reference and hands it out in a
 * Buffer whose free function is Core::Return. Freeing that Buffer puts the block back on the idle
 * list, or frees it when the list is full, and then drops the reference.
 */
#include "base/buffer_pool.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "base/huge_pages.h"
#include "base/mutex.h"

namespace base {

struct BufferPool::Core {
  const size_t blockSize;
  Mutex mu;
  size_t maxIdle GUARDED_BY(mu);
  std::vector<std::byte*> idle GUARDED_BY(mu);
  // One reference for the pool object plus one per outstanding block.
  std::atomic<size_t> refs{1};

  ~Core() {
    for (std::byte* b : idle) std::free(b);
  }

  void Unref() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  static void Return(void* data, void* hint) {
    auto* core = static_cast<Core*>(hint);
    auto* block = static_cast<std::byte*>(data);
    {
      MutexLock lock(core->mu);
      if (core->idle.size() < core->maxIdle) {
        core->idle.push_back(block);
        block = nullptr;
      }
    }
    // Still set only when the idle list was full. Unref comes last, outside the lock, because it
    // may delete the Core and its mutex.
    if (block != nullptr) std::free(block);
    core->Unref();
  }
};

BufferPool::BufferPool(size_t blockSize, size_t maxIdle) : core_(new Core{blockSize, {}, maxIdle, {}}) {}

BufferPool::~BufferPool() {
  {
    MutexLock lock(core_->mu);
    core_->maxIdle = 0;  // blocks coming back from now on are freed
  }
  core_->Unref();
}

Buffer BufferPool::Get(size_t size) {
  if (size > core_->blockSize) return Buffer::Allocate(size);
  std::byte* block = nullptr;
  {
    MutexLock lock(core_->mu);
    if (!core_->idle.empty()) {
      block = core_->idle.back();
      core_->idle.pop_back();
    }
  }
  if (block == nullptr) block = AllocateLarge(core_->blockSize);
  // Counted only after AllocateLarge, which may throw: a failed Get then leaves no reference
  // behind.
  core_->refs.fetch_add(1, std::memory_order_relaxed);
  Buffer b(block, core_->blockSize, &Core::Return, core_);
  b.resize(size);
  return b;
}

size_t BufferPool::Reserve(size_t blocks) {
  size_t missing = 0;
  {
    MutexLock lock(core_->mu);
    const size_t want = std::min(blocks, core_->maxIdle);
    // With blocks 8, maxIdle 4 and 1 idle, want is 4 and missing is 3.
    missing = want > core_->idle.size() ? want - core_->idle.size() : 0;
  }
  for (; missing > 0; --missing) {
    std::byte* block = nullptr;
    try {
      block = AllocateLarge(core_->blockSize);
    } catch (const std::bad_alloc&) {
      break;
    }
    // One write per 4 KiB page is enough to fault it in.
    for (size_t at = 0; at < core_->blockSize; at += 4096) block[at] = std::byte{0};
    MutexLock lock(core_->mu);
    // The lock was free during the allocation, so returned blocks may have filled the list
    // meanwhile.
    if (core_->idle.size() >= core_->maxIdle) {
      std::free(block);
      break;
    }
    core_->idle.push_back(block);
  }
  return Idle();
}

std::function<Buffer(size_t)> BufferPool::Allocator() {
  return [this](size_t size) { return Get(size); };
}

size_t BufferPool::BlockSize() const { return core_->blockSize; }

size_t BufferPool::Idle() const {
  MutexLock lock(core_->mu);
  return core_->idle.size();
}

}  // namespace base
