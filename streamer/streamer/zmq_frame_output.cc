#include "streamer/streamer/zmq_frame_output.h"

#include <string>
#include <utility>

#include "streamer/streamer/frame_message.h"
#include "streamer/streamer/texts.h"

namespace streamer {

ZmqFrameOutput::ZmqFrameOutput(Sender& sender)
    : sender_(sender), receiverLosses_(sender.ReceiverLosses()) {}

// Each header carries its own frame's shape: the acquisition's changes nothing here.
void ZmqFrameOutput::Begin(const FrameShape&) { receiverLosses_.store(sender_.ReceiverLosses()); }

base::Result<void> ZmqFrameOutput::Ready() { return sender_.IsReady(); }

std::optional<base::Error> ZmqFrameOutput::ReceiverLost() {
  if (sender_.ReceiverLosses() == receiverLosses_.load()) return std::nullopt;
  return base::Error(std::string(text::kReceiverWentAway));
}

base::Result<void> ZmqFrameOutput::Frame(const FrameRecord& record, base::Buffer payload,
                                         std::stop_token cancel) {
  FrameMessage m;
  m.Meta.FrameNumber = record.number;
  m.Meta.ImageMeta = ImageMeta{record.lz4, record.timestamp, record.width, record.height, record.dtype};
  m.Meta.ReceiverConfig = record.receiverConfig;
  m.Meta.DetectorConfig = record.detectorConfig;
  m.Data = std::move(payload);
  if (auto r = sender_.SendCancellable(m, std::move(cancel)); !r) {
    return base::Fail(base::Wrap(text::kFrameNotSent, r.error()));
  }
  return {};
}

base::Result<void> ZmqFrameOutput::Close(std::stop_token cancel) {
  FrameMessage m;
  if (auto r = sender_.SendCancellable(m, std::move(cancel)); !r) {
    return base::Fail(base::Wrap(text::kCloseNotSent, r.error()));
  }
  return {};
}

}  // namespace streamer
