/*
 * Answers SDK calls from public fields that a test sets beforehand, and keeps the arguments for
 * the test to read afterwards. Output records are filled whatever the scripted result is, except
 * for the handle in Dev_Open. The last... fields hold only the latest call and several functions
 * share them, so a test must read them before its next call.
 */
#include "fake_sdk.h"

#include <numeric>

namespace dhyanasdk::testing {

// Every SDK function ends up here, so changing result changes the outcome of all of them at once.
TUCAMRET FakeSdk::record(const char* name) {
  ++calls[name];
  return result;
}

TUCAMRET FakeSdk::Api_Init(_tagTUCAM_INIT* p) {
  p->uiCamCount = camCount;
  return record("Api_Init");
}

TUCAMRET FakeSdk::Api_Uninit() { return record("Api_Uninit"); }

TUCAMRET FakeSdk::Dev_Open(_tagTUCAM_OPEN* p) {
  const TUCAMRET r = record("Dev_Open");
  // A failed open leaves the caller's handle as it was; 0 and 1 both count as success.
  if (r == 1 || r == 0) p->hIdxTUCam = handle();
  return r;
}

TUCAMRET FakeSdk::Dev_Close(HDTUCAM) { return record("Dev_Close"); }

TUCAMRET FakeSdk::Dev_GetInfo(HDTUCAM, _tagTUCAM_VALUE_INFO* p) {
  lastInfoId = p->nID;
  // The SDK's field is not const, hence the cast. The text stays the test's, and may be null.
  p->pText = const_cast<char*>(infoText);
  return record("Dev_GetInfo");
}

TUCAMRET FakeSdk::Capa_GetValue(HDTUCAM, int32_t id, int32_t* v) {
  lastId = id;
  *v = capaValue;
  return record("Capa_GetValue");
}

TUCAMRET FakeSdk::Capa_SetValue(HDTUCAM, int32_t id, int32_t v) {
  lastId = id;
  lastCapa = v;
  return record("Capa_SetValue");
}

TUCAMRET FakeSdk::Prop_GetValue(HDTUCAM, int32_t id, double* v, int32_t channel) {
  lastId = id;
  lastChannel = channel;
  *v = propValue;
  return record("Prop_GetValue");
}

TUCAMRET FakeSdk::Prop_SetValue(HDTUCAM, int32_t id, double v, int32_t channel) {
  lastId = id;
  lastProp = v;
  lastChannel = channel;
  return record("Prop_SetValue");
}

TUCAMRET FakeSdk::Buf_Alloc(HDTUCAM, _tagTUCAM_FRAME* f) {
  // Copied before the shape is written, so that allocated shows what the caller passed in.
  allocated = *f;
  f->usWidth = usWidth;
  f->usHeight = usHeight;
  f->ucDepth = ucDepth;
  f->ucElemBytes = ucElemBytes;
  return record("Buf_Alloc");
}

TUCAMRET FakeSdk::Buf_Release(HDTUCAM) { return record("Buf_Release"); }

TUCAMRET FakeSdk::Buf_WaitForFrame(HDTUCAM, _tagTUCAM_FRAME* f) {
  // An empty vector's data() need not be null, so the missing buffer is made explicit.
  f->pBuffer = frameBuffer.empty() ? nullptr : frameBuffer.data();
  f->usOffset = usOffset;
  f->uiImgSize = uiImgSize;
  f->uiIndex = uiIndex;
  f->usWidth = usWidth;
  f->usHeight = usHeight;
  f->ucDepth = ucDepth;
  f->ucElemBytes = ucElemBytes;
  return record("Buf_WaitForFrame");
}

TUCAMRET FakeSdk::Cap_GetROI(HDTUCAM, _tagTUCAM_ROI_ATTR* r) {
  *r = roi;
  return record("Cap_GetROI");
}

TUCAMRET FakeSdk::Cap_GetTrigger(HDTUCAM, _tagTUCAM_TRIGGER_ATTR* t) {
  *t = trigger;
  return record("Cap_GetTrigger");
}

TUCAMRET FakeSdk::Cap_SetTrigger(HDTUCAM, _tagTUCAM_TRIGGER_ATTR t) {
  lastTrigger = t;
  return record("Cap_SetTrigger");
}

TUCAMRET FakeSdk::Cap_Start(HDTUCAM, uint32_t mode) {
  lastMode = mode;
  return record("Cap_Start");
}

TUCAMRET FakeSdk::Cap_Stop(HDTUCAM) { return record("Cap_Stop"); }

TUCAMRET FakeSdk::Cap_DoSoftwareTrigger(HDTUCAM) { return record("Cap_DoSoftwareTrigger"); }

int FakeSdk::TotalCalls() const {
  return std::accumulate(calls.begin(), calls.end(), 0,
                         [](int sum, const auto& kv) { return sum + kv.second; });
}

}  // namespace dhyanasdk::testing
