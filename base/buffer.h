#pragma once
// Buffer: a move-only block of bytes with a pluggable release. It is how a
// frame travels from the camera copy to ZeroMQ without a second copy: the
// owner can hand the memory over to a C API together with the function that
// frees it (Release), e.g. zmq_msg_init_data.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace base {

class Buffer {
 public:
  // Frees (or recycles) memory handed out by an allocator; may run on any thread.
  using FreeFn = void (*)(void* data, void* hint);

  Buffer() = default;
  // Takes ownership of [data, data+capacity); free(data, hint) gives it back.
  Buffer(std::byte* data, size_t capacity, FreeFn free, void* hint);
  // Plain heap memory of the given size (uninitialised).
  static Buffer Allocate(size_t size);
  // A heap copy of the bytes.
  static Buffer CopyOf(std::span<const std::byte> bytes);

  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();

  std::byte* data() { return data_; }
  const std::byte* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::span<std::byte> span() { return {data_, size_}; }
  std::span<const std::byte> span() const { return {data_, size_}; }

  // Sets the visible length; must not exceed capacity.
  void resize(size_t size);

  // Hands the memory over: the caller must later call free(data, hint).
  struct Released {
    std::byte* data;
    size_t size;
    FreeFn free;
    void* hint;
  };
  Released Release();

 private:
  void Reset();
  std::byte* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  FreeFn free_ = nullptr;
  void* hint_ = nullptr;
};

}  // namespace base
