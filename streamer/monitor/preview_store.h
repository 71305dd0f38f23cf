#pragma once
// PreviewStore: the latest frame kept for the preview routes, and the rule
// that keeps the frame path's share of it small.
//
// The acquisition task asks Wanted for every frame (two relaxed atomic loads
// and a clock read); only when someone asked for a preview within kWantedFor
// and the last copy is at least kMinInterval old, or when the frame opens or
// ends an acquisition, does it Capture: one copy of the raw pixels into
// memory the store recycles. So while someone watches the frame path copies
// at most ten frames a second, and none once nobody has asked for
// kWantedFor; a preview shows the newest frame, or one at most kMinInterval
// older than it at high frame rates. Everything else (statistics, binning,
// PNG) happens in the HTTP handlers, on the frame the store hands out.
//
// Threads: Wanted and Capture from the acquisition task (one at a time);
// Latest and Reserve from any thread. mu_ is held only to swap and move
// pointers, never while allocating, copying, computing or freeing pixels.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "base/mutex.h"
#include "streamer/monitor/preview_frame.h"

namespace monitor {

class PreviewStore {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kMinInterval = std::chrono::milliseconds(100);
  static constexpr auto kWantedFor = std::chrono::seconds(5);

  // Whether the frame path should Capture a frame arriving now; always
  // forces it: for the first frame of an acquisition, so that every
  // acquisition with frames leaves one behind, and for the last one of a
  // counted acquisition, so that the preview of a finished run is its end.
  bool Wanted(Clock::time_point now, bool always = false) const;

  // Copies a frame of width * height little-endian pixels of pixelBytes
  // bytes (1 or 2; 8-bit ones are widened to 16 bits, values unchanged) and
  // makes it the latest. A frame whose size does not match, or of another
  // pixel size, is ignored.
  void Capture(const FrameInfo& info, uint32_t width, uint32_t height, uint32_t pixelBytes,
               std::span<const std::byte> raw, Clock::time_point now) EXCLUDES(mu_);

  // Makes pixel memory for the next two captures of `pixels` pixels ready
  // (allocated and touched), so that the frame path's copies do not stall
  // on page faults; for the start of an acquisition, off the frame path.
  // Counts the frames the store holds, so repeated calls add nothing once
  // the store has its memory. Never throws: where memory runs out it stops,
  // and captures allocate as they go.
  void Reserve(size_t pixels) EXCLUDES(mu_);

  // The latest frame, null before the first; counts as a request for
  // previews (see Wanted).
  std::shared_ptr<const PreviewFrame> Latest(Clock::time_point now) EXCLUDES(mu_);

 private:
  std::atomic<int64_t> lastWanted_{INT64_MIN / 2};   // ns since the clock's epoch
  std::atomic<int64_t> lastCapture_{INT64_MIN / 2};  // ns since the clock's epoch

  base::Mutex mu_;  // a leaf
  std::shared_ptr<PreviewFrame> latest_ GUARDED_BY(mu_);
  // The one before; its memory is reused once unread.
  std::shared_ptr<PreviewFrame> retired_ GUARDED_BY(mu_);
  std::vector<Pixels> spares_ GUARDED_BY(mu_);  // memory for the next captures
};

}  // namespace monitor
