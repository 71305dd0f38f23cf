#include "streamer/types/config_reader.h"

#include <gtest/gtest.h>

#include "streamer/types/json_writer.h"

namespace {

using types::ReadConfig;

// The written form of what was read: one string compares the whole record.
std::string Read(std::string_view text) {
  auto c = ReadConfig(text);
  if (!c) return "error: " + c.error().Message();
  return types::Marshal(*c).value();
}

constexpr const char* kZero =
    R"({"streamer_config":{"frame_count":0,"lz4_compression":false},"detector_config":{},"receiver_config":null})";

TEST(ReadConfig, Accepted) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"{}", kZero},
      {R"({"streamer_config":{"frame_count":5}})",
       R"({"streamer_config":{"frame_count":5,"lz4_compression":false},"detector_config":{},"receiver_config":null})"},
      {R"({"STREAMER_CONFIG":{"Frame_Count":-7,"LZ4_COMPRESSION":true},"other":[1,{"x":2}]})",
       R"({"streamer_config":{"frame_count":-7,"lz4_compression":true},"detector_config":{},"receiver_config":null})"},
      {R"({"streamer_config":{"frame_count":9223372036854775807}})",
       R"({"streamer_config":{"frame_count":9223372036854775807,"lz4_compression":false},"detector_config":{},"receiver_config":null})"},
      {R"({"streamer_config":{"frame_count":-9223372036854775808}})",
       R"({"streamer_config":{"frame_count":-9223372036854775808,"lz4_compression":false},"detector_config":{},"receiver_config":null})"},
      // Null members stay zero; null in a value is kept.
      {R"({"streamer_config":null,"detector_config":null,"receiver_config":null})", kZero},
      {R"({"streamer_config":{"frame_count":null,"lz4_compression":null}})", kZero},
      {R"({"detector_config":[{"feature":"ExposureTime","value":20},{"value":"x"},{"feature":"G","value":null}]})",
       R"({"streamer_config":{"frame_count":0,"lz4_compression":false},"detector_config":{"":"x","ExposureTime":20,"G":null},"receiver_config":null})"},
      {R"({"receiver_config":{"z":[1,2.5,"s",true,null],"a":{"n":{}}}})",
       R"({"streamer_config":{"frame_count":0,"lz4_compression":false},"detector_config":{},"receiver_config":{"a":{"n":{}},"z":[1,2.5,"s",true,null]}})"},
      {R"({"receiver_config":{}})",
       R"({"streamer_config":{"frame_count":0,"lz4_compression":false},"detector_config":{},"receiver_config":{}})"},
      // A repeated key is read again, in order, into the same member.
      {R"({"streamer_config":{"frame_count":1,"frame_count":2},"streamer_config":{"lz4_compression":true}})",
       R"({"streamer_config":{"frame_count":2,"lz4_compression":true},"detector_config":{},"receiver_config":null})"},
      {R"({"frame_count":3,"streamer_config":{"FRAME_COUNT":1,"frame_count":2,"frame_count":null}})",
       R"({"streamer_config":{"frame_count":2,"lz4_compression":false},"detector_config":{},"receiver_config":null})"},
      {R"({"detector_config":[{"feature":"A","value":1}],"detector_config":[{"feature":"B","value":2}]})",
       R"({"streamer_config":{"frame_count":0,"lz4_compression":false},"detector_config":{"B":2},"receiver_config":null})"},
      {R"({"receiver_config":{"a":1},"receiver_config":{"b":2,"a":3}})",
       R"({"streamer_config":{"frame_count":0,"lz4_compression":false},"detector_config":{},"receiver_config":{"a":3,"b":2}})"},
      {R"({"receiver_config":{"a":1},"receiver_config":null})", kZero},
      // Only the first value is read.
      {R"(  {"streamer_config":{"frame_count":4}} trailing {garbage)",
       R"({"streamer_config":{"frame_count":4,"lz4_compression":false},"detector_config":{},"receiver_config":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(c.in), c.out) << c.in;
}

TEST(ReadConfig, DynamicNumbersAreDoubles) {
  auto c = ReadConfig(
      R"({"detector_config":[{"feature":"ExposureTime","value":20}],"receiver_config":{"n":[3,-4,18446744073709551615]}})");
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->DetectorConfig.Features.size(), 1u);
  const auto& v = c->DetectorConfig.Features[0].Value;
  EXPECT_TRUE(v.is_number_float());
  EXPECT_EQ(v.get<double>(), 20.0);
  for (const auto& e : (*c->ReceiverConfig)["n"]) EXPECT_TRUE(e.is_number_float()) << e.dump();
}

TEST(ReadConfig, Refused) {
  const struct {
    const char* in;
    const char* msg;  // the start of the message
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n", "unexpected end of JSON input"},
      {"{", "parse error"},
      {R"({"streamer_config":{"frame_count":5,}})", "parse error"},
      {"[]", "json: cannot unmarshal array into value of type Config"},
      {"null", "json: cannot unmarshal null into value of type Config"},
      {R"({"streamer_config":{"frame_count":5.0}})",
       "json: cannot unmarshal number 5.0 into Config field streamer_config.frame_count of type int64"},
      {R"({"streamer_config":{"frame_count":5e0}})", "json: cannot unmarshal number 5e0"},
      {R"({"streamer_config":{"frame_count":"5"}})", "json: cannot unmarshal string into Config field"},
      {R"({"streamer_config":{"frame_count":9223372036854775808}})",
       "json: cannot unmarshal number 9223372036854775808 into"},
      {R"({"streamer_config":{"frame_count":-9223372036854775809}})", "json: cannot unmarshal number"},
      {R"({"streamer_config":{"lz4_compression":1}})",
       "json: cannot unmarshal number 1 into Config field streamer_config.lz4_compression of type bool"},
      {R"({"streamer_config":{"lz4_compression":"true"}})", "json: cannot unmarshal string"},
      {R"({"streamer_config":[]})", "json: cannot unmarshal array into Config field streamer_config"},
      {R"({"detector_config":{"ExposureTime":20}})",
       "json: cannot unmarshal object into Config field detector_config of type DetectorConfig"},
      {R"({"detector_config":[{"feature":1,"value":2}]})",
       "json: cannot unmarshal number 1 into Config field detector_config[0].feature of type string"},
      {R"({"detector_config":[{"feature":"A"},7]})", "json: cannot unmarshal number 7 into Config field detector_config[1]"},
      {R"({"receiver_config":[1]})", "json: cannot unmarshal array into Config field receiver_config"},
      {R"({"receiver_config":{"x":1e400}})", "number overflow"},
      // A type mismatch fails the read even when the rest is fine.
      {R"({"streamer_config":{"frame_count":2},"receiver_config":{"a":1},"detector_config":{}})",
       "json: cannot unmarshal object"},
  };
  for (const auto& c : cases) {
    auto r = ReadConfig(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_NE(r.error().Message().find(c.msg), std::string::npos) << c.in << " -> " << r.error().Message();
  }
}

TEST(ReadConfig, DeepNestingRefusedNotCrashed) {
  std::string deep = R"({"receiver_config":{"a":)" + std::string(20000, '[') + std::string(20000, ']') + "}}";
  auto r = ReadConfig(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "json: exceeded max depth");

  std::string ok = R"({"receiver_config":{"a":)" + std::string(1000, '[') + std::string(1000, ']') + "}}";
  EXPECT_TRUE(ReadConfig(ok).has_value());
}

TEST(ReadConfig, WrittenFormOfDetectorConfigCannotBeReadBack) {
  types::Config c;
  c.DetectorConfig.Features = {{"ExposureTime", 20.0}};
  auto r = ReadConfig(types::Marshal(c).value());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("detector_config"), std::string::npos);
}

}  // namespace
