// Slots, chained signals and the emit.
#include "base/zv_signal.h"

#include <utility>

#include "base/zv_alloc.h"
#include "base/zv_errors.h"
#include "base/zv_signal_internal.h"

namespace {

using zv_signal_detail::chained;
using zv_signal_detail::slot;

// Keeps a signal's slots and chained signals in two singly linked lists and walks them during an
// emit, slots first. Functions that change or read the lists hold the signal's lock through this
// guard, while an emit locks and unlocks by hand because it may destroy the signal. The emitting
// flag ties them together: while it is set, removals only clear a node and a free is only
// recorded. The emit then unlinks cleared nodes, or destroys the signal, once it no longer needs
// them.
struct signal_guard {
  explicit signal_guard(zv_signal* s) : lock(s->lock) { zv_lock_lock(lock); }
  ~signal_guard() { zv_lock_unlock(lock); }
  signal_guard(const signal_guard&) = delete;
  signal_guard& operator=(const signal_guard&) = delete;
  zv_lock* lock;
};

void free_slots(slot* s) {
  while (s) {
    slot* next = s->link;
    zv_free(s);
    s = next;
  }
}

void free_chain(chained* c) {
  while (c) {
    chained* next = c->link;
    zv_free(c);
    c = next;
  }
}

// Walks by the address of the link that leads to each node, so removing the head needs no special
// case. With A dead, B live and C dead, head becomes B and B's link becomes null.
template <typename T, typename Dead>
T* purge(T* head, Dead dead) {
  T** at = &head;
  while (*at) {
    if (dead(*at)) {
      T* gone = *at;
      *at = gone->link;
      zv_free(gone);
    } else {
      at = &(*at)->link;
    }
  }
  return head;
}

void purge_dead(zv_signal* s) {
  if (!s->dead_links) return;
  s->slots = purge(s->slots, [](slot* n) { return n->fn == nullptr; });
  s->chain = purge(s->chain, [](chained* n) { return n->signal == nullptr; });
  s->dead_links = 0;
}

// Removes every slot; during an emit the nodes are only cleared.
void drop_slots(zv_signal* s) {
  if (s->emitting) {
    for (slot* n = s->slots; n; n = n->link) n->fn = nullptr;
    s->dead_links = 1;
    return;
  }
  free_slots(s->slots);
  s->slots = nullptr;
  s->slots_is_list = 0;
}

void drop_chain(zv_signal* s) {
  if (s->emitting) {
    for (chained* n = s->chain; n; n = n->link) n->signal = nullptr;
    s->dead_links = 1;
    return;
  }
  free_chain(s->chain);
  s->chain = nullptr;
  s->chained_is_list = 0;
}

// Call with the lock released, since an owned lock is destroyed here. Pending items go first
// because releasing them still needs the store's arrays and mode.
void destroy(zv_signal* s) {
  zv_signal_pending_clear(s);
  zv_signal_detail::free_store(s);
  free_slots(s->slots);
  free_chain(s->chain);
  if (s->owns_lock) zv_lock_destroy(s->lock);
  zv_free(s->name);
  zv_free(s);
}

}  // namespace

extern "C" {

zv_signal* zv_signal_create(const char* name, void* owner) {
  zv_signal* s = static_cast<zv_signal*>(zv_mallocz(sizeof(zv_signal)));
  if (!s) return nullptr;
  s->name = zv_strdup(name ? name : "");
  if (!s->name) {
    zv_free(s);
    return nullptr;
  }
  s->owner = owner;
  return s;
}

zv_signal* zv_signal_create_locked(const char* name, void* owner, zv_lock* lock) {
  zv_signal* s = zv_signal_create(name, owner);
  if (!s) return nullptr;
  if (lock) {
    s->lock = lock;
    return s;
  }
  // Recursive: a slot may free, disconnect or emit its own signal without deadlocking.
  s->lock = zv_lock_create_recursive(s->name);
  if (!s->lock) {
    destroy(s);
    return nullptr;
  }
  // Set only once the lock exists, so the failure path above does not make destroy touch a lock
  // that was never made.
  s->owns_lock = 1;
  return s;
}

// The new lock is borrowed from the caller. The old one is unlocked through the local copy,
// because s->lock already names the new lock, and is destroyed only after that if the signal owned
// it.
void zv_signal_set_lock(zv_signal* s, zv_lock* lock) {
  if (!s) return;
  zv_lock* old = s->lock;
  zv_lock_lock(old);
  const bool owned = s->owns_lock;
  s->lock = lock;
  s->owns_lock = 0;
  zv_lock_unlock(old);
  if (owned) zv_lock_destroy(old);
}

void zv_signal_free(zv_signal* s) {
  if (!s) return;
  zv_lock_lock(s->lock);
  // A slot or chained signal is still running, so the emit must finish the job: it checks
  // free_requested after each call returns.
  if (s->emitting) {
    s->free_requested = 1;
    zv_lock_unlock(s->lock);
    return;
  }
  zv_lock_unlock(s->lock);
  destroy(s);
}

const char* zv_signal_name(const zv_signal* s) { return s && s->name ? s->name : ""; }

int zv_signal_connect(zv_signal* s, zv_signal_fn fn, void* ctx) {
  if (!s || !fn) return ZV_EDATA;
  signal_guard g(s);
  // The walk ends at the last null link, so the new slot goes to the tail and connection order
  // holds. Cleared nodes never match, so reconnecting during an emit adds a fresh node that the
  // running emit can still reach.
  slot** at = &s->slots;
  for (; *at; at = &(*at)->link) {
    if ((*at)->fn == fn && (*at)->ctx == ctx) return ZV_OK;
  }
  slot* n = static_cast<slot*>(zv_mallocz(sizeof(slot)));
  if (!n) return ZV_ENOMEM;
  n->fn = fn;
  n->ctx = ctx;
  if (s->slots) s->slots_is_list = 1;
  *at = n;
  return ZV_OK;
}

int zv_signal_disconnect(zv_signal* s, zv_signal_fn fn, void* ctx) {
  if (!s || !fn) return ZV_EDATA;
  signal_guard g(s);
  for (slot** at = &s->slots; *at; at = &(*at)->link) {
    slot* n = *at;
    if (n->fn != fn || n->ctx != ctx) continue;
    // The running emit still has to read this node's link, so the node stays in the list with fn
    // null.
    if (s->emitting) {
      n->fn = nullptr;
      s->dead_links = 1;
    } else {
      *at = n->link;
      zv_free(n);
    }
    // One match is enough, as connect refuses duplicates. A pair that is not found also gives
    // ZV_OK.
    break;
  }
  return ZV_OK;
}

int zv_signal_disconnect_all(zv_signal* s) {
  if (!s) return ZV_EDATA;
  signal_guard g(s);
  drop_slots(s);
  return ZV_OK;
}

int zv_signal_chain(zv_signal* s, zv_signal* other) {
  // Only direct self-chaining is refused here. A longer loop is noticed in the emit, which returns
  // ZV_EFAIL for a signal that is already emitting.
  if (!s || !other || s == other) return ZV_EFAIL;
  signal_guard g(s);
  chained** at = &s->chain;
  for (; *at; at = &(*at)->link) {
    if ((*at)->signal == other) return ZV_OK;
  }
  chained* n = static_cast<chained*>(zv_mallocz(sizeof(chained)));
  if (!n) return ZV_ENOMEM;
  n->signal = other;
  if (s->chain) s->chained_is_list = 1;
  *at = n;
  return ZV_OK;
}

int zv_signal_unchain(zv_signal* s, zv_signal* other) {
  if (!s || !other) return ZV_EFAIL;
  signal_guard g(s);
  for (chained** at = &s->chain; *at; at = &(*at)->link) {
    chained* n = *at;
    if (n->signal != other) continue;
    if (s->emitting) {
      n->signal = nullptr;
      s->dead_links = 1;
    } else {
      *at = n->link;
      zv_free(n);
    }
    break;
  }
  return ZV_OK;
}

int zv_signal_unchain_all(zv_signal* s) {
  if (!s) return ZV_EDATA;
  signal_guard g(s);
  drop_chain(s);
  return ZV_OK;
}

void zv_signal_clear(zv_signal* s) {
  if (!s) return;
  signal_guard g(s);
  drop_slots(s);
  drop_chain(s);
}

int zv_signal_swap(zv_signal* a, zv_signal* b) {
  if (!a || !b) return ZV_EDATA;
  if (a == b) return ZV_OK;
  signal_guard ga(a);
  signal_guard gb(b);
  // A running emit holds a pointer into its own list, so the lists must not move. Outside an emit
  // dead_links is zero, so it needs no swap; names, owners, locks and pending stores stay where
  // they are.
  if (a->emitting || b->emitting) return ZV_EFAIL;
  std::swap(a->slots, b->slots);
  std::swap(a->chain, b->chain);
  std::swap(a->slots_is_list, b->slots_is_list);
  std::swap(a->chained_is_list, b->chained_is_list);
  return ZV_OK;
}

void zv_signal_set_blocked(zv_signal* s, bool blocked) {
  if (!s) return;
  signal_guard g(s);
  // Tested only when an emit starts, so blocking from inside a slot does not stop the current one.
  s->blocked = blocked ? 1 : 0;
}

bool zv_signal_is_idle(zv_signal* s) {
  if (!s) return true;
  signal_guard g(s);
  if (s->blocked) return true;
  // A non-null head proves nothing during an emit, since its nodes may all be cleared, so each one
  // is checked.
  for (slot* n = s->slots; n; n = n->link) {
    if (n->fn) return false;
  }
  for (chained* n = s->chain; n; n = n->link) {
    if (n->signal) return false;
  }
  return true;
}

int32_t zv_signal_emit(zv_signal* s, void* arg) {
  if (!s) return ZV_EDATA;
  zv_lock* lock = s->lock;
  zv_lock_lock(lock);
  if (s->blocked) {
    zv_lock_unlock(lock);
    return ZV_OK;
  }
  // A recursive lock lets the same thread in again; this flag is what stops the nested emit.
  if (s->emitting) {
    zv_lock_unlock(lock);
    return ZV_EFAIL;
  }
  s->emitting = 1;
  int32_t result = ZV_OK;
  bool go_on = true;
  for (slot* n = s->slots; n; n = n->link) {
    if (!n->fn) continue;
    const int32_t r = n->fn(n->ctx, arg);
    // Checked before the loop reads n->link, and the remaining slots and chained signals are
    // skipped. The lock is released first because destroy may destroy it.
    if (s->free_requested) {
      s->emitting = 0;
      zv_lock_unlock(lock);
      destroy(s);
      return r;
    }
    // With slots returning 0, ZV_SIGNAL_PASS and 5, the third ends the emit: the result is 5 and
    // no chained signal runs.
    if (r != ZV_OK && r != ZV_SIGNAL_PASS) {
      result = r;
      go_on = false;
      break;
    }
  }
  if (go_on) {
    // One chained signal decides the result; with several their results are ignored.
    uint32_t live = 0;
    // Counted once before any of them runs, so chaining or unchaining during the loop does not
    // change whose result counts. A single one returning 7 gives 7; two give ZV_OK.
    for (chained* n = s->chain; n; n = n->link) live += n->signal ? 1 : 0;
    for (chained* n = s->chain; n; n = n->link) {
      if (!n->signal) continue;
      const int32_t r = zv_signal_emit(n->signal, arg);
      if (live == 1) result = r;
      if (s->free_requested) {
        s->emitting = 0;
        zv_lock_unlock(lock);
        destroy(s);
        return result;
      }
    }
  }
  s->emitting = 0;
  // Cleared nodes can be freed now that no loop stands on them, still under the lock.
  purge_dead(s);
  zv_lock_unlock(lock);
  return result;
}

}  // extern "C"
