// The saved configuration: what is saved after several configurations, and
// that the file reads back as the configuration it was written from.
#include "cmd/norvale/state_file.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cmd/norvale/persisted_control.h"
#include "streamer/types/config_reader.h"
#include "streamer/types/json_writer.h"

namespace norvale {
namespace {

// Drives ConfigBody, Merged and StateFile with configurations written as JSON literals: Read
// parses the text, the code under test works on the result, and Written or ConfigBody turns it
// back into text to compare. Text that does not parse is recorded as a failure in Read but yields
// a default Config, so the test runs on and later checks may fail too. Only the last test touches
// the disk, in a directory of its own.
types::Config Read(std::string_view text) {
  auto c = types::ReadConfig(text);
  EXPECT_TRUE(c.has_value()) << text;
  return c.value_or(types::Config{});
}

std::string Written(const types::Config& c) { return types::Marshal(c).value(); }

TEST(StateFile, BodyReadsBackAsTheSameConfiguration) {
  // The bodies hold edge values: a negative count, the largest int64 (a double would round it), an
  // empty list, a repeated feature, an empty name, nulls and a lone surrogate escape.
  for (const char* body : {
           R"({"streamer_config":{"frame_count":-3,"lz4_compression":true},"detector_config":[],"receiver_config":null})",
           R"({"streamer_config":{"frame_count":9223372036854775807,"lz4_compression":false},)"
           R"("detector_config":[{"feature":"ExposureTime","value":0.1},{"feature":"ExposureTime","value":1e-7},)"
           R"({"feature":"","value":null},{"feature":"TriggerMode","value":"InternalTrigger"}],)"
           R"("receiver_config":{"<&>":[1.5e300,"caf\u00e9\n",{"deep":[true,false,null]}],"x":"\ud800"}})",
       }) {
    const types::Config c = Read(body);
    auto text = ConfigBody(c);
    ASSERT_TRUE(text.has_value());
    const types::Config back = Read(*text);
    // Both sides have been through the reader, so the body's own spelling of numbers and escapes
    // does not matter.
    EXPECT_EQ(Written(back), Written(c)) << *text;
    // Must stop the test on a mismatch: the loop indexes both lists by the size of c's.
    ASSERT_EQ(back.DetectorConfig.Features.size(), c.DetectorConfig.Features.size());
    for (size_t i = 0; i < c.DetectorConfig.Features.size(); ++i) {
      EXPECT_EQ(back.DetectorConfig.Features[i].FeatureName, c.DetectorConfig.Features[i].FeatureName);
      EXPECT_EQ(back.DetectorConfig.Features[i].Value, c.DetectorConfig.Features[i].Value);
    }
  }
}

TEST(StateFile, MergedKeepsEachFeatureOnceAtItsLastSetting) {
  const types::Config merged = Merged(
      Merged(types::Config{},
             Read(R"({"streamer_config":{"frame_count":5},"receiver_config":{"a":1},"detector_config":[)"
                  R"({"feature":"ExposureTime","value":3},{"feature":"Resolution","value":1},)"
                  R"({"feature":"ExposureTime","value":4}]})")),
      Read(R"({"streamer_config":{"lz4_compression":true},"detector_config":[)"
           R"({"feature":"Resolution","value":2},{"feature":"GlobalGain","value":2}]})"));
  // ExposureTime goes 3, 4 and keeps its first place; Resolution goes 1, 2 in place; GlobalGain is
  // appended. The other two sections are replaced whole: frame_count 5 falls back to 0 and the
  // receiver's a is gone.
  EXPECT_EQ(ConfigBody(merged).value(),
            R"({"streamer_config":{"frame_count":0,"lz4_compression":true},"detector_config":[)"
            R"({"feature":"ExposureTime","value":4},{"feature":"Resolution","value":2},)"
            R"({"feature":"GlobalGain","value":2}],"receiver_config":null})");
}

TEST(StateFile, SaveReplacesTheFileWholeAndLeavesNothingBeside) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "state_file_test";
  // Leftovers of an earlier run would upset the empty first Load and the entry count.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  StateFile file(dir.string(), 3);
  EXPECT_EQ(file.Path(), (dir / "camera-3.json").string());
  // A missing file is no error: Load succeeds and holds an empty optional.
  EXPECT_FALSE(file.Load().value().has_value());
  ASSERT_TRUE(file.Save(Read(R"({"streamer_config":{"frame_count":7}})")).has_value());
  ASSERT_TRUE(file.Save(Read(R"({"streamer_config":{"frame_count":8}})")).has_value());
  EXPECT_EQ(file.Load().value()->StreamerConfig.FrameCount, 8);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u);

  // The temporary stream closes at the end of the statement, so the cut-off JSON is on disk before
  // Load reads it.
  std::ofstream(file.Path(), std::ios::trunc) << "{\"streamer_config\":";
  auto broken = file.Load();
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().Message().starts_with("not a configuration: parse error")) << broken.error().Message();
  auto aside = file.SetAside();
  ASSERT_TRUE(aside.has_value());
  EXPECT_TRUE(aside->starts_with(file.Path() + ".bad-")) << *aside;
  EXPECT_FALSE(std::filesystem::exists(file.Path()));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace norvale
