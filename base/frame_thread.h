#pragma once
// The threads of the frame path (the frame task, the compression workers):
// named, so that top -H and profiles tell them apart, and given a larger
// share of the cores than the rest of the process (the HTTP connections,
// the preview), so that other work on the computer at the service's own
// priority cannot hold the camera's frames back for long.
//
// Threads: each function acts on the calling thread alone.
namespace base {

// How many nice levels the frame path's threads stand above the process.
inline constexpr int kFramePathBoost = 5;

// Names the calling thread (at most 15 characters are kept) and lowers its
// nice value kFramePathBoost levels below what it was, as far as the
// process may (CAP_SYS_NICE, or RLIMIT_NICE, which the systemd units set
// with LimitNICE=); where it may not, the thread keeps its priority. True
// when the priority was raised.
bool BecomeFrameThread(const char* name);

// For a thread of the frame path that a library starts on our behalf
// (ZeroMQ's I/O thread, which takes the priority of the thread that makes
// the context's first socket): raises the calling thread as
// BecomeFrameThread does for the scope's life, then lowers it back (which
// needs no privilege).
class FramePriorityScope {
 public:
  FramePriorityScope();
  ~FramePriorityScope();
  FramePriorityScope(const FramePriorityScope&) = delete;
  FramePriorityScope& operator=(const FramePriorityScope&) = delete;

 private:
  bool raised_ = false;
};

}  // namespace base
