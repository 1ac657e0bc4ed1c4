/*
 * Moves a task on and off an executor, drops or waits out its work, and frees it with its last
 * reference; what differs by kind goes through the task's ops. The task's mutex guards its
 * executor pointer and state flags, and waiters recheck those when a run, detach or cancel
 * broadcasts. Being attached is two facts, the executor pointer and the place in the executor's
 * list, each standing for one reference. Detach and executor stop undo them separately, and
 * whoever undoes one gives back its reference.
 */
#include "base/zv_alloc.h"
#include "base/zv_log.h"
#include "base/zv_task_internal.h"

// What every task kind shares: attaching, detaching, cancelling, draining, references.

namespace {

void task_free_internal(zv_task* t) {
  ZV_LOGD("'%s' task free", t->name);
  // First, while ctx, name and mutex still exist: a delay task finishes its leftover nodes here,
  // which calls their release callbacks.
  if (t->ops && t->ops->destroy) t->ops->destroy(t);
  uv_cond_destroy(&t->changed);
  zv_mutex_destroy(t->mutex);
  zv_free(t->name);
  // The kinds' own fields need no destructor: ops destroy has emptied them.
  t->~zv_task();
  zv_free(t);
}

}  // namespace

extern "C" {

uint32_t zv_task_pending_count(zv_task* task) {
  if (!task) return 0;
  zv_mutex_guard g(task->mutex);
  return task->ops->count(task);
}

int zv_task_attach(zv_task* task, zv_task_executor* executor) {
  if (!task || !executor) return ZV_EINVAL;
  // Task before executor: the one place that holds both, so the pair is claimed atomically.
  zv_mutex_lock(task->mutex);
  // Waiting lets other threads in, so the executor pointer is tested again each time round:
  // another attach may have won meanwhile.
  for (;;) {
    if (task->executor) {
      zv_mutex_unlock(task->mutex);
      ZV_LOGW("'%s' task is attached already", task->name);
      return ZV_EFAIL;
    }
    if (!task->detaching && !zv_task_run_in_progress(task)) break;
    // A run on the executor it left (stopped, not yet joined) or a detach is finishing:
    // let it end, so that the task never runs on two threads at once.
    if (zv_task_on_thread(task->run_tid)) {
      zv_mutex_unlock(task->mutex);
      ZV_LOGE("'%s' do not wait for itself", task->name);
      return ZV_EWRONGTHREAD;
    }
    zv_task_wait_until(task, -1,
                       [task] { return !task->detaching && !zv_task_run_in_progress(task); });
  }
  zv_mutex_lock(executor->mutex);
  // Stop sets closed under this same mutex before it empties the lists, so a task is either
  // refused here or found and taken off by stop.
  if (executor->closed || !task->detached) {
    zv_mutex_unlock(executor->mutex);
    zv_mutex_unlock(task->mutex);
    return ZV_EFAIL;
  }
  zv_task_retain(task);     // the list's reference
  zv_task_executor_ref(executor);   // the task's reference
  zv_list_insert_tail(&executor->tasks, &task->link);
  task->detached = 0;
  task->executor = executor;
  // An awake worker needs no signal: it pops from the front until the list is empty, so it reaches
  // this task in the same pass.
  if (!executor->awake) zv_mutex_signal(executor->mutex, 1);
  zv_mutex_unlock(executor->mutex);
  zv_mutex_unlock(task->mutex);
  return ZV_OK;
}

int zv_task_detach(zv_task* task) {
  if (!task) return ZV_EINVAL;
  zv_mutex_lock(task->mutex);
  if (zv_task_run_in_progress(task) && zv_task_on_thread(task->run_tid)) {
    zv_mutex_unlock(task->mutex);
    ZV_LOGE("'%s' do not wait for itself", task->name);
    return ZV_EWRONGTHREAD;
  }
  if (task->detaching) {
    // Another detach is under way: return once it has finished.
    zv_task_wait_until(task, -1, [task] { return !task->detaching; });
    zv_mutex_unlock(task->mutex);
    return ZV_OK;
  }
  zv_task_retain(task);  // the list's reference may be the last one
  zv_task_executor* ex = task->executor;
  // A worker that has picked the task but not begun compares this pointer with itself and skips
  // the run; one already in its run is waited for below.
  task->executor = nullptr;
  // The task is still listed although its executor is null; this flag holds a new attach back
  // until the link is free.
  task->detaching = 1;
  task->muted = 1;
  task->cancelled = 1;
  zv_task_wait_until(task, -1, [task] { return !zv_task_run_in_progress(task); });
  zv_mutex_unlock(task->mutex);

  if (ex) {
    zv_mutex_lock(ex->mutex);
    // Executor stop may have unlinked the task first and then drops the list's reference itself;
    // detached, read under the executor's mutex, tells which side owes that release.
    const bool listed = !task->detached;
    if (listed) {
      zv_list_remove(&task->link);
      task->detached = 1;
    }
    if (!ex->awake) zv_mutex_signal(ex->mutex, 1);
    zv_mutex_unlock(ex->mutex);
    if (listed) zv_task_release(task);
    zv_task_executor_release(ex);
  }

  zv_mutex_lock(task->mutex);
  task->muted = 0;
  task->cancelled = 0;
  task->detaching = 0;
  zv_task_broadcast(task);
  zv_mutex_unlock(task->mutex);
  zv_task_release(task);
  return ZV_OK;
}

int zv_task_cancel(zv_task* task, int wait) {
  if (!task) return ZV_EINVAL;
  zv_mutex_lock(task->mutex);
  const bool cancelling = task->cancelled;
  zv_mutex_unlock(task->mutex);
  if (cancelling) return ZV_OK;
  // Called unlocked, since a kind's clear takes the task's mutex itself and runs release
  // callbacks.
  task->ops->clear(task);
  if (!wait) return ZV_OK;
  zv_mutex_lock(task->mutex);
  int result = ZV_OK;
  if (zv_task_run_in_progress(task)) {
    if (zv_task_on_thread(task->run_tid)) {
      ZV_LOGE("'%s' do not wait for itself", task->name);
      result = ZV_EWRONGTHREAD;
    } else if (!task->cancelled) {
      task->cancelled = 1;
      zv_task_wait_until(task, -1, [task] { return !zv_task_run_in_progress(task); });
      task->cancelled = 0;
      zv_task_broadcast(task);
    }
  }
  zv_mutex_unlock(task->mutex);
  return result;
}

void zv_task_reset(zv_task* task) {
  if (!task) return;
  task->ops->clear(task);
  zv_mutex_lock(task->mutex);
  task->muted = 0;
  task->cancelled = 0;
  zv_mutex_unlock(task->mutex);
}

// Only sets the flag: queued items stay, and a run already going is not waited for. Detach and
// reset both end a mute.
void zv_task_set_muted(zv_task* task, int muted) {
  if (!task) return;
  zv_mutex_lock(task->mutex);
  task->muted = muted ? 1 : 0;
  zv_mutex_unlock(task->mutex);
}

int zv_task_wait_drained(zv_task* task, int32_t timeout_ms) {
  if (!task) return ZV_EINVAL;
  zv_mutex_lock(task->mutex);
  auto drained = [task] { return !zv_task_run_in_progress(task) && task->ops->count(task) == 0; };
  int result = ZV_OK;
  // Tested before the thread check, so a call on the executor's thread with nothing left to do
  // returns 0 rather than an error.
  if (!drained()) {
    if (zv_task_on_executor_thread(task->executor) || zv_task_on_thread(task->run_tid)) {
      ZV_LOGE("'%s' do not wait for itself", task->name);
      result = ZV_EWRONGTHREAD;
    } else {
      task->draining = 1;
      result = zv_task_wait_until(task, timeout_ms, drained);
      task->draining = 0;
    }
  }
  zv_mutex_unlock(task->mutex);
  return result;
}

void zv_task_retain(zv_task* task) {
  if (task) task->refs.fetch_add(1);
}

void zv_task_release(zv_task* task) {
  // fetch_sub gives the count before the subtraction: of two holders the first sees 2 and leaves,
  // the second sees 1 and frees. The free runs on that caller's thread, so it must not hold the
  // task's mutex.
  if (task && task->refs.fetch_sub(1) == 1) task_free_internal(task);
}

void zv_task_lock(zv_task* task) {
  if (task) zv_mutex_lock(task->mutex);
}

void zv_task_unlock(zv_task* task) {
  if (task) zv_mutex_unlock(task->mutex);
}

// The string belongs to the task and is freed with it, so it is valid only while the caller holds
// a reference.
const char* zv_task_name(zv_task* task) { return task ? task->name : nullptr; }

}  // extern "C"
