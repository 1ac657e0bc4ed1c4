// Transcoder inputs run through multiplexing sessions: an MP4 and raw recordings (complete
// and growing) as sources, sources whose picture size changes, crops, and the output
// checked with ffprobe and a full decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/zv_json.h"
#include "base/zv_variant.h"
#include "modules/libcarvo/libcarvo.h"
#include "support/e2e_recording.h"
#include "support/raw_recording.h"
#include "support/result_codes.h"
#include "support/test_util.h"

namespace {

using carvo_test::CmdResult;
using carvo_test::fixture;
using carvo_test::Props;
using carvo_test::run_cmd;
using carvo_test::shell_quote;
using carvo_test::TempDir;
using e2e::Event;
using e2e::Events;

// Guards g_log, which the logger callback fills, possibly from a session's own threads, while the
// test thread clears or reads it.
std::mutex g_log_mu;
std::vector<std::string> g_log;

void collect(void*, uint32_t, const char*, uint32_t, const char* text, uint32_t length) {
  std::lock_guard<std::mutex> lock(g_log_mu);
  // The entry is built from the given length, not from a terminator, and is copied, so it outlives
  // the callback.
  g_log.emplace_back(text, length);
}

// Each entry ends in a newline, so a search for a one-line message can't match across two entries.
std::string log_text() {
  std::lock_guard<std::mutex> lock(g_log_mu);
  std::string all;
  for (const std::string& l : g_log) all += l + "\n";
  return all;
}

// 10 s of 1280x720 at 30 fps in an MP4, and 10 s of ADTS AAC.
std::string mp4_720p_10s() {
  // The source has a key frame interval of 60, unlike the 150 expected of the output, so the key
  // flags show that the video was encoded anew and not copied.
  return fixture("tc_720p30_10s.mp4",
                 "-f lavfi -i testsrc2=size=1280x720:rate=30 -t 10 -c:v libx264 -preset ultrafast "
                 "-g 60 -pix_fmt yuv420p");
}
std::string aac_10s() {
  return fixture("tc_aac_10s.aac",
                 "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 10 -ac 2 -c:a aac -b:a 128k");
}
// One Annex B segment of 1 s at 30 fps of the given size and lavfi source.
std::string segment(const std::string& name, const std::string& source) {
  // A segment is 30 frames long, so in a joined stream frames 0 to 29 belong to the first segment
  // and frame 30 opens the second. Tests that pick frames by index depend on this.
  return fixture(name, "-f lavfi -i " + source +
                           " -t 1 -c:v libx264 -preset ultrafast -g 30 -pix_fmt yuv420p -bsf:v "
                           "h264_mp4toannexb -f h264");
}

// One second of the test pattern at that size, named after it.
std::string testsrc_segment(int width, int height) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  return segment("tc_seg_" + size + ".h264", "testsrc2=size=" + size + ":rate=30");
}

// Segments back to back: one elementary stream whose picture size changes.
std::string joined(const TempDir& dir, const std::string& name,
                   const std::vector<std::string>& parts) {
  std::string all;
  for (const std::string& p : parts) all += carvo_test::read_file(p);
  std::string path = dir.file(name);
  carvo_test::write_file(path, all);
  return path;
}

struct Outcome {
  // A value no run is expected to return, so a run that never delivers a result can't be mistaken
  // for success, which is 0.
  int result = -12345;
  std::vector<Event> events;
  std::string log;
};

struct Source {
  std::string content, index;  // index empty: a container or elementary file
  // When set, the file input is opened as incomplete and transcode() declares the final sizes
  // while the session is running.
  bool growing = false;
};

// One synchronous session: the source wrapped in a transcoder input, the audio (when
// given) as a file input.
Outcome transcode(const std::string& out, const Source& src, const std::string& audio,
              const char* params_json,
              const std::function<void(carvo_input*)>& setup = nullptr) {
  {
    // The block releases the lock before the logger is installed, since collect() takes the same
    // mutex. Clearing here keeps messages of an earlier run out of this run's checks.
    std::lock_guard<std::mutex> lock(g_log_mu);
    g_log.clear();
  }
  Outcome run;
  // Installed before the first input is opened, so messages from opening the inputs are captured
  // too.
  EXPECT_EQ(carvo_default_logger_open_with_callback(collect, nullptr, 0), 0);
  carvo_default_logger_set_level(5);
  carvo_input* source = nullptr;
  // The checks in this function are EXPECT and not ASSERT because gtest's fatal assertions can
  // only be used in functions that return void.
  EXPECT_EQ(carvo_file_input_open(&source, src.content.c_str(),
                                  src.index.empty() ? nullptr : src.index.c_str(),
                                  src.growing ? 0 : 1),
            0);
  // A null params_json means the transcoder is opened with no parameters at all. The parsed tree
  // is released as soon as the transcoder is open, before the session starts.
  zv_variant* params = params_json ? zv_json_to_variant(params_json) : nullptr;
  carvo_input* tc = nullptr;
  EXPECT_EQ(carvo_transcoder_input_open(&tc, source, params), 0);
  carvo_param_free(params);
  // Runs once the transcoder exists but before it joins the session, which is where the cover
  // tests attach their pictures.
  if (setup) setup(tc);
  carvo_input* a = nullptr;
  if (!audio.empty()) {
    EXPECT_EQ(carvo_file_input_open(&a, audio.c_str(), nullptr, 1), 0);
  }

  carvo_session* s = nullptr;
  Events ev;
  EXPECT_EQ(carvo_open(&s, out.c_str(), src.growing ? 1 : 0), 0);
  EXPECT_EQ(carvo_add_input(s, tc), 0);
  if (a) {
    EXPECT_EQ(carvo_add_input(s, a), 0);
  }
  // A complete source runs synchronously, so carvo_start itself returns the outcome. For a growing
  // source it returns 0 at once and the outcome arrives with the last event.
  if (!src.growing) {
    run.result = carvo_start(s, Events::cb, &ev);
  } else {
    // The wait that follows ends at the first event, or after about 4 seconds (400 rounds of 10
    // ms). Completing the source earlier could let the transcoder open it as a finished one, and
    // the growing path would go untested.
    EXPECT_EQ(carvo_start(s, Events::cb, &ev), 0);
    // Completed once the transcoder opened it as a growing source.
    for (int i = 0; i < 400 && ev.get().empty(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Both files are already whole on disk; the source only counts as growing until these byte
    // sizes are declared final.
    int64_t csize = (int64_t)carvo_test::read_file(src.content).size();
    int64_t isize = (int64_t)carvo_test::read_file(src.index).size();
    EXPECT_EQ(carvo_file_input_complete(source, csize, isize), 0);
    EXPECT_TRUE(ev.wait_stop(60));
    std::vector<Event> got = ev.get();
    // The second number of the last event is the result code. With no events at all the sentinel
    // stays.
    run.result = got.empty() ? -12345 : got.back().second;
  }
  // The session goes first because it uses the inputs, and the transcoder goes before the source
  // it wraps.
  carvo_close(&s);
  carvo_input_close(&a);
  carvo_input_close(&tc);
  carvo_input_close(&source);
  carvo_default_logger_close();
  run.events = ev.get();
  // Read after the logger is closed, so messages written while the session and inputs shut down
  // are included.
  run.log = log_text();
  return run;
}

struct VideoOut {
  Props stream;
  std::vector<Props> packets;
};

// Collects the properties of the video stream and the packets of the first video stream; the
// outputs tested here carry one.
VideoOut probe_video(const std::string& path) {
  VideoOut v;
  for (Props& p : carvo_test::probe_streams(path))
    if (p["codec_type"] == "video") v.stream = p;
  v.packets = carvo_test::probe_packets(path, "v:0");
  return v;
}

// One decoded frame of the output as 8-bit luma, row-major.
std::vector<uint8_t> luma_frame(const std::string& path, int index, int w, int h) {
  // The backslash keeps FFmpeg's filter parser from taking the comma inside eq() as the end of the
  // filter. The index counts decoded frames from 0.
  CmdResult r = run_cmd("ffmpeg -nostdin -v error -i " + shell_quote(path) +
                        " -vf " + shell_quote("select=eq(n\\," + std::to_string(index) + ")") +
                        " -frames:v 1 -f rawvideo -pix_fmt gray -");
  std::vector<uint8_t> y(r.output.begin(), r.output.end());
  // Gray output has one byte per pixel, so a 1280x1280 frame must be exactly 1638400 bytes.
  if (y.size() != (size_t)w * h) ADD_FAILURE() << "frame " << index << " size " << y.size();
  return y;
}

TEST(TranscodeSession, Mp4SourceWithAdtsAudio) {
  TempDir dir;
  const std::string out = dir.file("out.mp4");
  Outcome run = transcode(out, {mp4_720p_10s(), "", false}, aac_10s(), nullptr);
  ASSERT_EQ(run.result, 0) << run.log;
  e2e::expect_success_events(run.events, 0);

  VideoOut v = probe_video(out);
  EXPECT_EQ(v.stream["codec_name"], "h264");
  EXPECT_EQ(v.stream["profile"], "High");
  EXPECT_EQ(v.stream["width"], "1280");
  EXPECT_EQ(v.stream["height"], "720");
  EXPECT_EQ(v.stream["r_frame_rate"], "30/1");
  EXPECT_EQ(v.stream["avg_frame_rate"], "30/1");
  // 10 seconds at 30 fps: every source frame comes out once.
  ASSERT_EQ(v.packets.size(), 300u);
  for (size_t i = 0; i < v.packets.size(); i++) {
    // ffprobe puts K first in the flags of a key frame. Only packets 0 and 150 may have it, which
    // is one key frame every 5 seconds at 30 fps.
    bool key = v.packets[i].at("flags")[0] == 'K';
    EXPECT_EQ(key, i % 150 == 0) << "packet " << i;
  }
  // The duration may be off by at most one frame.
  EXPECT_NEAR(std::stod(v.stream["duration"]), 10.0, 1.0 / 30);

  Props audio;
  for (Props& p : carvo_test::probe_streams(out))
    if (p["codec_type"] == "audio") audio = p;
  EXPECT_EQ(audio["codec_name"], "aac");
  // The same packet count as in the source file shows that no audio packet was lost or added.
  EXPECT_EQ(audio["nb_read_packets"], std::to_string(e2e::packet_count(aac_10s())));
  EXPECT_EQ(carvo_test::decode_errors(out), "");

  EXPECT_NE(run.log.find("transcode params:"), std::string::npos);
  EXPECT_NE(run.log.find("Resolution min 1280x720 max 1280x720 frame rate min 30 max 30"),
            std::string::npos)
      << run.log;
  EXPECT_NE(run.log.find("fps 30.00"), std::string::npos);
  // The 2 key frames are packets 0 and 150 from the loop above. The two distances are one value in
  // frames and in seconds: 298 / 30 = 9.93.
  EXPECT_NE(run.log.find("num frames 300 keyframes 2 avg_distance 298.00:9.93"), std::string::npos)
      << run.log;
  EXPECT_EQ(run.log.find("bad option"), std::string::npos);
}

// ---- raw recordings ----

TEST(TranscodeSession, RawRecordingEveryAccessUnitArrivesReEncoded) {
  const std::string es = carvo_test::h264_annexb();
  const size_t units = e2e::packet_count(es);
  // The same recording goes through both ways of starting a session and must give the same number
  // of packets.
  for (bool growing : {false, true}) {
    SCOPED_TRACE(growing ? "growing" : "complete");
    TempDir dir;
    e2e::RawPair pair = e2e::make_pair(dir, "video", es, 2, e2e::kVideoMs);
    const std::string out = dir.file("out.mp4");
    Outcome run = transcode(out, {pair.content, pair.index, growing}, "",
                        R"({"preset":"faster","codec_name":"x264"})");
    ASSERT_EQ(run.result, 0) << run.log;
    VideoOut v = probe_video(out);
    EXPECT_EQ(v.stream["codec_name"], "h264");
    EXPECT_EQ(v.stream["width"], "320");
    EXPECT_EQ(v.packets.size(), units);
    EXPECT_EQ(carvo_test::decode_errors(out), "");
    // Both sides are booleans: the scan's log line must be missing when the source grows and
    // present when it is complete.
    EXPECT_EQ(run.log.find("Resolution min") == std::string::npos, growing) << run.log;
  }
}

// ---- sources whose picture size changes ----

struct SizeRow {
  const char* name;
  std::vector<std::pair<int, int>> segments;  // test-pattern sizes, in order
  const char* params;
  int width, height;  // output as ffprobe reports it
};

// The output takes the largest width and the largest height among the segments, then loses the
// crops. For the last row that is 1280 - 16 - 16 = 1248 by 720 - 8 - 8 = 704.
const SizeRow kSizeRows[] = {
    {"SmallThenLarge",
     {{640, 360}, {1280, 720}},
     nullptr, 1280, 720},
    {"LandscapeThenPortraitIsLetterboxed",
     {{1280, 720}, {720, 1280}},
     nullptr, 1280, 1280},
    {"CropsApplyToBothSizes",
     {{640, 360}, {1280, 720}},
     R"({"crop_left":16,"crop_right":16,"crop_top":8,"crop_bottom":8})", 1248, 704},
};

class TranscodeSizes : public ::testing::TestWithParam<SizeRow> {};

TEST_P(TranscodeSizes, EveryFrameFitsTheOutput) {
  const SizeRow& row = GetParam();
  TempDir dir;
  std::vector<std::string> parts;
  for (auto& s : row.segments) parts.push_back(testsrc_segment(s.first, s.second));
  const std::string es = joined(dir, "joined.h264", parts);
  e2e::RawPair pair = e2e::make_pair(dir, "video", es, 2, e2e::kVideoMs);
  const std::string out = dir.file("out.mp4");
  Outcome run = transcode(out, {pair.content, pair.index, false}, "", row.params);
  ASSERT_EQ(run.result, 0) << run.log;
  VideoOut v = probe_video(out);
  EXPECT_EQ(v.stream["width"], std::to_string(row.width));
  EXPECT_EQ(v.stream["height"], std::to_string(row.height));
  // One packet per access unit of the joined stream, so no frame is dropped where the size
  // changes.
  EXPECT_EQ(v.packets.size(), e2e::packet_count(es));
  EXPECT_EQ(carvo_test::decode_errors(out), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, TranscodeSizes, ::testing::ValuesIn(kSizeRows),
                         [](const auto& info) { return std::string(info.param.name); });

// A growing source is not scanned: its output is the size its stream starts with, and a
// larger picture later on stops the run with the resolution event.
TEST(TranscodeSession, LargerPictureOfAGrowingSourceStopsTheRun) {
  TempDir dir;
  const std::string es =
      joined(dir, "joined.h264",
             {testsrc_segment(640, 360), testsrc_segment(1280, 720)});
  e2e::RawPair pair = e2e::make_pair(dir, "video", es, 2, e2e::kVideoMs);
  const std::string out = dir.file("out.mp4");
  Outcome run = transcode(out, {pair.content, pair.index, true}, "", nullptr);
  EXPECT_EQ(run.result, CARVO_ETOOLARGE) << run.log;
  // The resolution event may be anywhere in the list, but the stop event carrying the error code
  // has to be the last one, so the host hears of the cause before the stop.
  const auto resolution = std::find(run.events.begin(), run.events.end(), Event(5, 0));
  ASSERT_NE(resolution, run.events.end()) << "no resolution event";
  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(run.events.back(), Event(4, CARVO_ETOOLARGE));
  // The message gives the new picture first and then the output size, which was fixed by the
  // 640x360 start of the stream.
  EXPECT_NE(run.log.find("resolution 1280x720 > 640x360"), std::string::npos) << run.log;
  EXPECT_EQ(run.log.find("Resolution min"), std::string::npos) << "a growing source is scanned";
}

TEST(TranscodeSession, PortraitFramesGetBlackBordersBesideThem) {
  TempDir dir;
  const std::string es =
      joined(dir, "joined.h264",
             {testsrc_segment(1280, 720), testsrc_segment(720, 1280)});
  e2e::RawPair pair = e2e::make_pair(dir, "video", es, 2, e2e::kVideoMs);
  const std::string out = dir.file("out.mp4");
  Outcome run = transcode(out, {pair.content, pair.index, false}, "", nullptr);
  ASSERT_EQ(run.result, 0) << run.log;
  VideoOut v = probe_video(out);
  EXPECT_EQ(v.stream["width"], "1280");
  EXPECT_EQ(v.stream["height"], "1280");
  EXPECT_EQ(v.packets.size(), e2e::packet_count(es));
  EXPECT_EQ(carvo_test::decode_errors(out), "");
  // Luma at column x of a row. The stride of 1280 is fixed, so it only fits frames of the width
  // asserted above.
  auto at = [](const std::vector<uint8_t>& y, int x, int row) { return (int)y[(size_t)row * 1280 + x]; };
  // Black (0 once FFmpeg turns it to full-range gray). Landscape: borders above and below
  // (280 rows each); portrait: left and right.
  std::vector<uint8_t> land = luma_frame(out, 5, 1280, 1280);
  // Frame 5 lies in the landscape segment (0 to 29) and frame 45 in the portrait one, both well
  // away from the change of size.
  std::vector<uint8_t> port = luma_frame(out, 45, 1280, 1280);
  ASSERT_FALSE(land.empty());
  ASSERT_FALSE(port.empty());
  // A 720-row picture centred in 1280 rows leaves (1280 - 720) / 2 = 280 above and below, so rows
  // 10 and 1270 are inside the borders. The columns test both ends and the middle, and up to 3 is
  // allowed for coding loss.
  for (int x : {0, 640, 1279}) {
    EXPECT_LE(at(land, x, 10), 3) << x;
    EXPECT_LE(at(land, x, 1270), 3) << x;
  }
  // The same geometry turned on its side: the picture covers columns 280 to 999, so columns 10 and
  // 1270 are border at every height.
  for (int row : {0, 640, 1279}) {
    EXPECT_LE(at(port, 10, row), 3) << row;
    EXPECT_LE(at(port, 1270, row), 3) << row;
  }
  // The pictures themselves are not black.
  int bright = 0;
  // Takes 100 samples, from column 300 to 993, along row 640, which lies in the picture's rows 280
  // to 999. Without this check an entirely black output would pass the border tests.
  for (int x = 300; x < 1000; x += 7) bright += at(land, x, 640) > 40;
  EXPECT_GT(bright, 10);
}

// Crops are applied once: a scaled frame is scaled whole and then cropped with the output,
// so a 16-pixel blue band at the left of a 640-wide frame (32 pixels once doubled) keeps
// its inner half after a crop of 16.
TEST(TranscodeSession, ScaledFramesAreCroppedOnce) {
  TempDir dir;
  // The larger second segment is what makes the output 1280x720 before cropping, so the banded
  // 640x360 frames have to be doubled. Alone, the first segment would never be scaled.
  const std::string es = joined(
      dir, "joined.h264",
      {segment("tc_seg_band_640x360.h264",
               "color=c=red:size=640x360:rate=30,drawbox=x=0:y=0:w=16:h=360:color=blue:t=fill"),
       testsrc_segment(1280, 720)});
  e2e::RawPair pair = e2e::make_pair(dir, "video", es, 2, e2e::kVideoMs);
  const std::string out = dir.file("out.mp4");
  Outcome run = transcode(out, {pair.content, pair.index, false}, "", R"({"crop_left":16})");
  ASSERT_EQ(run.result, 0) << run.log;
  VideoOut v = probe_video(out);
  // 1280 - 16 = 1264: the crop is counted in output pixels, not in those of the smaller source.
  EXPECT_EQ(v.stream["width"], "1264");
  EXPECT_EQ(v.stream["height"], "720");
  EXPECT_EQ(v.packets.size(), e2e::packet_count(es));
  EXPECT_EQ(carvo_test::decode_errors(out), "");
  // Unaligned: FFmpeg otherwise keeps a left crop it cannot align.
  CmdResult r = run_cmd("ffmpeg -nostdin -v error -flags unaligned -i " + shell_quote(out) +
                        " -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
  ASSERT_EQ(r.output.size(), (size_t)1264 * 720 * 3) << run.log;
  // Row 360, column 4, at 3 bytes per pixel. Column 4 was column 20 before the crop, inside the
  // doubled band of columns 0 to 31. Had the crop also been applied to the small frame, its whole
  // 16-pixel band would be gone and this pixel would be red.
  const uint8_t* px = reinterpret_cast<const uint8_t*>(r.output.data()) + (360 * 1264 + 4) * 3;
  EXPECT_GT(px[2], 150) << "blue at the left edge";
  EXPECT_LT(px[0], 100);
}

// The first decoded frame of the output, as R, G, B at its centre.
std::vector<int> first_rgb(const std::string& path, int w, int h) {
  CmdResult r = run_cmd("ffmpeg -nostdin -v error -i " + shell_quote(path) +
                        " -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
  // An empty result stands for a failed decode or an unexpected size, so callers check for three
  // values before indexing.
  if (r.output.size() != (size_t)w * h * 3) return {};
  // For 320x240 this is (120 * 320 + 160) * 3 = 115680, the red byte of the centre pixel.
  const size_t at = ((size_t)(h / 2) * w + w / 2) * 3;
  // The cast to uint8_t comes before the widening to int because char may be signed, and a full
  // 255 would then read as -1.
  return {(uint8_t)r.output[at], (uint8_t)r.output[at + 1], (uint8_t)r.output[at + 2]};
}

// ---- source pixel formats ----

struct FormatRow {
  const char* name;
  const char* pix_fmt;
  int expected;  // the run's result
};

// The 8-bit formats with more chroma than 4:2:0 are accepted and come out as yuv420p, while 10-bit
// samples end the run with CARVO_ECODEC.
const FormatRow kFormatRows[] = {
    {"Yuv422IsConverted", "yuv422p", 0},
    {"Yuv444IsConverted", "yuv444p", 0},
    {"TenBitIsRefused", "yuv420p10le", CARVO_ECODEC},
};

class TranscodeFormats : public ::testing::TestWithParam<FormatRow> {};

TEST_P(TranscodeFormats, ConvertedToTheEncodersOrRefused) {
  const FormatRow& r = GetParam();
  TempDir dir;
  const std::string src = fixture(std::string("tc_fmt_") + r.pix_fmt + ".mp4",
                                  "-f lavfi -i testsrc2=size=320x240:rate=30 -t 1 -c:v libx264 "
                                  "-preset ultrafast -g 30 -pix_fmt " +
                                      std::string(r.pix_fmt));
  const std::string out = dir.file("out.mp4");
  Outcome run = transcode(out, {src, "", false}, "", nullptr);
  EXPECT_EQ(run.result, r.expected) << run.log;
  EXPECT_TRUE(carvo_test::IsDocumentedCode(run.result));
  // For a refused format the log must carry the same code as the result. The output checks below
  // apply only to runs that succeed.
  if (r.expected != 0) {
    EXPECT_NE(run.log.find("read frame failed:" + std::to_string(r.expected)), std::string::npos)
        << run.log;
    return;
  }
  VideoOut v = probe_video(out);
  EXPECT_EQ(v.stream["pix_fmt"], "yuv420p");
  EXPECT_EQ(v.packets.size(), 30u);
  EXPECT_EQ(carvo_test::decode_errors(out), "");
  // testsrc2's colours survive the chroma conversion: the picture is not grey.
  std::vector<int> rgb = first_rgb(out, 320, 240);
  ASSERT_EQ(rgb.size(), 3u);
  // A grey pixel has equal R, G and B and so a spread of 0; a spread above 40 can't come from luma
  // alone.
  EXPECT_GT(std::max({rgb[0], rgb[1], rgb[2]}) - std::min({rgb[0], rgb[1], rgb[2]}), 40);
}

INSTANTIATE_TEST_SUITE_P(Cases, TranscodeFormats, ::testing::ValuesIn(kFormatRows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- cover picture ----

std::string png(const std::string& colour) {
  return fixture("tc_cover_" + colour + ".png",
                 "-f lavfi -i color=c=" + colour + ":size=320x240 -frames:v 1 -c:v png -f image2");
}

// A raw recording whose first frame is due at 500 ms (15000 in its 1/30000 time base).
e2e::RawPair late_recording(const TempDir& dir) {
  // The index is written by hand so that its times can start at 500 ms, which leaves room for a
  // cover ahead of the first frame. The content is the unchanged stream, so the spans' positions
  // are valid offsets into it.
  const std::string es = carvo_test::h264_annexb();
  e2e::RawPair p{dir.file("late.content"), dir.file("late.index")};
  carvo_test::write_file(p.content, carvo_test::read_file(es));
  std::string index = carvo_test::raw_header_bytes(2);
  const auto spans = carvo_test::packet_spans(es);
  // One block per access unit with its size, offset and time: the first at 500 ms, the next at 500
  // + kVideoMs, and so on.
  for (size_t i = 0; i < spans.size(); i++)
    index += carvo_test::raw_block_bytes((uint32_t)spans[i].size, (uint64_t)spans[i].pos,
                                         (uint32_t)(500 + i * e2e::kVideoMs));
  carvo_test::write_file(p.index, index);
  return p;
}

// One way of attaching a cover. All rows must end with the red picture, so a single test body
// checks them all.
struct CoverRow {
  const char* name;
  std::function<void(carvo_input*)> setup;
};

const CoverRow kCoverRows[] = {
    {"FromFile",
     [](carvo_input* tc) { EXPECT_EQ(carvo_add_cover_image_file(tc, png("red").c_str()), 0); }},
    {"FromMemory",
     [](carvo_input* tc) {
       // The buffer dies when this lambda returns, before the session starts, so the row also
       // checks that the picture doesn't depend on the caller's memory after the call.
       std::string bytes = carvo_test::read_file(png("red"));
       EXPECT_EQ(carvo_add_cover_image_data(tc, reinterpret_cast<const uint8_t*>(bytes.data()),
                                            (int32_t)bytes.size()),
                 0);
     }},
    {"ReplacesAnEarlierCover",
     [](carvo_input* tc) {
       // Blue goes in first so that a cover that isn't replaced shows up: the red checks fail if
       // blue is kept.
       EXPECT_EQ(carvo_add_cover_image_file(tc, png("blue").c_str()), 0);
       EXPECT_EQ(carvo_add_cover_image_file(tc, png("red").c_str()), 0);
     }},
};

class TranscodeCoverShown : public ::testing::TestWithParam<CoverRow> {};

TEST_P(TranscodeCoverShown, BeforeTheFirstFrame) {
  TempDir dir;
  e2e::RawPair pair = late_recording(dir);
  const std::string out = dir.file("out.mp4");
  Outcome run = transcode(out, {pair.content, pair.index, false}, "", nullptr, GetParam().setup);
  ASSERT_EQ(run.result, 0) << run.log;
  VideoOut v = probe_video(out);
  const size_t units = e2e::packet_count(carvo_test::h264_annexb());
  // The cover is encoded as a frame of its own, which makes one packet more than the recording has
  // access units.
  EXPECT_EQ(v.packets.size(), units + 1) << "the cover comes on top of every frame";
  std::vector<int> rgb = first_rgb(out, 320, 240);
  ASSERT_EQ(rgb.size(), 3u);
  // The limits are loose because pure red shifts a little through YUV conversion and lossy coding.
  EXPECT_GT(rgb[0], 200);
  EXPECT_LT(rgb[1], 60);
  EXPECT_LT(rgb[2], 60);
  // The cover is placed one frame duration ahead of the first picture: 500 ms is 15000 in units of
  // 1/30000 s, a frame at 30 fps lasts 1000, and 15000 - 1000 = 14000.
  EXPECT_NE(run.log.find("curr frame pts 15000 duration 1000 set cover frame pts 14000"),
            std::string::npos)
      << run.log;
  EXPECT_EQ(carvo_test::decode_errors(out), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, TranscodeCoverShown, ::testing::ValuesIn(kCoverRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
