// The 18 SDK entry points of libFLAT_TUCamApi.so, served by the simulator.
// Each first counts the call against the scripted faults.
#include "streamer/dhyana/dhyanasdk/result_codes.h"
#include "streamer/dhyana/dhyanasdk/tucam_api.h"
#include "tucamsim/simulator.h"

// C linkage keeps the names unmangled, and default visibility exports them even from a library
// built with hidden symbols, so callers can look them up by name.
#define TUCAMSIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace tucamsim {
namespace {

// Runs call on the camera behind handle, after the fault check.
template <typename Call>
TUCAMRET onCamera(Function f, HDTUCAM handle, Call call) {
  Simulator& sim = Simulator::Get();
  // Checked before the handle is looked up, so a scripted fault is counted and returned even for a
  // handle that is not open, and the camera is not touched.
  if (auto code = sim.Faults().Check(f)) return *code;
  Camera* camera = sim.Find(handle);
  if (camera == nullptr) return dhyanasdk::code::TUCAMRET_INVALID_HANDLE;
  // call runs before onCamera returns, which is why the entry points may capture their parameters
  // by reference.
  return call(*camera);
}

// For an entry point without a handle. call is a plain function pointer, so a lambda passed here
// cannot capture anything.
TUCAMRET faulted(Function f, TUCAMRET (*call)()) {
  if (auto code = Simulator::Get().Faults().Check(f)) return *code;
  return call();
}

}  // namespace
}  // namespace tucamsim

using tucamsim::Camera;
using tucamsim::Function;
using tucamsim::Simulator;

TUCAMSIM_EXPORT TUCAMRET FLAT_TUCAM_Api_Init(_tagTUCAM_INIT* pInitParam) {
  // No fault check is made at this point, unlike in the other entry points; the call goes straight
  // to Simulator::Init.
  return Simulator::Get().Init(pInitParam);
}

TUCAMSIM_EXPORT TUCAMRET FLAT_TUCAM_Api_Uninit() {
  return tucamsim::faulted(Function::Api_Uninit, [] { return Simulator::Get().Uninit(); });
}

TUCAMSIM_EXPORT TUCAMRET FLAT_TUCAM_Dev_Open(_tagTUCAM_OPEN* pOpenParam) {
  // Written out because there is no handle to look up yet, and faulted takes no lambda that
  // captures pOpenParam.
  if (auto code = Simulator::Get().Faults().Check(Function::Dev_Open)) return *code;
  return Simulator::Get().Open(pOpenParam);
}

TUCAMSIM_EXPORT TUCAMRET FLAT_TUCAM_Dev_Close(HDTUCAM hTUCam) {
  // The handle goes to the simulator unresolved, so Simulator::Close decides what an unknown one
  // gives.
  if (auto code = Simulator::Get().Faults().Check(Function::Dev_Close)) return *code;
  return Simulator::Get().Close(hTUCam);
}

TUCAMSIM_EXPORT TUCAMRET FLAT_TUCAM_Dev_GetInfo(HDTUCAM hTUCam, _tagTUCAM_VALUE_INFO* pInfo) {
  // Given both an unknown handle and a null pInfo, the answer is TUCAMRET_INVALID_HANDLE, as the
  // camera checks the pointer only after the handle was resolved.
  return tucamsim::onCamera(Function::Dev_GetInfo, hTUCam, [&](Camera& c) { return c.GetInfo(pInfo); });
}

TUCAMSIM_EXPORT TUCAMRET FLAT_TUCAM_Capa_GetValue(HDTUCAM hTUCam, int32_t nID, int32_t* pnVal) {
  return tucamsim::onCamera(Function::Capa_GetValue, hTUCam,
                            [&](Camera& c) { return c.GetCapability(nID, pnVal); });
}

TUCAMSIM_EXPORT TUCAMRET FLAT_TUCAM_Capa_SetValue(HDTUCAM hTUCam, int32_t nID, int32_t nVal) {
  return tucamsim::onCamera(Function::Capa_SetValue, hTUCam,
                            [&](Camera& c) { return c.SetCapability(nID, nVal); });
}

TUCAMSIM_EXPORT TUCAMRET FLAT_TUCAM_Prop_GetValue(HDTUCAM hTUCam, int32_t nID, double* pdbVal,
                                                  int32_t nChn) {
  return tucamsim::onCamera(Function::Prop_GetValue, hTUCam,
                            [&](Camera& c) { return c.GetProperty(nID, pdbVal, nChn); });
}

TUCAMSIM_EXPORT TUCAMRET FLAT_TUCAM_Prop_SetValue(HDTUCAM hTUCam, int32_t nID, double dbVal,
                                                  int32_t nChn) {
  return tucamsim::onCamera(Function::Prop_SetValue, hTUCam,
                            [&](Camera& c) { return c.SetProperty(nID, dbVal, nChn); });
}

TUCAMSIM_EXPORT TUCAMRET FLAT_TUCAM_Buf_Alloc(HDTUCAM hTUCam, _tagTUCAM_FRAME* pFrame) {
  // pFrame is input as well as output: the caller sets ucFormatGet, and the camera fills in the
  // rest of the description.
  return tucamsim::onCamera(Function::Buf_Alloc, hTUCam,
                            [&](Camera& c) { return c.AllocateBuffer(pFrame); });
}

TUCAMSIM_EXPORT TUCAMRET FLAT_TUCAM_Buf_Release(HDTUCAM hTUCam) {
  return tucamsim::onCamera(Function::Buf_Release, hTUCam, [](Camera& c) { return c.ReleaseBuffer(); });
}

TUCAMSIM_EXPORT TUCAMRET FLAT_TUCAM_Buf_WaitForFrame(HDTUCAM hTUCam, _tagTUCAM_FRAME* pFrame) {
  // Blocks until a frame is ready or the capture ends, so Cap_Stop has to come from another
  // thread. A scripted fault returns at once and uses up no frame.
  return tucamsim::onCamera(Function::Buf_WaitForFrame, hTUCam,
                            [&](Camera& c) { return c.WaitForFrame(pFrame); });
}

TUCAMSIM_EXPORT TUCAMRET FLAT_TUCAM_Cap_GetROI(HDTUCAM hTUCam, _tagTUCAM_ROI_ATTR* pRoiAttr) {
  return tucamsim::onCamera(Function::Cap_GetROI, hTUCam, [&](Camera& c) { return c.GetRoi(pRoiAttr); });
}

TUCAMSIM_EXPORT TUCAMRET FLAT_TUCAM_Cap_GetTrigger(HDTUCAM hTUCam, _tagTUCAM_TRIGGER_ATTR* pTgrAttr) {
  return tucamsim::onCamera(Function::Cap_GetTrigger, hTUCam,
                            [&](Camera& c) { return c.GetTrigger(pTgrAttr); });
}

TUCAMSIM_EXPORT TUCAMRET FLAT_TUCAM_Cap_SetTrigger(HDTUCAM hTUCam, _tagTUCAM_TRIGGER_ATTR tgrAttr) {
  // The camera gets a reference to this by-value copy, which lives until the call is over.
  return tucamsim::onCamera(Function::Cap_SetTrigger, hTUCam,
                            [&](Camera& c) { return c.SetTrigger(tgrAttr); });
}

TUCAMSIM_EXPORT TUCAMRET FLAT_TUCAM_Cap_Start(HDTUCAM hTUCam, uint32_t uiMode) {
  // Needs an earlier Buf_Alloc, else the camera answers TUCAMRET_NOT_READY.
  return tucamsim::onCamera(Function::Cap_Start, hTUCam, [&](Camera& c) { return c.StartCapture(uiMode); });
}

TUCAMSIM_EXPORT TUCAMRET FLAT_TUCAM_Cap_Stop(HDTUCAM hTUCam) {
  // Also releases a thread blocked in Buf_WaitForFrame, which then gets TUCAMRET_ABORT.
  return tucamsim::onCamera(Function::Cap_Stop, hTUCam, [](Camera& c) { return c.StopCapture(); });
}

TUCAMSIM_EXPORT TUCAMRET FLAT_TUCAM_Cap_DoSoftwareTrigger(HDTUCAM hTUCam) {
  // Success does not promise a frame, since the camera also accepts triggers that it ignores.
  return tucamsim::onCamera(Function::Cap_DoSoftwareTrigger, hTUCam,
                            [](Camera& c) { return c.SoftwareTrigger(); });
}
