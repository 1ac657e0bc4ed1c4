// The example host carvo-mux with --transcode: the README's command over an ffmpeg-made
// 15 fps source, with a cover and a 30 fps grid, and the options it refuses.
#include <gtest/gtest.h>

#include <string>

#include "support/test_util.h"

namespace {

using carvo_test::run_cmd;
using carvo_test::shell_quote;

// The example program must already be built under CARVO_BINARY_DIR. If it is not, the shell's own
// failure status comes back and the status checks below fail.
std::string tool() { return std::string(CARVO_BINARY_DIR) + "/examples/carvo-mux"; }

TEST(CarvoMuxTranscode, ReEncodesWithCoverAtTheAskedRate) {
  const std::string src = carvo_test::fixture(
      "tc_example_15fps.mp4",
      "-f lavfi -i testsrc2=size=640x360:rate=15 -t 2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p");
  // The cover is 320x240 and the source 640x360, so the width of 640 checked below shows that the
  // output size follows the source and not the cover.
  const std::string cover =
      carvo_test::fixture("tc_cover_red.png", "-f lavfi -i color=c=red:size=320x240 -frames:v 1 -c:v png -f image2");
  carvo_test::TempDir dir;
  const std::string out = dir.file("out.mp4");
  carvo_test::CmdResult r = run_cmd(tool() + " --input " + shell_quote(src) + " --transcode --cover " +
                                    shell_quote(cover) + " --fps 30 -o " + shell_quote(out));
  ASSERT_EQ(r.status, 0) << r.output;
  std::vector<carvo_test::Props> streams = carvo_test::probe_streams(out);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]["codec_name"], "h264");
  EXPECT_EQ(streams[0]["width"], "640");
  EXPECT_EQ(streams[0]["r_frame_rate"], "30/1");
  // 30 source frames up to 1.933 s on a 30 fps grid: 59 points, the first one the cover's.
  EXPECT_EQ(streams[0]["nb_read_packets"], "59");
  EXPECT_EQ(carvo_test::decode_errors(out), "");
}

TEST(CarvoMuxTranscode, CoverOrRateWithoutTranscodeIsAUsageError) {
  carvo_test::TempDir dir;
  // The input x.mp4 does not exist, yet the status is 2 and not that of a failed run, so the
  // options are judged before the input matters.
  for (const char* opt : {"--cover x.png", "--fps 30"}) {
    carvo_test::CmdResult r =
        run_cmd(tool() + " --input x.mp4 " + opt + " -o " + shell_quote(dir.file("o.mp4")));
    EXPECT_EQ(r.status, 2) << opt;
  }
}

TEST(CarvoMuxTranscode, BadRateIsReported) {
  const std::string src = carvo_test::fixture(
      "tc_example_15fps.mp4",
      "-f lavfi -i testsrc2=size=640x360:rate=15 -t 2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p");
  carvo_test::TempDir dir;
  // The source is a real, readable file, so the rate is the only thing left to refuse. Status 6
  // with the message separates this from the usage error, which exits with 2.
  carvo_test::CmdResult r = run_cmd(tool() + " --input " + shell_quote(src) +
                                    " --transcode --fps 1000 -o " + shell_quote(dir.file("o.mp4")));
  EXPECT_EQ(r.status, 6) << r.output;
  EXPECT_NE(r.output.find("cannot transcode"), std::string::npos) << r.output;
}

}  // namespace
