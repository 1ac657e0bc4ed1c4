// Frame pools: reuse, overflow frames, the pool's life after its creator lets go, and
// reconfiguration.
#include <gtest/gtest.h>

#include <string.h>

#include "base/zv_errors.h"
#include "base/zv_variant.h"
#include "media/zv_audio_frame.h"
#include "media/zv_data_frame.h"
#include "media/zv_media_frame_pool.h"
#include "media/zv_video_frame.h"
#include "support/base_log_capture.h"
#include "support/counting_allocator.h"
#include "support/failing_allocator.h"
#include "support/frame_util.h"

using namespace carvo_test;

namespace {

// Reads the counters in one call so that a test can compare several from the same moment. A failed
// call is reported but does not stop the test.
zv_media_frame_pool_stats stats(zv_media_frame_pool* p) {
  zv_media_frame_pool_stats s{};
  EXPECT_EQ(zv_media_frame_pool_get_stats(p, &s), ZV_OK);
  return s;
}

TEST(FramePool, CapacityTwoThreeGetsGivesTwoPooledAndOneOverflow) {
  CountingAllocator alloc;
  zv_media_frame_pool* p = zv_video_frame_pool_create(2, video_desc(ZV_PIX_FMT_I420, 64, 32), 0);
  ASSERT_NE(p, nullptr);
  zv_media_frame* a = zv_media_frame_pool_get(p);
  zv_media_frame* b = zv_media_frame_pool_get(p);
  zv_media_frame* c = zv_media_frame_pool_get(p);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(zv_media_frame_pool_of(a), p);
  EXPECT_EQ(zv_media_frame_pool_of(b), p);
  EXPECT_EQ(zv_media_frame_pool_of(c), nullptr);  // overflow
  EXPECT_NE(a, b);
  zv_media_frame_pool_stats s = stats(p);
  EXPECT_EQ(s.alive, 2u);
  EXPECT_EQ(s.free_count, 0u);
  EXPECT_EQ(s.refcount, 3);  // creator + two pooled frames; the overflow frame holds none

  zv_media_frame_unref(a);
  zv_media_frame_unref(b);
  // Taken after a and b went back, so that only the end of c can change it. Both kinds of block
  // are added up, so it does not matter which kind the frame used.
  const long live_before_c = alloc.live() + alloc.aligned_live();
  zv_media_frame_unref(c);
  EXPECT_LT(alloc.live() + alloc.aligned_live(), live_before_c);  // overflow frame destroyed
  s = stats(p);
  EXPECT_EQ(s.alive, 2u);
  // Returning the two pooled frames moved them to the free list without destroying them: alive
  // stays 2, while the pool's references fall from 3 to the creator's 1.
  EXPECT_EQ(s.free_count, 2u);
  EXPECT_EQ(s.refcount, 1);

  // Last returned, first handed out.
  zv_media_frame* again = zv_media_frame_pool_get(p);
  // a was returned before b, so b is on top of the free list.
  EXPECT_EQ(again, b);
  // A reused frame starts again with exactly one reference, so the single unref below returns it.
  EXPECT_EQ(zv_media_frame_refcount(again), 1);
  zv_media_frame_unref(again);
  // With no frame outside, the creator's release is the last reference and must free the pool and
  // both idle frames.
  zv_media_frame_pool_release(p);
  EXPECT_EQ(alloc.live(), 0);
  EXPECT_EQ(alloc.aligned_live(), 0);
}

TEST(FramePool, ReleasedPoolLivesUntilItsLastFrameReturns) {
  CountingAllocator alloc;
  zv_media_frame_pool* p = zv_video_frame_pool_create(4, video_desc(ZV_PIX_FMT_NV12, 32, 16), 0);
  zv_media_frame* a = zv_media_frame_pool_get(p);
  zv_media_frame* b = zv_media_frame_pool_get(p);
  // Leaves the pool in a mixed state for the release: b idle inside it, a still in use.
  zv_media_frame_unref(b);  // one in the free list
  zv_media_frame_pool_release(p);
  EXPECT_EQ(zv_media_frame_pool_get(p), nullptr);  // closed, still alive through a
  zv_frame_buffer v;
  ASSERT_EQ(zv_media_frame_map(a, &v, ZV_FRAME_MAP_WRITE), ZV_OK);
  // A frame in use keeps its pixels after the pool is closed; 32 bytes is one luma row of this
  // picture.
  memset(v.data[0], 7, 32);
  zv_media_frame_unmap(a, ZV_FRAME_MAP_WRITE);
  EXPECT_GT(alloc.live(), 0);
  zv_media_frame_unref(a);  // frees the frame list and the pool
  EXPECT_EQ(alloc.live(), 0);
  EXPECT_EQ(alloc.aligned_live(), 0);
}

TEST(FramePool, ReturningFrameLosesTimestampAndAttachmentsButKeepsLabel) {
  // A capacity of 1 makes the next get hand out the same frame, so what was reset and what was
  // kept can be seen on it.
  zv_media_frame_pool* p = zv_video_frame_pool_create(1, video_desc(ZV_PIX_FMT_I420, 16, 16), 0);
  zv_media_frame* f = zv_media_frame_pool_get(p);
  f->timestamp = 1234;
  ASSERT_EQ(zv_media_frame_set_label(f, "cam"), ZV_OK);
  zv_variant* v = zv_variant_new_int32(5);
  ASSERT_EQ(zv_media_frame_set_attach(f, "k", v), ZV_OK);
  // The frame keeps what it needs of the value, so the test drops its own reference straight away.
  zv_variant_unref(v);
  zv_media_frame_unref(f);
  zv_media_frame* g = zv_media_frame_pool_get(p);
  // Fatal, because the checks below say nothing about recycling if this is a different frame.
  ASSERT_EQ(g, f);
  EXPECT_EQ(g->timestamp, 0);
  EXPECT_EQ(g->attachments, nullptr);
  ASSERT_NE(g->label, nullptr);
  EXPECT_STREQ(g->label, "cam");
  zv_media_frame_unref(g);
  zv_media_frame_pool_release(p);
}

TEST(FramePool, TransparentDescriptorOnFormatWithoutAlphaStillReusesFrames) {
  // The pool keeps the derived ext_alpha, so its frames fit it when they come back.
  zv_video_frame_desc d = video_desc(ZV_PIX_FMT_I420, 32, 32);
  d.transparent = 1;
  zv_media_frame_pool* p = zv_video_frame_pool_create(1, d, 0);
  zv_media_frame* f = zv_media_frame_pool_get(p);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->desc.video.ext_alpha, 1);
  zv_media_frame_unref(f);
  // A count of 1 shows that the frame was taken back; one that did not match the pool's descriptor
  // would have been destroyed instead.
  EXPECT_EQ(stats(p).free_count, 1u);
  EXPECT_EQ(zv_media_frame_pool_get(p), f);
  zv_media_frame_unref(f);
  zv_media_frame_pool_release(p);
}

TEST(FramePool, ReconfigureCompatibleKeepsPoolAndNewFramesCarryNewMatrix) {
  zv_media_frame_pool* p = zv_video_frame_pool_create(2, video_desc(ZV_PIX_FMT_I420, 1280, 720), 0);
  zv_media_frame* out = zv_media_frame_pool_get(p);
  zv_media_frame* back = zv_media_frame_pool_get(p);
  // One frame stays in use and one is idle, so the reconfiguration meets both states.
  zv_media_frame_unref(back);
  const int32_t old_matrix = zv_video_frame_get_color_matrix(out);
  // Picks a matrix that differs from the current one whatever the default is: 1 becomes 6,
  // anything else becomes 1.
  const zv_pixel_format bt709 =
      zv_pixel_format_set_color_matrix(ZV_PIX_FMT_I420, old_matrix == 1 ? 6 : 1);
  EXPECT_EQ(zv_video_frame_pool_reconfigure(p, video_desc(bt709, 1280, 720)), p);
  zv_media_frame* next = zv_media_frame_pool_get(p);
  // The idle frame is reused and updated when handed out; no new frame is made for the new matrix.
  EXPECT_EQ(next, back);
  EXPECT_EQ(zv_video_frame_get_color_matrix(next), (int32_t)zv_pixel_format_get_color_matrix(bt709));
  // A frame already in use keeps the matrix it was given, since its pixels were meant for that
  // one.
  EXPECT_EQ(zv_video_frame_get_color_matrix(out), old_matrix);
  zv_media_frame_unref(out);
  zv_media_frame_unref(next);
  zv_media_frame_pool_release(p);
}

TEST(FramePool, ReconfigureToOtherSizeGivesNewPoolAndOldFramesAreDestroyed) {
  CountingAllocator alloc;
  zv_media_frame_pool* p = zv_video_frame_pool_create(2, video_desc(ZV_PIX_FMT_I420, 64, 36), 0);
  zv_media_frame* old = zv_media_frame_pool_get(p);
  // The call takes over the creator's reference to p, so the test releases only q afterwards. The
  // old pool lives on until its frame comes back.
  zv_media_frame_pool* q = zv_video_frame_pool_reconfigure(p, video_desc(ZV_PIX_FMT_I420, 96, 54));
  ASSERT_NE(q, nullptr);
  EXPECT_NE(q, p);
  zv_media_frame* fresh = zv_media_frame_pool_get(q);
  EXPECT_EQ(fresh->desc.video.width, 96u);
  zv_media_frame_unref(old);  // frees the old pool with it
  zv_media_frame_unref(fresh);
  // Only fresh went back to q; old has the wrong size and belonged to p.
  EXPECT_EQ(stats(q).free_count, 1u);
  zv_media_frame_pool_release(q);
  EXPECT_EQ(alloc.live(), 0);
  EXPECT_EQ(alloc.aligned_live(), 0);
}

TEST(FramePool, AudioAndDataPools) {
  zv_audio_frame_desc a{};
  a.format = ZV_SAMPLE_FMT_S16;
  a.num_channels = 2;
  a.num_samples = 1024;
  a.sample_rate = 48000;
  // A last argument of 2 is refused for audio, while 0 below gives a pool.
  EXPECT_EQ(zv_audio_frame_pool_create(2, a, 2), nullptr);
  zv_media_frame_pool* p = zv_audio_frame_pool_create(2, a, 0);
  ASSERT_NE(p, nullptr);
  // An equal descriptor gives the same pool back, still holding its one creator reference.
  EXPECT_EQ(zv_audio_frame_pool_reconfigure(p, a), p);
  zv_media_frame* f = zv_media_frame_pool_get(p);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->type, (uint32_t)ZV_MEDIA_TYPE_AUDIO);
  zv_media_frame_unref(f);
  zv_audio_frame_desc b = a;
  b.sample_rate = 44100;
  // The sample rate alone differs. As p is given up by this call, only q is released below.
  zv_media_frame_pool* q = zv_audio_frame_pool_reconfigure(p, b);
  ASSERT_NE(q, nullptr);  // the old pool is freed, so its address may come back
  zv_media_frame* g = zv_media_frame_pool_get(q);
  EXPECT_EQ(g->desc.audio.sample_rate, 44100u);
  zv_media_frame_unref(g);
  zv_media_frame_pool_release(q);

  zv_media_frame_pool* d = zv_data_frame_pool_create(1, 0);
  zv_media_frame* df = zv_media_frame_pool_get(d);
  ASSERT_NE(zv_data_frame_get_variant(df), nullptr);
  zv_media_frame_unref(df);
  // With a capacity of 1, getting df again shows that data frames are recycled like the others.
  EXPECT_EQ(zv_media_frame_pool_get(d), df);
  zv_media_frame_unref(df);
  zv_media_frame_pool_release(d);
}

TEST(FramePool, FailedAllocationLogsAndLeavesCountersAlone) {
  BaseLogCapture log;
  // Created before the allocator starts to fail, since the pool needs memory of its own.
  zv_media_frame_pool* p = zv_video_frame_pool_create(2, video_desc(ZV_PIX_FMT_I420, 64, 64), 0);
  {
    // The inner scope ends the failures, so that the later get can succeed.
    FailingAllocator fail;
    fail.fail_all();
    EXPECT_EQ(zv_media_frame_pool_get(p), nullptr);
  }
  EXPECT_TRUE(log.contains("alloc media frame failed"));
  zv_media_frame_pool_stats s = stats(p);
  // The failed get must undo its counting: a raised alive would cost the pool a slot for good, and
  // a raised refcount would keep it from ever being freed.
  EXPECT_EQ(s.alive, 0u);
  EXPECT_EQ(s.refcount, 1);
  zv_media_frame* f = zv_media_frame_pool_get(p);
  EXPECT_NE(f, nullptr);
  zv_media_frame_unref(f);
  zv_media_frame_pool_release(p);
  // A null pool is accepted by all of these calls: the release does nothing and the others return
  // null.
  EXPECT_EQ(zv_media_frame_pool_get(nullptr), nullptr);
  zv_media_frame_pool_release(nullptr);
  EXPECT_EQ(zv_video_frame_pool_reconfigure(nullptr, video_desc(ZV_PIX_FMT_I420, 2, 2)), nullptr);
  EXPECT_EQ(zv_video_frame_pool_create_hw(nullptr, 2, video_desc(ZV_PIX_FMT_I420, 2, 2)), nullptr);
}

}  // namespace
