// Small containers without locks (the owner serialises access): a singly linked list of
// data pointers, an intrusive circular doubly linked list, a doubly linked queue of value
// nodes with a count, and a binary heap whose elements keep their own index.
#ifndef ZV_LIST_H
#define ZV_LIST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- zv_slist: a list is its first node, null when empty ----
typedef struct zv_slist {
  struct zv_slist* next;
  void* data;
} zv_slist;

typedef void (*zv_slist_data_fn)(void* data, void* user);
typedef int (*zv_slist_pred_fn)(zv_slist* node, void* user);

zv_slist* zv_slist_node_new(void);
zv_slist* zv_slist_prepend(zv_slist* list, void* data);
zv_slist* zv_slist_append(zv_slist* list, void* data);
zv_slist* zv_slist_insert_at(zv_slist* list, void* data, uint32_t n);
zv_slist* zv_slist_concat(zv_slist* a, zv_slist* b);
zv_slist* zv_slist_remove(zv_slist* list, void* data);
zv_slist* zv_slist_remove_all(zv_slist* list, void* data);
zv_slist* zv_slist_remove_last(zv_slist* list);
zv_slist* zv_slist_unlink(zv_slist* list, zv_slist* node);
zv_slist* zv_slist_unlink_if(zv_slist* list, zv_slist_pred_fn pred, void* user, zv_slist** node_out);
zv_slist* zv_slist_pop_front(zv_slist* list, zv_slist** node_out);
zv_slist* zv_slist_free_node(zv_slist* node);  // returns its next
void zv_slist_free(zv_slist* list);
void zv_slist_free_with(zv_slist* list, zv_slist_data_fn fn, void* user);
// nodes_owned_by_fn: fn(node) takes each node over; else fn(data) and the node is freed.
void zv_slist_destroy_ex(zv_slist* list, void (*fn)(void*), int nodes_owned_by_fn);
void zv_slist_foreach(zv_slist* list, zv_slist_data_fn fn, void* user);
uint32_t zv_slist_length(zv_slist* list);
zv_slist* zv_slist_last(zv_slist* list);

// ---- zv_list: intrusive circular list; an empty head and an unlinked node point to
// themselves (null links also count as unlinked) ----
typedef struct zv_list {
  struct zv_list* prev;
  struct zv_list* next;
} zv_list;

void zv_list_init(zv_list* head);
int zv_list_is_empty(const zv_list* head);
void zv_list_insert_head(zv_list* head, zv_list* node);
void zv_list_insert_tail(zv_list* head, zv_list* node);
int zv_list_remove(zv_list* node);  // true when its list became empty (or it was unlinked)
zv_list* zv_list_pop_front(zv_list* head);
zv_list* zv_list_pop_back(zv_list* head);
void zv_list_splice_tail(zv_list* head, zv_list* other);

// The record that embeds a zv_list member.
#define ZV_LIST_ENTRY(node, type, member) \
  ((type*)((char*)(node) - offsetof(type, member)))

// ---- zv_queue ----
typedef struct zv_queue_node {
  struct zv_queue_node* prev;
  struct zv_queue_node* next;
  void* value;
} zv_queue_node;

typedef void (*zv_queue_node_free_fn)(zv_queue_node* node);
typedef void (*zv_queue_value_fn)(void* value, void* user);

typedef struct zv_queue {
  zv_queue_node* head;
  zv_queue_node* tail;
  uint32_t count;
  zv_queue_node_free_fn free_fn;  // null: zv_free
} zv_queue;

zv_queue* zv_queue_new(void);
int zv_queue_push_front(zv_queue* q, zv_queue_node* node);
int zv_queue_push_back(zv_queue* q, zv_queue_node* node);
int zv_queue_push_front_value(zv_queue* q, void* value);
int zv_queue_push_back_value(zv_queue* q, void* value);
int zv_queue_push_front_chain(zv_queue* q, zv_queue_node* first);
int zv_queue_push_back_chain(zv_queue* q, zv_queue_node* first);
int zv_queue_insert_at(zv_queue* q, zv_queue_node* node, uint32_t n);
int zv_queue_insert_value_at(zv_queue* q, void* value, uint32_t n);
int zv_queue_insert_at_from_tail(zv_queue* q, zv_queue_node* node, uint32_t n);
int zv_queue_insert_value_at_from_tail(zv_queue* q, void* value, uint32_t n);
int zv_queue_insert(zv_queue* q, zv_queue_node* node, int32_t n);
zv_queue_node* zv_queue_pop_front(zv_queue* q);
zv_queue_node* zv_queue_pop_back(zv_queue* q);
int zv_queue_drop_front(zv_queue* q);
int zv_queue_drop_back(zv_queue* q);
int zv_queue_remove_value(zv_queue* q, void* value);
int zv_queue_remove_all_values(zv_queue* q, void* value);
int zv_queue_remove_node(zv_queue* q, zv_queue_node* node);
zv_queue_node* zv_queue_take_all(zv_queue* q);
zv_queue_node* zv_queue_take_all_from_tail(zv_queue* q);
void zv_queue_clear(zv_queue* q);
void zv_queue_destroy(zv_queue* q);
void zv_queue_foreach(zv_queue* q, zv_queue_value_fn fn, void* user);
zv_queue_node* zv_queue_head(zv_queue* q);
zv_queue_node* zv_queue_tail(zv_queue* q);
uint32_t zv_queue_count(zv_queue* q);
void zv_queue_set_free_fn(zv_queue* q, zv_queue_node_free_fn fn);

// ---- zv_heap: every element begins with a uint32_t that the heap keeps equal to its
// index (UINT32_MAX, i.e. -1, outside); order(a, b) is true when b belongs nearer the top ----
typedef int (*zv_heap_order_fn)(const void* a, const void* b);
typedef void (*zv_heap_free_fn)(void* element);

typedef struct zv_heap {
  void** array;
  uint32_t capacity;
  uint32_t count;
  zv_heap_order_fn order;
  zv_heap_free_fn free_fn;
} zv_heap;

void zv_heap_init(zv_heap* heap, zv_heap_order_fn order, zv_heap_free_fn free_fn);
int zv_heap_push(zv_heap* heap, void* element);  // 0, or -1 when the array cannot grow
void* zv_heap_pop(zv_heap* heap);
void* zv_heap_top(zv_heap* heap);
int zv_heap_remove(zv_heap* heap, void* element);  // 0, or -1 when it is not in the heap
void zv_heap_foreach(zv_heap* heap, void* user, void (*fn)(zv_heap* heap, void* user, void* element));
void zv_heap_clear(zv_heap* heap);

#ifdef __cplusplus
}
#endif

#endif
