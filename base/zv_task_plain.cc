#include <new>

#include "base/zv_alloc.h"
#include "base/zv_task_internal.h"

// The plain task kind: a FIFO queue of work items.

namespace {

constexpr uint32_t kBatch = 1;

struct plain_task : zv_task {
  zv_queue queue;
  zv_task_callback callback;  // the default for posts without one
  uint32_t flags;
};

plain_task* as_plain(zv_task* t) { return static_cast<plain_task*>(t); }

int32_t plain_run(zv_task_executor*, zv_task* task) {
  plain_task* t = as_plain(task);
  zv_mutex_lock(t->mutex);
  t->running = 1;
  if (t->muted || t->cancelled) {
    t->running = 0;
    zv_task_broadcast(t);
    zv_mutex_unlock(t->mutex);
    return ZV_TASK_IDLE;
  }
  const bool batch = t->flags & kBatch;
  zv_queue_node* work = batch ? zv_queue_take_all(&t->queue) : zv_queue_pop_front(&t->queue);
  int32_t result = ZV_TASK_IDLE;
  if (work) {
    zv_mutex_unlock(t->mutex);
    zv_task_chain_finish(work, t->ctx, true);
    zv_mutex_lock(t->mutex);
    // A batch run is always followed by one more pass, which sees what came meanwhile.
    result = (!batch && t->queue.count == 0) ? ZV_TASK_IDLE : ZV_TASK_MORE;
  }
  t->running = 0;
  zv_task_broadcast(t);
  zv_mutex_unlock(t->mutex);
  return result;
}

// Caller holds the task's mutex; the items are finished by the caller, unlocked.
zv_queue_node* plain_take_all(plain_task* t) {
  zv_queue_node* chain = zv_queue_take_all(&t->queue);
  zv_task_broadcast(t);
  return chain;
}

void plain_clear(zv_task* task) {
  zv_mutex_lock(task->mutex);
  zv_queue_node* chain = plain_take_all(as_plain(task));
  zv_mutex_unlock(task->mutex);
  // Release callbacks are the caller's code: never under the task's lock.
  zv_task_chain_finish(chain, task->ctx, false);
}

uint32_t plain_count(zv_task* task) { return as_plain(task)->queue.count; }

void plain_destroy(zv_task* task) {
  zv_task_chain_finish(zv_queue_take_all(&as_plain(task)->queue), task->ctx, false);
}

const zv_task_ops kPlainOps = {
    .run = plain_run,
    .clear = plain_clear,
    .count = plain_count,
    .destroy = plain_destroy,
};

// The plain-task calls refuse the other kinds rather than misread their records.
bool is_plain(const zv_task* t) { return t && t->ops == &kPlainOps; }

}  // namespace

extern "C" {

zv_task* zv_task_create(const char* name, void* ctx, zv_task_callback callback) {
  void* mem = zv_mallocz(sizeof(plain_task));
  if (!mem) return nullptr;
  auto* t = new (mem) plain_task();
  if (zv_task_init(t, name, ctx, &kPlainOps) != ZV_OK) {
    t->~plain_task();
    zv_free(t);
    return nullptr;
  }
  t->callback = callback;
  return t;
}

int zv_task_post(zv_task* task, void* data, const zv_task_callback* callback) {
  if (!is_plain(task)) return ZV_EINVAL;
  plain_task* t = as_plain(task);
  zv_task_node* n = zv_task_node_make(data, callback ? *callback : t->callback);
  if (!n) return ZV_ENOMEM;

  zv_mutex_lock(t->mutex);
  zv_task_executor* ex = zv_task_post_target(t);
  if (!ex || !zv_queue_push_back(&t->queue, &n->q)) {
    zv_mutex_unlock(t->mutex);
    // Undo only what this call took: the data stays the caller's.
    zv_task_node_undo(n);
    if (ex) zv_task_executor_release(ex);
    return ZV_EFAIL;
  }
  zv_mutex_unlock(t->mutex);
  zv_task_wake_and_release(ex);
  return ZV_OK;
}

void zv_task_set_batch(zv_task* task, int on) {
  if (!is_plain(task)) return;
  plain_task* t = as_plain(task);
  zv_mutex_guard g(t->mutex);
  if (on) t->flags |= kBatch;
  else t->flags &= ~kBatch;
}

int zv_task_clear(zv_task* task, int caller_holds_lock) {
  if (!is_plain(task)) return ZV_EINVAL;
  if (!caller_holds_lock) {
    plain_clear(task);
    return ZV_OK;
  }
  zv_task_chain_finish(plain_take_all(as_plain(task)), task->ctx, false);
  return ZV_OK;
}

}  // extern "C"
