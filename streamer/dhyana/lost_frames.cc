#include "streamer/dhyana/lost_frames.h"

namespace dhyana {

uint64_t LostFrames::Next(uint32_t index) {
  std::optional<uint32_t> last = last_;
  last_ = index;
  if (!last) return 0;
  const uint32_t step = index - *last;  // modulo 2^32: a wrap is a step forward
  if (step == 0 || step > UINT32_MAX / 2) return 0;  // repeated, or the count began again
  lost_ += step - 1;
  return step - 1;
}

}  // namespace dhyana
