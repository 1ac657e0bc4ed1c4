// Inside the task module: the task and executor records that every kind shares, the work
// item, and the helpers the kinds' files call. Nothing outside base/zv_task_*.cc includes it.
//
// A kind is a record that derives from zv_task and adds its own state, with one const
// zv_task_ops table; the pool executor derives from zv_task_executor the same way.
#ifndef ZV_TASK_INTERNAL_H
#define ZV_TASK_INTERNAL_H

#include <stddef.h>
#include <uv.h>

#include <atomic>

#include "base/zv_errors.h"
#include "base/zv_list.h"
#include "base/zv_mutex.h"
#include "base/zv_task.h"
#include "base/zv_thread.h"
#include "base/zv_time.h"

// One work item; the queue node comes first so that it can live in a zv_queue.
struct zv_task_node {
  zv_queue_node q;  // q.value is the data
  void (*run)(void* ctx, void* data);
  void (*retain)(void* data);
  void (*release)(void* data);
};

struct zv_idle_hook {
  zv_idle_hook* next;
  void* ctx;
  zv_idle_hook_fn fn;
};

struct zv_task {
  zv_list link;                 // guarded by the executor's mutex
  // Guarded by the executor's mutex too: kept away from the fields of the task's mutex,
  // which the compiler may read as one word.
  std::atomic<uint8_t> detached;
  zv_task_executor* executor;   // the executor attached to; its reference is held
  zv_mutex* mutex;              // "tsk": guards everything below and the kind's state
  const zv_task_ops* ops;
  void* ctx;
  std::atomic<uint32_t> refs;
  char* name;
  uint8_t draining;
  uint8_t cancelled;
  uint8_t muted;
  uint8_t running;
  uint8_t in_pass;
  uint32_t notify;              // threads waiting in zv_task_wait_until
  // Several threads may wait for one run to end (detach, cancel, drain): they share a
  // condition that is broadcast, so one wake-up never starves another waiter.
  uv_cond_t changed;
  uint8_t detaching;            // a detach is between its first and last step
  uint32_t run_tid;             // the thread running the task while in_pass
};

struct zv_task_executor {
  zv_mutex* mutex;  // "tsk-executor": guards the lists and flags; its event wakes the worker
  zv_thread* thread;
  char* name;
  std::atomic<uint32_t> thread_id;
  zv_list tasks;
  zv_list done;
  std::atomic<uint32_t> refs;
  void (*release_hook)(zv_task_executor* executor);
  uint32_t recycled_at;         // pool executors: when last returned (ms)
  void* user_data;
  zv_idle_hook* idle_hooks;  // guarded by idle_lock
  zv_lock* idle_lock;
  std::atomic<uint32_t> idle_hook_count;
  std::atomic<uint32_t> idle_period;
  uint8_t pool_managed;
  uint8_t awake;
  uint8_t closed;
  void* pool;
  uint8_t free_pending;  // last reference dropped on the worker thread: it frees on exit
};

// ---- work items ----
// Makes an item from the callback record (retain called); null without memory.
zv_task_node* zv_task_node_make(void* data, const zv_task_callback& cb);
// Runs (when run is set) and releases an item, then frees it.
void zv_task_node_finish(zv_task_node* n, void* ctx, bool run);
// The same for a chain of items linked through their queue nodes.
void zv_task_chain_finish(zv_queue_node* chain, void* ctx, bool run);
// Frees an item that was never queued: what retain took is given back, the data stays
// the caller's.
void zv_task_node_undo(zv_task_node* n);

// ---- task records ----
// Sets up the shared part of a kind's record that the caller placed in zeroed memory
// (name null: "tsk:%d"); 0, or -113 with nothing left to free but the memory.
int zv_task_init(zv_task* t, const char* name, void* ctx, const zv_task_ops* ops);
// Caller holds the task's mutex: wakes every thread waiting on the task.
void zv_task_broadcast(zv_task* t);
bool zv_task_run_in_progress(const zv_task* t);
// Waits with the task's mutex held until pred holds; -107 when timeout_ms (>= 0) passes.
template <typename Pred>
int zv_task_wait_until(zv_task* t, int32_t timeout_ms, Pred pred) {
  uv_mutex_t* mu = zv_mutex_native(t->mutex);
  const uint64_t deadline =
      timeout_ms >= 0 ? zv_time_us() + static_cast<uint64_t>(timeout_ms) * 1000 : 0;
  int result = ZV_OK;
  t->notify++;
  while (!pred()) {
    if (timeout_ms < 0) {
      uv_cond_wait(&t->changed, mu);
      continue;
    }
    const uint64_t now = zv_time_us();
    if (now >= deadline) {
      result = ZV_ETIMEDOUT;
      break;
    }
    uv_cond_timedwait(&t->changed, mu, (deadline - now) * 1000);
  }
  t->notify--;
  return result;
}
bool zv_task_on_thread(uint32_t tid);
bool zv_task_on_executor_thread(zv_task_executor* ex);
// Caller holds the task's mutex: the executor to wake after queuing, with a reference for
// the caller, or null when posts must be refused (detached, muted or cancelled).
zv_task_executor* zv_task_post_target(zv_task* t);
// Wakes the worker and drops the reference zv_task_post_target took.
void zv_task_wake_and_release(zv_task_executor* ex);

// ---- executors ----
// An executor record of size bytes (at least sizeof(zv_task_executor)); null on failure.
zv_task_executor* zv_task_executor_create_sized(const char* name, size_t size);
void zv_task_executor_ref(zv_task_executor* ex);
// Starts the worker whatever pool_managed says; zv_thread_start's result.
int zv_task_executor_start_internal(zv_task_executor* ex);
// Takes every task off the executor and joins the worker; -120 on the worker itself.
int zv_task_executor_stop_internal(zv_task_executor* ex);
// Frees an executor whose last reference is gone (stopping it first).
void task_executor_free_internal(zv_task_executor* ex);
void zv_task_executor_set_closed(zv_task_executor* ex, bool closed);

#endif
