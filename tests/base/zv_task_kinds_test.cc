// Priority and delay tasks on a real executor.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/zv_log.h"
#include "base/zv_task.h"
#include "base/zv_thread.h"
#include "base/zv_time.h"
#include "support/base_log_capture.h"

namespace {

using namespace std::chrono_literals;

// Calls f before it looks at the clock, so a condition that already holds succeeds even with a
// limit of 0. f runs on the calling thread about once a millisecond and must do its own locking.
template <typename F>
bool eventually(F f, int ms = 5000) {
  const uint64_t t0 = zv_time_ms();
  while (!f()) {
    if (zv_time_ms() - t0 > static_cast<uint64_t>(ms)) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// An id travels as the pointer value itself and is not dereferenced, so as_data(20) needs no
// storage behind it. Id 0 becomes a null data pointer, which the posts below must accept like any
// other.
intptr_t id_of(void* d) { return reinterpret_cast<intptr_t>(d); }
void* as_data(intptr_t id) { return reinterpret_cast<void*>(id); }

// Records what ran, when, and the retain/release balance of every item.
struct Recorder {
  // Guards order and at_us. Both are appended under one hold of the lock, so index i describes the
  // same item in each.
  std::mutex mu;
  std::vector<intptr_t> order;
  std::vector<uint64_t> at_us;
  // Atomic because the retain and release callbacks change the counters without taking mu.
  std::atomic<int> retained{0};
  std::atomic<int> released{0};
  size_t ran() {
    std::lock_guard<std::mutex> g(mu);
    return order.size();
  }
  std::vector<intptr_t> snapshot() {
    std::lock_guard<std::mutex> g(mu);
    return order;
  }
};
// Retain and release receive the data but no context, so they reach the recorder through this
// pointer. It must be set before the first post with kCb and stay valid until the last release.
Recorder* g_rec = nullptr;

void rec_run(void* ctx, void* data) {
  auto* r = static_cast<Recorder*>(ctx);
  std::lock_guard<std::mutex> g(r->mu);
  r->order.push_back(id_of(data));
  r->at_us.push_back(zv_time_us());
}
void rec_retain(void*) { g_rec->retained++; }
void rec_release(void*) { g_rec->released++; }
const zv_task_callback kCb = {rec_run, rec_retain, rec_release};

// Blocks the executor until opened, so that posts pile up before anything runs.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<bool> entered{false};
  // Sets entered before blocking, so a test that sees it knows the gate item has left the queue
  // and occupies the worker. The predicate covers a release that comes before the wait begins.
  void wait() {
    entered = true;
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [this] { return open; });
  }
  // Changing open under the mutex means the waiter either reads true in its predicate or is
  // already asleep when the notify comes, so the wake-up is not lost.
  void release() {
    std::lock_guard<std::mutex> g(mu);
    open = true;
    cv.notify_all();
  }
};
void gate_run(void*, void* data) { static_cast<Gate*>(data)->wait(); }

// Gives a test one attached task on a running executor. The flag picks the kind: true for delay,
// false for priority.
struct KindEnv {
  Recorder rec;
  zv_task_executor* ex = zv_task_executor_create("kinds-exec");
  zv_task* task = nullptr;
  explicit KindEnv(bool delay) {
    g_rec = &rec;
    task = delay ? zv_delay_task_create("delay", &rec) : zv_priority_task_create("prio", &rec);
    EXPECT_EQ(zv_task_attach(task, ex), 0);
    EXPECT_EQ(zv_task_executor_start(ex), 0);
  }
  // The executor stops first, so no item runs while the rest is taken down. The balance is
  // compared after the task is released, since that call also releases items still queued; g_rec
  // is cleared last because those releases go through it.
  ~KindEnv() {
    zv_task_executor_stop(ex);
    zv_task_executor_release(ex);
    zv_task_detach(task);
    zv_task_release(task);
    EXPECT_EQ(rec.retained.load(), rec.released.load());
    g_rec = nullptr;
  }
};

// ---------------------------------------------------------------- priority

TEST(PriorityTask, MixedLevelsRunHighestFirstEqualLevelsInPostingOrder) {
  KindEnv env(false);
  Gate gate;
  // Holds the executor on level 0 while the rest is queued behind it.
  const zv_task_callback gate_cb = {gate_run, nullptr, nullptr};
  ASSERT_EQ(zv_priority_task_post(env.task, 0, &gate, &gate_cb), 0);
  // Without this wait the gate could still be queued: it would add one to the counts below, and id
  // 0, posted to the front of level 0, could overtake it.
  ASSERT_TRUE(eventually([&] { return gate.entered.load(); }));
  // The lowest number is the most urgent level. Level 0 receives 1, 2, then 0 at the front, giving
  // 0, 1, 2; level 1 gives 10, 11; level 2 receives 20, 21, then 19 at the front, giving 19, 20,
  // 21.
  const struct {
    uint32_t level;
    intptr_t id;
    bool front;
  } posts[] = {{2, 20, false}, {1, 10, false}, {2, 21, false}, {0, 1, false},
               {1, 11, false}, {0, 2, false},  {2, 19, true},  {0, 0, true}};
  for (auto& p : posts) {
    const int r = p.front ? zv_priority_task_post_front(env.task, p.level, as_data(p.id), &kCb)
                          : zv_priority_task_post(env.task, p.level, as_data(p.id), &kCb);
    ASSERT_EQ(r, 0);
  }
  // Level 2 holds 20, 21 and 19. The total of 8 leaves out the gate item, which is running and no
  // longer pending.
  EXPECT_EQ(zv_priority_task_pending_count(env.task, 2, 0), 3u);
  EXPECT_EQ(zv_task_pending_count(env.task), 8u);
  gate.release();
  ASSERT_TRUE(eventually([&] { return env.rec.ran() == 8; }));
  EXPECT_EQ(env.rec.snapshot(), (std::vector<intptr_t>{0, 1, 2, 10, 11, 19, 20, 21}));
}

TEST(PriorityTask, BadArgumentsAndRefusedPosts) {
  Recorder rec;
  g_rec = &rec;
  zv_task* t = zv_priority_task_create(nullptr, &rec);
  // Level 3 is refused before anything is made: neither retain nor release.
  EXPECT_EQ(zv_priority_task_post(t, 3, as_data(1), &kCb), -3);
  EXPECT_EQ(zv_priority_task_post_front(t, 7, as_data(1), &kCb), -3);
  EXPECT_EQ(rec.retained.load(), 0);
  // A missing callback or task gives -104, while a level outside 0 to 2 gives -3.
  EXPECT_EQ(zv_priority_task_post(t, 0, as_data(1), nullptr), -104);
  EXPECT_EQ(zv_priority_task_post(nullptr, 0, as_data(1), &kCb), -104);
  // Not attached: -1, and unlike a plain post the item is dropped with release.
  EXPECT_EQ(zv_priority_task_post(t, 1, as_data(1), &kCb), -1);
  // The retain happens before the refusal is known, so one release has to undo it.
  EXPECT_EQ(rec.retained.load(), 1);
  EXPECT_EQ(rec.released.load(), 1);
  EXPECT_EQ(zv_priority_task_clear(t, 3, 0), -3);
  EXPECT_EQ(zv_priority_task_clear(nullptr, 0, 0), -3);
  EXPECT_EQ(zv_priority_task_pending_count(t, 3, 0), 0u);
  EXPECT_EQ(zv_priority_task_queue(t, 3), nullptr);
  EXPECT_NE(zv_priority_task_queue(t, 2), nullptr);
  // The plain-task calls do not misread another kind's record.
  EXPECT_EQ(zv_task_post(t, as_data(1), &kCb), -104);
  EXPECT_EQ(zv_task_clear(t, 0), -104);
  zv_task_release(t);
  EXPECT_EQ(rec.ran(), 0u);
  g_rec = nullptr;
}

TEST(PriorityTask, MaxPerRunOfOneRunsOneItemPerPass) {
  // Counted on the worker: each run of the task is one pass of the executor.
  KindEnv env(false);
  zv_priority_task_set_max_per_run(env.task, 1);
  Gate gate;
  const zv_task_callback gate_cb = {gate_run, nullptr, nullptr};
  ASSERT_EQ(zv_priority_task_post(env.task, 0, &gate, &gate_cb), 0);
  ASSERT_TRUE(eventually([&] { return gate.entered.load(); }));
  for (intptr_t i = 0; i < 4; i++) ASSERT_EQ(zv_priority_task_post(env.task, i % 3, as_data(i), &kCb), 0);
  gate.release();
  ASSERT_TRUE(eventually([&] { return env.rec.ran() == 4; }));
  // i % 3 puts ids 0 and 3 on level 0, id 1 on level 1 and id 2 on level 2. Id 3 was posted last
  // yet runs second, because a new pass looks at level 0 again before going lower.
  EXPECT_EQ(env.rec.snapshot(), (std::vector<intptr_t>{0, 3, 1, 2}));
}

TEST(PriorityTask, BatchTakesAWholeLevelAndClearDropsOneLevel) {
  KindEnv env(false);
  zv_priority_task_set_batch(env.task, 1);
  Gate gate;
  const zv_task_callback gate_cb = {gate_run, nullptr, nullptr};
  ASSERT_EQ(zv_priority_task_post(env.task, 0, &gate, &gate_cb), 0);
  ASSERT_TRUE(eventually([&] { return gate.entered.load(); }));
  for (intptr_t i = 0; i < 3; i++) ASSERT_EQ(zv_priority_task_post(env.task, 2, as_data(20 + i), &kCb), 0);
  for (intptr_t i = 0; i < 3; i++) ASSERT_EQ(zv_priority_task_post(env.task, 1, as_data(10 + i), &kCb), 0);
  EXPECT_EQ(zv_priority_task_clear(env.task, 2, 0), 0);
  // The worker is still held by the gate, whose callback has no release, so these three releases
  // come from the clear and are done when it returns.
  EXPECT_EQ(env.rec.released.load(), 3);
  gate.release();
  ASSERT_TRUE(eventually([&] { return env.rec.ran() == 3; }));
  EXPECT_EQ(env.rec.snapshot(), (std::vector<intptr_t>{10, 11, 12}));
}

// ---------------------------------------------------------------- delay

TEST(DelayTask, ItemsRunAtTheirDueTimeInDueOrder) {
  KindEnv env(true);
  // Taken before the first post, so every due time lies at or after t0 plus its delay and the
  // lower bound below holds for each item.
  const uint64_t t0 = zv_time_us();
  // Posted out of due order on purpose: id 3 goes in first with 120 ms and must run last.
  const struct {
    intptr_t id;
    uint32_t ms;
  } posts[] = {{3, 120}, {1, 40}, {2, 80}, {0, 0}};
  for (auto& p : posts) ASSERT_EQ(delay_task_post(env.task, as_data(p.id), &kCb, p.ms, 0), 0);
  ASSERT_TRUE(eventually([&] { return env.rec.ran() == 4; }));
  // Held while order and at_us are read directly. Calling snapshot() or ran() here would lock the
  // same mutex twice. The guard is destroyed before env, so teardown does not meet it.
  std::lock_guard<std::mutex> g(env.rec.mu);
  EXPECT_EQ(env.rec.order, (std::vector<intptr_t>{0, 1, 2, 3}));
  // Never early; lateness is bounded loosely, this is not a timing benchmark.
  const uint32_t due_ms[] = {0, 40, 80, 120};
  for (size_t i = 0; i < 4; i++) {
    // The division rounds down, so a run at 39.9 ms counts as 39 and fails against 40; rounding
    // cannot hide an early run.
    const uint64_t after_ms = (env.rec.at_us[i] - t0) / 1000;
    EXPECT_GE(after_ms, due_ms[i]) << "item " << i;
    EXPECT_LT(after_ms, due_ms[i] + 2000) << "item " << i;
  }
}

TEST(DelayTask, CancelBeforeDueDropsTheItemWithRelease) {
  KindEnv env(true);
  // A minute is far beyond the length of the test, so the item can leave the queue only by being
  // dropped.
  ASSERT_EQ(delay_task_post(env.task, as_data(1), &kCb, 60000, 0), 0);
  EXPECT_EQ(zv_task_pending_count(env.task), 1u);
  EXPECT_EQ(zv_task_cancel(env.task, 1), 0);
  EXPECT_EQ(zv_task_pending_count(env.task), 0u);
  EXPECT_EQ(env.rec.released.load(), 1);
  EXPECT_EQ(env.rec.ran(), 0u);
}

TEST(DelayTask, WaitedPostReturnsAfterTheRunOrWhenTheItemIsDropped) {
  KindEnv env(true);
  const uint64_t t0 = zv_time_us();
  // The last argument makes the post wait for its item. That is why the run count is checked at
  // once, without polling.
  ASSERT_EQ(delay_task_post(env.task, as_data(7), &kCb, 30, 1), 0);
  // The run fn has returned by now.
  EXPECT_EQ(env.rec.ran(), 1u);
  EXPECT_GE(zv_time_us() - t0, 30000u);

  // A far item cleared from another thread wakes its waiting poster.
  std::atomic<bool> returned{false};
  std::thread poster([&] {
    // The post returns 0 although its item is dropped, so 0 from a waited post does not prove that
    // the item ran; the count below stays at 1.
    EXPECT_EQ(delay_task_post(env.task, as_data(8), &kCb, 60000, 1), 0);
    returned = true;
  });
  // The item must be queued before the reset. A reset that came first would find nothing to drop,
  // and the poster would then wait out the whole minute.
  ASSERT_TRUE(eventually([&] { return zv_task_pending_count(env.task) == 1; }));
  EXPECT_FALSE(returned.load());
  zv_task_reset(env.task);
  poster.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(env.rec.ran(), 1u);
}

// Both results start at 1, a value the test does not expect from a post, so it can tell when they
// have been written.
struct SelfPost {
  zv_task* task;
  std::atomic<int> result{1};
  std::atomic<int> nowait_result{1};
};
void self_post_run(void*, void* data) {
  auto* s = static_cast<SelfPost*>(data);
  // The thread that would run the item is the one that would wait for it, so waiting here could
  // not end. The post without waiting has no such problem.
  s->result = delay_task_post(s->task, as_data(1), &kCb, 0, 1);
  s->nowait_result = delay_task_post(s->task, as_data(2), &kCb, 0, 0);
}

TEST(DelayTask, WaitedPostFromTheExecutorsOwnThreadIsRefused) {
  KindEnv env(true);
  carvo_test::BaseLogCapture log;
  SelfPost s{env.task};
  const zv_task_callback cb = {self_post_run, nullptr, nullptr};
  ASSERT_EQ(delay_task_post(env.task, &s, &cb, 0, 0), 0);
  // nowait_result is written last, so once it has changed, result is set too.
  ASSERT_TRUE(eventually([&] { return s.nowait_result.load() != 1; }));
  EXPECT_EQ(s.result.load(), -120);
  EXPECT_EQ(s.nowait_result.load(), 0);
  ASSERT_TRUE(eventually([&] { return env.rec.ran() == 1; }));
  EXPECT_EQ(env.rec.snapshot(), (std::vector<intptr_t>{2}));
  EXPECT_TRUE(log.contains("'delay' do not wait for itself"));
}

TEST(DelayTask, BadArgumentsAndRefusedPosts) {
  Recorder rec;
  g_rec = &rec;
  carvo_test::BaseLogCapture log;
  // The refusal line checked below is looked for at debug level; the level is set to INFO at the
  // end so that later tests do not stay at debug.
  zv_log_set_level(ZV_LOG_DEBUG);
  zv_task* t = zv_delay_task_create("lonely", &rec);
  const zv_task_callback no_run = {nullptr, rec_retain, rec_release};
  EXPECT_EQ(delay_task_post(nullptr, nullptr, &kCb, 0, 0), -104);
  EXPECT_EQ(delay_task_post(t, nullptr, nullptr, 0, 0), -104);
  EXPECT_EQ(delay_task_post(t, nullptr, &no_run, 0, 0), -104);
  EXPECT_EQ(rec.retained.load(), 0);
  // Asks to wait, yet returns at once because the task has no executor. This post gets as far as
  // retain, so it is also the one that adds a release.
  EXPECT_EQ(delay_task_post(t, as_data(1), &kCb, 0, 1), -1);
  EXPECT_EQ(rec.released.load(), 1);
  EXPECT_TRUE(log.contains("'lonely' task muted 0 cancelled 0"));
  zv_task* plain = zv_task_create("p", nullptr, kCb);
  EXPECT_EQ(delay_task_post(plain, as_data(1), &kCb, 0, 0), -104);
  zv_task_release(plain);
  zv_task_release(t);
  zv_log_set_level(ZV_LOG_INFO);
  g_rec = nullptr;
}

TEST(DelayTask, PendingItemsAreReleasedWhenTheTaskIsFreed) {
  Recorder rec;
  g_rec = &rec;
  zv_task_executor* ex = zv_task_executor_create(nullptr);
  zv_task* t = zv_delay_task_create(nullptr, &rec);
  ASSERT_EQ(zv_task_attach(t, ex), 0);
  ASSERT_EQ(zv_task_executor_start(ex), 0);
  for (intptr_t i = 1; i <= 5; i++) ASSERT_EQ(delay_task_post(t, as_data(i), &kCb, 60000, 0), 0);
  // Stop does not run items that are not yet due, and the executor goes before the task. The five
  // items are still the task's own, and freeing it gives each its release.
  zv_task_executor_stop(ex);
  zv_task_executor_release(ex);
  zv_task_release(t);
  EXPECT_EQ(rec.released.load(), 5);
  EXPECT_EQ(rec.retained.load(), 5);
  EXPECT_EQ(rec.ran(), 0u);
  g_rec = nullptr;
}

}  // namespace
