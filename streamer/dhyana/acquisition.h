#pragma once
// Acquisition: one armed acquisition, from the running capture to its end. It
// owns its two tasks and ends them itself:
//  - the frame task waits for frames in a loop and streams them (signal to
//    the trigger task, receiver check, compression, frame message), and it
//    is the one that cleans up, whichever way the acquisition ends;
//  - the trigger task runs the trigger sequences queued by Trigger, one after
//    another, firing each software trigger until a frame answers it.
// No thread is started per frame or per trigger.
//
// An acquisition ends once: stopped (Stop), completed (the frame count was
// streamed) or failed (a task's failure). The first claim wins, and only its
// claimer records a state: a failing task ERROR, the frame task IDLE at the
// frame count; Stop leaves the IDLE of a stop to its caller. Every end runs
// the clean-up ("cleaning up", capture stopped, buffer released, close
// message) exactly once, on the frame task. The clean-up turns a stop or a
// completion into a failure (and records ERROR) when the capture could not
// be stopped or the receiver went away since Arm. The close message waits
// for a frozen receiver no longer than the output's grace period. A stop
// whose capture stop fails waits for a pending frame wait no longer than
// the stop's grace (AcquisitionSettings::stopGrace), then closes the camera
// to end it: no camera that refuses to stop holds a stop for good.
//
// Threads: Trigger may be called from any thread. Stop and the destructor are
// called by the owner, one at a time; they join both tasks, so they return
// after the clean-up has run and the close message was sent or attempted.
//
// Locks: mu_ guards the hand-off fields below and is never held across a
// camera call, a send or a log line; a leaf, no other lock is taken under it.
// The tasks take no other lock of the acquisition; StateRecorder::RecordState
// may take the owner's state lock, so the owner must not hold that lock while
// it stops or destroys an acquisition.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"
#include "streamer/dhyana/camera.h"
#include "streamer/dhyana/frame_stream.h"
#include "streamer/dhyana/state.h"
#include "streamer/monitor/lost_frames.h"
#include "streamer/types/detector_config.h"

namespace dhyana {

// How an acquisition ended; None while it runs.
enum class End { None, Stopped, Completed, Failed };

// Where an acquisition records the state its end puts the detector in.
class StateRecorder {
 public:
  virtual void RecordState(StateKey key, std::optional<base::Error> err) = 0;

 protected:
  ~StateRecorder() = default;
};

struct AcquisitionSettings {
  TriggerMode triggerMode = TriggerMode::Software;
  int64_t frameCount = 0;  // 0 or less: no limit
  // A software trigger that no frame has answered after this long is fired again.
  std::chrono::milliseconds retriggerAfter{50};
  bool logFrames = true;  // false: no "waiting for frame" and hand-off lines
  // A stop whose capture stop failed gives a pending frame wait this long to
  // end (a camera that goes on capturing ends it with its next frame), then
  // ends it by closing the camera.
  std::chrono::milliseconds stopGrace{2'000};
};

class Acquisition {
 public:
  // Starts both tasks on a camera whose buffer is allocated and whose capture
  // runs. camera, recorder and allocate must outlive the acquisition.
  Acquisition(Camera& camera, FrameStream stream, AcquisitionSettings settings,
              StateRecorder& recorder, FrameAllocator allocate);
  ~Acquisition();
  Acquisition(const Acquisition&) = delete;
  Acquisition& operator=(const Acquisition&) = delete;

  // Queues a sequence of count software triggers (none for 0 or less) and
  // logs it; returns at once. After the end it queues nothing that runs.
  void Trigger(int64_t count) EXCLUDES(mu_);

  // Ends the acquisition as stopped unless it has ended already, and waits
  // for both tasks. Returns how it ended.
  End Stop() EXCLUDES(mu_);

  // The camera's error when the clean-up could not stop the capture: the
  // camera may still be capturing, or was closed to end the frame wait.
  // Meaningful once Stop has returned.
  std::optional<base::Error> CaptureNotStopped() EXCLUDES(mu_);

 private:
  bool claim(End end);

  void frameLoop(std::stop_token stop) EXCLUDES(mu_);
  // The frame task's ways out; each cleans up.
  void stopped(std::stop_token stop) EXCLUDES(mu_);
  void failed(const base::Error& err, std::stop_token stop) EXCLUDES(mu_);
  void completed(std::stop_token stop) EXCLUDES(mu_);
  // Offers the frame-received signal and waits until the trigger task takes
  // it (a hand-off without a buffer). False when a stop came first.
  bool handOverSignal(std::stop_token stop) EXCLUDES(mu_);
  // True when the clean-up made the end a failure and recorded ERROR.
  bool cleanUp(std::stop_token stop) EXCLUDES(mu_);
  // Makes an end that was not a failure one; false when it was one already.
  bool failAtEnd();
  void stopCapture() EXCLUDES(mu_);
  // After a failed capture stop: gives a pending frame wait the stop's grace
  // to end, then closes the camera, which ends it.
  void endWaitByClosing() EXCLUDES(mu_);
  // The frame task's report of one received frame to the output, before
  // any check or compression: the frames the camera lost before it, and the
  // pixels (for the preview).
  void arrived(const CameraFrame& frame, int64_t number);

  void triggerLoop(std::stop_token stop) EXCLUDES(mu_);
  // Runs one sequence; false when the task is to end (stopped, failed, or
  // the acquisition has ended). Called and returns with mu_ held; releases
  // it around each trigger and log line.
  bool runSequence(std::stop_token stop, int64_t count) REQUIRES(mu_);
  void triggerFailed(const base::Error& err) EXCLUDES(mu_);

  Camera& camera_;
  FrameStream stream_;  // the frame task's alone
  const AcquisitionSettings settings_;
  const bool signals_;  // frame-received signals: in every mode but the external one
  StateRecorder& recorder_;
  const FrameAllocator allocate_;

  // The frame task's alone.
  monitor::LostFrames lost_;
  int64_t framesSent_ = 0;

  std::atomic<End> end_{End::None};
  std::once_flag captureStopped_;  // the capture is stopped once, by a stop or the clean-up

  base::Mutex mu_;
  base::CondVar cv_;  // every change below is announced (NotifyAll)
  std::deque<int64_t> queued_ GUARDED_BY(mu_);  // trigger sequences not started yet
  bool offered_ GUARDED_BY(mu_) = false;        // a frame-received signal waits to be taken
  bool cleanedUp_ GUARDED_BY(mu_) = false;      // the clean-up has run
  bool closed_ GUARDED_BY(mu_) = false;         // the frame task has left: nothing more to answer
  std::optional<base::Error> captureNotStopped_ GUARDED_BY(mu_);  // the capture stop's failure
  bool inWait_ GUARDED_BY(mu_) = false;        // the frame task is in a camera wait
  bool cameraClosed_ GUARDED_BY(mu_) = false;  // closed to end that wait: no buffer to release

  // Each task's own stop; requested by Stop, and by a failing trigger task
  // for the frame task.
  std::stop_source frameStop_;
  std::stop_source triggerStop_;
  // Declared last: started after everything above exists.
  std::jthread frames_;
  std::jthread triggers_;
};

// Ends an acquisition that never got its tasks (Arm failed after allocating
// or while starting the capture): "cleaning up", capture stopped, buffer
// released, close message (waiting for a frozen receiver no longer than the
// output's grace period). Failures are logged and clean-up goes on. Returns
// the camera's error when the capture could not be stopped.
std::optional<base::Error> CleanUpWithoutTasks(Camera& camera,
                                               streamer::FrameOutput& output);

}  // namespace dhyana
