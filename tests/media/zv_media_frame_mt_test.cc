// Frames shared between threads: readers and a writer mapping the same frames, mappings
// released on another thread than the one that made them, and concurrent references.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/zv_errors.h"
#include "media/zv_frame_lock.h"
#include "media/zv_video_frame.h"
#include "support/counting_allocator.h"
#include "support/frame_util.h"

using namespace carvo_test;

namespace {

// 64 x 32 gives 2048 luma bytes, enough for a write done byte by byte to overlap with a reader if
// the lock let it.
constexpr uint32_t kW = 64, kH = 32;

// The writer fills a whole picture with one value, so a reader only has to compare each pixel with
// the first: two values in one picture mean that a read overlapped a write.
TEST(ConcurrFrame, EightReadersAndOneWriterNeverSeeATornPicture) {
  CountingAllocator alloc;
  constexpr int kFrames = 3, kReaders = 8, kRounds = 400;
  std::vector<zv_media_frame*> frames;
  for (int i = 0; i < kFrames; ++i) frames.push_back(zv_video_frame_alloc(i420_desc(kW, kH), nullptr));
  for (zv_media_frame* f : frames) {
    zv_frame_buffer v;
    ASSERT_EQ(zv_media_frame_map(f, &v, ZV_FRAME_MAP_WRITE), 0);
    // Gives every frame a uniform picture before the threads start, since a reader may get to it
    // before the writer does.
    memset(v.data[0], 0, kW * kH);
    zv_media_frame_unmap(f, ZV_FRAME_MAP_WRITE);
  }
  std::atomic<int> torn{0}, errors{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    std::vector<zv_media_frame*> mine;
    // The reference is taken here and not inside the thread, because the creator drops its own
    // below, perhaps before the thread has begun to run.
    for (zv_media_frame* f : frames) mine.push_back(zv_media_frame_ref(f));
    threads.emplace_back([mine, r, &torn, &errors] {
      for (int i = 0; i < kRounds; ++i) {
        // The offset r spreads the readers out: in round 0, reader 0 takes frame 0, reader 1 frame
        // 1 and reader 3 frame 0 again.
        zv_media_frame* f = mine[(i + r) % mine.size()];
        zv_frame_buffer v;
        if (zv_video_frame_map_cropped(f, &v, ZV_FRAME_MAP_READ) != 0) {
          // Threads count failures in atomics, and the main thread checks the sums after the
          // joins.
          errors++;
          continue;
        }
        const uint8_t first = v.data[0][0];
        for (uint32_t y = 0; y < kH; ++y)
          for (uint32_t x = 0; x < kW; ++x)
            if (v.data[0][y * v.linesize[0] + x] != first) torn++;
        if (zv_video_frame_unmap(f, ZV_FRAME_MAP_READ) != 0) errors++;
      }
      for (zv_media_frame* f : mine) zv_media_frame_unref(f);
    });
  }
  {
    std::vector<zv_media_frame*> mine;
    for (zv_media_frame* f : frames) mine.push_back(zv_media_frame_ref(f));
    threads.emplace_back([mine, &errors] {
      for (int i = 0; i < kRounds; ++i) {
        // The writer walks the frames in turn. Round i writes i + 1 cut to 8 bits, so round 254
        // writes 255 and round 255 writes 0; neighbouring rounds always differ.
        zv_media_frame* f = mine[i % mine.size()];
        zv_frame_buffer v;
        if (zv_media_frame_map(f, &v, ZV_FRAME_MAP_READ | ZV_FRAME_MAP_WRITE) != 0) {
          errors++;
          continue;
        }
        // Byte by byte so that an unguarded reader would catch a half-written picture.
        for (uint32_t j = 0; j < kW * kH; ++j) v.data[0][j] = static_cast<uint8_t>(i + 1);
        // The unmap gets the same flags as the map, so that the matching kind of lock is released.
        if (zv_media_frame_unmap(f, ZV_FRAME_MAP_READ | ZV_FRAME_MAP_WRITE) != 0) errors++;
        zv_media_frame_set_label(f, (i & 1) ? "odd" : "even");  // locked writes between maps
      }
      for (zv_media_frame* f : mine) zv_media_frame_unref(f);
    });
  }
  // The creator lets go first: the last thread to finish frees each frame.
  for (zv_media_frame* f : frames) zv_media_frame_unref(f);
  // The joins come before the checks: the threads use torn and errors by reference, and the last
  // frame references are dropped inside them.
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(alloc.live(), 0);
  EXPECT_EQ(alloc.aligned_live(), 0);
}

TEST(ConcurrFrame, WriteMappingHoldsOffOtherThreadsUntilUnmapped) {
  CountingAllocator alloc;
  zv_media_frame* f = zv_video_frame_alloc(i420_desc(kW, kH), nullptr);
  zv_frame_buffer v;
  ASSERT_EQ(zv_media_frame_map(f, &v, ZV_FRAME_MAP_WRITE), 0);
  std::atomic<bool> reader_in{false};
  std::thread reader([&] {
    // The try calls report ZV_EBUSY at once instead of waiting, for reading as well as for
    // writing, because the main thread holds the write mapping.
    EXPECT_EQ(zv_frame_lock_tryrdlock(f->lock), ZV_EBUSY);
    EXPECT_EQ(zv_frame_lock_trywrlock(f->lock), ZV_EBUSY);
    zv_frame_buffer r;
    EXPECT_EQ(zv_media_frame_map(f, &r, ZV_FRAME_MAP_READ), 0);  // waits for the unmap
    reader_in = true;
    EXPECT_EQ(r.data[0][0], 0x5A);
    zv_media_frame_unmap(f, ZV_FRAME_MAP_READ);
  });
  // Gives the reader time to get through both try calls and block in its map.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(reader_in.load());
  // Written while the mapping is still held; the reader must find this value once it gets in.
  v.data[0][0] = 0x5A;
  ASSERT_EQ(zv_media_frame_unmap(f, ZV_FRAME_MAP_WRITE), 0);
  reader.join();
  EXPECT_TRUE(reader_in.load());
  zv_media_frame_unref(f);
  EXPECT_EQ(alloc.live(), 0);
}

// Some read-write locks must be released by the thread that took them. A frame's lock must not
// depend on that, since a mapping may be handed to another thread.
TEST(ConcurrFrame, MappingMadeOnOneThreadIsReleasedOnAnother) {
  CountingAllocator alloc;
  zv_media_frame* f = zv_video_frame_alloc(i420_desc(kW, kH), nullptr);
  for (uint32_t flags : {ZV_FRAME_MAP_READ, ZV_FRAME_MAP_READ | ZV_FRAME_MAP_WRITE}) {
    for (int i = 0; i < 50; ++i) {
      zv_frame_buffer v;
      std::thread mapper([&] { ASSERT_EQ(zv_media_frame_map(f, &v, flags), 0); });
      // Joining before the next thread starts keeps the two from overlapping, so only the change
      // of thread is tested.
      mapper.join();
      std::thread unmapper([&] { EXPECT_EQ(zv_media_frame_unmap(f, flags), 0); });
      unmapper.join();
    }
  }
  // Nothing is left held: a writer gets the lock at once.
  EXPECT_EQ(zv_frame_lock_trywrlock(f->lock), ZV_OK);
  zv_frame_lock_wrunlock(f->lock);
  EXPECT_EQ(zv_media_frame_refcount(f), 1);
  zv_media_frame_unref(f);
  EXPECT_EQ(alloc.live(), 0);
}

TEST(ConcurrFrame, NestedReadOnOneThreadDoesNotDeadlockBehindAWaitingWriter) {
  zv_frame_lock* l = zv_frame_lock_create("media-frame-lock");
  zv_frame_lock_rdlock(l);
  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    zv_frame_lock_wrlock(l);
    writer_in = true;
    zv_frame_lock_wrunlock(l);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));  // let the writer queue up
  zv_frame_lock_rdlock(l);  // readers are preferred: this must not wait for the writer
  EXPECT_FALSE(writer_in.load());
  zv_frame_lock_rdunlock(l);
  // The second unlock matches the nested read; only now is the lock free for the writer.
  zv_frame_lock_rdunlock(l);
  // The writer must be finished with the lock before it is destroyed.
  writer.join();
  EXPECT_TRUE(writer_in.load());
  zv_frame_lock_destroy(l);
}

TEST(ConcurrFrame, ReferencesFromManyThreadsFreeTheFrameOnce) {
  CountingAllocator alloc;
  zv_media_frame* f = zv_video_frame_alloc(i420_desc(16, 16), nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Taken on the main thread for the new one, which drops it as its last act. The count is
    // therefore above 0 whenever a thread runs, even after the creator's unref.
    zv_media_frame_ref(f);
    threads.emplace_back([f] {
      // zv_media_frame_ref returns the frame it was given, so each round is a balanced pair.
      for (int i = 0; i < 1000; ++i) zv_media_frame_unref(zv_media_frame_ref(f));
      zv_media_frame_unref(f);
    });
  }
  zv_media_frame_unref(f);
  for (auto& t : threads) t.join();
  EXPECT_EQ(alloc.live(), 0);
  EXPECT_EQ(alloc.aligned_live(), 0);
}

}  // namespace
