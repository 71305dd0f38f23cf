#include "cmd/norvale/devices.h"

#include <fmt/format.h>

#include "cmd/norvale/environment.h"
#include "cmd/norvale/texts.h"
#include "streamer/dhyana/camera.h"
#include "streamer/dhyana/dhyanasdk/dhyana_sdk.h"

namespace norvale {

base::Result<void> Devices() {
  auto env = ReadEnvironment();
  if (!env) return base::Fail(env.error());
  dhyanasdk::DhyanaSDK sdk;
  // Only the camera count that initialisation reports decides; the library
  // is finalised on every path, the camera closed only on success.
  (void)sdk.InitialiseLibrary();
  struct Finalise {
    dhyanasdk::DhyanaSDK& sdk;
    ~Finalise() { (void)sdk.FinaliseLibrary(); }
  } finalise{sdk};

  auto count = sdk.DeviceCount();
  if (!count) return base::Fail(count.error());
  // The camera serve would open; the last line's number stays the count.
  if (auto found = dhyana::CameraFound(env->camera, *count); !found) return found;
  if (auto r = sdk.Open(env->camera); !r) return r;
  auto model = sdk.DeviceInfo();
  if (!model) return base::Fail(model.error());
  auto roi = sdk.GetRoi();
  if (!roi) return base::Fail(roi.error());
  fmt::print(text::kRoi, *roi);
  auto trigger = sdk.GetTrigger();
  if (!trigger) return base::Fail(trigger.error());
  fmt::print(text::kTrigger, trigger->Mode, trigger->Frames);
  fmt::print(text::kDevice, *count, *model);
  (void)sdk.Close();
  return {};
}

}  // namespace norvale
