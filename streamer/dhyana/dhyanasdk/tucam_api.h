#pragma once
// Our declarations of the camera vendor's flat C interface (libFLAT_TUCamApi.so):
// the 18 functions we call and the records they take, laid out as the SDK
// expects them on x86-64 (natural alignment, little-endian). The simulated
// camera (tucamsim) implements the same functions from this header.
//
// Every function returns a 32-bit result code: 1 is success, the other codes
// are listed in errors.h. Memory behind pBuffer and pText belongs to the SDK.
#include <cstddef>
#include <cstdint>

extern "C" {

typedef uint32_t TUCAMRET;

// The SDK's opaque camera; only ever handled by address.
struct _tagTUCAM;
typedef struct _tagTUCAM* HDTUCAM;

// Library initialisation: the SDK writes the number of cameras found.
struct _tagTUCAM_INIT {
  uint32_t uiCamCount;
  char* pstrConfigPath;  // always null
};

// Camera open: index in, handle out (null while no camera is open).
struct _tagTUCAM_OPEN {
  uint32_t uiIdxOpen;
  HDTUCAM hIdxTUCam;
};

// Frame descriptor: filled by Buf_Alloc and by every Buf_WaitForFrame. The
// image is the uiImgSize bytes that start usOffset bytes after pBuffer.
struct _tagTUCAM_FRAME {
  char szSignature[8];
  uint16_t usHeader;
  uint16_t usOffset;
  uint16_t usWidth;
  uint16_t usHeight;
  uint32_t uiWidthStep;
  uint8_t ucDepth;
  uint8_t ucFormat;
  uint8_t ucChannels;
  uint8_t ucElemBytes;
  uint8_t ucFormatGet;  // requested format; 0x10 = raw
  uint32_t uiIndex;
  uint32_t uiImgSize;
  uint32_t uiRsdSize;  // frames reserved; 1
  uint32_t uiHstSize;
  uint8_t* pBuffer;
};

// Information query; nID 9 is the camera model, returned through pText.
struct _tagTUCAM_VALUE_INFO {
  int32_t nID;
  int32_t nValue;
  char* pText;
  int32_t nTextSize;
};

struct _tagTUCAM_ROI_ATTR {
  uint32_t bEnable;
  int32_t nHOffset;
  int32_t nVOffset;
  int32_t nWidth;
  int32_t nHeight;
};

// Passed by value to Cap_SetTrigger.
struct _tagTUCAM_TRIGGER_ATTR {
  int32_t nTgrMode;
  int32_t nExpMode;
  int32_t nEdgeMode;
  int32_t nDelayTm;
  int32_t nFrames;
};

TUCAMRET FLAT_TUCAM_Api_Init(_tagTUCAM_INIT* pInitParam);
TUCAMRET FLAT_TUCAM_Api_Uninit();
TUCAMRET FLAT_TUCAM_Dev_Open(_tagTUCAM_OPEN* pOpenParam);
TUCAMRET FLAT_TUCAM_Dev_Close(HDTUCAM hTUCam);
TUCAMRET FLAT_TUCAM_Dev_GetInfo(HDTUCAM hTUCam, _tagTUCAM_VALUE_INFO* pInfo);
TUCAMRET FLAT_TUCAM_Capa_GetValue(HDTUCAM hTUCam, int32_t nID, int32_t* pnVal);
TUCAMRET FLAT_TUCAM_Capa_SetValue(HDTUCAM hTUCam, int32_t nID, int32_t nVal);
TUCAMRET FLAT_TUCAM_Prop_GetValue(HDTUCAM hTUCam, int32_t nID, double* pdbVal, int32_t nChn);
TUCAMRET FLAT_TUCAM_Prop_SetValue(HDTUCAM hTUCam, int32_t nID, double dbVal, int32_t nChn);
TUCAMRET FLAT_TUCAM_Buf_Alloc(HDTUCAM hTUCam, _tagTUCAM_FRAME* pFrame);
TUCAMRET FLAT_TUCAM_Buf_Release(HDTUCAM hTUCam);
// Blocks until a frame is there; no time-out argument.
TUCAMRET FLAT_TUCAM_Buf_WaitForFrame(HDTUCAM hTUCam, _tagTUCAM_FRAME* pFrame);
TUCAMRET FLAT_TUCAM_Cap_GetROI(HDTUCAM hTUCam, _tagTUCAM_ROI_ATTR* pRoiAttr);
TUCAMRET FLAT_TUCAM_Cap_GetTrigger(HDTUCAM hTUCam, _tagTUCAM_TRIGGER_ATTR* pTgrAttr);
TUCAMRET FLAT_TUCAM_Cap_SetTrigger(HDTUCAM hTUCam, _tagTUCAM_TRIGGER_ATTR tgrAttr);
// uiMode: 1 waits for the external trigger input, 4 for software triggers.
TUCAMRET FLAT_TUCAM_Cap_Start(HDTUCAM hTUCam, uint32_t uiMode);
// Ends a pending Buf_WaitForFrame with TUCAMRET_ABORT.
TUCAMRET FLAT_TUCAM_Cap_Stop(HDTUCAM hTUCam);
TUCAMRET FLAT_TUCAM_Cap_DoSoftwareTrigger(HDTUCAM hTUCam);

}  // extern "C"

// Layouts the SDK's binary interface fixes.
static_assert(sizeof(void*) == 8, "the SDK records are laid out for 64-bit");

static_assert(sizeof(_tagTUCAM_INIT) == 16);
static_assert(offsetof(_tagTUCAM_INIT, uiCamCount) == 0);
static_assert(offsetof(_tagTUCAM_INIT, pstrConfigPath) == 8);

static_assert(sizeof(_tagTUCAM_OPEN) == 16);
static_assert(offsetof(_tagTUCAM_OPEN, uiIdxOpen) == 0);
static_assert(offsetof(_tagTUCAM_OPEN, hIdxTUCam) == 8);

static_assert(sizeof(_tagTUCAM_FRAME) == 56);
static_assert(offsetof(_tagTUCAM_FRAME, szSignature) == 0);
static_assert(offsetof(_tagTUCAM_FRAME, usHeader) == 8);
static_assert(offsetof(_tagTUCAM_FRAME, usOffset) == 10);
static_assert(offsetof(_tagTUCAM_FRAME, usWidth) == 12);
static_assert(offsetof(_tagTUCAM_FRAME, usHeight) == 14);
static_assert(offsetof(_tagTUCAM_FRAME, uiWidthStep) == 16);
static_assert(offsetof(_tagTUCAM_FRAME, ucDepth) == 20);
static_assert(offsetof(_tagTUCAM_FRAME, ucFormat) == 21);
static_assert(offsetof(_tagTUCAM_FRAME, ucChannels) == 22);
static_assert(offsetof(_tagTUCAM_FRAME, ucElemBytes) == 23);
static_assert(offsetof(_tagTUCAM_FRAME, ucFormatGet) == 24);
static_assert(offsetof(_tagTUCAM_FRAME, uiIndex) == 28);
static_assert(offsetof(_tagTUCAM_FRAME, uiImgSize) == 32);
static_assert(offsetof(_tagTUCAM_FRAME, uiRsdSize) == 36);
static_assert(offsetof(_tagTUCAM_FRAME, uiHstSize) == 40);
static_assert(offsetof(_tagTUCAM_FRAME, pBuffer) == 48);

static_assert(sizeof(_tagTUCAM_VALUE_INFO) == 24);
static_assert(offsetof(_tagTUCAM_VALUE_INFO, nID) == 0);
static_assert(offsetof(_tagTUCAM_VALUE_INFO, nValue) == 4);
static_assert(offsetof(_tagTUCAM_VALUE_INFO, pText) == 8);
static_assert(offsetof(_tagTUCAM_VALUE_INFO, nTextSize) == 16);

static_assert(sizeof(_tagTUCAM_ROI_ATTR) == 20);
static_assert(offsetof(_tagTUCAM_ROI_ATTR, bEnable) == 0);
static_assert(offsetof(_tagTUCAM_ROI_ATTR, nHOffset) == 4);
static_assert(offsetof(_tagTUCAM_ROI_ATTR, nVOffset) == 8);
static_assert(offsetof(_tagTUCAM_ROI_ATTR, nWidth) == 12);
static_assert(offsetof(_tagTUCAM_ROI_ATTR, nHeight) == 16);

static_assert(sizeof(_tagTUCAM_TRIGGER_ATTR) == 20);
static_assert(offsetof(_tagTUCAM_TRIGGER_ATTR, nTgrMode) == 0);
static_assert(offsetof(_tagTUCAM_TRIGGER_ATTR, nExpMode) == 4);
static_assert(offsetof(_tagTUCAM_TRIGGER_ATTR, nEdgeMode) == 8);
static_assert(offsetof(_tagTUCAM_TRIGGER_ATTR, nDelayTm) == 12);
static_assert(offsetof(_tagTUCAM_TRIGGER_ATTR, nFrames) == 16);
