/*
 * Turns camera result codes into error values. One macro list is expanded twice, into the Err_
 * constants and into a table from code to constant, which checkError searches.
 */
#include "base/errorf.h"
#include "streamer/dhyana/dhyanasdk/errors.h"

#include <unordered_map>

#include <fmt/format.h>

namespace dhyanasdk {

SDKError NewSDKError(int64_t errorNumber, std::string_view message) {
  return base::Error::WithCode(fmt::format("DHYANA SDK ERROR ({:X}): {}", errorNumber, message),
                               errorNumber);
}

// The braces reject a listed code that does not fit int64_t at compile time.
#define DHYANASDK_DEFINE_ERROR(name, code) \
  const SDKError Err_##name = NewSDKError(int64_t{code}, #name);
DHYANASDK_RESULT_CODES(DHYANASDK_DEFINE_ERROR)
#undef DHYANASDK_DEFINE_ERROR

const base::Error ErrClosed("Must call Open first");

namespace {

#define DHYANASDK_TABLE_ENTRY(name, code) {int64_t{code}, &Err_##name},
// Defined after the constants in this file, so built after them.
const std::unordered_map<int64_t, const SDKError*> sdkErrors{
    DHYANASDK_RESULT_CODES(DHYANASDK_TABLE_ENTRY)};
#undef DHYANASDK_TABLE_ENTRY

}  // namespace

const SDKError* LookupSDKError(int64_t code) {
  auto it = sdkErrors.find(code);
  return it == sdkErrors.end() ? nullptr : it->second;
}

// A code missing from the table is printed in decimal: 26 reads 26 here, while a listed error
// would show it as 1A.
std::optional<base::Error> checkError(int64_t code) {
  if (code == 0) return std::nullopt;
  if (const SDKError* known = LookupSDKError(code)) return *known;
  return base::Errorf("UNKNOWN ERROR ({})", code);
}

}  // namespace dhyanasdk
