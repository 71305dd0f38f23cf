#include "streamer/monitor/preview_store.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <new>
#include <stdexcept>
#include <utility>

namespace monitor {

namespace {
static_assert(std::endian::native == std::endian::little,
              "frames are little-endian 16-bit pixels, copied as they are");

int64_t Nanos(PreviewStore::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
}  // namespace

bool PreviewStore::Wanted(Clock::time_point now, bool always) const {
  if (always) return true;
  const int64_t t = Nanos(now);
  const int64_t wanted = lastWanted_.load(std::memory_order_relaxed);
  const int64_t captured = lastCapture_.load(std::memory_order_relaxed);
  // Someone watches (asked recently), and the last copy is old enough. Not
  // only after a request since the last copy: a viewer who asks again after
  // a quiet stretch must find the frame that came in it, not one before.
  return t - wanted <= std::chrono::nanoseconds(kWantedFor).count() &&
         t - captured >= std::chrono::nanoseconds(kMinInterval).count();
}

void PreviewStore::Capture(const FrameInfo& info, uint32_t width, uint32_t height,
                           uint32_t pixelBytes, std::span<const std::byte> raw,
                           Clock::time_point now) {
  const size_t n = size_t{width} * height;
  if (n == 0 || (pixelBytes != 1 && pixelBytes != 2) || raw.size() != n * pixelBytes) return;
  lastCapture_.store(Nanos(now), std::memory_order_relaxed);

  Pixels pixels;
  {
    base::MutexLock lock(mu_);
    // Nobody else can reach retired_: when it is the last reference, no
    // reader holds the frame and its memory is free to reuse.
    if (retired_ && retired_.use_count() == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);  // after the readers' last use
      pixels = std::move(*retired_).TakePixels();
    } else if (!spares_.empty()) {
      pixels = std::move(spares_.back());
      spares_.pop_back();
    }
    retired_.reset();
  }
  pixels.resize(n);
  if (pixelBytes == 2) {
    std::memcpy(pixels.data(), raw.data(), raw.size());
  } else {
    std::transform(raw.begin(), raw.end(), pixels.begin(),
                   [](std::byte b) { return static_cast<uint16_t>(b); });
  }
  auto frame = std::make_shared<PreviewFrame>(info, width, height, std::move(pixels), pixelBytes);

  base::MutexLock lock(mu_);
  retired_ = std::exchange(latest_, std::move(frame));
}

void PreviewStore::Reserve(size_t pixels) {
  constexpr size_t kReady = 2;  // memory for a capture and for the one after it
  const auto fits = [&](const Pixels& p) { return p.capacity() >= pixels; };
  std::vector<Pixels> tooSmall;  // freed after the lock is released
  size_t missing = 0;
  {
    base::MutexLock lock(mu_);
    // The frames the store holds are recycled by the captures after the next.
    size_t ready = (latest_ && fits(latest_->Pixels())) + (retired_ && fits(retired_->Pixels()));
    const auto small = std::stable_partition(spares_.begin(), spares_.end(), fits);
    std::move(small, spares_.end(), std::back_inserter(tooSmall));
    spares_.erase(small, spares_.end());
    ready += spares_.size();
    missing = ready < kReady ? kReady - ready : 0;
  }
  for (; missing > 0; --missing) {
    try {
      Pixels memory(pixels);  // zero-filled: every page touched here
      base::MutexLock lock(mu_);
      spares_.push_back(std::move(memory));
    } catch (const std::bad_alloc&) {
      return;  // the captures then allocate as they go
    } catch (const std::length_error&) {
      return;
    }
  }
}

std::shared_ptr<const PreviewFrame> PreviewStore::Latest(Clock::time_point now) {
  lastWanted_.store(Nanos(now), std::memory_order_relaxed);
  base::MutexLock lock(mu_);
  return latest_;
}

}  // namespace monitor
