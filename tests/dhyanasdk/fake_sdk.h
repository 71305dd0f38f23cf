#pragma once
// FakeSdk: a scripted SDK for DhyanaSDK tests. Every function records its
// call and returns `result`; the records it fills come from the fields
// below. Each test makes its own; single-threaded.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "streamer/dhyana/dhyanasdk/sdk_api.h"

namespace dhyanasdk::testing {

class FakeSdk final : public SdkApi {
 public:
  // Script.
  TUCAMRET result = 1;
  uint32_t camCount = 1;
  const char* infoText = "Fake Dhyana";
  int32_t capaValue = 0;
  double propValue = 0;
  _tagTUCAM_ROI_ATTR roi{};
  _tagTUCAM_TRIGGER_ATTR trigger{};
  std::vector<uint8_t> frameBuffer;  // pBuffer of every frame
  uint16_t usOffset = 0;
  uint32_t uiImgSize = 0;
  uint32_t uiIndex = 0;
  // The frame's shape, in every frame record (Buf_Alloc's too).
  uint16_t usWidth = 0, usHeight = 0;
  uint8_t ucDepth = 0, ucElemBytes = 0;

  // Record.
  std::map<std::string, int> calls;
  int TotalCalls() const;
  int32_t lastId = -1;
  int32_t lastCapa = 0;
  double lastProp = 0;
  int32_t lastChannel = -1;
  int32_t lastInfoId = -1;
  uint32_t lastMode = 0;
  _tagTUCAM_TRIGGER_ATTR lastTrigger{};
  _tagTUCAM_FRAME allocated{};  // the frame record as Buf_Alloc saw it

  TUCAMRET Api_Init(_tagTUCAM_INIT* init) override;
  TUCAMRET Api_Uninit() override;
  TUCAMRET Dev_Open(_tagTUCAM_OPEN* open) override;
  TUCAMRET Dev_Close(HDTUCAM camera) override;
  TUCAMRET Dev_GetInfo(HDTUCAM camera, _tagTUCAM_VALUE_INFO* info) override;
  TUCAMRET Capa_GetValue(HDTUCAM camera, int32_t id, int32_t* value) override;
  TUCAMRET Capa_SetValue(HDTUCAM camera, int32_t id, int32_t value) override;
  TUCAMRET Prop_GetValue(HDTUCAM camera, int32_t id, double* value, int32_t channel) override;
  TUCAMRET Prop_SetValue(HDTUCAM camera, int32_t id, double value, int32_t channel) override;
  TUCAMRET Buf_Alloc(HDTUCAM camera, _tagTUCAM_FRAME* frame) override;
  TUCAMRET Buf_Release(HDTUCAM camera) override;
  TUCAMRET Buf_WaitForFrame(HDTUCAM camera, _tagTUCAM_FRAME* frame) override;
  TUCAMRET Cap_GetROI(HDTUCAM camera, _tagTUCAM_ROI_ATTR* roi) override;
  TUCAMRET Cap_GetTrigger(HDTUCAM camera, _tagTUCAM_TRIGGER_ATTR* trigger) override;
  TUCAMRET Cap_SetTrigger(HDTUCAM camera, _tagTUCAM_TRIGGER_ATTR trigger) override;
  TUCAMRET Cap_Start(HDTUCAM camera, uint32_t mode) override;
  TUCAMRET Cap_Stop(HDTUCAM camera) override;
  TUCAMRET Cap_DoSoftwareTrigger(HDTUCAM camera) override;

 private:
  TUCAMRET record(const char* name);
  _tagTUCAM* handle() { return reinterpret_cast<_tagTUCAM*>(&handleObject_); }
  int handleObject_ = 0;  // what the opened handle points at
};

}  // namespace dhyanasdk::testing
