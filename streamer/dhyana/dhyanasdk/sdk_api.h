#pragma once
// SdkApi: the 18 SDK entry points that DhyanaSDK calls, as an interface, so
// that DhyanaSDK runs against the linked library (LinkedSdk) or against a
// stand-in with state of its own (a test's scripted camera). The arguments
// are those of the SDK's C functions, in their order.
//
// Threads: LinkedSdk is the library itself and as safe as it is (the camera
// library allows a frame wait beside triggers, stops and feature calls).
// Another implementation states its own rules.
#include "streamer/dhyana/dhyanasdk/tucam_api.h"

namespace dhyanasdk {

class SdkApi {
 public:
  virtual ~SdkApi() = default;
  virtual TUCAMRET Api_Init(_tagTUCAM_INIT* init) = 0;
  virtual TUCAMRET Api_Uninit() = 0;
  virtual TUCAMRET Dev_Open(_tagTUCAM_OPEN* open) = 0;
  virtual TUCAMRET Dev_Close(HDTUCAM camera) = 0;
  virtual TUCAMRET Dev_GetInfo(HDTUCAM camera, _tagTUCAM_VALUE_INFO* info) = 0;
  virtual TUCAMRET Capa_GetValue(HDTUCAM camera, int32_t id, int32_t* value) = 0;
  virtual TUCAMRET Capa_SetValue(HDTUCAM camera, int32_t id, int32_t value) = 0;
  virtual TUCAMRET Prop_GetValue(HDTUCAM camera, int32_t id, double* value, int32_t channel) = 0;
  virtual TUCAMRET Prop_SetValue(HDTUCAM camera, int32_t id, double value, int32_t channel) = 0;
  virtual TUCAMRET Buf_Alloc(HDTUCAM camera, _tagTUCAM_FRAME* frame) = 0;
  virtual TUCAMRET Buf_Release(HDTUCAM camera) = 0;
  virtual TUCAMRET Buf_WaitForFrame(HDTUCAM camera, _tagTUCAM_FRAME* frame) = 0;
  virtual TUCAMRET Cap_GetROI(HDTUCAM camera, _tagTUCAM_ROI_ATTR* roi) = 0;
  virtual TUCAMRET Cap_GetTrigger(HDTUCAM camera, _tagTUCAM_TRIGGER_ATTR* trigger) = 0;
  virtual TUCAMRET Cap_SetTrigger(HDTUCAM camera, _tagTUCAM_TRIGGER_ATTR trigger) = 0;
  virtual TUCAMRET Cap_Start(HDTUCAM camera, uint32_t mode) = 0;
  virtual TUCAMRET Cap_Stop(HDTUCAM camera) = 0;
  virtual TUCAMRET Cap_DoSoftwareTrigger(HDTUCAM camera) = 0;
};

// The library the program is linked against; lives as long as the process.
SdkApi& LinkedSdk();

}  // namespace dhyanasdk
