#pragma once
// StateMirror: the detector state word as the controller last recorded it.
// The controller's observer (StateTelemetry) writes it as each state is
// recorded; readers (GET /metrics) take no lock, so they never wait behind a
// stop or an arm that holds the controller's state lock.
#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

namespace monitor {

class StateMirror {
 public:
  // The words, in the order GET /metrics lists them.
  static constexpr std::string_view kWords[] = {"IDLE", "RUNNING", "ERROR"};

  // Records a state word; an unknown word is ignored.
  void Set(std::string_view word) {
    for (size_t i = 0; i < std::size(kWords); ++i)
      if (kWords[i] == word) current_.store(static_cast<uint8_t>(i), std::memory_order_relaxed);
  }
  std::string_view Get() const { return kWords[current_.load(std::memory_order_relaxed)]; }

 private:
  std::atomic<uint8_t> current_{0};  // IDLE
};

}  // namespace monitor
