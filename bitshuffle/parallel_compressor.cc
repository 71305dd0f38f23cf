#include "bitshuffle/parallel_compressor.h"

#include <algorithm>
#include <cstring>
#include <latch>

#include "base/cores.h"
#include "base/frame_thread.h"

namespace bitshuffle {

namespace {

using Clock = std::chrono::steady_clock;

// Input per chunk: small enough that the threads share a frame evenly and a
// thread whose core is taken holds back little, large enough that claiming
// one costs nothing beside its compression.
constexpr size_t kChunkBytes = 64 * 1024;

// Beyond this many threads a frame took no less time on a 15-core machine:
// memory, not cores, bounds it (compress_bench's scaling).
constexpr unsigned kUsefulThreads = 8;

// The share of the time between calls that compression may take; and a gap
// between calls beyond which they are no longer paced (a new acquisition).
constexpr double kShare = 0.5;
constexpr double kDownShare = 0.7;  // of kShare, for one thread fewer
constexpr auto kUnpaced = std::chrono::seconds(1);
// After a wait for the output: the share of the time between calls left
// free of compression, against the jitter of the link.
constexpr double kHeadroom = 0.1;

// written_: not yet done, a chunk beyond LZ4's limit, and the bit of a chunk
// written straight to its place.
constexpr int64_t kPending = -2;
constexpr int64_t kFailed = -1;
constexpr int64_t kInPlace = int64_t{1} << 62;

// claims_: 24 bits of the call's tag, 40 bits for the next chunk.
constexpr int kIndexBits = 40;
constexpr uint64_t kIndexMask = (uint64_t{1} << kIndexBits) - 1;
constexpr uint32_t kTagMask = (uint32_t{1} << 24) - 1;

constexpr uint64_t Pack(uint32_t tag, uint64_t next) {
  return (uint64_t{tag} << kIndexBits) | next;
}
constexpr uint32_t TagOf(uint64_t c) { return static_cast<uint32_t>(c >> kIndexBits); }
constexpr size_t NextOf(uint64_t c) { return c & kIndexMask; }

}  // namespace

unsigned ParallelCompressor::DefaultThreads() {
  return std::clamp(base::UsableCores(), 1U, kUsefulThreads);
}

ParallelCompressor::ParallelCompressor(unsigned threads, Kernel kernel)
    : compressor_(kernel), threads_(std::max(1U, threads)) {
  const size_t n = threads_;
  wake_ = std::make_unique<Worker[]>(n);
  workers_.reserve(n - 1);
  // Each worker's memory is in place when the constructor returns.
  std::latch ready(static_cast<std::ptrdiff_t>(n - 1));
  for (size_t i = 1; i < n; ++i) {
    workers_.emplace_back(
        [this, i, kernel, &ready](std::stop_token stop) { Work(stop, i, kernel, ready); });
  }
  ready.wait();
}

ParallelCompressor::~ParallelCompressor() {
  for (auto& w : workers_) w.request_stop();  // each stop wakes its worker's wait
  workers_.clear();                           // joins
}

std::string_view ParallelCompressor::KernelFor16Bit() const {
  return compressor_.Kernel16();
}

bool ParallelCompressor::Claim(uint32_t tag, size_t chunks, size_t& chunk) {
  uint64_t cur = claims_.load(std::memory_order_acquire);
  for (;;) {
    if (TagOf(cur) != tag || NextOf(cur) >= chunks) return false;
    if (claims_.compare_exchange_weak(cur, Pack(tag, NextOf(cur) + 1),
                                      std::memory_order_acq_rel)) {
      chunk = NextOf(cur);
      return true;
    }
  }
}

void ParallelCompressor::RunChunks(BlockCompressor& c, const Job& job) {
  size_t chunk = 0;
  while (Claim(job.tag, job.chunks, chunk)) {
    // Every chunk before this one is in place: this one's place is known and
    // nobody moves anything until it is done.
    const bool inPlace = placed_.load(std::memory_order_acquire) == chunk;
    std::byte* out = job.out + (inPlace ? placedEnd_.load(std::memory_order_relaxed)
                                        : chunk * job.chunkBound);
    const size_t first = chunk * job.chunkElements;
    const size_t elements = std::min(job.chunkElements, job.elements - first);
    const int64_t w =
        c.Compress(job.in + first * job.elemSize, elements, job.elemSize, job.blockSize, out);
    written_[chunk].store(w < 0 ? kFailed : (inPlace ? w | kInPlace : w));
    Place(job);
  }
}

// The placing thread moves chunk after chunk down to the end of what is in
// place: every chunk starts at or above its place and ends below the next
// one's start, so a move never reaches a chunk not yet moved. A thread that
// finds another placing leaves its chunk to it: that one looks again after
// it lets go (the flag and the records are sequentially consistent, so one of
// the two sees the other's chunk).
void ParallelCompressor::Place(const Job& job) {
  for (;;) {
    if (placing_.exchange(true)) return;
    size_t p = placed_.load(std::memory_order_relaxed);
    size_t end = placedEnd_.load(std::memory_order_relaxed);
    while (p < job.chunks) {
      const int64_t w = written_[p].load();
      if (w == kPending) break;
      size_t len = 0;
      if (w == kFailed) {
        failed_.store(true, std::memory_order_relaxed);
      } else {
        len = static_cast<size_t>(w & ~kInPlace);
        if ((w & kInPlace) == 0) std::memmove(job.out + end, job.out + p * job.chunkBound, len);
      }
      end += len;
      ++p;
      placedEnd_.store(end, std::memory_order_relaxed);
      placed_.store(p, std::memory_order_release);
    }
    placing_.store(false);
    if (p == job.chunks) {
      {
        base::MutexLock lock(mu_);
        allPlaced_ = true;
      }
      placedAll_.NotifyOne();
      return;
    }
    if (written_[p].load() == kPending) return;
  }
}

void ParallelCompressor::Work(std::stop_token stop, size_t index, Kernel kernel,
                              std::latch& ready) {
  (void)base::BecomeFrameThread("compress");
  BlockCompressor compressor(kernel);
  ready.count_down();
  Worker& me = wake_[index];
  uint64_t seen = 0;
  base::MutexLock lock(mu_);
  while (true) {
    if (!me.wake.Wait(mu_, stop, [&]() REQUIRES(mu_) { return me.go != seen; })) return;
    seen = me.go;
    // The latest call's job: one that woke this worker late finds its chunks
    // taken, or the call after it, which it then helps with.
    const Job job = job_;
    ++running_;
    lock.Unlock();
    RunChunks(compressor, job);
    lock.Lock();
    if (--running_ == 0 && callerWaiting_) idle_.NotifyOne();
  }
}

void ParallelCompressor::Pace(Clock::time_point start) {
  const auto since = start - lastStart_;
  lastStart_ = start;
  const unsigned limit = Threads();
  unsigned next = lastUsed_;
  if (since > kUnpaced) {
    next = 1;
  } else {
    // Wall time: on a busy computer a thread's turn on a core comes late,
    // and one more thread, taking what it gets to, makes up for it. One step
    // at a time either way, and down only where one thread fewer would still
    // leave room: a pace that wavers does not make the count swing.
    const double took = std::chrono::duration<double>(lastTook_).count();
    const double interval = std::chrono::duration<double>(since).count();
    const double room = kShare * interval;
    // A wait for the output after the last call was time that compression
    // could have had at the same rate, the link's.
    const double waited = std::chrono::duration<double>(lastWait_).count();
    const double linkRoom = waited > 0 ? took + waited - kHeadroom * interval : 0.0;
    if (took > std::max(room, linkRoom)) {
      ++next;
    } else if (next > 1) {
      const double fewer = took * next / (next - 1);
      if (fewer < kDownShare * room || (linkRoom > room && fewer < linkRoom)) --next;
    }
  }
  lastWait_ = {};
  active_.store(std::clamp(next, 1U, limit), std::memory_order_relaxed);
}

void ParallelCompressor::NoteOutputWait(Clock::duration waited) {
  base::MutexLock call(callMu_);
  lastWait_ = waited;
}

base::Result<base::Buffer> ParallelCompressor::Compress(std::span<const std::byte> input,
                                                        int64_t elem_size, int64_t block_size,
                                                        const Allocator& allocate) {
  // The refusals (e.g. a block size that is not a multiple of 8) are the
  // single call's.
  if (input.empty() || elem_size < 1 || block_size < 0 || block_size % 8 != 0) {
    return CompressLZ4(input, elem_size, block_size, allocate);
  }
  const auto esize = static_cast<size_t>(elem_size);
  const size_t elements = input.size() / esize;
  const size_t block = block_size == 0 ? DefaultBlockSize(esize)
                                       : static_cast<size_t>(block_size);
  const size_t chunkBlocks = std::max<size_t>(1, kChunkBytes / (block * esize));
  const size_t chunkElements = chunkBlocks * block;
  const size_t chunks = (elements + chunkElements - 1) / chunkElements;
  if (elements == 0 || chunks > kIndexMask) {
    return CompressLZ4(input, elem_size, block_size, allocate);
  }

  base::MutexLock call(callMu_);
  const auto start = Clock::now();
  const int64_t total = CompressBound(elements, esize, block);
  base::Buffer out = AllocateWorkArea(allocate, WorkAreaBytes(input.size(), total));

  Job job;
  job.in = input.data();
  job.out = out.data();
  job.elemSize = esize;
  job.blockSize = block;
  job.elements = elements;
  job.chunkElements = chunkElements;
  job.chunkBound = static_cast<size_t>(CompressBound(chunkElements, esize, block));
  job.chunks = chunks;
  unsigned used = 1;
  {
    base::MutexLock lock(mu_);
    // A worker still inside the last call (woken late, finding nothing
    // left) leaves before the records are reset.
    callerWaiting_ = true;
    idle_.Wait(mu_, [&]() REQUIRES(mu_) { return running_ == 0; });
    callerWaiting_ = false;
    Pace(start);
    used = static_cast<unsigned>(std::min<size_t>(ThreadsNext(), chunks));
    lastUsed_ = used;
    job.tag = static_cast<uint32_t>(++generation_) & kTagMask;
    job_ = job;
    if (chunks > writtenCapacity_) {
      written_ = std::make_unique<std::atomic<int64_t>[]>(chunks);
      writtenCapacity_ = chunks;
    }
    for (size_t c = 0; c < chunks; ++c) written_[c].store(kPending, std::memory_order_relaxed);
    placed_.store(0, std::memory_order_relaxed);
    placedEnd_.store(0, std::memory_order_relaxed);
    placing_.store(false, std::memory_order_relaxed);
    failed_.store(false, std::memory_order_relaxed);
    allPlaced_ = false;
    claims_.store(Pack(job.tag, 0), std::memory_order_release);
    for (unsigned i = 1; i < used; ++i) ++wake_[i].go;
  }
  for (unsigned i = 1; i < used; ++i) wake_[i].wake.NotifyOne();

  RunChunks(compressor_, job);
  {
    base::MutexLock lock(mu_);
    placedAll_.Wait(mu_, [&]() REQUIRES(mu_) { return allPlaced_; });
  }
  lastTook_ = Clock::now() - start;

  // Only a block beyond LZ4's limit fails a chunk: the single call reports it.
  if (failed_.load(std::memory_order_relaxed)) {
    return CompressLZ4(input, elem_size, block_size, allocate);
  }
  auto size = CheckWritten(static_cast<int64_t>(placedEnd_.load(std::memory_order_relaxed)),
                           input.size());
  if (!size) return base::Fail(size.error());
  out.resize(*size);
  return out;
}

}  // namespace bitshuffle
