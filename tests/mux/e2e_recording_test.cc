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
#include "support/e2e_recording.h"
#include "support/raw_recording.h"
#include "support/test_util.h"

namespace {

using namespace e2e;

// Each run test builds its files in a TempDir, opens a Session with mode 0, adds its inputs and
// calls start. In this mode start returns the result of the whole run, so the events and the
// output are checked straight after it without waiting. Expected packet counts are taken from the
// source fixture each time, so a changed fixture needs no new numbers here. The Session is
// declared after the TempDir and so is destroyed before it, while the files still exist.
const auto* const g_log_env = ::testing::AddGlobalTestEnvironment(new LogEnv);

// ---- complete recordings ---------------------------------------------------------------

TEST(E2eRecording, CompleteVideoAndAudioPair) {
  TempDir dir;
  RawPair v = make_pair(dir, "video", carvo_test::h264_annexb(), 2, kVideoMs);
  RawPair a = make_pair(dir, "audio", carvo_test::aac_adts(), 1, kAudioMs);
  std::string out = dir.file("out.mp4");
  Session s;
  ASSERT_EQ(s.open(out, 0), 0);
  // The 1 marks the pair as complete; the live tests pass 0 and hand over the final sizes later.
  ASSERT_EQ(s.add(v, 1), 0);
  ASSERT_EQ(s.add(a, 1), 0);
  Events ev;
  EXPECT_EQ(s.start(&ev), 0);
  expect_success_events(ev.get(), 0);
  size_t vframes = packet_count(carvo_test::h264_annexb());
  size_t aframes = packet_count(carvo_test::aac_adts());
  check_mp4(out, vframes, aframes);
  std::vector<Props> streams = probe_streams(out);
  for (auto& st : streams) {
    if (st["codec_type"] == "video") {
      EXPECT_EQ(st["codec_name"], "h264");
      // At 30 frames a second one frame lasts 30000 / 30 = 1000 whole ticks, so frame times need
      // no rounding.
      EXPECT_EQ(st["time_base"], "1/30000");
      EXPECT_EQ(st["r_frame_rate"], "30/1");
    } else {
      EXPECT_EQ(st["codec_name"], "aac");
      EXPECT_EQ(st["time_base"], "1/48000");
    }
  }
  // Key frames exactly where the IDRs are: every 30th frame of the fixture.
  std::vector<Props> vp = probe_packets(out, "v:0");
  // The loop below covers only the packets that were probed, so without this count a short output
  // would pass it.
  ASSERT_EQ(vp.size(), vframes);
  // The comparison works both ways: packets 0, 30 and 60 must carry the K flag, and packets 1 to
  // 29 must not.
  for (size_t i = 0; i < vp.size(); i++)
    EXPECT_EQ(vp[i]["flags"][0] == 'K', i % 30 == 0) << "packet " << i;
}

TEST(E2eRecording, HevcRecordingKeepsItsKeyFrames) {
  TempDir dir;
  RawPair v = make_pair(dir, "video", carvo_test::hevc_annexb(), 2, kVideoMs);
  std::string out = dir.file("out.mp4");
  Session s;
  ASSERT_EQ(s.open(out, 0), 0);
  ASSERT_EQ(s.add(v, 1), 0);
  Events ev;
  EXPECT_EQ(s.start(&ev), 0);
  size_t frames = packet_count(carvo_test::hevc_annexb());
  check_mp4(out, frames, 0);
  std::vector<Props> vp = probe_packets(out, "v:0");
  ASSERT_EQ(vp.size(), frames);
  int keys = count_key(vp);
  // One key frame at the start would not show that later ones were recognised, so at least two are
  // required.
  EXPECT_GE(keys, 2);
  EXPECT_LT(static_cast<size_t>(keys), frames);  // not every frame a sync sample
}

// ---- container inputs ------------------------------------------------------------------

TEST(E2eContainer, RawStreamsWithoutIndex) {
  TempDir dir;
  std::string out = dir.file("out.mp4");
  Session s;
  ASSERT_EQ(s.open(out, 0), 0);
  ASSERT_EQ(s.add(carvo_test::h264_annexb(), "", 1), 0);
  ASSERT_EQ(s.add(carvo_test::aac_adts(), "", 1), 0);
  Events ev;
  EXPECT_EQ(s.start(&ev), 0);
  expect_success_events(ev.get(), 0);
  check_mp4(out, packet_count(carvo_test::h264_annexb()), packet_count(carvo_test::aac_adts()));
}

// Turns "1/30000" into about 0.0000333 and a text without a slash into its plain value. std::stod
// throws on text that does not start with a number.
double rational(const std::string& text) {
  size_t slash = text.find('/');
  if (slash == std::string::npos) return std::stod(text);
  return std::stod(text.substr(0, slash)) / std::stod(text.substr(slash + 1));
}

// Presentation offsets of the source's packets, relative to its first dts.
std::vector<int64_t> pts_offsets(const std::string& path) {
  std::vector<int64_t> out;
  // Each pts is taken against the dts of the same packet, so a shifted start cancels out: pts 3000
  // with dts 1000 gives 2000, and so does 13000 with 11000.
  for (auto& p : probe_packets(path, "v:0")) out.push_back(std::stoll(p["pts"]) - std::stoll(p["dts"]));
  return out;
}

// The source is a function and not a path, so a fixture is asked for when its test runs, not while
// the cases are being registered.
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
  ASSERT_EQ(s.open(out, 0), 0);
  ASSERT_EQ(s.add(src, "", 1), 0);
  Events ev;
  EXPECT_EQ(s.start(&ev), 0);
  std::vector<Props> in_streams = probe_streams(src);
  // This takes the source's first stream to be its video, as that stream's packet count becomes
  // the expected number of video packets.
  check_mp4(out, std::stoul(in_streams[0]["nb_read_packets"]), 0);
  std::vector<Props> streams = probe_streams(out);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]["codec_name"], c.codec);
  // Comparing a std::string with a null char pointer is undefined, so a case without a tag has to
  // skip the check.
  if (c.tag) {
    EXPECT_EQ(streams[0]["codec_tag_string"], c.tag);
  }
  // Offsets in ticks of each file's own base: compare them in seconds.
  std::vector<int64_t> a = pts_offsets(src), b = pts_offsets(out);
  // The loop indexes both lists by the length of the first, so unequal lengths must end the test
  // here.
  ASSERT_EQ(a.size(), b.size());
  double tb_in = rational(in_streams[0]["time_base"]), tb_out = rational(streams[0]["time_base"]);
  // An offset of 1024 ticks at 1/15360 and one of 2000 ticks at 1/30000 are both about 0.0667 s.
  // The 2 ms margin leaves room for rounding between the two bases.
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
  // A refused open leaves the pointer null, so the test has no input to close.
  EXPECT_EQ(in, nullptr);
  write_file(dir.file("empty"), "");
  EXPECT_EQ(carvo_file_input_open(&in, dir.file("empty").c_str(), dir.file("empty").c_str(), 1), -15);
  EXPECT_EQ(in, nullptr);
}

// The index builder is a plain function pointer, so the lambdas in the table must not capture
// anything. The result is expected both from start and in the last event; output tells whether a
// finished file must exist.
struct RunCase {
  const char* name;
  // The index of a 2 s video recording, made from its packet layout.
  std::string (*index)(const std::vector<carvo_test::PacketSpan>& spans);
  int result;
  bool output;
};

// Drops the 18-byte header of a valid index and keeps its records, so that a case can put a header
// of its own in front.
std::string all_blocks(const std::vector<carvo_test::PacketSpan>& spans) {
  return carvo_test::raw_index_for(spans, 2, kVideoMs).substr(18);
}

// The content is the same valid stream in each case, and only the index differs. The zero-size
// block comes before the good ones, so the run fails at its first record with -12, with nothing
// read that could be finished as in the near-end case.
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
  ASSERT_EQ(s.open(out, 0), 0);
  ASSERT_EQ(s.add(content, index, 1), 0);
  Events ev;
  EXPECT_EQ(s.start(&ev), c.result);
  std::vector<Event> events = ev.get();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), Event(4, c.result));
  // The directory starts without an out.mp4, so a file found here was made by this run.
  EXPECT_EQ(carvo_test::file_exists(out), c.output);
  // The temporary file must be gone after a success as well as after a failure.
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
  // The content size is also the first offset past its last byte, so a block placed there has none
  // of its 1000 bytes in the file.
  uint64_t end = read_file(src).size();
  RawPair v = make_pair(dir, "video", src, 2, kVideoMs, carvo_test::raw_block_bytes(1000, end, 12100));
  std::string out = dir.file("out.mp4");
  Session s;
  ASSERT_EQ(s.open(out, 0), 0);
  ASSERT_EQ(s.add(v, 1), 0);
  Events ev;
  EXPECT_EQ(s.start(&ev), -21);
  // The file is finished although the code is not 0, so the events are checked with the helper for
  // successful runs, given -21 as the code.
  expect_success_events(ev.get(), -21);
  // The bad block adds no packet and costs none: the output must hold every packet of the source.
  check_mp4(out, packet_count(src), 0);
}

}  // namespace
