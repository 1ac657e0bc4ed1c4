#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "codec/media_codec_attach_data.h"
#include "support/counting_allocator.h"

namespace {

// Eight threads draw records and hand them back while the owner lets go of the pool half
// way: the pool must outlive the last record, and every record is freed once.
TEST(AttachPoolConcurrency, EightThreadsGetAndReleaseWhileTheOwnerLetsGo) {
  carvo_test::CountingAllocator counting;
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  media_codec_attach_data_pool* pool = media_codec_attach_data_pool_alloc(6);
  ASSERT_NE(pool, nullptr);
  media_codec_attach_data_pool_set_type(pool, MEDIA_CODEC_ATTACH_VIDEO);
  std::atomic<int> done_half{0};
  std::atomic<bool> released{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread keeps one record across the owner's release so the pool stays alive.
      media_codec_attach_data* held = media_codec_attach_data_pool_get(pool, 32);
      for (int i = 0; i < kRounds; ++i) {
        if (i == kRounds / 2) {
          done_half++;
          while (!released.load()) std::this_thread::yield();
        }
        media_codec_attach_data* r = released.load() ? nullptr : media_codec_attach_data_pool_get(pool, 32 + (i % 3) * 64);
        if (!r) r = media_codec_attach_data_alloc(16);
        r->pts = t * kRounds + i;
        media_codec_attach_data_set_value_int32(r, "i", i);
        media_codec_attach_data* shared = media_codec_attach_data_ref(r);
        media_codec_attach_data_unref(r);
        media_codec_attach_data_unref(shared);
        if (held) media_codec_attach_data_set_value_int32(held, "t", t);
      }
      media_codec_attach_data_unref(held);
    });
  }
  while (done_half.load() < kThreads) std::this_thread::yield();
  media_codec_attach_data_pool_free(pool);
  released = true;
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(counting.live(), 0);
}

// Records travel between threads: one thread makes and fills them, another reads and
// releases them, as a codec's output thread does.
TEST(AttachPoolConcurrency, RecordsCrossThreads) {
  carvo_test::CountingAllocator counting;
  media_codec_attach_data_pool* pool = media_codec_attach_data_pool_alloc(4);
  std::vector<media_codec_attach_data*> slots(512, nullptr);
  std::atomic<int> produced{0};
  std::thread producer([&] {
    for (size_t i = 0; i < slots.size(); ++i) {
      media_codec_attach_data* r = media_codec_attach_data_pool_get(pool, 0);
      r->index = static_cast<uint32_t>(i);
      media_codec_attach_data_set_value_uint32(r, "n", static_cast<uint32_t>(i));
      std::atomic_ref<media_codec_attach_data*>(slots[i]).store(r, std::memory_order_release);
      produced++;
    }
  });
  size_t bad = 0;
  for (size_t i = 0; i < slots.size(); ++i) {
    media_codec_attach_data* r = nullptr;
    while (!(r = std::atomic_ref<media_codec_attach_data*>(slots[i]).load(std::memory_order_acquire))) {
      std::this_thread::yield();
    }
    if (media_codec_attach_data_get_value_uint32(r, "n", 9999) != i || r->index != i) ++bad;
    media_codec_attach_data_unref(r);
  }
  producer.join();
  EXPECT_EQ(bad, 0u);
  media_codec_attach_data_pool_free(pool);
  EXPECT_EQ(counting.live(), 0);
}

}  // namespace
