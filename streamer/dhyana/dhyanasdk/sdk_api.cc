/*
 * Forwards each camera operation to the linked TUCAM library, passing arguments and result codes
 * through unchanged. DhyanaSDK calls through the SdkApi interface, so a scripted camera can take
 * the library's place, and its default constructor picks the instance from LinkedSdk. That
 * instance has no data of its own, so any number of DhyanaSDK objects can share it.
 */
#include "streamer/dhyana/dhyanasdk/sdk_api.h"

namespace dhyanasdk {

namespace {

// Each call goes straight to the library's function of the same name.
class Linked final : public SdkApi {
 public:
  TUCAMRET Api_Init(_tagTUCAM_INIT* init) override { return FLAT_TUCAM_Api_Init(init); }
  TUCAMRET Api_Uninit() override { return FLAT_TUCAM_Api_Uninit(); }
  TUCAMRET Dev_Open(_tagTUCAM_OPEN* open) override { return FLAT_TUCAM_Dev_Open(open); }
  TUCAMRET Dev_Close(HDTUCAM camera) override { return FLAT_TUCAM_Dev_Close(camera); }
  TUCAMRET Dev_GetInfo(HDTUCAM camera, _tagTUCAM_VALUE_INFO* info) override {
    return FLAT_TUCAM_Dev_GetInfo(camera, info);
  }
  // Capability and property identifiers overlap, so the choice of function decides what an id
  // means: 0 is Resolution here and GlobalGain in Prop_GetValue.
  TUCAMRET Capa_GetValue(HDTUCAM camera, int32_t id, int32_t* value) override {
    return FLAT_TUCAM_Capa_GetValue(camera, id, value);
  }
  TUCAMRET Capa_SetValue(HDTUCAM camera, int32_t id, int32_t value) override {
    return FLAT_TUCAM_Capa_SetValue(camera, id, value);
  }
  TUCAMRET Prop_GetValue(HDTUCAM camera, int32_t id, double* value, int32_t channel) override {
    return FLAT_TUCAM_Prop_GetValue(camera, id, value, channel);
  }
  TUCAMRET Prop_SetValue(HDTUCAM camera, int32_t id, double value, int32_t channel) override {
    return FLAT_TUCAM_Prop_SetValue(camera, id, value, channel);
  }
  TUCAMRET Buf_Alloc(HDTUCAM camera, _tagTUCAM_FRAME* frame) override {
    return FLAT_TUCAM_Buf_Alloc(camera, frame);
  }
  TUCAMRET Buf_Release(HDTUCAM camera) override { return FLAT_TUCAM_Buf_Release(camera); }
  // Takes no lock while it blocks, so another thread's Cap_Stop can still get through to end the
  // wait.
  TUCAMRET Buf_WaitForFrame(HDTUCAM camera, _tagTUCAM_FRAME* frame) override {
    return FLAT_TUCAM_Buf_WaitForFrame(camera, frame);
  }
  TUCAMRET Cap_GetROI(HDTUCAM camera, _tagTUCAM_ROI_ATTR* roi) override {
    return FLAT_TUCAM_Cap_GetROI(camera, roi);
  }
  TUCAMRET Cap_GetTrigger(HDTUCAM camera, _tagTUCAM_TRIGGER_ATTR* trigger) override {
    return FLAT_TUCAM_Cap_GetTrigger(camera, trigger);
  }
  // The setting goes by value, so nothing the library does to it reaches the caller, unlike the
  // record in Cap_GetTrigger.
  TUCAMRET Cap_SetTrigger(HDTUCAM camera, _tagTUCAM_TRIGGER_ATTR trigger) override {
    return FLAT_TUCAM_Cap_SetTrigger(camera, trigger);
  }
  TUCAMRET Cap_Start(HDTUCAM camera, uint32_t mode) override {
    return FLAT_TUCAM_Cap_Start(camera, mode);
  }
  TUCAMRET Cap_Stop(HDTUCAM camera) override { return FLAT_TUCAM_Cap_Stop(camera); }
  TUCAMRET Cap_DoSoftwareTrigger(HDTUCAM camera) override {
    return FLAT_TUCAM_Cap_DoSoftwareTrigger(camera);
  }
};

}  // namespace

SdkApi& LinkedSdk() {
  // Built on the first call, which C++ makes thread-safe, so it is ready even for a caller in a
  // static initialiser.
  static Linked linked;
  return linked;
}

}  // namespace dhyanasdk
