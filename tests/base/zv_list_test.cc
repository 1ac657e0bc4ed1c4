/*
 * Tests the linked lists, the value queue and the heap by building a container, changing it and
 * comparing its whole order with an expected vector. Integers travel as payloads cast to pointers,
 * so no values need storage of their own. The helpers walk the raw links rather than the library's
 * own iteration, and the queue and heap helpers also check backward links, counts and slot
 * numbers. Where a CountingAllocator opens a test, everything allocated after it must be released
 * before the closing live() check. Intrusive nodes and heap elements stay owned by the test and
 * must outlive their use in the container.
 */
#include "base/zv_list.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include "base/zv_alloc.h"
#include "support/counting_allocator.h"

namespace {

void* V(intptr_t v) { return reinterpret_cast<void*>(v); }
intptr_t I(void* p) { return reinterpret_cast<intptr_t>(p); }

std::vector<intptr_t> slist_values(zv_slist* l) {
  std::vector<intptr_t> out;
  for (; l; l = l->next) out.push_back(I(l->data));
  return out;
}

std::vector<intptr_t> queue_values(zv_queue* q) {
  std::vector<intptr_t> out;
  for (zv_queue_node* n = q->head; n; n = n->next) out.push_back(I(n->value));
  // The backward links agree with the forward ones.
  std::vector<intptr_t> back;
  for (zv_queue_node* n = q->tail; n; n = n->prev) back.push_back(I(n->value));
  std::reverse(back.begin(), back.end());
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and cannot be used in a
  // function that returns a vector.
  EXPECT_EQ(out, back);
  // The queue keeps count apart from the links, so an operation that relinks nodes but misses the
  // counter fails here.
  EXPECT_EQ(out.size(), q->count);
  return out;
}

// The caller owns the queue and ends it with zv_queue_destroy, which also frees the nodes made
// here.
zv_queue* queue_of(std::initializer_list<intptr_t> vals) {
  zv_queue* q = zv_queue_new();
  for (intptr_t v : vals) zv_queue_push_back_value(q, V(v));
  return q;
}

}  // namespace

TEST(List, SlistOperations) {
  carvo_test::CountingAllocator counting;
  // A null pointer is the empty list. An operation may change the head, so each result is assigned
  // back to l.
  zv_slist* l = nullptr;
  l = zv_slist_append(l, V(2));
  l = zv_slist_prepend(l, V(1));
  l = zv_slist_append(l, V(3));
  EXPECT_EQ(slist_values(l), (std::vector<intptr_t>{1, 2, 3}));
  // From {1, 2, 3}, position 0 gives {9, 1, 2, 3} and position 2 then gives {9, 1, 8, 2, 3}.
  l = zv_slist_insert_at(l, V(9), 0);
  l = zv_slist_insert_at(l, V(8), 2);    // after the second node
  l = zv_slist_insert_at(l, V(7), 100);  // beyond the end: appends
  EXPECT_EQ(slist_values(l), (std::vector<intptr_t>{9, 1, 8, 2, 3, 7}));
  EXPECT_EQ(zv_slist_length(l), 6u);
  EXPECT_EQ(I(zv_slist_last(l)->data), 7);
  l = zv_slist_append(l, V(1));
  l = zv_slist_remove(l, V(1));  // the first holder only
  EXPECT_EQ(slist_values(l), (std::vector<intptr_t>{9, 8, 2, 3, 7, 1}));
  // The value 1 now sits at both ends, so remove_all has to replace the head and also cut the last
  // node.
  l = zv_slist_prepend(l, V(1));
  l = zv_slist_remove_all(l, V(1));
  EXPECT_EQ(slist_values(l), (std::vector<intptr_t>{9, 8, 2, 3, 7}));
  l = zv_slist_remove_last(l);
  EXPECT_EQ(slist_values(l), (std::vector<intptr_t>{9, 8, 2, 3}));

  zv_slist* node = l->next->next;  // holds 2
  // Unlinking does not free: the node is read and passed in again below, and the test releases it
  // itself.
  l = zv_slist_unlink(l, node);
  EXPECT_EQ(node->next, nullptr);
  EXPECT_EQ(slist_values(l), (std::vector<intptr_t>{9, 8, 3}));
  l = zv_slist_unlink(l, node);  // absent: unchanged
  EXPECT_EQ(zv_slist_length(l), 3u);
  zv_slist_free_node(node);

  zv_slist* got = nullptr;
  // A nonzero result from the predicate picks the node, with V(8) arriving as u. The node comes
  // back through got and is then the test's to free.
  l = zv_slist_unlink_if(l, [](zv_slist* n, void* u) { return static_cast<int>(I(n->data) == I(u)); }, V(8), &got);
  ASSERT_TRUE(got);
  EXPECT_EQ(I(got->data), 8);
  zv_slist_free_node(got);
  // Nothing matches, and got still holds the address of the node just freed, so the call has to
  // overwrite it with null.
  l = zv_slist_unlink_if(l, [](zv_slist*, void*) { return 0; }, nullptr, &got);
  EXPECT_EQ(got, nullptr);

  zv_slist* other = zv_slist_append(zv_slist_append(nullptr, V(4)), V(5));
  // The nodes of other now belong to l; other must not be freed separately.
  l = zv_slist_concat(l, other);
  EXPECT_EQ(slist_values(l), (std::vector<intptr_t>{9, 3, 4, 5}));
  l = zv_slist_pop_front(l, &got);
  EXPECT_EQ(I(got->data), 9);
  EXPECT_EQ(got->next, nullptr);
  zv_slist_free_node(got);

  intptr_t sum = 0;
  zv_slist_foreach(l, [](void* d, void* u) { *static_cast<intptr_t*>(u) += I(d); }, &sum);
  EXPECT_EQ(sum, 12);
  // Each value is handed to the callback as the list is freed, so subtracting 3, 4 and 5 brings
  // the sum of 12 back to 0.
  zv_slist_free_with(l, [](void* d, void* u) { *static_cast<intptr_t*>(u) -= I(d); }, &sum);
  EXPECT_EQ(sum, 0);
  EXPECT_EQ(counting.live(), 0);
}

TEST(List, SlistEdgesAndDestroy) {
  carvo_test::CountingAllocator counting;
  zv_slist* one = zv_slist_append(nullptr, V(1));
  EXPECT_EQ(zv_slist_remove_last(one), nullptr);  // frees the only node
  EXPECT_EQ(zv_slist_remove_last(nullptr), nullptr);
  EXPECT_EQ(zv_slist_length(nullptr), 0u);
  EXPECT_EQ(zv_slist_last(nullptr), nullptr);
  EXPECT_EQ(zv_slist_concat(nullptr, nullptr), nullptr);

  // Lambdas passed as plain function pointers cannot capture locals, so the counters are static.
  // They are reset by hand because statics keep their values when a test is repeated in one
  // process.
  static int data_calls, node_calls;
  data_calls = node_calls = 0;
  zv_slist* l = zv_slist_append(zv_slist_append(nullptr, V(1)), V(2));
  // With a last argument of 0 the callback gets the data and the nodes are freed for it; with 1 it
  // gets the node itself and must free it.
  zv_slist_destroy_ex(l, [](void*) { data_calls++; }, 0);
  EXPECT_EQ(data_calls, 2);
  l = zv_slist_append(zv_slist_append(nullptr, V(1)), V(2));
  zv_slist_destroy_ex(l, [](void* node) {
    node_calls++;
    zv_free(node);  // the function took the node over
  }, 1);
  EXPECT_EQ(node_calls, 2);
  EXPECT_EQ(counting.live(), 0);
}

TEST(List, IntrusiveList) {
  zv_list a, b;
  zv_list n[4];
  zv_list_init(&a);
  memset(&b, 0, sizeof b);  // a zero-filled head counts as empty
  EXPECT_TRUE(zv_list_is_empty(&a));
  EXPECT_TRUE(zv_list_is_empty(&b));
  EXPECT_TRUE(zv_list_is_empty(nullptr));
  EXPECT_EQ(zv_list_pop_front(&a), nullptr);
  EXPECT_EQ(zv_list_pop_back(&b), nullptr);
  // Zero-filled nodes can be inserted without a zv_list_init call.
  memset(n, 0, sizeof n);
  zv_list_insert_tail(&a, &n[1]);
  zv_list_insert_tail(&a, &n[2]);
  zv_list_insert_head(&a, &n[0]);
  // Walks the ring until it is back at the head and turns each node into its index in base, so
  // every linked node must lie in that array. A zero-filled head has a null next and must not be
  // passed.
  auto order = [](zv_list* h, zv_list* base) {
    std::vector<long> out;
    for (zv_list* p = h->next; p != h; p = p->next) out.push_back(p - base);
    return out;
  };
  EXPECT_EQ(order(&a, n), (std::vector<long>{0, 1, 2}));
  // A node linked elsewhere moves.
  zv_list_insert_tail(&b, &n[1]);
  EXPECT_EQ(order(&a, n), (std::vector<long>{0, 2}));
  EXPECT_EQ(order(&b, n), (std::vector<long>{1}));
  EXPECT_TRUE(zv_list_remove(&n[1]));  // the only node: its list became empty
  EXPECT_TRUE(zv_list_is_empty(&b));
  EXPECT_EQ(n[1].next, &n[1]);
  EXPECT_TRUE(zv_list_remove(&n[1]));  // not linked
  // False because a still holds n[2] after n[0] leaves.
  EXPECT_FALSE(zv_list_remove(&n[0]));
  zv_list_insert_tail(&b, &n[0]);
  zv_list_insert_tail(&b, &n[1]);
  zv_list_insert_tail(&a, &n[3]);
  // Here a is {2, 3} and b is {0, 1}; b's nodes go behind a's in their own order.
  zv_list_splice_tail(&a, &b);
  EXPECT_EQ(order(&a, n), (std::vector<long>{2, 3, 0, 1}));
  EXPECT_TRUE(zv_list_is_empty(&b));
  EXPECT_EQ(zv_list_pop_front(&a), &n[2]);
  EXPECT_EQ(zv_list_pop_back(&a), &n[1]);
  EXPECT_EQ(n[1].next, &n[1]);
  EXPECT_EQ(order(&a, n), (std::vector<long>{3, 0}));
}

// Positions from 0 up count from the head and negative ones from the tail, so -1 lands before the
// last node. Positions past either end are clamped to that end.
TEST(Queue, InsertPositions) {
  struct Case { int32_t n; std::vector<intptr_t> want; };
  const Case cases[] = {
      {0, {9, 1, 2, 3}},  {1, {1, 9, 2, 3}},   {3, {1, 2, 3, 9}},  {10, {1, 2, 3, 9}},
      {-1, {1, 2, 9, 3}}, {-3, {9, 1, 2, 3}},  {-10, {9, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    zv_queue* q = queue_of({1, 2, 3});
    // Zeroed, since a node with links set is refused, and allocated with zv_mallocz because
    // zv_queue_destroy frees it.
    auto* node = static_cast<zv_queue_node*>(zv_mallocz(sizeof(zv_queue_node)));
    node->value = V(9);
    ASSERT_TRUE(zv_queue_insert(q, node, c.n));
    EXPECT_EQ(queue_values(q), c.want) << c.n;
    zv_queue_destroy(q);
  }
  // n = 0 from the tail is a push back; the value forms allocate their node.
  zv_queue* q = queue_of({1, 2, 3});
  ASSERT_TRUE(zv_queue_insert_value_at_from_tail(q, V(8), 0));
  ASSERT_TRUE(zv_queue_insert_value_at(q, V(7), 1));
  EXPECT_EQ(queue_values(q), (std::vector<intptr_t>{1, 7, 2, 3, 8}));
  EXPECT_EQ(zv_queue_count(q), 5u);
  zv_queue_destroy(q);
}

TEST(Queue, PushRefusesLinkedNodes) {
  zv_queue* q = queue_of({1});
  zv_queue_node loose = {};
  // One non-null link is enough for a refusal. The node lives on the stack, so it must not end up
  // in a queue that frees its nodes.
  loose.next = q->head;  // looks linked
  EXPECT_FALSE(zv_queue_push_back(q, &loose));
  EXPECT_FALSE(zv_queue_push_front(q, &loose));
  EXPECT_EQ(zv_queue_count(q), 1u);
  // The sole node has null links too: pushing it again would make a cycle.
  EXPECT_FALSE(zv_queue_push_back(q, q->head));
  EXPECT_FALSE(zv_queue_insert_at(q, q->head, 0));
  EXPECT_EQ(zv_queue_count(q), 1u);
  EXPECT_FALSE(zv_queue_push_back(nullptr, &loose));
  EXPECT_FALSE(zv_queue_push_back_value(nullptr, V(1)));
  zv_queue_destroy(q);
}

TEST(Queue, PopDropRemoveTakeAndChains) {
  carvo_test::CountingAllocator counting;
  zv_queue* q = queue_of({5, 1, 5});
  EXPECT_TRUE(zv_queue_remove_all_values(q, V(5)));
  EXPECT_EQ(queue_values(q), (std::vector<intptr_t>{1}));
  zv_queue_push_front_value(q, V(0));
  zv_queue_push_back_value(q, V(2));
  EXPECT_TRUE(zv_queue_remove_value(q, V(1)));
  EXPECT_FALSE(zv_queue_remove_value(q, V(1)));
  EXPECT_EQ(queue_values(q), (std::vector<intptr_t>{0, 2}));

  zv_queue_node* f = zv_queue_pop_front(q);
  EXPECT_EQ(I(f->value), 0);
  EXPECT_EQ(f->next, nullptr);
  EXPECT_EQ(f->prev, nullptr);
  EXPECT_EQ(zv_queue_count(q), 1u);
  // The popped f has null links, just as a sole queued node has, so the links alone cannot settle
  // membership. The queue must keep its node holding 2.
  EXPECT_FALSE(zv_queue_remove_node(q, f));  // not in the queue
  ASSERT_TRUE(zv_queue_push_back(q, f));
  // This call also frees f: nothing below does, yet live() must end at 0.
  EXPECT_TRUE(zv_queue_remove_node(q, f));
  EXPECT_TRUE(zv_queue_drop_front(q));
  EXPECT_FALSE(zv_queue_drop_back(q));
  EXPECT_EQ(zv_queue_pop_back(q), nullptr);

  // A chain taken from one queue goes to another in its order.
  zv_queue* a = queue_of({1, 2});
  zv_queue* b = queue_of({3, 4});
  zv_queue_node* chain = zv_queue_take_all(b);
  EXPECT_EQ(zv_queue_count(b), 0u);
  ASSERT_TRUE(zv_queue_push_back_chain(a, chain));
  EXPECT_EQ(queue_values(a), (std::vector<intptr_t>{1, 2, 3, 4}));
  chain = zv_queue_take_all(a);
  // b was emptied above, so the chain becomes its whole content; the same chain then goes in front
  // of the 0 in a.
  ASSERT_TRUE(zv_queue_push_front_chain(b, chain));
  zv_queue_push_front_value(a, V(0));
  chain = zv_queue_take_all(b);
  ASSERT_TRUE(zv_queue_push_front_chain(a, chain));
  EXPECT_EQ(queue_values(a), (std::vector<intptr_t>{1, 2, 3, 4, 0}));
  // Returns the last node instead of the first, and the caller owns the whole chain.
  zv_queue_node* tail = zv_queue_take_all_from_tail(a);
  EXPECT_EQ(I(tail->value), 0);
  EXPECT_EQ(zv_queue_count(a), 0u);
  while (tail) {  // the chain is intact from the tail back
    zv_queue_node* prev = tail->prev;
    zv_free(tail);
    tail = prev;
  }

  // A node free function replaces zv_free; clear keeps it.
  static int freed;
  freed = 0;
  zv_queue_set_free_fn(a, [](zv_queue_node* n) {
    freed++;
    zv_free(n);
  });
  zv_queue_push_back_value(a, V(1));
  zv_queue_push_back_value(a, V(2));
  zv_queue_clear(a);
  EXPECT_EQ(freed, 2);
  EXPECT_EQ(zv_queue_head(a), nullptr);
  EXPECT_EQ(zv_queue_tail(a), nullptr);
  // One more node for destroy to release through the same function, which takes freed from 2 to 3.
  zv_queue_push_back_value(a, V(3));
  intptr_t sum = 0;
  zv_queue_foreach(a, [](void* v, void* u) { *static_cast<intptr_t*>(u) += I(v); }, &sum);
  EXPECT_EQ(sum, 3);
  zv_queue_destroy(a);
  EXPECT_EQ(freed, 3);
  zv_queue_destroy(b);
  zv_queue_destroy(q);
  EXPECT_EQ(counting.live(), 0);
}

namespace {

// The heap sees only void pointers and is given no offset, so index must stay the first member. It
// holds the element's slot, or UINT32_MAX once the element has left the heap.
struct HeapEl {
  uint32_t index;
  int key;
};
// Nonzero means a belongs below b, which puts the smallest key on top.
int greater_key(const void* a, const void* b) {
  return static_cast<const HeapEl*>(a)->key > static_cast<const HeapEl*>(b)->key;
}
bool heap_ordered(zv_heap* h) {
  for (uint32_t i = 0; i < h->count; i++) {
    if (static_cast<HeapEl*>(h->array[i])->index != i) return false;
    // The parent of slot i is (i - 1) / 2, so slots 5 and 6 share parent 2. Slot 0 is skipped
    // because the unsigned subtraction would wrap.
    if (i > 0 && h->order(h->array[(i - 1) / 2], h->array[i])) return false;
  }
  return true;
}

}  // namespace

TEST(Heap, PopsInOrderAndGrows) {
  zv_heap h;
  zv_heap_init(&h, greater_key, nullptr);
  EXPECT_EQ(zv_heap_pop(&h), nullptr);
  EXPECT_EQ(zv_heap_top(&h), nullptr);
  std::vector<HeapEl> els(100);
  std::mt19937 rng(1);
  // A hundred keys drawn from 50 values must repeat, which is why the pops are compared with GE.
  // The fixed seed gives the same keys on each run.
  for (size_t i = 0; i < els.size(); i++) els[i].key = static_cast<int>(rng() % 50);
  for (size_t i = 0; i < els.size(); i++) {
    ASSERT_EQ(zv_heap_push(&h, &els[i]), 0);
    if (i == 7) {
      EXPECT_EQ(h.capacity, 8u);
    }
    if (i == 8) {
      EXPECT_EQ(h.capacity, 16u);  // the ninth push doubles
    }
    ASSERT_TRUE(heap_ordered(&h));
  }
  int last = -1;
  while (auto* e = static_cast<HeapEl*>(zv_heap_pop(&h))) {
    EXPECT_GE(e->key, last);
    EXPECT_EQ(e->index, UINT32_MAX);
    last = e->key;
    ASSERT_TRUE(heap_ordered(&h));
  }
  zv_heap_clear(&h);
}

TEST(Heap, RemoveFromTheMiddleKeepsOrder) {
  zv_heap h;
  static int freed;
  freed = 0;
  zv_heap_init(&h, greater_key, [](void*) { freed++; });
  std::vector<HeapEl> els(40);
  for (size_t i = 0; i < els.size(); i++) {
    // Gives 0, 62, 27 and so on. 97 is prime and i stays below it, so no key repeats.
    els[i].key = static_cast<int>((i * 7919) % 97);
    zv_heap_push(&h, &els[i]);
  }
  std::mt19937 rng(3);
  for (int round = 0; round < 20; round++) {
    HeapEl* e = static_cast<HeapEl*>(h.array[rng() % h.count]);
    ASSERT_EQ(zv_heap_remove(&h, e), 0);
    EXPECT_EQ(e->index, UINT32_MAX);
    EXPECT_EQ(zv_heap_remove(&h, e), -1);  // gone already
    ASSERT_TRUE(heap_ordered(&h));
  }
  // A stale index that points at another element must not remove it.
  HeapEl stranger = {0, 1};
  EXPECT_EQ(zv_heap_remove(&h, &stranger), -1);
  EXPECT_EQ(h.count, 20u);
  int seen = 0;
  zv_heap_foreach(&h, &seen, [](zv_heap*, void* u, void*) { (*static_cast<int*>(u))++; });
  EXPECT_EQ(seen, 20);
  zv_heap_clear(&h);
  // Of 40 elements 20 were removed one by one and 20 cleared; a count of 20 shows that remove does
  // not call the free function.
  EXPECT_EQ(freed, 20);
  EXPECT_EQ(h.count, 0u);
  EXPECT_EQ(h.capacity, 0u);
  EXPECT_EQ(h.array, nullptr);
  HeapEl again = {0, 5};
  EXPECT_EQ(zv_heap_push(&h, &again), 0);  // a new array after the clear
  EXPECT_EQ(zv_heap_top(&h), &again);
  EXPECT_EQ(h.capacity, 8u);
  zv_heap_clear(&h);
}
