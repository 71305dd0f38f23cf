// The configuration reader on any body a client can post. A body that reads
// is written back (as every answer and frame header writes it): the text must
// be valid UTF-8 JSON that nlohmann parses, no deeper than the nesting the
// reader allows, and the receiver configuration must come back unchanged when
// its written form is posted again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "fuzz/fuzz_checks.h"
#include "streamer/types/config_reader.h"
#include "streamer/types/json_writer.h"

namespace {

size_t Depth(const nlohmann::json& j) {
  size_t d = 0;
  if (j.is_structured()) {
    for (const auto& e : j) d = std::max(d, Depth(e));
    ++d;
  }
  return d;
}

// The written receiver_config member (null or an object).
std::string ReceiverText(const types::Config& c) {
  types::JsonWriter w;
  if (auto r = w.Write(c.ReceiverConfig); !r) fuzz::Broken("receiver_config not writable", r.error().Message());
  return w.Take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto config = types::ReadConfig(body);
  if (!config) {
    const std::string& m = config.error().Message();
    fuzz::Check(!m.empty(), "empty error message");
    fuzz::Check(base::FirstInvalidUtf8(m) == m.size(), "error message not UTF-8", m);
    return 0;
  }
  auto written = types::Marshal(*config);
  if (!written) fuzz::Broken("a configuration that was read cannot be written", written.error().Message());
  fuzz::Check(base::FirstInvalidUtf8(*written) == written->size(), "written text not UTF-8", *written);
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(*written);
  } catch (const std::exception& e) {
    fuzz::Broken(e.what(), *written);
  }
  fuzz::Check(Depth(parsed) <= 100, "written text nested deeper than the reader allows", *written);

  const std::string receiver = ReceiverText(*config);
  auto again = types::ReadConfig(R"({"receiver_config":)" + receiver + "}");
  if (!again) fuzz::Broken("written receiver_config does not read back", again.error().Message());
  fuzz::Check(ReceiverText(*again) == receiver, "receiver_config changed on the way back", receiver);
  return 0;
}
