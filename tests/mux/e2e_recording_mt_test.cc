// Recordings written in real time while an asynchronous session reads them, and a stop
// from the host's thread in the middle of one.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "modules/libcarvo/libcarvo.h"
#include "support/e2e_recording.h"
#include "support/raw_recording.h"
#include "support/test_util.h"

namespace {

using namespace e2e;

const auto* const g_log_env = ::testing::AddGlobalTestEnvironment(new LogEnv);

// ---- growing recordings ----------------------------------------------------------------

std::string maker() { return std::string(CARVO_BINARY_DIR) + "/tools/make_recording"; }

struct RealtimeRecording {
  TempDir dir;
  std::string out_dir;
  std::thread thread;
  carvo_test::CmdResult result;
  RawPair video, audio;

  void start(const std::string& v, const std::string& a) {
    out_dir = dir.file("rec");
    video = {out_dir + "/video.content", out_dir + "/video.index"};
    audio = {out_dir + "/audio.content", out_dir + "/audio.index"};
    std::string cmd = carvo_test::shell_quote(maker()) + " --realtime --video " +
                      carvo_test::shell_quote(v) + " --audio " + carvo_test::shell_quote(a) +
                      " --out " + carvo_test::shell_quote(out_dir);
    thread = std::thread([this, cmd] { result = carvo_test::run_cmd(cmd); });
    // The recorder creates all four files before its first payload.
    for (int i = 0; i < 200; i++) {
      if (carvo_test::file_exists(video.index) && carvo_test::file_exists(audio.index)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // An asynchronous session over both tracks while they are still being written.
  void read_live(Session* s, const std::string& out, Events* ev) {
    ASSERT_EQ(s->open(out, 1), 0);
    ASSERT_EQ(s->add(video, 0), 0);
    ASSERT_EQ(s->add(audio, 0), 0);
    ASSERT_EQ(s->start(ev), 0);
  }
  void join() {
    if (thread.joinable()) thread.join();
  }
  ~RealtimeRecording() { join(); }
};

int64_t size_of(const std::string& path) { return static_cast<int64_t>(read_file(path).size()); }

TEST(E2eLiveConcurrency, RecordingWrittenInRealTimeArrivesWhole) {
  if (!carvo_test::file_exists(maker())) GTEST_SKIP() << "recording maker not built";
  RealtimeRecording rec;
  rec.start(carvo_test::h264_annexb(), carvo_test::aac_adts());
  std::string out = rec.dir.file("out.mp4");
  Events ev;
  Session s;
  ASSERT_NO_FATAL_FAILURE(rec.read_live(&s, out, &ev));
  rec.join();
  ASSERT_EQ(rec.result.status, 0) << rec.result.output;
  // The recorder is done: hand the session the final sizes.
  EXPECT_EQ(carvo_file_input_complete(s.inputs[0], size_of(rec.video.content), size_of(rec.video.index)), 0);
  EXPECT_EQ(carvo_file_input_complete(s.inputs[1], size_of(rec.audio.content), size_of(rec.audio.index)), 0);
  ASSERT_TRUE(ev.wait_stop(120));
  std::vector<Event> events = ev.get();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), Event(4, 0));
  check_mp4(out, packet_count(carvo_test::h264_annexb()), packet_count(carvo_test::aac_adts()));
}

TEST(E2eLiveConcurrency, KeepStopOnALiveRecordingGivesAShorterPlayableFile) {
  if (!carvo_test::file_exists(maker())) GTEST_SKIP() << "recording maker not built";
  RealtimeRecording rec;
  rec.start(carvo_test::h264_annexb_12s(), carvo_test::aac_adts_12s());
  std::string out = rec.dir.file("out.mp4");
  Events ev;
  Session s;
  ASSERT_NO_FATAL_FAILURE(rec.read_live(&s, out, &ev));
  // Opening a growing input waits for FFmpeg's analysis (a few seconds of stream); once
  // the run has started, stop a little later, well before the recording ends.
  for (int i = 0; i < 200 && ev.get().size() < 2; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(ev.get().size(), 2u) << "the run did not start";
  std::this_thread::sleep_for(std::chrono::seconds(2));
  carvo_stop(s.s, 1);
  std::vector<Event> events = ev.get();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), Event(4, 0));
  std::vector<Props> streams = probe_streams(out);
  ASSERT_EQ(streams.size(), 2u);
  for (auto& st : streams) {
    int n = std::stoi(st["nb_read_packets"]);
    EXPECT_GT(n, 0);
    if (st["codec_type"] == "video") {
      EXPECT_LT(n, static_cast<int>(packet_count(carvo_test::h264_annexb_12s())));
    }
  }
  EXPECT_TRUE(carvo_test::is_faststart(out));
  EXPECT_EQ(carvo_test::decode_errors(out), "");
}

}  // namespace
