#pragma once
// Eventually: polls a condition until it holds or the deadline passes; for
// waiting on another thread's effect without a sleep as synchronisation.
#include <chrono>
#include <thread>

namespace testsupport {

template <typename Pred>
bool Eventually(Pred&& pred, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testsupport
