// Container files as other tools write them, read as file inputs and run through a
// session: audio as the first stream, presentation times below decode times, and edit
// lists that start inside a GOP.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

#include "modules/libcarvo/libcarvo.h"
#include "modules/libcarvo/libcarvo_input.h"
#include "support/test_input.h"
#include "support/test_util.h"

using namespace carvo_test;

namespace {

constexpr int kVideo = 0;
constexpr int kAudio = 1;

const char kSources[] =
    "-f lavfi -i testsrc2=size=320x240:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 ";

// The audio stream is mapped first, so the video stream comes second in the file.
std::string audio_first_h264() {
  return fixture("audio_first_h264.mp4",
                 std::string(kSources) +
                     "-t 2 -map 1:a -map 0:v -c:v libx264 -preset ultrafast -g 30 -pix_fmt yuv420p "
                     "-c:a aac -ac 2");
}
std::string audio_first_hevc() {
  return fixture("audio_first_hevc.mp4",
                 std::string(kSources) +
                     "-t 2 -map 1:a -map 0:v -c:v libx265 -preset ultrafast "
                     "-x265-params keyint=30:log-level=error -tag:v hvc1 -pix_fmt yuv420p -c:a aac -ac 2");
}

// Cut at 1.5 s of a 4 s file whose key frames lie at whole seconds: the copy starts at the
// key frame before the cut and its edit list hides what lies before 1.5 s.
std::string cut_inside_gop() {
  const std::string src = fixture(
      "gop_whole_seconds_4s.mp4",
      std::string(kSources) + "-t 4 -c:v libx264 -preset ultrafast -bf 2 -g 30 -pix_fmt yuv420p -c:a aac -ac 2");
  return fixture("cut_inside_gop.mp4", "-ss 1.5 -i " + shell_quote(src) + " -c copy");
}

int64_t num(const Props& p, const std::string& key) { return std::stoll(p.at(key)); }
bool has_flag(const Props& p, char flag) { return p.at("flags").find(flag) != std::string::npos; }

// Every frame of one stream decoded: how many came out and what the decoder said. Read
// with ffprobe, which unlike a muxer does not mind frames that share a timestamp.
struct Decoded {
  int64_t frames = -1;
  std::string errors;
};
Decoded decode(const std::string& path, const std::string& stream) {
  CmdResult r = run_cmd("ffprobe -v error -count_frames -select_streams " + stream +
                        " -show_entries stream=nb_read_frames -of csv=p=0 " + shell_quote(path));
  Decoded d;
  std::string out = r.output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  const size_t nl = out.rfind('\n');
  const std::string last = nl == std::string::npos ? out : out.substr(nl + 1);
  d.errors = nl == std::string::npos ? "" : out.substr(0, nl);
  if (r.status == 0 && !last.empty() && last.find_first_not_of("0123456789") == std::string::npos)
    d.frames = std::stoll(last);
  else
    d.errors = r.output;
  return d;
}

struct Input {
  carvo_input* in = nullptr;
  ~Input() {
    carvo_input_end(in);
    carvo_input_close(&in);
  }
};

// ---- audio first -----------------------------------------------------------------------

struct AudioFirstCase {
  const char* name;
  std::string (*file)();
};
void PrintTo(const AudioFirstCase& c, std::ostream* os) { *os << c.name; }

class AudioFirst : public ::testing::TestWithParam<AudioFirstCase> {};

// The input's track is the audio stream: every one of its packets comes out unchanged,
// none goes through the video stream's conversion filter.
TEST_P(AudioFirst, ProvidesEveryAudioPacket) {
  const std::string path = GetParam().file();
  const auto want = probe_packets(path, "a:0");
  ASSERT_GT(want.size(), 50u);
  Input in;
  ASSERT_EQ(carvo_file_input_open(&in.in, path.c_str(), nullptr, 1), 0);
  ASSERT_EQ(carvo_input_open(in.in), 0);
  EXPECT_EQ(in.in->get_media_type(in.in), kAudio);
  AVCodecParameters* par = nullptr;
  ASSERT_EQ(in.in->get_codec_parameters(in.in, kAudio, &par), 0);
  EXPECT_EQ(par->codec_id, AV_CODEC_ID_AAC);
  size_t n = 0;
  int r;
  for (;;) {
    carvo_packet pkt{};
    int64_t pts = -1;
    r = in.in->read_packet(in.in, kAudio, &pkt, &pts);
    if (r != 0) break;
    if (n < want.size()) {
      EXPECT_EQ(pkt.pts, num(want[n], "pts")) << n;
      EXPECT_EQ(static_cast<int64_t>(pkt.size), num(want[n], "size")) << n;
      // AAC in MP4 carries raw frames, never ADTS headers or start codes.
      EXPECT_FALSE(pkt.size >= 4 && pkt.data[0] == 0 && pkt.data[1] == 0 && pkt.data[2] == 0) << n;
    }
    carvo_packet_release(&pkt);
    n++;
  }
  EXPECT_EQ(r, -9);
  EXPECT_EQ(n, want.size());
}

// As the session's audio input it gives a finished file with the audio that plays.
TEST_P(AudioFirst, ConvertsToAnAudioTrack) {
  const std::string path = GetParam().file();
  TempDir dir;
  const std::string out = dir.file("out.mp4");
  carvo_input* in = nullptr;
  ASSERT_EQ(carvo_file_input_open(&in, path.c_str(), nullptr, 1), 0);
  RunResult r = run_session(out, {in});
  ASSERT_EQ(r.ret, 0);
  EXPECT_TRUE(IsSuccessSequence(r.events, 0));
  const auto streams = probe_streams(out);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].at("codec_name"), "aac");
  int64_t shown = 0;
  for (const auto& p : probe_packets(path, "a:0")) shown += !has_flag(p, 'D');
  EXPECT_EQ(num(streams[0], "nb_read_packets"), shown);
  EXPECT_EQ(decode_errors(out), "");
}

INSTANTIATE_TEST_SUITE_P(Files, AudioFirst,
                         ::testing::Values(AudioFirstCase{"H264", audio_first_h264},
                                           AudioFirstCase{"Hevc", audio_first_hevc}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- FFmpeg's own codes stay inside ---------------------------------------------------

// A video packet whose length prefix runs past its end is refused by the conversion to
// start codes: the read fails with the library's code and names the filter, and a run
// over it ends with that code, never with FFmpeg's.
TEST(ContainerFilter, RefusedPacketGivesTheLibrarysCode) {
  const std::string src = mp4_h264_bframes_aac();
  CmdResult where = run_cmd("ffprobe -v error -select_streams v:0 -show_entries packet=pos -of csv=p=0 " +
                            shell_quote(src));
  ASSERT_EQ(where.status, 0);
  std::vector<int64_t> pos;
  for (size_t at = 0; at < where.output.size();) {
    size_t nl = where.output.find('\n', at);
    if (nl == std::string::npos) nl = where.output.size();
    if (nl > at) pos.push_back(std::stoll(where.output.substr(at, nl - at)));
    at = nl + 1;
  }
  ASSERT_GT(pos.size(), 10u);
  constexpr size_t kBad = 5;
  std::string bytes = read_file(src);
  bytes.replace(static_cast<size_t>(pos[kBad]), 4, "\x7f\xff\xff\xff");
  TempDir dir;
  const std::string path = dir.file("bad_prefix.mp4");
  write_file(path, bytes);

  LogCapture logs(4);
  {
    Input in;
    ASSERT_EQ(carvo_file_input_open(&in.in, path.c_str(), nullptr, 1), 0);
    ASSERT_EQ(carvo_input_open(in.in), 0);
    size_t n = 0;
    int r;
    for (;;) {
      carvo_packet pkt{};
      r = in.in->read_packet(in.in, kVideo, &pkt, nullptr);
      carvo_packet_release(&pkt);
      if (r != 0) break;
      n++;
    }
    EXPECT_EQ(r, -2);
    EXPECT_EQ(n, kBad);
  }
  EXPECT_TRUE(logs.contains("h264_mp4toannexb failed"));

  carvo_input* in = nullptr;
  ASSERT_EQ(carvo_file_input_open(&in, path.c_str(), nullptr, 1), 0);
  RunResult run = run_session(dir.file("out.mp4"), {in});
  EXPECT_EQ(run.ret, -2);
  EXPECT_TRUE(IsFailedRunSequence(run.events, -2));
  EXPECT_FALSE(file_exists(dir.file("out.mp4")));
}

// ---- presentation below decode time ----------------------------------------------------

// B-frames whose decode times were not moved back by the reordering delay, as some
// demuxers hand over files with negative composition offsets: every reordered frame
// then shows before it decodes. The run repairs them, says so once, and keeps every frame.
TEST(PtsBelowDts, RunSucceedsWithEveryFrame) {
  TestInputScript v = script_from_file(mp4_h264_bframes_aac(), kVideo);
  ASSERT_GT(v.packets.size(), 30u);
  // The reordering delay: how far the first frame's decode time lies before its display.
  const int64_t delay = v.packets[0].pts - v.packets[0].dts;
  ASSERT_GT(delay, 0);
  int below = 0;
  for (auto& p : v.packets) {
    p.dts += delay;
    below += p.pts < p.dts;
  }
  ASSERT_GT(below, 10);
  const size_t frames = v.packets.size();
  TempDir dir;
  const std::string out = dir.file("out.mp4");
  LogCapture logs(4);
  RunResult r = run_session(out, {make_test_input(std::move(v))});
  ASSERT_EQ(r.ret, 0);
  EXPECT_TRUE(IsSuccessSequence(r.events, 0));
  EXPECT_EQ(logs.count("below dts"), 1);
  const auto pkts = probe_packets(out, "v:0");
  ASSERT_EQ(pkts.size(), frames);
  for (size_t i = 0; i < pkts.size(); i++) {
    EXPECT_GE(num(pkts[i], "pts"), num(pkts[i], "dts")) << i;
    if (i > 0) {
      EXPECT_GT(num(pkts[i], "dts"), num(pkts[i - 1], "dts")) << i;
    }
  }
  const Decoded d = decode(out, "v:0");
  EXPECT_EQ(d.errors, "");
  EXPECT_EQ(d.frames, static_cast<int64_t>(frames));
}

// ---- edit list starting inside a GOP -----------------------------------------------------

// The packets the edit list hides are not written, nor the frames that need them to
// decode: the output starts at the first key frame that is shown, holds every frame
// from there on, and decodes cleanly.
TEST(EditListInsideGop, OutputStartsAtTheFirstShownKeyFrame) {
  const std::string path = cut_inside_gop();
  const auto src = probe_packets(path, "v:0");
  size_t first_key = src.size();
  int hidden = 0;
  for (size_t i = 0; i < src.size(); i++) {
    hidden += has_flag(src[i], 'D');
    if (first_key == src.size() && has_flag(src[i], 'K') && !has_flag(src[i], 'D')) first_key = i;
  }
  ASSERT_GT(hidden, 0) << "the cut should start inside a GOP";
  ASSERT_LT(first_key, src.size());
  ASSERT_GT(first_key, static_cast<size_t>(hidden)) << "shown frames should precede the key frame";
  const int64_t want = static_cast<int64_t>(src.size() - first_key);

  TempDir dir;
  const std::string out = dir.file("out.mp4");
  carvo_input* in = nullptr;
  ASSERT_EQ(carvo_file_input_open(&in, path.c_str(), nullptr, 1), 0);
  RunResult r = run_session(out, {in});
  ASSERT_EQ(r.ret, 0);
  EXPECT_TRUE(IsSuccessSequence(r.events, 0));
  const auto pkts = probe_packets(out, "v:0");
  ASSERT_EQ(static_cast<int64_t>(pkts.size()), want);
  EXPECT_TRUE(has_flag(pkts[0], 'K'));
  for (const auto& p : pkts) EXPECT_FALSE(has_flag(p, 'D'));
  EXPECT_EQ(decode_errors(out), "");
  EXPECT_EQ(decode(out, "v:0").frames, want);
}

}  // namespace
