#pragma once
// Counters: what the service has done over the life of the process, for
// GET /metrics. Each member is an atomic: the acquisition task through
// TelemetryOutput (and the controller for the acquisition count) adds, any thread reads, nobody
// locks. Counters only ever grow; nothing resets them.
#include <atomic>
#include <cstdint>

namespace monitor {

struct Counters {
  std::atomic<uint64_t> acquisitions{0};      // acquisitions started (Arm succeeded)
  std::atomic<uint64_t> framesSent{0};        // frame messages the streamer took
  std::atomic<uint64_t> payloadBytesSent{0};  // their payloads, as sent (compressed or raw)
  std::atomic<uint64_t> imageBytesSent{0};    // their images before compression
  std::atomic<uint64_t> cameraFramesLost{0};  // frames the camera made that never arrived
};

}  // namespace monitor
