#include "tucamsim/faults.h"

namespace tucamsim {

namespace {
// Indexed by the numeric value of Function, so the order must match the enum exactly.
constexpr std::array<std::string_view, kFunctionCount> kNames{
    "Api_Init",      "Api_Uninit",    "Dev_Open",         "Dev_Close",  "Dev_GetInfo",
    "Capa_GetValue", "Capa_SetValue", "Prop_GetValue",    "Prop_SetValue", "Buf_Alloc",
    "Buf_Release",   "Buf_WaitForFrame", "Cap_GetROI",    "Cap_GetTrigger", "Cap_SetTrigger",
    "Cap_Start",     "Cap_Stop",      "Cap_DoSoftwareTrigger",
};
}  // namespace

std::string_view FunctionName(Function f) { return kNames[static_cast<size_t>(f)]; }

std::optional<Function> FunctionNamed(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<Function>(i);
  }
  return std::nullopt;
}

void FaultPlan::Reset(const std::array<std::optional<Fault>, kFunctionCount>& faults) {
  base::MutexLock lock(mu_);
  faults_ = faults;
  calls_.fill(0);
}

std::optional<TUCAMRET> FaultPlan::Check(Function f) {
  const auto i = static_cast<size_t>(f);
  base::MutexLock lock(mu_);
  const uint64_t call = ++calls_[i];
  if (faults_[i] && call >= faults_[i]->fromCall && call <= faults_[i]->toCall) {
    return faults_[i]->code;
  }
  return std::nullopt;
}

}  // namespace tucamsim
