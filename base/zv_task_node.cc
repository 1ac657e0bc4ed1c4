/*
 * Makes, runs and frees work items, and sets up the part of a task record that every kind shares.
 * An item from zv_task_node_make ends either in a finish, alone or in a chain, or in an undo when
 * it was never queued. A post takes an executor reference under the task's mutex through
 * zv_task_post_target and gives it back, after unlocking, in zv_task_wake_and_release.
 */
#include <stdio.h>

#include "base/zv_alloc.h"
#include "base/zv_task_internal.h"

// Work items and the shared part of every task record.

namespace {

std::atomic<int> g_task_counter{0};

}  // namespace

zv_task_node* zv_task_node_make(void* data, const zv_task_callback& cb) {
  auto* n = static_cast<zv_task_node*>(zv_mallocz(sizeof(zv_task_node)));
  if (!n) return nullptr;
  n->q.value = data;
  n->run = cb.run;
  n->retain = cb.retain;
  n->release = cb.release;
  // Comes last, once nothing can fail: a null return means that retain was not called.
  if (n->retain) n->retain(data);
  return n;
}

void zv_task_node_finish(zv_task_node* n, void* ctx, bool run) {
  if (run && n->run) n->run(ctx, n->q.value);
  if (n->release) n->release(n->q.value);
  zv_free(n);
}

void zv_task_chain_finish(zv_queue_node* chain, void* ctx, bool run) {
  while (chain) {
    // Read first, since finishing the item frees the node that holds next.
    zv_queue_node* next = chain->next;
    zv_task_node_finish(reinterpret_cast<zv_task_node*>(chain), ctx, run);
    chain = next;
  }
}

void zv_task_node_undo(zv_task_node* n) {
  // Without a retain callback nothing was taken, so release must not touch the caller's data.
  if (n->retain && n->release) n->release(n->q.value);
  zv_free(n);
}

int zv_task_init(zv_task* t, const char* name, void* ctx, const zv_task_ops* ops) {
  t->mutex = zv_mutex_create_with_cond("tsk");
  if (!t->mutex) return ZV_ENOMEM;
  if (uv_cond_init(&t->changed) != 0) {
    zv_mutex_destroy(t->mutex);
    return ZV_ENOMEM;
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
    return ZV_ENOMEM;
  }
  zv_list_init(&t->link);
  t->ops = ops;
  t->ctx = ctx;
  t->refs.store(1);
  // The record starts without an executor, and zv_task_post_target refuses posts until it has one.
  t->detached = 1;
  return ZV_OK;
}

void zv_task_broadcast(zv_task* t) {
  if (t->notify) uv_cond_broadcast(&t->changed);
}

bool zv_task_run_in_progress(const zv_task* t) { return t->running || t->in_pass; }

bool zv_task_on_thread(uint32_t tid) { return tid != 0 && tid == zv_thread_current_id(); }

bool zv_task_on_executor_thread(zv_task_executor* ex) {
  return ex && zv_task_on_thread(ex->thread_id.load());
}

zv_task_executor* zv_task_post_target(zv_task* t) {
  zv_task_executor* ex = t->executor;
  if (!ex || t->muted || t->cancelled) return nullptr;
  zv_task_executor_ref(ex);
  return ex;
}

void zv_task_wake_and_release(zv_task_executor* ex) {
  // Signalled on every post: the event keeps one wake-up, so a post that lands while the
  // worker decides to sleep is never lost.
  zv_mutex_signal(ex->mutex, 0);
  zv_task_executor_release(ex);
}
