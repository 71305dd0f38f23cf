#pragma once
// FrameOutput: where an acquisition's frames go, the seam between the
// acquisition and the transport. The acquisition says what a frame is (its
// number, compression, time, the configurations it carries) and hands over
// the payload; the output decides how that goes on the wire. At run time it
// is ZmqFrameOutput over the StreamerZmq (which builds the frame header),
// wrapped by the telemetry's decorator; controller tests give a recording
// Sender under ZmqFrameOutput, or an output of their own.
//
// Threads: one acquisition at a time uses an output. Begin and Ready come
// from the control operations (Arm); the rest from the acquisition's frame
// task, or from Arm before that task exists (the close message of a failed
// Arm). None of them may wait without a bound: Ready and ReceiverLost never
// wait, Frame and Close give up as their cancel says.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>

#include "base/buffer.h"
#include "base/error.h"
#include "streamer/types/detector_config.h"

namespace streamer {

// What a frame message says about its frame, beside the payload.
struct FrameRecord {
  int64_t number = 0;     // from 1 within an acquisition
  bool lz4 = false;       // the payload is bitshuffle-LZ4
  int64_t timestamp = 0;  // whole microseconds since 1970-01-01 UTC, when the message was made
  // The frame's shape as the camera described it, and its pixel type as
  // receivers name it ("uint8", "uint16"; a literal).
  uint32_t width = 0;
  uint32_t height = 0;
  std::string_view dtype = "uint16";
  // The image's bytes before compression (width x height x bytes per
  // pixel); 0 where the maker did not say (a raw payload is the image then).
  size_t imageBytes = 0;
  std::shared_ptr<const types::ReceiverConfig> receiverConfig;  // null: none
  std::shared_ptr<const types::DetectorConfig> detectorConfig;  // null: none
};

// A frame as it came from the camera, before any check or compression: for
// outputs that watch the frames rather than carry them (the telemetry).
struct ArrivedFrame {
  int64_t number = 0;            // the number its frame message will have
  uint32_t cameraIndex = 0;      // the camera's own count of its frames
  uint64_t cameraFramesLost = 0;  // frames the camera made since the one before that never came
  bool edge = false;             // the first or the last frame of the acquisition
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bytesPerPixel = 2;
  std::span<const std::byte> pixels;  // valid only during the call
};

class FrameOutput {
 public:
  virtual ~FrameOutput() = default;

  // An acquisition starts: receivers that go away count from now on.
  virtual void Begin() = 0;
  // No error when a frame can be delivered now (exactly one receiver);
  // otherwise an error that wraps ErrNotReady(). Never waits.
  virtual base::Result<void> Ready() = 0;
  // The receiver-lost error when a counted receiver went away since Begin,
  // whoever is connected now (what was queued for it may be lost). Never waits.
  virtual std::optional<base::Error> ReceiverLost() = 0;

  // A frame came from the camera; nothing is sent. Outputs that carry frames
  // ignore it.
  virtual void Arrived(const ArrivedFrame& frame) { (void)frame; }
  // Sends one frame message with the payload. A stop requested on cancel
  // abandons a send that waits for a receiver that is gone.
  virtual base::Result<void> Frame(const FrameRecord& record, base::Buffer payload,
                                   std::stop_token cancel) = 0;
  // Sends the close message that ends the acquisition's stream. cancel bounds
  // the wait as for Frame; an output that cannot tell a frozen receiver from a
  // slow one gives up within its own grace period once cancel is requested.
  virtual base::Result<void> Close(std::stop_token cancel) = 0;
};

}  // namespace streamer
