#pragma once
// ShutdownSignals: SIGTERM, SIGINT and SIGHUP as a request for an orderly
// shutdown. The constructor blocks the three signals in the calling thread,
// so every thread started after it inherits the block and none is
// interrupted by them; its own thread takes them from a signalfd. The first one runs onFirst on that
// thread; a second one ends the process at once, as the signal itself would.
//
// Construct it on the main thread before any other thread starts. The
// destructor ends and joins the watching thread and unblocks the signals.
#include <functional>
#include <thread>

namespace norvale {

class ShutdownSignals {
 public:
  // onFirst gets the signal's number; it must return soon.
  explicit ShutdownSignals(std::function<void(int)> onFirst);
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

 private:
  void Watch(std::function<void(int)> onFirst);

  int signalFd_ = -1;
  int wakeFd_ = -1;  // eventfd: the destructor ends the watch
  std::jthread watcher_;
};

}  // namespace norvale
