#pragma once
// SdkFunctions: the 18 SDK entry points as a table of function pointers, so
// that DhyanaSDK can run against the linked library or a scripted fake.
#include "streamer/dhyana/dhyanasdk/tucam_api.h"

namespace dhyanasdk {

struct SdkFunctions {
  TUCAMRET (*Api_Init)(_tagTUCAM_INIT*);
  TUCAMRET (*Api_Uninit)();
  TUCAMRET (*Dev_Open)(_tagTUCAM_OPEN*);
  TUCAMRET (*Dev_Close)(HDTUCAM);
  TUCAMRET (*Dev_GetInfo)(HDTUCAM, _tagTUCAM_VALUE_INFO*);
  TUCAMRET (*Capa_GetValue)(HDTUCAM, int32_t, int32_t*);
  TUCAMRET (*Capa_SetValue)(HDTUCAM, int32_t, int32_t);
  TUCAMRET (*Prop_GetValue)(HDTUCAM, int32_t, double*, int32_t);
  TUCAMRET (*Prop_SetValue)(HDTUCAM, int32_t, double, int32_t);
  TUCAMRET (*Buf_Alloc)(HDTUCAM, _tagTUCAM_FRAME*);
  TUCAMRET (*Buf_Release)(HDTUCAM);
  TUCAMRET (*Buf_WaitForFrame)(HDTUCAM, _tagTUCAM_FRAME*);
  TUCAMRET (*Cap_GetROI)(HDTUCAM, _tagTUCAM_ROI_ATTR*);
  TUCAMRET (*Cap_GetTrigger)(HDTUCAM, _tagTUCAM_TRIGGER_ATTR*);
  TUCAMRET (*Cap_SetTrigger)(HDTUCAM, _tagTUCAM_TRIGGER_ATTR);
  TUCAMRET (*Cap_Start)(HDTUCAM, uint32_t);
  TUCAMRET (*Cap_Stop)(HDTUCAM);
  TUCAMRET (*Cap_DoSoftwareTrigger)(HDTUCAM);
};

// The functions of the library the program is linked against.
const SdkFunctions& LinkedSdk();

}  // namespace dhyanasdk
