// CPU usage read from many threads at once.
#include "base/zv_cpu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

// Several pacing workers asking at once never see a torn sample (which would read as a
// false 100 %).
TEST(CpuUsageConcurrency, SharedSamplesStayWhole) {
  std::atomic<uint32_t> max_proc{0}, max_sys{0};
  std::vector<std::thread> ts;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2300);
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&] {
      while (std::chrono::steady_clock::now() < end) {
        uint32_t p = 0, s = 0;
        zv_cpu_usage(&p, &s);
        uint32_t m = max_proc.load();
        while (p > m && !max_proc.compare_exchange_weak(m, p)) {
        }
        m = max_sys.load();
        while (s > m && !max_sys.compare_exchange_weak(m, s)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  for (auto& t : ts) t.join();
  // Eight mostly sleeping threads are far from using every processor.
  EXPECT_LT(max_proc.load(), 10000u);
  EXPECT_LE(max_sys.load(), 10000u);
}

