/*
 * Compresses an acquisition's frames and passes each to the FrameOutput with a record describing
 * it. The caller obtains a payload, from Compress when lz4 is set, and gives it to SendFrame,
 * which fills the record, updates the statistics and times the send. That time goes back to the
 * compressor, which links the two steps. Loss of a receiver is tracked by the output, not here.
 */
#include "streamer/dhyana/frame_stream.h"

#include <chrono>
#include <utility>

#include "base/log.h"
#include "streamer/dhyana/texts.h"

namespace dhyana {

namespace {

int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

FrameStream::FrameStream(streamer::FrameOutput& output, bitshuffle::ParallelCompressor& compressor,
                         base::BufferPool& pool, bool lz4,
                         std::shared_ptr<const types::ReceiverConfig> receiverConfig,
                         DetectorConfigSource detectorConfig, bool logFrames)
    : output_(output),
      compressor_(compressor),
      allocate_(pool.Allocator()),
      lz4_(lz4),
      logFrames_(logFrames),
      receiverConfig_(std::move(receiverConfig)),
      detectorConfig_(std::move(detectorConfig)) {}

// A failure of the output's own check is returned first; a lost receiver is looked for only when
// that check passes.
base::Result<void> FrameStream::Ready() {
  if (auto ready = output_.Ready(); !ready) return ready;
  if (auto lost = output_.ReceiverLost()) return base::Fail(*lost);
  return {};
}

base::Result<base::Buffer> FrameStream::Compress(std::span<const std::byte> frame,
                                                 uint32_t elemBytes) {
  // The codec writes into a buffer from the pool's allocator, and ownership passes to the caller
  // with the result.
  auto out = compressor_.Compress(frame, elemBytes, 0, allocate_);
  if (!out) return out;
  const double saving =
      (1.0 - static_cast<double>(out->size()) / static_cast<double>(frame.size())) * 100.0;
  // The logger ends the line.
  if (logFrames_) LOGF(text::kCompressed, frame.size(), out->size(), saving);
  return out;
}

base::Result<void> FrameStream::SendFrame(base::Buffer payload, const Geometry& geometry,
                                          int64_t frameNumber, std::stop_token cancel) {
  streamer::FrameRecord record;
  record.number = frameNumber;
  // Describes the payload but does not check it: the caller must pass a compressed payload exactly
  // when Compresses() is true.
  record.lz4 = lz4_;
  record.timestamp = nowMicros();
  record.width = geometry.width;
  record.height = geometry.height;
  record.dtype = geometry.Dtype();
  // Size of the image by its geometry, not of the payload, which may be compressed.
  record.imageBytes = geometry.Bytes();

  const int64_t statsTime = nowMicros();
  // Frame numbers within a sequence must not fall: 1 after 5 clears both reports and the count, so
  // sequences are not mixed.
  if (lastFrameNumber_ == -1 || frameNumber < lastFrameNumber_) {
    // A new sequence of frame numbers: the statistics start again.
    frameNumbers_.Reset();
    times_.Reset();
    frameCount_ = 0;
  }
  lastFrameNumber_ = frameNumber;
  frameNumbers_.Add(frameNumber);
  times_.Add(statsTime);
  // logFrames_ silences the line only; the reports and the count are kept up either way.
  if (frameCount_ > 0 && logFrames_) {
    LOGF(text::kStatistics, frameCount_, frameNumbers_.Text(), times_.Text());
  }
  ++frameCount_;

  record.receiverConfig = receiverConfig_;
  record.detectorConfig = detectorConfig_();
  // The steady clock is used because a wall-clock adjustment during the send would falsify the
  // measured wait.
  const auto sendStart = std::chrono::steady_clock::now();
  // The result is held back until the wait has been reported, so failed and cancelled sends are
  // reported too. The output's error is then returned without added text.
  auto sent = output_.Frame(record, std::move(payload), std::move(cancel));
  // A send that waited on the link tells the compressor that the link, not
  // the compression, sets the pace.
  if (lz4_) compressor_.NoteOutputWait(std::chrono::steady_clock::now() - sendStart);
  return sent;
}

}  // namespace dhyana
