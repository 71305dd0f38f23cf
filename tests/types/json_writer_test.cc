/*
 * Checks the exact text that Marshal, FormatJsonDouble and the streaming JsonWriter produce for
 * doubles, strings, dynamic values and whole configurations. Tables fix the notation, and a
 * randomised test checks that doubles survive being written and read back. Marshal gives either
 * text or an error, so the tests look at has_value before they use one or the other.
 */
#include "streamer/types/json_writer.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace {

using types::Value;

// Non-zero magnitudes from 1e-6 up to, but not including, 1e21 are written in plain notation,
// others with an exponent. A whole number gets no decimal point, so 100.0 gives 100. 2^53 + 1 has
// no double of its own, so the literal 9007199254740993.0 already means the even neighbour below.
TEST(JsonWriter, Doubles) {
  const struct {
    double in;
    const char* out;
  } cases[] = {
      {0.5, "0.5"},
      {100.0, "100"},
      {0.0, "0"},
      {-0.0, "-0"},
      {20, "20"},
      {1e-6, "0.000001"},               // lower edge of plain notation
      {9.99e-7, "9.99e-7"},             // just below it
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},  // below the upper edge
      {1e21, "1e+21"},                  // upper edge switches to exponent form
      {-1e21, "-1e+21"},
      {123456789.125, "123456789.125"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {1e-310, "1e-310"},
      {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
      // Whole numbers past 2^53: the shortest digits padded with zeros, not
      // the exact expansion (144115188075855872).
      {144115188075855872.0, "144115188075855870"},
      {-1.2345678901234568e20, "-123456789012345680000"},
      {9.999999999999999e20, "999999999999999900000"},
      {9007199254740993.0, "9007199254740992"},
      {0.000001234, "0.000001234"},
      {-0.5, "-0.5"},
  };
  for (const auto& c : cases) {
    auto s = types::Marshal(Value(c.in));
    ASSERT_TRUE(s.has_value()) << c.out;
    EXPECT_EQ(*s, c.out);
  }
}

// Every finite double is written in a form that reads back to its own bits.
TEST(JsonWriter, DoublesReadBackExactly) {
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 rng(11);
  for (int i = 0; i < 200000; ++i) {
    // Random bits reach the whole range of exponents, subnormals included, which random values in
    // an interval would not. About 1 pattern in 2048 is NaN or infinite and is skipped.
    const double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    const auto s = types::FormatJsonDouble(d);
    ASSERT_TRUE(s.has_value());
    const double back = std::strtod(s->c_str(), nullptr);
    // Bits are compared because -0.0 == 0.0 would hide a lost sign.
    ASSERT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(d)) << *s;
  }
}

TEST(JsonWriter, NonFiniteRefused) {
  const struct {
    double in;
    const char* msg;
  } cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    types::Config cfg;
    // The bad number comes second in an array inside a feature, so the error has to travel up from
    // a nested value after part of the text has been written.
    cfg.DetectorConfig.Features.push_back({"ExposureTime", Value::array({1.0, c.in})});
    auto s = types::Marshal(cfg);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), c.msg);
  }
}

TEST(JsonWriter, Strings) {
  const struct {
    // A std::string, because one row begins with a NUL byte, which would end a C string; that row
    // states its length of 3.
    std::string in;
    const char* out;
  } cases[] = {
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\u0008\u000c")"},
      {std::string("\x00\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},  // valid UTF-8 kept
      {"a\xFFz", R"("a\ufffdz")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},            // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xE2\x82", R"("\ufffd\ufffd")"},            // truncated
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    auto s = types::Marshal(Value(c.in));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, c.out);
  }
}

TEST(JsonWriter, ValuesSortKeysAndStayCompact) {
  Value v = {{"b", {1, true, nullptr}}, {"B", "x"}, {"a", {{"z", 1.5}, {"y", -3}}}};
  // 2^64-1 fits neither int64 nor, exactly, a double, so a writer that converted it would fail
  // here.
  v["u"] = uint64_t{18446744073709551615u};
  EXPECT_EQ(types::Marshal(v).value(),
            R"({"B":"x","a":{"y":-3,"z":1.5},"b":[1,true,null],"u":18446744073709551615})");
  EXPECT_EQ(types::Marshal(Value::object()).value(), "{}");
  EXPECT_EQ(types::Marshal(Value::array()).value(), "[]");
}

TEST(JsonWriter, Config) {
  types::Config c;
  EXPECT_EQ(types::Marshal(c).value(),
            R"({"streamer_config":{"frame_count":0,"lz4_compression":false},)"
            R"("detector_config":{},"receiver_config":null})");

  c.StreamerConfig = {.FrameCount = -5, .LZ4Compression = true};
  // ExposureTime comes twice and the later 20.0 is written. Keys sort by byte value, so Gain
  // stands before the lower-case exposure.
  c.DetectorConfig.Features = {{"ExposureTime", 10.0}, {"exposure", "<x>"}, {"ExposureTime", 20.0},
                               {"Gain", int64_t{2}}};
  // The section has to exist before it is dereferenced below; until then it is written as null.
  c.ReceiverConfig.emplace();
  (*c.ReceiverConfig)["z"] = Value::array({1.0});
  (*c.ReceiverConfig)["a"] = {{"n", nullptr}};
  EXPECT_EQ(types::Marshal(c).value(),
            R"({"streamer_config":{"frame_count":-5,"lz4_compression":true},)"
            R"("detector_config":{"ExposureTime":20,"Gain":2,"exposure":"\u003cx\u003e"},)"
            R"("receiver_config":{"a":{"n":null},"z":[1]}})");
}

TEST(JsonWriter, ToMapLaterEntryWins) {
  types::DetectorConfig c;
  c.Features = {{"ExposureTime", 10.0}, {"Gain", 1.0}, {"ExposureTime", 20.0}};
  const auto m = c.ToMap();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("ExposureTime"), 20.0);
  EXPECT_TRUE(types::DetectorConfig{}.ToMap().empty());
}

// The caller gives no commas. One is due before a value or key that follows another at the same
// level, but not after an opening bracket or between a key and its value.
TEST(JsonWriter, StreamingWriterPlacesCommas) {
  types::JsonWriter w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(1);
  w.BeginObject();
  w.EndObject();
  w.String("s");
  w.EndArray();
  w.Key("b");
  w.Null();
  w.EndObject();
  EXPECT_EQ(w.Take(), R"({"a":[1,{},"s"],"b":null})");
  // Take leaves the writer empty and ready for another value; otherwise the old text would show up
  // in front of false.
  w.Bool(false);
  EXPECT_EQ(w.Take(), "false");
}

}  // namespace
