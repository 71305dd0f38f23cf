#include "streamer/streamer/heartbeat.h"

#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "streamer/streamer/texts.h"

namespace streamer {

base::Result<MultiPartFrames> Heartbeat::MultiPart() {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Keys in byte order, as every JSON object of the stream; nothing here can
  // fail to encode.
  return MultiPartFrames{fmt::format(text::kHeartbeatHeader, now),
                         base::Buffer()};
}

}  // namespace streamer
