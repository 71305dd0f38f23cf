/*
 * Keeps step statistics without storing the values: Add folds each step into running totals, and
 * Text formats them.
 */
#include "streamer/dhyana/report.h"

#include <fmt/format.h>

#include "streamer/dhyana/texts.h"

namespace dhyana {

Report::Report(std::string name) : name_(std::move(name)) {}

void Report::Add(int64_t value) {
  const int64_t step = value - value_;
  lastDelta_ = step;
  // The second value gives the first real step, which overwrites whatever was left from before a
  // Reset.
  if (count_ == 1) {
    min_ = max_ = sum_ = step;
  } else if (count_ > 1) {
    if (step < min_) min_ = step;
    if (step > max_) max_ = step;
    sum_ += step;
  }
  value_ = value;
  ++count_;
}

std::string Report::Text() const {
  // Values 1, 2, 4 have steps 1 and 2: 3 / 2 + 0.5 = 2.0, so the average prints as 2.
  if (count_ == 1) return {};
  // Rounds half up for positive averages; truncation moves negative ones toward zero.
  const double average = static_cast<double>(sum_) / static_cast<double>(count_ - 1) + 0.5;
  return fmt::format(text::kStatistic, name_, lastDelta_, min_,
                     static_cast<int64_t>(average), max_);
}

}  // namespace dhyana
