/*
 * Answers a request from the kept images if it can, else joins or queues a render on the worker
 * and waits for it until the deadline. The job renders without mu_, writes its outcome, then calls
 * finished, which keeps the image and clears the pending entry. Its future becomes ready after
 * that, so a waiter reads the outcome without a lock. Figures takes a similar submit-and-wait path
 * for the statistics.
 */
#include "streamer/monitor/preview_renderer.h"

#include <algorithm>
#include <exception>

#include "streamer/monitor/grey_image.h"
#include "streamer/monitor/png_encoder.h"
#include "streamer/monitor/raw_image.h"

namespace monitor {

namespace {

base::Result<std::shared_ptr<const PreviewImage>> Render(const PreviewFrame& frame,
                                                         const PreviewView& view) {
  // An exception becomes an error result, so the job still reaches finished; otherwise the pending
  // entry would stay and later requests would join a render that has ended.
  try {
    auto image = std::make_shared<PreviewImage>();
    image->frame = frame.Info();
    image->view = view;
    image->binning = BinningFor(frame.Width(), frame.Height(), view.size);
    if (view.format == PreviewFormat::Raw) {
      RawImage raw = BinRaw(frame, image->binning);
      image->width = raw.width;
      image->height = raw.height;
      image->pixelBytes = raw.pixelBytes;
      image->bytes = std::move(raw.bytes);
      return std::shared_ptr<const PreviewImage>(std::move(image));
    }
    if (view.low && view.high) {
      image->low = *view.low;
      image->high = *view.high;
    } else {
      const FrameStats& stats = frame.Stats();
      image->low = stats.Percentile(PreviewRenderer::kLowPercentile);
      image->high = stats.Percentile(PreviewRenderer::kHighPercentile);
      if (image->high <= image->low) image->high = image->low + 1;  // flat: anything above is white
    }
    const GreyImage grey = monitor::Render(frame, image->binning, static_cast<uint16_t>(image->low),
                                           static_cast<uint16_t>(std::min<int64_t>(image->high, 65535)));
    image->width = grey.width;
    image->height = grey.height;
    auto png = EncodePng(grey);
    if (!png) return base::Fail(png.error());
    image->bytes = std::move(*png);
    return std::shared_ptr<const PreviewImage>(std::move(image));
  } catch (const std::exception& e) {  // out of memory
    return base::Fail(base::Error(e.what()));
  }
}

bool Ready(const std::shared_future<void>& done, PreviewRenderer::Clock::time_point deadline) {
  return done.wait_until(deadline) == std::future_status::ready;
}

}  // namespace

base::Result<std::shared_ptr<const PreviewImage>> PreviewRenderer::Image(
    std::shared_ptr<const PreviewFrame> frame, const PreviewView& view, Clock::time_point deadline) {
  // Copied first, because frame is moved into the job below.
  const FrameInfo info = frame->Info();
  base::MutexLock lock(mu_);
  for (const auto& image : kept_)
    if (image->frame == info && image->view == view) return image;

  Pending* p = nullptr;
  for (Pending& q : pending_)
    if (q.frame == info && q.view == view) p = &q;
  if (!p) {
    auto outcome = std::make_shared<Outcome>();
    // mu_ stays held from here until the entry is in pending_: a job that ends early blocks in
    // finished, so it cannot try to erase an entry not yet added.
    auto done = worker_.Submit([this, frame = std::move(frame), view, outcome] {
      *outcome = Render(*frame, view);
      finished(frame->Info(), view, *outcome);
    });
    if (!done) return newest(view);
    p = &pending_.emplace_back(Pending{info, view, std::move(*done), std::move(outcome)});
  }
  // Copies, because p points into pending_, which other threads may change once mu_ is released.
  const std::shared_future<void> done = p->done;
  const std::shared_ptr<Outcome> outcome = p->outcome;
  lock.Unlock();

  if (!Ready(done, deadline)) {
    lock.Lock();
    return newest(view);  // the render goes on, and is kept for the next request
  }
  return *outcome;
}

void PreviewRenderer::finished(const FrameInfo& frame, const PreviewView& view,
                               const Outcome& outcome) {
  base::MutexLock lock(mu_);
  if (outcome && *outcome) {
    kept_.push_front(*outcome);
    if (kept_.size() > kKeep) kept_.pop_back();
  }
  // Done after a failure as well, so the next request for this view renders anew.
  std::erase_if(pending_, [&](const Pending& p) { return p.frame == frame && p.view == view; });
}

std::shared_ptr<const PreviewImage> PreviewRenderer::newest(const PreviewView& view) const {
  for (const auto& image : kept_)
    if (image->view == view) return image;
  return nullptr;
}

bool PreviewRenderer::Figures(const std::shared_ptr<const PreviewFrame>& frame,
                              Clock::time_point deadline) {
  if (frame->StatsReady()) return true;
  std::shared_future<void> done;
  {
    base::MutexLock lock(mu_);
    // There is one slot: requests for the same frame share its job, and another frame's job
    // replaces the entry, while earlier waiters keep their own copy of the future.
    if (pendingFigures_ && pendingFigures_->first == frame->Info()) {
      done = pendingFigures_->second;
    } else {
      // The job holds its own reference, so the frame outlives a caller that gives up at the
      // deadline.
      auto submitted = worker_.Submit([frame] { frame->Stats(); });
      if (!submitted) return false;
      done = *submitted;
      pendingFigures_.emplace(frame->Info(), done);
    }
  }
  if (!Ready(done, deadline)) return false;
  try {
    // Rethrows what Stats threw in the job; a ready future alone does not show a failure.
    done.get();
  } catch (const std::exception&) {  // out of memory: not ready
    return false;
  }
  return frame->StatsReady();
}

}  // namespace monitor
