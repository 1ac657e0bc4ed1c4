/*
 * Keeps keyed nodes on two circular lists, the queued ones in push order and the spare ones for
 * reuse. A push retires aged nodes, gets a spare or new node, copies the item behind its header,
 * stamps it and appends it. The taking calls unlink a node and hand it to the caller, who later
 * releases it or queues it again; meanwhile it is on neither list but still counts as allocated.
 * List changes and counters must move together, because the counters decide whether a spare is
 * popped or a new node may be made.
 */
#include "codec/timestamp_queue.h"

#include <string.h>

#include "base/zv_alloc.h"
#include "base/zv_time.h"

namespace {

timestamp_queue_node* node_of(zv_list* link) {
  return ZV_LIST_ENTRY(link, timestamp_queue_node, link);
}

// A node stamped later than now, as after the clock steps back, has age 0 instead of wrapping to a
// huge unsigned value.
uint64_t age_of(const timestamp_queue_node* node, uint64_t now) {
  return now > node->queued_ms ? now - node->queued_ms : 0;
}

// The limit is inclusive: with timeout_ms 100, a node queued at 1000 stays at 1099 and times out
// at 1100.
bool timed_out(const timestamp_queue* q, const timestamp_queue_node* node, uint64_t now) {
  return q->timeout_ms && age_of(node, now) >= q->timeout_ms;
}

void to_free_list(timestamp_queue* q, timestamp_queue_node* node) {
  zv_list_insert_tail(&q->free_list, &node->link);
  q->free_count++;
}

// The node is already unlinked from the used list.
void expire_node(timestamp_queue* q, timestamp_queue_node* node, uint64_t now) {
  // During the callback the node is off the list but still included in used_count; afterwards it
  // may be reused by the next push.
  if (q->expire) q->expire(q->ctx, node, age_of(node, now));
  q->used_count--;
  to_free_list(q, node);
}

void unlink(timestamp_queue_node* node) {
  zv_list_remove(&node->link);
  // The detached node points at itself, so it keeps no pointers into the queue.
  node->link.prev = node->link.next = &node->link;
}

// Every node has room for an item, also one made by alloc_node, since either kind can
// come back through the free list for a keyed push.
timestamp_queue_node* new_node(timestamp_queue* q) {
  // The limit covers queued, spare and caller-held nodes alike, so a held node still takes up a
  // place.
  if (q->allocated >= q->maximum) return nullptr;
  timestamp_queue_node* node =
      static_cast<timestamp_queue_node*>(zv_mallocz(sizeof(timestamp_queue_node) + q->item_size));
  if (!node) return nullptr;
  zv_list_init(&node->link);
  q->allocated++;
  return node;
}

timestamp_queue_node* alloc_keyed_node(timestamp_queue* q, uint64_t key) {
  timestamp_queue_node* node = nullptr;
  // Spares are added and popped at the tail, so the last one released is reused first.
  if (q->free_count) {
    node = node_of(zv_list_pop_back(&q->free_list));
    zv_list_init(&node->link);
    q->free_count--;
  } else {
    node = new_node(q);
  }
  if (node) node->key = key;
  return node;
}

void append(timestamp_queue* q, timestamp_queue_node* node) {
  // Stamping at the moment of appending keeps list order and time order the same while the clock
  // does not step back.
  node->queued_ms = zv_time_ms();
  zv_list_insert_tail(&q->used_list, &node->link);
  q->used_count++;
}

void free_list_nodes(zv_list* head) {
  while (!zv_list_is_empty(head)) zv_free(node_of(zv_list_pop_front(head)));
}

}  // namespace

extern "C" {

void timestamp_queue_init(timestamp_queue* q, uint32_t maximum, uint32_t item_size,
                          timestamp_queue_expire_fn expire, void* ctx, uint64_t timeout_ms) {
  if (!q) return;
  memset(q, 0, sizeof *q);
  zv_list_init(&q->free_list);
  zv_list_init(&q->used_list);
  q->maximum = maximum;
  q->item_size = item_size;
  q->expire = expire;
  q->ctx = ctx;
  q->timeout_ms = timeout_ms;
}

timestamp_queue* timestamp_queue_create(uint32_t maximum, uint32_t item_size,
                                        timestamp_queue_expire_fn expire, void* ctx,
                                        uint64_t timeout_ms) {
  if (maximum == 0) return nullptr;
  timestamp_queue* q = static_cast<timestamp_queue*>(zv_malloc(sizeof(timestamp_queue)));
  if (!q) return nullptr;
  timestamp_queue_init(q, maximum, item_size, expire, ctx, timeout_ms);
  return q;
}

void timestamp_queue_free_all(timestamp_queue* q) {
  if (!q) return;
  // The expire callback is not run here. Nodes a caller still holds are on neither list, so they
  // are not freed.
  free_list_nodes(&q->used_list);
  free_list_nodes(&q->free_list);
  q->used_count = q->free_count = q->allocated = 0;
}

// Frees q itself, so it suits only a queue from create; one set up in place by init ends with
// free_all.
void timestamp_queue_destroy(timestamp_queue* q) {
  if (!q) return;
  timestamp_queue_free_all(q);
  zv_free(q);
}

bool timestamp_queue_push(timestamp_queue* q, uint64_t key, const void* item) {
  if (!q) return false;
  if (q->timeout_ms) {
    const uint64_t now = zv_time_ms();
    // Expiry comes before allocation so that a full queue can reuse the node just expired. The
    // loop stops at the first node still in time, since those behind it were queued later.
    while (!zv_list_is_empty(&q->used_list)) {
      timestamp_queue_node* oldest = node_of(q->used_list.next);
      if (!timed_out(q, oldest, now)) break;
      unlink(oldest);
      expire_node(q, oldest, now);
    }
  }
  timestamp_queue_node* node = alloc_keyed_node(q, key);
  if (!node) return false;
  if (q->item_size) {
    if (item) {
      memcpy(node + 1, item, q->item_size);
    } else {
      memset(node + 1, 0, q->item_size);
    }
  }
  append(q, node);
  return true;
}

timestamp_queue_node* timestamp_queue_remove(timestamp_queue* q, uint64_t key) {
  if (!q) return nullptr;
  const uint64_t now = zv_time_ms();
  zv_list* link = q->used_list.next;
  while (link != &q->used_list) {
    timestamp_queue_node* node = node_of(link);
    // The next link is read first, because unlink points the node at itself and the walk could not
    // go on from it.
    link = link->next;
    // The key is tested before the age, so a match is returned even when it has timed out. Among
    // duplicates the oldest wins.
    if (node->key == key) {
      unlink(node);
      q->used_count--;
      return node;
    }
    if (timed_out(q, node, now)) {
      unlink(node);
      expire_node(q, node, now);
    }
  }
  return nullptr;
}

timestamp_queue_node* timestamp_queue_take(timestamp_queue* q, uint64_t key, bool ordered) {
  if (!q) return nullptr;
  if (!ordered) return timestamp_queue_remove(q, key);
  const uint64_t now = zv_time_ms();
  while (!zv_list_is_empty(&q->used_list)) {
    timestamp_queue_node* node = node_of(q->used_list.next);
    // Relies on keys rising from oldest to newest. With 10, 20 and 30 queued, key 20 expires 10
    // and returns 20, while key 25 expires 10 and 20 and leaves 30. Age plays no part.
    if (node->key > key) return nullptr;
    unlink(node);
    if (node->key == key) {
      q->used_count--;
      return node;
    }
    expire_node(q, node, now);
  }
  return nullptr;
}

timestamp_queue_node* timestamp_queue_pop_front(timestamp_queue* q) {
  if (!q || zv_list_is_empty(&q->used_list)) return nullptr;
  timestamp_queue_node* node = node_of(q->used_list.next);
  unlink(node);
  q->used_count--;
  return node;
}

timestamp_queue_node* timestamp_queue_pop_back(timestamp_queue* q) {
  if (!q || zv_list_is_empty(&q->used_list)) return nullptr;
  timestamp_queue_node* node = node_of(q->used_list.prev);
  unlink(node);
  q->used_count--;
  return node;
}

timestamp_queue_node* timestamp_queue_front(timestamp_queue* q) {
  if (!q || zv_list_is_empty(&q->used_list)) return nullptr;
  return node_of(q->used_list.next);
}

timestamp_queue_node* timestamp_queue_find(timestamp_queue* q, uint64_t key) {
  if (!q) return nullptr;
  for (zv_list* l = q->used_list.next; l != &q->used_list; l = l->next) {
    if (node_of(l)->key == key) return node_of(l);
  }
  return nullptr;
}

void* timestamp_queue_node_data(timestamp_queue* q, timestamp_queue_node* node) {
  if (!q || !node || q->item_size == 0) return nullptr;
  return node + 1;
}

void timestamp_queue_release_node(timestamp_queue* q, timestamp_queue_node* node) {
  if (!node) return;
  if (!q) {
    zv_free(node);
    return;
  }
  // used_count already fell when the node was taken, so the node must be unlinked before it comes
  // here.
  to_free_list(q, node);
}

// Looks at queued nodes only; a push can fail earlier when callers hold nodes.
bool timestamp_queue_is_full(const timestamp_queue* q) { return q && q->used_count >= q->maximum; }

uint32_t timestamp_queue_count(const timestamp_queue* q) { return q ? q->used_count : 0; }

uint32_t timestamp_queue_clear(timestamp_queue* q, timestamp_queue_clear_fn fn, void* ctx) {
  uint32_t n = 0;
  timestamp_queue_node* node = nullptr;
  while ((node = timestamp_queue_pop_front(q)) != nullptr) {
    // fn must not free or keep the node, which joins the free list right after.
    if (fn) fn(ctx, node);
    to_free_list(q, node);
    n++;
  }
  return n;
}

zv_string* timestamp_queue_dump(timestamp_queue* q) {
  zv_string* s = zv_string_new("");
  if (!s || !q) return s;
  for (zv_list* l = q->used_list.next; l != &q->used_list; l = l->next) {
    const timestamp_queue_node* node = node_of(l);
    zv_string_append_format(s, "(%llu, %llu),", static_cast<unsigned long long>(node->queued_ms),
                            static_cast<unsigned long long>(node->key));
  }
  return s;
}

// A recycled node still carries its former key and item bytes.
timestamp_queue_node* timestamp_queue_alloc_node(timestamp_queue* q) {
  if (!q) return nullptr;
  if (q->free_count) {
    timestamp_queue_node* node = node_of(zv_list_pop_back(&q->free_list));
    zv_list_init(&node->link);
    q->free_count--;
    return node;
  }
  return new_node(q);
}

bool timestamp_queue_push_node(timestamp_queue* q, timestamp_queue_node* node) {
  if (!q || !node) return false;
  // The age counts from here, not from alloc_node, and no timed-out nodes are expired.
  append(q, node);
  return true;
}

}  // extern "C"
