#pragma once
// Bitshuffle-LZ4 compression of frame payloads, in the stream format of the
// bitshuffle library (its bshuf_compress_lz4), written by our own block loop
// (block_compressor.h) over liblz4. Stateless; safe to call from any number
// of threads at once.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "base/buffer.h"
#include "base/error.h"

namespace bitshuffle {

// Hands out the memory the compressed bytes are written into (e.g. a pool).
using Allocator = std::function<base::Buffer(size_t)>;

// Compresses floor(input.size() / elem_size) elements of elem_size bytes with
// the library's blocked bitshuffle-LZ4 scheme. block_size is in elements, 0
// takes the library's default (DefaultBlockSize). The result holds exactly
// the library's stream (no header of ours) and is owned by the caller;
// trailing bytes that do not make a whole element are left out. The input is
// never modified.
//
// Errors: an empty input, an element size below 1 or a negative block size
// are refused; a block size that is not a multiple of 8 gives "Error -81"
// (the library's code, attached), a block beyond LZ4's limit "Error -1"; a
// stream of 2^31 bytes or more gives "Not all data could be shuffled (...)".
// If the output memory cannot be allocated the process ends with a message
// on stderr.
base::Result<base::Buffer> CompressLZ4(std::span<const std::byte> input, int64_t elem_size,
                                       int64_t block_size,
                                       const Allocator& allocate = &base::Buffer::Allocate);

// A stream's length (or negative code) for an input of inputBytes, or the
// error CompressLZ4 reports for it.
base::Result<size_t> CheckWritten(int64_t written, size_t inputBytes);

// The output area for inputBytes: 1.1 times the input, or the stream's worst
// case (bound, from CompressBound) when that is larger. The same for every
// caller, so pooled blocks fit all of them.
size_t WorkAreaBytes(size_t inputBytes, int64_t bound);

// At least bytes from allocate; ends the process when there are none.
base::Buffer AllocateWorkArea(const Allocator& allocate, size_t bytes);

}  // namespace bitshuffle
