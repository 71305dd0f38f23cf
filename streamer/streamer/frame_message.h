#pragma once
// FrameMessage: a frame message (header plus the frame's bytes) or the close
// message that ends an acquisition (empty header fields, no payload); the
// stream message ZmqFrameOutput sends for an acquisition.
//
// The header is rendered as compact JSON with its members in this order:
// frame_number, image_meta, receiver_config, detector_config. The message
// shares the configurations it carries (no copy) and owns its payload.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/buffer.h"
#include "base/error.h"
#include "streamer/streamer/quorvel_message.h"
#include "streamer/types/detector_config.h"

namespace streamer {

// image_meta. Its members are written in ascending key order: compression
// ("none", always), dtype, height, lz4_compression, timestamp, width. The
// shape is the frame's own, as the camera described it.
struct ImageMeta {
  bool LZ4Compression = false;  // true exactly when the payload is bitshuffle-LZ4
  int64_t Timestamp = 0;        // whole microseconds since 1970-01-01 UTC
  uint32_t Width = 0;
  uint32_t Height = 0;
  std::string_view Dtype = "uint16";  // the pixel type ("uint8", "uint16"); a literal
};

struct FrameMessageMeta {
  int64_t FrameNumber = 0;  // from 1 within an acquisition; 0 in the close message
  std::optional<streamer::ImageMeta> ImageMeta;                     // absent: null
  std::shared_ptr<const types::ReceiverConfig> ReceiverConfig;    // absent: null
  std::shared_ptr<const types::DetectorConfig> DetectorConfig;    // absent: {}
};

class FrameMessage final : public QuorvelMessage {
 public:
  FrameMessageMeta Meta;
  base::Buffer Data;

  // The header as JSON; fails with "could not build Quorvel message: ..."
  // when a value cannot be written (NaN, infinities).
  base::Result<std::string> Header() const;
  // The header and the payload, which is moved out of the message.
  base::Result<MultiPartFrames> MultiPart() override;
};

}  // namespace streamer
