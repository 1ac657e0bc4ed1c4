// Recordings written in real time that stop early (1 s to 4.5 s), then a stop that keeps
// the output: the file holds every frame the recorder wrote. The track is described from
// the first key frame, so the run starts soon after it is written; that delay is printed.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "modules/libcarvo/libcarvo.h"
#include "support/test_util.h"

namespace {

using namespace carvo_test;
using Clock = std::chrono::steady_clock;

std::string maker() { return std::string(CARVO_BINARY_DIR) + "/tools/make_recording"; }

// The mutex guards the fields below because the callback may run on another thread than the
// waiting test. stop starts at 1, so a later check for 0 passes only if a stop event delivered
// that value.
struct StartWatch {
  std::mutex mu;
  std::condition_variable cv;
  Clock::time_point started{};
  bool has_start = false;
  bool has_stop = false;
  int stop = 1;
  static void cb(void* user, int event, int value) {
    auto* w = static_cast<StartWatch*>(user);
    std::lock_guard<std::mutex> g(w->mu);
    // Event 0 marks the start and event 4 the stop, whose value is stored. Other events change no
    // field but still wake the waiter, which then rechecks its condition.
    if (event == 0) {
      w->started = Clock::now();
      w->has_start = true;
    }
    if (event == 4) {
      w->has_stop = true;
      w->stop = value;
    }
    w->cv.notify_all();
  }
};

// Gives -1 when the file can't be opened, so a caller polling for a minimum size treats a missing
// file as one that is still too short.
int64_t file_size(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return -1;
  fseek(f, 0, SEEK_END);
  const long n = ftell(f);
  fclose(f);
  return n;
}

struct ShortCase {
  // Becomes the suffix of the generated test name, which may hold only letters, digits and
  // underscores; hence Hd4_5s for 4.5 seconds.
  const char* name;
  const char* size;
  double seconds;
};

class ShortRecordingConcurrency : public ::testing::TestWithParam<ShortCase> {};

TEST_P(ShortRecordingConcurrency, KeepStopGivesEveryFrameWritten) {
  const ShortCase& c = GetParam();
  ASSERT_TRUE(file_exists(maker()));
  // std::to_string writes six decimals, so 4.5 becomes 4.500000 in both the fixture names and the
  // ffmpeg duration. The audio name leaves out the picture size, so the two 3-second cases ask for
  // the same audio fixture.
  const std::string t = std::to_string(c.seconds);
  const std::string tag = std::string(c.size) + "_" + t;
  const std::string video = fixture("short_" + tag + ".h264",
                                    "-f lavfi -i testsrc2=size=" + std::string(c.size) + ":rate=30 -t " + t +
                                        " -c:v libx264 -preset ultrafast -g 30 -bf 0 -pix_fmt yuv420p -f h264");
  const std::string audio = fixture("short_" + t + ".aac",
                                    "-f lavfi -i sine=sample_rate=48000 -t " + t + " -ac 2 -c:a aac -f adts");
  TempDir dir;
  const std::string rec = dir.file("rec");
  const std::string vc = rec + "/video.content", vi = rec + "/video.index";
  const std::string ac = rec + "/audio.content", ai = rec + "/audio.index";
  CmdResult recorded;
  // The tool runs on its own thread so that the inputs can be opened and the session started while
  // the recording is still growing.
  std::thread recorder([&] {
    recorded = run_cmd(shell_quote(maker()) + " --realtime --video " + shell_quote(video) + " --audio " +
                       shell_quote(audio) + " --out " + shell_quote(rec));
  });
  // The recorder makes its four files before the first payload.
  for (int i = 0; i < 500 && !(file_exists(vi) && file_exists(ai) && file_exists(vc) && file_exists(ac)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));

  carvo_input* vin = nullptr;
  carvo_input* ain = nullptr;
  ASSERT_EQ(carvo_file_input_open(&vin, vc.c_str(), vi.c_str(), 0), 0);
  ASSERT_EQ(carvo_file_input_open(&ain, ac.c_str(), ai.c_str(), 0), 0);
  const std::string out = dir.file("out.mp4");
  carvo_session* s = nullptr;
  ASSERT_EQ(carvo_open(&s, out.c_str(), 1), 0);
  carvo_add_input(s, vin);
  carvo_add_input(s, ain);
  // The session gets a pointer to this object, so it has to stay alive until the last event has
  // been delivered.
  StartWatch watch;
  ASSERT_EQ(carvo_start(s, StartWatch::cb, &watch), 0);

  // The first key frame is in once the video index holds its first record.
  Clock::time_point key_written{};
  for (int i = 0; i < 5000; ++i) {
    // The index is counted as an 18-byte header followed by 18-byte records, so 36 bytes means one
    // complete record.
    if (file_size(vi) >= 36) {
      key_written = Clock::now();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Joining first makes recorded safe to read here, since the other thread assigns it, and means
  // the index files have their final size before frames are counted.
  recorder.join();
  ASSERT_EQ(recorded.status, 0) << recorded.output;
  {
    std::unique_lock<std::mutex> lock(watch.mu);
    // Waiting for either event lets a run that stops without starting fail at once with its stop
    // value, rather than after 30 seconds.
    watch.cv.wait_for(lock, std::chrono::seconds(30), [&] { return watch.has_start || watch.has_stop; });
    ASSERT_TRUE(watch.has_start) << "the run never started (stop " << watch.stop << ")";
    // The index is polled about every millisecond, so key_written can be slightly late and the
    // delay slightly short, even negative if the start event comes first.
    const double delay = std::chrono::duration<double>(watch.started - key_written).count();
    printf("%s: start event %.3f s after the first key frame was written\n", c.name, delay);
    RecordProperty("start_after_key_frame_ms", static_cast<int>(delay * 1000));
  }
  // The recorder is done and never said so: the host stops and keeps what was recorded.
  carvo_stop(s, 1);
  EXPECT_TRUE(watch.has_stop);
  EXPECT_EQ(watch.stop, 0);
  carvo_close(&s);
  carvo_input_close(&vin);
  carvo_input_close(&ain);

  // Drops the header and divides by the record size: an index of 558 bytes gives (558 - 18) / 18 =
  // 30 frames.
  const int64_t video_frames = (file_size(vi) - 18) / 18;
  const int64_t audio_frames = (file_size(ai) - 18) / 18;
  const std::vector<Props> streams = probe_streams(out);
  ASSERT_EQ(streams.size(), 2u);
  for (const Props& st : streams) {
    const int64_t want = st.at("codec_type") == "video" ? video_frames : audio_frames;
    // Packets are counted from the finished file, so a frame lost at either end of the run shows
    // up as a difference from the index.
    EXPECT_EQ(std::stoll(st.at("nb_read_packets")), want) << st.at("codec_type");
  }
  EXPECT_EQ(decode_errors(out), "");
  EXPECT_FALSE(file_exists(out + ".tmp"));
}

INSTANTIATE_TEST_SUITE_P(Lengths, ShortRecordingConcurrency,
                         ::testing::Values(ShortCase{"Hd1s", "1920x1080", 1.0}, ShortCase{"Hd3s", "1920x1080", 3.0},
                                           ShortCase{"Hd4_5s", "1920x1080", 4.5},
                                           ShortCase{"Small3s", "640x360", 3.0}),
                         [](const ::testing::TestParamInfo<ShortCase>& i) { return std::string(i.param.name); });

}  // namespace
