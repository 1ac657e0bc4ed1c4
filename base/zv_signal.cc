#include "base/zv_signal.h"

#include <string.h>

#include <utility>

#include "base/zv_alloc.h"
#include "base/zv_errors.h"
#include "base/zv_list.h"
#include "base/zv_log.h"

namespace {

constexpr uint32_t kModeArray = 1u << 0;
constexpr uint32_t kModePointers = 1u << 1;
constexpr uint32_t kModeList = 1u << 2;
constexpr uint32_t kModeChain = 1u << 3;

// A disconnected slot keeps its node (fn cleared) while an emit runs, so the emit never
// steps through freed memory; the emit unlinks the dead ones when it ends.
struct slot {
  slot* link;
  void* ctx;
  zv_signal_fn fn;
};

struct chained {
  chained* link;
  zv_signal* signal;  // null once unchained during an emit
};

}  // namespace

struct zv_signal {
  char* name;
  void* owner;
  void* pending;     // single pointer, zv_slist head, or zv_array* in array mode
  zv_array* handout;  // array mode only
  zv_signal_data_fn pending_retain;
  zv_signal_data_fn pending_release;
  uint32_t pending_mode;
  slot* slots;
  chained* chain;
  zv_lock* lock;
  uint8_t slots_is_list;
  uint8_t chained_is_list;
  uint8_t owns_lock;
  uint8_t blocked;
  uint8_t emitting;
  uint8_t free_requested;
  uint8_t dead_links;  // a disconnect or unchain during the emit left cleared nodes
};

namespace {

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

bool is_array_mode(const zv_signal* s) { return (s->pending_mode & kModeArray) != 0; }
bool is_pointer_items(const zv_signal* s) { return (s->pending_mode & kModePointers) != 0; }

void release_item(zv_signal* s, void* data) {
  if (s->pending_release) s->pending_release(data);
}

// Releases the first n pointer items of an array (copied elements are plain bytes).
void release_array_items(zv_signal* s, zv_array* a, uint32_t n) {
  if (!a || !is_pointer_items(s) || !s->pending_release) return;
  for (uint32_t i = 0; i < n && i < a->count; ++i) {
    void* p = nullptr;
    memcpy(&p, zv_array_at(a, i), sizeof p);
    s->pending_release(p);
  }
}

void clear_array(zv_signal* s, zv_array* a) {
  if (!a) return;
  release_array_items(s, a, a->count);
  zv_array_resize(a, 0);
}

void destroy(zv_signal* s) {
  zv_signal_pending_clear(s);
  if (is_array_mode(s)) {
    zv_array_free(static_cast<zv_array*>(s->pending));
    s->pending = nullptr;
  }
  zv_array_free(s->handout);
  free_slots(s->slots);
  free_chain(s->chain);
  if (s->owns_lock) zv_lock_destroy(s->lock);
  zv_free(s->name);
  zv_free(s);
}

// Switching modes drops what the old mode kept so nothing is read the wrong way.
void reset_store(zv_signal* s) {
  zv_signal_pending_clear(s);
  if (is_array_mode(s)) {
    zv_array_free(static_cast<zv_array*>(s->pending));
    zv_array_free(s->handout);
    s->handout = nullptr;
  }
  s->pending = nullptr;
}

zv_slist* slist_tail(zv_slist* l) {
  while (l && l->next) l = l->next;
  return l;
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
  s->owns_lock = 1;
  return s;
}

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
    if (s->emitting) {
      n->fn = nullptr;
      s->dead_links = 1;
    } else {
      *at = n->link;
      zv_free(n);
    }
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
  s->blocked = blocked ? 1 : 0;
}

bool zv_signal_is_idle(zv_signal* s) {
  if (!s) return true;
  signal_guard g(s);
  if (s->blocked) return true;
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
    if (s->free_requested) {
      s->emitting = 0;
      zv_lock_unlock(lock);
      destroy(s);
      return r;
    }
    if (r != ZV_OK && r != ZV_SIGNAL_PASS) {
      result = r;
      go_on = false;
      break;
    }
  }
  if (go_on) {
    // One chained signal decides the result; with several their results are ignored.
    uint32_t live = 0;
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
  purge_dead(s);
  zv_lock_unlock(lock);
  return result;
}

// ---- pending store ----

}  // extern "C"

namespace {

int set_array_mode(zv_signal* s, zv_signal_data_fn retain, zv_signal_data_fn release,
                   uint32_t elem_size, bool pointers) {
  if (!s) return ZV_EDATA;
  if (elem_size == 0) return ZV_EFAIL;
  const uint32_t mode = kModeArray | (pointers ? kModePointers : 0);
  zv_array* pending = is_array_mode(s) ? static_cast<zv_array*>(s->pending) : nullptr;
  if (!pending || !s->handout || pending->elem_size != elem_size || s->pending_mode != mode) {
    reset_store(s);
    s->pending_mode = 0;
    zv_array* p = zv_array_new(elem_size, 0);
    zv_array* h = zv_array_new(elem_size, 0);
    if (!p || !h) {
      zv_array_free(p);
      zv_array_free(h);
      return ZV_EFAIL;
    }
    s->pending = p;
    s->handout = h;
  }
  s->pending_mode = mode;
  s->pending_retain = retain;
  s->pending_release = release;
  return ZV_OK;
}

}  // namespace

extern "C" {

int zv_signal_set_pending_array(zv_signal* s, zv_signal_data_fn retain, zv_signal_data_fn release,
                                uint32_t elem_size) {
  return set_array_mode(s, retain, release, elem_size, false);
}

int zv_signal_set_pending_pointers(zv_signal* s, zv_signal_data_fn retain,
                                   zv_signal_data_fn release) {
  return set_array_mode(s, retain, release, sizeof(void*), true);
}

int zv_signal_set_pending_mode(zv_signal* s, zv_signal_data_fn retain, zv_signal_data_fn release,
                               bool list, bool chain) {
  if (!s) return ZV_EDATA;
  const uint32_t mode = (list ? kModeList : 0) | (chain ? kModeChain : 0);
  if (mode != s->pending_mode) {
    reset_store(s);
    s->pending_mode = mode;
  }
  s->pending_retain = retain;
  s->pending_release = release;
  return ZV_OK;
}

int zv_signal_set_pending_list(zv_signal* s, zv_signal_data_fn retain, zv_signal_data_fn release) {
  return zv_signal_set_pending_mode(s, retain, release, true, false);
}

int zv_signal_set_pending_chain(zv_signal* s, zv_signal_data_fn retain,
                                zv_signal_data_fn release) {
  return zv_signal_set_pending_mode(s, retain, release, false, true);
}

bool zv_signal_pending_push(zv_signal* s, void* data) {
  if (!s) return false;
  if (is_array_mode(s)) {
    zv_array* a = static_cast<zv_array*>(s->pending);
    if (!a) {
      if (is_pointer_items(s)) release_item(s, data);
      return false;
    }
    const bool was_empty = a->count == 0;
    if (is_pointer_items(s)) {
      if (s->pending_retain) s->pending_retain(data);
      const uint32_t before = a->count;
      zv_array_append(a, &data, sizeof data);
      if (a->count == before) {  // no memory: the item is not kept
        release_item(s, data);
        return false;
      }
    } else {
      if (!data) return false;
      const uint32_t before = a->count;
      zv_array_append(a, data, a->elem_size);
      if (a->count == before) return false;
    }
    if (a->count > ZV_SIGNAL_PENDING_MAX) {
      ZV_LOGI("signal(%s) too many pending data(%u) force drop", s->name, a->count);
      release_array_items(s, a, ZV_SIGNAL_PENDING_DROP);
      zv_array_remove_range(a, 0, ZV_SIGNAL_PENDING_DROP);
    }
    return was_empty;
  }
  if (s->pending_retain) s->pending_retain(data);
  const bool was_empty = s->pending == nullptr;
  if (s->pending_mode & kModeChain) {
    zv_slist* chain = static_cast<zv_slist*>(data);
    if (!chain) return false;
    zv_slist* tail = slist_tail(static_cast<zv_slist*>(s->pending));
    if (tail) {
      tail->next = chain;
    } else {
      s->pending = chain;
    }
    return was_empty;
  }
  if (s->pending_mode & kModeList) {
    zv_slist* node = zv_slist_node_new();
    if (!node) {
      release_item(s, data);
      return false;
    }
    node->data = data;
    zv_slist* tail = slist_tail(static_cast<zv_slist*>(s->pending));
    if (tail) {
      tail->next = node;
    } else {
      s->pending = node;
    }
    return was_empty;
  }
  if (s->pending) release_item(s, s->pending);
  s->pending = data;
  return was_empty;
}

void* zv_signal_pending_pop(zv_signal* s) {
  if (!s) return nullptr;
  if (is_array_mode(s)) {
    zv_array* a = static_cast<zv_array*>(s->pending);
    if (!a || a->count == 0) return nullptr;
    void* out = nullptr;
    if (is_pointer_items(s)) {
      memcpy(&out, zv_array_at(a, 0), sizeof out);
    } else {
      out = zv_memdup(zv_array_at(a, 0), a->elem_size);
      if (!out) return nullptr;
    }
    zv_array_remove_at(a, 0);
    return out;
  }
  if (s->pending_mode & kModeChain) {
    zv_slist* head = static_cast<zv_slist*>(s->pending);
    if (!head) return nullptr;
    s->pending = head->next;
    head->next = nullptr;
    return head;
  }
  if (s->pending_mode & kModeList) {
    zv_slist* head = static_cast<zv_slist*>(s->pending);
    if (!head) return nullptr;
    void* data = head->data;
    s->pending = zv_slist_free_node(head);
    return data;
  }
  void* data = s->pending;
  s->pending = nullptr;
  return data;
}

void* zv_signal_pending_pop_all(zv_signal* s) {
  if (!s) return nullptr;
  if (!is_array_mode(s)) {
    void* all = s->pending;
    s->pending = nullptr;
    return all;
  }
  zv_array* a = static_cast<zv_array*>(s->pending);
  if (!a || a->count == 0 || !s->handout) return nullptr;
  if (static_cast<uint64_t>(s->handout->count) + a->count > ZV_SIGNAL_PENDING_MAX) {
    // The handout still holds what the consumer was given: drop only what is pending.
    ZV_LOGW("signal(%s) data overflow", s->name);
    clear_array(s, a);
    return nullptr;
  }
  const uint32_t before = s->handout->count;
  zv_array_append_n(s->handout, a->data, a->count);
  if (s->handout->count == before) return nullptr;  // no memory: the items stay pending
  zv_array_resize(a, 0);
  return s->handout;
}

void zv_signal_pending_clear(zv_signal* s) {
  if (!s) return;
  if (is_array_mode(s)) {
    clear_array(s, static_cast<zv_array*>(s->pending));
    clear_array(s, s->handout);
    return;
  }
  if (s->pending_mode & kModeChain) {
    zv_slist* n = static_cast<zv_slist*>(s->pending);
    while (n) {
      zv_slist* next = n->next;
      release_item(s, n);
      n = next;
    }
  } else if (s->pending_mode & kModeList) {
    zv_slist* n = static_cast<zv_slist*>(s->pending);
    while (n) {
      release_item(s, n->data);
      n = zv_slist_free_node(n);
    }
  } else if (s->pending) {
    release_item(s, s->pending);
  }
  s->pending = nullptr;
}

}  // extern "C"
