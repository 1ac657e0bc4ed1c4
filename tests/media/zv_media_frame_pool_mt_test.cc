// Frame pools under contention: eight threads cycling frames through one pool while its
// creator releases it half way; the pool must be freed by its last frame, with no race,
// no leak and no allocation once every pooled frame exists.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/zv_errors.h"
#include "media/zv_media_frame_pool.h"
#include "media/zv_video_frame.h"
#include "support/counting_allocator.h"

using namespace carvo_test;

namespace {

TEST(ConcurrFramePool, EightThreadsCycleWhileCreatorReleasesHalfWay) {
  constexpr int kThreads = 8;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr int kCycles = 20000;  // the sanitizers slow every cycle tenfold
#else
  constexpr int kCycles = 100000;
#endif
  CountingAllocator alloc;
  zv_video_frame_desc d;
  memset(&d, 0, sizeof(d));
  d.format = ZV_PIX_FMT_I420;
  d.width = 32;
  d.height = 16;
  zv_media_frame_pool* pool = zv_video_frame_pool_create(2 * kThreads, d, 0);
  ASSERT_NE(pool, nullptr);

  // Each thread keeps one frame and cycles one more, so 2 x threads pooled frames are
  // made up front and nothing is allocated afterwards.
  std::vector<zv_media_frame*> held(2 * kThreads);
  for (auto& f : held) f = zv_media_frame_pool_get(pool);
  for (auto* f : held) zv_media_frame_unref(f);
  const long total_warm = alloc.total();

  std::atomic<int> done_half{0};
  std::atomic<long> failures{0};
  std::atomic<bool> released{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      zv_media_frame* keep = zv_media_frame_pool_get(pool);  // outlives the release
      for (int i = 0; i < kCycles; ++i) {
        if (i == kCycles / 2) done_half.fetch_add(1);
        // Once released the pool hands out nothing; the kept frame keeps it alive.
        zv_media_frame* f = zv_media_frame_pool_get(pool);
        if (!f && !released.load()) failures.fetch_add(1);
        if (!f) f = zv_media_frame_ref(keep);
        zv_frame_buffer v;
        if (zv_media_frame_map(f, &v, ZV_FRAME_MAP_WRITE) != ZV_OK) {
          failures.fetch_add(1);
        } else {
          v.data[0][0] = static_cast<uint8_t>(t);
          v.data[0][1] = static_cast<uint8_t>(i);
          if (v.data[0][0] != static_cast<uint8_t>(t)) failures.fetch_add(1);
          zv_media_frame_unmap(f, ZV_FRAME_MAP_WRITE);
        }
        zv_media_frame_unref(f);
      }
      zv_media_frame_unref(keep);
    });
  }
  while (done_half.load() < kThreads) std::this_thread::yield();
  released = true;  // set first: a get that fails from here on is expected
  zv_media_frame_pool_release(pool);
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(alloc.total() - total_warm, 0);  // steady state: no allocation
  EXPECT_EQ(alloc.live(), 0);              // pool and frames freed by the last frame
  EXPECT_EQ(alloc.aligned_live(), 0);
}

}  // namespace
