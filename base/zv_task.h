// Task executors and plain tasks. An executor is a named worker thread that, in every
// pass, runs each task attached to it once; a plain task is a FIFO queue of work items
// that any thread may post to and that run on the executor's thread. The other kinds and
// the executor pool have headers of their own, included at the end.
//
// Lock order: a task's mutex may be held while its executor's mutex is taken (attach
// only), never the reverse; run functions and item callbacks run with no lock held.
#ifndef ZV_TASK_H
#define ZV_TASK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zv_task zv_task;
typedef struct zv_task_executor zv_task_executor;

// One work item's callbacks: run(ctx, data) on the executor thread, then release(data);
// retain(data) is called when the item is made. retain and release are optional.
typedef struct zv_task_callback {
  void (*run)(void* ctx, void* data);
  void (*retain)(void* data);
  void (*release)(void* data);
} zv_task_callback;

// A task kind. run's result: -1 nothing pending, 0 more work now, > 0 microseconds until
// work falls due. count is called with the task's lock held.
#define ZV_TASK_IDLE (-1)
#define ZV_TASK_MORE 0
typedef struct zv_task_ops {
  int32_t (*run)(zv_task_executor* executor, zv_task* task);
  void (*clear)(zv_task* task);
  uint32_t (*count)(zv_task* task);
  void (*destroy)(zv_task* task);
} zv_task_ops;

// ---- plain tasks ----
// A detached task with an empty queue, batch off; name null gives "tsk:%d".
zv_task* zv_task_create(const char* name, void* ctx, zv_task_callback callback);
// Queues one item (callback null: the task's default). 0 queued; -104 null task; -113 no
// memory; -1 refused (not attached, muted, cancelled, executor stopped): what retain took
// is released again and the data stays the caller's.
int zv_task_post(zv_task* task, void* data, const zv_task_callback* callback);
// Batch on: one run takes every queued item; off: one item per run.
void zv_task_set_batch(zv_task* task, int on);
// Drops every queued item with its release; -104 for null, else 0.
int zv_task_clear(zv_task* task, int caller_holds_lock);
uint32_t zv_task_pending_count(zv_task* task);

// ---- every task kind ----
// 0; -104 null argument; -1 executor stopped, or the task is attached already; -120 when
// called from the task's own run on an executor that was stopped meanwhile. A run still
// going on an executor the task has left is waited for.
int zv_task_attach(zv_task* task, zv_task_executor* executor);
// Takes the task off its executor; when it returns no item of the task runs until it is
// attached again (a run in progress is waited for). 0; -104 null; -120 when called from
// inside the task's own run (nothing done).
int zv_task_detach(zv_task* task);
// Drops pending work; with wait, also waits for a run in progress. 0; -104 null; -120 the
// wait would be on the task's own run (the pending work is still dropped).
int zv_task_cancel(zv_task* task, int wait);
// Drops pending work and clears muted and cancelled.
void zv_task_reset(zv_task* task);
void zv_task_set_muted(zv_task* task, int muted);
// Waits up to timeout_ms (< 0: no limit) until nothing is pending and no run is in
// progress. 0 drained; -104 null; -107 timed out; -120 called on the task's executor
// thread while work is pending (it could never drain).
int zv_task_wait_drained(zv_task* task, int32_t timeout_ms);
void zv_task_retain(zv_task* task);
void zv_task_release(zv_task* task);
void zv_task_lock(zv_task* task);
void zv_task_unlock(zv_task* task);
const char* zv_task_name(zv_task* task);

// ---- executors ----
// Runs on the worker under the idle lock: a hook must not add or remove hooks itself.
typedef void (*zv_idle_hook_fn)(zv_task_executor* executor, void* ctx);

// Not started; name null gives "tsk-executor:%d". Null when any part cannot be made.
zv_task_executor* zv_task_executor_create(const char* name);
int zv_task_executor_start(zv_task_executor* executor);  // -104 null, else zv_thread_start's result
// Refuses attaching, takes every task off, joins the worker (pending items stay with their
// tasks, unrun). 0; -104 null; -120 called on the worker thread itself (nothing done).
int zv_task_executor_stop(zv_task_executor* executor);
void zv_task_executor_release(zv_task_executor* executor);
int zv_task_executor_add_idle_hook(zv_task_executor* executor, zv_idle_hook_fn fn, void* ctx);
int zv_task_executor_remove_idle_hook(zv_task_executor* executor, zv_idle_hook_fn fn, void* ctx);
int zv_task_executor_set_idle_period(zv_task_executor* executor, uint32_t ms);  // -3 null or 0
void zv_task_executor_set_user_data(zv_task_executor* executor, void* user_data);
void* zv_task_executor_get_user_data(zv_task_executor* executor);
const char* zv_task_executor_name(zv_task_executor* executor);

#ifdef __cplusplus
}
#endif

// The other task kinds and the executor pool.
#include "base/zv_task_delay.h"
#include "base/zv_task_pool.h"
#include "base/zv_task_priority.h"

#endif
