#include "bitshuffle/parallel_compressor.h"

#include <algorithm>
#include <cstring>

#include "bitshuffle/bshuf.h"

namespace bitshuffle {

ParallelCompressor::ParallelCompressor(unsigned threads) {
  const size_t n = std::max(1U, threads);
  parts_.resize(n);
  workers_.reserve(n - 1);
  for (size_t i = 1; i < n; ++i) {
    workers_.emplace_back([this, i](std::stop_token stop) { Work(stop, i); });
  }
}

ParallelCompressor::~ParallelCompressor() {
  for (auto& w : workers_) w.request_stop();
  wake_.notify_all();
  workers_.clear();  // joins
}

void ParallelCompressor::RunPart(Part& part) const {
  part.written = part.elements == 0
                     ? 0
                     : bshuf_compress_lz4(part.in, part.out, part.elements, elemSize_, blockSize_);
}

void ParallelCompressor::Work(std::stop_token stop, size_t index) {
  uint64_t seen = 0;
  std::unique_lock lock(mu_);
  while (true) {
    if (!wake_.wait(lock, stop, [&] { return generation_ != seen; })) return;
    seen = generation_;
    Part part = parts_[index];
    lock.unlock();
    RunPart(part);
    lock.lock();
    parts_[index].written = part.written;
    if (--pending_ == 0) done_.notify_one();
  }
}

base::Result<base::Buffer> ParallelCompressor::Compress(std::span<const std::byte> input,
                                                        int64_t elem_size, int64_t block_size,
                                                        const Allocator& allocate) {
  const size_t threads = parts_.size();
  // Everything but the plain large case goes through the single call, which
  // also owns the refusals and the library's own errors (e.g. a block size
  // that is not a multiple of 8).
  if (threads == 1 || input.empty() || elem_size < 1 || block_size < 0 || block_size % 8 != 0) {
    return CompressLZ4(input, elem_size, block_size, allocate);
  }
  const auto esize = static_cast<size_t>(elem_size);
  const size_t block = block_size == 0 ? bshuf_default_block_size(esize)
                                       : static_cast<size_t>(block_size);
  const size_t elements = input.size() / esize;
  const size_t fullBlocks = elements / block;
  if (fullBlocks < 2 * threads) return CompressLZ4(input, elem_size, block_size, allocate);

  std::lock_guard call(callMu_);
  std::unique_lock lock(mu_);
  elemSize_ = esize;
  blockSize_ = block;

  // Part i takes an equal share of the whole blocks; the last part also takes
  // the tail that does not fill a block.
  size_t start = 0;
  size_t area = 0;
  for (size_t i = 0; i < threads; ++i) {
    const size_t endBlock = fullBlocks * (i + 1) / threads;
    const size_t end = i + 1 == threads ? elements : endBlock * block;
    Part& p = parts_[i];
    p.in = input.data() + start * esize;
    p.elements = end - start;
    p.bound = static_cast<size_t>(bshuf_compress_lz4_bound(p.elements, esize, block));
    area += p.bound;
    start = end;
  }
  // Same area as the single call, so pooled blocks fit either way.
  area = std::max(area, static_cast<size_t>(static_cast<double>(input.size()) * 1.1));
  base::Buffer out = allocate(area);
  size_t offset = 0;
  for (Part& p : parts_) {
    p.out = out.data() + offset;
    offset += p.bound;
  }

  pending_ = threads - 1;
  ++generation_;
  lock.unlock();
  wake_.notify_all();
  RunPart(parts_[0]);
  lock.lock();
  done_.wait(lock, [&] { return pending_ == 0; });

  // Close the gaps between the parts; a failing part reports like the single call.
  // The gaps are small (a part's bound less its stream), so only the later
  // parts' compressed bytes move, once.
  int64_t written = 0;
  for (const Part& p : parts_) {
    if (p.written < 0) written = p.written;
    if (written < 0) break;
    std::byte* to = out.data() + written;
    if (p.out != to) std::memmove(to, p.out, static_cast<size_t>(p.written));
    written += p.written;
  }
  auto size = CheckWritten(written, input.size());
  if (!size) return base::Fail(size.error());
  out.resize(*size);
  return out;
}

}  // namespace bitshuffle
