#include "base/zv_task.h"

#include <stddef.h>
#include <stdio.h>
#include <uv.h>

#include <atomic>
#include <new>

#include "base/zv_alloc.h"
#include "base/zv_list.h"
#include "base/zv_log.h"
#include "base/zv_mutex.h"
#include "base/zv_thread.h"
#include "base/zv_time.h"

namespace {

// One work item; the queue node comes first so that it can live in a zv_queue.
struct task_node {
  zv_queue_node q;  // q.value is the data
  void (*run)(void* ctx, void* data);
  void (*retain)(void* data);
  void (*release)(void* data);
};

constexpr uint32_t kBatch = 1;

std::atomic<int> g_task_counter{0};
std::atomic<int> g_executor_counter{0};

struct zv_idle_hook {
  zv_idle_hook* next;
  void* ctx;
  zv_idle_hook_fn fn;
};

}  // namespace

struct zv_task {
  zv_list link;                 // guarded by the executor's mutex
  // Guarded by the executor's mutex too: kept away from the fields of the task's mutex,
  // which the compiler may read as one word.
  std::atomic<uint8_t> detached;
  zv_task_executor* executor;   // the executor attached to; its reference is held
  zv_mutex* mutex;              // "tsk": guards everything below
  const zv_task_ops* ops;
  void* ctx;
  std::atomic<uint32_t> refs;
  char* name;
  uint8_t draining;
  uint8_t cancelled;
  uint8_t muted;
  uint8_t running;
  uint8_t in_pass;
  uint32_t notify;              // threads waiting in wait_until
  // Several threads may wait for one run to end (detach, cancel, drain): they share a
  // condition that is broadcast, so one wake-up never starves another waiter.
  uv_cond_t changed;
  uint8_t detaching;            // a detach is between its first and last step
  uint32_t run_tid;             // the thread running the task while in_pass
  // plain task state
  zv_queue queue;
  zv_task_callback callback;
  uint32_t flags;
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
  uint32_t recycled_at;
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

namespace {

// ------------------------------------------------------------------ helpers

void node_finish(task_node* n, void* ctx, bool run) {
  if (run && n->run) n->run(ctx, n->q.value);
  if (n->release) n->release(n->q.value);
  zv_free(n);
}

void chain_finish(zv_queue_node* chain, void* ctx, bool run) {
  while (chain) {
    zv_queue_node* next = chain->next;
    node_finish(reinterpret_cast<task_node*>(chain), ctx, run);
    chain = next;
  }
}

// Caller holds the task's mutex.
void task_broadcast(zv_task* t) {
  if (t->notify) uv_cond_broadcast(&t->changed);
}

bool run_in_progress(const zv_task* t) { return t->running || t->in_pass; }

// Waits with the task's mutex held until pred holds; -107 when timeout_ms (>= 0) passes.
template <typename Pred>
int wait_until(zv_task* t, int32_t timeout_ms, Pred pred) {
  uv_mutex_t* mu = zv_mutex_native(t->mutex);
  const uint64_t deadline = timeout_ms >= 0 ? zv_time_us() + static_cast<uint64_t>(timeout_ms) * 1000 : 0;
  int result = 0;
  t->notify++;
  while (!pred()) {
    if (timeout_ms < 0) {
      uv_cond_wait(&t->changed, mu);
      continue;
    }
    const uint64_t now = zv_time_us();
    if (now >= deadline) {
      result = -107;
      break;
    }
    uv_cond_timedwait(&t->changed, mu, (deadline - now) * 1000);
  }
  t->notify--;
  return result;
}

bool on_thread(uint32_t tid) { return tid != 0 && tid == zv_thread_current_id(); }

bool on_executor_thread(zv_task_executor* ex) { return ex && on_thread(ex->thread_id.load()); }

// ------------------------------------------------------------------ plain task kind

int32_t plain_run(zv_task_executor*, zv_task* t) {
  zv_mutex_lock(t->mutex);
  t->running = 1;
  if (t->muted || t->cancelled) {
    t->running = 0;
    task_broadcast(t);
    zv_mutex_unlock(t->mutex);
    return -1;
  }
  const bool batch = t->flags & kBatch;
  zv_queue_node* work = nullptr;
  if (batch) {
    work = zv_queue_take_all(&t->queue);
  } else {
    work = zv_queue_pop_front(&t->queue);
  }
  int32_t result = -1;
  if (work) {
    zv_mutex_unlock(t->mutex);
    chain_finish(work, t->ctx, true);
    zv_mutex_lock(t->mutex);
    // A batch run is always followed by one more pass, which sees what came meanwhile.
    result = (!batch && t->queue.count == 0) ? -1 : 0;
  }
  t->running = 0;
  task_broadcast(t);
  zv_mutex_unlock(t->mutex);
  return result;
}

void plain_clear(zv_task* t) {
  zv_mutex_lock(t->mutex);
  zv_queue_node* chain = zv_queue_take_all(&t->queue);
  task_broadcast(t);
  zv_mutex_unlock(t->mutex);
  // Release callbacks are the caller's code: never under the task's lock.
  chain_finish(chain, t->ctx, false);
}

uint32_t plain_count(zv_task* t) { return t->queue.count; }

void plain_destroy(zv_task* t) { chain_finish(zv_queue_take_all(&t->queue), t->ctx, false); }

const zv_task_ops kPlainOps = {
    .run = plain_run,
    .clear = plain_clear,
    .count = plain_count,
    .destroy = plain_destroy,
};

void task_free_internal(zv_task* t) {
  ZV_LOG(5, "'%s' task free", t->name);
  if (t->ops && t->ops->destroy) t->ops->destroy(t);
  uv_cond_destroy(&t->changed);
  zv_mutex_destroy(t->mutex);
  zv_free(t->name);
  t->~zv_task();
  zv_free(t);
}

// ------------------------------------------------------------------ executor internals

void executor_free_now(zv_task_executor* ex);

void executor_ref(zv_task_executor* ex) { ex->refs.fetch_add(1); }

// Runs one task once for the worker; no lock is held on entry or exit.
int32_t run_task_once(zv_task_executor* ex, zv_task* t, uint32_t me) {
  zv_mutex_lock(t->mutex);
  if (t->executor != ex) {
    // Detached (or moved) since the worker picked it: its items must not run here.
    zv_mutex_unlock(t->mutex);
    return -1;
  }
  t->in_pass = 1;
  t->run_tid = me;
  zv_mutex_unlock(t->mutex);
  const int32_t r = t->ops->run(ex, t);
  zv_mutex_lock(t->mutex);
  t->in_pass = 0;
  t->run_tid = 0;
  task_broadcast(t);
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
  int32_t wait = -1;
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
      if (r != 0 && r != -107) {
        ZV_LOG(2, "'%s' timer_proc wait error %d", ex->name, r);
        result = -1;
        break;
      }
      if (zv_thread_stop_requested(thread)) break;
      if (r == -107 && idle_wait) {
        ex->awake = 1;
        zv_mutex_unlock(ex->mutex);
        run_idle_hooks(ex);
        zv_mutex_lock(ex->mutex);
      }
    }
    ex->awake = 1;
    int32_t next = -1;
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

// Takes every task off the executor and joins the worker.
int executor_stop_internal(zv_task_executor* ex) {
  if (on_executor_thread(ex)) {
    ZV_LOG(2, "'%s' do not wait for itself", ex->name);
    return -120;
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
  return 0;
}

void executor_free_now(zv_task_executor* ex) {
  ZV_LOG(5, "'%s' executor free", ex->name);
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
  if (on_executor_thread(ex)) {
    // The worker cannot join itself: it frees the executor once its loop has ended.
    ex->free_pending = 1;
    zv_thread_request_stop(ex->thread);
    return;
  }
  if (!zv_thread_stop_requested(ex->thread)) executor_stop_internal(ex);
  else zv_thread_stop(ex->thread);  // joins a worker whose stop was only requested
  executor_free_now(ex);
}

}  // namespace

extern "C" {

// ------------------------------------------------------------------ plain tasks

zv_task* zv_task_create(const char* name, void* ctx, zv_task_callback callback) {
  void* mem = zv_mallocz(sizeof(zv_task));
  if (!mem) return nullptr;
  auto* t = new (mem) zv_task();
  t->mutex = zv_mutex_create_with_cond("tsk");
  if (!t->mutex) {
    t->~zv_task();
    zv_free(t);
    return nullptr;
  }
  if (uv_cond_init(&t->changed) != 0) {
    zv_mutex_destroy(t->mutex);
    t->~zv_task();
    zv_free(t);
    return nullptr;
  }
  if (name) {
    t->name = zv_strdup(name);
  } else {
    char buf[32];
    snprintf(buf, sizeof buf, "tsk:%d", g_task_counter.fetch_add(1));
    t->name = zv_strdup(buf);
  }
  if (!t->name) {
    uv_cond_destroy(&t->changed);
    zv_mutex_destroy(t->mutex);
    t->~zv_task();
    zv_free(t);
    return nullptr;
  }
  zv_list_init(&t->link);
  t->ops = &kPlainOps;
  t->ctx = ctx;
  t->refs.store(1);
  t->detached = 1;
  t->callback = callback;
  return t;
}

int zv_task_post(zv_task* task, void* data, const zv_task_callback* callback) {
  if (!task) return -104;
  const zv_task_callback cb = callback ? *callback : task->callback;
  auto* n = static_cast<task_node*>(zv_mallocz(sizeof(task_node)));
  if (!n) return -113;
  n->q.value = data;
  n->run = cb.run;
  n->retain = cb.retain;
  n->release = cb.release;
  if (n->retain) n->retain(data);

  zv_mutex_lock(task->mutex);
  zv_task_executor* ex = task->executor;
  if (!ex || task->muted || task->cancelled || !zv_queue_push_back(&task->queue, &n->q)) {
    zv_mutex_unlock(task->mutex);
    // Undo only what this call took: the data stays the caller's.
    if (n->retain && n->release) n->release(data);
    zv_free(n);
    return -1;
  }
  executor_ref(ex);
  zv_mutex_unlock(task->mutex);

  // Signalled on every post: the event keeps one wake-up, so a post that lands while the
  // worker decides to sleep is never lost.
  zv_mutex_signal(ex->mutex, 0);
  zv_task_executor_release(ex);
  return 0;
}

void zv_task_set_batch(zv_task* task, int on) {
  if (!task) return;
  zv_mutex_lock(task->mutex);
  if (on) task->flags |= kBatch;
  else task->flags &= ~kBatch;
  zv_mutex_unlock(task->mutex);
}

int zv_task_clear(zv_task* task, int caller_holds_lock) {
  if (!task) return -104;
  if (!caller_holds_lock) {
    plain_clear(task);
    return 0;
  }
  zv_queue_node* chain = zv_queue_take_all(&task->queue);
  task_broadcast(task);
  chain_finish(chain, task->ctx, false);
  return 0;
}

uint32_t zv_task_pending_count(zv_task* task) {
  if (!task) return 0;
  zv_mutex_lock(task->mutex);
  const uint32_t n = task->ops->count(task);
  zv_mutex_unlock(task->mutex);
  return n;
}

// ------------------------------------------------------------------ every task kind

int zv_task_attach(zv_task* task, zv_task_executor* executor) {
  if (!task || !executor) return -104;
  // Task before executor: the one place that holds both, so the pair is claimed atomically.
  zv_mutex_lock(task->mutex);
  for (;;) {
    if (task->executor) {
      zv_mutex_unlock(task->mutex);
      ZV_LOG(3, "'%s' task is attached already", task->name);
      return -1;
    }
    if (!task->detaching && !run_in_progress(task)) break;
    // A run on the executor it left (stopped, not yet joined) or a detach is finishing:
    // let it end, so that the task never runs on two threads at once.
    if (on_thread(task->run_tid)) {
      zv_mutex_unlock(task->mutex);
      ZV_LOG(2, "'%s' do not wait for itself", task->name);
      return -120;
    }
    wait_until(task, -1, [task] { return !task->detaching && !run_in_progress(task); });
  }
  zv_mutex_lock(executor->mutex);
  if (executor->closed || !task->detached) {
    zv_mutex_unlock(executor->mutex);
    zv_mutex_unlock(task->mutex);
    return -1;
  }
  zv_task_retain(task);     // the list's reference
  executor_ref(executor);   // the task's reference
  zv_list_insert_tail(&executor->tasks, &task->link);
  task->detached = 0;
  task->executor = executor;
  if (!executor->awake) zv_mutex_signal(executor->mutex, 1);
  zv_mutex_unlock(executor->mutex);
  zv_mutex_unlock(task->mutex);
  return 0;
}

int zv_task_detach(zv_task* task) {
  if (!task) return -104;
  zv_mutex_lock(task->mutex);
  if (run_in_progress(task) && on_thread(task->run_tid)) {
    zv_mutex_unlock(task->mutex);
    ZV_LOG(2, "'%s' do not wait for itself", task->name);
    return -120;
  }
  if (task->detaching) {
    // Another detach is under way: return once it has finished.
    wait_until(task, -1, [task] { return !task->detaching; });
    zv_mutex_unlock(task->mutex);
    return 0;
  }
  zv_task_retain(task);  // the list's reference may be the last one
  zv_task_executor* ex = task->executor;
  task->executor = nullptr;
  task->detaching = 1;
  task->muted = 1;
  task->cancelled = 1;
  wait_until(task, -1, [task] { return !run_in_progress(task); });
  zv_mutex_unlock(task->mutex);

  if (ex) {
    zv_mutex_lock(ex->mutex);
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
  task_broadcast(task);
  zv_mutex_unlock(task->mutex);
  zv_task_release(task);
  return 0;
}

int zv_task_cancel(zv_task* task, int wait) {
  if (!task) return -104;
  zv_mutex_lock(task->mutex);
  const bool cancelling = task->cancelled;
  zv_mutex_unlock(task->mutex);
  if (cancelling) return 0;
  task->ops->clear(task);
  if (!wait) return 0;
  zv_mutex_lock(task->mutex);
  int result = 0;
  if (run_in_progress(task)) {
    if (on_thread(task->run_tid)) {
      ZV_LOG(2, "'%s' do not wait for itself", task->name);
      result = -120;
    } else if (!task->cancelled) {
      task->cancelled = 1;
      wait_until(task, -1, [task] { return !run_in_progress(task); });
      task->cancelled = 0;
      task_broadcast(task);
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

void zv_task_set_muted(zv_task* task, int muted) {
  if (!task) return;
  zv_mutex_lock(task->mutex);
  task->muted = muted ? 1 : 0;
  zv_mutex_unlock(task->mutex);
}

int zv_task_wait_drained(zv_task* task, int32_t timeout_ms) {
  if (!task) return -104;
  zv_mutex_lock(task->mutex);
  auto drained = [task] { return !run_in_progress(task) && task->ops->count(task) == 0; };
  int result = 0;
  if (!drained()) {
    if (on_executor_thread(task->executor) || on_thread(task->run_tid)) {
      ZV_LOG(2, "'%s' do not wait for itself", task->name);
      result = -120;
    } else {
      task->draining = 1;
      result = wait_until(task, timeout_ms, drained);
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
  if (task && task->refs.fetch_sub(1) == 1) task_free_internal(task);
}

void zv_task_lock(zv_task* task) {
  if (task) zv_mutex_lock(task->mutex);
}

void zv_task_unlock(zv_task* task) {
  if (task) zv_mutex_unlock(task->mutex);
}

const char* zv_task_name(zv_task* task) { return task ? task->name : nullptr; }

// ------------------------------------------------------------------ executors

zv_task_executor* zv_task_executor_create(const char* name) {
  void* mem = zv_mallocz(sizeof(zv_task_executor));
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

int zv_task_executor_start(zv_task_executor* executor) {
  if (!executor) return -104;
  if (executor->pool_managed) return 0;
  zv_mutex_lock(executor->mutex);
  executor->closed = 0;
  zv_mutex_unlock(executor->mutex);
  return zv_thread_start(executor->thread, task_worker_proc);
}

int zv_task_executor_stop(zv_task_executor* executor) {
  if (!executor) return -104;
  if (executor->pool_managed) return 0;
  return executor_stop_internal(executor);
}

void zv_task_executor_release(zv_task_executor* executor) {
  if (!executor || executor->refs.fetch_sub(1) != 1) return;
  if (executor->release_hook) executor->release_hook(executor);
  else task_executor_free_internal(executor);
}

int zv_task_executor_add_idle_hook(zv_task_executor* executor, zv_idle_hook_fn fn, void* ctx) {
  if (!executor || !fn) return -104;
  {
    zv_lock_guard g(executor->idle_lock);
    zv_idle_hook** tail = &executor->idle_hooks;
    for (; *tail; tail = &(*tail)->next)
      if ((*tail)->fn == fn && (*tail)->ctx == ctx) return 0;
    auto* h = static_cast<zv_idle_hook*>(zv_mallocz(sizeof(zv_idle_hook)));
    if (!h) return -113;
    h->fn = fn;
    h->ctx = ctx;
    *tail = h;
    executor->idle_hook_count.fetch_add(1);
  }
  // A worker asleep without limit would otherwise never start the idle period.
  zv_mutex_signal(executor->mutex, 0);
  return 0;
}

int zv_task_executor_remove_idle_hook(zv_task_executor* executor, zv_idle_hook_fn fn, void* ctx) {
  if (!executor || !fn) return -104;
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
  return 0;
}

int zv_task_executor_set_idle_period(zv_task_executor* executor, uint32_t ms) {
  if (!executor || ms == 0) return -3;
  executor->idle_period.store(ms);
  // A worker asleep without limit must see the new period.
  zv_mutex_signal(executor->mutex, 0);
  return 0;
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
