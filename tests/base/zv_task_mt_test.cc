/*
 * Exercises plain tasks and the executors that run them, first one rule at a time and then all
 * together under load. A post puts an item in its task's queue, and the worker of the executor the
 * task is attached to takes it from there and calls the run callback. Retain and release around
 * each item show who owns the data when a post is refused, an item is dropped or a task is freed.
 * Tests poll with a time limit for what the worker does, and tear down by stopping the executor
 * before they free the task.
 */
#include "base/zv_task.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/zv_log.h"
#include "base/zv_thread.h"
#include "base/zv_time.h"
#include "support/counting_allocator.h"

namespace {

using namespace std::chrono_literals;

// Waits (bounded) for a condition another thread makes true.
template <typename F>
bool eventually(F f, int ms = 5000) {
  // The subtraction gives the time spent so far; the limit is tested after f has failed, so a slow
  // machine still gets one last look at the condition per round.
  const uint64_t t0 = zv_time_ms();
  while (!f()) {
    if (zv_time_ms() - t0 > static_cast<uint64_t>(ms)) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Records the ids and order of the items a task runs.
struct Recorder {
  // Guards order and threads, which grow together: entry i of each belongs to the same item.
  std::mutex mu;
  std::vector<int> order;
  std::vector<uint32_t> threads;
  std::atomic<int> released{0};
};

// The data pointer is the id itself, packed by Env::post, so nothing is dereferenced or freed.
void record_run(void* ctx, void* data) {
  auto* r = static_cast<Recorder*>(ctx);
  std::lock_guard<std::mutex> g(r->mu);
  r->order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(data)));
  r->threads.push_back(zv_thread_current_id());
}

void record_release(void* data) {
  (void)data;
}

// Reference-counted item: shows that every retain meets one release.
struct Item {
  // Starts at 1 for the creator, who gives that reference back with item_release. Each queued post
  // adds one more.
  std::atomic<int> refs{1};
  std::atomic<int> runs{0};
};
std::atomic<int> g_items_live{0};
void item_retain(void* d) { static_cast<Item*>(d)->refs++; }
void item_release(void* d) {
  auto* it = static_cast<Item*>(d);
  // The decrement and the test are one atomic step, so exactly one caller sees 0 and deletes the
  // item, whichever thread it is on.
  if (--it->refs == 0) {
    delete it;
    g_items_live--;
  }
}
void item_run(void*, void* d) { static_cast<Item*>(d)->runs++; }
Item* new_item() {
  g_items_live++;
  return new Item;
}

// One task on one executor, with the recorder as the task's context. The recorder is a member, so
// it outlives the destructor body, in which the last callbacks can still come.
struct Env {
  zv_task_executor* ex = nullptr;
  zv_task* task = nullptr;
  Recorder rec;
  explicit Env(bool start = true, const char* name = "test-exec") {
    ex = zv_task_executor_create(name);
    task = zv_task_create("test-task", &rec, zv_task_callback{record_run, nullptr, record_release});
    EXPECT_EQ(zv_task_attach(task, ex), 0);
    if (start) {
      EXPECT_EQ(zv_task_executor_start(ex), 0);
    }
  }
  // Stopping first ends the running of items; the task can then be detached and freed without a
  // worker using it.
  ~Env() {
    zv_task_executor_stop(ex);
    zv_task_executor_release(ex);
    zv_task_detach(task);
    zv_task_release(task);
  }
  // A null callback makes the item use the one given at creation. A failed ASSERT leaves this
  // helper but not the calling test.
  void post(int id) { ASSERT_EQ(zv_task_post(task, reinterpret_cast<void*>(static_cast<intptr_t>(id)), nullptr), 0); }
  size_t ran() {
    std::lock_guard<std::mutex> g(rec.mu);
    return rec.order.size();
  }
};

// Captures base-log lines.
std::mutex g_log_mu;
std::vector<std::string> g_log_lines;
// Lines can come from a worker as well as from the test thread, hence the lock. A null text is
// kept as an empty line.
void log_hook(uint32_t, const char*, const void*, uint32_t, const char* text, int) {
  std::lock_guard<std::mutex> g(g_log_mu);
  g_log_lines.emplace_back(text ? text : "");
}
bool logged(const std::string& needle) {
  std::lock_guard<std::mutex> g(g_log_mu);
  for (auto& l : g_log_lines)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}
// Old lines are cleared before the hook goes in, so a match cannot come from an earlier test. The
// destructor removes the hook instead of restoring a previous one, so captures must not be nested.
struct LogCapture {
  LogCapture() {
    std::lock_guard<std::mutex> g(g_log_mu);
    g_log_lines.clear();
    zv_log_set_hook(log_hook);
  }
  ~LogCapture() { zv_log_set_hook(nullptr); }
};

}  // namespace

TEST(TaskExecutor, ItemsRunOnTheExecutorThreadInPostingOrder) {
  Env env;
  for (int i = 0; i < 200; i++) env.post(i);
  ASSERT_TRUE(eventually([&] { return env.ran() == 200; }));
  // Locked because the vectors are read directly. The guard goes out of scope before env, so the
  // teardown runs without it.
  std::lock_guard<std::mutex> g(env.rec.mu);
  for (int i = 0; i < 200; i++) EXPECT_EQ(env.rec.order[i], i);
  for (uint32_t tid : env.rec.threads) {
    // All items share one thread, and it is not the thread that posted them.
    EXPECT_EQ(tid, env.rec.threads[0]);
    EXPECT_NE(tid, zv_thread_current_id());
  }
}

TEST(TaskExecutor, WorkerThreadCarriesTheExecutorName) {
  Env env(true, "logger");
  uint32_t tid = 0;
  // The context is the address of tid, since a lambda used as a plain function pointer cannot
  // capture.
  zv_task_callback cb{[](void* ctx, void*) { *static_cast<uint32_t*>(ctx) = zv_thread_current_id(); }, nullptr,
                      nullptr};
  zv_task* t = zv_task_create("probe", &tid, cb);
  ASSERT_EQ(zv_task_attach(t, env.ex), 0);
  ASSERT_EQ(zv_task_post(t, nullptr, nullptr), 0);
  // tid is an ordinary variable; reading it is sound because the wait returns after the item has
  // run.
  ASSERT_EQ(zv_task_wait_drained(t, 5000), 0);
  ASSERT_NE(tid, 0u);
  char path[64];
  // Linux keeps a thread's name in this file and ends it with a newline, so the id must be the
  // kernel's thread id. The read has to come while the worker is alive, before env is torn down.
  snprintf(path, sizeof path, "/proc/self/task/%u/comm", tid);
  FILE* f = fopen(path, "r");
  ASSERT_TRUE(f);
  char comm[32] = {};
  ASSERT_TRUE(fgets(comm, sizeof comm, f));
  fclose(f);
  EXPECT_STREQ(comm, "logger\n");
  zv_task_detach(t);
  zv_task_release(t);
}

TEST(TaskExecutor, BatchRunTakesEveryQueuedItemAtOnce) {
  // The first item mutes its task: in batch mode the items taken with it still run, one
  // item per run leaves the rest queued.
  struct Ctx {
    zv_task* task;
    std::atomic<int> runs{0};
  };
  for (int batch = 0; batch < 2; batch++) {
    zv_task_executor* ex = zv_task_executor_create("batch");
    Ctx ctx;
    zv_task_callback cb{[](void* c, void*) {
                          auto* x = static_cast<Ctx*>(c);
                          // The increment returns the old value, so the first item alone mutes the
                          // task.
                          if (x->runs++ == 0) zv_task_set_muted(x->task, 1);
                        },
                        nullptr, nullptr};
    ctx.task = zv_task_create("batch-task", &ctx, cb);
    zv_task_set_batch(ctx.task, batch);
    ASSERT_EQ(zv_task_attach(ctx.task, ex), 0);
    // All five are queued before the executor starts, so the first run finds them together. Batch
    // mode takes five and runs five; the other mode takes one, is muted, and leaves four pending.
    for (int i = 0; i < 5; i++) ASSERT_EQ(zv_task_post(ctx.task, nullptr, nullptr), 0);
    ASSERT_EQ(zv_task_executor_start(ex), 0);
    if (batch) {
      ASSERT_TRUE(eventually([&] { return ctx.runs.load() == 5; }));
    } else {
      ASSERT_TRUE(eventually([&] { return ctx.runs.load() >= 1; }));
      // That nothing more runs cannot be polled for, so a wrong second run is given 50 ms to show
      // itself.
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(ctx.runs.load(), 1);
      EXPECT_EQ(zv_task_pending_count(ctx.task), 4u);
    }
    zv_task_executor_stop(ex);
    zv_task_executor_release(ex);
    zv_task_detach(ctx.task);
    zv_task_release(ctx.task);
  }
}

TEST(TaskExecutor, RefusedPostsLeaveTheDataWithTheCaller) {
  // Not attached, muted, cancelled: -1, and what retain took is given back.
  zv_task_executor* ex = zv_task_executor_create("refuse");
  zv_task* t = zv_task_create("refuse-task", nullptr, zv_task_callback{item_run, item_retain, item_release});
  Item* it = new_item();
  // Retain raises refs to 2 and the refusal brings it back to 1, which is what the caller started
  // with.
  EXPECT_EQ(zv_task_post(t, it, nullptr), -1);
  EXPECT_EQ(it->refs.load(), 1);
  ASSERT_EQ(zv_task_attach(t, ex), 0);
  zv_task_set_muted(t, 1);
  EXPECT_EQ(zv_task_post(t, it, nullptr), -1);
  EXPECT_EQ(it->refs.load(), 1);
  zv_task_set_muted(t, 0);
  // The executor is not started in this test, so the accepted item stays queued and its reference
  // keeps refs at 2.
  EXPECT_EQ(zv_task_post(t, it, nullptr), 0);
  EXPECT_EQ(it->refs.load(), 2);

  // Without retain, a refusal must not call release: the data is still the caller's.
  std::atomic<int> released{0};
  // A lambda without captures can use a static variable but not a local one, so the callback
  // reaches the counter through this pointer.
  static std::atomic<int>* s_released;
  s_released = &released;
  zv_task_callback release_only{nullptr, nullptr, [](void*) { (*s_released)++; }};
  zv_task* lone = zv_task_create("lone", nullptr, release_only);
  EXPECT_EQ(zv_task_post(lone, nullptr, nullptr), -1);
  EXPECT_EQ(released.load(), 0);
  zv_task_release(lone);

  EXPECT_EQ(zv_task_post(nullptr, it, nullptr), -104);
  zv_task_detach(t);
  zv_task_release(t);  // drops the queued item with its release, unrun
  EXPECT_EQ(it->runs.load(), 0);
  EXPECT_EQ(it->refs.load(), 1);
  // Drops the creator's reference, the last one, and deletes the item; its counters must be read
  // before this.
  item_release(it);
  zv_task_executor_release(ex);
}

TEST(TaskExecutor, TaskAttachedTwiceIsRefused) {
  zv_task_executor* a = zv_task_executor_create("a");
  zv_task_executor* b = zv_task_executor_create("b");
  zv_task* t = zv_task_create("twice", nullptr, {});
  EXPECT_EQ(zv_task_attach(nullptr, a), -104);
  EXPECT_EQ(zv_task_attach(t, nullptr), -104);
  EXPECT_EQ(zv_task_attach(t, a), 0);
  // A second attach is refused even when it names the executor the task is already on.
  EXPECT_EQ(zv_task_attach(t, a), -1);
  EXPECT_EQ(zv_task_attach(t, b), -1);
  EXPECT_EQ(zv_task_detach(t), 0);
  EXPECT_EQ(zv_task_attach(t, b), 0);  // once detached it may go elsewhere
  EXPECT_EQ(zv_task_detach(t), 0);
  EXPECT_EQ(zv_task_detach(t), 0);  // detaching a detached task is harmless
  zv_task_release(t);
  zv_task_executor_release(a);
  zv_task_executor_release(b);
}

TEST(TaskExecutor, DetachWaitsForTheRunningItemAndStopsLaterOnes) {
  struct Ctx {
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    std::atomic<int> runs{0};
  } ctx;
  zv_task_callback slow{[](void* c, void*) {
                          auto* x = static_cast<Ctx*>(c);
                          x->runs++;
                          // exchange returns the old value, so the first run alone sleeps and sets
                          // finished. The 100 ms leave time to post more items and call detach
                          // while it is still running.
                          if (!x->entered.exchange(true)) {
                            std::this_thread::sleep_for(100ms);
                            x->finished = true;
                          }
                        },
                        nullptr, nullptr};
  for (int batch = 0; batch < 2; batch++) {
    // Both rounds share ctx, so the flags and the count must be reset before the new task can run.
    ctx.entered = false;
    ctx.finished = false;
    ctx.runs = 0;
    zv_task_executor* ex = zv_task_executor_create("detach");
    zv_task* t = zv_task_create("detach-task", &ctx, slow);
    zv_task_set_batch(t, batch);
    ASSERT_EQ(zv_task_attach(t, ex), 0);
    ASSERT_EQ(zv_task_executor_start(ex), 0);
    ASSERT_EQ(zv_task_post(t, nullptr, nullptr), 0);
    ASSERT_TRUE(eventually([&] { return ctx.entered.load(); }));
    // Posted while the first runs: in batch mode these wait for the next run.
    for (int i = 0; i < 3; i++) ASSERT_EQ(zv_task_post(t, nullptr, nullptr), 0);
    EXPECT_EQ(zv_task_detach(t), 0);
    // Checked without polling: detach may not return while the item is inside its callback.
    EXPECT_TRUE(ctx.finished.load());
    // The count is read after detach returns and compared again 50 ms later, so a run that started
    // after the detach would show as a difference.
    const int after_detach = ctx.runs.load();
    EXPECT_EQ(zv_task_post(t, nullptr, nullptr), -1);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ctx.runs.load(), after_detach);
    // Attached again, the kept items run and posts are taken.
    ASSERT_EQ(zv_task_attach(t, ex), 0);
    EXPECT_EQ(zv_task_post(t, nullptr, nullptr), 0);
    // Five runs are the first item, the three posted while it ran and the one posted after the
    // second attach. The post refused in between adds none.
    ASSERT_TRUE(eventually([&] { return ctx.runs.load() == 5; }));
    zv_task_executor_stop(ex);
    zv_task_executor_release(ex);
    zv_task_detach(t);
    zv_task_release(t);
  }
}

TEST(TaskExecutor, StopRefusesAttachAndPostsAndDropsPendingItemsUnrun) {
  zv_task_executor* ex = zv_task_executor_create("stopped");
  zv_task* t = zv_task_create("stopped-task", nullptr, zv_task_callback{item_run, item_retain, item_release});
  ASSERT_EQ(zv_task_attach(t, ex), 0);
  // Not started: items wait.
  Item* it = new_item();
  ASSERT_EQ(zv_task_post(t, it, nullptr), 0);
  EXPECT_EQ(zv_task_pending_count(t), 1u);
  // Stopping an executor that was never started succeeds too, and from then on it refuses tasks
  // and posts.
  EXPECT_EQ(zv_task_executor_stop(ex), 0);
  zv_task* other = zv_task_create("late", nullptr, {});
  EXPECT_EQ(zv_task_attach(other, ex), -1);
  EXPECT_EQ(zv_task_post(t, it, nullptr), -1);  // would never run
  // One reference is the creator's and one belongs to the item queued before the stop; the refused
  // post has given its own back.
  EXPECT_EQ(it->refs.load(), 2);
  zv_task_detach(t);
  // Freeing the task releases the queued item without running it, which takes refs from 2 to 1.
  zv_task_release(t);
  EXPECT_EQ(it->runs.load(), 0);
  EXPECT_EQ(it->refs.load(), 1);
  item_release(it);
  zv_task_release(other);
  // Started again, it takes tasks again.
  zv_task* again = zv_task_create("again", nullptr, {});
  ASSERT_EQ(zv_task_executor_start(ex), 0);
  EXPECT_EQ(zv_task_attach(again, ex), 0);
  EXPECT_EQ(zv_task_executor_stop(ex), 0);
  zv_task_release(again);
  zv_task_executor_release(ex);
}

TEST(TaskExecutor, WaitDrained) {
  Env env;
  EXPECT_EQ(zv_task_wait_drained(nullptr, 0), -104);
  const uint64_t t0 = zv_time_ms();
  EXPECT_EQ(zv_task_wait_drained(env.task, -1), 0);  // nothing queued, nothing running
  EXPECT_LT(zv_time_ms() - t0, 1000u);
  for (int i = 0; i < 1000; i++) env.post(i);
  // All 1000 items must have run when this returns, so the count after it is exact and not polled.
  EXPECT_EQ(zv_task_wait_drained(env.task, -1), 0);
  EXPECT_EQ(env.ran(), 1000u);

  // A run that cannot end in time: -107, not a drained task.
  std::atomic<bool> release{false};
  static std::atomic<bool>* s_release;
  s_release = &release;
  zv_task_callback block{[](void*, void*) {
                           while (!*s_release) std::this_thread::sleep_for(1ms);
                         },
                         nullptr, nullptr};
  // The callback passed here replaces the task's own for this one item.
  ASSERT_EQ(zv_task_post(env.task, nullptr, &block), 0);
  EXPECT_EQ(zv_task_wait_drained(env.task, 30), -107);
  // The worker loops until this is set. The wait after it must finish before release goes out of
  // scope, because the callback still reads it through s_release.
  release = true;
  EXPECT_EQ(zv_task_wait_drained(env.task, -1), 0);
}

TEST(TaskExecutor, CallsThatWouldWaitOnTheirOwnThreadReturn120) {
  LogCapture logs;
  struct Ctx {
    zv_task* task;
    zv_task_executor* ex;
    // Plain integers, written by the worker and read by the test. They are read after done is
    // seen, and done is stored last.
    int detach = 0, drained = 0, cancel = 0, stop = 0;
    std::atomic<bool> done{false};
  } ctx;
  ctx.ex = zv_task_executor_create("self");
  zv_task_callback cb{[](void* c, void*) {
                        auto* x = static_cast<Ctx*>(c);
                        // These calls run on the worker inside an item, so each would wait for an
                        // item that cannot end before the call returns. They answer -120 instead
                        // of blocking forever.
                        x->detach = zv_task_detach(x->task);
                        x->drained = zv_task_wait_drained(x->task, -1);
                        x->cancel = zv_task_cancel(x->task, 1);
                        x->stop = zv_task_executor_stop(x->ex);
                        x->done = true;
                      },
                      nullptr, nullptr};
  ctx.task = zv_task_create("self-task", &ctx, cb);
  ASSERT_EQ(zv_task_attach(ctx.task, ctx.ex), 0);
  ASSERT_EQ(zv_task_executor_start(ctx.ex), 0);
  ASSERT_EQ(zv_task_post(ctx.task, nullptr, nullptr), 0);
  ASSERT_EQ(zv_task_post(ctx.task, nullptr, nullptr), 0);  // pending while the first runs
  ASSERT_TRUE(eventually([&] { return ctx.done.load(); }));
  EXPECT_EQ(ctx.detach, -120);
  EXPECT_EQ(ctx.drained, -120);
  EXPECT_EQ(ctx.cancel, -120);
  EXPECT_EQ(ctx.stop, -120);
  EXPECT_TRUE(logged("do not wait for itself"));
  // The refused detach left the task attached; the cancel dropped the second item.
  EXPECT_EQ(zv_task_pending_count(ctx.task), 0u);
  // The same stop that was refused on the worker succeeds from the test's thread.
  EXPECT_EQ(zv_task_executor_stop(ctx.ex), 0);
  zv_task_executor_release(ctx.ex);
  zv_task_detach(ctx.task);
  zv_task_release(ctx.task);
}

TEST(TaskExecutor, CancelAndResetDropPendingWorkWithRelease) {
  zv_task_executor* ex = zv_task_executor_create("cancel");
  zv_task* t = zv_task_create("cancel-task", nullptr, zv_task_callback{item_run, item_retain, item_release});
  ASSERT_EQ(zv_task_attach(t, ex), 0);
  Item* it = new_item();
  for (int i = 0; i < 3; i++) ASSERT_EQ(zv_task_post(t, it, nullptr), 0);
  // One creator's reference plus one for each of three queued posts makes 4; the cancel brings it
  // back to 1. The executor is never started, so items can leave only by being dropped.
  EXPECT_EQ(it->refs.load(), 4);
  EXPECT_EQ(zv_task_cancel(t, 0), 0);
  EXPECT_EQ(it->refs.load(), 1);
  ASSERT_EQ(zv_task_post(t, it, nullptr), 0);
  zv_task_set_muted(t, 1);
  zv_task_reset(t);  // drops the item and unmutes
  EXPECT_EQ(it->refs.load(), 1);
  // Accepted again, which shows that the reset lifted the mute; the clear on the next line then
  // drops this item.
  EXPECT_EQ(zv_task_post(t, it, nullptr), 0);
  EXPECT_EQ(zv_task_clear(t, 0), 0);
  EXPECT_EQ(zv_task_clear(nullptr, 0), -104);
  EXPECT_EQ(it->refs.load(), 1);
  EXPECT_EQ(it->runs.load(), 0);
  item_release(it);
  zv_task_detach(t);
  zv_task_release(t);
  zv_task_executor_release(ex);
}

TEST(TaskExecutor, IdleHooksRunWhileIdle) {
  Env env;
  std::atomic<int> calls{0};
  static std::atomic<int>* s_calls;
  s_calls = &calls;
  auto hook = [](zv_task_executor*, void*) { (*s_calls)++; };
  EXPECT_EQ(zv_task_executor_add_idle_hook(nullptr, hook, nullptr), -104);
  EXPECT_EQ(zv_task_executor_add_idle_hook(env.ex, nullptr, nullptr), -104);
  // A period of 0 is out of range and gives -3. A null executor gives -3 here as well, unlike the
  // -104 from adding a hook.
  EXPECT_EQ(zv_task_executor_set_idle_period(env.ex, 0), -3);
  EXPECT_EQ(zv_task_executor_set_idle_period(nullptr, 10), -3);
  ASSERT_EQ(zv_task_executor_set_idle_period(env.ex, 20), 0);
  ASSERT_EQ(zv_task_executor_add_idle_hook(env.ex, hook, nullptr), 0);
  ASSERT_EQ(zv_task_executor_add_idle_hook(env.ex, hook, nullptr), 0);  // same pair: once
  const uint64_t t0 = zv_time_ms();
  ASSERT_TRUE(eventually([&] { return calls.load() >= 3; }));
  // The first call may come right after t0, so three calls prove two full periods: 2 x 20 = 40 ms.
  // A hook registered twice could reach three calls after about one period.
  EXPECT_GE(zv_time_ms() - t0, 40u);  // not sooner than the idle period allows
  EXPECT_EQ(zv_task_executor_remove_idle_hook(env.ex, hook, nullptr), 0);
  EXPECT_EQ(zv_task_executor_remove_idle_hook(env.ex, hook, nullptr), 0);  // none left: still 0
  // Lets a call that was already under way finish before the count is taken. The 100 ms after that
  // span five idle periods.
  std::this_thread::sleep_for(30ms);
  const int settled = calls.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), settled);
}

TEST(TaskExecutor, UserDataAndNullHandles) {
  zv_task_executor* ex = zv_task_executor_create("ud");
  int x = 0;
  zv_task_executor_set_user_data(ex, &x);
  EXPECT_EQ(zv_task_executor_get_user_data(ex), &x);
  zv_task_executor_release(ex);
  EXPECT_EQ(zv_task_executor_start(nullptr), -104);
  EXPECT_EQ(zv_task_executor_stop(nullptr), -104);
  EXPECT_EQ(zv_task_detach(nullptr), -104);
  EXPECT_EQ(zv_task_cancel(nullptr, 1), -104);
  EXPECT_EQ(zv_task_pending_count(nullptr), 0u);
  EXPECT_EQ(zv_task_name(nullptr), nullptr);
  // Release and reset have no result to check; with null they simply have to return.
  zv_task_executor_release(nullptr);
  zv_task_release(nullptr);
  zv_task_reset(nullptr);
}

TEST(TaskExecutor, EverythingIsFreedIncludingALastReleaseOnTheWorker) {
  // Created before anything is allocated for the test. Env sits in an inner scope so that its
  // destructor has finished when the live count is compared with 0.
  carvo_test::CountingAllocator counting;
  {
    Env env;
    for (int i = 0; i < 100; i++) env.post(i);
    zv_task_wait_drained(env.task, -1);
  }
  EXPECT_EQ(counting.live(), 0);

  // The executor's last reference goes on its own worker (from an idle hook): it cannot
  // join itself, so it ends its thread and frees everything there.
  zv_task_executor* ex = zv_task_executor_create("self-free");
  zv_task_executor_set_idle_period(ex, 5);
  // The hook gives up the creator's reference, so the executor may be gone at any moment after the
  // start. The test must not touch ex from there on and polls the allocator instead.
  zv_task_executor_add_idle_hook(ex, [](zv_task_executor* e, void*) { zv_task_executor_release(e); }, nullptr);
  ASSERT_EQ(zv_task_executor_start(ex), 0);
  EXPECT_TRUE(eventually([&] { return counting.live() == 0; }));
}

// Many threads post while others attach, detach, stop and replace executors. Every
// accepted item runs at most once or is dropped with its release; no item of a task runs
// between the return of its detach and its next attach; nothing leaks.
TEST(TaskExecutorConcurrency, PostAttachDetachAndCloseUnderLoad) {
  constexpr int kExecutors = 3;
  constexpr int kTasks = 8;
  constexpr int kPosters = 6;
  constexpr int kPostsEach = 20000;
  // Upper bound per poster: 50 x 20000 = 1,000,000 posts, so the loop ends even if no item ever
  // runs.
  constexpr int kMaxPostsEach = 50 * kPostsEach;
  LogCapture quiet;  // refused attaches are logged

  struct TaskState {
    zv_task* task = nullptr;
    std::mutex attach_mu;               // serialises this test's attach/detach of the task
    std::atomic<bool> off{true};        // between a detach's return and the next attach
    std::atomic<int> violations{0};
  };
  struct StressItem {
    std::atomic<int> refs{1};
    std::atomic<int> runs{0};
    // The task's context is null in this test, so each item carries the state of its task for the
    // checks in the run callback.
    TaskState* state;
  };
  // Static so that callbacks without captures can count in them. They keep their values between
  // repeated runs of the test, hence the reset below.
  static std::atomic<int> live{0};
  static std::atomic<int> retains{0};
  static std::atomic<int> releases{0};
  static std::atomic<int> ran{0};
  live = retains = releases = ran = 0;

  zv_task_callback cb{
      [](void*, void* d) {
        auto* it = static_cast<StressItem*>(d);
        // off is true only while the task is known to be detached, so seeing it here means an item
        // ran after its detach had returned. The next line catches a second run of the same item.
        if (it->state->off.load()) it->state->violations++;
        if (it->runs++ != 0) it->state->violations++;
        ran++;
      },
      [](void* d) {
        retains++;
        static_cast<StressItem*>(d)->refs++;
      },
      [](void* d) {
        releases++;
        auto* it = static_cast<StressItem*>(d);
        if (--it->refs == 0) {
          delete it;
          live--;
        }
      }};

  // Guards slots. A thread that also needs a task's attach_mu takes that one first; the replacing
  // thread takes this lock alone, so the two cannot block each other.
  std::mutex slots_mu;
  zv_task_executor* slots[kExecutors];
  for (auto& s : slots) {
    s = zv_task_executor_create(nullptr);
    ASSERT_EQ(zv_task_executor_start(s), 0);
  }
  TaskState states[kTasks];
  for (auto& st : states) {
    st.task = zv_task_create(nullptr, nullptr, cb);
    // Tasks with an odd index run in batches and those with an even index one item at a time, so
    // both modes meet the same load.
    zv_task_set_batch(st.task, (&st - states) % 2);
  }

  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0};
  std::atomic<int> posted{0};
  std::vector<std::thread> threads;
  // The posters take indexes 0 to kPosters - 1 in threads; the joins at the end rely on that
  // order.
  for (int p = 0; p < kPosters; p++)
    threads.emplace_back([&, p] {
      // Fixed seeds repeat each thread's sequence of choices, though not how the threads
      // interleave.
      std::mt19937 rng(p);
      // The posters may be done before the churning threads first get a core: go on until
      // some work has run amid the churn, or the check below shows nothing.
      for (int i = 0; i < kPostsEach || (ran.load() == 0 && i < kMaxPostsEach); i++) {
        posted++;
        TaskState& st = states[rng() % kTasks];
        auto* it = new StressItem;
        live++;
        // Must be set before the post, because a worker may run the item before the post returns.
        it->state = &st;
        if (zv_task_post(st.task, it, nullptr) == 0) accepted++;
        // Given back whether or not the post was accepted. Until here the poster's reference keeps
        // the item alive, even if the worker has already run and released it.
        cb.release(it);  // the poster's own reference
      }
    });
  for (int a = 0; a < 2; a++)
    threads.emplace_back([&, a] {
      std::mt19937 rng(100 + a);
      while (!stop) {
        TaskState& st = states[rng() % kTasks];
        std::lock_guard<std::mutex> g(st.attach_mu);
        if (rng() % 2) {
          // An attach is refused if the task is already attached; off must then go back to what it
          // was, or an attached task could be marked as detached and its runs counted as
          // violations.
          const bool was_off = st.off;
          st.off = false;  // before the attach: its items may run at once
          // Held across the attach as well as the choice, so the chosen executor cannot be swapped
          // out and freed in between.
          std::lock_guard<std::mutex> sg(slots_mu);
          if (zv_task_attach(st.task, slots[rng() % kExecutors]) != 0) st.off = was_off;
        } else {
          zv_task_detach(st.task);
          // Set after the detach returns, since an item may rightly still be running until then.
          st.off = true;
        }
      }
    });
  threads.emplace_back([&] {
    std::mt19937 rng(7);
    while (!stop) {
      // A pause of 2 to 6 ms between replacements, so that an executor has some time to run items.
      std::this_thread::sleep_for(std::chrono::milliseconds(2 + rng() % 5));
      zv_task_executor* fresh = zv_task_executor_create(nullptr);
      zv_task_executor_start(fresh);
      zv_task_executor* old;
      {
        std::lock_guard<std::mutex> sg(slots_mu);
        int k = rng() % kExecutors;
        // Once swapped out under the lock, the old executor can no longer be picked for an attach.
        // It is stopped outside the lock, because stopping waits for a running item and would hold
        // up the attaching threads.
        old = slots[k];
        slots[k] = fresh;
      }
      // Stopping takes the tasks off: they count as detached from here on.
      zv_task_executor_stop(old);
      zv_task_executor_release(old);
    }
  });
  // The churning threads are told to stop after all posters have ended, so the posting happens
  // under churn throughout.
  for (int p = 0; p < kPosters; p++) threads[p].join();
  stop = true;
  for (size_t i = kPosters; i < threads.size(); i++) threads[i].join();

  for (auto& s : slots) {
    zv_task_executor_stop(s);
    zv_task_executor_release(s);
  }
  int violations = 0;
  for (auto& st : states) {
    // Freeing the task releases the items left in its queue, so the totals below are final only
    // after this loop.
    zv_task_detach(st.task);
    zv_task_release(st.task);
    violations += st.violations.load();
  }
  EXPECT_EQ(violations, 0);
  EXPECT_EQ(live.load(), 0);
  // Each retain has its own release, and each item has one more from its poster. A single refused
  // post gives 1 retain, 2 releases and 1 posted.
  EXPECT_EQ(releases.load(), retains.load() + posted.load());
  // Accepted items that were dropped from a queue did not run, so the two numbers need not be
  // equal.
  EXPECT_LE(ran.load(), accepted.load());
  EXPECT_GT(ran.load(), 0);
}
