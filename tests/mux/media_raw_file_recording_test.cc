// The recording maker's output read back through the raw index and content readers:
// complete recordings of H.264, HEVC and AAC, and a recording followed while it is
// written in real time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bitstream/h2645_util.h"
#include "modules/libcarvo_util/carvo_file.h"
#include "modules/libcarvo_util/media_raw_file.h"
#include "mux/make_recording_support.h"
#include "support/raw_recording.h"
#include "support/test_util.h"

using carvo_test::TempDir;
using namespace recording_test;

namespace {

// Walks the NAL units from index -1 until the finder returns a negative index; type 5 is an IDR
// slice in H.264. The loop has no early return, so the finder is released on every path.
bool h264_has_idr(const std::string& au) {
  zv_nalu_finder f;
  zv_nalu_finder_init_h264(&f);
  zv_nalu_finder_reset(&f, reinterpret_cast<const uint8_t*>(au.data()), au.size());
  bool idr = false;
  for (int i = zv_nalu_find_next(&f, -1, 0); i >= 0; i = zv_nalu_find_next(&f, i, 0))
    idr = idr || zv_nalu_type(&f, i) == 5;
  zv_nalu_finder_release(&f);
  return idr;
}

}  // namespace

// One run of the tool writes both pairs, which are then read back as finished files. The first
// stage compares the content files with the inputs, the second checks that the index cuts them at
// the right places.
TEST(MakeRecording, CompleteH264AndAacPairs) {
  TempDir dir;
  const std::string h264 = carvo_test::h264_annexb(), aac = carvo_test::aac_adts();
  auto r = make_recording("--video " + carvo_test::shell_quote(h264) + " --audio " +
                          carvo_test::shell_quote(aac) + " --out " + carvo_test::shell_quote(dir.path()));
  ASSERT_EQ(r.status, 0) << r.output;

  // The payloads tile the input streams, so each content file is its input byte for byte.
  EXPECT_EQ(carvo_test::read_file(dir.file("video.content")), carvo_test::read_file(h264));
  EXPECT_EQ(carvo_test::read_file(dir.file("audio.content")), carvo_test::read_file(aac));

  PairReader video(dir.path(), "video", 1);
  ASSERT_EQ(video.read_header(), 0);
  EXPECT_EQ(video.header.record_type, MEDIA_RAW_RECORD_VIDEO);
  EXPECT_EQ(video.header.version, MEDIA_RAW_VERSION);
  int end = 0;
  auto v = video.all(&end);
  // -9 is the plain end of the index. Another code would mean that the walk stopped at a bad
  // record.
  EXPECT_EQ(end, -9);
  ASSERT_EQ(v.size(), 60u);  // 2 s at 30 fps
  auto spans = carvo_test::packet_spans(h264);
  ASSERT_EQ(spans.size(), v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ(v[i].block.block_size, 18) << i;
    // Rounded to the nearest millisecond by adding half the divisor: frame 1 gives 1015 / 30 = 33
    // and frame 2 gives 2015 / 30 = 67, where plain division would give 66.
    EXPECT_EQ(v[i].block.timestamp_ms, static_cast<uint32_t>((i * 1000 + 15) / 30)) << i;
    EXPECT_TRUE(h2645_has_start_code(reinterpret_cast<const uint8_t*>(v[i].payload.data()),
                                     v[i].payload.size())) << i;
    // One payload per frame, and the key frames where ffprobe sees them.
    EXPECT_EQ(h264_has_idr(v[i].payload), spans[i].key) << i;
  }
  // Makes sure that the key frame comparison in the loop had key frames to find, at the first
  // frame and one second later.
  EXPECT_TRUE(spans[0].key && spans[30].key);

  PairReader audio(dir.path(), "audio", 1);
  ASSERT_EQ(audio.read_header(), 0);
  EXPECT_EQ(audio.header.record_type, MEDIA_RAW_RECORD_AUDIO);
  auto a = audio.all(&end);
  EXPECT_EQ(end, -9);
  EXPECT_EQ(static_cast<int>(a.size()), audio_frames(aac));
  for (size_t i = 0; i < a.size(); ++i) {
    // An ADTS frame opens with the sync byte 0xFF. The cast matters where char is signed, since
    // the byte would compare as -1.
    EXPECT_EQ(static_cast<uint8_t>(a[i].payload[0]), 0xFF) << i;
    // A frame holds 1024 samples at 48000 Hz, and here the time is cut off, not rounded: frame 1
    // is at 21 ms, frame 2 at 42 ms. Working from the index keeps the lost fractions from adding
    // up.
    EXPECT_EQ(a[i].block.timestamp_ms, static_cast<uint32_t>(i * 1024 * 1000 / 48000)) << i;
  }
}

TEST(MakeRecording, HevcAccessUnitsAndKeyFrames) {
  TempDir dir;
  const std::string hevc = carvo_test::hevc_annexb();
  auto r = make_recording("--video " + carvo_test::shell_quote(hevc) + " --fps 29.97 --out " +
                          carvo_test::shell_quote(dir.path()));
  ASSERT_EQ(r.status, 0) << r.output;
  // No --audio was given, so no audio pair may appear.
  EXPECT_FALSE(carvo_test::file_exists(dir.file("audio.index")));
  EXPECT_EQ(carvo_test::read_file(dir.file("video.content")), carvo_test::read_file(hevc));
  PairReader video(dir.path(), "video", 1);
  ASSERT_EQ(video.read_header(), 0);
  int end = 0;
  auto v = video.all(&end);
  auto spans = carvo_test::packet_spans(hevc);
  ASSERT_EQ(v.size(), 60u);
  ASSERT_EQ(spans.size(), 60u);
  for (size_t i = 0; i < v.size(); ++i) {
    // FFmpeg's parser leaves the zero byte of a 4-byte start code with the previous
    // packet; here it opens its access unit.
    EXPECT_LE(std::llabs(static_cast<long long>(v[i].block.data_offset) - spans[i].pos), 1) << i;
    const auto* p = reinterpret_cast<const uint8_t*>(v[i].payload.data());
    EXPECT_EQ(h2645_hevc_has_irap(p, v[i].payload.size()) != 0, spans[i].key) << i;
  }
  // 59 * 1000 / 29.97 is 1968.6, rounded to 1969. At 30 fps it would be 1967, so this shows that
  // --fps was used.
  EXPECT_EQ(v[59].block.timestamp_ms, 1969u);  // 59 frames at 29.97 fps
}

// The exit status tells the failures apart: 2 for a wrong command line, 1 for an input that cannot
// be used.
TEST(MakeRecording, ArgumentsAndHelp) {
  auto help = make_recording("--help");
  EXPECT_EQ(help.status, 0);
  for (const char* name : {"video.content", "video.index", "audio.content", "audio.index", "--realtime"})
    EXPECT_NE(help.output.find(name), std::string::npos) << name;
  EXPECT_EQ(make_recording("").status, 2);
  EXPECT_EQ(make_recording("--out /tmp").status, 2);
  // The input x is not what is reported: the zero frame rate gives the usage status 2, not the 1
  // of an unusable input.
  EXPECT_EQ(make_recording("--video x --out /tmp --fps 0").status, 2);
  EXPECT_EQ(make_recording("--bogus").status, 2);
  TempDir dir;
  EXPECT_EQ(make_recording("--video " + dir.file("absent.h264") + " --out " + dir.path()).status, 1);
  carvo_test::write_file(dir.file("noise.aac"), "not adts at all");
  auto bad = make_recording("--audio " + dir.file("noise.aac") + " --out " + dir.path());
  EXPECT_EQ(bad.status, 1);
  // The message is found because make_recording joins standard error to the output.
  EXPECT_NE(bad.output.find("no ADTS sync word"), std::string::npos);
}
