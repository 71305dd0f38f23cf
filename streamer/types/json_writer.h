#pragma once
// Our JSON writer. Output is compact; map keys in ascending byte order;
// "<", ">", "&", U+2028 and U+2029 escaped as \u003c \u003e \u0026 \u2028
// \u2029; invalid UTF-8 bytes as \ufffd; \n \r \t short escapes, other
// control characters as \u00xx; integers in decimal; floats in the shortest
// form that reads back, plain in [1e-6, 1e21), exponent form outside. NaN and
// the infinities fail with "json: unsupported value: ...".
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "streamer/types/build_meta.h"
#include "streamer/types/detector_config.h"
#include "streamer/types/value.h"

namespace types {

// Streaming writer for records whose member order is fixed by the caller.
// Commas between members and elements are placed by the writer; a failed
// write leaves the text incomplete, so callers drop it on error.
// Not thread-safe; one writer per text.
class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void Null();
  void Bool(bool b);
  void Int(int64_t i);
  void Uint(uint64_t u);
  base::Result<void> Double(double d);
  void String(std::string_view s);
  base::Result<void> Write(const Value& v);
  void Write(const StreamerConfig& c);
  base::Result<void> Write(const DetectorConfig& c);  // as an object, {} when empty
  base::Result<void> Write(const ReceiverConfig& c);  // null when absent
  base::Result<void> Write(const Config& c);
  base::Result<void> Write(const BuildMeta& m);
  // The text written so far; the writer is empty afterwards.
  std::string Take();

 private:
  void Separate();
  base::Result<void> WriteMap(const std::map<std::string, Value>& m);
  std::string out_;
  bool needComma_ = false;
};

// Appends s as a JSON string (quotes included) under the escaping rules above.
void AppendJsonString(std::string& out, std::string_view s);
// The shortest round-trip text of a finite double in the notation above.
base::Result<std::string> FormatJsonDouble(double d);

base::Result<std::string> Marshal(const Value& v);
base::Result<std::string> Marshal(const Config& c);
base::Result<std::string> Marshal(const BuildMeta& m);

}  // namespace types
