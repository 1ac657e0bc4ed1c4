// The frame reader over file inputs of streams made with the ffmpeg tool: the grid, the
// gap fill, the end, the records handed out, the rates, the refusals. Pictures are
// compared by the hash of their Y plane against `ffmpeg -f rawvideo` of the same source.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/zv_variant.h"
#include "modules/libcarvo/frame_reader.h"
#include "modules/libcarvo/libcarvo.h"
#include "modules/libcarvo/libcarvo_input.h"
#include "support/test_input.h"
#include "support/test_util.h"

namespace {

using carvo_test::fixture;
using carvo_test::run_cmd;
using carvo_test::shell_quote;

constexpr int W = 160;
constexpr int H = 96;

// 60 testsrc2 frames in a time base of 1/30 s: frames 0..29 at ticks 0..29, then a
// one-second gap, frames 30..59 at ticks 60..89. No B-frames: packets come in
// presentation order.
std::string gap_source() {
  return fixture("fr_gap.mp4",
                 "-f lavfi -i testsrc2=size=160x96:rate=30 -frames:v 60 "
                 "-vf setpts='if(gte(N\\,30)\\,N+30\\,N)/(30*TB)' -vsync passthrough "
                 "-c:v libx264 -preset veryfast -threads 1 -bf 0 -g 30 -pix_fmt yuv420p "
                 "-video_track_timescale 30");
}

[[maybe_unused]] std::string bframes_source() {
  return fixture("fr_bframes.mp4",
                 "-f lavfi -i testsrc2=size=160x96:rate=25 -frames:v 40 -c:v libx264 -preset "
                 "veryfast -threads 1 -bf 2 -g 12 -pix_fmt yuv420p");
}

uint64_t fnv1a(const uint8_t* p, size_t n, uint64_t h = 1469598103934665603ull) {
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// The Y-plane hash of every frame ffmpeg decodes from path, one per decoded frame.
std::vector<uint64_t> ffmpeg_y_hashes(const std::string& path, int w, int h) {
  carvo_test::TempDir dir;
  const std::string raw = dir.file("frames.yuv");
  carvo_test::CmdResult r =
      run_cmd("ffmpeg -v error -y -i " + shell_quote(path) +
              " -vsync passthrough -f rawvideo -pix_fmt yuv420p " + shell_quote(raw));
  EXPECT_EQ(r.status, 0) << r.output;
  std::string bytes = carvo_test::read_file(raw);
  const size_t frame = static_cast<size_t>(w) * h * 3 / 2;
  std::vector<uint64_t> out;
  for (size_t at = 0; at + frame <= bytes.size(); at += frame)
    out.push_back(fnv1a(reinterpret_cast<const uint8_t*>(bytes.data()) + at, static_cast<size_t>(w) * h));
  return out;
}

uint64_t y_hash(zv_media_frame* f) {
  carvo_frame_view v;
  if (carvo_frame_map(f, &v) != 0) return 0;
  uint64_t h = 1469598103934665603ull;
  for (uint32_t y = 0; y < v.height; y++) h = fnv1a(v.data[0] + y * v.linesize[0], v.width, h);
  carvo_frame_unmap(f);
  return h;
}

struct Read {
  zv_media_frame* frame;
  int64_t ts;
  uint64_t hash;
};

class FrameReader : public ::testing::Test {
 protected:
  void TearDown() override {
    for (Read& r : reads_) carvo_frame_release(&r.frame);
    carvo_frame_reader_close(&reader_);
    carvo_input_close(&input_);
    if (params_) carvo_param_free(params_);
  }
  zv_variant* params() {
    if (!params_) params_ = carvo_param_alloc();
    return params_;
  }
  int open_file(const std::string& path) {
    int rc = carvo_file_input_open(&input_, path.c_str(), nullptr, 1);
    if (rc != 0) return rc;
    return carvo_frame_reader_open(&reader_, input_, params_);
  }
  // Reads until the first failure, keeping every frame; returns that failure.
  int read_all(size_t limit = 100000) {
    for (size_t i = 0; i < limit; i++) {
      zv_media_frame* f = nullptr;
      int rc = carvo_frame_reader_read(reader_, &f);
      if (rc != 0) {
        EXPECT_EQ(f, nullptr);
        return rc;
      }
      reads_.push_back(Read{f, f->timestamp, y_hash(f)});
    }
    return 0;
  }
  uint32_t info(const char* key) {
    zv_variant* d = carvo_frame_reader_get_info(reader_);
    uint32_t v = zv_variant_dict_get_uint32(d, key, 0xffffffffu);
    carvo_param_free(d);
    return v;
  }

  carvo_input* input_ = nullptr;
  carvo_frame_reader* reader_ = nullptr;
  zv_variant* params_ = nullptr;
  std::vector<Read> reads_;
};

TEST_F(FrameReader, GapIsFilledOnTheGridAndEveryRealFrameComesOnce) {
  const std::string src = gap_source();
  std::vector<uint64_t> want = ffmpeg_y_hashes(src, W, H);
  ASSERT_EQ(want.size(), 60u);
  carvo_param_set_int32(params(), "frame-rate", 30);
  ASSERT_EQ(open_file(src), 0);
  EXPECT_EQ(info("frame-rate"), 30u);
  EXPECT_EQ(info("width"), static_cast<uint32_t>(W));
  EXPECT_EQ(info("height"), static_cast<uint32_t>(H));
  EXPECT_EQ(info("timebase-num"), 1u);
  EXPECT_EQ(info("timebase-den"), 30u);
  EXPECT_EQ(read_all(), CARVO_EEND);
  // One output per grid point 0..89: the 30 points of the gap repeat frame 29.
  ASSERT_EQ(reads_.size(), 90u);
  for (size_t i = 0; i < reads_.size(); i++) {
    EXPECT_EQ(reads_[i].ts, static_cast<int64_t>(i)) << i;
    uint64_t expect = i < 30 ? want[i] : i < 60 ? want[29] : want[i - 30];
    EXPECT_EQ(reads_[i].hash, expect) << i;
  }
  // The records stay the caller's: distinct, and never stamped again by later reads.
  for (size_t i = 0; i < reads_.size(); i++) {
    EXPECT_EQ(reads_[i].frame->timestamp, static_cast<int64_t>(i)) << i;
    if (i > 0) {
      EXPECT_NE(reads_[i].frame, reads_[i - 1].frame) << i;
    }
  }
  // The end stays the end.
  EXPECT_EQ(read_all(), CARVO_EEND);
  EXPECT_EQ(read_all(), CARVO_EEND);
}

}  // namespace
