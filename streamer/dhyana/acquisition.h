#pragma once
// The hand-offs between the control operations and the tasks of one
// acquisition: the stop requests (stopChan, stopTrigChan), the frame channel
// (capacity 1) and the frame-received signals (triggers, capacity 0).
//
// Locking: every field below, unless marked otherwise, is guarded by the
// controller's hand-off mutex, and every change is announced on its condition
// variable (notify_all), so a task can wait on several sources at once and
// never needs to poll.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/buffer.h"
#include "streamer/dhyana/dhyanasdk/features.h"
#include "streamer/types/detector_config.h"

namespace dhyana {

// A stop request channel with its replies. A requester posts a request and
// waits until `answered`. The addressed task sets `answered` once it has
// taken a request and cleaned up, or at once when it leaves on a path of its
// own on which it must not be waited for (it may be waiting for the state
// lock). Either way no requester waits for a task that has gone.
struct StopHandoff {
  int64_t requests = 0;   // posted, not yet answered
  bool answered = false;  // every request, present and future, is answered
};

// Frame-received signals of one acquisition (capacity 0): a frame-wait task
// offers one and waits until a trigger sequence takes it.
struct SignalChannel {
  bool offered = false;
  bool closed = false;  // closed when the acquisition reaches its frame count
};

// One acquisition, shared by the controller and the tasks that serve it; the
// tasks keep it alive for as long as they run, also past its end.
struct Acquisition {
  // Fixed by Arm before any task starts: the settings the acquisition runs with.
  dhyanasdk::TriggerModes triggerMode;
  types::StreamerConfig streamerConfig;
  std::shared_ptr<const types::ReceiverConfig> receiverConfig;
  std::shared_ptr<SignalChannel> signals;  // null in the external trigger mode

  StopHandoff stop;                    // stopChan
  std::optional<base::Buffer> frame;   // the frame channel
  bool started = false;                // the start signal
  bool grabInFlight = false;
  bool grabFailed = false;
  // The acquisition task has left its loop: nobody takes frames or signals
  // any more and trigger sequences can no longer be answered.
  bool ended = false;

  // Requested with every stop request: a send that waits for a receiver
  // that went away gives up. Thread-safe on its own.
  std::stop_source cancelSends;
  // cleanUp runs once per acquisition; a racing second caller waits for it.
  std::once_flag cleanUpOnce;

  // Guarded by the controller's state lock: the acquisition's end has not
  // been recorded in the state yet. A task's state update counts only while
  // it is set, so a task that loses a race with Stop, or outlives its
  // acquisition, never overwrites a newer state.
  bool live = false;
};

// One trigger sequence; stopTrigChan points at the latest one.
struct TriggerSequence {
  explicit TriggerSequence(std::shared_ptr<Acquisition> a, std::shared_ptr<SignalChannel> s)
      : acquisition(std::move(a)), signals(std::move(s)) {}
  const std::shared_ptr<Acquisition> acquisition;
  const std::shared_ptr<SignalChannel> signals;  // triggers as the controller held it; may be null
  StopHandoff stop;
};

}  // namespace dhyana
