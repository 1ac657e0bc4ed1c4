// Executor pools: drawing and returning executors, the keepalive retiring idle ones, and
// freeing a pool while its monitor is busy.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "base/zv_log.h"
#include "base/zv_task.h"
#include "base/zv_thread.h"
#include "base/zv_time.h"
#include "support/base_log_capture.h"

namespace {

using namespace std::chrono_literals;

template <typename F>
bool eventually(F f, int ms = 10000) {
  const uint64_t t0 = zv_time_ms();
  while (!f()) {
    if (zv_time_ms() - t0 > static_cast<uint64_t>(ms)) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Threads of this process whose name starts with prefix (names are cut to 15 bytes).
int threads_named(const std::string& prefix) {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.compare(0, prefix.size(), prefix) == 0) n++;
  }
  closedir(d);
  return n;
}

std::atomic<uint32_t> g_ran_on{0};
void note_thread(void*, void*) { g_ran_on = zv_thread_current_id(); }

// Runs one item on the executor and returns the thread it ran on.
uint32_t run_on(zv_task_executor* ex) {
  g_ran_on = 0;
  zv_task* t = zv_task_create("probe", nullptr, zv_task_callback{note_thread, nullptr, nullptr});
  EXPECT_EQ(zv_task_attach(t, ex), 0);
  EXPECT_EQ(zv_task_post(t, nullptr, nullptr), 0);
  EXPECT_TRUE(eventually([] { return g_ran_on.load() != 0; }));
  zv_task_detach(t);
  zv_task_release(t);
  return g_ran_on.load();
}

TEST(TaskPoolConcurrency, ExecutorsAreDrawnReturnedAndReusedFromTheCache) {
  {
    carvo_test::BaseLogCapture log;
    zv_log_set_level(ZV_LOG_VERBOSE);
    zv_task_executor_pool* pool = zv_task_executor_pool_create("p", 0, 10, 2);
    ASSERT_NE(pool, nullptr);
    zv_task_executor* a = task_executor_pool_get(pool);
    zv_task_executor* b = task_executor_pool_get(pool);
    zv_task_executor* c = task_executor_pool_get(pool);
    ASSERT_TRUE(a && b && c);
    EXPECT_STREQ(zv_task_executor_name(a), "p-executor:0");
    EXPECT_STREQ(zv_task_executor_name(b), "p-executor:1");
    EXPECT_STREQ(zv_task_executor_name(c), "p-nexecutor:2");
    EXPECT_EQ(zv_task_executor_pool_allocated(pool), 2u);
    EXPECT_TRUE(log.contains("'p' alloc non recyclable task executor 'p-nexecutor:2'"));
    // Every executor handed out is started and runs work.
    const uint32_t ta = run_on(a);
    EXPECT_NE(ta, 0u);
    EXPECT_NE(run_on(c), 0u);
    // The public stop leaves a pool executor alone: it must keep its worker for reuse.
    EXPECT_EQ(zv_task_executor_stop(a), 0);
    EXPECT_EQ(run_on(a), ta);

    zv_task_executor_release(a);
    zv_task_executor_release(c);  // not recyclable: freed
    zv_task_executor* again = task_executor_pool_get(pool);
    EXPECT_EQ(again, a);
    EXPECT_TRUE(log.contains("'p' get task executor 'p-executor:0' from cache"));
    EXPECT_EQ(run_on(again), ta);  // the same worker thread, asleep in between
    EXPECT_EQ(zv_task_executor_pool_allocated(pool), 2u);

    zv_task_executor_release(again);
    // Released but with b still out: the pool lives on, closed to gets.
    zv_task_executor_pool_release(pool);
    EXPECT_EQ(task_executor_pool_get(pool), nullptr);
    EXPECT_NE(run_on(b), 0u);
    zv_task_executor_release(b);  // the last one back frees the pool
    EXPECT_TRUE(log.contains("'p' task executor pool free"));
    EXPECT_TRUE(log.contains("'p' free 2 executors"));
    zv_log_set_level(ZV_LOG_INFO);
  }
  EXPECT_EQ(threads_named("p-"), 0);
}

TEST(TaskPoolConcurrency, KeepaliveRetiresIdleExecutorsBeyondTheResidentOnes) {
  carvo_test::BaseLogCapture log;
  zv_log_set_level(ZV_LOG_VERBOSE);
  // An inactivity limit of 0 s: every cached executor beyond the resident one is idle
  // enough at the first keepalive (1 s, the shortest period).
  zv_task_executor_pool* pool = zv_task_executor_pool_create("ka", 1, 0, 4);
  zv_task_executor* ex[3];
  for (auto& e : ex) ASSERT_NE(e = task_executor_pool_get(pool), nullptr);
  EXPECT_EQ(zv_task_executor_pool_allocated(pool), 3u);
  EXPECT_TRUE(eventually([] { return threads_named("ka-executor") == 3; }));
  for (auto& e : ex) zv_task_executor_release(e);
  EXPECT_TRUE(log.contains("'ka' monitor task attach to exexutor 'ka-monitor'"));
  ASSERT_TRUE(eventually([&] { return zv_task_executor_pool_allocated(pool) == 1; }));
  EXPECT_TRUE(eventually([&] { return log.contains("'ka' free 2 executors"); }));
  EXPECT_EQ(threads_named("ka-executor"), 1);
  EXPECT_TRUE(log.contains("'ka' time to keep alive"));
  EXPECT_TRUE(log.contains("inactive"));
  // Parameters are fixed once the monitor runs.
  EXPECT_EQ(zv_task_executor_pool_set_params(pool, 2, 0, 5), -3);
  // The resident one is still served from the cache.
  zv_task_executor* kept = task_executor_pool_get(pool);
  ASSERT_NE(kept, nullptr);
  EXPECT_NE(run_on(kept), 0u);
  zv_task_executor_release(kept);
  zv_task_executor_pool_release(pool);
  zv_log_set_level(ZV_LOG_INFO);
  EXPECT_EQ(threads_named("ka-"), 0);
}

// Holds the monitor inside its keepalive until the pool is being freed.
std::atomic<bool> g_in_keepalive{false};
void stall_in_keepalive(uint32_t, const char*, const void*, uint32_t, const char* text, int) {
  if (std::string(text).find("time to keep alive") == std::string::npos) return;
  g_in_keepalive = true;
  std::this_thread::sleep_for(50ms);
}

TEST(TaskPoolConcurrency, PoolFreedWhileAKeepaliveRunsRepeated) {
  zv_log_set_level(ZV_LOG_VERBOSE);
  zv_log_set_hook(stall_in_keepalive);
  for (int round = 0; round < 3; round++) {
    g_in_keepalive = false;
    zv_task_executor_pool* pool = zv_task_executor_pool_create("kf", 1, 0, 3);
    zv_task_executor* a = task_executor_pool_get(pool);
    zv_task_executor* b = task_executor_pool_get(pool);
    zv_task_executor_release(a);
    zv_task_executor_release(b);
    ASSERT_TRUE(eventually([] { return g_in_keepalive.load(); }));
    zv_task_executor_pool_release(pool);  // the last reference: frees during the keepalive
  }
  zv_log_set_hook(nullptr);
  zv_log_set_level(ZV_LOG_INFO);
  EXPECT_EQ(threads_named("kf-"), 0);
}

TEST(TaskPool, ParametersAndNullHandles) {
  zv_task_executor_pool* pool = zv_task_executor_pool_create(nullptr, 0, 5, 1);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(zv_task_executor_pool_set_params(nullptr, 0, 0, 0), -3);
  EXPECT_EQ(zv_task_executor_pool_set_params(pool, 0, 5, 1), 0);
  // Only the maximum changed: it applies.
  EXPECT_EQ(zv_task_executor_pool_set_params(pool, 0, 5, 3), 0);
  zv_task_executor* e[3];
  for (auto& x : e) ASSERT_NE(x = task_executor_pool_get(pool), nullptr);
  EXPECT_EQ(zv_task_executor_pool_allocated(pool), 3u);
  for (auto& x : e) zv_task_executor_release(x);
  zv_task_executor_pool_release(pool);
  EXPECT_EQ(task_executor_pool_get(nullptr), nullptr);
  EXPECT_EQ(zv_task_executor_pool_allocated(nullptr), 0u);
  zv_task_executor_pool_release(nullptr);
}

}  // namespace
