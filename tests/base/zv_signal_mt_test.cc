#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/zv_signal.h"

namespace {

std::atomic<long> g_calls{0};

int32_t count_slot(void*, void*) {
  g_calls++;
  return 0;
}

// A locked signal serialises its emits with connects and disconnects from other threads.
TEST(SignalConcurrency, LockedSignalTakesConnectsWhileOthersEmit) {
  zv_signal* s = zv_signal_create_locked("mt", nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  static int ctx[4];
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        zv_signal_connect(s, count_slot, &ctx[t]);
        zv_signal_disconnect(s, count_slot, &ctx[t]);
      }
      zv_signal_connect(s, count_slot, &ctx[t]);
    });
  }
  std::vector<std::thread> emitters;
  std::atomic<long> bad{0};
  for (int t = 0; t < 4; ++t) {
    emitters.emplace_back([&] {
      while (!stop.load()) {
        const int32_t r = zv_signal_emit(s, nullptr);
        // Another thread's emit holds the lock meanwhile, so -1 never shows here.
        if (r != 0) bad++;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  stop = true;
  for (std::thread& th : emitters) th.join();
  EXPECT_EQ(bad.load(), 0);
  g_calls = 0;
  EXPECT_EQ(zv_signal_emit(s, nullptr), 0);
  EXPECT_EQ(g_calls.load(), 4);  // each thread's last connect stayed
  zv_signal_free(s);
}

}  // namespace
