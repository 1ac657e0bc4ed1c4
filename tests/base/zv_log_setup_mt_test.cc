// The set-up base log under load: many writers, one worker, nothing lost.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/zv_errors.h"
#include "base/zv_log.h"
#include "base/zv_log_setup.h"
#include "base/zv_variant.h"
#include "support/test_util.h"

namespace {

constexpr int kThreads = 8;
constexpr int kLines = 12500;

// The numbers of each writer's lines ("... w<t> n<i>"), in the order found; false (with a
// failure) on a file line that is not one. Other standard-output lines are skipped.
bool collect(const std::string& text, bool from_file, std::vector<std::vector<int>>* seen) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // File lines carry the prefix ending in "|"; standard output gets the bare message.
    const size_t at = from_file ? line.rfind("|w") : (line.rfind('w', 0) == 0 ? 0 : std::string::npos);
    int t = -1, n = -1;
    const bool ok = at != std::string::npos &&
                    sscanf(line.c_str() + at + (from_file ? 1 : 0), "w%d n%d", &t, &n) == 2 && t >= 0 &&
                    t < kThreads;
    if (ok) {
      (*seen)[t].push_back(n);
    } else if (from_file) {
      ADD_FAILURE() << "not a writer line in the file: " << line;
      return false;
    }
  }
  return true;
}

void burst(const std::string& file, const char* mode, bool cleanup_while_writing) {
  zv_variant* p = zv_variant_new_dict();
  zv_variant_dict_set_string(p, "log-path", file.c_str());
  if (mode) zv_variant_dict_set_bool(p, mode, true);
  ASSERT_EQ(zv_log_setup(p), 0);
  zv_variant_unref(p);
  // Lines written after a clean-up go to standard output: keep them out of the test's own
  // output, and out of the way of its failure messages (so the capture ends before the checks).
  testing::internal::CaptureStdout();
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; t++)
    writers.emplace_back([t, &written] {
      for (int i = 0; i < kLines; i++) {
        ZV_LOGI("w%d n%d", t, i);
        written.fetch_add(1, std::memory_order_relaxed);
      }
    });
  int mid_cleanup = ZV_OK;
  if (cleanup_while_writing) {
    // Clean up once the burst is under way (thread start-up alone can outlast any fixed
    // delay on a loaded machine), with most lines still to come.
    while (written.load(std::memory_order_relaxed) < kThreads * 50) std::this_thread::yield();
    mid_cleanup = zv_log_cleanup();
  }
  for (auto& w : writers) w.join();
  const int last_cleanup = zv_log_cleanup();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(mid_cleanup, ZV_OK);
  EXPECT_EQ(last_cleanup, ZV_OK);

  std::ifstream in(file);
  std::string header;
  std::getline(in, header);
  EXPECT_EQ(header, "[zelvik new process]");
  std::stringstream rest;
  rest << in.rdbuf();
  std::vector<std::vector<int>> in_file(kThreads), on_stdout(kThreads);
  ASSERT_TRUE(collect(rest.str(), true, &in_file));
  ASSERT_TRUE(collect(out, false, &on_stdout));
  // Each writer's lines reach the file up to the clean-up and standard output after it:
  // every line once, in the writer's order, none lost across the switch.
  for (int t = 0; t < kThreads; t++) {
    if (!cleanup_while_writing) {
      EXPECT_TRUE(on_stdout[t].empty()) << "writer " << t;
    }
    std::vector<int> all = in_file[t];
    all.insert(all.end(), on_stdout[t].begin(), on_stdout[t].end());
    size_t i = 0;
    while (i < all.size() && all[i] == static_cast<int>(i)) i++;
    EXPECT_TRUE(i == all.size() && all.size() == static_cast<size_t>(kLines))
        << "writer " << t << ": " << in_file[t].size() << " lines in the file, " << on_stdout[t].size()
        << " on standard output; line " << i << " is "
        << (i < all.size() ? "n" + std::to_string(all[i]) : std::string("missing"));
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
  burst(dir.file("late.log"), GetParam()[0] ? GetParam() : nullptr, true);
}

INSTANTIATE_TEST_SUITE_P(Modes, BaseLogConcurrency, ::testing::Values("", "log-mmap", "log-mmap-direct"),
                         [](const auto& info) {
                           std::string n = info.param[0] ? info.param : "stream";
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

}  // namespace
