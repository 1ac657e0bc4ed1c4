/*
 * Runs real threads through their life cycle: start, stop request, join, restart and release, with
 * names, callbacks, stack size and priority checked on the way. Most tests start the shared probe
 * function, which publishes its thread id and system name and then loops until a stop is
 * requested. The test polls the probe's atomics with a bounded wait before reading what it
 * published. Stopping joins the thread, after which its exit code can be compared.
 */
#include "base/zv_thread.h"
#include "support/base_log_capture.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/zv_log.h"
#include "base/zv_time.h"
#include "platform/thread/zv_thread_platform.h"
#include "support/counting_allocator.h"

namespace {

using namespace std::chrono_literals;

struct LogCapture : carvo_test::BaseLogCapture {
  bool has(const std::string& s) const { return contains(s); }
};

// Yields an empty string once the thread is gone, because its /proc entry can no longer be opened;
// the join check relies on that. The kernel ends the name with a newline, which is removed here.
std::string comm_of(uint32_t tid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%u/comm", tid);
  FILE* f = fopen(path, "r");
  if (!f) return "";
  char buf[64] = {};
  if (!fgets(buf, sizeof buf, f)) buf[0] = 0;
  fclose(f);
  std::string s(buf);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Runs until asked to stop, telling the test its thread id and name as the system sees it.
struct Probe {
  std::atomic<uint32_t> tid{0};
  std::string comm;
  std::atomic<bool> named{false};
  // Starts at 1, which is neither the 0 nor the -1 a stop is expected to return, so a waiting test
  // can tell that the call has not finished.
  std::atomic<int> stop_result{1};
  bool stop_self = false;
};

int32_t probe_run(zv_thread* t, void* user) {
  auto* p = static_cast<Probe*>(user);
  // The name is a plain string, so it has to be complete before the atomic flag below is set.
  // Tests that wait for the flag can then read it without a lock.
  p->comm = comm_of(zv_thread_current_id());
  p->tid = zv_thread_current_id();
  p->named = true;
  if (p->stop_self) p->stop_result = zv_thread_stop(t);
  while (!zv_thread_stop_requested(t)) std::this_thread::sleep_for(1ms);
  return 42;
}

}  // namespace

TEST(ThreadTest, NamedThreadStartsStopsAndJoinsWithItsExitCode) {
  Probe p;
  zv_thread* t = zv_thread_create("carvo-thread", &p);
  ASSERT_TRUE(t);
  EXPECT_STREQ(zv_thread_name(t), "carvo-thread");
  EXPECT_EQ(zv_thread_user_data(t), &p);
  EXPECT_EQ(zv_thread_stop(t), -1);  // never started
  ASSERT_EQ(zv_thread_start(t, probe_run), 0);
  EXPECT_EQ(zv_thread_start(t, probe_run), -1);  // started already; keeps running
  // Waits for up to 5000 naps of 1 ms, so a thread that fails to report makes the test fail
  // instead of hang.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 5000 && !p.named; i++) std::this_thread::sleep_for(1ms);
    return p.named.load();
  }());
  EXPECT_EQ(p.comm, "carvo-thread");
  EXPECT_NE(p.tid.load(), zv_thread_current_id());
  EXPECT_FALSE(zv_thread_stop_requested(t));
  EXPECT_EQ(zv_thread_stop(t), 0);
  EXPECT_EQ(zv_thread_exit_code(t), 42);
  EXPECT_EQ(comm_of(p.tid), "");  // joined: the thread is gone
  // The object can be started again.
  p.named = false;
  ASSERT_EQ(zv_thread_start(t, probe_run), 0);
  // Asking for the stop does not join, so the call below is still needed and still succeeds.
  zv_thread_request_stop(t);
  EXPECT_EQ(zv_thread_stop(t), 0);
  EXPECT_EQ(zv_thread_exit_code(t), 42);
  zv_thread_free(t);
}

TEST(ThreadTest, LongNamesAreCutForTheSystemButKeptWhole) {
  struct Case { const char* name; const char* comm; };
  // The system keeps 15 bytes of a name. The last case has eight two-byte characters, 16 bytes in
  // all; cutting at 15 would halve the eighth, so seven remain, 14 bytes.
  const Case cases[] = {
      {"logger", "logger"},
      {"tsk-executor:100", "tsk-executor:10"},          // 16 bytes: one too many
      {"tsk-executor-pool:0-monitor", "tsk-executor-po"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},  // no split character
  };
  for (const auto& c : cases) {
    Probe p;
    zv_thread* t = zv_thread_create(c.name, &p);
    ASSERT_EQ(zv_thread_start(t, probe_run), 0);
    for (int i = 0; i < 5000 && !p.named; i++) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(p.comm, c.comm) << c.name;
    EXPECT_STREQ(zv_thread_name(t), c.name);
    EXPECT_EQ(zv_thread_stop(t), 0);
    zv_thread_free(t);
  }
}

TEST(ThreadTest, StopFromTheThreadItselfIsRefusedAndLogged) {
  LogCapture logs;
  Probe p;
  // Set before the start, since the new thread reads this plain field without synchronization.
  p.stop_self = true;
  zv_thread* t = zv_thread_create("self-stop", &p);
  ASSERT_EQ(zv_thread_start(t, probe_run), 0);
  // The refused stop still set the flag, so the run function returns by itself.
  for (int i = 0; i < 5000 && p.stop_result == 1; i++) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(p.stop_result.load(), -1);
  EXPECT_TRUE(logs.has("do not wait for itself"));
  EXPECT_EQ(zv_thread_stop(t), 0);  // still started: the owner joins it
  EXPECT_EQ(zv_thread_exit_code(t), 42);
  zv_thread_free(t);
}

TEST(ThreadTest, CallbacksRunInOrderAroundTheRunFunction) {
  // These are static because the callbacks are plain function pointers, so their lambdas cannot
  // capture locals.
  static std::vector<std::string> events;
  static std::mutex mu;
  events.clear();
  auto note = [](const char* e) {
    std::lock_guard<std::mutex> g(mu);
    events.push_back(e);
  };
  static decltype(note)* s_note = &note;
  zv_thread* t = zv_thread_create("callbacks", nullptr);
  // This points at the thread's own table: slots filled in through it take effect without a call
  // to set them.
  zv_thread_callbacks* cbs = zv_thread_get_callbacks(t);
  ASSERT_TRUE(cbs);
  cbs->on_start = [](zv_thread*, void*) { (*s_note)("start"); };
  cbs->on_stop = [](zv_thread*) { (*s_note)("stop"); };
  cbs->on_exit = [](zv_thread*, void*) -> int32_t {
    (*s_note)("exit");
    return 0;
  };
  // The unused slots are never called.
  cbs->reserved0 = cbs->reserved1 = cbs->reserved5 = [] { (*s_note)("reserved"); };
  ASSERT_EQ(zv_thread_start(t, [](zv_thread*, void*) -> int32_t {
              (*s_note)("run");
              return 7;
            }),
            0);
  EXPECT_EQ(zv_thread_stop(t), 0);
  // The code comes from the run function's 7, not from the 0 that the exit callback returns.
  EXPECT_EQ(zv_thread_exit_code(t), 7);
  EXPECT_EQ(events, (std::vector<std::string>{"start", "run", "stop", "exit"}));

  zv_thread_callbacks copy = {};
  zv_thread_set_callbacks(t, &copy);  // copies the six slots: all cleared now
  ASSERT_EQ(zv_thread_start(t, [](zv_thread*, void*) -> int32_t { return 1; }), 0);
  EXPECT_EQ(zv_thread_stop(t), 0);
  // Still the four events of the first run, so the second run called none of the old callbacks.
  EXPECT_EQ(events.size(), 4u);
  zv_thread_set_callbacks(t, nullptr);
  zv_thread_set_callbacks(nullptr, &copy);
  zv_thread_free(t);
}

TEST(ThreadTest, StackSizeIsUsed) {
  zv_thread* t = zv_thread_create("stack", nullptr);
  EXPECT_EQ(zv_thread_set_stack_size(nullptr, 1), -1);
  // Larger than the default, so that no cached stack of an ended thread can serve it.
  ASSERT_EQ(zv_thread_set_stack_size(t, 32 << 20), 0);
  ASSERT_EQ(zv_thread_start(t, [](zv_thread*, void*) -> int32_t {
              pthread_attr_t attr;
              size_t size = 0;
              if (pthread_getattr_np(pthread_self(), &attr) != 0) return -1;
              pthread_attr_getstacksize(&attr, &size);
              pthread_attr_destroy(&attr);
              // The exit code carries the measurement out of the thread: 32 MiB is 33554432 bytes,
              // which shifted by 10 gives 32768. The check accepts more, as the system may round
              // the size up.
              return static_cast<int32_t>(size >> 10);
            }),
            0);
  EXPECT_EQ(zv_thread_stop(t), 0);
  EXPECT_GE(zv_thread_exit_code(t), 32 << 10);  // in KiB
  zv_thread_free(t);
}

TEST(ThreadTest, PriorityMapsToTheSystemLevels) {
  EXPECT_EQ(zv_thread_priority_max(), 15);
  EXPECT_EQ(zv_thread_set_priority(nullptr, 0), -1);
  // Lowering always works; raising needs privileges, so only the mapping is checked then.
  struct Case { int priority; int nice; };
  // Signs flip because a lower nice value means more processor time. Several priorities can share
  // a level: -5 and -2 both map to 10.
  const Case cases[] = {{-5, 10}, {-2, 10}, {-1, 5}, {-15, 19}, {0, 0}, {7, -10}, {15, -20}};
  for (const auto& c : cases) {
    Probe p;
    zv_thread* t = zv_thread_create("prio", &p);
    EXPECT_EQ(zv_thread_set_priority(t, c.priority), -1);  // not running
    ASSERT_EQ(zv_thread_start(t, probe_run), 0);
    const int r = zv_thread_set_priority(t, c.priority);
    // Lies outside the nice range of -20 to 19, so a value left unset matches no case.
    int nice = 99;
    // The probe's thread id is 0 until it reports, so the nice value cannot be looked up before
    // this wait.
    for (int i = 0; i < 5000 && !p.named; i++) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(zv_platform_thread_get_nice(p.tid, &nice), 0);
    if (r == 0) {
      EXPECT_EQ(nice, c.nice) << c.priority;
    } else {
      EXPECT_LT(c.nice, 0) << c.priority;  // only raising may be refused
    }
    EXPECT_EQ(zv_thread_stop(t), 0);
    zv_thread_free(t);
  }
  // Values that are no level at all are refused.
  Probe p;
  zv_thread* t = zv_thread_create("prio", &p);
  ASSERT_EQ(zv_thread_start(t, probe_run), 0);
  // The thread is running here, so the refusal comes from the value and not from the state; 15 and
  // -15 were the last levels in the table.
  EXPECT_EQ(zv_thread_set_priority(t, 16), -1);
  EXPECT_EQ(zv_thread_set_priority(t, -16), -1);
  EXPECT_EQ(zv_thread_stop(t), 0);
  zv_thread_free(t);
}

TEST(ThreadTest, IdsAndMainThread) {
  EXPECT_EQ(zv_thread_current_id(), static_cast<uint32_t>(gettid()));
  int err = 5;
  // On Linux the main thread's id equals the process id, so the answer must be the same from any
  // thread, as the second call shows.
  EXPECT_EQ(zv_get_main_thread_id(&err), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(err, 0);
  uint32_t from_other = 0;
  std::thread([&] { from_other = zv_get_main_thread_id(nullptr); }).join();
  EXPECT_EQ(from_other, static_cast<uint32_t>(getpid()));
}

TEST(ThreadTest, FreeingARunningThreadJoinsItFirst) {
  carvo_test::CountingAllocator counting;
  Probe p;
  zv_thread* t = zv_thread_create("free-running", &p);
  ASSERT_EQ(zv_thread_start(t, probe_run), 0);
  // No stop was requested, and the probe loops until one is, so freeing has to request it as well
  // as join.
  zv_thread_free(t);  // must not pull the object from under the thread
  EXPECT_EQ(counting.live(), 0);
  zv_thread_free(nullptr);
  EXPECT_EQ(zv_thread_name(nullptr), nullptr);
  EXPECT_EQ(zv_thread_exit_code(nullptr), 0);
  EXPECT_FALSE(zv_thread_stop_requested(nullptr));
}

TEST(ThreadTest, ThreadFreeingItselfLeavesNothingBehind) {
  carvo_test::CountingAllocator counting;
  // Static so that the captureless run function can reach it, and reset below because it outlives
  // the test.
  static std::atomic<bool> freed;
  freed = false;
  zv_thread* t = zv_thread_create("self-free", nullptr);
  ASSERT_EQ(zv_thread_start(t, [](zv_thread* self, void*) -> int32_t {
              zv_thread_free(self);  // nobody joins it: it goes when it ends
              freed = true;
              return 0;
            }),
            0);
  // The flag tells that the free call returned, not that the thread ended. The remaining memory
  // may go later, so the wait also covers the live count.
  for (int i = 0; i < 5000 && (!freed || counting.live() != 0); i++) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(counting.live(), 0);
}
