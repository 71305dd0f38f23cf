#pragma once
// FaultPlan: scripted failures of the SDK functions (TUCAMSIM_FAIL). A fault
// makes a function return a given code from its Nth call on, or on its Nth
// to Mth calls only. Thread-safe.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "streamer/dhyana/dhyanasdk/tucam_api.h"

namespace tucamsim {

// The 18 SDK functions, named without their FLAT_TUCAM_ prefix.
enum class Function {
  Api_Init, Api_Uninit, Dev_Open, Dev_Close, Dev_GetInfo, Capa_GetValue, Capa_SetValue,
  Prop_GetValue, Prop_SetValue, Buf_Alloc, Buf_Release, Buf_WaitForFrame, Cap_GetROI,
  Cap_GetTrigger, Cap_SetTrigger, Cap_Start, Cap_Stop, Cap_DoSoftwareTrigger,
};
inline constexpr size_t kFunctionCount = 18;

std::string_view FunctionName(Function f);
std::optional<Function> FunctionNamed(std::string_view name);

struct Fault {
  TUCAMRET code = 0;
  uint64_t fromCall = 1;           // 1-based
  uint64_t toCall = UINT64_MAX;    // the last failing call
};

class FaultPlan {
 public:
  // Replaces the plan and restarts every call count.
  void Reset(const std::array<std::optional<Fault>, kFunctionCount>& faults) EXCLUDES(mu_);
  // Counts one call of f; the code it must return, if a fault is due.
  std::optional<TUCAMRET> Check(Function f) EXCLUDES(mu_);

 private:
  base::Mutex mu_;  // a leaf
  std::array<std::optional<Fault>, kFunctionCount> faults_ GUARDED_BY(mu_){};
  std::array<uint64_t, kFunctionCount> calls_ GUARDED_BY(mu_){};
};

}  // namespace tucamsim
