// The pending store of a signal: single pointer, list, chain and array modes.
#include <string.h>

#include "base/zv_alloc.h"
#include "base/zv_errors.h"
#include "base/zv_list.h"
#include "base/zv_log.h"
#include "base/zv_signal.h"
#include "base/zv_signal_internal.h"

using namespace zv_signal_detail;

namespace {

// Stores data between a producer and a consumer in one field whose meaning depends on
// pending_mode: a zv_array, the head of a zv_slist, or a single pointer. The setters choose the
// mode and empty the store when it changes, so the other functions can trust the mode bits when
// they cast. Array mode uses two arrays: pushes fill the pending one, and taking everything moves
// its items to the handout that the consumer reads. Popping passes an item on without releasing
// it; release runs when the store itself drops one.
bool is_pointer_items(const zv_signal* s) { return (s->pending_mode & kModePointers) != 0; }

void release_item(zv_signal* s, void* data) {
  if (s->pending_release) s->pending_release(data);
}

// Releases the first n pointer items of an array (copied elements are plain bytes).
void release_array_items(zv_signal* s, zv_array* a, uint32_t n) {
  if (!a || !is_pointer_items(s) || !s->pending_release) return;
  for (uint32_t i = 0; i < n && i < a->count; ++i) {
    void* p = nullptr;
    // Array storage is raw bytes, so the pointer is copied out rather than read through a cast.
    memcpy(&p, zv_array_at(a, i), sizeof p);
    s->pending_release(p);
  }
}

void clear_array(zv_signal* s, zv_array* a) {
  if (!a) return;
  // Must come before the resize, which sets the count to zero and loses track of the items. The
  // array itself stays for reuse.
  release_array_items(s, a, a->count);
  zv_array_resize(a, 0);
}

// Switching modes drops what the old mode kept so nothing is read the wrong way.
void reset_store(zv_signal* s) {
  // Relies on the old mode and old release function still being set, so callers change those
  // fields only afterwards.
  zv_signal_pending_clear(s);
  if (is_array_mode(s)) {
    zv_array_free(static_cast<zv_array*>(s->pending));
    zv_array_free(s->handout);
    s->handout = nullptr;
  }
  s->pending = nullptr;
}

// Walks the whole list, so each push in list or chain mode costs time in proportion to what is
// queued. Null for an empty list.
zv_slist* slist_tail(zv_slist* l) {
  while (l && l->next) l = l->next;
  return l;
}

}  // namespace

namespace zv_signal_detail {

void free_store(zv_signal* s) {
  // In the other modes pending is not an array, and the clear that ran before has already set it
  // to null.
  if (is_array_mode(s)) {
    zv_array_free(static_cast<zv_array*>(s->pending));
    s->pending = nullptr;
  }
  zv_array_free(s->handout);
  s->handout = nullptr;
}

}  // namespace zv_signal_detail

namespace {

int set_array_mode(zv_signal* s, zv_signal_data_fn retain, zv_signal_data_fn release,
                   uint32_t elem_size, bool pointers) {
  if (!s) return ZV_EDATA;
  if (elem_size == 0) return ZV_EFAIL;
  const uint32_t mode = kModeArray | (pointers ? kModePointers : 0);
  zv_array* pending = is_array_mode(s) ? static_cast<zv_array*>(s->pending) : nullptr;
  // Repeating the current setup keeps queued items and only replaces the callbacks. The mode is
  // compared as well as the size: where pointers take 8 bytes, 8-byte copied elements match in
  // size but must not be released as pointers.
  if (!pending || !s->handout || pending->elem_size != elem_size || s->pending_mode != mode) {
    reset_store(s);
    // If an allocation below fails, the signal is left as an empty single-pointer store instead of
    // an array mode without arrays.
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
  // With neither flag the store holds a single pointer; with both, chain wins because push, pop
  // and clear test it first. Leaving array mode also counts as a change, since its bits never
  // appear in this value.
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
    // Looks only at the pending array; items still in the handout do not count.
    const bool was_empty = a->count == 0;
    if (is_pointer_items(s)) {
      if (s->pending_retain) s->pending_retain(data);
      const uint32_t before = a->count;
      // Appends the bytes of the pointer itself, not what it points to. An unchanged count is how
      // a failed append shows, and the release then undoes the retain above.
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
    // The push that makes the count 81921 drops the 30720 oldest and leaves 51201. Their pointers
    // are released before the range is removed, while they can still be read.
    if (a->count > ZV_SIGNAL_PENDING_MAX) {
      ZV_LOGI("signal(%s) too many pending data(%u) force drop", s->name, a->count);
      release_array_items(s, a, ZV_SIGNAL_PENDING_DROP);
      zv_array_remove_range(a, 0, ZV_SIGNAL_PENDING_DROP);
    }
    return was_empty;
  }
  // Taken before the old single pointer is released further down, so pushing the same pointer
  // again cannot drop its last reference in between.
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
  // Single-pointer mode keeps just the latest item; an unconsumed one is released and replaced.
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
      // The element is copied out because removing it changes the array's storage. If the copy
      // fails, the item stays queued.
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
    // Cut off so the caller gets one node and not the rest of the queue, which now starts at the
    // next node.
    head->next = nullptr;
    return head;
  }
  if (s->pending_mode & kModeList) {
    zv_slist* head = static_cast<zv_slist*>(s->pending);
    if (!head) return nullptr;
    // Read before the node is freed; zv_slist_free_node returns the following node, which becomes
    // the new head.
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
  // Widened to 64 bits so the sum cannot wrap. A handout of 50000 with 40000 pending makes 90000,
  // over 81920, so the 40000 are dropped; with 31920 pending it is exactly 81920 and passes.
  if (static_cast<uint64_t>(s->handout->count) + a->count > ZV_SIGNAL_PENDING_MAX) {
    // The handout still holds what the consumer was given: drop only what is pending.
    ZV_LOGW("signal(%s) data overflow", s->name);
    clear_array(s, a);
    return nullptr;
  }
  const uint32_t before = s->handout->count;
  zv_array_append_n(s->handout, a->data, a->count);
  if (s->handout->count == before) return nullptr;  // no memory: the items stay pending
  // No release here, because the pointers now live in the handout. It stays the signal's property,
  // and items the consumer leaves in it come back ahead of newer ones next time.
  zv_array_resize(a, 0);
  return s->handout;
}

void zv_signal_pending_clear(zv_signal* s) {
  if (!s) return;
  if (is_array_mode(s)) {
    clear_array(s, static_cast<zv_array*>(s->pending));
    // Also empties what the consumer was given, so it must be done with the handout by now.
    clear_array(s, s->handout);
    return;
  }
  if (s->pending_mode & kModeChain) {
    zv_slist* n = static_cast<zv_slist*>(s->pending);
    while (n) {
      // Read first, because in chain mode release receives the node itself and may free it. List
      // mode instead releases the node's data and frees the node here.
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

