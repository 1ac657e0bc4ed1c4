/*
 * Checks two queues that hold items until their key comes back: a bounded list of reusable nodes
 * looked up by a 64-bit key, and a delay queue that keeps attach records by timestamp. For the
 * first, queue_of() fills a queue and ties its expiry callback to an Expired record, so a test can
 * compare the keys that were dropped with those keys_of() still finds in the list. A node that was
 * taken or popped belongs to the caller until it is released, and then serves again. The delay
 * queue tests follow references to the records and the log lines for dropped or missing
 * timestamps.
 */
#include "codec/timestamp_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/zv_alloc.h"
#include "codec/media_codec_internal_timestamps.h"
#include "support/base_log_capture.h"
#include "support/counting_allocator.h"

namespace {

struct Expired {
  std::vector<uint64_t> keys;
};

// Copies the key and leaves the node alone; the callback does not release it.
void on_expire(void* ctx, timestamp_queue_node* node, uint64_t) {
  static_cast<Expired*>(ctx)->keys.push_back(node->key);
}

// Reads the list directly, oldest first, without a lookup that might expire nodes. The list is a
// ring whose head is used_list itself, so an empty queue ends the loop at once.
std::vector<uint64_t> keys_of(timestamp_queue* q) {
  std::vector<uint64_t> out;
  for (zv_list* l = q->used_list.next; l != &q->used_list; l = l->next) {
    out.push_back(ZV_LIST_ENTRY(l, timestamp_queue_node, link)->key);
  }
  return out;
}

// Pushes the keys in the given order, duplicates included. The payload is ten times the key, which
// lets a test see that data and key stayed together. The default timeout of 0 means nothing
// expires by age.
timestamp_queue* queue_of(std::initializer_list<uint64_t> keys, Expired* expired,
                          uint32_t maximum = 8, uint64_t timeout_ms = 0) {
  timestamp_queue* q = timestamp_queue_create(maximum, sizeof(uint64_t), on_expire, expired, timeout_ms);
  for (uint64_t k : keys) {
    // This local is gone after the iteration, so the push has to copy its bytes into the node.
    const uint64_t item = k * 10;
    EXPECT_TRUE(timestamp_queue_push(q, k, &item));
  }
  return q;
}

// An ordered take walks from the oldest node and expires keys smaller than the wanted one,
// stopping at a match or at the first larger key. Asking for 4 in {3, 5, 7} expires 3, stops at 5
// and finds nothing; asking for 9 runs through and expires all three.
TEST(TimestampQueue, OrderedTakeExpiresTheKeysItPasses) {
  struct Case {
    uint64_t key;
    bool found;
    std::vector<uint64_t> expired, left;
  };
  const Case cases[] = {
      {5, true, {3}, {7}},
      {4, false, {3}, {5, 7}},
      {3, true, {}, {5, 7}},
      {2, false, {}, {3, 5, 7}},
      {9, false, {3, 5, 7}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Expired expired;
    timestamp_queue* q = queue_of({3, 5, 7}, &expired);
    timestamp_queue_node* node = timestamp_queue_take(q, c.key, true);
    EXPECT_EQ(node != nullptr, c.found);
    if (node) {
      EXPECT_EQ(node->key, c.key);
      EXPECT_EQ(*static_cast<uint64_t*>(timestamp_queue_node_data(q, node)), c.key * 10);
      timestamp_queue_release_node(q, node);
    }
    EXPECT_EQ(expired.keys, c.expired);
    EXPECT_EQ(keys_of(q), c.left);
    EXPECT_EQ(timestamp_queue_count(q), c.left.size());
    timestamp_queue_destroy(q);
  }
}

TEST(TimestampQueue, UnorderedTakeFindsAnyKeyAndLeavesTheOthers) {
  Expired expired;
  // The key 5 is in twice, and the take must remove the older one: {3, 7, 5} is left, not {3, 5,
  // 7}.
  timestamp_queue* q = queue_of({3, 5, 7, 5}, &expired);
  timestamp_queue_node* node = timestamp_queue_take(q, 5, false);
  ASSERT_NE(node, nullptr);
  timestamp_queue_release_node(q, node);
  EXPECT_EQ(keys_of(q), (std::vector<uint64_t>{3, 7, 5}));
  EXPECT_EQ(timestamp_queue_take(q, 4, false), nullptr);
  EXPECT_TRUE(expired.keys.empty());
  EXPECT_EQ(timestamp_queue_find(q, 7)->key, 7u);
  EXPECT_EQ(timestamp_queue_count(q), 3u);  // find leaves it in place
  EXPECT_EQ(timestamp_queue_front(q)->key, 3u);
  node = timestamp_queue_pop_back(q);
  EXPECT_EQ(node->key, 5u);
  timestamp_queue_release_node(q, node);
  node = timestamp_queue_pop_front(q);
  EXPECT_EQ(node->key, 3u);
  timestamp_queue_release_node(q, node);
  EXPECT_EQ(keys_of(q), (std::vector<uint64_t>{7}));
  timestamp_queue_destroy(q);
}

TEST(TimestampQueue, NodesAreBoundedAndReused) {
  // In place before the queue is created, so its allocations are counted from the first one and
  // the balance at the end must be zero.
  carvo_test::CountingAllocator counting;
  Expired expired;
  timestamp_queue* q = queue_of({1, 2, 3}, &expired, 3);
  EXPECT_TRUE(timestamp_queue_is_full(q));
  const uint64_t item = 0;
  EXPECT_FALSE(timestamp_queue_push(q, 4, &item));  // no node left
  const long live = counting.live();
  // 190 rounds of one node out and one in. The queue stays at three nodes and ends with the keys
  // 197, 198 and 199.
  for (uint64_t k = 10; k < 200; ++k) {
    timestamp_queue_node* n = timestamp_queue_pop_front(q);
    timestamp_queue_release_node(q, n);
    ASSERT_TRUE(timestamp_queue_push(q, k, &item));
  }
  EXPECT_EQ(counting.live(), live);  // warmed up: nothing more allocated
  EXPECT_EQ(q->allocated, 3u);
  // Takes out 197 to free a node, which is then filled by hand and queued as 77. That gives the
  // order 198, 199, 77 seen when clearing.
  timestamp_queue_node* spare = timestamp_queue_pop_front(q);
  timestamp_queue_release_node(q, spare);
  timestamp_queue_node* prepared = timestamp_queue_alloc_node(q);
  ASSERT_NE(prepared, nullptr);
  prepared->key = 77;
  EXPECT_TRUE(timestamp_queue_push_node(q, prepared));
  // The prepared node counts against the maximum as well, so all three are in use again.
  EXPECT_EQ(timestamp_queue_alloc_node(q), nullptr);
  std::vector<uint64_t> cleared;
  EXPECT_EQ(timestamp_queue_clear(q, [](void* ctx, timestamp_queue_node* n) {
              static_cast<std::vector<uint64_t>*>(ctx)->push_back(n->key);
            }, &cleared), 3u);
  EXPECT_EQ(cleared, (std::vector<uint64_t>{198, 199, 77}));
  EXPECT_EQ(timestamp_queue_count(q), 0u);
  timestamp_queue_destroy(q);
  // A maximum of 0 is refused, and the zero balance below shows that the refusal leaves no memory
  // behind.
  EXPECT_EQ(timestamp_queue_create(0, 8, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(counting.live(), 0);
}

TEST(TimestampQueue, TimedOutNodesExpireOnPushAndOnLookups) {
  Expired expired;
  timestamp_queue* q = queue_of({1, 2}, &expired, 8, 20);
  // Twice the timeout of 20 ms, so both nodes are surely too old by the next call.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  const uint64_t item = 0;
  ASSERT_TRUE(timestamp_queue_push(q, 3, &item));  // 1 and 2 are too old
  EXPECT_EQ(expired.keys, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(keys_of(q), (std::vector<uint64_t>{3}));
  timestamp_queue_push(q, 4, &item);
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  // Forgets 1 and 2, so the next check sees just what the lookup expired.
  expired.keys.clear();
  EXPECT_EQ(timestamp_queue_remove(q, 9), nullptr);  // passing them expires them
  EXPECT_EQ(expired.keys, (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(timestamp_queue_count(q), 0u);
  timestamp_queue_destroy(q);
}

TEST(TimestampQueue, DumpListsTimeAndKeyOldestFirst) {
  Expired expired;
  timestamp_queue* q = queue_of({8, 9}, &expired);
  zv_string* s = timestamp_queue_dump(q);
  const std::string text = s->data;
  EXPECT_NE(text.find(", 8),("), std::string::npos);
  // An entry ends in a comma, the last one too. The time in front of the key differs from run to
  // run and is not compared.
  EXPECT_EQ(text.substr(text.size() - 5), ", 9),");
  zv_string_free(s);
  timestamp_queue_destroy(q);
}

// ---- the context's delay queue ----

TEST(DelayQueue, CapOf250DropsTheOldestWithItsLine) {
  carvo_test::CountingAllocator counting;
  carvo_test::BaseLogCapture log;
  media_codec_delay_queue* dq = media_codec_delay_queue_create("codec-7", false);
  ASSERT_NE(dq, nullptr);
  std::vector<media_codec_attach_data*> recs;
  for (uint64_t ts = 0; ts < 250; ++ts) {
    media_codec_attach_data* r = media_codec_attach_data_alloc(0);
    recs.push_back(r);
    // The record now has two references, the test's and the one handed to the queue. A count of 1
    // later means the queue has let go of its own.
    media_codec_attach_data_ref(r);  // the queue's reference
    // Timestamps run from 0 to 249 * 40 = 9960, so 10000 is the next one in line.
    ASSERT_EQ(media_codec_delay_queue_push(dq, ts * 40, r), 0);
  }
  media_codec_attach_data* extra = media_codec_attach_data_alloc(0);
  // A refused push leaves the reference with the caller, so the same record can be offered again
  // once there is room. The push that succeeds hands it over, and freeing the queue then releases
  // it.
  EXPECT_EQ(media_codec_delay_queue_push(dq, 10000, extra), -1);  // full
  // A push does not make room by itself. The refresh does, by dropping the oldest record when the
  // queue is full.
  EXPECT_EQ(media_codec_delay_queue_refresh(dq), 0);
  EXPECT_TRUE(log.contains("'codec-7' remove node ts 0 expired "));
  EXPECT_EQ(media_codec_attach_data_get_refcount(recs[0]), 1u);  // the queue let go of it
  EXPECT_EQ(media_codec_delay_queue_push(dq, 10000, extra), 0);
  EXPECT_EQ(media_codec_delay_queue_count(dq), 250u);
  EXPECT_EQ(media_codec_delay_queue_refresh(dq), 0);  // full again: drops ts 40
  EXPECT_EQ(media_codec_delay_queue_count(dq), 249u);
  media_codec_delay_queue_free(dq);  // releases what is still queued
  for (media_codec_attach_data* r : recs) {
    EXPECT_EQ(media_codec_attach_data_get_refcount(r), 1u);
    media_codec_attach_data_unref(r);
  }
  EXPECT_EQ(counting.live(), 0);
}

// Pop and get both remove a record whose timestamp matches and pass its reference to the caller.
// They part ways on an unknown timestamp: pop gives the oldest record instead, while get gives
// null and leaves the queue as it was.
TEST(DelayQueue, PopFallsBackToTheOldestAndGetDoesNot) {
  carvo_test::BaseLogCapture log;
  media_codec_delay_queue* dq = media_codec_delay_queue_create("codec-8", false);
  media_codec_attach_data* a = media_codec_attach_data_alloc(0);
  media_codec_attach_data* b = media_codec_attach_data_alloc(0);
  media_codec_attach_data* c = media_codec_attach_data_alloc(0);
  media_codec_delay_queue_push(dq, 100, a);
  media_codec_delay_queue_push(dq, 200, b);
  media_codec_delay_queue_push(dq, 300, c);
  EXPECT_EQ(media_codec_delay_queue_pop(dq, 200), b);  // reordered output: by timestamp
  EXPECT_FALSE(log.contains("could not found"));
  EXPECT_EQ(media_codec_delay_queue_pop(dq, 250), a);  // unknown: the oldest instead
  EXPECT_TRUE(log.contains("'codec-8' could not found 250 pop front "));
  // Get logs the same text as pop, so the earlier line has to go before the next check means
  // anything.
  log.clear();
  EXPECT_EQ(media_codec_delay_queue_get(dq, 250), nullptr);
  EXPECT_TRUE(log.contains("'codec-8' could not found 250 pop front "));
  EXPECT_EQ(media_codec_delay_queue_count(dq), 1u);
  // Get takes the last record out, which is why the pop after it finds the queue empty.
  EXPECT_EQ(media_codec_delay_queue_get(dq, 300), c);
  EXPECT_EQ(media_codec_delay_queue_pop(dq, 1), nullptr);  // empty
  EXPECT_EQ(media_codec_delay_queue_front_age(dq), 0u);
  for (auto* r : {a, b, c}) media_codec_attach_data_unref(r);
  media_codec_delay_queue_free(dq);
}

// None of the three pushes succeeds, so the record's single reference is still the test's to
// release.
TEST(DelayQueue, ClosedAndNullArguments) {
  carvo_test::BaseLogCapture log;
  media_codec_delay_queue* dq = media_codec_delay_queue_create("codec-9", true);
  media_codec_attach_data* r = media_codec_attach_data_alloc(0);
  EXPECT_EQ(media_codec_delay_queue_push(nullptr, 1, r), -1004);
  EXPECT_EQ(media_codec_delay_queue_push(dq, 1, nullptr), -1004);
  media_codec_delay_queue_close(dq);
  EXPECT_EQ(media_codec_delay_queue_push(dq, 1, r), -203);
  EXPECT_TRUE(log.contains("'codec-9' is closed"));
  media_codec_attach_data_unref(r);
  media_codec_delay_queue_free(dq);
}

}  // namespace
