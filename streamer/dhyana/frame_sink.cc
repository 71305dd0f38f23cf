/*
 * Prepares one acquisition's frames and hands them to the Sender as messages. Compress makes a
 * payload, and SendFrame wraps a payload with its metadata, updates the running statistics and
 * sends it; SendClose sends a message without a frame. Ready and ReceiverLost compare the sender's
 * loss counter with its value at construction, so a receiver that left during the acquisition is
 * noticed even after another has connected.
 */
#include "streamer/dhyana/frame_sink.h"

#include <chrono>
#include <utility>

#include "base/log.h"
#include "streamer/dhyana/quorvel_message.h"
#include "streamer/dhyana/texts.h"

namespace dhyana {

namespace {

// Wall-clock time since the Unix epoch, so it can jump when the system clock is adjusted.
int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

FrameSink::FrameSink(streamer::Sender& sender, bitshuffle::ParallelCompressor& compressor,
                     base::BufferPool& pool, bool lz4,
                     std::shared_ptr<const types::ReceiverConfig> receiverConfig,
                     DetectorConfigSource detectorConfig, bool logFrames)
    : sender_(sender),
      compressor_(compressor),
      allocate_(pool.Allocator()),
      lz4_(lz4),
      logFrames_(logFrames),
      receiverConfig_(std::move(receiverConfig)),
      detectorConfig_(std::move(detectorConfig)),
      receiverLosses_(sender.ReceiverLosses()) {}

// Both checks are needed: IsReady covers the present state, ReceiverLost what happened since
// construction.
base::Result<void> FrameSink::Ready() {
  if (auto ready = sender_.IsReady(); !ready) return ready;
  if (auto lost = ReceiverLost()) return base::Fail(*lost);
  return {};
}

std::optional<base::Error> FrameSink::ReceiverLost() {
  if (sender_.ReceiverLosses() == receiverLosses_) return std::nullopt;
  return base::Error(std::string(text::kReceiverWentAway));
}

base::Result<base::Buffer> FrameSink::Compress(std::span<const std::byte> frame,
                                               uint32_t elemBytes) {
  auto out = compressor_.Compress(frame, elemBytes, 0, allocate_);
  if (!out) return out;
  // 8000 bytes compressed to 2000 give 75 percent; a payload larger than its frame gives a
  // negative saving.
  const double saving =
      (1.0 - static_cast<double>(out->size()) / static_cast<double>(frame.size())) * 100.0;
  // The logger ends the line.
  if (logFrames_) LOGF(text::kCompressed, frame.size(), out->size(), saving);
  return out;
}

// Takes over the payload, which is gone from the caller even when the send fails.
base::Result<void> FrameSink::SendFrame(base::Buffer payload,
                                        const dhyanasdk::FrameGeometry& geometry,
                                        int64_t frameNumber, std::stop_token cancel) {
  quorvelMessage m;
  m.Meta.FrameNumber = frameNumber;
  m.Meta.ImageMeta = ImageMeta{lz4_, nowMicros(), geometry};

  const int64_t statsTime = nowMicros();
  // Only a lower number restarts the statistics: 1 after 5 does, while a repeated 5 or a jump to 9
  // carries on.
  if (lastFrameNumber_ == -1 || frameNumber < lastFrameNumber_) {
    // A new sequence of frame numbers: the statistics start again.
    frameNumbers_.Reset();
    times_.Reset();
    frameCount_ = 0;
  }
  lastFrameNumber_ = frameNumber;
  frameNumbers_.Add(frameNumber);
  times_.Add(statsTime);
  // The count is raised after this line, so the first frame of a sequence logs nothing and the
  // second logs a count of 1, with both frames already in the two reports.
  if (frameCount_ > 0 && logFrames_) {
    LOGF(text::kStatistics, frameCount_, frameNumbers_.Text(), times_.Text());
  }
  ++frameCount_;

  m.Meta.ReceiverConfig = receiverConfig_;
  // Called for each frame, so a configuration replaced during the acquisition shows up in the next
  // message; the receiver configuration stays the one given at construction.
  m.Meta.DetectorConfig = detectorConfig_();
  m.Data = std::move(payload);
  if (auto r = sender_.SendCancellable(m, std::move(cancel)); !r) {
    return base::Fail(base::Wrap(text::kFrameNotSent, r.error()));
  }
  return {};
}

base::Result<void> FrameSink::SendClose(std::stop_token cancel) {
  // Left as constructed, with no frame number, metadata or payload set. The statistics are not
  // touched.
  quorvelMessage m;
  if (auto r = sender_.SendCancellable(m, std::move(cancel)); !r) {
    return base::Fail(base::Wrap(text::kCloseNotSent, r.error()));
  }
  return {};
}

}  // namespace dhyana
