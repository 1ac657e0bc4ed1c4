// The frame reader over file inputs of streams made with the ffmpeg tool: the grid, the
// gap fill, the end, the records handed out, the rates, the refusals. Pictures are
// compared by the hash of their Y plane against `ffmpeg -f rawvideo` of the same source.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/zv_variant.h"
#include "media/zv_video_frame.h"
#include "modules/libcarvo/frame_reader.h"
#include "modules/libcarvo/libcarvo.h"
#include "modules/libcarvo/libcarvo_input.h"
#include "support/failing_allocator.h"
#include "support/raw_recording.h"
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

std::string bframes_source() {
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

// The outputs against the source's frames: timestamps strictly increasing; each output is
// either the next real frame (its own picture and timestamp) or a repeat of the output
// before it stamped on a grid point; every real frame comes exactly once.
void expect_on_grid(const std::vector<Read>& reads, const std::vector<int64_t>& pts,
                    const std::vector<uint64_t>& hashes, int fps, AVRational tb) {
  ASSERT_EQ(pts.size(), hashes.size());
  auto on_grid = [&](int64_t ts) {
    const int64_t step_num = 1000LL * tb.den;
    const int64_t step_den = 1000LL * fps * tb.num;
    int64_t n = ts * step_den / step_num;
    for (int64_t k = n - 1; k <= n + 1; k++)
      if (k >= 0 && k * step_num / step_den == ts) return true;
    return false;
  };
  size_t next = 0;
  for (size_t i = 0; i < reads.size(); i++) {
    if (i > 0) {
      EXPECT_GT(reads[i].ts, reads[i - 1].ts) << i;
    }
    if (next < pts.size() && reads[i].hash == hashes[next] && reads[i].ts == pts[next]) {
      next++;
      continue;
    }
    ASSERT_GT(i, 0u) << "the first output is no real frame";
    EXPECT_EQ(reads[i].hash, reads[i - 1].hash) << "output " << i << " is neither frame " << next
                                                << " nor a repeat";
    EXPECT_TRUE(on_grid(reads[i].ts)) << "repeat " << i << " at " << reads[i].ts;
  }
  EXPECT_EQ(next, pts.size()) << "real frames seen";
}

// Presentation timestamps of the decoded frames, in order, as ffprobe reports them.
std::vector<int64_t> ffprobe_pts(const std::string& path) {
  carvo_test::CmdResult r = run_cmd("ffprobe -v error -select_streams v:0 -show_entries frame=pts "
                                    "-of csv=p=0 " + shell_quote(path));
  std::vector<int64_t> out;
  size_t at = 0;
  while (at < r.output.size()) {
    size_t end = r.output.find('\n', at);
    if (end == std::string::npos) end = r.output.size();
    std::string line = r.output.substr(at, end - at);
    if (!line.empty() && line[0] != 'N') out.push_back(std::stoll(line));
    at = end + 1;
  }
  return out;
}

TEST_F(FrameReader, FramesKeptAfterCloseStayValid) {
  const std::string src = gap_source();
  carvo_param_set_int32(params(), "frame-rate", 30);
  ASSERT_EQ(open_file(src), 0);
  EXPECT_EQ(read_all(), CARVO_EEND);
  ASSERT_EQ(reads_.size(), 90u);
  carvo_frame_reader_close(&reader_);
  EXPECT_EQ(reader_, nullptr);
  carvo_input_close(&input_);
  for (size_t i = 0; i < reads_.size(); i++) {
    EXPECT_EQ(y_hash(reads_[i].frame), reads_[i].hash) << i;
    EXPECT_EQ(reads_[i].frame->timestamp, reads_[i].ts) << i;
  }
}

TEST_F(FrameReader, SyncMaximumRepeatsTheLastFrameAfterTheEnd) {
  const std::string src = gap_source();
  carvo_param_set_int32(params(), "frame-rate", 30);
  ASSERT_EQ(open_file(src), 0);
  frame_reader_set_sync_pts_max(reader_, 3300, AVRational{1, 1000});  // tick 99
  // The first end comes the moment decoding ends.
  EXPECT_EQ(read_all(), CARVO_EEND);
  ASSERT_EQ(reads_.size(), 90u);
  const uint64_t last = reads_.back().hash;
  EXPECT_EQ(read_all(), CARVO_EEND);
  ASSERT_EQ(reads_.size(), 100u);
  for (size_t i = 90; i < 100; i++) {
    EXPECT_EQ(reads_[i].ts, static_cast<int64_t>(i));
    EXPECT_EQ(reads_[i].hash, last);
  }
  EXPECT_EQ(read_all(), CARVO_EEND);
  EXPECT_EQ(reads_.size(), 100u);
}

TEST_F(FrameReader, WithoutAlignmentFramesComeAsDecodedWithTheirOwnTimestamps) {
  const std::string src = bframes_source();
  std::vector<uint64_t> want = ffmpeg_y_hashes(src, W, H);
  std::vector<int64_t> pts = ffprobe_pts(src);
  ASSERT_EQ(want.size(), 40u);
  ASSERT_EQ(pts.size(), 40u);
  carvo_param_set_int32(params(), "align_fps", 0);
  ASSERT_EQ(open_file(src), 0);
  EXPECT_EQ(info("frame-rate"), 25u);
  zv_media_frame* cover = nullptr;
  {
    zv_video_frame_desc d{};
    d.format = zv_pixel_format_set_base(0, ZV_PIX_FMT_I420);
    d.width = W;
    d.height = H;
    cover = zv_video_frame_alloc(d, nullptr);
  }
  ASSERT_NE(cover, nullptr);
  EXPECT_EQ(frame_reader_set_cover(reader_, cover), CARVO_EFAIL);
  EXPECT_EQ(zv_media_frame_refcount(cover), 1);
  zv_media_frame_unref(cover);
  EXPECT_EQ(read_all(), CARVO_EEND);
  ASSERT_EQ(reads_.size(), 40u);
  for (size_t i = 0; i < reads_.size(); i++) {
    EXPECT_EQ(reads_[i].ts, pts[i]) << i;
    EXPECT_EQ(reads_[i].hash, want[i]) << i;
  }
  EXPECT_EQ(read_all(), CARVO_EEND);
}

TEST_F(FrameReader, CoverComesFirstWithTheStreamsColourDescription) {
  const std::string src = bframes_source();
  ASSERT_EQ(open_file(src), 0);
  zv_video_frame_desc d{};
  d.format = zv_pixel_format_set_base(0, ZV_PIX_FMT_I420);
  d.width = W;
  d.height = H;
  zv_media_frame* cover = zv_video_frame_alloc(d, nullptr);
  ASSERT_NE(cover, nullptr);
  zv_frame_buffer b;
  ASSERT_EQ(zv_media_frame_map(cover, &b, ZV_FRAME_MAP_WRITE), 0);
  for (uint8_t i = 0; i < b.planes; i++) std::memset(b.data[i], i ? 128 : 200, size_t{b.rows[i]} * b.linesize[i]);
  zv_media_frame_unmap(cover, ZV_FRAME_MAP_WRITE);
  const uint64_t cover_hash = y_hash(cover);
  EXPECT_EQ(frame_reader_set_cover(reader_, cover), 0);
  // The caller keeps its own reference; the processor took one of its own.
  EXPECT_EQ(zv_media_frame_refcount(cover), 2);
  EXPECT_EQ(zv_pixel_format_get_color_range(cover->desc.video.format),
            static_cast<uint32_t>(ZV_COLOR_RANGE_LIMITED));
  zv_media_frame_unref(cover);
  ASSERT_EQ(read_all(3), 0);
  EXPECT_EQ(reads_[0].hash, cover_hash);
  EXPECT_NE(reads_[1].hash, cover_hash);
  EXPECT_LT(reads_[0].ts, reads_[1].ts);
}

struct RateRow {
  const char* name;
  const char* rate;  // of the source
  int frames;
  int asked;         // "frame-rate", 0 for none
  uint32_t fps;      // the reader's
};

class FrameReaderRates : public FrameReader, public ::testing::WithParamInterface<RateRow> {};

TEST_P(FrameReaderRates, RateIsChosenAndEveryFrameComesOnceOnTheGrid) {
  const RateRow& row = GetParam();
  const std::string src =
      fixture(std::string("fr_rate_") + row.name + ".mp4",
              std::string("-f lavfi -i testsrc2=size=160x96:rate=") + row.rate + " -frames:v " +
                  std::to_string(row.frames) +
                  " -c:v libx264 -preset veryfast -threads 1 -bf 0 -pix_fmt yuv420p");
  std::vector<uint64_t> want = ffmpeg_y_hashes(src, W, H);
  std::vector<int64_t> pts = ffprobe_pts(src);
  ASSERT_EQ(want.size(), static_cast<size_t>(row.frames));
  if (row.asked) carvo_param_set_int32(params(), "frame-rate", row.asked);
  ASSERT_EQ(open_file(src), 0);
  EXPECT_EQ(info("frame-rate"), row.fps);
  EXPECT_EQ(read_all(), CARVO_EEND);
  const AVRational tb{static_cast<int>(info("timebase-num")), static_cast<int>(info("timebase-den"))};
  expect_on_grid(reads_, pts, want, static_cast<int>(row.fps), tb);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FrameReaderRates,
    ::testing::Values(RateRow{"ntsc", "30000/1001", 45, 0, 29},
                      RateRow{"fast_capped", "120", 36, 0, 60},
                      RateRow{"fast_asked", "120", 36, 90, 90},
                      RateRow{"slow_asked_max", "10", 5, 240, 240},
                      RateRow{"slow_repeats", "10", 10, 30, 30}),
    [](const ::testing::TestParamInfo<RateRow>& info) { return std::string(info.param.name); });

std::string red_png() {
  return fixture("fr_red.png",
                 "-f lavfi -i color=red:s=64x48 -frames:v 1 -pix_fmt rgba -c:v png -f image2 -update 1");
}

TEST_F(FrameReader, PngPictureIsDecodedOnce) {
  const std::string src = red_png();
  ASSERT_EQ(open_file(src), 0);
  EXPECT_EQ(info("width"), 64u);
  EXPECT_EQ(read_all(), CARVO_EEND);
  ASSERT_EQ(reads_.size(), 1u);
  carvo_frame_view v;
  ASSERT_EQ(carvo_frame_map(reads_[0].frame, &v), 0);
  EXPECT_EQ(v.width, 64u);
  EXPECT_EQ(v.height, 48u);
  EXPECT_EQ(v.format, static_cast<uint32_t>(ZV_PIX_FMT_ABGR));
  EXPECT_EQ(v.planes, 1u);
  // R, G, B, A in memory; lavfi's red passes through YUV and comes out a step or two off.
  EXPECT_GT(v.data[0][0], 240);
  EXPECT_LT(v.data[0][1], 16);
  EXPECT_LT(v.data[0][2], 16);
  EXPECT_EQ(v.data[0][3], 255);
  carvo_frame_unmap(reads_[0].frame);
}

TEST_F(FrameReader, RawRecordingIsReadThroughItsIndex) {
  const std::string content = carvo_test::h264_annexb();
  std::vector<uint64_t> want = ffmpeg_y_hashes(content, 320, 240);
  ASSERT_EQ(want.size(), 60u);
  carvo_test::TempDir dir;
  const std::string index = dir.file("video.idx");
  const std::vector<carvo_test::PacketSpan> spans = carvo_test::packet_spans(content);
  carvo_test::write_file(index, carvo_test::raw_index_for(spans, 2, 1000.0 / 30));
  ASSERT_EQ(carvo_file_input_open(&input_, content.c_str(), index.c_str(), 1), 0);
  carvo_param_set_int32(params(), "frame-rate", 30);
  ASSERT_EQ(carvo_frame_reader_open(&reader_, input_, params_), 0);
  EXPECT_EQ(info("timebase-den"), 30000u);
  EXPECT_EQ(read_all(), CARVO_EEND);
  // Block i is stamped at floor(i * 33.3) ms, in the index's 1/30000 time base.
  std::vector<int64_t> pts;
  for (size_t i = 0; i < spans.size(); i++)
    pts.push_back(static_cast<int64_t>(static_cast<uint32_t>(static_cast<double>(i) * 1000.0 / 30)) * 30);
  expect_on_grid(reads_, pts, want, 30, AVRational{1, 30000});
}

TEST_F(FrameReader, PicturesBeforeAnEditListsStartAreDecodedButNotShown) {
  // Cut at 0.5 s without re-encoding: the key frame at 0 and the 14 frames after it stay
  // in the file for decoding, and the edit list hides them.
  const std::string whole = fixture("fr_whole.mp4",
                                    "-f lavfi -i testsrc2=size=160x96:rate=30 -frames:v 60 -c:v libx264 "
                                    "-preset veryfast -threads 1 -bf 0 -g 30 -pix_fmt yuv420p");
  const std::string cut = fixture("fr_cut.mp4", "-ss 0.5 -i " + shell_quote(whole) + " -c copy");
  std::vector<uint64_t> want = ffmpeg_y_hashes(cut, W, H);
  std::vector<int64_t> pts = ffprobe_pts(cut);
  ASSERT_EQ(want.size(), 45u);
  ASSERT_EQ(pts.size(), 45u);
  for (int align : {0, 1}) {
    SCOPED_TRACE(align);
    carvo_param_set_int32(params(), "align_fps", align);
    ASSERT_EQ(open_file(cut), 0);
    EXPECT_EQ(read_all(), CARVO_EEND);
    if (align) {
      expect_on_grid(reads_, pts, want, 30, AVRational{1, 15360});
      EXPECT_EQ(reads_.size(), 45u);
    } else {
      ASSERT_EQ(reads_.size(), 45u);
      for (size_t i = 0; i < reads_.size(); i++) {
        EXPECT_EQ(reads_[i].ts, pts[i]) << i;
        EXPECT_EQ(reads_[i].hash, want[i]) << i;
      }
    }
    for (Read& r : reads_) carvo_frame_release(&r.frame);
    reads_.clear();
    carvo_frame_reader_close(&reader_);
    carvo_input_close(&input_);
  }
}

TEST_F(FrameReader, SizeChangeMidStreamKeepsEveryFrame) {
  // Two segments of 20 frames with B-frames, 160x96 then 192x128, back to back.
  const std::string a = fixture("fr_seg_a.h264",
                                "-f lavfi -i testsrc2=size=160x96:rate=30 -frames:v 20 -c:v libx264 "
                                "-preset veryfast -threads 1 -bf 2 -g 10 -pix_fmt yuv420p -f h264");
  const std::string b = fixture("fr_seg_b.h264",
                                "-f lavfi -i testsrc2=size=192x128:rate=30 -frames:v 20 -c:v libx264 "
                                "-preset veryfast -threads 1 -bf 2 -g 10 -pix_fmt yuv420p -f h264");
  carvo_test::TempDir dir;
  const std::string both = dir.file("ab.h264");
  carvo_test::write_file(both, carvo_test::read_file(a) + carvo_test::read_file(b));
  std::vector<uint64_t> want = ffmpeg_y_hashes(a, 160, 96);
  for (uint64_t h : ffmpeg_y_hashes(b, 192, 128)) want.push_back(h);
  ASSERT_EQ(want.size(), 40u);
  carvo_param_set_int32(params(), "align_fps", 0);
  ASSERT_EQ(open_file(both), 0);
  EXPECT_EQ(read_all(), CARVO_EEND);
  // The pictures the decoder still held for reordering when the new sequence began come
  // out before it. (A raw stream has no timestamps: the input makes them up in decode
  // order, so only the pictures are compared.)
  ASSERT_EQ(reads_.size(), 40u);
  for (size_t i = 0; i < reads_.size(); i++) {
    EXPECT_EQ(reads_[i].frame->desc.video.width, i < 20 ? 160u : 192u) << i;
    EXPECT_EQ(reads_[i].hash, want[i]) << i;
  }
}

// Out of memory at each allocation of opening and of reading the first two frames, with a
// sync minimum so that the first push copies the frame: every step fails with a code of
// its own (never the processor's internal "push first"), nothing leaks (ASan), and with
// memory back the reader works.
TEST_F(FrameReader, OutOfMemoryAtAnyStepFailsCleanly) {
  const std::string src = gap_source();
  std::vector<uint64_t> want = ffmpeg_y_hashes(src, W, H);
  ASSERT_GE(want.size(), 2u);
  carvo_param_set_int32(params(), "frame-rate", 30);
  // The process-wide codec registry is made once, at its first use: made here, so that the
  // sweep measures the reader and its input.
  ASSERT_EQ(open_file(src), 0);
  carvo_frame_reader_close(&reader_);
  carvo_input_close(&input_);
  bool clean = false;
  long steps = 0;
  for (long allowed = 0; allowed < 5000 && !clean; allowed++) {
    SCOPED_TRACE(allowed);
    int rc;
    {
      carvo_test::FailingAllocator fa;
      fa.fail_after(allowed);
      rc = carvo_file_input_open(&input_, src.c_str(), nullptr, 1);
      if (rc == 0) rc = carvo_frame_reader_open(&reader_, input_, params_);
      if (rc == 0) frame_reader_set_sync_pts_min(reader_, -10, AVRational{1, 30});
      for (int i = 0; rc == 0 && i < 2; i++) {
        zv_media_frame* f = nullptr;
        rc = carvo_frame_reader_read(reader_, &f);
        if (rc == 0) reads_.push_back(Read{f, f->timestamp, 0});
      }
      clean = fa.failures() == 0;
    }
    steps++;
    EXPECT_NE(rc, CARVO_EAGAIN);
    if (rc == 0) {
      ASSERT_EQ(reads_.size(), 2u);
      // The copy shown at the sync minimum, then the frame on the grid.
      EXPECT_EQ(y_hash(reads_[0].frame), want[0]);
      EXPECT_EQ(y_hash(reads_[1].frame), want[0]);
      EXPECT_EQ(reads_[0].ts, -10);
    } else {
      EXPECT_LT(rc, 0);
    }
    for (Read& r : reads_) carvo_frame_release(&r.frame);
    reads_.clear();
    carvo_frame_reader_close(&reader_);
    carvo_input_close(&input_);
  }
  EXPECT_TRUE(clean);
  EXPECT_GT(steps, 20);
}

// ---- refusals ----

TEST_F(FrameReader, NullArgumentsAreRefused) {
  carvo_test::LogCapture log(2);
  EXPECT_EQ(carvo_frame_reader_open(nullptr, nullptr, nullptr), CARVO_EINVAL);
  carvo_frame_reader* r = reinterpret_cast<carvo_frame_reader*>(&r);
  EXPECT_EQ(carvo_frame_reader_open(&r, nullptr, nullptr), CARVO_EINVAL);
  EXPECT_EQ(r, nullptr);
  EXPECT_TRUE(log.contains("carvo frame reader open called"));
  zv_media_frame* f = reinterpret_cast<zv_media_frame*>(&f);
  EXPECT_EQ(carvo_frame_reader_read(nullptr, &f), CARVO_EINVAL);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(carvo_frame_reader_get_info(nullptr), nullptr);
  carvo_frame_reader_close(nullptr);
  carvo_frame_reader_close(&r);
  EXPECT_EQ(frame_reader_set_cover(nullptr, nullptr), CARVO_EFAIL);
  frame_reader_set_sync_pts_min(nullptr, 0, AVRational{1, 1000});
  carvo_frame_view v;
  EXPECT_EQ(carvo_frame_map(nullptr, &v), CARVO_EINVAL);
  carvo_frame_release(nullptr);
  carvo_frame_release(&f);
}

struct OpenRow {
  const char* name;
  std::function<std::string()> source;  // a file, or empty for a scripted Annex B input
  std::function<void(carvo_test::TestInputScript&)> script;
  int frame_rate;  // "frame-rate", 0 for none
  int want;
  const char* line;  // expected on the default logger, or null
};

class FrameReaderOpen : public FrameReader, public ::testing::WithParamInterface<OpenRow> {};

TEST_P(FrameReaderOpen, OpenIsRefusedWithItsCode) {
  const OpenRow& row = GetParam();
  if (row.frame_rate) carvo_param_set_int32(params(), "frame-rate", row.frame_rate);
  carvo_test::LogCapture log(4);
  int rc;
  if (row.source) {
    rc = open_file(row.source());
  } else {
    carvo_test::TestInputScript s = carvo_test::script_from_file(carvo_test::h264_annexb(), 0);
    row.script(s);
    input_ = carvo_test::make_test_input(std::move(s));
    rc = carvo_frame_reader_open(&reader_, input_, params_);
  }
  EXPECT_EQ(rc, row.want);
  EXPECT_EQ(reader_, nullptr);
  if (row.line) {
    EXPECT_TRUE(log.contains(row.line)) << row.line;
  }
  // The reader gave its reference back: the caller's is the last.
  if (input_) {
    EXPECT_EQ(input_->refcount, 1u);
  }
}

// A "frame-rate" given as 0 is refused like any rate out of range; only a missing key
// takes the input's rate.
TEST_F(FrameReader, FrameRateGivenAsZeroIsRefused) {
  carvo_param_set_int32(params(), "frame-rate", 0);
  carvo_test::LogCapture log(4);
  EXPECT_EQ(open_file(carvo_test::h264_annexb()), CARVO_EINVAL);
  EXPECT_EQ(reader_, nullptr);
  EXPECT_TRUE(log.contains("frame-rate 0 out of range"));
}

std::string av1_source() {
  return fixture("fr_av1.mp4",
                 "-f lavfi -i testsrc2=size=64x64:rate=10 -frames:v 3 -c:v libaom-av1 "
                 "-cpu-used 8 -threads 1 -pix_fmt yuv420p");
}

auto keep = [](carvo_test::TestInputScript&) {};

INSTANTIATE_TEST_SUITE_P(
    Rows, FrameReaderOpen,
    ::testing::Values(
        OpenRow{"hevc", carvo_test::mp4_hevc, nullptr, 0, CARVO_EDECODER,
                "Failed to find decoder for stream"},
        OpenRow{"av1", av1_source, nullptr, 0, CARVO_EDECODER, "Failed to find decoder for stream"},
        OpenRow{"rate_negative", nullptr, keep, -1, CARVO_EINVAL, nullptr},
        OpenRow{"rate_too_high", nullptr, keep, 241, CARVO_EINVAL, nullptr},
        OpenRow{"input_rate_den_zero", nullptr,
                [](carvo_test::TestInputScript& s) { s.frame_rate = AVRational{30, 0}; }, 0,
                CARVO_EMISSING, "no frame rate"},
        OpenRow{"input_rate_num_zero", nullptr,
                [](carvo_test::TestInputScript& s) { s.frame_rate = AVRational{0, 1}; }, 0,
                CARVO_EMISSING, "no frame rate"},
        OpenRow{"input_rate_negative", nullptr,
                [](carvo_test::TestInputScript& s) { s.frame_rate = AVRational{-30, 1}; }, 0,
                CARVO_EMISSING, "no frame rate"},
        OpenRow{"input_rate_missing", nullptr,
                [](carvo_test::TestInputScript& s) { s.frame_rate_result = CARVO_EMISSING; }, 0,
                CARVO_EMISSING, nullptr},
        OpenRow{"codec_unsupported", nullptr,
                [](carvo_test::TestInputScript& s) { s.codecpar->codec_id = AV_CODEC_ID_MPEG4; }, 0,
                CARVO_EKIND, "input unsupported"},
        OpenRow{"input_open_fails", nullptr,
                [](carvo_test::TestInputScript& s) { s.open_result = CARVO_EINDEX; }, 0,
                CARVO_EINDEX, "input open failed -7"},
        OpenRow{"time_base_missing", nullptr,
                [](carvo_test::TestInputScript& s) { s.time_base_result = CARVO_EMISSING; }, 0,
                CARVO_EMISSING, nullptr}),
    [](const ::testing::TestParamInfo<OpenRow>& info) { return std::string(info.param.name); });

TEST_F(FrameReader, ReadFailuresAreReportedWithTheirCodes) {
  struct Row {
    const char* name;
    std::string source;
    size_t at;   // the row that fails
    int result;  // of that row's read
    std::string data;  // replaces that row's payload when not empty
    int want;
    size_t frames;  // decoded before the failure
    const char* line;
  };
  const std::vector<Row> rows = {
      {"read error", carvo_test::h264_annexb(), 4, CARVO_ENOTOPEN, "", CARVO_EFAIL, 4,
       "Read packet failed -14"},
      // The PNG decoder refuses a payload that is no PNG.
      {"undecodable packet", red_png(), 0, 0, std::string(64, '\x5a'), CARVO_ECODEC, 0,
       "Send pkt failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    carvo_test::TestInputScript s = carvo_test::script_from_file(row.source, 0);
    ASSERT_GT(s.packets.size(), row.at);
    s.packets.resize(std::min<size_t>(s.packets.size(), 10));
    s.packets[row.at].result = row.result;
    if (!row.data.empty()) s.packets[row.at].data = row.data;
    carvo_param_set_int32(params(), "align_fps", 0);
    input_ = carvo_test::make_test_input(std::move(s));
    ASSERT_EQ(carvo_frame_reader_open(&reader_, input_, params_), 0);
    carvo_test::LogCapture log(2);
    EXPECT_EQ(read_all(), row.want);
    EXPECT_EQ(reads_.size(), row.frames);
    EXPECT_TRUE(log.contains(row.line)) << row.line;
    for (Read& r : reads_) carvo_frame_release(&r.frame);
    reads_.clear();
    carvo_frame_reader_close(&reader_);
    carvo_input_close(&input_);
  }
}

}  // namespace
