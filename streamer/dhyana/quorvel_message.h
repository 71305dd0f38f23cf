#pragma once
// quorvelMessage: a frame message (header plus the frame's bytes) or the close
// message that ends an acquisition (empty header fields, no payload).
//
// The header is rendered as compact JSON with its members in this order:
// frame_number, image_meta, receiver_config, detector_config. The message
// shares the configurations it carries (no copy) and owns its payload.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/buffer.h"
#include "base/error.h"
#include "streamer/dhyana/dhyanasdk/dhyana_sdk.h"
#include "streamer/streamer/quorvel_message.h"
#include "streamer/types/detector_config.h"

namespace dhyana {

// image_meta. Its members are written in ascending key order: compression
// ("none", always), dtype, height, lz4_compression, timestamp, width. The
// shape is the frame's own, as the camera described it.
struct ImageMeta {
  bool LZ4Compression = false;  // true exactly when the payload is bitshuffle-LZ4
  int64_t Timestamp = 0;        // whole microseconds since 1970-01-01 UTC
  dhyanasdk::FrameGeometry Geometry;  // the frame's width, height and pixel type
};

struct quorvelMessageMeta {
  int64_t FrameNumber = 0;  // from 1 within an acquisition; 0 in the close message
  std::optional<dhyana::ImageMeta> ImageMeta;                     // absent: null
  std::shared_ptr<const types::ReceiverConfig> ReceiverConfig;    // absent: null
  std::shared_ptr<const types::DetectorConfig> DetectorConfig;    // absent: {}
};

class quorvelMessage final : public streamer::QuorvelMessage {
 public:
  quorvelMessageMeta Meta;
  base::Buffer Data;

  // The header as JSON; fails with "could not build Quorvel message: ..."
  // when a value cannot be written (NaN, infinities).
  base::Result<std::string> Header() const;
  // The header and the payload, which is moved out of the message.
  base::Result<streamer::MultiPartFrames> MultiPart() override;
};

}  // namespace dhyana
