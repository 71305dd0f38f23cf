#include "streamer/dhyana/quorvel_message.h"

#include <utility>

#include "streamer/dhyana/texts.h"
#include "streamer/types/json_writer.h"

namespace dhyana {

namespace {

base::Result<void> writeHeader(types::JsonWriter& w, const quorvelMessageMeta& meta) {
  w.BeginObject();
  w.Key("frame_number");
  w.Int(meta.FrameNumber);
  w.Key("image_meta");
  if (meta.ImageMeta) {
    w.BeginObject();
    w.Key("compression");
    w.String("none");
    w.Key("dtype");
    w.String(meta.ImageMeta->Geometry.Dtype());
    w.Key("height");
    w.Int(meta.ImageMeta->Geometry.Height);
    w.Key("lz4_compression");
    w.Bool(meta.ImageMeta->LZ4Compression);
    w.Key("timestamp");
    w.Int(meta.ImageMeta->Timestamp);
    w.Key("width");
    w.Int(meta.ImageMeta->Geometry.Width);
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
  if (auto r = w.Write(meta.DetectorConfig ? *meta.DetectorConfig : types::DetectorConfig{}); !r) {
    return r;
  }
  w.EndObject();
  return {};
}

}  // namespace

base::Result<std::string> quorvelMessage::Header() const {
  types::JsonWriter w;
  if (auto r = writeHeader(w, Meta); !r) {
    return base::Fail(base::Wrap(text::kHeaderNotBuilt, r.error()));
  }
  return w.Take();
}

// The header is built first, so when it fails the payload is still in Data; after success Data has
// been moved from.
base::Result<streamer::MultiPartFrames> quorvelMessage::MultiPart() {
  auto header = Header();
  if (!header) return base::Fail(header.error());
  return streamer::MultiPartFrames{std::move(*header), std::move(Data)};
}

}  // namespace dhyana
