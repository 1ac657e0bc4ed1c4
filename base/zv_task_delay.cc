#include "base/zv_task_delay.h"

#include <new>

#include "base/zv_alloc.h"
#include "base/zv_log.h"
#include "base/zv_task_internal.h"

// The delay task kind.

namespace {

constexpr uint64_t kMaxWaitUs = 2147483647;

struct delay_task : zv_task {
  zv_heap heap;
};

delay_task* as_delay(zv_task* t) { return static_cast<delay_task*>(t); }

std::atomic_ref<uint32_t> refs_of(zv_delay_node* n) { return std::atomic_ref<uint32_t>(n->refs); }

void node_retain(zv_delay_node* n) { refs_of(n).fetch_add(1); }

// Runs the item (or not) and wakes its poster; a poster checks waiter under the event,
// so it either sees the item finished or is woken once it is.
void node_finish(zv_delay_node* n, void* ctx, bool run) {
  if (n->event) zv_mutex_lock(n->event);
  if (run) {
    n->run(ctx, n->data);
    n->result = 0;
  } else {
    n->result = ZV_EFAIL;
  }
  if (n->waiter) {
    n->waiter = 0;
    zv_mutex_signal(n->event, 1);
  }
  if (n->event) zv_mutex_unlock(n->event);
  zv_delay_node_release(n);
}

void heap_release(void* element) { zv_delay_node_release(static_cast<zv_delay_node*>(element)); }

int32_t delay_run(zv_task_executor*, zv_task* task) {
  delay_task* t = as_delay(task);
  zv_mutex_lock(t->mutex);
  t->running = 1;
  int32_t result = ZV_TASK_IDLE;
  if (!t->muted && !t->cancelled) {
    while (auto* top = static_cast<zv_delay_node*>(zv_heap_top(&t->heap))) {
      const uint64_t now = zv_time_us();
      if (top->due_us > now) {
        const uint64_t left = top->due_us - now;
        result = static_cast<int32_t>(left < kMaxWaitUs ? left : kMaxWaitUs);
        break;
      }
      zv_heap_pop(&t->heap);
      zv_mutex_unlock(t->mutex);
      node_finish(top, t->ctx, true);
      zv_mutex_lock(t->mutex);
    }
  }
  t->running = 0;
  zv_task_broadcast(t);
  zv_mutex_unlock(t->mutex);
  return result;
}

// Caller holds the task's mutex: the nodes, in due order, for the caller to drop unlocked
// (their release and their posters' wake-ups are not done under the task's lock).
struct taken {
  zv_delay_node** nodes = nullptr;
  uint32_t count = 0;
};

taken take_all(delay_task* t) {
  taken out;
  if (t->heap.count == 0) return out;
  out.nodes = static_cast<zv_delay_node**>(zv_malloc(sizeof(zv_delay_node*) * t->heap.count));
  if (!out.nodes) {
    // Without memory for the list, drop them here: late wake-ups beat lost ones.
    while (auto* n = static_cast<zv_delay_node*>(zv_heap_pop(&t->heap))) node_finish(n, t->ctx, false);
    return out;
  }
  while (auto* n = static_cast<zv_delay_node*>(zv_heap_pop(&t->heap))) out.nodes[out.count++] = n;
  zv_task_broadcast(t);
  return out;
}

void drop_taken(taken& tk, void* ctx) {
  for (uint32_t i = 0; i < tk.count; i++) node_finish(tk.nodes[i], ctx, false);
  zv_free(tk.nodes);
}

void delay_clear(zv_task* task) {
  delay_task* t = as_delay(task);
  zv_mutex_lock(t->mutex);
  taken tk = take_all(t);
  zv_mutex_unlock(t->mutex);
  drop_taken(tk, t->ctx);
}

uint32_t delay_count(zv_task* task) { return as_delay(task)->heap.count; }

void delay_destroy(zv_task* task) {
  delay_task* t = as_delay(task);
  while (auto* n = static_cast<zv_delay_node*>(zv_heap_pop(&t->heap))) node_finish(n, t->ctx, false);
  zv_heap_clear(&t->heap);
}

const zv_task_ops kDelayOps = {
    .run = delay_run,
    .clear = delay_clear,
    .count = delay_count,
    .destroy = delay_destroy,
};

}  // namespace

extern "C" {

zv_delay_node* zv_delay_node_create(void* data, const zv_task_callback* callback, uint32_t delay_ms,
                                    int with_event) {
  if (!callback) return nullptr;
  auto* n = static_cast<zv_delay_node*>(zv_mallocz(sizeof(zv_delay_node)));
  if (!n) return nullptr;
  if (with_event) {
    n->event = zv_mutex_create_with_cond("delay-node");
    if (!n->event) {
      zv_free(n);
      return nullptr;
    }
  }
  n->heap_index = UINT32_MAX;
  n->due_us = zv_time_us() + static_cast<uint64_t>(delay_ms) * 1000;
  n->data = data;
  n->run = callback->run;
  n->retain = callback->retain;
  n->release = callback->release;
  n->refs = 1;
  // Released only with data (below), so retained only with data: the pair stays balanced.
  if (data && n->retain) n->retain(data);
  return n;
}

void zv_delay_node_release(zv_delay_node* node) {
  if (!node || refs_of(node).fetch_sub(1) != 1) return;
  zv_mutex_destroy(node->event);
  if (node->data && node->release) node->release(node->data);
  zv_free(node);
}

int zv_delay_node_is_later(const void* a, const void* b) {
  return static_cast<const zv_delay_node*>(a)->due_us > static_cast<const zv_delay_node*>(b)->due_us;
}

zv_task* zv_delay_task_create(const char* name, void* ctx) {
  void* mem = zv_mallocz(sizeof(delay_task));
  if (!mem) return nullptr;
  auto* t = new (mem) delay_task();
  if (zv_task_init(t, name, ctx, &kDelayOps) != ZV_OK) {
    t->~delay_task();
    zv_free(t);
    return nullptr;
  }
  zv_heap_init(&t->heap, zv_delay_node_is_later, heap_release);
  return t;
}

int delay_task_post(zv_task* task, void* data, const zv_task_callback* callback, uint32_t delay_ms,
                    int wait) {
  if (!task || task->ops != &kDelayOps || !callback || !callback->run) return ZV_EINVAL;
  delay_task* t = as_delay(task);
  zv_delay_node* n = zv_delay_node_create(data, callback, delay_ms, wait);
  if (!n) return ZV_ENOMEM;

  zv_mutex_lock(t->mutex);
  zv_task_executor* ex = zv_task_post_target(t);
  if (!ex) {
    const int muted = t->muted, cancelled = t->cancelled;
    zv_mutex_unlock(t->mutex);
    ZV_LOGD("'%s' task muted %d cancelled %d", t->name, muted, cancelled);
    zv_delay_node_release(n);
    return ZV_EFAIL;
  }
  if (wait && (zv_task_on_executor_thread(ex) || zv_task_on_thread(t->run_tid))) {
    zv_mutex_unlock(t->mutex);
    ZV_LOGE("'%s' do not wait for itself", t->name);
    zv_delay_node_release(n);
    zv_task_executor_release(ex);
    return ZV_EWRONGTHREAD;
  }
  // The poster's own reference: the run thread releases its one right after waking us.
  if (wait) {
    n->waiter = 1;
    node_retain(n);
  }
  const int pushed = zv_heap_push(&t->heap, n);
  if (pushed != 0) {
    zv_mutex_unlock(t->mutex);
    ZV_LOGE("task heap push failed %d", pushed);
    if (wait) zv_delay_node_release(n);
    zv_delay_node_release(n);
    zv_task_executor_release(ex);
    return ZV_ENOMEM;
  }
  zv_mutex_unlock(t->mutex);
  // Always signalled: a sooner item must cut a long sleep short even while the worker is awake.
  zv_task_wake_and_release(ex);

  if (wait) {
    zv_mutex_lock(n->event);
    while (n->waiter) zv_mutex_lock_wait(n->event, -1, 1);
    zv_mutex_unlock(n->event);
    zv_delay_node_release(n);
  }
  return ZV_OK;
}

}  // extern "C"
