// The JSON writer on any value: whatever it writes must parse with nlohmann
// back to the same value (strings with bytes that are not UTF-8 come back with
// U+FFFD for each such byte, numbers as the same double), and it refuses only
// values holding NaN or an infinity.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "fuzz/byte_source.h"
#include "fuzz/fuzz_checks.h"
#include "streamer/types/json_writer.h"

namespace {

using types::Value;

// A value tree drawn from the input.
Value Draw(fuzz::ByteSource& in, int depth) {
  switch (in.Below(depth > 0 ? 8 : 6)) {
    case 0: return nullptr;
    case 1: return in.Below(2) == 1;
    case 2: return static_cast<int64_t>(in.Bits(8));
    case 3: return in.Bits(8);
    case 4: {
      // Raw bits reach subnormals, -0, NaN and the infinities.
      return std::bit_cast<double>(in.Bits(8));
    }
    case 5: return in.String(64);
    case 6: {
      Value a = Value::array();
      for (unsigned n = in.Below(5); n > 0; --n) a.push_back(Draw(in, depth - 1));
      return a;
    }
    default: {
      Value o = Value::object();
      for (unsigned n = in.Below(5); n > 0; --n) {
        std::string key = in.String(16);
        o[key] = Draw(in, depth - 1);
      }
      return o;
    }
  }
}

// False when a NaN or an infinity is anywhere in v.
bool Finite(const Value& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (!v.is_structured()) return true;
  for (const auto& e : v) {
    if (!Finite(e)) return false;
  }
  return true;
}

// s with every byte that starts no valid UTF-8 sequence replaced by U+FFFD.
std::string Repaired(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const size_t n = base::DecodeUtf8(s, i).length;
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

bool Same(const Value& v, const nlohmann::json& back) {
  if (v.is_number_float()) return back.is_number() && back.get<double>() == v.get<double>();
  if (v.is_number()) return back.is_number_integer() && v == back;
  if (v.is_string()) return back.is_string() && Repaired(v.get<std::string>()) == back.get<std::string>();
  if (v.is_array()) {
    if (!back.is_array() || back.size() != v.size()) return false;
    for (size_t i = 0; i < v.size(); ++i) {
      if (!Same(v[i], back[i])) return false;
    }
    return true;
  }
  if (v.is_object()) {
    // Keys are repaired too; two keys may then meet (a byte that is not
    // UTF-8 beside a real U+FFFD), and the reader keeps one of their values,
    // so compare values only under keys that met no other.
    if (!back.is_object()) return false;
    std::map<std::string, int> uses;
    for (const auto& [k, e] : v.items()) ++uses[Repaired(k)];
    for (const auto& [k, e] : v.items()) {
      auto it = back.find(Repaired(k));
      if (it == back.end()) return false;
      if (uses[Repaired(k)] == 1 && !Same(e, *it)) return false;
    }
    return true;
  }
  return v == back;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ByteSource in(data, size);
  const Value v = Draw(in, 6);
  const bool finite = Finite(v);
  auto written = types::Marshal(v);
  if (!written) {
    fuzz::Check(!finite, "a finite value was refused", written.error().Message());
    fuzz::Check(written.error().Message().starts_with("json: unsupported value: "), "wrong refusal",
                written.error().Message());
    return 0;
  }
  fuzz::Check(finite, "NaN or an infinity was written", *written);
  fuzz::Check(base::FirstInvalidUtf8(*written) == written->size(), "written text not UTF-8", *written);
  nlohmann::json back;
  try {
    back = nlohmann::json::parse(*written);
  } catch (const std::exception& e) {
    fuzz::Broken(e.what(), *written);
  }
  fuzz::Check(Same(v, back), "the value changed on the way back", *written);
  // No raw <, >, & or line separators: the text may land in an HTML page.
  fuzz::Check(written->find_first_of("<>&") == std::string::npos, "unescaped <, > or &", *written);
  fuzz::Check(written->find("\xE2\x80\xA8") == std::string::npos &&
                  written->find("\xE2\x80\xA9") == std::string::npos,
              "unescaped U+2028 or U+2029", *written);
  return 0;
}
