#pragma once
// ParallelCompressor: bitshuffle-LZ4 of one input on several cores. The
// input is cut into chunks of whole blocks (about 64 KiB each); the calling
// thread takes chunks from the front and writes them straight to their final
// place in the output, the workers take chunks from the back and write each
// at the place its worst case would start. Whoever is free takes the next
// chunk, so a core that the scheduler lends to someone else for a while
// slows the frame by no more than a chunk. At the end the workers' chunks
// (those taken from the back) move down once to close the gaps. Since the
// blocks are compressed each on its own, the joined stream is byte for
// byte what a single CompressLZ4 call writes; the tests hold it to that.
// Runs of 16-bit elements take the AVX2 transposes where the processor has
// them (Kernel::Auto), else the portable ones.
//
// Threads: owns threads-1 worker threads for its whole life, started by the
// constructor and joined by the destructor; they sleep on a condition
// variable between calls. Compress may be called from any thread; calls are
// serialised (callMu_, held for the whole call; mu_ is taken under it). Per call: one wake-up of the sleeping workers, no
// allocation (the output comes from the allocator, e.g. a pool) and no page
// fault of our own once the first call has sized the per-thread scratch.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "base/buffer.h"
#include "base/error.h"
#include "base/mutex.h"
#include "bitshuffle/block_compressor.h"
#include "bitshuffle/lz4.h"

namespace bitshuffle {

class ParallelCompressor {
 public:
  explicit ParallelCompressor(unsigned threads = std::thread::hardware_concurrency(),
                              Kernel kernel = Kernel::Auto);
  ~ParallelCompressor();
  ParallelCompressor(const ParallelCompressor&) = delete;
  ParallelCompressor& operator=(const ParallelCompressor&) = delete;

  // Same contract, result and errors as CompressLZ4.
  base::Result<base::Buffer> Compress(std::span<const std::byte> input, int64_t elem_size,
                                      int64_t block_size,
                                      const Allocator& allocate = &base::Buffer::Allocate)
      EXCLUDES(callMu_, mu_);

  // "avx2" or "portable": what transposes 16-bit elements.
  std::string_view KernelFor16Bit() const;

 private:
  // One call's work, published under mu_.
  struct Job {
    const std::byte* in = nullptr;
    std::byte* out = nullptr;
    size_t elemSize = 0;
    size_t blockSize = 0;      // elements, never 0
    size_t elements = 0;
    size_t chunkElements = 0;  // every chunk but the last
    size_t chunkBound = 0;     // worst-case stream of a full chunk
    size_t chunks = 0;
    uint32_t tag = 0;          // the call's generation, as claims_ holds it
  };

  void Work(std::stop_token stop, size_t index) EXCLUDES(mu_);
  bool ClaimFront(uint32_t tag, size_t& chunk);
  bool ClaimBack(uint32_t tag, size_t& chunk);
  int64_t RunChunk(BlockCompressor& c, const Job& job, size_t chunk, std::byte* out) const;

  std::vector<BlockCompressor> compressors_;  // [0] the caller's, [i] worker i's

  base::Mutex callMu_;  // one Compress at a time
  base::Mutex mu_ ACQUIRED_AFTER(callMu_);
  base::CondVar wake_;  // workers: a new job
  base::CondVar done_;  // caller: a worker finished a chunk
  Job job_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  size_t workerChunksDone_ GUARDED_BY(mu_) = 0;
  bool callerWaiting_ GUARDED_BY(mu_) = false;
  // Written by the thread that compressed the chunk, read by the caller
  // once that chunk is counted done (under mu_).
  std::vector<int64_t> written_;
  // Claims of the current job: its tag, the next chunk from the front and
  // one past the next chunk from the back (Pack in the .cc).
  std::atomic<uint64_t> claims_{0};
  std::vector<std::jthread> workers_;  // last member: joined first
};

}  // namespace bitshuffle
