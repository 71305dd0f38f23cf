/*
 * Turns configuration records, build metadata and dynamic values into compact JSON text. A marshal
 * call creates a fresh writer, whose overloads break a record down into keys and values until the
 * scalar methods append to one shared string. A single flag, set after a finished value and
 * consumed by the next key or value, decides where commas go. The writer does not check nesting,
 * so callers must pair begin with end and follow each key with exactly one value. Failures come
 * from non-finite doubles, binary values and unprintable build times, and they pass up through
 * each enclosing write.
 */
#include "streamer/types/json_writer.h"

#include <charconv>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "base/errorf.h"
#include "base/utf8.h"
#include "streamer/types/local_time.h"
#include "streamer/types/texts.h"

namespace types {

namespace {

constexpr char kHex[] = "0123456789abcdef";

base::Error Unsupported(double d) {
  // NaN is tested first because it compares false with everything and would otherwise be named as
  // minus infinity.
  const std::string_view name = std::isnan(d) ? text::kNaN : (d > 0 ? text::kPlusInf : text::kMinusInf);
  return base::Errorf(text::kUnsupportedValue, name);
}

}  // namespace

// Copies unescaped bytes in runs: start marks the first pending byte, and flush appends up to the
// byte that needs an escape. After each escape start must move past the replaced bytes, or they
// would appear twice.
void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  const auto flush = [&](size_t i) { out.append(s.substr(start, i - start)); };
  for (size_t i = 0; i < s.size();) {
    // Unsigned, so that bytes from 0x80 up do not turn negative where char is signed and pass for
    // control characters.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    const size_t n = base::DecodeUtf8(s, i).length;
    if (n == 0) {
      flush(i);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      flush(i);
      out.append(s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      start = i + 3;
    }
    // Any other valid sequence stays in the pending run and is copied unchanged.
    i += n;
  }
  flush(s.size());
  out.push_back('"');
}

base::Result<std::string> FormatJsonDouble(double d) {
  if (!std::isfinite(d)) return base::Fail(Unsupported(d));
  // The shortest digits that read back, as d.ddde±XX.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  const double a = std::fabs(d);
  // Zero is excluded because it is below 1e-6 yet belongs in plain notation: it comes out as "0",
  // or "-0" when the sign bit is set.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // to_chars pads the exponent to two digits; a negative one loses the pad.
    const size_t n = s.size();
    // For example "1e-07" becomes "1e-7", while "1e-10" and "1e+21" stay as they are.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  // Plain notation from the same digits: a whole number too large for all
  // its digits to be significant is padded with zeros (144115188075855870),
  // never written as its exact expansion.
  const size_t e = s.find('e');
  int exp10 = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp10);
  std::string digits;
  const bool negative = s[0] == '-';
  for (size_t i = negative ? 1 : 0; i < e; ++i) {
    if (s[i] != '.') digits.push_back(s[i]);
  }
  std::string out = negative ? "-" : "";
  // The three cases place the decimal point by exponent. 2.5e-04 has digits "25" and gives "0." +
  // "000" + "25"; 1.5e+03 pads "15" to "1500"; 1.2345e+03 splits "12345" after four digits into
  // "1234.5".
  if (exp10 < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp10 - 1), '0');
    out += digits;
  } else if (static_cast<size_t>(exp10) + 1 >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(exp10) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exp10) + 1);
    out += '.';
    out.append(digits, static_cast<size_t>(exp10) + 1);
  }
  return out;
}

// Runs before every key, value and opening bracket, and clears the flag so that nothing following
// directly gets a comma. In {"a":1,"b":2} the 1 sets the flag and the key "b" spends it.
void JsonWriter::Separate() {
  if (needComma_) out_.push_back(',');
  needComma_ = false;
}

void JsonWriter::BeginObject() {
  Separate();
  out_.push_back('{');
}

void JsonWriter::EndObject() {
  out_.push_back('}');
  needComma_ = true;
}

void JsonWriter::BeginArray() {
  Separate();
  out_.push_back('[');
}

void JsonWriter::EndArray() {
  out_.push_back(']');
  needComma_ = true;
}

// Leaves the flag clear, so the value after the colon is written without a comma.
void JsonWriter::Key(std::string_view key) {
  Separate();
  AppendJsonString(out_, key);
  out_.push_back(':');
}

void JsonWriter::Null() {
  Separate();
  out_.append("null");
  needComma_ = true;
}

void JsonWriter::Bool(bool b) {
  Separate();
  out_.append(b ? "true" : "false");
  needComma_ = true;
}

void JsonWriter::Int(int64_t i) {
  Separate();
  out_.append(fmt::format("{}", i));
  needComma_ = true;
}

void JsonWriter::Uint(uint64_t u) {
  Separate();
  out_.append(fmt::format("{}", u));
  needComma_ = true;
}

base::Result<void> JsonWriter::Double(double d) {
  // Formatted before Separate, so a refused number adds neither a comma nor text.
  auto s = FormatJsonDouble(d);
  if (!s) return base::Fail(s.error());
  Separate();
  out_.append(*s);
  needComma_ = true;
  return {};
}

void JsonWriter::String(std::string_view s) {
  Separate();
  AppendJsonString(out_, s);
  needComma_ = true;
}

// Recurses once per nesting level, so stack use grows with the depth of the value. An error
// returns at once, leaving the enclosing brackets open.
base::Result<void> JsonWriter::Write(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      Null();
      return {};
    case Value::value_t::boolean:
      Bool(v.get<bool>());
      return {};
    case Value::value_t::number_integer:
      Int(v.get<int64_t>());
      return {};
    case Value::value_t::number_unsigned:
      Uint(v.get<uint64_t>());
      return {};
    case Value::value_t::number_float:
      return Double(v.get<double>());
    case Value::value_t::string:
      // Taken by reference to avoid copying the string.
      String(v.get_ref<const std::string&>());
      return {};
    case Value::value_t::array:
      BeginArray();
      for (const auto& e : v) {
        if (auto r = Write(e); !r) return r;
      }
      EndArray();
      return {};
    case Value::value_t::object:
      // The object type is a std::map: keys already in ascending byte order.
      BeginObject();
      for (const auto& [k, e] : v.items()) {
        Key(k);
        if (auto r = Write(e); !r) return r;
      }
      EndObject();
      return {};
    case Value::value_t::binary:
      break;
  }
  return base::Fail(base::Error(std::string(text::kUnsupportedBinary)));
}

base::Result<void> JsonWriter::WriteMap(const std::map<std::string, Value>& m) {
  BeginObject();
  for (const auto& [k, v] : m) {
    Key(k);
    if (auto r = Write(v); !r) return r;
  }
  EndObject();
  return {};
}

void JsonWriter::Write(const StreamerConfig& c) {
  BeginObject();
  Key("frame_count");
  Int(c.FrameCount);
  Key("lz4_compression");
  Bool(c.LZ4Compression);
  EndObject();
}

base::Result<void> JsonWriter::Write(const DetectorConfig& c) {
  // ToMap's order and choice (the later entry wins), without copying the
  // values: every frame header writes the detector configuration.
  std::map<std::string_view, const Value*> byName;
  // Assignment through the index lets a later entry replace an earlier one of the same name. The
  // map only borrows names and values from c, which must stay unchanged until the loop below ends.
  for (const auto& f : c.Features) byName[f.FeatureName] = &f.Value;
  BeginObject();
  for (const auto& [k, v] : byName) {
    Key(k);
    if (auto r = Write(*v); !r) return r;
  }
  EndObject();
  return {};
}

// An absent map and an empty one differ in the output: null against {}.
base::Result<void> JsonWriter::Write(const ReceiverConfig& c) {
  if (!c) {
    Null();
    return {};
  }
  return WriteMap(*c);
}

base::Result<void> JsonWriter::Write(const Config& c) {
  BeginObject();
  Key("streamer_config");
  Write(c.StreamerConfig);
  Key("detector_config");
  if (auto r = Write(c.DetectorConfig); !r) return r;
  Key("receiver_config");
  if (auto r = Write(c.ReceiverConfig); !r) return r;
  EndObject();
  return {};
}

base::Result<void> JsonWriter::Write(const BuildMeta& m) {
  // Done first, so a year that RFC3339 refuses fails before anything is written. The time is given
  // in the process's local zone.
  auto time = LocalTime::FromUnix(m.BuildTime).RFC3339();
  if (!time) return base::Fail(time.error());
  BeginObject();
  Key("version");
  String(m.Version);
  Key("build_time");
  String(*time);
  Key("git_url");
  String(m.GitURL);
  Key("git_hash");
  String(m.GitHash);
  Key("camera");
  String(m.Camera);
  EndObject();
  return {};
}

std::string JsonWriter::Take() {
  // Without this reset, a text started after Take would begin with a comma.
  needComma_ = false;
  return std::exchange(out_, {});
}

namespace {
// T selects the Write overload, which must return a Result for the check to compile. On failure
// the partial text is discarded together with the local writer.
template <typename T>
base::Result<std::string> MarshalOne(const T& t) {
  JsonWriter w;
  if (auto r = w.Write(t); !r) return base::Fail(r.error());
  return w.Take();
}
}  // namespace

base::Result<std::string> Marshal(const Value& v) { return MarshalOne(v); }
base::Result<std::string> Marshal(const Config& c) { return MarshalOne(c); }
base::Result<std::string> Marshal(const BuildMeta& m) { return MarshalOne(m); }

}  // namespace types
