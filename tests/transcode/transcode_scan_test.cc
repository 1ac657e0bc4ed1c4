// The size and frame-rate scan over raw streams whose pictures change size and rate.
#include <gtest/gtest.h>

#include <string>

#include "modules/libcarvo/common.h"
#include "modules/libcarvo/libcarvo.h"
#include "modules/libcarvo/transcode.h"
#include "support/test_util.h"

namespace {

using carvo_test::TempDir;

// An H.264 Annex B segment of 10 frames at a size and rate, with timing in its VUI.
std::string segment(const std::string& size, int rate) {
  // Size and rate are both part of the file name, so segments made with different settings don't
  // share a fixture.
  return carvo_test::fixture(
      "seg_" + size + "_" + std::to_string(rate) + ".h264",
      "-f lavfi -i testsrc2=size=" + size + ":rate=" + std::to_string(rate) +
          " -frames:v 10 -c:v libx264 -preset ultrafast -bf 0 -pix_fmt yuv420p");
}

// The segments back to back in one raw stream.
std::string joined(const TempDir& dir, const std::vector<std::string>& parts) {
  std::string all;
  // Plain byte concatenation gives a valid stream because Annex B marks every NAL unit with a
  // start code, and each segment brings its own parameter sets and starts with a key frame.
  for (const std::string& p : parts) all += carvo_test::read_file(p);
  std::string out = dir.file("joined.h264");
  carvo_test::write_file(out, all);
  return out;
}

struct scan_row {
  const char* name;
  std::vector<std::pair<const char*, int>> segments;
  // The bounds are taken per dimension, so a width and height may come from different segments:
  // 1280x720 then 720x1280 gives 720x720 and 1280x1280, sizes no segment has.
  int32_t min_w, min_h, max_w, max_h, min_fps, max_fps;
};

const scan_row kRows[] = {
    {"OneSize", {{"320x240", 30}}, 320, 240, 320, 240, 30, 30},
    {"GrowingSize", {{"640x360", 25}, {"1280x720", 30}}, 640, 360, 1280, 720, 25, 30},
    {"ShrinkingSize", {{"1280x720", 30}, {"640x360", 30}}, 640, 360, 1280, 720, 30, 30},
    // Landscape then portrait: the box holds both.
    {"LandscapeThenPortrait", {{"1280x720", 30}, {"720x1280", 30}}, 720, 720, 1280, 1280, 30, 30},
};

class TranscodeScan : public ::testing::TestWithParam<scan_row> {};

TEST_P(TranscodeScan, BoundsAndRewind) {
  const scan_row& r = GetParam();
  TempDir dir;
  std::vector<std::string> parts;
  for (const auto& s : r.segments) parts.push_back(segment(s.first, s.second));
  std::string path = joined(dir, parts);
  carvo_input* in = nullptr;
  ASSERT_EQ(carvo_file_input_open(&in, path.c_str(), nullptr, 1), 0);
  ASSERT_EQ(carvo_input_open(in), 0);
  carvo_transcoder_input t = {};
  t.head.kind = 2;
  t.source = in;
  t.source_fourcc = CARVO_FOURCC('h', '2', '6', '4');
  ASSERT_EQ(transcoder_scan_input(&t), 0);
  EXPECT_EQ(transcoder_size_width(t.min_size), r.min_w);
  EXPECT_EQ(transcoder_size_height(t.min_size), r.min_h);
  EXPECT_EQ(transcoder_size_width(t.max_size), r.max_w);
  EXPECT_EQ(transcoder_size_height(t.max_size), r.max_h);
  EXPECT_EQ(t.min_fps, r.min_fps);
  EXPECT_EQ(t.max_fps, r.max_fps);
  // Rewound: every packet can be read again.
  int packets = 0;
  // The loop ends at the first non-zero return, which must be CARVO_EEND, so a read error fails
  // the test by itself and not only through a short count.
  for (;;) {
    carvo_packet pkt = {};
    int ret = in->read_packet(in, 0, &pkt, nullptr);
    if (ret != 0) {
      EXPECT_EQ(ret, CARVO_EEND);
      break;
    }
    carvo_packet_release(&pkt);
    packets++;
  }
  // Each segment holds 10 frames and each frame is one packet, so a two-segment row expects 20. A
  // scan that left the input partly consumed would give fewer.
  EXPECT_EQ(packets, 10 * (int)r.segments.size());
  carvo_input_close(&in);
}

INSTANTIATE_TEST_SUITE_P(Cases, TranscodeScan, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The stream is ordinary H.264 but the fourcc says otherwise, and the expected answer is
// CARVO_EKIND. The input is never passed to carvo_input_open here, so the refusal is expected
// without that step.
TEST(TranscodeScanErrors, NoParserForTheCodec) {
  carvo_input* in = nullptr;
  std::string path = segment("320x240", 30);
  ASSERT_EQ(carvo_file_input_open(&in, path.c_str(), nullptr, 1), 0);
  carvo_transcoder_input t = {};
  t.source = in;
  t.source_fourcc = CARVO_FOURCC('n', 'o', 'n', 'e');
  EXPECT_EQ(transcoder_scan_input(&t), CARVO_EKIND);
  carvo_input_close(&in);
}

// The same steps as for H.264 with another fourcc. Only the upper size bound is checked, against
// the 320x240 picture of the fixture.
TEST(TranscodeScanErrors, HevcSourceIsScannedToo) {
  carvo_input* in = nullptr;
  std::string path = carvo_test::hevc_annexb();
  ASSERT_EQ(carvo_file_input_open(&in, path.c_str(), nullptr, 1), 0);
  ASSERT_EQ(carvo_input_open(in), 0);
  carvo_transcoder_input t = {};
  t.source = in;
  t.source_fourcc = CARVO_FOURCC('h', 'e', 'v', 'c');
  ASSERT_EQ(transcoder_scan_input(&t), 0);
  EXPECT_EQ(transcoder_size_width(t.max_size), 320);
  EXPECT_EQ(transcoder_size_height(t.max_size), 240);
  carvo_input_close(&in);
}

}  // namespace
