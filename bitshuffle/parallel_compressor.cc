#include "bitshuffle/parallel_compressor.h"

#include <algorithm>
#include <cstring>


namespace bitshuffle {

namespace {

// Input per chunk: small enough that the cores share a frame evenly, large
// enough that claiming one costs nothing beside its compression.
constexpr size_t kChunkBytes = 64 * 1024;

// claims_: 24 bits of the call's tag, 20 bits each for the next chunk from
// the front and one past the next from the back.
constexpr int kIndexBits = 20;
constexpr uint64_t kIndexMask = (uint64_t{1} << kIndexBits) - 1;
constexpr uint32_t kTagMask = (uint32_t{1} << 24) - 1;

constexpr uint64_t Pack(uint32_t tag, uint64_t front, uint64_t back) {
  return (uint64_t{tag} << (2 * kIndexBits)) | (front << kIndexBits) | back;
}
constexpr uint32_t TagOf(uint64_t c) { return static_cast<uint32_t>(c >> (2 * kIndexBits)); }
constexpr size_t FrontOf(uint64_t c) { return (c >> kIndexBits) & kIndexMask; }
constexpr size_t BackOf(uint64_t c) { return c & kIndexMask; }

}  // namespace

ParallelCompressor::ParallelCompressor(unsigned threads, Kernel kernel) {
  const size_t n = std::max(1U, threads);
  compressors_.reserve(n);
  for (size_t i = 0; i < n; ++i) compressors_.emplace_back(kernel);
  workers_.reserve(n - 1);
  for (size_t i = 1; i < n; ++i) {
    workers_.emplace_back([this, i](std::stop_token stop) { Work(stop, i); });
  }
}

ParallelCompressor::~ParallelCompressor() {
  for (auto& w : workers_) w.request_stop();
  wake_.NotifyAll();
  workers_.clear();  // joins
}

std::string_view ParallelCompressor::KernelFor16Bit() const {
  return compressors_[0].Kernel16();
}

bool ParallelCompressor::ClaimFront(uint32_t tag, size_t& chunk) {
  uint64_t cur = claims_.load(std::memory_order_acquire);
  for (;;) {
    if (TagOf(cur) != tag || FrontOf(cur) >= BackOf(cur)) return false;
    if (claims_.compare_exchange_weak(cur, Pack(tag, FrontOf(cur) + 1, BackOf(cur)),
                                      std::memory_order_acq_rel)) {
      chunk = FrontOf(cur);
      return true;
    }
  }
}

bool ParallelCompressor::ClaimBack(uint32_t tag, size_t& chunk) {
  uint64_t cur = claims_.load(std::memory_order_acquire);
  for (;;) {
    if (TagOf(cur) != tag || FrontOf(cur) >= BackOf(cur)) return false;
    if (claims_.compare_exchange_weak(cur, Pack(tag, FrontOf(cur), BackOf(cur) - 1),
                                      std::memory_order_acq_rel)) {
      chunk = BackOf(cur) - 1;
      return true;
    }
  }
}

int64_t ParallelCompressor::RunChunk(BlockCompressor& c, const Job& job, size_t chunk,
                                     std::byte* out) const {
  const size_t first = chunk * job.chunkElements;
  const size_t elements = std::min(job.chunkElements, job.elements - first);
  return c.Compress(job.in + first * job.elemSize, elements, job.elemSize, job.blockSize, out);
}

void ParallelCompressor::Work(std::stop_token stop, size_t index) {
  BlockCompressor& compressor = compressors_[index];
  uint64_t seen = 0;
  base::MutexLock lock(mu_);
  while (true) {
    if (!wake_.Wait(mu_, stop, [&]() REQUIRES(mu_) { return generation_ != seen; })) return;
    seen = generation_;
    const Job job = job_;
    lock.Unlock();
    // A worker that wakes late finds the claims gone, or tagged for a later
    // call (it then wakes again for that one at once).
    size_t chunk = 0;
    while (ClaimBack(job.tag, chunk)) {
      written_[chunk] = RunChunk(compressor, job, chunk, job.out + chunk * job.chunkBound);
      base::MutexLock guard(mu_);
      ++workerChunksDone_;
      if (callerWaiting_) done_.NotifyOne();
    }
    lock.Lock();
  }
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
  const bool wake = chunks > 1 && !workers_.empty();
  {
    base::MutexLock guard(mu_);
    job.tag = static_cast<uint32_t>(++generation_) & kTagMask;
    job_ = job;
    written_.resize(chunks);  // keeps its capacity: no allocation in steady state
    workerChunksDone_ = 0;
    claims_.store(Pack(job.tag, 0, chunks), std::memory_order_release);
  }
  if (wake) wake_.NotifyAll();

  // Our chunks come from the front, in order: each goes right after the last.
  std::byte* cursor = out.data();
  size_t mine = 0;
  bool failed = false;
  size_t chunk = 0;
  while (ClaimFront(job.tag, chunk)) {
    const int64_t w = RunChunk(compressors_[0], job, chunk, cursor);
    written_[chunk] = w;
    if (w < 0) {
      failed = true;
    } else {
      cursor += w;
    }
    ++mine;
  }
  {
    base::MutexLock lock(mu_);
    callerWaiting_ = true;
    done_.Wait(mu_, [&]() REQUIRES(mu_) { return workerChunksDone_ == chunks - mine; });
    callerWaiting_ = false;
  }

  // The workers' chunks, in order, down to where they belong: every chunk
  // starts at or above its final place and ends below the next one's start.
  for (size_t c = mine; c < chunks && !failed; ++c) {
    if (written_[c] < 0) {
      failed = true;
      break;
    }
    std::memmove(cursor, out.data() + c * job.chunkBound, static_cast<size_t>(written_[c]));
    cursor += written_[c];
  }
  // Only a block beyond LZ4's limit fails a chunk: the single call reports it.
  if (failed) return CompressLZ4(input, elem_size, block_size, allocate);

  auto size = CheckWritten(cursor - out.data(), input.size());
  if (!size) return base::Fail(size.error());
  out.resize(*size);
  return out;
}

}  // namespace bitshuffle
