// A session driven end to end by table inputs: what each read outcome does to the
// result, the events and the files, and what ffprobe says of every MP4 written.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "modules/libcarvo/libcarvo.h"
#include "modules/libcarvo/libcarvo_input.h"
#include "support/test_input.h"
#include "support/test_util.h"

using namespace carvo_test;

namespace {

const AVRational kVideoTb{1, 30000};  // as the raw index inputs give it
const AVRational kAudioTb{1, 48000};

TestInputScript video_script() { return script_from_file(h264_annexb(), 0, kVideoTb); }
TestInputScript audio_script() { return script_from_file(aac_adts(), 1, kAudioTb); }

// Twelve seconds at 5 fps and of AAC: long enough for the near-end rule (10 s minimum).
TestInputScript long_video_script() {
  return script_from_file(fixture("v64_5fps_12s.h264",
                                "-f lavfi -i testsrc2=size=64x64:rate=5 -t 12 -c:v libx264 "
                                "-preset ultrafast -g 10 -bf 0 -pix_fmt yuv420p"),
                        0, kVideoTb);
}
TestInputScript long_audio_script() {
  return script_from_file(fixture("a48k_mono_12s.aac",
                                "-f lavfi -i sine=frequency=300:sample_rate=48000 -t 12 -ac 1 "
                                "-c:a aac -b:a 32k"),
                        1, kAudioTb);
}

int key_frames(const std::string& path) {
  int n = 0;
  for (const auto& p : probe_packets(path, "v:0")) n += p.count("flags") && p.at("flags")[0] == 'K';
  return n;
}

// decode_errors() without the complaints of ffmpeg's null muxer, which sees two frames
// one tick apart land on one output frame time; the decoders themselves must be silent.
std::string decoder_errors(const std::string& path) {
  std::string out, line;
  std::istringstream in(decode_errors(path));
  while (std::getline(in, line))
    if (line.rfind("[null @", 0) != 0) out += line + "\n";
  return out;
}

// ffprobe's view: the tracks, their codecs, time bases and frame counts, the key frames,
// faststart, and a clean decode.
void expect_mp4(const std::string& path, int video_frames, int audio_frames, int video_keys,
                bool ticks_apart = false) {
  ASSERT_TRUE(file_exists(path)) << path;
  auto streams = probe_streams(path);
  ASSERT_EQ(streams.size(), static_cast<size_t>((video_frames > 0) + (audio_frames > 0)));
  for (const auto& st : streams) {
    if (st.at("codec_type") == "video") {
      EXPECT_EQ(st.at("codec_name"), "h264");
      EXPECT_EQ(st.at("time_base"), "1/30000");
      EXPECT_EQ(std::stoi(st.at("nb_read_packets")), video_frames);
      EXPECT_EQ(std::stoi(st.at("nb_frames")), video_frames);
    } else {
      EXPECT_EQ(st.at("codec_type"), "audio");
      EXPECT_EQ(st.at("codec_name"), "aac");
      EXPECT_EQ(st.at("time_base"), "1/48000");
      EXPECT_EQ(std::stoi(st.at("nb_read_packets")), audio_frames);
    }
  }
  if (video_frames > 0) {
    EXPECT_EQ(key_frames(path), video_keys);
  }
  EXPECT_TRUE(is_faststart(path));
  EXPECT_EQ(ticks_apart ? decoder_errors(path) : decode_errors(path), "");
}

std::vector<std::string> dir_entries(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(SessionRun, AudioAndVideoMakeAVerifiedFaststartMp4) {
  TempDir dir;
  const std::string out = dir.file("out.mp4");
  TestInputCalls vcalls, acalls;
  TestInputScript v = video_script(), a = audio_script();
  const int vframes = static_cast<int>(v.packets.size());
  const int aframes = static_cast<int>(a.packets.size());
  ASSERT_EQ(vframes, 60);
  ASSERT_GT(aframes, 90);
  RunResult r = run_session(out, {make_test_input(std::move(v), &vcalls), make_test_input(std::move(a), &acalls)});
  EXPECT_EQ(r.ret, 0);
  EXPECT_TRUE(IsSuccessSequence(r.events, 0));
  // Raw comparison of the two tracks' timestamps would fail every A/V file over ~1.6 s.
  expect_mp4(out, vframes, aframes, 2);
  EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"out.mp4"});
  // The video input hears of the audio's start and its end; each input is closed once
  // and destroyed once, when the session lets go of it.
  EXPECT_EQ(vcalls.sync_min.load(), 1);
  EXPECT_EQ(vcalls.sync_max.load(), 2);
  EXPECT_EQ(vcalls.closes.load(), 1);
  EXPECT_EQ(acalls.closes.load(), 1);
  EXPECT_EQ(vcalls.destroys.load(), 1);
  EXPECT_EQ(acalls.destroys.load(), 1);
  // The duration event carries the checked file's length.
  bool duration_seen = false;
  for (const auto& e : r.events)
    if (e.first == 2) {
      duration_seen = true;
      EXPECT_NEAR(e.second, 2000, 100);
    }
  EXPECT_TRUE(duration_seen);
}

TEST(SessionRun, SingleTrackSessions) {
  struct Case {
    bool video;
  };
  for (Case c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.video ? "video only" : "audio only");
    TempDir dir;
    const std::string out = dir.file("out.mp4");
    TestInputCalls calls;
    TestInputScript script = c.video ? video_script() : audio_script();
    const int frames = static_cast<int>(script.packets.size());
    RunResult r = run_session(out, {make_test_input(std::move(script), &calls)});
    EXPECT_EQ(r.ret, 0);
    EXPECT_TRUE(IsSuccessSequence(r.events, 0));
    expect_mp4(out, c.video ? frames : 0, c.video ? 0 : frames, 2);
    // Nothing to synchronise with.
    EXPECT_EQ(calls.sync_min.load(), 0);
    EXPECT_EQ(calls.sync_max.load(), 0);
  }
}

// Packets of a container with B-frames: decode order with pts ahead of dts, and a first
// dts below zero.
TEST(SessionRun, BFramesKeepTheirTimestamps) {
  TempDir dir;
  const std::string out = dir.file("out.mp4");
  TestInputScript v = script_from_file(mp4_h264_bframes_aac(), 0);
  TestInputScript a = script_from_file(mp4_h264_bframes_aac(), 1);
  ASSERT_LT(v.packets.front().dts, 0);
  const int vframes = static_cast<int>(v.packets.size());
  const int aframes = static_cast<int>(a.packets.size());
  RunResult r = run_session(out, {make_test_input(std::move(v)), make_test_input(std::move(a))});
  EXPECT_EQ(r.ret, 0);
  EXPECT_TRUE(IsSuccessSequence(r.events, 0));
  auto streams = probe_streams(out);
  ASSERT_EQ(streams.size(), 2u);
  for (const auto& st : streams)
    EXPECT_EQ(std::stoi(st.at("nb_read_packets")), st.at("codec_type") == "video" ? vframes : aframes);
  int reordered = 0;
  for (const auto& p : probe_packets(out, "v:0")) reordered += p.at("pts") != p.at("dts");
  EXPECT_GT(reordered, 10);
  EXPECT_EQ(decode_errors(out), "");
}

TEST(SessionRun, EqualTimesWriteVideoFirst) {
  TempDir dir;
  TestInputScript v = video_script(), a = audio_script();
  v.packets.resize(3);
  a.packets.resize(3);
  LogCapture logs(5);
  RunResult r = run_session(dir.file("out.mp4"), {make_test_input(std::move(v)), make_test_input(std::move(a))});
  EXPECT_EQ(r.ret, 0);
  std::vector<std::string> order;
  for (const auto& l : logs.lines())
    if (l.find("write interleaved dts:0 ") != std::string::npos)
      order.push_back(l.find("media type 0") != std::string::npos ? "video" : "audio");
  EXPECT_EQ(order, (std::vector<std::string>{"video", "audio"}));
}

// Every way a run can end early, with its result and the temporary file removed.
struct FailureCase {
  const char* name;
  int track;       // 0 video, 1 audio: the input the case changes
  int row;         // -1: the input itself
  int result;      // read result of that row, or the input's open/time-base result
  const char* what;  // "read", "empty", "zero", "open", "timebase"
  int want;
  bool started;  // events 0 and 1 fired
};

class SessionFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SessionFailure, EndsWithItsCodeAndRemovesTheTemporaryFile) {
  const FailureCase& c = GetParam();
  TempDir dir;
  const std::string out = dir.file("out.mp4");
  const std::string what = c.what;
  // Raw AAC frames (from a container): an all-zero ADTS frame would not even reach the file.
  TestInputScript v = video_script();
  TestInputScript a = what == "zero" ? script_from_file(mp4_h264_bframes_aac(), 1, kAudioTb) : audio_script();
  TestInputScript& t = c.track == 0 ? v : a;
  if (what == "read") t.packets[c.row].result = c.result;
  if (what == "empty") t.packets[c.row].data.clear();
  if (what == "zero") t.packets[c.row].data.assign(t.packets[c.row].data.size(), '\0');
  if (what == "open") t.open_result = c.result;
  if (what == "timebase") t.time_base_result = c.result;
  LogCapture logs;
  RunResult r = run_session(out, {make_test_input(std::move(v)), make_test_input(std::move(a))});
  EXPECT_EQ(r.ret, c.want);
  if (c.started) {
    EXPECT_TRUE(IsFailedRunSequence(r.events, c.want));
  } else {
    EXPECT_EQ(r.events, (std::vector<Event>{{4, c.want}}));
  }
  EXPECT_TRUE(dir_entries(dir).empty()) << "left: " << ::testing::PrintToString(dir_entries(dir));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SessionFailure,
    ::testing::Values(FailureCase{"AudioReadFails", 1, 10, -2, "read", -2, true},
                      FailureCase{"VideoReadFails", 0, 10, -5, "read", -5, true},
                      FailureCase{"VideoReadFailsOnFirstPacket", 0, 0, -12, "read", -12, true},
                      FailureCase{"ZeroFilledPayloadFailsTheCheck", 1, 20, 0, "zero", -20, true},
                      FailureCase{"OpenFails", 1, -1, -7, "open", -7, false},
                      FailureCase{"TimeBaseFails", 0, -1, -4, "timebase", -4, true}),
    [](const ::testing::TestParamInfo<FailureCase>& i) { return std::string(i.param.name); });

TEST(SessionRun, SourceTooLargeFiresTheMismatchEventBeforeTheStop) {
  TempDir dir;
  TestInputScript v = video_script();
  v.kind = CARVO_INPUT_KIND_TRANSCODER;
  v.packets[5].result = -24;
  RunResult r = run_session(dir.file("out.mp4"), {make_test_input(std::move(v))});
  EXPECT_EQ(r.ret, -24);
  EXPECT_TRUE(IsFailedRunSequence(r.events, -24, {5}));
  EXPECT_TRUE(dir_entries(dir).empty());
}

// With "keep_temp_file" the raw streams go beside the output, a key frame preceded by
// the codec's extradata unless it already begins with it.
TEST(SessionRun, KeepTempFileDumpsTheRawStreams) {
  TempDir dir;
  const std::string out = dir.file("out.mp4");
  TestInputScript v = video_script(), a = audio_script();
  const std::string aud("\x00\x00\x00\x01\x09\x10", 6);
  v.extradata.assign(aud.begin(), aud.end());
  std::string want_video, want_audio;
  for (const auto& p : v.packets) want_video += (p.flags & CARVO_PACKET_FLAG_KEY ? aud : "") + p.data;
  for (const auto& p : a.packets) want_audio += p.data;
  zv_variant* params = carvo_param_alloc();
  carvo_param_set_int32(params, "keep_temp_file", 1);
  RunResult r = run_session(out, {make_test_input(std::move(v)), make_test_input(std::move(a))}, params);
  carvo_param_free(params);
  EXPECT_EQ(r.ret, 0);
  EXPECT_TRUE(read_file(out + ".h264") == want_video);
  EXPECT_TRUE(read_file(out + ".aac") == want_audio);
  EXPECT_EQ(decode_errors(out + ".h264"), "");
  EXPECT_EQ(decode_errors(out + ".aac"), "");
  expect_mp4(out, 60, static_cast<int>(audio_script().packets.size()), 2);
}

TEST(SessionRun, EmptyPacketEndsTheRunLikeTheEndOfData) {
  TempDir dir;
  const std::string out = dir.file("out.mp4");
  TestInputScript v = video_script();
  v.packets[10].data.clear();
  RunResult r = run_session(out, {make_test_input(std::move(v))});
  EXPECT_EQ(r.ret, 0);
  EXPECT_TRUE(IsSuccessSequence(r.events, 0));
  expect_mp4(out, 10, 0, 1);
}

TEST(SessionRun, NothingWrittenIsAFailure) {
  TempDir dir;
  TestInputScript v = video_script();
  v.packets.clear();
  RunResult r = run_session(dir.file("out.mp4"), {make_test_input(std::move(v))});
  EXPECT_EQ(r.ret, -2);
  EXPECT_TRUE(IsFailedRunSequence(r.events, -2));
  EXPECT_TRUE(dir_entries(dir).empty());
}

TEST(SessionRun, SecondTrackOfOneTypeIsRefusedBeforeAnyEvent) {
  TempDir dir;
  RunResult r = run_session(dir.file("out.mp4"), {make_test_input(video_script()), make_test_input(video_script())});
  EXPECT_EQ(r.ret, -3);
  EXPECT_EQ(r.events, (std::vector<Event>{{4, -3}}));
  EXPECT_TRUE(dir_entries(dir).empty());
}

TEST(SessionRun, RepeatedTimestampsAreRepairedInTheOutputTimeBase) {
  for (int track : {0, 1}) {
    SCOPED_TRACE(track == 0 ? "video" : "audio");
    TempDir dir;
    const std::string out = dir.file("out.mp4");
    TestInputScript v = video_script(), a = audio_script();
    TestInputScript& t = track == 0 ? v : a;
    // Row 11 repeats row 10's time, row 21 goes back before row 20.
    t.packets[11].pts = t.packets[11].dts = t.packets[10].dts;
    t.packets[21].pts = t.packets[21].dts = t.packets[20].dts - 1;
    const int vframes = static_cast<int>(v.packets.size());
    const int aframes = static_cast<int>(a.packets.size());
    LogCapture logs;
    RunResult r = run_session(out, {make_test_input(std::move(v)), make_test_input(std::move(a))});
    EXPECT_EQ(r.ret, 0);
    EXPECT_TRUE(IsSuccessSequence(r.events, 0));
    EXPECT_EQ(logs.count("is not valid, last"), 2);
    expect_mp4(out, vframes, aframes, 2, true);
    // The written dts never stand still or go back, and no pts lies below its dts.
    auto pkts = probe_packets(out, track == 0 ? "v:0" : "a:0");
    for (size_t i = 1; i < pkts.size(); ++i) {
      EXPECT_GT(std::stoll(pkts[i].at("dts")), std::stoll(pkts[i - 1].at("dts"))) << i;
      EXPECT_GE(std::stoll(pkts[i].at("pts")), std::stoll(pkts[i].at("dts"))) << i;
    }
  }
}

TEST(SessionRun, ProgressSurvivesAnInputOfSizeZero) {
  TempDir dir;
  const std::string out = dir.file("out.mp4");
  TestInputScript v = video_script();
  v.size = 0;
  RunResult r = run_session(out, {make_test_input(std::move(v))});
  EXPECT_EQ(r.ret, 0);
  EXPECT_TRUE(IsSuccessSequence(r.events, 0));
  for (const auto& e : r.events)
    if (e.first == 1 && e.second != 100) {
      EXPECT_EQ(e.second, 0);
    }
}

TEST(SessionRun, ProgressFollowsTheAudioInputsPosition) {
  TempDir dir;
  RunResult r = run_session(dir.file("out.mp4"), {make_test_input(video_script()), make_test_input(audio_script())});
  EXPECT_EQ(r.ret, 0);
  int top = 0;
  for (size_t i = 0; i + 2 < r.events.size(); ++i)
    if (r.events[i].first == 1) top = std::max(top, r.events[i].second);
  EXPECT_GE(top, 90);
  EXPECT_LE(top, 99);
}

TEST(SessionRun, ReadFailureNearTheEndFinishesTheFileWithMinus21) {
  TempDir dir;
  const std::string out = dir.file("out.mp4");
  TestInputScript v = long_video_script(), a = long_audio_script();
  ASSERT_EQ(v.packets.size(), 60u);
  // An audio read fails at 11.5 s, while the video has a few frames left to read.
  ASSERT_GT(a.packets.size(), 560u);
  a.packets[540].result = -2;
  const int vframes = static_cast<int>(v.packets.size());
  const int aframes = 540;
  LogCapture logs;
  RunResult r = run_session(out, {make_test_input(std::move(v)), make_test_input(std::move(a))});
  EXPECT_EQ(r.ret, -21);
  EXPECT_TRUE(IsSuccessSequence(r.events, -21));
  EXPECT_TRUE(logs.contains("read audio packet check nearly end true"));
  // Everything read before the failure is in the file; the pending video packet is not.
  auto streams = probe_streams(out);
  ASSERT_EQ(streams.size(), 2u);
  int written_video = 0;
  for (const auto& st : streams) {
    if (st.at("codec_type") == "audio") {
      EXPECT_EQ(std::stoi(st.at("nb_read_packets")), aframes);
    } else {
      written_video = std::stoi(st.at("nb_read_packets"));
    }
  }
  EXPECT_GE(written_video, vframes - 4);
  EXPECT_LT(written_video, vframes);
  EXPECT_EQ(decode_errors(out), "");
  EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"out.mp4"});
}

TEST(SessionRun, ReadFailureEarlyInALongInputIsNotNearTheEnd) {
  TempDir dir;
  TestInputScript v = long_video_script(), a = long_audio_script();
  a.packets[100].result = -2;  // ~2 s in
  RunResult r = run_session(dir.file("out.mp4"), {make_test_input(std::move(v)), make_test_input(std::move(a))});
  EXPECT_EQ(r.ret, -2);
  EXPECT_TRUE(IsFailedRunSequence(r.events, -2));
  EXPECT_TRUE(dir_entries(dir).empty());
}

TEST(SessionRun, SecondSynchronousRunFailsAndKeepsTheFirstOutput) {
  TempDir dir;
  const std::string out = dir.file("out.mp4");
  carvo_session* s = nullptr;
  ASSERT_EQ(carvo_open(&s, out.c_str(), 0), 0);
  carvo_input* in = make_test_input(video_script());
  ASSERT_EQ(carvo_add_input(s, in), 0);
  carvo_input_close(&in);
  EventLog first, second;
  EXPECT_EQ(carvo_start(s, EventLog::cb, &first), 0);
  EXPECT_NEAR(static_cast<double>(carvo_session_duration(s)), 2000.0, 50.0);
  EXPECT_EQ(carvo_start(s, EventLog::cb, &second), -3);
  EXPECT_EQ(second.events(), (std::vector<Event>{{4, -3}}));
  carvo_close(&s);
  expect_mp4(out, 60, 0, 2);
}

// /dev/full answers every write with ENOSPC: the disk is full before the header is out,
// which is a header failure.
TEST(SessionRun, DiskFullAtTheHeaderFailsBeforeAnyEvent) {
  TempDir dir;
  const std::string out = dir.file("out.mp4");
  ASSERT_EQ(symlink("/dev/full", (out + ".tmp").c_str()), 0);
  LogCapture logs;
  RunResult r = run_session(out, {make_test_input(video_script()), make_test_input(audio_script())});
  EXPECT_EQ(r.ret, -2);
  EXPECT_EQ(r.events, (std::vector<Event>{{4, -2}}));
  EXPECT_TRUE(logs.contains("write header failed -28"));
  EXPECT_TRUE(dir_entries(dir).empty());
}

// A real, small file system that fills up part way through the run: the writer's
// ENOSPC is the disk-full code.
TEST(SessionRun, SmallFileSystemFillsUpWithMinus16) {
  TempDir dir;
  const std::string mnt = dir.file("mnt");
  std::filesystem::create_directories(mnt);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string out = mnt + "/out.mp4";
  RunResult r = run_session(out, {make_test_input(video_script()), make_test_input(audio_script())});
  EXPECT_EQ(r.ret, -16);
  EXPECT_TRUE(IsFailedRunSequence(r.events, -16));
  EXPECT_FALSE(file_exists(out));
  EXPECT_FALSE(file_exists(out + ".tmp"));
  umount(mnt.c_str());
}
