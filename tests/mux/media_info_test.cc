/*
 * Checks the dictionary that carvo_media_info builds for a media file, mainly by comparing it with
 * what ffprobe reports. Each table entry names a function that supplies a test file; the
 * parameterised test reads that file both ways and compares container, video and audio values,
 * with small helpers turning ffprobe's text into the library's units. Further tests pin a few
 * plain values and cover unreadable files, null arguments, network access and leaked allocations.
 * Dictionaries are held in an owner that frees them when the test leaves its scope, also after a
 * failed ASSERT.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "modules/libcarvo/libcarvo.h"
#include "support/connect_watch.h"
#include "support/counting_allocator.h"
#include "support/test_util.h"

using namespace carvo_test;

namespace {

// 30000/1001 is a frame rate with no exact decimal form, so a library that rounded it to 30 would
// fail the comparison.
std::string ntsc_mp4() {
  return fixture("info_ntsc_aac.mp4",
                 "-f lavfi -i testsrc2=size=320x240:rate=30000/1001 -f lavfi -i sine=sample_rate=44100 "
                 "-t 2 -c:v libx264 -preset ultrafast -bf 2 -pix_fmt yuv420p -c:a aac -ac 2 -shortest");
}
std::string hevc_mkv() {
  return fixture("info_hevc_mono.mkv",
                 "-f lavfi -i testsrc2=size=352x288:rate=25 -f lavfi -i sine=sample_rate=48000 -t 2 "
                 "-c:v libx265 -preset ultrafast -x265-params log-level=error -pix_fmt yuv420p "
                 "-c:a aac -ac 1 -shortest");
}
// Two video streams: the later one (MPEG-4 part 2, which has no codec name of ours) is
// the one described.
std::string two_video_mkv() {
  // The streams differ in size and rate, 160x120 at 30 against 320x240 at 15, so describing the
  // wrong one shows in several fields.
  return fixture("info_two_video.mkv",
                 "-f lavfi -i testsrc2=size=160x120:rate=30 -f lavfi -i testsrc2=size=320x240:rate=15 -t 1 "
                 "-map 0:v -map 1:v -c:v:0 libx264 -preset ultrafast -c:v:1 mpeg4");
}
std::string audio_only_m4a() {
  return fixture("info_audio.m4a", "-f lavfi -i sine=sample_rate=22050 -t 3 -c:a aac -ac 2 -b:a 64k");
}

// ffprobe prints an unknown value as N/A; the dictionary then holds 0.
int64_t probed(const Props& p, const std::string& key) {
  auto it = p.find(key);
  if (it == p.end() || it->second == "N/A") return 0;
  return std::stoll(it->second);
}

// Drops the decimal point instead of going through a double, so nothing is rounded on the way:
// "2.002000" becomes 2002000 microseconds and then 2002 ms. Any part below a millisecond is cut
// off. The text must contain a point, or erase throws.
int64_t probed_ms(const Props& format) {
  auto it = format.find("duration");
  if (it == format.end() || it->second == "N/A") return 0;
  std::string us = it->second;  // seconds with six decimals: exact microseconds
  us.erase(us.find('.'), 1);
  return std::stoll(us) / 1000;
}

// ffprobe gives the rate as a fraction: "30000/1001" becomes about 29.97, and "0/0", its form for
// an unknown rate, becomes 0 instead of a division by zero.
float probed_rate(const Props& p) {
  const std::string r = p.at("avg_frame_rate");
  const long n = std::stol(r.substr(0, r.find('/'))), d = std::stol(r.substr(r.find('/') + 1));
  return d == 0 ? 0.0f : static_cast<float>(n) / static_cast<float>(d);
}

// Returns a pointer into streams, which must outlive it, or null when no stream has that type.
// Taking the last match follows the library's choice among several streams.
const Props* last_of(const std::vector<Props>& streams, const std::string& type) {
  const Props* last = nullptr;
  for (const auto& s : streams) {
    if (s.at("codec_type") == type) last = &s;
  }
  return last;
}

// Owns one reference. The nested "video" and "audio" dictionaries are held in owners of their own
// beside the outer one, so each is released separately. A copy would free the same value twice.
// The pointer may be null, as for a file without video.
struct info_ptr {
  zv_variant* v = nullptr;
  ~info_ptr() { carvo_param_free(v); }
};

struct InfoCase {
  const char* name;
  // A function and not a path, so that the file is asked for when its test runs and not while the
  // tests are being registered.
  std::string (*file)();
  const char* codec;  // expected "codec" of the video dictionary, null when absent
};
// Without this gtest prints the parameter as raw bytes.
void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.name; }

class MediaInfoFile : public ::testing::TestWithParam<InfoCase> {};

// The dictionary says what ffprobe says of the same file.
TEST_P(MediaInfoFile, AgreesWithFfprobe) {
  const std::string path = GetParam().file();
  info_ptr info;
  ASSERT_EQ(carvo_media_info(path.c_str(), &info.v), 0);
  ASSERT_NE(info.v, nullptr);
  const Props format = probe_format(path);
  const auto streams = probe_streams(path, false);
  // The default of -1 tells a missing key from a stored 0, which is the value expected when
  // ffprobe does not know the answer.
  EXPECT_EQ(carvo_param_get_int32(info.v, "duration", -1), probed_ms(format));
  EXPECT_EQ(carvo_param_get_int32(info.v, "bit-rate", -1), probed(format, "bit_rate"));

  info_ptr video{carvo_param_dict_get(info.v, "video")};
  const Props* pv = last_of(streams, "video");
  // Both sides must agree on whether there is a video stream. After this, pv alone decides whether
  // the fields can be compared.
  ASSERT_EQ(video.v != nullptr, pv != nullptr);
  if (pv) {
    EXPECT_EQ(carvo_param_get_int32(video.v, "width", -1), probed(*pv, "width"));
    EXPECT_EQ(carvo_param_get_int32(video.v, "height", -1), probed(*pv, "height"));
    EXPECT_FLOAT_EQ(carvo_param_get_float(video.v, "frame-rate", -1), probed_rate(*pv));
    EXPECT_EQ(carvo_param_get_int32(video.v, "bit-rate", -1), probed(*pv, "bit_rate"));
    // Stream durations are compared with duration_ts, which counts in the stream's own time base;
    // the duration of the whole file above is in milliseconds.
    EXPECT_EQ(carvo_param_get_int32(video.v, "duration", -1), probed(*pv, "duration_ts"));
    const char* codec = carvo_param_get_str(video.v, "codec", nullptr);
    if (GetParam().codec) {
      EXPECT_STREQ(codec, GetParam().codec);
    } else {
      EXPECT_EQ(codec, nullptr);
    }
  }

  info_ptr audio{carvo_param_dict_get(info.v, "audio")};
  const Props* pa = last_of(streams, "audio");
  ASSERT_EQ(audio.v != nullptr, pa != nullptr);
  if (pa) {
    EXPECT_EQ(carvo_param_get_int32(audio.v, "sample-rate", -1), probed(*pa, "sample_rate"));
    EXPECT_EQ(carvo_param_get_int32(audio.v, "channels", -1), probed(*pa, "channels"));
    EXPECT_EQ(carvo_param_get_int32(audio.v, "bit-rate", -1), probed(*pa, "bit_rate"));
    EXPECT_EQ(carvo_param_get_int32(audio.v, "duration", -1), probed(*pa, "duration_ts"));
  }
}

// The null codec of MkvLastVideoStream demands that the key is absent. For AudioOnly it is not
// looked at, since there is no video dictionary.
INSTANTIATE_TEST_SUITE_P(MediaInfo, MediaInfoFile,
                         ::testing::Values(InfoCase{"Mp4Ntsc", ntsc_mp4, "H264"},
                                           InfoCase{"Mp4Hevc", mp4_hevc, "H265"},
                                           InfoCase{"MkvHevcMono", hevc_mkv, "H265"},
                                           InfoCase{"MkvLastVideoStream", two_video_mkv, nullptr},
                                           // Duration and bit rate unknown: 0.
                                           InfoCase{"RawH264", h264_annexb, "H264"},
                                           InfoCase{"AudioOnly", audio_only_m4a, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// The cases that the table above checks against ffprobe, pinned to their plain values.
TEST(MediaInfo, KnownValues) {
  info_ptr info;
  ASSERT_EQ(carvo_media_info(ntsc_mp4().c_str(), &info.v), 0);
  info_ptr video{carvo_param_dict_get(info.v, "video")};
  // 30000 / 1001 is 29.97003, well inside the tolerance, while a plain 30 is not.
  EXPECT_NEAR(carvo_param_get_float(video.v, "frame-rate", 0), 29.97f, 0.001f);

  info_ptr raw;
  ASSERT_EQ(carvo_media_info(h264_annexb().c_str(), &raw.v), 0);
  // A raw H.264 stream has no container to state a duration. The key must still be there, or the
  // default of -1 would come back.
  EXPECT_EQ(carvo_param_get_int32(raw.v, "duration", -1), 0);

  info_ptr audio_only;
  ASSERT_EQ(carvo_media_info(audio_only_m4a().c_str(), &audio_only.v), 0);
  EXPECT_EQ(carvo_param_dict_get(audio_only.v, "video"), nullptr);
  // AAC is coded in frames of 1024 samples, about 46 ms at 22050 Hz, so the length need not be
  // exactly 3 s: 66150 samples fill 64.6 frames, and 65 whole frames last 3018 ms.
  EXPECT_NEAR(carvo_param_get_int32(audio_only.v, "duration", 0), 3000, 50);
}

// Files FFmpeg cannot read give -2 and no dictionary, also over an earlier value.
TEST(MediaInfo, UnreadableFiles) {
  TempDir dir;
  const std::string text = dir.file("notes.txt");
  write_file(text, "hello\nthis is not a media file\n");
  const std::string empty = dir.file("empty.mp4");
  write_file(empty, "");
  for (const std::string& path : {text, empty, dir.file("missing.mp4"), std::string()}) {
    // The call replaces the pointer with null and does not free the old value, so a second copy of
    // the pointer is kept to release it.
    zv_variant* earlier = carvo_param_alloc();
    zv_variant* info = earlier;
    EXPECT_EQ(carvo_media_info(path.c_str(), &info), -2) << path;
    EXPECT_EQ(info, nullptr) << path;
    carvo_param_free(earlier);
  }
}

// A playlist inside a file cannot make the library open anything but plain files.
TEST(MediaInfo, PlaylistDoesNotReachTheNetwork) {
  // The watch comes first because its port goes into the playlist. The only segment listed is at
  // that port, so following the playlist would show up as a connection.
  ConnectWatch watch;
  ASSERT_GT(watch.port(), 0);
  TempDir dir;
  const std::string list = dir.file("list.m3u8");
  write_file(list, "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nhttp://127.0.0.1:" +
                       std::to_string(watch.port()) + "/seg.ts\n#EXT-X-ENDLIST\n");
  info_ptr info;
  // The result is ignored on purpose: whatever the library makes of the playlist, the test is
  // about the connection.
  carvo_media_info(list.c_str(), &info.v);
  EXPECT_FALSE(watch.connected());
}

TEST(MediaInfo, NullArguments) {
  zv_variant* earlier = carvo_param_alloc();
  zv_variant* info = earlier;
  EXPECT_EQ(carvo_media_info(nullptr, &info), -6);
  // The output is cleared even when the path is what was wrong, so a caller cannot go on with a
  // stale dictionary.
  EXPECT_EQ(info, nullptr);
  carvo_param_free(earlier);
  EXPECT_EQ(carvo_media_info(h264_annexb().c_str(), nullptr), -6);
}

TEST(MediaInfo, NoLeaks) {
  const std::string path = ntsc_mp4();
  // Counting starts after the test file has been obtained, so the counts cover just the two calls
  // below and the free.
  CountingAllocator counting;
  zv_variant* info = nullptr;
  ASSERT_EQ(carvo_media_info(path.c_str(), &info), 0);
  carvo_param_free(info);
  // The failing path must give back its allocations too. info still holds the freed pointer here,
  // which the call overwrites without using it.
  EXPECT_EQ(carvo_media_info("/nonexistent/file.mp4", &info), -2);
  // Shows that the library did allocate through the counter; otherwise a live count of 0 would
  // prove nothing.
  EXPECT_GT(counting.total(), 0);
  EXPECT_EQ(counting.live(), 0);
}

}  // namespace
