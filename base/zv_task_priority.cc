/*
 * Runs queued work by level, lowest number first. post puts an item in its level's queue, widens
 * the range from low to high to cover it and wakes the worker; priority_run then takes one step at
 * a time through take_step, with the mutex dropped while the callbacks run. Because each step
 * scans again from low, an item posted to a lower level during a run goes before what was already
 * waiting. Clearing and destroying release the items without running them.
 */
#include "base/zv_task_priority.h"

#include <new>

#include "base/zv_alloc.h"
#include "base/zv_task_internal.h"

// The priority task kind.

namespace {

struct priority_task : zv_task {
  zv_queue queues[ZV_PRIORITY_LEVELS];
  uint8_t batch;
  uint16_t max_per_run;  // 0: no limit
  uint8_t levels;        // ZV_PRIORITY_LEVELS
  uint8_t low;           // lowest level that may hold work
  uint8_t high;          // one past the highest level that may hold work
};

priority_task* as_priority(zv_task* t) { return static_cast<priority_task*>(t); }

bool any_queued(const priority_task* t) {
  for (uint8_t i = 0; i < t->levels; i++)
    if (t->queues[i].count) return true;
  return false;
}

// Caller holds the task's mutex: the next step's items, or null when every level is empty.
zv_queue_node* take_step(priority_task* t) {
  // One item posted to level 1 of an empty task gives low 1 and high 2. The first step returns it;
  // the next finds the level empty, moves low to 2, leaves the loop and sets high to 0. A later
  // post to level 0 sets low 0 and high 1.
  for (uint8_t i = t->low; i < t->high && i < t->levels; i++) {
    zv_queue* q = &t->queues[i];
    if (q->count) return t->batch ? zv_queue_take_all(q) : zv_queue_pop_front(q);
    t->low = i + 1;
  }
  t->high = 0;
  return nullptr;
}

int32_t priority_run(zv_task_executor*, zv_task* task) {
  priority_task* t = as_priority(task);
  zv_mutex_lock(t->mutex);
  t->running = 1;
  int32_t result = ZV_TASK_IDLE;
  if (!t->muted && !t->cancelled) {
    uint32_t steps = 0;
    while (zv_queue_node* work = take_step(t)) {
      zv_mutex_unlock(t->mutex);
      zv_task_chain_finish(work, t->ctx, true);
      zv_mutex_lock(t->mutex);
      // A step is one item, or a whole level's queue in batch mode. With a limit of 3 the run ends
      // after the third step and asks for another pass only if something is still queued.
      if (t->max_per_run && ++steps >= t->max_per_run) {
        result = any_queued(t) ? ZV_TASK_MORE : ZV_TASK_IDLE;
        break;
      }
    }
  }
  t->running = 0;
  zv_task_broadcast(t);
  zv_mutex_unlock(t->mutex);
  return result;
}

// Caller holds the task's mutex; the chain is finished by the caller, unlocked.
zv_queue_node* take_level(priority_task* t, uint32_t level) {
  zv_queue_node* chain = zv_queue_take_all(&t->queues[level]);
  zv_task_broadcast(t);
  return chain;
}

void priority_clear(zv_task* task) {
  priority_task* t = as_priority(task);
  zv_queue_node* chains[ZV_PRIORITY_LEVELS];
  zv_mutex_lock(t->mutex);
  for (uint32_t i = 0; i < ZV_PRIORITY_LEVELS; i++) chains[i] = take_level(t, i);
  zv_mutex_unlock(t->mutex);
  // Run after the unlock, since the release callbacks are the caller's code. low and high need no
  // reset: take_step passes over the emptied levels.
  for (zv_queue_node* c : chains) zv_task_chain_finish(c, t->ctx, false);
}

uint32_t priority_count(zv_task* task) {
  priority_task* t = as_priority(task);
  uint32_t n = 0;
  for (const zv_queue& q : t->queues) n += q.count;
  return n;
}

void priority_destroy(zv_task* task) {
  priority_task* t = as_priority(task);
  for (zv_queue& q : t->queues) zv_task_chain_finish(zv_queue_take_all(&q), t->ctx, false);
}

const zv_task_ops kPriorityOps = {
    .run = priority_run,
    .clear = priority_clear,
    .count = priority_count,
    .destroy = priority_destroy,
};

// The address of the ops table marks the kind, so a task of another kind gives null before its
// record can be misread.
priority_task* priority_of(zv_task* t) {
  return t && t->ops == &kPriorityOps ? as_priority(t) : nullptr;
}

int post(zv_task* task, uint32_t level, void* data, const zv_task_callback* callback, bool front) {
  priority_task* t = priority_of(task);
  if (!t || !callback) return ZV_EINVAL;
  if (level >= ZV_PRIORITY_LEVELS) return ZV_EDATA;
  // Made before locking, so that retain runs without the mutex. A failure here, like the errors
  // above, leaves the data untouched, while ZV_EFAIL below comes after release has been called on
  // it.
  zv_task_node* n = zv_task_node_make(data, *callback);
  if (!n) return ZV_ENOMEM;
  zv_mutex_lock(t->mutex);
  zv_task_executor* ex = zv_task_post_target(t);
  zv_queue* q = &t->queues[level];
  if (!ex || !(front ? zv_queue_push_front(q, &n->q) : zv_queue_push_back(q, &n->q))) {
    zv_mutex_unlock(t->mutex);
    // A refused item is dropped like a cleared one: release is called.
    zv_task_node_finish(n, t->ctx, false);
    if (ex) zv_task_executor_release(ex);
    return ZV_EFAIL;
  }
  if (level < t->low) t->low = static_cast<uint8_t>(level);
  if (level + 1 > t->high) t->high = static_cast<uint8_t>(level + 1);
  zv_mutex_unlock(t->mutex);
  zv_task_wake_and_release(ex);
  return ZV_OK;
}

}  // namespace

extern "C" {

zv_task* zv_priority_task_create(const char* name, void* ctx) {
  void* mem = zv_mallocz(sizeof(priority_task));
  if (!mem) return nullptr;
  auto* t = new (mem) priority_task();
  if (zv_task_init(t, name, ctx, &kPriorityOps) != ZV_OK) {
    t->~priority_task();
    zv_free(t);
    return nullptr;
  }
  t->levels = ZV_PRIORITY_LEVELS;
  // Above every level while high is 0, so the range starts empty and the first post sets both
  // ends.
  t->low = ZV_PRIORITY_LEVELS;
  return t;
}

int zv_priority_task_post(zv_task* task, uint32_t level, void* data, const zv_task_callback* callback) {
  return post(task, level, data, callback, false);
}

int zv_priority_task_post_front(zv_task* task, uint32_t level, void* data,
                                const zv_task_callback* callback) {
  return post(task, level, data, callback, true);
}

int zv_priority_task_clear(zv_task* task, uint32_t level, int caller_holds_lock) {
  priority_task* t = priority_of(task);
  if (!t || level >= ZV_PRIORITY_LEVELS) return ZV_EDATA;
  zv_queue_node* chain;
  if (caller_holds_lock) {
    chain = take_level(t, level);
  } else {
    zv_mutex_guard g(t->mutex);
    chain = take_level(t, level);
  }
  // With caller_holds_lock set, the release callbacks run while the caller still holds the mutex.
  zv_task_chain_finish(chain, t->ctx, false);
  return ZV_OK;
}

void zv_priority_task_set_batch(zv_task* task, int on) {
  priority_task* t = priority_of(task);
  if (!t) return;
  zv_mutex_guard g(t->mutex);
  // take_step reads this at each step, so a change counts from the next step, even in the middle
  // of a run.
  t->batch = on ? 1 : 0;
}

void zv_priority_task_set_max_per_run(zv_task* task, uint16_t n) {
  priority_task* t = priority_of(task);
  if (!t) return;
  zv_mutex_guard g(t->mutex);
  t->max_per_run = n;
}

uint32_t zv_priority_task_pending_count(zv_task* task, uint32_t level, int caller_holds_lock) {
  priority_task* t = priority_of(task);
  if (!t || level >= ZV_PRIORITY_LEVELS) return 0;
  if (caller_holds_lock) return t->queues[level].count;
  zv_mutex_guard g(t->mutex);
  return t->queues[level].count;
}

zv_queue* zv_priority_task_queue(zv_task* task, uint32_t level) {
  priority_task* t = priority_of(task);
  if (!t || level >= ZV_PRIORITY_LEVELS) return nullptr;
  return &t->queues[level];
}

}  // extern "C"
