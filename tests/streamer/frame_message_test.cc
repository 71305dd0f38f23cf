/*
 * Checks how FrameMessage::MultiPart turns a message into a JSON header and a binary payload.
 * Headers are compared as whole strings, so member order, spacing and escaping are all part of
 * what is tested. A value JSON cannot hold must come back as an error.
 */
#include "streamer/streamer/frame_message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(FrameMessage, CloseMessageHasFourMembersAndNoPayload) {
  streamer::FrameMessage m;
  auto frames = m.MultiPart();
  ASSERT_TRUE(frames);
  EXPECT_EQ(frames->header,
            R"({"frame_number":0,"image_meta":null,"receiver_config":null,"detector_config":{}})");
  EXPECT_EQ(frames->payload.size(), 0u);
}

TEST(FrameMessage, FrameMessageMovesThePayloadOut) {
  streamer::FrameMessage m;
  m.Meta.FrameNumber = 7;
  m.Meta.ImageMeta = streamer::ImageMeta{true, 1700000000123456, 2048, 2048, "uint16"};
  // The same key twice: the header below shows one member, with the later value, 20.
  m.Meta.DetectorConfig = std::make_shared<const types::DetectorConfig>(
      types::DetectorConfig{{{"ExposureTime", 10.0}, {"ExposureTime", 20.0}}});
  m.Meta.ReceiverConfig = std::make_shared<const types::ReceiverConfig>(
      std::map<std::string, types::Value>{{"b", 1}, {"a", "x&y"}});
  // Length 3 leaves out the literal's terminating zero.
  m.Data = base::Buffer::CopyOf(std::as_bytes(std::span("abc", 3)));
  // Taken before MultiPart moves the data out; the same address afterwards proves that the buffer
  // was handed over.
  const std::byte* bytes = m.Data.data();
  auto frames = m.MultiPart();
  ASSERT_TRUE(frames);
  EXPECT_EQ(frames->header,
            R"({"frame_number":7,"image_meta":{"compression":"none","dtype":"uint16","height":2048,)"
            R"("lz4_compression":true,"timestamp":1700000000123456,"width":2048},)"
            R"("receiver_config":{"a":"x\u0026y","b":1},"detector_config":{"ExposureTime":20}})");
  EXPECT_EQ(frames->payload.data(), bytes);  // not copied
  EXPECT_EQ(frames->payload.size(), 3u);
}

TEST(FrameMessage, UnwritableValueFailsTheHeader) {
  streamer::FrameMessage m;
  m.Meta.DetectorConfig = std::make_shared<const types::DetectorConfig>(
      types::DetectorConfig{{{"Temperature", std::numeric_limits<double>::quiet_NaN()}}});
  auto frames = m.MultiPart();
  ASSERT_FALSE(frames);
  // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
  // text after it open.
  EXPECT_EQ(frames.error().Message().rfind("could not build Quorvel message: json: unsupported value: ", 0),
            0u);
}

}  // namespace
