/*
 * Keeps a running merge of the configurations applied and writes it out after each success.
 * Configure asks the inner controller first, then folds the request into saved_ with Merged and
 * saves the result.
 */
#include "cmd/norvale/persisted_control.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "cmd/norvale/texts.h"

namespace norvale {

types::Config Merged(types::Config saved, const types::Config& config) {
  saved.StreamerConfig = config.StreamerConfig;
  saved.ReceiverConfig = config.ReceiverConfig;
  auto& features = saved.DetectorConfig.Features;
  for (const types::DetectorFeature& f : config.DetectorConfig.Features) {
    // Erasing before appending moves a feature to its latest place: A=1, B=2 with A=3 applied
    // becomes B=2, A=3.
    std::erase_if(features, [&](const types::DetectorFeature& e) { return e.FeatureName == f.FeatureName; });
    features.push_back(f);
  }
  return saved;
}

PersistedControl::PersistedControl(dhyana::Control& inner, const StateFile& file, types::Config saved)
    : inner_(inner), file_(file), saved_(std::move(saved)) {}

base::Result<void> PersistedControl::Configure(const types::Config& config) {
  base::MutexLock lock(mu_);
  auto applied = inner_.Configure(config);
  // A refused configuration leaves both saved_ and the file as they were.
  if (!applied) return applied;
  // Updated even if the save below fails, so the next successful save includes this configuration
  // too.
  saved_ = Merged(std::move(saved_), config);
  if (auto written = file_.Save(saved_); !written) {
    LOGF(text::kStateNotSaved, file_.Path(), written.error().Message());
  } else {
    LOGF(text::kStateSaved, file_.Path());
  }
  return applied;
}

}  // namespace norvale
