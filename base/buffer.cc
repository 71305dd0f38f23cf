/*
 * Manages one owned memory block through a pointer, a visible length, a capacity and a release
 * function with its hint. Moves and Release clear the source, so one owner is left to free the
 * block; Reset does that freeing for both the destructor and move assignment.
 */
#include "base/buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace base {

namespace {
void FreeHeap(void* data, void*) { std::free(data); }
}  // namespace

Buffer::Buffer(std::byte* data, size_t capacity, FreeFn free, void* hint)
    : data_(data), size_(capacity), capacity_(capacity), free_(free), hint_(hint) {}

Buffer Buffer::Allocate(size_t size) {
  // malloc(0) may return null, which would look like exhaustion, so an empty request asks for one
  // byte while size and capacity stay 0.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return Buffer(static_cast<std::byte*>(p), size, &FreeHeap, nullptr);
}

Buffer Buffer::CopyOf(std::span<const std::byte> bytes) {
  Buffer b = Allocate(bytes.size());
  // An empty span may carry a null pointer, which memcpy must not receive even for zero bytes.
  if (!bytes.empty()) std::memcpy(b.data(), bytes.data(), bytes.size());
  return b;
}

Buffer::Buffer(Buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      free_(std::exchange(other.free_, nullptr)),
      hint_(std::exchange(other.hint_, nullptr)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  // Without this test, self-assignment would free the block in Reset.
  if (this != &other) {
    Reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    free_ = std::exchange(other.free_, nullptr);
    hint_ = std::exchange(other.hint_, nullptr);
  }
  return *this;
}

Buffer::~Buffer() { Reset(); }

void Buffer::Reset() {
  if (data_ != nullptr && free_ != nullptr) free_(data_, hint_);
  data_ = nullptr;
  size_ = capacity_ = 0;
  free_ = nullptr;
  hint_ = nullptr;
}

void Buffer::resize(size_t size) {
  if (size > capacity_) throw std::length_error("Buffer::resize beyond capacity");
  size_ = size;
}

Buffer::Released Buffer::Release() {
  Released r{data_, size_, free_, hint_};
  data_ = nullptr;
  size_ = capacity_ = 0;
  free_ = nullptr;
  hint_ = nullptr;
  return r;
}

}  // namespace base
