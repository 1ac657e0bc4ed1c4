// The example host carvo-frames: frames of an ffmpeg-made source through the frame reader
// into a Y4M stream that ffprobe reads back with the expected count, size and rate.
#include <gtest/gtest.h>

#include <string>

#include "support/test_util.h"

namespace {

using carvo_test::run_cmd;
using carvo_test::shell_quote;

std::string tool() { return std::string(CARVO_BINARY_DIR) + "/examples/carvo-frames"; }

struct Row {
  const char* name;
  const char* options;
  const char* frames;  // as ffprobe counts them
  const char* rate;
  bool to_stdout = false;  // the stream on standard output, the library's lines elsewhere
};

class CarvoFrames : public ::testing::TestWithParam<Row> {};

TEST_P(CarvoFrames, WritesAY4mStreamThatFfprobeReads) {
  const Row& row = GetParam();
  // 2 s at 30 fps, then a one-second gap and one more second: 90 grid points at 30 fps.
  const std::string src = carvo_test::fixture(
      "frames_example.mp4",
      "-f lavfi -i testsrc2=size=176x144:rate=30 -frames:v 60 "
      "-vf setpts='if(gte(N\\,30)\\,N+30\\,N)/(30*TB)' -vsync passthrough -c:v libx264 "
      "-preset veryfast -threads 1 -g 30 -pix_fmt yuv420p -video_track_timescale 30");
  carvo_test::TempDir dir;
  const std::string out = dir.file("out.y4m");
  std::string cmd = tool() + " " + row.options + " " + shell_quote(src);
  // Braces: the runner's own redirection of standard error stays outside the stream's.
  cmd = row.to_stdout ? "{ " + cmd + " > " + shell_quote(out) + "; }" : cmd + " -o " + shell_quote(out);
  carvo_test::CmdResult r = run_cmd(cmd);
  ASSERT_EQ(r.status, 0) << r.output;
  std::vector<carvo_test::Props> streams = carvo_test::probe_streams(out);
  ASSERT_EQ(streams.size(), 1u);
  carvo_test::Props& v = streams[0];
  EXPECT_EQ(v["codec_name"], "rawvideo");
  EXPECT_EQ(v["width"], "176");
  EXPECT_EQ(v["height"], "144");
  EXPECT_EQ(v["pix_fmt"], "yuv420p");
  EXPECT_EQ(v["r_frame_rate"], row.rate);
  EXPECT_EQ(v["nb_read_packets"], row.frames);
  EXPECT_EQ(carvo_test::decode_errors(out), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, CarvoFrames,
                         ::testing::Values(Row{"grid", "--fps 30", "90", "30/1"},
                                           Row{"grid_from_input", "", "90", "30/1"},
                                           Row{"as_decoded", "--no-align", "60", "30/1"},
                                           Row{"to_standard_output", "--fps 30", "90", "30/1", true}),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

TEST(CarvoFramesTool, UnreadableInputFailsWithTheReadersCode) {
  carvo_test::TempDir dir;
  const std::string hevc = carvo_test::mp4_hevc();
  carvo_test::CmdResult r = run_cmd(tool() + " " + shell_quote(hevc) + " -o " + shell_quote(dir.file("x.y4m")));
  EXPECT_EQ(r.status, 23) << r.output;
  EXPECT_NE(r.output.find("cannot read frames"), std::string::npos) << r.output;
}

}  // namespace
