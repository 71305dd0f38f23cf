#pragma once
// BufferPool: recycles large blocks of one size so that the frame path neither
// allocates nor page-faults per frame; Reserve readies blocks ahead of a run.
// A Buffer from Get() goes back to the pool when it is freed, on whichever
// thread frees it (e.g. ZeroMQ's I/O thread after the send). Blocks may
// outlive the pool object: the shared core is released by the last of the
// pool and its outstanding blocks. Thread-safe.
#include <cstddef>
#include <functional>

#include "base/buffer.h"

namespace base {

class BufferPool {
 public:
  // blockSize: bytes per block; maxIdle: blocks kept for reuse, the rest freed.
  BufferPool(size_t blockSize, size_t maxIdle);
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A buffer of the given size: a pooled block when it fits, else plain heap.
  Buffer Get(size_t size);
  // Makes at least `blocks` blocks (at most maxIdle) wait idle with their
  // memory touched, so that the next Gets neither allocate nor page-fault:
  // for the start of a run, off the frame path. Stops early, without an
  // error, where memory runs out. Returns the blocks now idle.
  size_t Reserve(size_t blocks);
  // Get as a callable, for the allocator parameters of the frame path.
  std::function<Buffer(size_t)> Allocator();

  size_t BlockSize() const;
  // Blocks currently waiting for reuse (for tests and benchmarks).
  size_t Idle() const;

 private:
  struct Core;
  Core* core_;
};

}  // namespace base
