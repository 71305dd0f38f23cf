// Frame and close messages, and the compression of frame payloads.
#include <chrono>

#include "base/log.h"
#include "streamer/dhyana/controller.h"
#include "streamer/dhyana/quorvel_message.h"

namespace dhyana {

namespace {

// Wall-clock time, so successive values can step backwards when the system clock is adjusted.
int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Payload pixels are 16 bits wide.
constexpr int64_t kElementSize = 2;

}  // namespace

// Builds and sends one frame message. The statistics change before the send, so a frame whose send
// fails is still counted.
base::Result<void> Controller::sendMessage(Acquisition& acq, base::Buffer payload,
                                           int64_t frameNumber) {
  quorvelMessage m;
  m.Meta.FrameNumber = frameNumber;
  m.Meta.ImageMeta = ImageMeta{acq.streamerConfig.LZ4Compression, nowMicros()};

  const int64_t statsTime = nowMicros();
  // The statistics belong to the controller, not to the acquisition, so they carry over until a
  // lower number arrives: 1 after 5 clears both reports and the count.
  if (statsLastFrameNumber_ == -1 || frameNumber < statsLastFrameNumber_) {
    // A new sequence of frame numbers: the statistics start again.
    statsFrameNumberReport_->Reset();
    statsTimestampReport_->Reset();
    statsFrameCount_ = 0;
  }
  statsLastFrameNumber_ = frameNumber;
  statsFrameNumberReport_->Add(frameNumber);
  statsTimestampReport_->Add(statsTime);
  // Skips the first frame, since a report needs two values for a step; the third frame's line
  // starts with 2.
  if (const int64_t count = statsFrameCount_; count > 0) {
    LOGF("{:>5}. {} | {}", count, statsFrameNumberReport_->Text(), statsTimestampReport_->Text());
  }
  ++statsFrameCount_;

  m.Meta.ReceiverConfig = acq.receiverConfig;
  // Read anew for each frame, while the receiver configuration is the one held by the acquisition.
  m.Meta.DetectorConfig = settings().detectorConfig;
  m.Data = std::move(payload);
  if (auto r = sender_.SendCancellable(m, acq.cancelSends.get_token()); !r) {
    return base::Fail(base::Wrap("sender could not send frame message", r.error()));
  }
  return {};
}

// Uses the same stop source as the frame sends, so one stop request on cancelSends reaches both
// kinds.
base::Result<void> Controller::sendCloseMessage(Acquisition& acq) {
  quorvelMessage m;
  if (auto r = sender_.SendCancellable(m, acq.cancelSends.get_token()); !r) {
    return base::Fail(base::Wrap("sender could not send close message", r.error()));
  }
  return {};
}

// The result is a separate buffer from framePool_. A codec failure is returned before the size
// line is logged.
base::Result<base::Buffer> Controller::compress(const base::Buffer& frame) {
  auto out = compressor_.Compress(frame.span(), kElementSize, 0, framePool_.Allocator());
  if (!out) return out;
  const double saving =
      (1.0 - static_cast<double>(out->size()) / static_cast<double>(frame.size())) * 100.0;
  // The logger ends the line.
  LOGF("Raw: {}, Compressed: {}, Rate: {:.2f}%", frame.size(), out->size(), saving);
  return out;
}

}  // namespace dhyana
