// The host's main-thread dispatcher: functions posted from many threads run where the
// host pumps, and the thread checks from a worker and from the main thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/zv_process.h"
#include "support/base_log_capture.h"

namespace {
std::atomic<int> g_runs{0};
std::atomic<uint32_t> g_ran_on{0};
intptr_t count_run(void* window, uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  EXPECT_EQ(msg, (uint32_t)ZV_APP_MSG_RUN);
  EXPECT_EQ(lparam, (intptr_t)&count_run);
  g_runs++;
  g_ran_on = (uint32_t)gettid();
  return 7;
}
}  // namespace

TEST(ProcessAppThreadConcurrency, PostedFunctionsRunWhereTheHostPumps) {
  // Before set-up there is nowhere to post to.
  zv_run_in_app_thread(&count_run);
  EXPECT_EQ(zv_app_thread_pump(0), -110);

  // Only the main thread may make the dispatcher.
  int rc = 0;
  {
    carvo_test::BaseLogCapture log;
    std::thread([&rc] { rc = zv_app_thread_setup(1); }).join();
    EXPECT_TRUE(log.contains("main tid"));
  }
  EXPECT_EQ(rc, -120);
  ASSERT_EQ(zv_app_thread_setup(1), 0);
  EXPECT_TRUE(zv_in_app_thread());

  g_runs = 0;
  std::vector<std::thread> posters;
  for (int i = 0; i < 4; i++) {
    posters.emplace_back([] {
      for (int j = 0; j < 25; j++) zv_run_in_app_thread(&count_run);
    });
  }
  int pumped_elsewhere = 0;
  std::thread([&pumped_elsewhere] { pumped_elsewhere = zv_app_thread_pump(0); }).join();
  EXPECT_EQ(pumped_elsewhere, -120);
  for (auto& t : posters) t.join();
  int ran = 0;
  while (ran < 100) {
    int n = zv_app_thread_pump(1000);
    ASSERT_GT(n, 0);
    ran += n;
  }
  EXPECT_EQ(ran, 100);
  EXPECT_EQ(g_runs.load(), 100);
  EXPECT_EQ(g_ran_on.load(), (uint32_t)gettid());
  EXPECT_EQ(zv_app_thread_pump(0), 0);  // nothing left

  // Other messages pass by without calling anything.
  EXPECT_EQ(zv_app_msg_wndproc(nullptr, 1, 0, (intptr_t)&count_run), 0);
  EXPECT_EQ(zv_app_msg_wndproc(nullptr, ZV_APP_MSG_RUN, 0, 0), 0);
  EXPECT_EQ(g_runs.load(), 100);

  // Posted but unpumped work goes with the clean-up.
  zv_run_in_app_thread(&count_run);
  EXPECT_EQ(zv_app_thread_cleanup(), 0);
  EXPECT_FALSE(zv_in_app_thread());
  EXPECT_EQ(zv_app_thread_pump(0), -110);
  EXPECT_EQ(g_runs.load(), 100);
}

TEST(ProcessAppThreadConcurrency, ThreadChecks) {
  ASSERT_EQ(zv_app_thread_setup(0), 0);  // records only
  bool worker_in_worker = false, worker_in_app = true, worker_check[4] = {};
  std::thread([&] {
    zv_set_worker_thread();
    worker_in_worker = zv_in_worker_thread();
    worker_in_app = zv_in_app_thread();
    for (uint32_t f = 0; f < 4; f++) worker_check[f] = zv_thread_check(f);
  }).join();
  EXPECT_TRUE(worker_in_worker);
  EXPECT_FALSE(worker_in_app);
  const bool want_worker[4] = {false, false, true, true};
  const bool want_app[4] = {false, true, false, true};
  for (uint32_t f = 0; f < 4; f++) {
    EXPECT_EQ(worker_check[f], want_worker[f]) << f;
    EXPECT_EQ(zv_thread_check(f), want_app[f]) << f;
  }
  EXPECT_FALSE(zv_in_worker_thread());
  zv_app_thread_cleanup();
  EXPECT_FALSE(zv_thread_check(1));
}

