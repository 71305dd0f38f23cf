/*
 * Binds the table's function pointers to the FLAT_TUCAM_ functions linked into the program, so a
 * call through the table goes straight to the camera library.
 */
#include "streamer/dhyana/dhyanasdk/sdk_functions.h"

namespace dhyanasdk {

const SdkFunctions& LinkedSdk() {
  // Filled by position, so the order must follow SdkFunctions: Dev_Close, Buf_Release and Cap_Stop
  // share one signature, and swapping them would still compile.
  static const SdkFunctions linked{
      &FLAT_TUCAM_Api_Init,      &FLAT_TUCAM_Api_Uninit,           &FLAT_TUCAM_Dev_Open,
      &FLAT_TUCAM_Dev_Close,     &FLAT_TUCAM_Dev_GetInfo,          &FLAT_TUCAM_Capa_GetValue,
      &FLAT_TUCAM_Capa_SetValue, &FLAT_TUCAM_Prop_GetValue,        &FLAT_TUCAM_Prop_SetValue,
      &FLAT_TUCAM_Buf_Alloc,     &FLAT_TUCAM_Buf_Release,          &FLAT_TUCAM_Buf_WaitForFrame,
      &FLAT_TUCAM_Cap_GetROI,    &FLAT_TUCAM_Cap_GetTrigger,       &FLAT_TUCAM_Cap_SetTrigger,
      &FLAT_TUCAM_Cap_Start,     &FLAT_TUCAM_Cap_Stop,             &FLAT_TUCAM_Cap_DoSoftwareTrigger,
  };
  return linked;
}

}  // namespace dhyanasdk
