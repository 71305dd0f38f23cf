/*
 * Moves detector settings between a configuration list and the camera, choosing the SDK call by
 * the kind that dhyanasdk::Features gives for each name: floating-point property, integer
 * capability or trigger mode. Applying edits the caller's list and trigger word in place as it
 * goes, so after an error they show how far it got. Reading builds a new list and returns it
 * together with an optional error. The trigger word set while applying is the one the caller
 * passes back in when reading.
 */
#include "streamer/dhyana/dhyana_config.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "base/errorf.h"
#include "base/log.h"
#include "streamer/dhyana/texts.h"

namespace dhyana {

namespace {

// A value's plain text, as log lines and error texts show it.
std::string plainText(const types::Value& v) {
  // Strings are taken out directly because dump() would add JSON quotes and escapes.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return fmt::format("{}", v.get<double>());
  return v.dump();
}

// The integer a float truncates to, when it has one.
std::optional<int64_t> truncated(double d) {
  // The bounds are exact powers of two; NaN fails both comparisons.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
  // Rounds toward zero, so 7.9 gives 7 and -7.9 gives -7. The range test must come first, since
  // converting a double outside the int64_t range is undefined behaviour.
  return static_cast<int64_t>(d);
}

}  // namespace

base::Result<void> updateConfiguration(dhyanasdk::DhyanaSDK& sdk, types::DetectorConfig& config,
                                       dhyanasdk::TriggerModes& triggerMode) {
  for (size_t i = 0; i < config.Features.size(); ++i) {
    // A reference, so that the rewritten values below reach the caller's configuration.
    auto& entry = config.Features[i];
    // Logged before any check, so after a failure the last such line names the entry that caused
    // it.
    LOGF(text::kSettingFeature, entry.FeatureName, plainText(entry.Value));
    const dhyanasdk::Feature feature(entry.FeatureName);
    const auto kind = dhyanasdk::Features.find(feature);
    if (kind == dhyanasdk::Features.end()) {
      return base::Fail(
          base::Errorf(text::kUnknownFeature, entry.FeatureName));
    }
    // Stays a success unless one of the branches below assigns the camera's answer.
    base::Result<void> set;
    if (kind->second == dhyanasdk::Property) {
      if (entry.Value.is_number_integer()) {
        // An integer such as 25 is stored back as 25.0 before the camera is asked, so the entry
        // keeps the float form even if the camera refuses it.
        entry.Value = static_cast<double>(entry.Value.get<int64_t>());
      } else if (!entry.Value.is_number_float()) {
        return base::Fail(base::Errorf(text::kMustBeFloat, entry.FeatureName));
      }
      set = sdk.SetProperty(feature, entry.Value.get<double>());
    } else if (kind->second == dhyanasdk::Performance) {
      // Stays empty for a value that is no number and for a float without a 64-bit integer, such
      // as NaN or 1e19; both end in the same error below.
      std::optional<int64_t> value;
      if (entry.Value.is_number_integer()) {
        value = entry.Value.get<int64_t>();
      } else if (entry.Value.is_number_float()) {
        value = truncated(entry.Value.get<double>());
      }
      if (!value) {
        return base::Fail(base::Errorf(text::kMustBeInt, i,
                                       entry.FeatureName, plainText(entry.Value)));
      }
      // The camera takes a 32-bit capability value; a wider one would wrap.
      if (*value < std::numeric_limits<int32_t>::min() || *value > std::numeric_limits<int32_t>::max()) {
        // SetPerformance keeps only the low 32 bits, so 3000000000 would reach the camera as
        // -1294967296 if it were not refused here.
        return base::Fail(base::Errorf(text::kMustFit32Bits, i,
                                       entry.FeatureName, plainText(entry.Value)));
      }
      // Written back only after both checks, so the error texts above quote the value as the
      // caller gave it: 12.9 is stored as 12 here.
      entry.Value = *value;
      set = sdk.SetPerformance(feature, *value);
    } else if (kind->second == dhyanasdk::TriggerMode) {
      const std::string word = entry.Value.is_string() ? entry.Value.get<std::string>() : "";
      if (word == dhyanasdk::ExternalTrigger.String()) {
        triggerMode = dhyanasdk::ExternalTrigger;
        set = sdk.SetTrigger(dhyanasdk::ExternalTrigger, 1);
      } else if (word == dhyanasdk::SoftwareTrigger.String()) {
        triggerMode = dhyanasdk::SoftwareTrigger;
        set = sdk.SetTrigger(dhyanasdk::SoftwareTrigger, 1);
      } else if (word == dhyanasdk::InternalTrigger.String()) {
        // The camera runs in software trigger mode; the controller fires.
        triggerMode = dhyanasdk::InternalTrigger;
        // The camera gets the software word while triggerMode keeps "InternalTrigger", so a later
        // read-back still reports what was configured.
        set = sdk.SetTrigger(dhyanasdk::SoftwareTrigger, 1);
      } else {
        // Reached by an unknown word and by a value that is not a string. It returns before
        // triggerMode is touched, so the previous mode stays in force, and later entries are not
        // applied.
        return base::Fail(
            base::Errorf(text::kUnknownTriggerMode, plainText(entry.Value)));
      }
    }
    if (!set) {
      return base::Fail(base::Wrapf(set.error(), text::kNotConfigured,
                                    entry.FeatureName, set.error().Message()));
    }
  }
  return {};
}

std::pair<types::DetectorConfig, std::optional<base::Error>> readConfiguration(
    dhyanasdk::DhyanaSDK& camera, const dhyanasdk::TriggerModes& triggerMode) {
  return readMultipleFeatures(camera, triggerMode,
                              dhyanasdk::AllFeaturesMatching({dhyanasdk::Performance,
                                                              dhyanasdk::Property,
                                                              dhyanasdk::TriggerMode}));
}

std::pair<types::DetectorConfig, std::optional<base::Error>> readMultipleFeatures(
    dhyanasdk::DhyanaSDK& sdk, const dhyanasdk::TriggerModes& triggerMode,
    const std::vector<dhyanasdk::Feature>& features) {
  types::DetectorConfig out;
  for (const auto& feature : features) {
    const auto kind = dhyanasdk::Features.find(feature);
    if (kind == dhyanasdk::Features.end()) {
      // The entries gathered so far go back with the error, so a caller can still use a partial
      // reading.
      return {std::move(out), base::Errorf(text::kUnknownReadFeature, feature)};
    }
    // Collects the error of either getter so that the naming of the feature and the early return
    // are written once, below.
    std::optional<base::Error> failed;
    if (kind->second == dhyanasdk::Property) {
      if (auto v = sdk.GetProperty(feature)) {
        // Properties are stored as floats and capabilities as integers, the same forms
        // updateConfiguration writes back, so a configuration read here can be applied again.
        out.Features.push_back({feature.String(), *v});
      } else {
        failed = v.error();
      }
    } else if (kind->second == dhyanasdk::Performance) {
      if (auto v = sdk.GetPerformance(feature)) {
        out.Features.push_back({feature.String(), *v});
      } else {
        failed = v.error();
      }
    } else if (kind->second == dhyanasdk::TriggerMode) {
      out.Features.push_back({feature.String(), triggerMode.String()});
    }
    if (failed) {
      return {std::move(out), base::Wrapf(*failed, text::kNotRead, feature,
                                          failed->Message())};
    }
  }
  return {std::move(out), std::nullopt};
}

}  // namespace dhyana
