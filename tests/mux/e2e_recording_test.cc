// Recordings to MP4 through the exported interface: complete raw pairs, pairs written in
// real time while the session reads them, container inputs, and the failure codes. Every
// MP4 is checked with ffprobe and decoded with ffmpeg.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "modules/libcarvo/libcarvo.h"
#include "support/raw_recording.h"
#include "support/test_util.h"

namespace {

// CARVO_TEST_LOG=1 prints the library's log lines (level 5 and below) while a test runs.
struct LogEnv : ::testing::Environment {
  static void print(void*, uint32_t level, const char* file, uint32_t line, const char* text,
                    uint32_t length) {
    fprintf(stderr, "[%u] %s:%u %.*s\n", level, file, line, static_cast<int>(length), text);
  }
  void SetUp() override {
    if (!getenv("CARVO_TEST_LOG")) return;
    carvo_default_logger_open_with_callback(print, nullptr, 0);
    carvo_default_logger_set_level(5);
  }
  void TearDown() override { carvo_default_logger_close(); }
};
const auto* const g_log_env = ::testing::AddGlobalTestEnvironment(new LogEnv);

using carvo_test::Props;
using carvo_test::TempDir;
using carvo_test::probe_packets;
using carvo_test::probe_streams;
using carvo_test::read_file;
using carvo_test::write_file;

using Event = std::pair<int, int>;

struct Events {
  std::mutex lock;
  std::vector<Event> list;
  static void cb(void* user, int event, int value) {
    auto* e = static_cast<Events*>(user);
    std::lock_guard<std::mutex> g(e->lock);
    e->list.emplace_back(event, value);
  }
  std::vector<Event> get() {
    std::lock_guard<std::mutex> g(lock);
    return list;
  }
  // Waits for event 4 of an asynchronous run (a stop would cancel growing inputs).
  bool wait_stop(int seconds) {
    for (int i = 0; i < seconds * 20; i++) {
      {
        std::lock_guard<std::mutex> g(lock);
        if (!list.empty() && list.back().first == 4) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

// A successful run: 0(0) 1(0) 1(..).. 3(c) 2(d) 1(100) 4(code), progress never falling back.
void expect_success_events(const std::vector<Event>& ev, int stop_code) {
  ASSERT_GE(ev.size(), 6u);
  EXPECT_EQ(ev[0], Event(0, 0));
  EXPECT_EQ(ev[1], Event(1, 0));
  size_t n = ev.size();
  EXPECT_EQ(ev[n - 4].first, 3);
  EXPECT_EQ(ev[n - 3].first, 2);
  EXPECT_GT(ev[n - 3].second, 0);
  EXPECT_EQ(ev[n - 2], Event(1, 100));
  EXPECT_EQ(ev[n - 1], Event(4, stop_code));
  int last = 0;
  for (size_t i = 1; i < n - 4; i++) {
    EXPECT_EQ(ev[i].first, 1) << i;
    EXPECT_GE(ev[i].second, last) << i;
    EXPECT_LE(ev[i].second, 99) << i;
    last = ev[i].second;
  }
}

struct RawPair {
  std::string content, index;
};

// A complete raw pair made from an elementary stream and its packet layout.
RawPair make_pair(const TempDir& dir, const std::string& name, const std::string& src,
                  uint16_t type, double ms_per_packet, const std::string& index_tail = "") {
  RawPair p{dir.file(name + ".content"), dir.file(name + ".index")};
  write_file(p.content, read_file(src));
  write_file(p.index, carvo_test::raw_index_for(carvo_test::packet_spans(src), type, ms_per_packet) +
                          index_tail);
  return p;
}

constexpr double kVideoMs = 1000.0 / 30;
constexpr double kAudioMs = 1024 * 1000.0 / 48000;

struct Session {
  carvo_session* s = nullptr;
  std::vector<carvo_input*> inputs;
  ~Session() {
    carvo_close(&s);
    for (auto*& in : inputs) carvo_input_close(&in);
  }
  int add(const std::string& content, const std::string& index, int complete) {
    carvo_input* in = nullptr;
    int r = carvo_file_input_open(&in, content.c_str(), index.empty() ? nullptr : index.c_str(),
                                  complete);
    if (r != 0) return r;
    inputs.push_back(in);
    return carvo_add_input(s, in);
  }
};

size_t packet_count(const std::string& src) { return carvo_test::packet_spans(src).size(); }

int count_key(const std::vector<Props>& pkts) {
  int n = 0;
  for (auto& p : pkts) n += !p.at("flags").empty() && p.at("flags")[0] == 'K';
  return n;
}

// Streams of an MP4 as ffprobe sees them, plus a clean decode and faststart.
void check_mp4(const std::string& path, size_t video_frames, size_t audio_frames) {
  ASSERT_TRUE(carvo_test::file_exists(path));
  EXPECT_FALSE(carvo_test::file_exists(path + ".tmp"));
  std::vector<Props> streams = probe_streams(path);
  size_t expected = (video_frames > 0) + (audio_frames > 0);
  ASSERT_EQ(streams.size(), expected);
  for (auto& st : streams) {
    if (st["codec_type"] == "video" && video_frames > 0) {
      EXPECT_EQ(st["nb_read_packets"], std::to_string(video_frames));
    }
    if (st["codec_type"] == "audio" && audio_frames > 0) {
      EXPECT_EQ(st["nb_read_packets"], std::to_string(audio_frames));
    }
  }
  EXPECT_TRUE(carvo_test::is_faststart(path));
  EXPECT_EQ(carvo_test::decode_errors(path), "");
}

// ---- complete recordings ---------------------------------------------------------------

TEST(E2eRecording, CompleteVideoAndAudioPair) {
  TempDir dir;
  RawPair v = make_pair(dir, "video", carvo_test::h264_annexb(), 2, kVideoMs);
  RawPair a = make_pair(dir, "audio", carvo_test::aac_adts(), 1, kAudioMs);
  std::string out = dir.file("out.mp4");
  Session s;
  ASSERT_EQ(carvo_open(&s.s, out.c_str(), 0), 0);
  ASSERT_EQ(s.add(v.content, v.index, 1), 0);
  ASSERT_EQ(s.add(a.content, a.index, 1), 0);
  Events ev;
  EXPECT_EQ(carvo_start(s.s, Events::cb, &ev), 0);
  expect_success_events(ev.get(), 0);
  size_t vframes = packet_count(carvo_test::h264_annexb());
  size_t aframes = packet_count(carvo_test::aac_adts());
  check_mp4(out, vframes, aframes);
  std::vector<Props> streams = probe_streams(out);
  for (auto& st : streams) {
    if (st["codec_type"] == "video") {
      EXPECT_EQ(st["codec_name"], "h264");
      EXPECT_EQ(st["time_base"], "1/30000");
      EXPECT_EQ(st["r_frame_rate"], "30/1");
    } else {
      EXPECT_EQ(st["codec_name"], "aac");
      EXPECT_EQ(st["time_base"], "1/48000");
    }
  }
  // Key frames exactly where the IDRs are: every 30th frame of the fixture.
  std::vector<Props> vp = probe_packets(out, "v:0");
  ASSERT_EQ(vp.size(), vframes);
  for (size_t i = 0; i < vp.size(); i++)
    EXPECT_EQ(vp[i]["flags"][0] == 'K', i % 30 == 0) << "packet " << i;
}

TEST(E2eRecording, HevcRecordingKeepsItsKeyFrames) {
  TempDir dir;
  RawPair v = make_pair(dir, "video", carvo_test::hevc_annexb(), 2, kVideoMs);
  std::string out = dir.file("out.mp4");
  Session s;
  ASSERT_EQ(carvo_open(&s.s, out.c_str(), 0), 0);
  ASSERT_EQ(s.add(v.content, v.index, 1), 0);
  Events ev;
  EXPECT_EQ(carvo_start(s.s, Events::cb, &ev), 0);
  size_t frames = packet_count(carvo_test::hevc_annexb());
  check_mp4(out, frames, 0);
  std::vector<Props> vp = probe_packets(out, "v:0");
  ASSERT_EQ(vp.size(), frames);
  int keys = count_key(vp);
  EXPECT_GE(keys, 2);
  EXPECT_LT(static_cast<size_t>(keys), frames);  // not every frame a sync sample
}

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
  Session s;
  ASSERT_EQ(carvo_open(&s.s, out.c_str(), 1), 0);
  ASSERT_EQ(s.add(rec.video.content, rec.video.index, 0), 0);
  ASSERT_EQ(s.add(rec.audio.content, rec.audio.index, 0), 0);
  Events ev;
  ASSERT_EQ(carvo_start(s.s, Events::cb, &ev), 0);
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
  Session s;
  ASSERT_EQ(carvo_open(&s.s, out.c_str(), 1), 0);
  ASSERT_EQ(s.add(rec.video.content, rec.video.index, 0), 0);
  ASSERT_EQ(s.add(rec.audio.content, rec.audio.index, 0), 0);
  Events ev;
  ASSERT_EQ(carvo_start(s.s, Events::cb, &ev), 0);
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

// ---- container inputs ------------------------------------------------------------------

TEST(E2eContainer, RawStreamsWithoutIndex) {
  TempDir dir;
  std::string out = dir.file("out.mp4");
  Session s;
  ASSERT_EQ(carvo_open(&s.s, out.c_str(), 0), 0);
  ASSERT_EQ(s.add(carvo_test::h264_annexb(), "", 1), 0);
  ASSERT_EQ(s.add(carvo_test::aac_adts(), "", 1), 0);
  Events ev;
  EXPECT_EQ(carvo_start(s.s, Events::cb, &ev), 0);
  expect_success_events(ev.get(), 0);
  check_mp4(out, packet_count(carvo_test::h264_annexb()), packet_count(carvo_test::aac_adts()));
}

double rational(const std::string& text) {
  size_t slash = text.find('/');
  if (slash == std::string::npos) return std::stod(text);
  return std::stod(text.substr(0, slash)) / std::stod(text.substr(slash + 1));
}

// Presentation offsets of the source's packets, relative to its first dts.
std::vector<int64_t> pts_offsets(const std::string& path) {
  std::vector<int64_t> out;
  for (auto& p : probe_packets(path, "v:0")) out.push_back(std::stoll(p["pts"]) - std::stoll(p["dts"]));
  return out;
}

struct ContainerCase {
  const char* name;
  std::string (*source)();
  const char* codec;
  const char* tag;  // null: the muxer's choice (hev1 keeps in-band parameter sets legal)
};

class E2eContainerMp4 : public ::testing::TestWithParam<ContainerCase> {};

TEST_P(E2eContainerMp4, DecodesAndKeepsPresentationOffsets) {
  const ContainerCase& c = GetParam();
  std::string src = c.source();
  TempDir dir;
  std::string out = dir.file("out.mp4");
  Session s;
  ASSERT_EQ(carvo_open(&s.s, out.c_str(), 0), 0);
  ASSERT_EQ(s.add(src, "", 1), 0);
  Events ev;
  EXPECT_EQ(carvo_start(s.s, Events::cb, &ev), 0);
  std::vector<Props> in_streams = probe_streams(src);
  check_mp4(out, std::stoul(in_streams[0]["nb_read_packets"]), 0);
  std::vector<Props> streams = probe_streams(out);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]["codec_name"], c.codec);
  if (c.tag) {
    EXPECT_EQ(streams[0]["codec_tag_string"], c.tag);
  }
  // Offsets in ticks of each file's own base: compare them in seconds.
  std::vector<int64_t> a = pts_offsets(src), b = pts_offsets(out);
  ASSERT_EQ(a.size(), b.size());
  double tb_in = rational(in_streams[0]["time_base"]), tb_out = rational(streams[0]["time_base"]);
  for (size_t i = 0; i < a.size(); i++)
    EXPECT_NEAR(static_cast<double>(a[i]) * tb_in, static_cast<double>(b[i]) * tb_out, 0.002) << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eContainerMp4,
                         ::testing::Values(ContainerCase{"H264BFrames", carvo_test::mp4_h264_bframes_aac, "h264", "avc1"},
                                           ContainerCase{"Hevc", carvo_test::mp4_hevc, "hevc", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- failure codes -------------------------------------------------------------------------

TEST(E2eCodes, OpenRefusesMissingAndEmptyContent) {
  TempDir dir;
  carvo_input* in = nullptr;
  EXPECT_EQ(carvo_file_input_open(&in, dir.file("absent").c_str(), nullptr, 1), -6);
  EXPECT_EQ(in, nullptr);
  write_file(dir.file("empty"), "");
  EXPECT_EQ(carvo_file_input_open(&in, dir.file("empty").c_str(), dir.file("empty").c_str(), 1), -15);
  EXPECT_EQ(in, nullptr);
}

struct RunCase {
  const char* name;
  // The index of a 2 s video recording, made from its packet layout.
  std::string (*index)(const std::vector<carvo_test::PacketSpan>& spans);
  int result;
  bool output;
};

std::string all_blocks(const std::vector<carvo_test::PacketSpan>& spans) {
  return carvo_test::raw_index_for(spans, 2, kVideoMs).substr(18);
}

const RunCase kRunCases[] = {
    {"BadMagic", [](const auto& s) { return carvo_test::raw_header_bytes(2, 18, 1237, "ZMRF") + all_blocks(s); }, -7, false},
    {"ShortHeader", [](const auto&) { return carvo_test::raw_header_bytes(2).substr(0, 12); }, -7, false},
    {"OtherVersion", [](const auto& s) { return carvo_test::raw_header_bytes(2, 18, 1000) + all_blocks(s); }, 0, true},
    {"LongerHeader", [](const auto& s) { return carvo_test::raw_header_bytes(2, 30) + all_blocks(s); }, 0, true},
    {"AudioRecordTypeOverVideo", [](const auto& s) { return carvo_test::raw_header_bytes(1) + all_blocks(s); }, -13, false},
    {"ZeroDataSizeBlock", [](const auto& s) { return carvo_test::raw_header_bytes(2) + carvo_test::raw_block_bytes(0, 0, 0) + all_blocks(s); }, -12, false},
};

class E2eCodesRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(E2eCodesRun, EndsWithTheCode) {
  const RunCase& c = GetParam();
  TempDir dir;
  std::string src = carvo_test::h264_annexb();
  std::string content = dir.file("video.content"), index = dir.file("video.index");
  write_file(content, read_file(src));
  write_file(index, c.index(carvo_test::packet_spans(src)));
  std::string out = dir.file("out.mp4");
  Session s;
  ASSERT_EQ(carvo_open(&s.s, out.c_str(), 0), 0);
  ASSERT_EQ(s.add(content, index, 1), 0);
  Events ev;
  EXPECT_EQ(carvo_start(s.s, Events::cb, &ev), c.result);
  std::vector<Event> events = ev.get();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), Event(4, c.result));
  EXPECT_EQ(carvo_test::file_exists(out), c.output);
  EXPECT_FALSE(carvo_test::file_exists(out + ".tmp"));
  if (c.output) check_mp4(out, packet_count(src), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eCodesRun, ::testing::ValuesIn(kRunCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A last block of a long recording that points past the content: the file is finished
// and reported with -21.
TEST(E2eCodes, FailureNearTheEndFinishesTheFile) {
  TempDir dir;
  std::string src = carvo_test::h264_annexb_12s();
  uint64_t end = read_file(src).size();
  RawPair v = make_pair(dir, "video", src, 2, kVideoMs, carvo_test::raw_block_bytes(1000, end, 12100));
  std::string out = dir.file("out.mp4");
  Session s;
  ASSERT_EQ(carvo_open(&s.s, out.c_str(), 0), 0);
  ASSERT_EQ(s.add(v.content, v.index, 1), 0);
  Events ev;
  EXPECT_EQ(carvo_start(s.s, Events::cb, &ev), -21);
  expect_success_events(ev.get(), -21);
  check_mp4(out, packet_count(src), 0);
}

}  // namespace
