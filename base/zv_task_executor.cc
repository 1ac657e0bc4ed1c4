#include <stdio.h>

#include <new>

#include "base/zv_alloc.h"
#include "base/zv_log.h"
#include "base/zv_task_internal.h"

// Executors: the worker loop, stopping, freeing and the executor's own settings.

static void executor_free_now(zv_task_executor* ex);

namespace {

std::atomic<int> g_executor_counter{0};

// Runs one task once for the worker; no lock is held on entry or exit.
int32_t run_task_once(zv_task_executor* ex, zv_task* t, uint32_t me) {
  zv_mutex_lock(t->mutex);
  if (t->executor != ex) {
    // Detached (or moved) since the worker picked it: its items must not run here.
    zv_mutex_unlock(t->mutex);
    return ZV_TASK_IDLE;
  }
  t->in_pass = 1;
  t->run_tid = me;
  zv_mutex_unlock(t->mutex);
  const int32_t r = t->ops->run(ex, t);
  zv_mutex_lock(t->mutex);
  t->in_pass = 0;
  t->run_tid = 0;
  zv_task_broadcast(t);
  zv_mutex_unlock(t->mutex);
  return r;
}

// The soonest need of a pass: 0 beats any delay, a shorter delay beats a longer one.
int32_t combine_wait(int32_t acc, int32_t r) {
  if (r < 0) return acc;
  if (acc < 0) return r;
  return r < acc ? r : acc;
}

void run_idle_hooks(zv_task_executor* ex) {
  zv_lock_lock(ex->idle_lock);
  for (zv_idle_hook* h = ex->idle_hooks; h; h = h->next) h->fn(ex, h->ctx);
  zv_lock_unlock(ex->idle_lock);
}

int32_t task_worker_proc(zv_thread* thread, void* user) {
  auto* ex = static_cast<zv_task_executor*>(user);
  const uint32_t me = zv_thread_current_id();
  ex->thread_id.store(me);
  int32_t wait = ZV_TASK_IDLE;
  int32_t result = 0;
  zv_mutex_lock(ex->mutex);
  while (!zv_thread_stop_requested(thread)) {
    if (wait != 0) {
      ex->awake = 0;
      int32_t timeout = wait >= 0 ? wait / 1000 + 1 : -1;
      bool idle_wait = false;
      const uint32_t period = ex->idle_period.load();
      if (period && ex->idle_hook_count.load() > 0 &&
          (timeout < 0 || static_cast<uint32_t>(timeout) > period)) {
        timeout = static_cast<int32_t>(period);
        idle_wait = true;
      }
      const int r = zv_mutex_lock_wait(ex->mutex, timeout, 1);
      if (r != 0 && r != ZV_ETIMEDOUT) {
        ZV_LOGE("'%s' timer_proc wait error %d", ex->name, r);
        result = ZV_EFAIL;
        break;
      }
      if (zv_thread_stop_requested(thread)) break;
      if (r == ZV_ETIMEDOUT && idle_wait) {
        ex->awake = 1;
        zv_mutex_unlock(ex->mutex);
        run_idle_hooks(ex);
        zv_mutex_lock(ex->mutex);
      }
    }
    ex->awake = 1;
    int32_t next = ZV_TASK_IDLE;
    while (zv_list* link = zv_list_pop_front(&ex->tasks)) {
      zv_task* t = ZV_LIST_ENTRY(link, zv_task, link);
      zv_list_insert_tail(&ex->done, link);
      zv_task_retain(t);
      zv_mutex_unlock(ex->mutex);
      next = combine_wait(next, run_task_once(ex, t, me));
      // A last reference runs the task's release callbacks: not under the executor's lock.
      zv_task_release(t);
      zv_mutex_lock(ex->mutex);
    }
    zv_list_splice_tail(&ex->tasks, &ex->done);
    wait = next;
    if (wait != 0) ex->awake = 0;
  }
  ex->awake = 0;
  zv_mutex_unlock(ex->mutex);
  ex->thread_id.store(0);
  if (ex->free_pending) executor_free_now(ex);
  return result;
}

}  // namespace

// Takes every task off the executor and joins the worker.
int zv_task_executor_stop_internal(zv_task_executor* ex) {
  if (zv_task_on_executor_thread(ex)) {
    ZV_LOGE("'%s' do not wait for itself", ex->name);
    return ZV_EWRONGTHREAD;
  }
  zv_thread_request_stop(ex->thread);
  zv_mutex_lock(ex->mutex);
  ex->closed = 1;
  zv_mutex_signal(ex->mutex, 1);
  zv_mutex_unlock(ex->mutex);
  // One task at a time, so that no list of ours is ever shared with a concurrent attach.
  for (;;) {
    zv_mutex_lock(ex->mutex);
    zv_list* link = zv_list_pop_front(&ex->tasks);
    if (!link) link = zv_list_pop_front(&ex->done);
    zv_task* t = link ? ZV_LIST_ENTRY(link, zv_task, link) : nullptr;
    if (t) t->detached = 1;
    zv_mutex_unlock(ex->mutex);
    if (!t) break;
    zv_mutex_lock(t->mutex);
    // Whoever clears the task's executor pointer owns the reference it stood for.
    const bool own = t->executor == ex;
    if (own) t->executor = nullptr;
    zv_mutex_unlock(t->mutex);
    if (own) ex->refs.fetch_sub(1);  // the caller still holds one: never the last
    zv_task_release(t);              // the list's reference
  }
  zv_thread_stop(ex->thread);
  zv_mutex_lock(ex->mutex);
  ex->awake = 0;
  zv_mutex_unlock(ex->mutex);
  return ZV_OK;
}

static void executor_free_now(zv_task_executor* ex) {
  ZV_LOGD("'%s' executor free", ex->name);
  // Tasks can only still be listed on an executor that was never stopped.
  zv_list* link;
  while ((link = zv_list_pop_front(&ex->tasks)) || (link = zv_list_pop_front(&ex->done))) {
    zv_task* t = ZV_LIST_ENTRY(link, zv_task, link);
    zv_mutex_lock(t->mutex);
    if (t->executor == ex) t->executor = nullptr;
    zv_mutex_unlock(t->mutex);
    zv_task_release(t);
  }
  zv_mutex_destroy(ex->mutex);
  zv_thread_free(ex->thread);  // on the worker itself: the thread object goes when it ends
  for (zv_idle_hook* h = ex->idle_hooks; h;) {
    zv_idle_hook* next = h->next;
    zv_free(h);
    h = next;
  }
  zv_lock_destroy(ex->idle_lock);
  zv_free(ex->name);
  ex->~zv_task_executor();
  zv_free(ex);
}

void task_executor_free_internal(zv_task_executor* ex) {
  if (zv_task_on_executor_thread(ex)) {
    // The worker cannot join itself: it frees the executor once its loop has ended.
    ex->free_pending = 1;
    zv_thread_request_stop(ex->thread);
    return;
  }
  if (!zv_thread_stop_requested(ex->thread)) zv_task_executor_stop_internal(ex);
  else zv_thread_stop(ex->thread);  // joins a worker whose stop was only requested
  executor_free_now(ex);
}

void zv_task_executor_ref(zv_task_executor* ex) { ex->refs.fetch_add(1); }

void zv_task_executor_set_closed(zv_task_executor* ex, bool closed) {
  zv_mutex_guard g(ex->mutex);
  ex->closed = closed ? 1 : 0;
}

int zv_task_executor_start_internal(zv_task_executor* ex) {
  zv_task_executor_set_closed(ex, false);
  return zv_thread_start(ex->thread, task_worker_proc);
}

// The record may be larger than an executor (pool executors): the rest stays zeroed.
zv_task_executor* zv_task_executor_create_sized(const char* name, size_t size) {
  void* mem = zv_mallocz(size < sizeof(zv_task_executor) ? sizeof(zv_task_executor) : size);
  if (!mem) return nullptr;
  auto* ex = new (mem) zv_task_executor();
  zv_list_init(&ex->tasks);
  zv_list_init(&ex->done);
  ex->refs.store(1);
  if (name) {
    ex->name = zv_strdup(name);
  } else {
    char buf[40];
    snprintf(buf, sizeof buf, "tsk-executor:%d", g_executor_counter.fetch_add(1));
    ex->name = zv_strdup(buf);
  }
  ex->mutex = zv_mutex_create_with_cond("tsk-executor");
  ex->thread = zv_thread_create(name, ex);
  ex->idle_lock = zv_lock_create("tsk-idle-lock");
  if (!ex->name || !ex->mutex || !ex->thread || !ex->idle_lock) {
    zv_free(ex->name);
    zv_mutex_destroy(ex->mutex);
    zv_thread_free(ex->thread);
    zv_lock_destroy(ex->idle_lock);
    ex->~zv_task_executor();
    zv_free(ex);
    return nullptr;
  }
  return ex;
}

extern "C" {

zv_task_executor* zv_task_executor_create(const char* name) {
  return zv_task_executor_create_sized(name, sizeof(zv_task_executor));
}

int zv_task_executor_start(zv_task_executor* executor) {
  if (!executor) return ZV_EINVAL;
  if (executor->pool_managed) return ZV_OK;
  return zv_task_executor_start_internal(executor);
}

int zv_task_executor_stop(zv_task_executor* executor) {
  if (!executor) return ZV_EINVAL;
  if (executor->pool_managed) return ZV_OK;
  return zv_task_executor_stop_internal(executor);
}

void zv_task_executor_release(zv_task_executor* executor) {
  if (!executor || executor->refs.fetch_sub(1) != 1) return;
  if (executor->release_hook) executor->release_hook(executor);
  else task_executor_free_internal(executor);
}

int zv_task_executor_add_idle_hook(zv_task_executor* executor, zv_idle_hook_fn fn, void* ctx) {
  if (!executor || !fn) return ZV_EINVAL;
  {
    zv_lock_guard g(executor->idle_lock);
    zv_idle_hook** tail = &executor->idle_hooks;
    for (; *tail; tail = &(*tail)->next)
      if ((*tail)->fn == fn && (*tail)->ctx == ctx) return ZV_OK;
    auto* h = static_cast<zv_idle_hook*>(zv_mallocz(sizeof(zv_idle_hook)));
    if (!h) return ZV_ENOMEM;
    h->fn = fn;
    h->ctx = ctx;
    *tail = h;
    executor->idle_hook_count.fetch_add(1);
  }
  // A worker asleep without limit would otherwise never start the idle period.
  zv_mutex_signal(executor->mutex, 0);
  return ZV_OK;
}

int zv_task_executor_remove_idle_hook(zv_task_executor* executor, zv_idle_hook_fn fn, void* ctx) {
  if (!executor || !fn) return ZV_EINVAL;
  zv_lock_guard g(executor->idle_lock);
  for (zv_idle_hook** p = &executor->idle_hooks; *p; p = &(*p)->next) {
    if ((*p)->fn == fn && (*p)->ctx == ctx) {
      zv_idle_hook* dead = *p;
      *p = dead->next;
      zv_free(dead);
      executor->idle_hook_count.fetch_sub(1);
      break;
    }
  }
  return ZV_OK;
}

int zv_task_executor_set_idle_period(zv_task_executor* executor, uint32_t ms) {
  if (!executor || ms == 0) return ZV_EDATA;
  executor->idle_period.store(ms);
  // A worker asleep without limit must see the new period.
  zv_mutex_signal(executor->mutex, 0);
  return ZV_OK;
}

void zv_task_executor_set_user_data(zv_task_executor* executor, void* user_data) {
  if (executor) executor->user_data = user_data;
}

void* zv_task_executor_get_user_data(zv_task_executor* executor) {
  return executor ? executor->user_data : nullptr;
}

const char* zv_task_executor_name(zv_task_executor* executor) {
  return executor ? executor->name : nullptr;
}

}  // extern "C"
