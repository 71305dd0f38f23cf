#include "streamer/streamer/heartbeater.h"

#include <fmt/format.h>

#include "base/fatal.h"
#include "streamer/streamer/heartbeat.h"
#include "streamer/streamer/texts.h"

namespace streamer {

std::shared_ptr<HeartBeater> NewHeartBeater(std::chrono::nanoseconds interval) {
  return std::make_shared<HeartBeater>(interval);
}

void HeartBeater::Start(OutputPipe& pipe, std::latch* started) {
  if (started != nullptr) started->count_down();
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + kTick;
  for (;;) {
    {
      base::MutexLock lock(mu_);
      if (wake_.WaitUntil(mu_, next, [this]() REQUIRES(mu_) { return stop_; })) return;
    }
    // Like a ticker, skip ticks missed while a send blocked.
    const auto now = Clock::now();
    while (next <= now) next += kTick;

    if (pipe.TimeSinceLastSend() < Interval) continue;
    if (!pipe.IsReady()) continue;
    Heartbeat beat;
    auto sent = pipe.Send(beat);
    if (sent) continue;
    // The receiver left between the readiness check and the send: the same
    // as a tick that finds no receiver.
    if (sent.error().Is(ErrNotReady())) continue;
    // Owner shutting the stream down under us.
    if (Stopped()) return;
    base::Fatal(fmt::format(text::kHeartbeatFailed, sent.error().Message()));
  }
}

void HeartBeater::Stop() {
  {
    base::MutexLock lock(mu_);
    stop_ = true;
  }
  wake_.NotifyAll();
}

bool HeartBeater::Stopped() {
  base::MutexLock lock(mu_);
  return stop_;
}

}  // namespace streamer
