#pragma once
// The bitshuffle C library's entry points that the tests and benchmarks
// compare our streams with (Debian's, never linked by the service: link the
// bshuf_reference target). The library ships without a header (Debian
// builds it into its HDF5 filter plugin), so we declare them ourselves.
// Sizes are in elements; results are byte counts, or negative library error
// codes.
#include <cstddef>
#include <cstdint>

extern "C" {
// Worst-case number of bytes bshuf_compress_lz4 may write.
int64_t bshuf_compress_lz4_bound(size_t size, size_t elem_size, size_t block_size);
// Compresses size elements of elem_size bytes; returns the bytes written to out.
int64_t bshuf_compress_lz4(const void* in, void* out, size_t size, size_t elem_size,
                           size_t block_size);
// The block size, in elements, that a block size of 0 stands for.
size_t bshuf_default_block_size(size_t elem_size);
// The bit transpose of one block, as bshuf_compress_lz4 applies it; size is a
// multiple of 8. Returns the bytes processed, or a negative library code.
int64_t bshuf_trans_bit_elem(const void* in, void* out, size_t size, size_t elem_size);
// Decompresses into size elements; returns the bytes consumed from in.
int64_t bshuf_decompress_lz4(const void* in, void* out, size_t size, size_t elem_size,
                             size_t block_size);
}
