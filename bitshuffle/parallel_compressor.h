#pragma once
// ParallelCompressor: bitshuffle-LZ4 of one input on several cores. The input
// is split at block boundaries and the parts are compressed at once, each
// straight into its place in one output buffer; since the library compresses
// every block on its own, the joined stream is byte for byte what a single
// CompressLZ4 call writes.
//
// Threads: owns threads-1 worker threads, started by the constructor and
// joined by the destructor; Compress runs one part on the calling thread.
// Compress may be called from any thread; calls are serialised.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/buffer.h"
#include "base/error.h"
#include "bitshuffle/lz4.h"

namespace bitshuffle {

class ParallelCompressor {
 public:
  explicit ParallelCompressor(unsigned threads = std::thread::hardware_concurrency());
  ~ParallelCompressor();
  ParallelCompressor(const ParallelCompressor&) = delete;
  ParallelCompressor& operator=(const ParallelCompressor&) = delete;

  // Same contract, result and errors as CompressLZ4.
  base::Result<base::Buffer> Compress(std::span<const std::byte> input, int64_t elem_size,
                                      int64_t block_size,
                                      const Allocator& allocate = &base::Buffer::Allocate);

 private:
  struct Part {
    const std::byte* in = nullptr;
    std::byte* out = nullptr;
    size_t elements = 0;
    size_t bound = 0;
    int64_t written = 0;
  };

  void Work(std::stop_token stop, size_t index);
  void RunPart(Part& part) const;

  size_t elemSize_ = 0;   // of the current call; guarded by mu_ for workers
  size_t blockSize_ = 0;  // in elements, never 0 during a call

  std::mutex callMu_;  // one Compress at a time
  std::mutex mu_;
  std::condition_variable_any wake_;  // workers: a new generation of parts
  std::condition_variable done_;      // caller: every worker part finished
  std::vector<Part> parts_;           // parts_[0] is the caller's
  uint64_t generation_ = 0;
  size_t pending_ = 0;
  std::vector<std::jthread> workers_;  // last member: joined first
};

}  // namespace bitshuffle
