#pragma once
// The fixed texts of the configuration reader and the JSON writer: the
// errors they fail with, which become HTTP answers ("could not parse body:
// ...", the configuration route's 500), and the words those errors are made
// of. Clients, their log readers and the tests match on them, so each is kept
// byte for byte, odd wording included ("Config field", "int64",
// "Time.MarshalJSON"): do not correct them. New texts go beside these, never
// in their place. JSON keys, field paths and JSON's own tokens are protocol
// values, not texts, and stay where they are used.
#include <string_view>

namespace types::text {

// Errors of ReadConfig.
inline constexpr std::string_view kEmptyInput = "unexpected end of JSON input";
inline constexpr std::string_view kInvalidInput = "json: invalid input";
inline constexpr std::string_view kBinaryValue = "json: binary values are not JSON";
inline constexpr std::string_view kTooDeep = "json: exceeded max depth";
inline constexpr std::string_view kMismatch = "json: cannot unmarshal {} into Config field {} of type {}";
inline constexpr std::string_view kNotConfig = "json: cannot unmarshal {} into value of type Config";

// The kinds of JSON value those errors name (a number with its literal).
inline constexpr std::string_view kKindNull = "null";
inline constexpr std::string_view kKindBool = "bool";
inline constexpr std::string_view kKindNumber = "number {}";
inline constexpr std::string_view kKindString = "string";
inline constexpr std::string_view kKindArray = "array";
inline constexpr std::string_view kKindObject = "object";
inline constexpr std::string_view kKindValue = "value";

// The types of the members those errors name.
inline constexpr std::string_view kTypeStreamerConfig = "StreamerConfig";
inline constexpr std::string_view kTypeInt64 = "int64";
inline constexpr std::string_view kTypeBool = "bool";
inline constexpr std::string_view kTypeString = "string";
inline constexpr std::string_view kTypeDetectorFeature = "DetectorFeature";
inline constexpr std::string_view kTypeDetectorConfig = "DetectorConfig";
inline constexpr std::string_view kTypeReceiverConfig = "ReceiverConfig";

// Errors of the JSON writer, and the values the first one names.
inline constexpr std::string_view kUnsupportedValue = "json: unsupported value: {}";
inline constexpr std::string_view kNaN = "NaN";
inline constexpr std::string_view kPlusInf = "+Inf";
inline constexpr std::string_view kMinusInf = "-Inf";
inline constexpr std::string_view kUnsupportedBinary = "json: unsupported type: binary";
inline constexpr std::string_view kYearOutOfRange = "Time.MarshalJSON: year outside of range [0,9999]";

}  // namespace types::text
