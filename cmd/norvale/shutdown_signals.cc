/*
 * Turns three blocked signals into descriptor events: the constructor blocks them, opens a
 * signalfd and an eventfd, and starts a thread in Watch that polls both. The first signal calls
 * onFirst on that thread, the next one goes to DieOf. The destructor writes to the eventfd, which
 * makes Watch return.
 */
#include "cmd/norvale/shutdown_signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fatal.h"
#include "base/log.h"
#include "cmd/norvale/texts.h"

namespace norvale {

namespace {

sigset_t ShutdownSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // A closed terminal or a logout: the same orderly end, not the default kill.
  sigaddset(&set, SIGHUP);
  return set;
}

// The signal's own end of the process: default action, signal unblocked.
[[noreturn]] void DieOf(int signo) {
  ::signal(signo, SIG_DFL);
  // The watching thread inherited the block, so without this the raised signal would stay pending
  // and the exit below would end the process instead, with 143 for SIGTERM (128 + 15).
  const sigset_t set = ShutdownSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signo);
  ::_exit(128 + signo);
}

}  // namespace

ShutdownSignals::ShutdownSignals(std::function<void(int)> onFirst) {
  const sigset_t set = ShutdownSet();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0 ||
      (signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK)) < 0 ||
      (wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) {
    base::Fatal(fmt::format(text::kNoSignalWatch, std::strerror(errno)));
  }
  watcher_ = std::jthread([this, onFirst = std::move(onFirst)] { Watch(onFirst); });
}

ShutdownSignals::~ShutdownSignals() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
  // Joined before the descriptors close, so Watch never polls a closed one; an onFirst still
  // running is waited for.
  watcher_.join();
  ::close(wakeFd_);
  ::close(signalFd_);
  const sigset_t set = ShutdownSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void ShutdownSignals::Watch(std::function<void(int)> onFirst) {
  bool first = true;
  for (;;) {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      base::Fatal(fmt::format(text::kSignalWaitFailed, std::strerror(errno)));
    }
    // Looked at before the signal, so one that arrives together with the wake-up stays pending
    // until the destructor unblocks it.
    if (fds[1].revents & POLLIN) return;
    signalfd_siginfo info{};
    if (::read(signalFd_, &info, sizeof info) != sizeof info) continue;
    const int signo = static_cast<int>(info.ssi_signo);
    // The count is across all three: SIGINT after SIGTERM is a second signal.
    if (first) {
      first = false;
      LOGF(text::kSignalled, sigabbrev_np(signo));
      onFirst(signo);
    } else {
      LOGF(text::kSignalledAgain, sigabbrev_np(signo));
      DieOf(signo);
    }
  }
}

}  // namespace norvale
