/*
 * Renders a frame message into its two wire parts: MultiPart gets the JSON from Header, which has
 * writeHeader emit it, and pairs it with the payload.
 */
#include "streamer/streamer/frame_message.h"

#include <utility>

#include "streamer/streamer/texts.h"
#include "streamer/types/json_writer.h"

namespace streamer {

namespace {

// The order of these calls is the order of the members on the wire. An error leaves w half
// written, and Header then drops it.
base::Result<void> writeHeader(types::JsonWriter& w, const FrameMessageMeta& meta) {
  w.BeginObject();
  w.Key("frame_number");
  w.Int(meta.FrameNumber);
  w.Key("image_meta");
  if (meta.ImageMeta) {
    w.BeginObject();
    w.Key("compression");
    w.String("none");
    w.Key("dtype");
    w.String(meta.ImageMeta->Dtype);
    w.Key("height");
    w.Int(meta.ImageMeta->Height);
    w.Key("lz4_compression");
    w.Bool(meta.ImageMeta->LZ4Compression);
    w.Key("timestamp");
    w.Int(meta.ImageMeta->Timestamp);
    w.Key("width");
    w.Int(meta.ImageMeta->Width);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("receiver_config");
  if (meta.ReceiverConfig) {
    if (auto r = w.Write(*meta.ReceiverConfig); !r) return r;
  } else {
    w.Null();
  }
  w.Key("detector_config");
  // Unlike the two members above, a null pointer is written as a default-constructed config, not
  // as null.
  if (auto r = w.Write(meta.DetectorConfig ? *meta.DetectorConfig : types::DetectorConfig{}); !r) {
    return r;
  }
  w.EndObject();
  return {};
}

}  // namespace

base::Result<std::string> FrameMessage::Header() const {
  types::JsonWriter w;
  if (auto r = writeHeader(w, Meta); !r) {
    return base::Fail(base::Wrap(text::kHeaderNotBuilt, r.error()));
  }
  return w.Take();
}

base::Result<MultiPartFrames> FrameMessage::MultiPart() {
  // Built before Data is moved, so a failed header leaves the payload in the message.
  auto header = Header();
  if (!header) return base::Fail(header.error());
  return MultiPartFrames{std::move(*header), std::move(Data)};
}

}  // namespace streamer
