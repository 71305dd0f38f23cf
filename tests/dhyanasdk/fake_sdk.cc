#include "fake_sdk.h"

#include <cassert>
#include <numeric>

struct _tagTUCAM {};

namespace dhyanasdk::testing {

namespace {

FakeSdk* active = nullptr;
_tagTUCAM camera;

TUCAMRET record(const char* name) {
  ++active->calls[name];
  return active->result;
}

const SdkFunctions kTable{
    [](_tagTUCAM_INIT* p) {
      p->uiCamCount = active->camCount;
      return record("Api_Init");
    },
    [] { return record("Api_Uninit"); },
    [](_tagTUCAM_OPEN* p) {
      const TUCAMRET r = record("Dev_Open");
      if (r == 1 || r == 0) p->hIdxTUCam = &camera;
      return r;
    },
    [](HDTUCAM) { return record("Dev_Close"); },
    [](HDTUCAM, _tagTUCAM_VALUE_INFO* p) {
      active->lastInfoId = p->nID;
      p->pText = const_cast<char*>(active->infoText);
      return record("Dev_GetInfo");
    },
    [](HDTUCAM, int32_t id, int32_t* v) {
      active->lastId = id;
      *v = active->capaValue;
      return record("Capa_GetValue");
    },
    [](HDTUCAM, int32_t id, int32_t v) {
      active->lastId = id;
      active->lastCapa = v;
      return record("Capa_SetValue");
    },
    [](HDTUCAM, int32_t id, double* v, int32_t channel) {
      active->lastId = id;
      active->lastChannel = channel;
      *v = active->propValue;
      return record("Prop_GetValue");
    },
    [](HDTUCAM, int32_t id, double v, int32_t channel) {
      active->lastId = id;
      active->lastProp = v;
      active->lastChannel = channel;
      return record("Prop_SetValue");
    },
    [](HDTUCAM, _tagTUCAM_FRAME* f) {
      active->allocated = *f;
      return record("Buf_Alloc");
    },
    [](HDTUCAM) { return record("Buf_Release"); },
    [](HDTUCAM, _tagTUCAM_FRAME* f) {
      f->pBuffer = active->frameBuffer.empty() ? nullptr : active->frameBuffer.data();
      f->usOffset = active->usOffset;
      f->uiImgSize = active->uiImgSize;
      f->uiIndex = active->uiIndex;
      return record("Buf_WaitForFrame");
    },
    [](HDTUCAM, _tagTUCAM_ROI_ATTR* r) {
      *r = active->roi;
      return record("Cap_GetROI");
    },
    [](HDTUCAM, _tagTUCAM_TRIGGER_ATTR* t) {
      *t = active->trigger;
      return record("Cap_GetTrigger");
    },
    [](HDTUCAM, _tagTUCAM_TRIGGER_ATTR t) {
      active->lastTrigger = t;
      return record("Cap_SetTrigger");
    },
    [](HDTUCAM, uint32_t mode) {
      active->lastMode = mode;
      return record("Cap_Start");
    },
    [](HDTUCAM) { return record("Cap_Stop"); },
    [](HDTUCAM) { return record("Cap_DoSoftwareTrigger"); },
};

}  // namespace

FakeSdk::FakeSdk() {
  assert(active == nullptr);
  active = this;
}

FakeSdk::~FakeSdk() { active = nullptr; }

const SdkFunctions& FakeSdk::Table() const { return kTable; }

int FakeSdk::TotalCalls() const {
  return std::accumulate(calls.begin(), calls.end(), 0,
                         [](int sum, const auto& kv) { return sum + kv.second; });
}

}  // namespace dhyanasdk::testing
