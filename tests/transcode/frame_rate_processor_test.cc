// The frame-rate processor driven the way the frame reader drives it: push one frame, pull
// until it asks for another; after the end, pull until the end code.
#include "modules/libcarvo/frame_rate_processor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/zv_video_frame.h"
#include "modules/libcarvo/libcarvo.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace {

// Marks a sync bound as not set. Zero could not serve, because it is a real bound in
// SyncMinimumFillsWithTheFirstFrame.
constexpr int64_t kNone = INT64_MIN;
// Must differ from every pushed index and fit in a byte, as small_frame writes it into the
// picture; the longest row pushes 23 frames, tags 0 to 22.
constexpr uint32_t kCoverTag = 99;
constexpr uint32_t R = FRAME_RATE_FLAG_REPEAT;
constexpr uint32_t C = FRAME_RATE_FLAG_COVER;

struct out_frame {
  int64_t pts;
  uint32_t flags;
  uint32_t tag;  // index of the pushed frame it shows, or kCoverTag
  bool operator==(const out_frame& o) const {
    return pts == o.pts && flags == o.flags && tag == o.tag;
  }
};

// Lets a failed comparison print the frames in readable form instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const out_frame& f) {
  return os << "{" << f.pts << ", flags " << f.flags << ", tag " << f.tag << "}";
}

// One run of the processor: its settings, the timestamps pushed in order, whether the end is
// signalled, and all the output expected. The time base is 1/tb_den, and name becomes part of the
// test's name.
struct row {
  const char* name;
  int32_t fps;
  int32_t tb_den;
  bool cover;
  int64_t sync_min;  // in the processor's time base, or kNone
  int64_t sync_max;
  std::vector<int64_t> pushed;
  bool end;
  std::vector<out_frame> expected;
};

// Returns a 16x16 frame whose single reference is the caller's, or null when allocation fails. The
// tag goes into value and into every picture byte, so a copy can be recognised by either; memset
// keeps only the low 8 bits, so tags above 255 would no longer match.
zv_media_frame* small_frame(int64_t ts, uint32_t tag) {
  zv_video_frame_desc d = {};
  d.format = ZV_PIX_FMT_I420;
  d.width = 16;
  d.height = 16;
  zv_media_frame* f = zv_video_frame_alloc(d, nullptr);
  if (!f) return nullptr;
  zv_frame_buffer view;
  if (zv_media_frame_map(f, &view, ZV_FRAME_MAP_WRITE) == 0) {
    for (uint8_t i = 0; i < view.planes; i++)
      memset(view.data[i], (int)tag, (size_t)view.rows[i] * view.linesize[i]);
    zv_media_frame_unmap(f, ZV_FRAME_MAP_WRITE);
  }
  f->timestamp = ts;
  f->value = tag;
  return f;
}

// Runs a row; returns what came out. Every pull result must be 0, -19 or (after the end) -9.
std::vector<out_frame> run(const row& r) {
  std::vector<out_frame> got;
  frame_rate_processor* p = nullptr;
  EXPECT_EQ(frame_rate_processor_create(&p, zv_logger_default(), r.fps, AVRational{1, r.tb_den},
                                        0),
            0);
  if (!p) return got;
  AVRational tb{1, r.tb_den};
  if (r.cover) {
    // The processor takes over this reference, so there is no unref here, unlike after a push.
    EXPECT_EQ(frame_rate_processor_set_cover(p, small_frame(0, kCoverTag)), 0);
  }
  if (r.sync_min != kNone) frame_rate_processor_set_sync_pts_min(p, r.sync_min, tb);
  if (r.sync_max != kNone) frame_rate_processor_set_sync_pts_max(p, r.sync_max, tb);
  // Pulls until a nonzero result, which must be want_last and must leave f null. The guard turns a
  // processor that repeats forever into a failed test instead of a hang.
  auto drain = [&](int want_last) {
    for (int guard = 0; guard < 10000; guard++) {
      zv_media_frame* f = nullptr;
      // A preset value no row expects, so a pull that forgets to write the flags is noticed.
      uint32_t flags = 77;
      int ret = frame_rate_processor_pull(p, &f, &flags);
      if (ret != 0) {
        EXPECT_EQ(ret, want_last);
        EXPECT_EQ(f, nullptr);
        return;
      }
      got.push_back(out_frame{f->timestamp, flags, f->value});
      zv_media_frame_unref(f);
    }
    ADD_FAILURE() << "pull never stopped";
  };
  for (size_t i = 0; i < r.pushed.size(); i++) {
    zv_media_frame* f = small_frame(r.pushed[i], (uint32_t)i);
    EXPECT_EQ(frame_rate_processor_push(p, f), 0);
    // The queue holds its own reference after a push.
    zv_media_frame_unref(f);
    // Emptying the processor after each push keeps its queue from filling, and fixes the order in
    // which repeats and real frames come out.
    drain(CARVO_EAGAIN);
  }
  if (r.end) {
    frame_rate_processor_signal_end(p);
    drain(CARVO_EEND);
    zv_media_frame* f = nullptr;
    EXPECT_EQ(frame_rate_processor_pull(p, &f, nullptr), CARVO_EEND) << "the end is sticky";
  }
  frame_rate_processor_destroy(&p);
  EXPECT_EQ(p, nullptr);
  return got;
}

// Both ends are included: every(0, 880, 40) gives 23 stamps.
std::vector<int64_t> every(int64_t from, int64_t to, int64_t step) {
  std::vector<int64_t> v;
  for (int64_t t = from; t <= to; t += step) v.push_back(t);
  return v;
}

// A frame tagged tag at its own timestamps, then repeats of it on the grid.
std::vector<out_frame> frames_at(const std::vector<int64_t>& ts) {
  std::vector<out_frame> v;
  // The tag is the index in ts, matching the tags run gives to the frames it pushes.
  for (size_t i = 0; i < ts.size(); i++) v.push_back({ts[i], 0, (uint32_t)i});
  return v;
}

std::vector<out_frame> operator+(std::vector<out_frame> a, const std::vector<out_frame>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Both ends are included: repeats(920, 1000, 40, 22) gives 920, 960 and 1000, all showing the 23rd
// pushed frame.
std::vector<out_frame> repeats(int64_t from, int64_t to, int64_t step, uint32_t tag,
                               uint32_t flags = R) {
  std::vector<out_frame> v;
  for (int64_t t = from; t <= to; t += step) v.push_back({t, flags, tag});
  return v;
}

// Grid stamps are rounded down: at 30 fps in milliseconds the steps after 0 are 33 and 66, and the
// real frame at 100 takes the next place. A cover goes one frame duration ahead of the first
// frame, so at 25 fps a frame at 500 puts it at 460, but not below 0: a frame at 10 puts it at 0.
// If the first frame is itself at 0, the cover takes 0 and the frame moves to 1. With a sync
// minimum the cover starts there and repeats up to the frame.
const row kRows[] = {
    {"GridRepeatsTheLastFrame", 30, 1000, false, kNone, kNone, {0, 100, 200}, true,
     {{0, 0, 0}, {33, R, 0}, {66, R, 0}, {100, 0, 1}, {133, R, 1}, {166, R, 1}, {200, 0, 2}}},
    {"FasterSourceKeepsEveryFrame", 30, 1000, false, kNone, kNone,
     {0, 16, 33, 50, 66, 83, 100}, false, frames_at({0, 16, 33, 50, 66, 83, 100})},
    {"EqualTimestampsMoveOneMillisecond", 30, 1000, false, kNone, kNone, {0, 0, 0}, false,
     {{0, 0, 0}, {1, 0, 1}, {2, 0, 2}}},
    {"CoverOneFrameBeforeTheFirst", 25, 1000, true, kNone, kNone, {500}, false,
     {{460, C, kCoverTag}, {500, 0, 0}}},
    {"CoverAtZeroMovesTheFrame", 25, 1000, true, kNone, kNone, {0}, false,
     {{0, C, kCoverTag}, {1, 0, 0}}},
    {"CoverNeverBeforeZero", 25, 1000, true, kNone, kNone, {10}, false,
     {{0, C, kCoverTag}, {10, 0, 0}}},
    {"CoverAtTheSyncMinimum", 25, 1000, true, 100, kNone, {300}, false,
     repeats(100, 100, 40, kCoverTag, C) + repeats(140, 260, 40, kCoverTag, C | R) +
         std::vector<out_frame>{{300, 0, 0}}},
    {"SyncMinimumFillsWithTheFirstFrame", 25, 1000, false, 0, kNone, {400}, false,
     std::vector<out_frame>{{0, 0, 0}} + repeats(40, 360, 40, 0) +
         std::vector<out_frame>{{400, 0, 0}}},
    {"EndRepeatsUpToTheSyncMaximum", 25, 1000, false, kNone, 1000, every(0, 880, 40), true,
     frames_at(every(0, 880, 40)) + repeats(920, 1000, 40, 22)},
    {"EndWithoutMaximumStops", 25, 1000, false, kNone, kNone, {0, 40}, true,
     frames_at({0, 40})},
    {"EndWithoutFramesStops", 25, 1000, false, kNone, 1000, {}, true, {}},
    {"InvalidFrameRateFallsBackTo15", 0, 1000, false, kNone, kNone, {0, 100}, false,
     {{0, 0, 0}, {66, R, 0}, {100, 0, 1}}},
    // A 1/10000000 time base overflows 32-bit products of the grid.
    {"FineTimeBaseGrid", 30, 10000000, false, kNone, kNone, {0, 1000000}, false,
     {{0, 0, 0}, {333333, R, 0}, {666666, R, 0}, {1000000, 0, 1}}},
    // A grid finer than a millisecond: every corrected end repeat still gets its own stamp.
    {"EndRepeatsNeverShareAStamp", 2000, 1000, true, kNone, 3, {0}, true,
     {{0, C, kCoverTag}, {1, C | R, kCoverTag}, {2, 0, 0}, {3, R, 0}, {4, R, 0}, {5, R, 0},
      {6, R, 0}, {7, R, 0}}},
};

class FrameRateProcessorTable : public ::testing::TestWithParam<row> {};

TEST_P(FrameRateProcessorTable, Outputs) {
  const row& r = GetParam();
  std::vector<out_frame> got = run(r);
  EXPECT_EQ(got, r.expected);
  // Checked apart from the table, so a row that itself expects two equal stamps would fail too.
  for (size_t i = 1; i < got.size(); i++)
    EXPECT_GT(got[i].pts, got[i - 1].pts) << "output " << i << " does not move forward";
}

// The row name becomes the last part of the test name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FrameRateProcessorTable, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FrameRateProcessor, FullQueueRefusesThePush) {
  frame_rate_processor* p = nullptr;
  ASSERT_EQ(frame_rate_processor_create(&p, zv_logger_default(), 30, AVRational{1, 1000}, 0), 0);
  zv_media_frame* f = small_frame(0, 1);
  // Nothing is pulled in between, so every push takes a queue slot. The same frame is used
  // throughout, which lets one reference count tell how many pushes were kept.
  for (uint32_t i = 0; i < FRAME_RATE_QUEUE_SIZE; i++) {
    f->timestamp = i * 10;
    ASSERT_EQ(frame_rate_processor_push(p, f), 0);
  }
  f->timestamp = 1000;
  EXPECT_EQ(frame_rate_processor_push(p, f), CARVO_EFAIL);
  // One reference is the test's and one belongs to each accepted push; the refused push must not
  // leave another behind.
  EXPECT_EQ(zv_media_frame_refcount(f), 1 + (int32_t)FRAME_RATE_QUEUE_SIZE);
  zv_media_frame_unref(f);
  frame_rate_processor_destroy(&p);
}

TEST(FrameRateProcessor, RefusesMissingArguments) {
  frame_rate_processor* p = nullptr;
  zv_media_frame* out = nullptr;
  EXPECT_EQ(frame_rate_processor_pull(nullptr, &out, nullptr), CARVO_EINVAL);
  EXPECT_EQ(frame_rate_processor_push(nullptr, nullptr), CARVO_EINVAL);
  EXPECT_EQ(frame_rate_processor_set_cover(nullptr, nullptr), CARVO_EFAIL);
  // These calls return nothing to compare; the test is that they come back on a null processor.
  frame_rate_processor_signal_end(nullptr);
  frame_rate_processor_set_sync_pts_max(nullptr, 1, AVRational{1, 1000});
  frame_rate_processor_destroy(&p);
  EXPECT_EQ(frame_rate_processor_create(&p, nullptr, 30, AVRational{1, 0}, 0), CARVO_EINVAL);
  EXPECT_EQ(frame_rate_processor_create(&p, nullptr, 30, AVRational{0, 1000}, 0), CARVO_EINVAL);
  EXPECT_EQ(p, nullptr);
  // A null logger is accepted; the two refusals above come from the time base, which needs both
  // parts nonzero.
  ASSERT_EQ(frame_rate_processor_create(&p, nullptr, 30, AVRational{1, 1000}, 0), 0);
  EXPECT_EQ(frame_rate_processor_push(p, nullptr), CARVO_EINVAL);
  EXPECT_EQ(frame_rate_processor_pull(p, &out, nullptr), CARVO_EAGAIN);
  frame_rate_processor_destroy(&p);
}

TEST(FrameRateProcessor, ReplacedCoverIsReleased) {
  frame_rate_processor* p = nullptr;
  ASSERT_EQ(frame_rate_processor_create(&p, nullptr, 30, AVRational{1, 1000}, 0), 0);
  zv_media_frame* first = small_frame(0, 1);
  // set_cover takes over one reference. The extra one keeps the frame alive, so its count can be
  // read after the replacement.
  zv_media_frame_ref(first);
  EXPECT_EQ(frame_rate_processor_set_cover(p, first), 0);
  EXPECT_EQ(frame_rate_processor_set_cover(p, small_frame(0, 2)), 0);
  EXPECT_EQ(zv_media_frame_refcount(first), 1);
  zv_media_frame_unref(first);
  frame_rate_processor_destroy(&p);  // the second cover, never queued, is released here
}

TEST(FrameRateProcessor, GapFillCopyHasItsOwnPicture) {
  frame_rate_processor* p = nullptr;
  ASSERT_EQ(frame_rate_processor_create(&p, nullptr, 25, AVRational{1, 1000}, 0), 0);
  // With the minimum at 0 and the only frame at 80, output has to begin at 0, so the first frame
  // out is a copy with a new stamp.
  frame_rate_processor_set_sync_pts_min(p, 0, AVRational{1, 1000});
  zv_media_frame* f = small_frame(80, 7);
  ASSERT_EQ(frame_rate_processor_push(p, f), 0);
  EXPECT_EQ(f->timestamp, 80) << "the pushed frame keeps its stamp";
  zv_media_frame* out = nullptr;
  ASSERT_EQ(frame_rate_processor_pull(p, &out, nullptr), 0);
  // One frame object cannot carry both stamps, 0 for the fill and 80 for the original.
  EXPECT_NE(out, f);
  EXPECT_EQ(out->timestamp, 0);
  EXPECT_EQ(out->value, 7u);
  zv_frame_buffer view;
  ASSERT_EQ(zv_media_frame_map(out, &view, ZV_FRAME_MAP_READ), 0);
  EXPECT_EQ(view.data[0][0], 7);
  zv_media_frame_unmap(out, ZV_FRAME_MAP_READ);
  zv_media_frame_unref(out);
  zv_media_frame_unref(f);
  // Only the first output was pulled, so the processor still holds frames that it has to release
  // here.
  frame_rate_processor_destroy(&p);
}

TEST(FrameRateProcessor, FfmpegFramesAreClonedOnTheSameGrid) {
  frame_rate_processor* p = nullptr;
  // The last argument 1 makes the processor work on AVFrame pointers, passed through the
  // zv_media_frame type by a cast. Such frames are freed with av_frame_free, not with
  // zv_media_frame_unref.
  ASSERT_EQ(frame_rate_processor_create(&p, nullptr, 30, AVRational{1, 1000}, 1), 0);
  std::vector<int64_t> got;
  for (int64_t ts : {0, 100}) {
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_YUV420P;
    f->width = 16;
    f->height = 16;
    ASSERT_EQ(av_frame_get_buffer(f, 32), 0);
    f->pts = ts;
    f->pict_type = AV_PICTURE_TYPE_I;
    ASSERT_EQ(frame_rate_processor_push(p, reinterpret_cast<zv_media_frame*>(f)), 0);
    // The processor keeps a clone, so the test frees its own frame before pulling.
    av_frame_free(&f);
    zv_media_frame* out = nullptr;
    while (frame_rate_processor_pull(p, &out, nullptr) == 0) {
      auto* o = reinterpret_cast<AVFrame*>(out);
      got.push_back(o->pts);
      EXPECT_EQ(o->pkt_dts, o->pts);
      EXPECT_EQ(o->pict_type, AV_PICTURE_TYPE_NONE);
      av_frame_free(&o);
    }
  }
  // The first push gives 0; the second first fills the gap with 33 and 66, then gives 100, as in
  // the first row of the table.
  EXPECT_EQ(got, (std::vector<int64_t>{0, 33, 66, 100}));
  frame_rate_processor_destroy(&p);
}

}  // namespace
