/*
 * Checks the codec, stream count and a few properties of the generated streams, so a broken tool
 * setup shows up here first.
 */
#include <gtest/gtest.h>

#include "support/test_util.h"

using namespace carvo_test;

// The fixtures every media test builds on must come out as described.
TEST(Fixtures, StreamsAreWhatTheySayTheyAre) {
  auto v = probe_streams(h264_annexb());
  // Stops the test before v[0] is read from an empty list.
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0]["codec_name"], "h264");
  // 2 seconds at 30 frames per second.
  EXPECT_EQ(v[0]["nb_read_packets"], "60");
  auto a = probe_streams(aac_adts());
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["codec_name"], "aac");
  EXPECT_EQ(a[0]["sample_rate"], "48000");
  auto h = probe_streams(hevc_annexb());
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["codec_name"], "hevc");
  auto m = probe_streams(mp4_h264_bframes_aac());
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0]["has_b_frames"], "2");
  EXPECT_EQ(decode_errors(mp4_hevc()), "");
}
