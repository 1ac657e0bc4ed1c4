// A bounded keyed list of fixed-size items, oldest first, with a free-node pool and
// optional expiry by age. At most `maximum` nodes are ever allocated; a warmed-up queue
// allocates nothing. Look-ups walk from the oldest node, the usual match.
//
// Threads: no lock of its own; the owner serialises every call.
#ifndef TIMESTAMP_QUEUE_H
#define TIMESTAMP_QUEUE_H

#include <stdbool.h>
#include <stdint.h>

#include "base/zv_list.h"
#include "base/zv_string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct timestamp_queue_node {
  zv_list link;
  uint64_t key;
  uint64_t queued_ms;  // zv_time_ms when pushed
  // item bytes follow
} timestamp_queue_node;

// Called for a node that expires (it then goes back to the free list); age in ms.
typedef void (*timestamp_queue_expire_fn)(void* ctx, timestamp_queue_node* node, uint64_t age_ms);
typedef void (*timestamp_queue_clear_fn)(void* ctx, timestamp_queue_node* node);

typedef struct timestamp_queue {
  zv_list free_list;
  zv_list used_list;  // oldest first
  uint32_t free_count;
  uint32_t item_size;
  uint32_t used_count;
  uint32_t maximum;
  uint32_t allocated;
  timestamp_queue_expire_fn expire;
  uint64_t timeout_ms;  // 0: nodes never expire by age
  void* ctx;
} timestamp_queue;

// Null for maximum 0 or no memory.
timestamp_queue* timestamp_queue_create(uint32_t maximum, uint32_t item_size,
                                        timestamp_queue_expire_fn expire, void* ctx,
                                        uint64_t timeout_ms);
void timestamp_queue_init(timestamp_queue* q, uint32_t maximum, uint32_t item_size,
                          timestamp_queue_expire_fn expire, void* ctx, uint64_t timeout_ms);
void timestamp_queue_free_all(timestamp_queue* q);
void timestamp_queue_destroy(timestamp_queue* q);
// Expires timed-out nodes from the oldest first, then queues a copy of item_size bytes
// under key. False when no node can be had.
bool timestamp_queue_push(timestamp_queue* q, uint64_t key, const void* item);
// Ordered: walks from the oldest and expires every node passed until one with the key
// (returned) or a greater key (null). Unordered: timestamp_queue_remove.
timestamp_queue_node* timestamp_queue_take(timestamp_queue* q, uint64_t key, bool ordered);
// The first node with the key, unlinked; timed-out nodes passed on the way expire.
timestamp_queue_node* timestamp_queue_remove(timestamp_queue* q, uint64_t key);
timestamp_queue_node* timestamp_queue_pop_front(timestamp_queue* q);
timestamp_queue_node* timestamp_queue_pop_back(timestamp_queue* q);
timestamp_queue_node* timestamp_queue_front(timestamp_queue* q);
timestamp_queue_node* timestamp_queue_find(timestamp_queue* q, uint64_t key);
void* timestamp_queue_node_data(timestamp_queue* q, timestamp_queue_node* node);
// A taken node goes back to the free list (freed when q is null).
void timestamp_queue_release_node(timestamp_queue* q, timestamp_queue_node* node);
bool timestamp_queue_is_full(const timestamp_queue* q);
uint32_t timestamp_queue_count(const timestamp_queue* q);
// Takes every queued node out, hands it to fn, puts it on the free list; the count.
uint32_t timestamp_queue_clear(timestamp_queue* q, timestamp_queue_clear_fn fn, void* ctx);
// "(%llu, %llu)," per queued node (time, key), oldest first; the caller frees it.
zv_string* timestamp_queue_dump(timestamp_queue* q);
// A node from the free list, or a new one without item space while fewer than the
// maximum were allocated; the caller fills it and queues it with push_node.
timestamp_queue_node* timestamp_queue_alloc_node(timestamp_queue* q);
bool timestamp_queue_push_node(timestamp_queue* q, timestamp_queue_node* node);

#ifdef __cplusplus
}
#endif

#endif
