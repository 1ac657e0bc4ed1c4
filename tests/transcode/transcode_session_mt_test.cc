// A transcoding session stopped from the host's thread while its worker encodes: the
// cancel that logs the key-frame statistics runs beside the read loop.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "modules/libcarvo/libcarvo.h"
#include "support/e2e_recording.h"
#include "support/result_codes.h"
#include "support/test_input.h"
#include "support/test_util.h"

namespace {

TEST(TranscodeConcurrency, StopWhileEncodingKeepsAPlayableFile) {
  const std::string src = carvo_test::fixture(
      "tc_mt_640x360_20s.mp4",
      "-f lavfi -i testsrc2=size=640x360:rate=30 -t 20 -c:v libx264 -preset ultrafast -g 60 "
      "-pix_fmt yuv420p");
  carvo_test::TempDir dir;
  const std::string out = dir.file("out.mp4");
  carvo_test::LogCapture log;
  carvo_input* source = nullptr;
  ASSERT_EQ(carvo_file_input_open(&source, src.c_str(), nullptr, 1), 0);
  carvo_input* tc = nullptr;
  ASSERT_EQ(carvo_transcoder_input_open(&tc, source, nullptr), 0);
  carvo_session* s = nullptr;
  ASSERT_EQ(carvo_open(&s, out.c_str(), 1), 0);
  ASSERT_EQ(carvo_add_input(s, tc), 0);
  e2e::Events ev;
  ASSERT_EQ(carvo_start(s, e2e::Events::cb, &ev), 0);
  // Some progress first, so the stop lands in the middle of the read loop.
  for (int i = 0; i < 600; i++) {
    bool moving = false;
    for (auto& e : ev.get()) moving |= e.first == 1 && e.second >= 5;
    if (moving) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  carvo_stop(s, 1);
  ASSERT_TRUE(ev.wait_stop(60));
  const int stop = ev.get().back().second;
  EXPECT_TRUE(carvo_test::IsDocumentedCode(stop));
  carvo_close(&s);
  carvo_input_close(&tc);
  carvo_input_close(&source);
  EXPECT_TRUE(log.contains("num frames ")) << "the cancel's statistics";
  if (stop != 0) return;  // a stop before anything was written keeps no file
  ASSERT_TRUE(carvo_test::file_exists(out));
  std::vector<carvo_test::Props> streams = carvo_test::probe_streams(out);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_GT(std::stoi(streams[0]["nb_read_packets"]), 0);
  EXPECT_LE(std::stoi(streams[0]["nb_read_packets"]), 600);
  EXPECT_EQ(carvo_test::decode_errors(out), "");
}

}  // namespace
