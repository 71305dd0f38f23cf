#pragma once
// ZmqFrameOutput: the frame output of the Quorvel stream. It builds each
// frame's header (FrameMessage) and hands header and payload to a Sender,
// which at run time is the StreamerZmq; tests give a Sender that records.
//
// Threads: as FrameOutput. The sender must outlive the output; its own
// locks are taken, none of this object's (it has none).
#include <atomic>
#include <cstdint>

#include "streamer/streamer/frame_output.h"
#include "streamer/streamer/sender.h"

namespace streamer {

class ZmqFrameOutput final : public FrameOutput {
 public:
  explicit ZmqFrameOutput(Sender& sender);

  void Begin(const FrameShape& frames) override;
  base::Result<void> Ready() override;
  std::optional<base::Error> ReceiverLost() override;
  // Fails with "sender could not send frame message: ..." (or close message).
  base::Result<void> Frame(const FrameRecord& record, base::Buffer payload,
                           std::stop_token cancel) override;
  base::Result<void> Close(std::stop_token cancel) override;

 private:
  Sender& sender_;
  // The sender's count of lost receivers when the acquisition began.
  std::atomic<uint64_t> receiverLosses_;
};

}  // namespace streamer
