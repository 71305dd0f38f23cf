#pragma once
// The camera SDK's result codes as errors. A failing SDK call becomes an
// SDKError: a base::Error whose code is the result code (widened without sign
// extension, never negative) and whose text is
// "DHYANA SDK ERROR (<code in upper-case hex>): <constant name>".
//
// Each known code has one shared error value, Err_<name>; checkError returns
// that very value, so callers test with err.Is(Err_TUCAMRET_ABORT) or compare
// codes with err.FindCode(). The values are built during static initialisation
// and only read afterwards: safe from any thread, but not from other static
// initialisers.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "streamer/dhyana/dhyanasdk/result_codes.h"

namespace dhyanasdk {

// The SDK's success code; every other code goes through checkError.
inline constexpr uint32_t kSuccess = code::TUCAMRET_SUCCESS;

// An SDKError is a base::Error carrying the result code as its code.
using SDKError = base::Error;

// A new SDKError for code and constant name; the table's values come from here.
SDKError NewSDKError(int64_t errorNumber, std::string_view message);

#define DHYANASDK_DECLARE_ERROR(name, code) extern const SDKError Err_##name;
DHYANASDK_RESULT_CODES(DHYANASDK_DECLARE_ERROR)
#undef DHYANASDK_DECLARE_ERROR

// "Must call Open first": an operation needs an open camera, or no camera was found.
extern const base::Error ErrClosed;

// The error for an SDK result code: none for 0, the table's Err_ value for a
// known code, otherwise a plain "UNKNOWN ERROR (<code>)" without a code.
// Callers accept the success code 1 themselves before calling it.
std::optional<base::Error> checkError(int64_t code);

// The table entry for a code, when there is one.
const SDKError* LookupSDKError(int64_t code);

}  // namespace dhyanasdk
