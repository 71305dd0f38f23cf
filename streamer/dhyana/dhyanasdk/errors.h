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

namespace dhyanasdk {

// X(name, code): the SDK's result codes other than success (1).
#define DHYANASDK_RESULT_CODES(X)              \
  X(TUCAMRET_RECEIVE_FINISH, 0x2)              \
  X(TUCAMRET_EXTERNAL_TRIGGER, 0x3)            \
  X(TUCAMRET_FAILURE, 0x80000000)              \
  X(TUCAMRET_NO_MEMORY, 0x80000101)            \
  X(TUCAMRET_NO_RESOURCE, 0x80000102)          \
  X(TUCAMRET_NO_MODULE, 0x80000103)            \
  X(TUCAMRET_NO_DRIVER, 0x80000104)            \
  X(TUCAMRET_NO_CAMERA, 0x80000105)            \
  X(TUCAMRET_NO_GRABBER, 0x80000106)           \
  X(TUCAMRET_NO_PROPERTY, 0x80000107)          \
  X(TUCAMRET_FAILOPEN_CAMERA, 0x80000110)      \
  X(TUCAMRET_FAILOPEN_BULKIN, 0x80000111)      \
  X(TUCAMRET_FAILOPEN_BULKOUT, 0x80000112)     \
  X(TUCAMRET_FAILOPEN_CONTROL, 0x80000113)     \
  X(TUCAMRET_FAILCLOSE_CAMERA, 0x80000114)     \
  X(TUCAMRET_FAILOPEN_FILE, 0x80000115)        \
  X(TUCAMRET_FAILOPEN_CODEC, 0x80000116)       \
  X(TUCAMRET_FAILOPEN_CONTEXT, 0x80000117)     \
  X(TUCAMRET_INIT, 0x80000201)                 \
  X(TUCAMRET_BUSY, 0x80000202)                 \
  X(TUCAMRET_NOT_INIT, 0x80000203)             \
  X(TUCAMRET_EXCLUDED, 0x80000204)             \
  X(TUCAMRET_NOT_BUSY, 0x80000205)             \
  X(TUCAMRET_NOT_READY, 0x80000206)            \
  X(TUCAMRET_ABORT, 0x80000207)                \
  X(TUCAMRET_TIMEOUT, 0x80000208)              \
  X(TUCAMRET_LOSTFRAME, 0x80000209)            \
  X(TUCAMRET_MISSFRAME, 0x8000020A)            \
  X(TUCAMRET_USB_STATUS_ERROR, 0x8000020B)     \
  X(TUCAMRET_INVALID_CAMERA, 0x80000301)       \
  X(TUCAMRET_INVALID_HANDLE, 0x80000302)       \
  X(TUCAMRET_INVALID_OPTION, 0x80000303)       \
  X(TUCAMRET_INVALID_IDPROP, 0x80000304)       \
  X(TUCAMRET_INVALID_IDCAPA, 0x80000305)       \
  X(TUCAMRET_INVALID_IDPARAM, 0x80000306)      \
  X(TUCAMRET_INVALID_PARAM, 0x80000307)        \
  X(TUCAMRET_INVALID_FRAMEIDX, 0x80000308)     \
  X(TUCAMRET_INVALID_VALUE, 0x80000309)        \
  X(TUCAMRET_INVALID_EQUAL, 0x8000030A)        \
  X(TUCAMRET_INVALID_CHANNEL, 0x8000030B)      \
  X(TUCAMRET_INVALID_SUBARRAY, 0x8000030C)     \
  X(TUCAMRET_INVALID_VIEW, 0x8000030D)         \
  X(TUCAMRET_INVALID_PATH, 0x8000030E)         \
  X(TUCAMRET_INVALID_IDVPROP, 0x8000030F)      \
  X(TUCAMRET_NO_VALUETEXT, 0x80000310)         \
  X(TUCAMRET_OUT_OF_RANGE, 0x80000311)         \
  X(TUCAMRET_NOT_SUPPORT, 0x80000312)          \
  X(TUCAMRET_NOT_WRITABLE, 0x80000313)         \
  X(TUCAMRET_NOT_READABLE, 0x80000314)         \
  X(TUCAMRET_WRONG_HANDSHAKE, 0x80000410)      \
  X(TUCAMRET_NEWAPI_REQUIRED, 0x80000411)      \
  X(TUCAMRET_ACCESSDENY, 0x80000412)           \
  X(TUCAMRET_NO_CORRECTIONDATA, 0x80000501)    \
  X(TUCAMRET_INVALID_PRFSETS, 0x80000601)      \
  X(TUCAMRET_INVALID_IDPPROP, 0x80000602)      \
  X(TUCAMRET_DECODE_FAILURE, 0x80000701)       \
  X(TUCAMRET_COPYDATA_FAILURE, 0x80000702)     \
  X(TUCAMRET_ENCODE_FAILURE, 0x80000703)       \
  X(TUCAMRET_WRITE_FAILURE, 0x80000704)        \
  X(TUCAMRET_FAIL_READ_CAMERA, 0x83001001)     \
  X(TUCAMRET_FAIL_WRITE_CAMERA, 0x83001002)    \
  X(TUCAMRET_OPTICS_UNPLUGGED, 0x83001003)

// The SDK's success code; every other code goes through checkError.
inline constexpr uint32_t kSuccess = 1;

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
