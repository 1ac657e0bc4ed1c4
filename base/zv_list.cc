/*
 * Implements four containers. The singly linked calls return the first node, which the caller must
 * store because an edit can replace it. The circular list allocates nothing: its nodes live inside
 * the caller's records and are only relinked. Queue edits keep head, tail and count in step, and
 * nodes the queue discards go to its own free callback or, without one, to zv_free. The heap owns
 * its pointer array and writes each element's position into the element, which allows removal from
 * the middle without a search.
 */
#include "base/zv_list.h"

#include "base/zv_alloc.h"

extern "C" {

// ---------------------------------------------------------------- zv_slist

zv_slist* zv_slist_node_new(void) { return static_cast<zv_slist*>(zv_mallocz(sizeof(zv_slist))); }

// A failed allocation returns the list unchanged, so data is then not in it.
zv_slist* zv_slist_prepend(zv_slist* list, void* data) {
  zv_slist* n = zv_slist_node_new();
  if (!n) return list;
  n->data = data;
  n->next = list;
  return n;
}

zv_slist* zv_slist_last(zv_slist* list) {
  if (!list) return nullptr;
  while (list->next) list = list->next;
  return list;
}

zv_slist* zv_slist_append(zv_slist* list, void* data) {
  zv_slist* n = zv_slist_node_new();
  if (!n) return list;
  n->data = data;
  if (!list) return n;
  zv_slist_last(list)->next = n;
  return list;
}

// n counts from 0, and a position past the end means the tail. With A, B, C and n = 2, the loop
// steps once, from A to B, and the new node goes after B, giving A, B, new, C.
zv_slist* zv_slist_insert_at(zv_slist* list, void* data, uint32_t n) {
  if (n == 0 || !list) return zv_slist_prepend(list, data);
  zv_slist* at = list;
  for (uint32_t i = 1; i < n && at->next; i++) at = at->next;
  zv_slist* node = zv_slist_node_new();
  if (!node) return list;
  node->data = data;
  node->next = at->next;
  at->next = node;
  return list;
}

// Relinks b's nodes without copying them, so b must not be freed on its own afterwards. Passing
// the same list twice would close it into a loop.
zv_slist* zv_slist_concat(zv_slist* a, zv_slist* b) {
  if (!a) return b;
  if (b) zv_slist_last(a)->next = b;
  return a;
}

zv_slist* zv_slist_remove(zv_slist* list, void* data) {
  // p is the address of the link that leads to the current node, at first the local list pointer
  // itself. Overwriting *p thus removes a first node and a middle one in the same way, and list is
  // right for the return.
  for (zv_slist** p = &list; *p; p = &(*p)->next) {
    if ((*p)->data == data) {
      zv_slist* dead = *p;
      *p = dead->next;
      zv_free(dead);
      break;
    }
  }
  return list;
}

zv_slist* zv_slist_remove_all(zv_slist* list, void* data) {
  zv_slist** p = &list;
  while (*p) {
    if ((*p)->data == data) {
      zv_slist* dead = *p;
      *p = dead->next;
      zv_free(dead);
    } else {
      // Moves on only when nothing was removed: after a removal *p already holds the successor,
      // which must be tested too. Removing X from X, X, B leaves B.
      p = &(*p)->next;
    }
  }
  return list;
}

zv_slist* zv_slist_remove_last(zv_slist* list) {
  if (!list) return nullptr;
  zv_slist** p = &list;
  while ((*p)->next) p = &(*p)->next;
  zv_free(*p);
  *p = nullptr;
  return list;
}

zv_slist* zv_slist_unlink(zv_slist* list, zv_slist* node) {
  if (!node) return list;
  for (zv_slist** p = &list; *p; p = &(*p)->next) {
    if (*p == node) {
      *p = node->next;
      node->next = nullptr;
      break;
    }
  }
  return list;
}

zv_slist* zv_slist_unlink_if(zv_slist* list, zv_slist_pred_fn pred, void* user, zv_slist** node_out) {
  // Cleared before any early return, so a null result tells the caller that nothing matched.
  if (node_out) *node_out = nullptr;
  if (!pred) return list;
  for (zv_slist** p = &list; *p; p = &(*p)->next) {
    if (pred(*p, user)) {
      zv_slist* n = *p;
      *p = n->next;
      n->next = nullptr;
      if (node_out) *node_out = n;
      break;
    }
  }
  return list;
}

zv_slist* zv_slist_pop_front(zv_slist* list, zv_slist** node_out) {
  if (node_out) *node_out = list;
  if (!list) return nullptr;
  zv_slist* rest = list->next;
  list->next = nullptr;
  return rest;
}

zv_slist* zv_slist_free_node(zv_slist* node) {
  if (!node) return nullptr;
  zv_slist* next = node->next;
  zv_free(node);
  return next;
}

void zv_slist_free(zv_slist* list) {
  while (list) list = zv_slist_free_node(list);
}

void zv_slist_free_with(zv_slist* list, zv_slist_data_fn fn, void* user) {
  while (list) {
    if (fn) fn(list->data, user);
    list = zv_slist_free_node(list);
  }
}

void zv_slist_destroy_ex(zv_slist* list, void (*fn)(void*), int nodes_owned_by_fn) {
  while (list) {
    zv_slist* next = list->next;
    if (nodes_owned_by_fn) {
      if (fn) fn(list);
      else zv_free(list);
    } else {
      if (fn) fn(list->data);
      zv_free(list);
    }
    list = next;
  }
}

void zv_slist_foreach(zv_slist* list, zv_slist_data_fn fn, void* user) {
  if (!fn) return;
  while (list) {
    zv_slist* next = list->next;  // fn may free the node
    fn(list->data, user);
    list = next;
  }
}

uint32_t zv_slist_length(zv_slist* list) {
  uint32_t n = 0;
  for (; list; list = list->next) n++;
  return n;
}

// ---------------------------------------------------------------- zv_list

static bool list_linked(const zv_list* node) {
  return node->next && node->next != node;
}

void zv_list_init(zv_list* head) {
  if (head) head->prev = head->next = head;
}

int zv_list_is_empty(const zv_list* head) {
  return !head || !head->next || head->next == head;
}

// Leaves the node pointing to itself, so a second unlink changes nothing.
static void list_unlink(zv_list* node) {
  if (list_linked(node)) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
  }
  node->prev = node->next = node;
}

static void list_link_between(zv_list* node, zv_list* prev, zv_list* next) {
  node->prev = prev;
  node->next = next;
  prev->next = node;
  next->prev = node;
}

static void head_ready(zv_list* head) {
  if (!head->next) zv_list_init(head);
}

void zv_list_insert_head(zv_list* head, zv_list* node) {
  if (!head || !node || head == node) return;
  head_ready(head);
  // Must run before head->next is read below: when node is already the first member, that link
  // names node itself until it is taken out.
  list_unlink(node);
  list_link_between(node, head, head->next);
}

void zv_list_insert_tail(zv_list* head, zv_list* node) {
  if (!head || !node || head == node) return;
  head_ready(head);
  list_unlink(node);
  list_link_between(node, head->prev, head);
}

int zv_list_remove(zv_list* node) {
  if (!node) return 1;
  if (!list_linked(node)) {
    node->prev = node->next = node;
    return 1;
  }
  // Saved because list_unlink resets node's links. With only head H and node N, next is H, which
  // then links to itself, giving 1; with another member M after N, M links on to H, giving 0.
  zv_list* next = node->next;
  list_unlink(node);
  // The remaining ring is empty when its one member links to itself.
  return next->next == next;
}

zv_list* zv_list_pop_front(zv_list* head) {
  if (zv_list_is_empty(head)) return nullptr;
  zv_list* n = head->next;
  list_unlink(n);
  return n;
}

zv_list* zv_list_pop_back(zv_list* head) {
  if (zv_list_is_empty(head)) return nullptr;
  zv_list* n = head->prev;
  list_unlink(n);
  return n;
}

void zv_list_splice_tail(zv_list* head, zv_list* other) {
  if (!head || zv_list_is_empty(other) || head == other) return;
  head_ready(head);
  zv_list* first = other->next;
  zv_list* last = other->prev;
  // Both joints at the tail need the old head->prev, so it is replaced last. H, x spliced with O,
  // a, b becomes H, x, a, b, and O is reset without touching the moved nodes.
  first->prev = head->prev;
  head->prev->next = first;
  last->next = head;
  head->prev = last;
  zv_list_init(other);
}

// ---------------------------------------------------------------- zv_queue

static void node_free(zv_queue* q, zv_queue_node* n) {
  if (q->free_fn) q->free_fn(n);
  else zv_free(n);
}

static bool node_unlinked(zv_queue* q, zv_queue_node* n) {
  // The sole node of a queue also has null links: refuse the head and tail too.
  return n && !n->prev && !n->next && n != q->head && n != q->tail;
}

static void link_before(zv_queue* q, zv_queue_node* n, zv_queue_node* at) {
  // at null: at the tail.
  if (!at) {
    n->prev = q->tail;
    n->next = nullptr;
    if (q->tail) q->tail->next = n;
    else q->head = n;
    q->tail = n;
  } else {
    n->next = at;
    n->prev = at->prev;
    if (at->prev) at->prev->next = n;
    else q->head = n;
    at->prev = n;
  }
  q->count++;
}

static void link_after(zv_queue* q, zv_queue_node* n, zv_queue_node* at) {
  // at null: at the head.
  if (!at) {
    // link_before counts the node, so this path returns without adding to count again.
    link_before(q, n, q->head);
    return;
  }
  n->prev = at;
  n->next = at->next;
  if (at->next) at->next->prev = n;
  else q->tail = n;
  at->next = n;
  q->count++;
}

static void unlink_node(zv_queue* q, zv_queue_node* n) {
  if (n->prev) n->prev->next = n->next;
  else q->head = n->next;
  if (n->next) n->next->prev = n->prev;
  else q->tail = n->prev;
  n->prev = n->next = nullptr;
  q->count--;
}

// The null links from zv_mallocz matter here: the insert-at calls pass this node through
// node_unlinked.
static zv_queue_node* value_node(void* value) {
  auto* n = static_cast<zv_queue_node*>(zv_mallocz(sizeof(zv_queue_node)));
  if (n) n->value = value;
  return n;
}

zv_queue* zv_queue_new(void) { return static_cast<zv_queue*>(zv_mallocz(sizeof(zv_queue))); }

int zv_queue_push_front(zv_queue* q, zv_queue_node* node) {
  if (!q || !node_unlinked(q, node)) return 0;
  link_before(q, node, q->head);
  return 1;
}

int zv_queue_push_back(zv_queue* q, zv_queue_node* node) {
  if (!q || !node_unlinked(q, node)) return 0;
  link_before(q, node, nullptr);
  return 1;
}

int zv_queue_push_front_value(zv_queue* q, void* value) {
  if (!q) return 0;
  zv_queue_node* n = value_node(value);
  if (!n) return 0;
  link_before(q, n, q->head);
  return 1;
}

int zv_queue_push_back_value(zv_queue* q, void* value) {
  if (!q) return 0;
  zv_queue_node* n = value_node(value);
  if (!n) return 0;
  link_before(q, n, nullptr);
  return 1;
}

// Looks at the first node alone. The caller must see that later nodes are in no queue and that
// their prev links are right, since the chain calls follow only next and set only the outer
// joints.
static bool chain_ok(zv_queue* q, zv_queue_node* first) {
  return first && !first->prev && first != q->head && first != q->tail;
}

int zv_queue_push_front_chain(zv_queue* q, zv_queue_node* first) {
  if (!q || !chain_ok(q, first)) return 0;
  zv_queue_node* last = first;
  uint32_t n = 1;
  while (last->next) {
    last = last->next;
    n++;
  }
  last->next = q->head;
  if (q->head) q->head->prev = last;
  else q->tail = last;
  q->head = first;
  q->count += n;
  return 1;
}

int zv_queue_push_back_chain(zv_queue* q, zv_queue_node* first) {
  if (!q || !chain_ok(q, first)) return 0;
  zv_queue_node* last = first;
  uint32_t n = 1;
  while (last->next) {
    last = last->next;
    n++;
  }
  first->prev = q->tail;
  if (q->tail) q->tail->next = first;
  else q->head = first;
  q->tail = last;
  q->count += n;
  return 1;
}

int zv_queue_insert_at(zv_queue* q, zv_queue_node* node, uint32_t n) {
  if (!q || !node_unlinked(q, node)) return 0;
  zv_queue_node* at = q->head;
  // Running out of nodes leaves at null, which link_before takes as the tail.
  for (uint32_t i = 0; i < n && at; i++) at = at->next;
  link_before(q, node, at);
  return 1;
}

int zv_queue_insert_value_at(zv_queue* q, void* value, uint32_t n) {
  if (!q) return 0;
  zv_queue_node* node = value_node(value);
  if (!node) return 0;
  return zv_queue_insert_at(q, node, n) ? 1 : (zv_free(node), 0);
}

int zv_queue_insert_at_from_tail(zv_queue* q, zv_queue_node* node, uint32_t n) {
  if (!q || !node_unlinked(q, node)) return 0;
  zv_queue_node* at = q->tail;
  for (uint32_t i = 0; i < n && at; i++) at = at->prev;
  link_after(q, node, at);
  return 1;
}

int zv_queue_insert_value_at_from_tail(zv_queue* q, void* value, uint32_t n) {
  if (!q) return 0;
  zv_queue_node* node = value_node(value);
  if (!node) return 0;
  return zv_queue_insert_at_from_tail(q, node, n) ? 1 : (zv_free(node), 0);
}

int zv_queue_insert(zv_queue* q, zv_queue_node* node, int32_t n) {
  if (n >= 0) return zv_queue_insert_at(q, node, static_cast<uint32_t>(n));
  // -1 places the node just before the last one, as one step is taken back from the tail. Widening
  // to 64 bits keeps the negation of INT32_MIN in range.
  return zv_queue_insert_at_from_tail(q, node, static_cast<uint32_t>(-static_cast<int64_t>(n)));
}

zv_queue_node* zv_queue_pop_front(zv_queue* q) {
  if (!q || !q->head) return nullptr;
  zv_queue_node* n = q->head;
  unlink_node(q, n);
  return n;
}

zv_queue_node* zv_queue_pop_back(zv_queue* q) {
  if (!q || !q->tail) return nullptr;
  zv_queue_node* n = q->tail;
  unlink_node(q, n);
  return n;
}

int zv_queue_drop_front(zv_queue* q) {
  zv_queue_node* n = zv_queue_pop_front(q);
  if (!n) return 0;
  node_free(q, n);
  return 1;
}

int zv_queue_drop_back(zv_queue* q) {
  zv_queue_node* n = zv_queue_pop_back(q);
  if (!n) return 0;
  node_free(q, n);
  return 1;
}

int zv_queue_remove_value(zv_queue* q, void* value) {
  if (!q) return 0;
  for (zv_queue_node* n = q->head; n; n = n->next) {
    if (n->value == value) {
      unlink_node(q, n);
      node_free(q, n);
      return 1;
    }
  }
  return 0;
}

// Returns 1 for a non-null queue even when no value matched.
int zv_queue_remove_all_values(zv_queue* q, void* value) {
  if (!q) return 0;
  zv_queue_node* n = q->head;
  while (n) {
    zv_queue_node* next = n->next;
    if (n->value == value) {
      unlink_node(q, n);
      node_free(q, n);
    }
    n = next;
  }
  return 1;
}

// Searching from the head proves membership before any link is touched; node itself is only
// compared, so one from elsewhere gives 0.
int zv_queue_remove_node(zv_queue* q, zv_queue_node* node) {
  if (!q || !node) return 0;
  for (zv_queue_node* n = q->head; n; n = n->next) {
    if (n == node) {
      unlink_node(q, n);
      node_free(q, n);
      return 1;
    }
  }
  return 0;
}

// The nodes stay linked to each other and pass to the caller, who walks next and frees them;
// free_fn is not called.
zv_queue_node* zv_queue_take_all(zv_queue* q) {
  if (!q) return nullptr;
  zv_queue_node* h = q->head;
  q->head = q->tail = nullptr;
  q->count = 0;
  return h;
}

zv_queue_node* zv_queue_take_all_from_tail(zv_queue* q) {
  if (!q) return nullptr;
  zv_queue_node* t = q->tail;
  q->head = q->tail = nullptr;
  q->count = 0;
  return t;
}

void zv_queue_clear(zv_queue* q) {
  if (!q) return;
  zv_queue_node* n = q->head;
  // Emptied before the frees, so a free callback that looks at the queue does not find nodes being
  // released.
  q->head = q->tail = nullptr;
  q->count = 0;
  while (n) {
    zv_queue_node* next = n->next;
    node_free(q, n);
    n = next;
  }
}

void zv_queue_destroy(zv_queue* q) {
  if (!q) return;
  zv_queue_clear(q);
  zv_free(q);
}

void zv_queue_foreach(zv_queue* q, zv_queue_value_fn fn, void* user) {
  if (!q || !fn) return;
  for (zv_queue_node* n = q->head; n;) {
    zv_queue_node* next = n->next;
    fn(n->value, user);
    n = next;
  }
}

zv_queue_node* zv_queue_head(zv_queue* q) { return q ? q->head : nullptr; }
zv_queue_node* zv_queue_tail(zv_queue* q) { return q ? q->tail : nullptr; }
uint32_t zv_queue_count(zv_queue* q) { return q ? q->count : 0; }
void zv_queue_set_free_fn(zv_queue* q, zv_queue_node_free_fn fn) {
  if (q) q->free_fn = fn;
}

// ---------------------------------------------------------------- zv_heap

static constexpr uint32_t kOutside = UINT32_MAX;

static void set_index(void* e, uint32_t i) { *static_cast<uint32_t*>(e) = i; }
static uint32_t get_index(const void* e) { return *static_cast<const uint32_t*>(e); }

// e is held out of the array while parents that belong below it move down into the gap, each with
// its index updated, and is written once where the climb stops.
static void sift_up(zv_heap* h, void* e, uint32_t i) {
  while (i > 0) {
    const uint32_t parent = (i - 1) / 2;
    if (!h->order(h->array[parent], e)) break;
    h->array[i] = h->array[parent];
    set_index(h->array[i], i);
    i = parent;
  }
  h->array[i] = e;
  set_index(e, i);
}

static void sift_down(zv_heap* h, void* e, uint32_t i) {
  const uint32_t n = h->count;
  // c is the right child, computed in 64 bits so that large indexes do not wrap. When c equals n
  // only the left child exists: with n = 2 and i = 0, c is 2 and child is 1. Past n there are no
  // children.
  uint64_t c = 2ull * i + 2;
  while (c <= n) {
    uint32_t child;
    if (c == n) child = static_cast<uint32_t>(c - 1);
    else child = h->order(h->array[c], h->array[c - 1]) ? static_cast<uint32_t>(c - 1)
                                                        : static_cast<uint32_t>(c);
    if (!h->order(e, h->array[child])) break;
    h->array[i] = h->array[child];
    set_index(h->array[i], i);
    i = child;
    c = 2ull * child + 2;
  }
  h->array[i] = e;
  set_index(e, i);
}

void zv_heap_init(zv_heap* heap, zv_heap_order_fn order, zv_heap_free_fn free_fn) {
  if (!heap) return;
  heap->array = nullptr;
  heap->capacity = 0;
  heap->count = 0;
  heap->order = order;
  heap->free_fn = free_fn;
}

int zv_heap_push(zv_heap* heap, void* element) {
  if (!heap || !element || !heap->order) return -1;
  if (heap->count == heap->capacity) {
    // Grows 8, 16, 32 and so on. The limit below keeps every index under UINT32_MAX, which marks
    // an element outside the heap.
    uint64_t cap = heap->capacity ? 2ull * heap->capacity : 8;
    if (cap < heap->count + 1ull) cap = heap->count + 1ull;
    if (cap > UINT32_MAX - 1) return -1;
    void* grown = zv_realloc(heap->array, static_cast<size_t>(cap) * sizeof(void*));
    if (!grown) return -1;
    heap->array = static_cast<void**>(grown);
    heap->capacity = static_cast<uint32_t>(cap);
  }
  heap->count++;
  sift_up(heap, element, heap->count - 1);
  return 0;
}

void* zv_heap_pop(zv_heap* heap) {
  if (!heap || heap->count == 0) return nullptr;
  void* top = heap->array[0];
  heap->count--;
  // count has already dropped, so the last element is outside the range sift_down compares and can
  // be placed from the root.
  if (heap->count > 0) sift_down(heap, heap->array[heap->count], 0);
  set_index(top, kOutside);
  return top;
}

void* zv_heap_top(zv_heap* heap) { return heap && heap->count ? heap->array[0] : nullptr; }

int zv_heap_remove(zv_heap* heap, void* element) {
  if (!heap || !element) return -1;
  const uint32_t i = get_index(element);
  // The stored index is checked against the array: a stale one must not move others.
  if (i == kOutside || i >= heap->count || heap->array[i] != element) return -1;
  heap->count--;
  if (i < heap->count) {
    void* last = heap->array[heap->count];
    // The last element can come from another branch, so it may have to rise. With smaller values
    // nearer the top, removing 11 from 1, 10, 2, 11, 12, 3, 4 puts 4 under 10, and the two swap.
    if (i > 0 && heap->order(heap->array[(i - 1) / 2], last)) sift_up(heap, last, i);
    else sift_down(heap, last, i);
  }
  set_index(element, kOutside);
  return 0;
}

void zv_heap_foreach(zv_heap* heap, void* user, void (*fn)(zv_heap* heap, void* user, void* element)) {
  if (!heap || !fn) return;
  // Visits in array order, not priority order. fn must not add or remove elements, since that can
  // move others across i.
  for (uint32_t i = 0; i < heap->count; i++) fn(heap, user, heap->array[i]);
}

// order and free_fn survive, so the heap can be filled again. Without free_fn the elements keep
// their old indexes, but with count at 0 zv_heap_remove refuses them.
void zv_heap_clear(zv_heap* heap) {
  if (!heap) return;
  if (heap->free_fn)
    for (uint32_t i = 0; i < heap->count; i++) heap->free_fn(heap->array[i]);
  zv_free(heap->array);
  heap->array = nullptr;
  heap->count = 0;
  heap->capacity = 0;
}

}  // extern "C"
