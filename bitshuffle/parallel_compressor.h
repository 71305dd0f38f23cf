#pragma once
// ParallelCompressor: bitshuffle-LZ4 of one input on several threads, as
// many as the pace of the calls needs. The input is cut into chunks of whole
// blocks (about 64 KiB each), which the calling thread and the workers it
// woke take one at a time, in order, as each becomes free: a thread whose
// core the scheduler lends to other work for a while takes fewer chunks and
// delays the call by no more than the chunk it holds. A chunk whose place in
// the output is known when it is taken (every chunk before it is in place)
// is written there; the others are written at the place their worst case
// would start and moved down in order by whichever thread finds the next one
// done, while the rest are still being compressed. Since the blocks are
// compressed each on its own, the joined stream is byte for byte what a
// single CompressLZ4 call writes; the tests hold it to that. Runs of 16-bit
// elements take the AVX2 transposes where the processor has them
// (Kernel::Auto), else the portable ones.
//
// How many threads a call uses: compression may take about half of the
// time from one call to the next (the rest is the caller's: waiting for the
// next frame, sending this one). From how long the last call took with the
// threads it had and that interval, a call wakes the workers it needs, up to
// the limit given to the constructor (the caller counts as one), one more or
// one fewer at a time: back-to-back calls use them all; a frame every 10 ms
// uses one on a quiet computer, and a few where other work keeps the cores
// busy, since each thread then gets a share of a core and the others take
// the chunks of one that waits for its turn. Where the caller then waits for
// its output to take the result (NoteOutputWait: a link slower than the
// compression), the link sets the pace, and compression may also take most
// of that wait: fewer threads, each woken less often, at the same rate.
// More than one shortens a call only
// while memory keeps up: DefaultThreads() is the most that still did on a
// 15-core machine (8), and every core on a smaller one.
//
// Threads: owns threads-1 worker threads for its whole life, started by the
// constructor (which returns once each has made its compressor, on its own
// thread: its memory is in place before the first call) and joined by the
// destructor; each sleeps on its own condition
// variable until a call wakes it, so a call wakes only the workers it uses.
// Compress may be called from any thread; calls are serialised (callMu_,
// held for the whole call; mu_ is taken under it). Per call: no allocation
// (the output comes from the allocator, e.g. a pool) and no page fault of
// our own once the first call has sized the per-thread scratch and the
// per-chunk records.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <latch>
#include <memory>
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
  // The default limit: every core the process may run on, at most 8.
  static unsigned DefaultThreads();

  // threads: the most threads one call uses, the caller's included (0 is 1).
  explicit ParallelCompressor(unsigned threads = DefaultThreads(), Kernel kernel = Kernel::Auto);
  ~ParallelCompressor();
  ParallelCompressor(const ParallelCompressor&) = delete;
  ParallelCompressor& operator=(const ParallelCompressor&) = delete;

  // Same contract, result and errors as CompressLZ4.
  base::Result<base::Buffer> Compress(std::span<const std::byte> input, int64_t elem_size,
                                      int64_t block_size,
                                      const Allocator& allocate = &base::Buffer::Allocate)
      EXCLUDES(callMu_, mu_);

  // How long the caller, after the last call, waited for its output to take
  // the result (a send blocked on a link slower than the compression). The
  // next call's thread count takes it into account, once.
  void NoteOutputWait(std::chrono::steady_clock::duration waited) EXCLUDES(callMu_);

  // "avx2" or "portable": what transposes 16-bit elements.
  std::string_view KernelFor16Bit() const;

  // The limit given to the constructor, and the threads the next call uses.
  unsigned Threads() const { return threads_; }
  unsigned ThreadsNext() const { return active_.load(std::memory_order_relaxed); }

 private:
  // One call's work, published under mu_ to the workers it wakes.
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
  struct alignas(128) Worker {  // lines of its own, as BlockCompressor's
    base::CondVar wake;
    uint64_t go = 0;  // bumped (under mu_) for each call that uses this worker
  };

  // ready: counted down once the worker's compressor is made.
  void Work(std::stop_token stop, size_t index, Kernel kernel, std::latch& ready) EXCLUDES(mu_);
  // Takes, compresses and places chunks of job until none is left.
  void RunChunks(BlockCompressor& c, const Job& job);
  bool Claim(uint32_t tag, size_t chunks, size_t& chunk);
  // Moves done chunks down to their place, in order, unless another thread
  // is at it; the last one placed tells the caller.
  void Place(const Job& job) EXCLUDES(mu_);
  // Sets active_ from the last call's duration and the time since it started.
  void Pace(std::chrono::steady_clock::time_point start) REQUIRES(callMu_, mu_);

  // The caller's; each worker makes its own on its thread, so that no two
  // threads' scratch and LZ4 state share memory they write at every block.
  BlockCompressor compressor_;
  unsigned threads_;
  std::unique_ptr<Worker[]> wake_;  // [i] worker i's; [0] unused

  base::Mutex callMu_;  // one Compress at a time
  base::Mutex mu_ ACQUIRED_AFTER(callMu_);
  base::CondVar placedAll_;  // caller: every chunk is in place
  base::CondVar idle_;       // caller: no worker is inside a call
  Job job_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  bool allPlaced_ GUARDED_BY(mu_) = false;
  // Workers that took a job and are not done with it. The next call resets
  // the shared records below only once it is 0, so a worker that woke late
  // never sees a later call's records with an earlier call's job.
  size_t running_ GUARDED_BY(mu_) = 0;
  bool callerWaiting_ GUARDED_BY(mu_) = false;

  // Per chunk of the current call: kPending until the thread that compressed
  // it stores its length (with kInPlace when it went straight to its place),
  // or kFailed. Reset and grown by a call under mu_ while no worker runs.
  std::unique_ptr<std::atomic<int64_t>[]> written_;
  size_t writtenCapacity_ = 0;
  // Chunks in place, and where the next one goes; written by the placing
  // thread alone (placing_), read by a thread that takes the next chunk.
  std::atomic<size_t> placed_{0};
  std::atomic<size_t> placedEnd_{0};
  std::atomic<bool> placing_{false};
  std::atomic<bool> failed_{false};  // a chunk beyond LZ4's limit
  // Claims of the current call: its tag and the next chunk (Pack in the .cc).
  std::atomic<uint64_t> claims_{0};

  // The pace of the calls (Compress only, under callMu_).
  std::atomic<unsigned> active_{1};
  unsigned lastUsed_ = 1;
  std::chrono::steady_clock::duration lastTook_{};
  std::chrono::steady_clock::time_point lastStart_{};
  std::chrono::steady_clock::duration lastWait_ GUARDED_BY(callMu_){};

  std::vector<std::jthread> workers_;  // last member: joined first
};

}  // namespace bitshuffle
