// Run rules that end or shape a run without any input failing: the configured duration
// limit, time-based progress of a growing recording, and a payload of zero bytes that the
// read-back check refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/zv_time.h"
#include "modules/libcarvo/libcarvo.h"
#include "modules/libcarvo/libcarvo_input.h"
#include "modules/libcarvo/libcarvo_session.h"
#include "support/test_input.h"
#include "support/test_util.h"

using namespace carvo_test;

namespace {

const AVRational kVideoTb{1, 30000};
const AVRational kAudioTb{1, 48000};

int stream_frames(const std::string& path, const std::string& type) {
  for (const auto& st : probe_streams(path))
    if (st.at("codec_type") == type) return std::stoi(st.at("nb_read_packets"));
  return -1;
}

}  // namespace

TEST(SessionRules, DurationLimitEndsTheRunBeforeThePacketThatCrossedIt) {
  TempDir dir;
  const std::string out = dir.file("out.mp4");
  TestInputScript v = script_from_file(h264_annexb(), 0, kVideoTb);
  ASSERT_EQ(v.packets.size(), 60u);  // 2 s at 30 fps
  zv_variant* params = carvo_param_alloc();
  carvo_param_set_int32(params, "duration_ms", 1000);
  LogCapture logs;
  RunResult r = run_session(out, {make_test_input(std::move(v))}, params);
  carvo_param_free(params);
  EXPECT_EQ(r.ret, 0);
  EXPECT_TRUE(IsSuccessSequence(r.events, 0));
  EXPECT_TRUE(logs.contains("reach config duration=1000"));
  // Frames at 0 .. 1000 ms are written; the one at 1033 ms ended the run unwritten.
  EXPECT_EQ(stream_frames(out, "video"), 31);
  EXPECT_EQ(decode_errors(out), "");
}

TEST(SessionRules, GrowingInputStepsProgressByTimeFromTheClockOrigin) {
  // The step timer starts at the clock's origin, so the first written packet counts as a
  // step only on a clock that has run for more than one step.
  if (zv_time_ms() <= 36000) GTEST_SKIP() << "monotonic clock younger than one progress step";
  TempDir dir;
  const std::string out = dir.file("out.mp4");
  TestInputScript v = script_from_file(h264_annexb(), 0, kVideoTb);
  v.growing = true;
  RunResult r = run_session(out, {make_test_input(std::move(v))});
  EXPECT_EQ(r.ret, 0);
  EXPECT_TRUE(IsSuccessSequence(r.events, 0));
  // Progress 1 on the first packet, and nothing else until the final 100: a short run
  // never reaches the next step, and size-based progress never applies to it.
  std::vector<int> progress;
  for (const auto& e : r.events)
    if (e.first == 1) progress.push_back(e.second);
  ASSERT_GE(progress.size(), 3u) << to_string(r.events);
  EXPECT_EQ(progress.front(), 0);
  EXPECT_EQ(progress[1], 1);
  EXPECT_EQ(progress.back(), 100);
  for (size_t i = 1; i + 1 < progress.size(); ++i) EXPECT_EQ(progress[i], 1) << to_string(r.events);
  EXPECT_EQ(stream_frames(out, "video"), 60);
}

TEST(SessionRules, AllZeroAudioFrameFailsTheCheck) {
  // A copy of a checked MP4 with one audio sample's bytes zeroed in place.
  TempDir dir;
  const std::string src = mp4_h264_bframes_aac();
  const std::string mp4 = dir.file("zeroed.mp4");
  std::string bytes = read_file(src);
  auto packets = probe_packets(src, "a:0");
  ASSERT_GT(packets.size(), 10u);
  const size_t pos = std::stoull(packets[5].at("pos")), size = std::stoull(packets[5].at("size"));
  ASSERT_LE(pos + size, bytes.size());
  bytes.replace(pos, size, std::string(size, '\0'));
  write_file(mp4, bytes);

  carvo_session s;
  for (const auto& st : probe_streams(src))
    (st.at("codec_type") == "video" ? s.video_written : s.audio_written) = std::stoull(st.at("nb_frames"));
  EXPECT_EQ(carvo_check_output(&s, src.c_str()), 0);
  LogCapture logs;
  EXPECT_EQ(carvo_check_output(&s, mp4.c_str()), -20);
  EXPECT_TRUE(logs.contains("zero packet found, codec type:1"));
}
