#pragma once
// Draws choices and values from a fuzz input, front to back; an exhausted
// input gives zeros and empty strings, so every input maps to one value.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace fuzz {

class ByteSource {
 public:
  ByteSource(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

  uint64_t Bits(size_t bytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes && p_ < end_; ++i) v = (v << 8) | *p_++;
    return v;
  }
  // An integer in [0, n).
  unsigned Below(unsigned n) { return static_cast<unsigned>(Bits(1) % n); }
  // Up to max bytes, ended early by a byte that follows a backslash.
  std::string String(size_t max) {
    std::string s;
    while (s.size() < max && p_ < end_) {
      const char c = static_cast<char>(*p_++);
      if (c == '\\') {
        if (p_ == end_ || *p_ == '\\') {
          if (p_ != end_) ++p_;
          break;
        }
      }
      s.push_back(c);
    }
    return s;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace fuzz
