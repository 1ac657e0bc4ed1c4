/*
 * These tests check the mutex with its optional condition, the plain lock, the read-write lock and
 * the run-once helper, mostly by letting a second thread try what the first should prevent. A
 * signal is remembered until a wait consumes it, and a wait returns 0 when signalled or a negative
 * code otherwise. The last argument of signal and wait says whether the caller already holds the
 * mutex. Results from helper threads are read after join, which makes plain variables enough
 * there.
 */
#include "base/zv_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/zv_time.h"
#include "support/counting_allocator.h"

namespace {

// Lets a unique_ptr release the mutex on each way out of a test, including the early return of a
// failed ASSERT.
struct MutexDeleter {
  void operator()(zv_mutex* m) const { zv_mutex_destroy(m); }
};
using MutexPtr = std::unique_ptr<zv_mutex, MutexDeleter>;

}  // namespace

TEST(MutexTest, SignalBeforeWaitIsKeptAndCountsOnce) {
  MutexPtr m(zv_mutex_create_with_cond("ev"));
  ASSERT_TRUE(m);
  zv_mutex_signal(m.get(), 0);
  zv_mutex_signal(m.get(), 0);  // two signals before a wait count as one
  // A timeout of 0 succeeds only because the signal was stored. The wait consumes it and leaves
  // the mutex unlocked, so the next wait can start without an unlock and has to time out.
  EXPECT_EQ(zv_mutex_lock_wait(m.get(), 0, 0), 0);
  const uint64_t t0 = zv_time_us();
  EXPECT_EQ(zv_mutex_lock_wait(m.get(), 10, 0), -107);
  // The clock is in microseconds, so the 10 ms timeout must take at least 10000.
  EXPECT_GE(zv_time_us() - t0, 10000u);
}

TEST(MutexTest, WaitWithoutConditionReturnsAtOnceAndDoesNotLock) {
  MutexPtr m(zv_mutex_create_ex("plain", 0, 0));
  ASSERT_TRUE(m);
  EXPECT_EQ(zv_mutex_lock_wait(m.get(), -1, 0), -114);
  zv_mutex_signal(m.get(), 0);  // nothing happens
  // Still unlocked: another thread can take it.
  std::atomic<bool> took{false};
  // Had the wait left the mutex locked, this thread would block and the join would never return.
  std::thread([&] {
    zv_mutex_lock(m.get());
    took = true;
    zv_mutex_unlock(m.get());
  }).join();
  EXPECT_TRUE(took);
}

TEST(MutexTest, CallerHoldsFlagKeepsTheLockInEveryOutcome) {
  MutexPtr m(zv_mutex_create_with_cond("held"));
  ASSERT_TRUE(m);
  uv_mutex_t* native = zv_mutex_native(m.get());
  zv_mutex_lock(m.get());
  // Time-out: still held (a trylock from another thread fails).
  EXPECT_EQ(zv_mutex_lock_wait(m.get(), 5, 1), -107);
  int busy = 0;
  // The attempt must come from another thread, as this one owns the mutex. A non-zero result means
  // that it was busy.
  std::thread([&] { busy = uv_mutex_trylock(native); }).join();
  EXPECT_NE(busy, 0);
  // Signalled (by us, holding it): still held.
  zv_mutex_signal(m.get(), 1);
  EXPECT_EQ(zv_mutex_lock_wait(m.get(), 5, 1), 0);
  std::thread([&] { busy = uv_mutex_trylock(native); }).join();
  EXPECT_NE(busy, 0);
  zv_mutex_unlock(m.get());
}

TEST(MutexTest, OneSignalWakesOneWaiter) {
  MutexPtr m(zv_mutex_create_with_cond("one"));
  ASSERT_TRUE(m);
  std::atomic<int> waiting{0};
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; i++)
    waiters.emplace_back([&] {
      waiting++;
      // Only a wait that was signalled counts; one that runs out after 20 seconds returns a
      // negative code and leaves woke unchanged.
      if (zv_mutex_lock_wait(m.get(), 20000, 0) == 0) woke++;
    });
  // Polls for up to 10 seconds until the wanted number has woken, then returns the count, which
  // would be too high if one signal had released several waiters.
  auto settle = [&](int want) {
    const uint64_t t0 = zv_time_ms();
    while (woke.load() < want && zv_time_ms() - t0 < 10000)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a wrong extra wake
    return woke.load();
  };
  while (waiting.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The counter rises just before the wait call, so this pause gives the threads time to get into
  // the wait itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Signals go out one round at a time because unconsumed signals merge into one: three in a row
  // could wake fewer than three waiters.
  for (int round = 1; round <= 3; round++) {
    zv_mutex_signal(m.get(), 0);
    EXPECT_EQ(settle(round), round);
  }
  for (auto& t : waiters) t.join();
}

TEST(MutexTest, WaitTimeoutsAboveTwoSecondsDoNotOverflow) {
  MutexPtr m(zv_mutex_create_with_cond("long"));
  ASSERT_TRUE(m);
  std::atomic<bool> sent{false};
  // Held until the wait has begun: the signal cannot come before it, however late this
  // thread gets to run.
  zv_mutex_lock(m.get());
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sent = true;
    zv_mutex_signal(m.get(), 0);
  });
  // 5000 ms in nanoseconds does not fit 32 bits: a wrong product would time out at once.
  EXPECT_EQ(zv_mutex_lock_wait(m.get(), 5000, 1), 0);
  EXPECT_TRUE(sent);
  // Unlocked before the join: if the wait had timed out, the other thread could still be blocked
  // on this mutex inside signal, and the join would hang.
  zv_mutex_unlock(m.get());
  t.join();
}

TEST(MutexTest, RecursiveMutexCanBeRetaken) {
  MutexPtr m(zv_mutex_create_recursive("rec"));
  ASSERT_TRUE(m);
  zv_mutex_lock(m.get());
  // On a mutex that is not recursive the second lock would block its own thread for good. Each
  // lock needs its own unlock.
  zv_mutex_lock(m.get());
  zv_mutex_unlock(m.get());
  zv_mutex_unlock(m.get());
  MutexPtr mc(zv_mutex_create_recursive_with_cond("rec-cond"));
  ASSERT_TRUE(mc);
  zv_mutex_signal(mc.get(), 0);
  EXPECT_EQ(zv_mutex_lock_wait(mc.get(), 0, 0), 0);
}

TEST(MutexTest, NullHandlesDoNothing) {
  zv_mutex_lock(nullptr);
  zv_mutex_unlock(nullptr);
  zv_mutex_signal(nullptr, 0);
  zv_mutex_destroy(nullptr);
  EXPECT_EQ(zv_mutex_native(nullptr), nullptr);
  zv_lock_lock(nullptr);
  zv_lock_destroy(nullptr);
  zv_rwlock_wrlock(nullptr);
  zv_rwlock_destroy(nullptr);
  // A try call must report an error on null, since 0 would tell the caller that it holds the lock.
  // The code also differs from -101, which means busy.
  EXPECT_EQ(zv_lock_trylock(nullptr), -104);
  EXPECT_EQ(zv_rwlock_tryrdlock(nullptr), -104);
}

TEST(MutexTest, CreateAndDestroyLeaveNothingBehind) {
  carvo_test::CountingAllocator counting;
  for (int cond = 0; cond < 2; cond++)
    for (int rec = 0; rec < 2; rec++) zv_mutex_destroy(zv_mutex_create_ex("m", cond, rec));
  zv_mutex_destroy(zv_mutex_create_ex(nullptr, 1, 0));
  zv_lock_destroy(zv_lock_create("l"));
  zv_lock_destroy(zv_lock_create_recursive("r"));
  zv_rwlock_destroy(zv_rwlock_create("rw"));
  EXPECT_EQ(counting.live(), 0);
  // Without this check, a live count of 0 could also mean that the allocations never went through
  // the counting allocator.
  EXPECT_GT(counting.total(), 0);
}

TEST(MutexTest, LockTrylockFromAnotherThreadIsBusy) {
  zv_lock* l = zv_lock_create("busy");
  ASSERT_TRUE(l);
  zv_lock_lock(l);
  int r = 0;
  std::thread([&] { r = zv_lock_trylock(l); }).join();
  EXPECT_EQ(r, -101);
  zv_lock_unlock(l);
  std::thread([&] {
    r = zv_lock_trylock(l);
    // The thread that took the lock must release it, and the lock has to be free before it is
    // destroyed.
    if (r == 0) zv_lock_unlock(l);
  }).join();
  EXPECT_EQ(r, 0);
  zv_lock_destroy(l);

  zv_lock* rec = zv_lock_create_recursive("rec");
  zv_lock_lock(rec);
  EXPECT_EQ(zv_lock_trylock(rec), 0);  // the holder may take it again
  zv_lock_unlock(rec);
  zv_lock_unlock(rec);
  zv_lock_destroy(rec);
}

TEST(MutexTest, RwlockSharesReadersAndExcludesWriters) {
  zv_rwlock* l = zv_rwlock_create("rw");
  ASSERT_TRUE(l);
  zv_rwlock_rdlock(l);
  int rd = 0, wr = 0;
  std::thread([&] {
    rd = zv_rwlock_tryrdlock(l);
    // The thread gives up its own read lock first, so the write attempt is refused because of the
    // main thread's read lock alone.
    if (rd == 0) zv_rwlock_rdunlock(l);
    wr = zv_rwlock_trywrlock(l);
    if (wr == 0) zv_rwlock_wrunlock(l);
  }).join();
  EXPECT_EQ(rd, 0);
  EXPECT_EQ(wr, -101);
  // The read lock has to go before the same thread asks for the write lock, which waits for all
  // readers to leave.
  zv_rwlock_rdunlock(l);
  zv_rwlock_wrlock(l);
  std::thread([&] { rd = zv_rwlock_tryrdlock(l); }).join();
  EXPECT_EQ(rd, -101);
  zv_rwlock_wrunlock(l);
  zv_rwlock_destroy(l);
}

TEST(MutexTest, LockExcludesConcurrentWriters) {
  zv_lock* l = zv_lock_create("counter");
  long counter = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++)
    ts.emplace_back([&] {
      for (int k = 0; k < 10000; k++) {
        zv_lock_guard g(l);
        // A plain long on purpose: without exclusion, two threads could read the same value and
        // lose an increment, and the total would fall short of 8 * 10000.
        counter++;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 80000);
  zv_lock_destroy(l);
}

namespace {
std::atomic<int> g_once_runs{0};
std::atomic<bool> g_once_finished{false};
// The sleep keeps the first call running while the other threads arrive, and the finished flag is
// set last, so a caller that returns too soon sees it still false.
void once_fn() {
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  g_once_runs++;
  g_once_finished = true;
}
// It is never reset, so the run count stays at 1 even if the test is repeated in one process.
zv_once_flag g_flag = ZV_ONCE_INIT;
}  // namespace

TEST(MutexTest, OnceRunsOnceAndEveryCallerWaitsForIt) {
  std::atomic<int> early{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++)
    ts.emplace_back([&] {
      EXPECT_EQ(zv_once(&g_flag, once_fn), 0);
      // Counts callers that came back from zv_once before the function had completed.
      if (!g_once_finished) early++;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(g_once_runs.load(), 1);
  EXPECT_EQ(early.load(), 0);
  EXPECT_EQ(zv_once(&g_flag, once_fn), 0);
  EXPECT_EQ(g_once_runs.load(), 1);
}
