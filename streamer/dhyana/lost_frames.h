#pragma once
// LostFrames: follows the camera's frame index through one acquisition and
// counts the frames the camera made that never reached the service (a gap
// between two consecutive indices). The index is 32 bits wide and wraps;
// a step back of more than half its range is taken as the camera starting
// its count again, not as four billion lost frames.
//
// Used by the acquisition task alone.
#include <cstdint>
#include <optional>

namespace dhyana {

class LostFrames {
 public:
  // Takes the index of the next frame received; returns the frames lost
  // just before it. The first frame sets the base and loses nothing.
  uint64_t Next(uint32_t index);
  uint64_t Lost() const { return lost_; }

 private:
  std::optional<uint32_t> last_;
  uint64_t lost_ = 0;
};

}  // namespace dhyana
