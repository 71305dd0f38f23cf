/*
 * Forwards camera operations to one DhyanaSDK object and translates both ways: trigger modes
 * become SDK words, frame records become CameraFrame, and failures during opening gain a text
 * naming the step. Open must come first, since it initialises the library and stores the index
 * that Reopen uses later. Settings go through updateConfiguration and come back through
 * readConfiguration, with the trigger mode carried alongside because the camera cannot report it
 * in full.
 */
#include "streamer/dhyana/dhyana_camera.h"

#include <fmt/format.h>

#include "base/log.h"
#include "streamer/dhyana/dhyana_config.h"
#include "streamer/dhyana/texts.h"

namespace dhyana {

namespace {

dhyanasdk::TriggerModes sdkWord(TriggerMode mode) { return dhyanasdk::TriggerModes(String(mode)); }

// The shape the SDK's frame record gives, as the Camera seam says it.
Geometry fromSdk(const dhyanasdk::FrameGeometry& g) {
  return Geometry{g.Width, g.Height, g.ElemBytes};
}

// Taken by value so that the image buffer can be moved out rather than copied. InPlace is only a
// view, so a frame seen in place still points into the SDK's buffer afterwards.
CameraFrame fromSdk(dhyanasdk::Frame frame) {
  return CameraFrame{std::move(frame.Image), frame.InPlace, frame.Index, fromSdk(frame.Geometry)};
}

}  // namespace

DhyanaCamera::DhyanaCamera(dhyanasdk::SdkApi* sdk)
    : sdk_(sdk ? std::make_unique<dhyanasdk::DhyanaSDK>(*sdk)
               : std::make_unique<dhyanasdk::DhyanaSDK>()) {}

base::Result<Camera::Found> DhyanaCamera::Open(uint32_t index) {
  base::ExclusiveLock lock(mu_);
  if (!sdk_->InitialiseLibrary()) return base::Fail(base::Error(std::string(text::kNoLibrary)));
  auto count = sdk_->DeviceCount();
  if (!count) return base::Fail(base::Wrap(text::kNoDeviceCount, count.error()));
  // Checked before the open because DhyanaSDK::Open does not compare the index with the count.
  if (auto found = CameraFound(index, *count); !found) return base::Fail(found.error());
  if (auto r = sdk_->Open(index); !r) return base::Fail(base::Wrap(text::kNoHandle, r.error()));
  // Stored as soon as the open succeeds, so Reopen has the right index even if reading the model
  // then fails.
  index_ = index;
  auto model = sdk_->DeviceInfo();
  if (!model) return base::Fail(base::Wrap(text::kNoModel, model.error()));
  return Found{*count, *model};
}

bool DhyanaCamera::IsOpen() const {
  base::SharedLock lock(mu_);
  return sdk_->IsOpen();
}

base::Result<void> DhyanaCamera::Reopen(types::DetectorConfig& settings, TriggerMode& mode) {
  base::ExclusiveLock lock(mu_);
  // A failed close is logged and does not end the recovery; only the open and the settings below
  // decide the result.
  if (auto r = sdk_->Close(); !r) LOGF(text::kCameraCloseFailed, r.error());
  if (auto r = sdk_->Open(index_); !r) return base::Fail(base::Wrap(text::kNoHandle, r.error()));
  // Unlike in Open, a model that cannot be read is no failure here: the text serves the log line
  // alone.
  if (auto model = sdk_->DeviceInfo(); model) LOGF(text::kOpened, *model);
  // Calls apply, not Apply, because mu_ is already held exclusively at this point.
  return apply(settings, mode);
}

base::Result<void> DhyanaCamera::Close() {
  base::ExclusiveLock lock(mu_);
  return sdk_->Close();
}

base::Result<void> DhyanaCamera::Finalise() {
  base::ExclusiveLock lock(mu_);
  return sdk_->FinaliseLibrary();
}

Geometry DhyanaCamera::FrameGeometry() {
  base::SharedLock lock(mu_);
  return fromSdk(sdk_->BufferGeometry());
}

base::Result<void> DhyanaCamera::Apply(types::DetectorConfig& config, TriggerMode& mode) {
  base::ExclusiveLock lock(mu_);
  return apply(config, mode);
}

base::Result<void> DhyanaCamera::apply(types::DetectorConfig& config, TriggerMode& mode) {
  dhyanasdk::TriggerModes word = sdkWord(mode);
  // The result is kept until mode has been written back, because word may have changed even on
  // failure. With a TriggerMode entry of "ExternalTrigger" followed by a refused property, the
  // caller gets the error and a mode that already says external.
  auto applied = updateConfiguration(*sdk_, config, word);
  // The mapping takes nothing but the three words.
  if (auto named = TriggerModeNamed(word.String())) mode = *named;
  return applied;
}

std::pair<types::DetectorConfig, std::optional<base::Error>> DhyanaCamera::Read(TriggerMode mode) {
  base::SharedLock lock(mu_);
  // The word comes from the caller because the camera is set identically for "SoftwareTrigger" and
  // "InternalTrigger".
  return readConfiguration(*sdk_, sdkWord(mode));
}

base::Result<CameraStatus> DhyanaCamera::ReadStatus() {
  base::SharedLock lock(mu_);
  if (!sdk_->IsOpen()) return base::Fail(base::Error(std::string(text::kNotOpened)));
  auto temperature = sdk_->GetProperty(dhyanasdk::Feature("Temperature"));
  if (!temperature) return base::Fail(temperature.error());
  auto bits = sdk_->GetPerformance(dhyanasdk::Feature("BitOfDepth"));
  if (!bits) return base::Fail(bits.error());
  // Narrowing loses nothing: GetPerformance widened this value from 32 bits.
  return CameraStatus{*temperature, static_cast<int>(*bits)};
}

base::Result<void> DhyanaCamera::AllocateBuffer() {
  base::SharedLock lock(mu_);
  return sdk_->AllocateBuffer();
}

base::Result<void> DhyanaCamera::ReleaseBuffer() {
  base::SharedLock lock(mu_);
  return sdk_->ReleaseBuffer();
}

base::Result<void> DhyanaCamera::StartCapture(TriggerMode mode) {
  base::SharedLock lock(mu_);
  return sdk_->StartCapture(sdkWord(mode));
}

base::Result<void> DhyanaCamera::StopCapture() {
  base::SharedLock lock(mu_);
  return sdk_->StopCapture();
}

base::Result<void> DhyanaCamera::FireTrigger() {
  base::SharedLock lock(mu_);
  return sdk_->DoSoftwareTrigger();
}

base::Result<CameraFrame> DhyanaCamera::WaitForFrame(const FrameAllocator& allocate) {
  // Holding mu_ here, even shared, would keep Close and Apply waiting until a frame arrived.
  auto frame = sdk_->WaitForFrame(allocate);
  if (!frame) return base::Fail(frame.error());
  return fromSdk(std::move(*frame));
}

base::Result<CameraFrame> DhyanaCamera::WaitForFrameInPlace() {
  auto frame = sdk_->WaitForFrameInPlace();
  if (!frame) return base::Fail(frame.error());
  return fromSdk(std::move(*frame));
}

}  // namespace dhyana
