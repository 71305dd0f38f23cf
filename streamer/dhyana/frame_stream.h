#pragma once
// FrameStream: one acquisition's frames on their way to the FrameOutput. It
// keeps the frame statistics that each frame's statistics line logs,
// compresses payloads, and says what each frame message carries
// (FrameRecord); the output builds and sends the messages.
//
// Threads: one FrameStream belongs to one acquisition and is used by one thread
// at a time (the acquisition's frame task; before the tasks start, Arm). It
// borrows the output, the compressor and the frame pool, which must outlive it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "base/buffer.h"
#include "base/buffer_pool.h"
#include "base/error.h"
#include "bitshuffle/parallel_compressor.h"
#include "streamer/dhyana/camera.h"
#include "streamer/dhyana/report.h"
#include "streamer/dhyana/texts.h"
#include "streamer/streamer/frame_output.h"
#include "streamer/types/detector_config.h"

namespace dhyana {

// The detector configuration as last read back, read once per frame message:
// whoever replaces it does so whole, so a header carries the old or the new list.
using DetectorConfigSource = std::function<std::shared_ptr<const types::DetectorConfig>()>;

class FrameStream {
 public:
  // lz4: whether payloads are compressed (and said so in image_meta).
  // logFrames false: the compression and statistics lines are left out.
  FrameStream(streamer::FrameOutput& output, bitshuffle::ParallelCompressor& compressor,
              base::BufferPool& pool, bool lz4,
              std::shared_ptr<const types::ReceiverConfig> receiverConfig,
              DetectorConfigSource detectorConfig, bool logFrames = true);

  streamer::FrameOutput& Output() { return output_; }

  // No error when the stream can deliver (exactly one receiver) and no
  // receiver has gone away since the acquisition began: frames queued for
  // one that left may be lost, even when another one is there again.
  base::Result<void> Ready();

  bool Compresses() const { return lz4_; }
  // The frame compressed with bitshuffle-LZ4, an element per pixel of
  // elemBytes bytes; logs the sizes and the saving. A codec failure is
  // returned unchanged.
  base::Result<base::Buffer> Compress(std::span<const std::byte> frame, uint32_t elemBytes);

  // Sends frame message number frameNumber (from 1) with the payload of a
  // frame of that geometry, after updating and logging the statistics, also
  // when the send then fails. cancel: a stop requested there abandons a
  // send that waits for a receiver that is gone.
  base::Result<void> SendFrame(base::Buffer payload, const Geometry& geometry,
                               int64_t frameNumber, std::stop_token cancel);

 private:
  streamer::FrameOutput& output_;
  bitshuffle::ParallelCompressor& compressor_;
  const bitshuffle::Allocator allocate_;  // compressed payloads come from the frame pool
  const bool lz4_;
  const bool logFrames_;
  const std::shared_ptr<const types::ReceiverConfig> receiverConfig_;
  const DetectorConfigSource detectorConfig_;

  // Statistics over the frame numbers ("frame") and the times, in
  // microseconds, at which the frame messages were made ("times").
  Report frameNumbers_ = Report::NewReport(std::string(text::kFrameStatistic));
  Report times_ = Report::NewReport(std::string(text::kTimesStatistic));
  int64_t lastFrameNumber_ = -1;  // -1 before the first frame message
  int64_t frameCount_ = 0;        // frames counted since the statistics restarted
};

}  // namespace dhyana
