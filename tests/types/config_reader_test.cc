/*
 * Pins down how ReadConfig turns JSON text into a types::Config: what it accepts, what it refuses
 * and with which message, how deep input may nest, and how numbers and surrogate escapes come out.
 * Most tests are tables. Accepted input is mostly checked by writing the record back with Marshal,
 * so the expected texts also show the defaults of members the input left out. A change to the
 * writer's key order or number format therefore breaks expectations here too.
 */
#include "streamer/types/config_reader.h"

#include <gtest/gtest.h>

#include "streamer/types/json_writer.h"

namespace {

using types::ReadConfig;

// The written form of what was read: one string compares the whole record.
std::string Read(std::string_view text) {
  // An error comes back as text as well, so a row that fails to parse shows its message in the
  // mismatch. value() relies on the record being writable: NaN and infinity, which the writer
  // refuses, have no JSON spelling, and 1e400 is refused on reading.
  auto c = ReadConfig(text);
  if (!c) return "error: " + c.error().Message();
  return types::Marshal(*c).value();
}

// Read({"receiver_config":{"x":<json>}}) and what it should give.
std::string ReadMember(std::string_view json) {
  // The member sits in receiver_config because that section keeps arbitrary JSON, while the other
  // two have fixed shapes. json is pasted in as it stands, so a string case must bring its own
  // quotes.
  return Read(R"({"receiver_config":{"x":)" + std::string(json) + "}}");
}
// The first two sections are spelled out because Marshal writes them even when the input had none.
// Of the two closing braces, one ends receiver_config and the other the record.
std::string WrittenMember(std::string_view json) {
  return R"({"streamer_config":{"frame_count":0,"lz4_compression":false},"detector_config":{},"receiver_config":{"x":)" +
         std::string(json) + "}}";
}

// Written form of a record that nothing was read into. receiver_config is null here and not {},
// since an absent section and an empty one are kept apart.
constexpr const char* kZero =
    R"({"streamer_config":{"frame_count":0,"lz4_compression":false},"detector_config":{},"receiver_config":null})";

// Keys match without regard to case, unknown members are skipped, and frame_count takes both ends
// of int64. Repeated sections differ: streamer_config keeps members set earlier, a second
// detector_config replaces the list (A then B leaves B), and receiver_config merges key by key, so
// a:1 followed by b:2,a:3 gives a:3,b:2. A feature without a name is kept under the empty key.
TEST(ReadConfig, Accepted) {
  const struct {
    const char* in;
    // The complete output, so that an unwanted change in another section fails the row too.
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
  // Rows have no names, so the input is added to the failure text. EXPECT lets the remaining rows
  // run.
  for (const auto& c : cases) EXPECT_EQ(Read(c.in), c.out) << c.in;
}

// Integers in the free-form parts must arrive as floating point, unlike frame_count, which stays
// an exact int64. The written text cannot show this, as an integer 20 and a double 20.0 both come
// out as 20, so the stored type is examined.
TEST(ReadConfig, DynamicNumbersAreDoubles) {
  auto c = ReadConfig(
      R"({"detector_config":[{"feature":"ExposureTime","value":20}],"receiver_config":{"n":[3,-4,18446744073709551615]}})");
  // ASSERT, because the lines below dereference c and index the first feature, which is valid only
  // when both checks hold.
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->DetectorConfig.Features.size(), 1u);
  const auto& v = c->DetectorConfig.Features[0].Value;
  EXPECT_TRUE(v.is_number_float());
  EXPECT_EQ(v.get<double>(), 20.0);
  // By default nlohmann would store 3 and 2^64-1 as unsigned and -4 as signed integers, so the
  // array covers both integer kinds that need converting.
  for (const auto& e : (*c->ReceiverConfig)["n"]) EXPECT_TRUE(e.is_number_float()) << e.dump();
}

// Integers are judged by spelling: 5.0 and 5e0 are refused for frame_count although their value is
// whole, and 9223372036854775808 is one past the largest int64. A null record is refused, whereas
// a null section is accepted in the test above.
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
    // Stops the table at the first row that is accepted, since error() may not be read from a
    // result that holds a value.
    ASSERT_FALSE(r.has_value()) << c.in;
    // The fragment may stand anywhere in the message, so a row does not pin what comes before or
    // after it. ErrorMessagesAreValidUtf8 compares full texts.
    EXPECT_NE(r.error().Message().find(c.msg), std::string::npos) << c.in << " -> " << r.error().Message();
  }
}

// A configuration nests at most 100 arrays and objects deep, the outer
// object included; deeper ones are refused, however deep, without a crash.
TEST(ReadConfig, NestingLimit) {
  // nested(100) adds 98 brackets to the two enclosing objects and is accepted; nested(101) adds 99
  // and is refused. A depth below 2 would wrap around, as size_t is unsigned.
  const auto nested = [](size_t depth) {  // receiver_config holds depth-2 more levels
    return R"({"receiver_config":{"a":)" + std::string(depth - 2, '[') + std::string(depth - 2, ']') + "}}";
  };
  EXPECT_TRUE(ReadConfig(nested(100)).has_value());
  // 101 is the first depth past the limit. The large ones would exhaust the stack of a reader that
  // recursed all the way down before checking.
  for (size_t depth : {101, 2000, 20000}) {
    auto r = ReadConfig(nested(depth));
    ASSERT_FALSE(r.has_value()) << depth;
    EXPECT_EQ(r.error().Message(), "json: exceeded max depth");
  }
  // Three levels surround this value: the outer object, the detector_config array and the feature
  // object. 97 more make 100 and pass, 98 make 101 and fail, so both sections count depth alike.
  const std::string features = R"({"detector_config":[{"feature":"F","value":)";
  EXPECT_TRUE(ReadConfig(features + std::string(97, '[') + std::string(97, ']') + "}]}").has_value());
  EXPECT_FALSE(ReadConfig(features + std::string(98, '[') + std::string(98, ']') + "}]}").has_value());
}

// Every finite number is read to the nearest double, sign of zero included,
// and written back in the shortest form that reads back to it.
TEST(ReadConfig, NumbersReadToTheNearestDouble) {
  // The rows sit on rounding borders. Underflow is no error: 1e-400 becomes 0, while 1e400 is
  // refused in the test above. Whole numbers lose digits past 2^53: 9223372036854775807 becomes
  // 2^63 and is written 9223372036854776000, the shortest digits that read back, padded with
  // zeros.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"1e-310", "1e-310"},
      {"5e-324", "5e-324"},
      {"4.9406564584124654e-324", "5e-324"},
      {"2.4703282292062328e-324", "5e-324"},  // just above half the least subnormal
      {"2.4703282292062327e-324", "0"},
      {"1e-400", "0"},
      {"-1e-400", "-0"},
      {"2.2250738585072011e-308", "2.225073858507201e-308"},
      {"-0", "-0"},
      {"-0.0", "-0"},
      {"-0e5", "-0"},
      {"0", "0"},
      {"144115188075855872", "144115188075855870"},
      {"9223372036854775807", "9223372036854776000"},
      {"-9223372036854775808", "-9223372036854776000"},
      {"18446744073709551616", "18446744073709552000"},
      {"1.7976931348623158e308", "1.7976931348623157e+308"},
      {"0.1", "0.1"},
      {"1E2", "100"},
  };
  // Comparing texts tells -0 from 0, which would be equal as doubles.
  for (const auto& c : cases) EXPECT_EQ(ReadMember(c.in), WrittenMember(c.out)) << c.in;
}

// A \u escape of a surrogate that is not half of a pair reads as U+FFFD.
TEST(ReadConfig, LoneSurrogateEscapesReadAsReplacement) {
  const struct {
    const char* in;   // the receiver_config member "x"
    // UTF-8 bytes, where EF BF BD is U+FFFD. Literals are split before b and c because a hex
    // escape takes in all hex digits that follow it.
    const char* out;  // its written value
  } cases[] = {
      {R"("\ud800")", "\"\xEF\xBF\xBD\""},
      {R"("\uDFFF")", "\"\xEF\xBF\xBD\""},
      {R"("a\ud800b\udc00c")", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\""},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},  // a pair is kept
      {R"("\ud800\ud83d\ude00")", "\"\xEF\xBF\xBD\xF0\x9F\x98\x80\""},
      {R"("\ud800\n")", "\"\xEF\xBF\xBD\\n\""},
      {R"("\\ud800")", R"("\\ud800")"},  // an escaped backslash, then text
      {R"("\"\ud800")", "\"\\\"\xEF\xBF\xBD\""},
      {R"(["\udc00",{"\ud800":1}])", "[\"\xEF\xBF\xBD\",{\"\xEF\xBF\xBD\":1}]"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadMember(c.in), WrittenMember(c.out)) << c.in;
}

// Error messages may quote the input; they stay valid UTF-8, an offending
// byte written as an escape, and are otherwise nlohmann's own.
TEST(ReadConfig, ErrorMessagesAreValidUtf8) {
  const struct {
    const char* in;
    // The first input is valid UTF-8, but the parser stops after C2, so the quoted part would end
    // in half a character if it were not escaped. Complete characters, such as C3 A9 in the third
    // row, stay as they are.
    const char* msg;
  } cases[] = {
      {"\xC2\xA0{}",
       "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: '\\xc2'"},
      {"{\"a\":\"\xFF\"}",
       "parse error at line 1, column 7: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\\xff'"},
      {"{\"a\":\"caf\xC3\xA9\x01\"}",
       "parse error at line 1, column 12: syntax error while parsing value - invalid string: control character U+0001 (SOH) must be escaped to \\u0001; last read: '\"caf\xC3\xA9<U+0001>'"},
      // A later fault is reported in the text as read: a lone surrogate is \ufffd by then.
      {R"({"a":"\ud800\q"})",
       "parse error at line 1, column 14: syntax error while parsing value - invalid string: forbidden character after backslash; last read: '\"\\ufffd\\q'"},
      {R"({"a":"\ud800"x})",
       "parse error at line 1, column 14: syntax error while parsing object - invalid literal; last read: '\"\\ufffd\"x'; expected '}'"},
  };
  for (const auto& c : cases) {
    auto r = ReadConfig(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Message(), c.msg);
  }
}

// The writer turns the feature list into an object keyed by feature name, while the reader wants
// an array of feature and value pairs. Marshal and ReadConfig are therefore not inverses; even an
// empty list is written as {}, which the reader refuses.
TEST(ReadConfig, WrittenFormOfDetectorConfigCannotBeReadBack) {
  types::Config c;
  c.DetectorConfig.Features = {{"ExposureTime", 20.0}};
  auto r = ReadConfig(types::Marshal(c).value());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("detector_config"), std::string::npos);
}

}  // namespace
