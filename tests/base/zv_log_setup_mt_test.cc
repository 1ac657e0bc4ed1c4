// The set-up base log under load: many writers, one worker, nothing lost.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/zv_log.h"
#include "base/zv_log_setup.h"
#include "base/zv_variant.h"
#include "support/test_util.h"

namespace {

void burst(const std::string& file, const char* mode, bool cleanup_while_writing) {
  zv_variant* p = zv_variant_new_dict();
  zv_variant_dict_set_string(p, "log-path", file.c_str());
  if (mode) zv_variant_dict_set_bool(p, mode, true);
  ASSERT_EQ(zv_log_setup(p), 0);
  zv_variant_unref(p);
  constexpr int kThreads = 8;
  constexpr int kLines = 12500;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; t++)
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; i++) ZV_LOGI("w%d n%d", t, i);
    });
  if (cleanup_while_writing) {
    // Lines written after the clean-up go to standard output; none may crash or vanish
    // from the file once queued.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(zv_log_cleanup(), 0);
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(zv_log_cleanup(), 0);

  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "[zelvik new process]");
  std::vector<std::set<int>> seen(kThreads);
  std::vector<int> last(kThreads, -1);
  size_t count = 0;
  while (std::getline(in, line)) {
    const size_t at = line.rfind("|w");
    ASSERT_NE(at, std::string::npos) << line;
    int t = -1, n = -1;
    ASSERT_EQ(sscanf(line.c_str() + at, "|w%d n%d", &t, &n), 2) << line;
    // Each writer's lines stay in its order.
    EXPECT_GT(n, last[t]);
    last[t] = n;
    seen[t].insert(n);
    count++;
  }
  if (!cleanup_while_writing) {
    EXPECT_EQ(count, static_cast<size_t>(kThreads) * kLines);
    for (auto& s : seen) EXPECT_EQ(s.size(), static_cast<size_t>(kLines));
  }
}

class BaseLogConcurrency : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { zv_log_set_level(ZV_LOG_INFO); }
  void TearDown() override { zv_log_cleanup(); }
  carvo_test::TempDir dir;
};

TEST_P(BaseLogConcurrency, BurstFromEightThreadsLosesNothing) {
  burst(dir.file("burst.log"), GetParam()[0] ? GetParam() : nullptr, false);
}

TEST_P(BaseLogConcurrency, CleanupDuringABurstIsSafe) {
  // Standard output would take the late lines: keep the test's own output small.
  testing::internal::CaptureStdout();
  burst(dir.file("late.log"), GetParam()[0] ? GetParam() : nullptr, true);
  testing::internal::GetCapturedStdout();
}

INSTANTIATE_TEST_SUITE_P(Modes, BaseLogConcurrency, ::testing::Values("", "log-mmap", "log-mmap-direct"),
                         [](const auto& info) {
                           std::string n = info.param[0] ? info.param : "stream";
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

}  // namespace
