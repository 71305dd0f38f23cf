#pragma once
// FakeSdk: a scripted SDK table for DhyanaSDK tests. Every function records
// its arguments and returns `result`; the records it fills come from the
// fields below. One FakeSdk is active at a time (the table holds plain
// function pointers).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "streamer/dhyana/dhyanasdk/sdk_functions.h"

namespace dhyanasdk::testing {

struct FakeSdk {
  FakeSdk();
  ~FakeSdk();
  const SdkFunctions& Table() const;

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
};

}  // namespace dhyanasdk::testing
