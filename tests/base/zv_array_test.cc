/*
 * Exercises the growable array of fixed-size elements, mostly with 8-byte values. Its capacity is
 * counted in bytes and its count in elements, which the expected numbers depend on. Two helpers
 * carry most checks: values reads the elements back, and expect_zero_tail verifies that unused
 * bytes are zero after an operation. Further tests swap in allocators that fail or count, to show
 * that failed growth changes nothing and that all memory is returned.
 */
#include "base/zv_array.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <vector>

#include "support/counting_allocator.h"
#include "support/failing_allocator.h"

namespace {

struct ArrDeleter {
  void operator()(zv_array* a) const { zv_array_free(a); }
};
using Arr = std::unique_ptr<zv_array, ArrDeleter>;

// Works only for arrays with 8-byte elements. The storage is plain bytes, so each value is copied
// out instead of being read through a cast pointer.
std::vector<uint64_t> values(const zv_array* a) {
  std::vector<uint64_t> v;
  for (uint32_t i = 0; i < a->count; i++) {
    uint64_t x;
    memcpy(&x, zv_array_at(a, i), 8);
    v.push_back(x);
  }
  return v;
}

// Bytes past the elements in use must read as zero at all times.
void expect_zero_tail(const zv_array* a) {
  // Both bounds are byte offsets: 2 elements of 8 bytes in a capacity of 32 leave bytes 16 to 31
  // to check.
  for (uint32_t i = a->count * a->elem_size; i < a->capacity; i++)
    ASSERT_EQ(a->data[i], 0) << "byte " << i;
}

Arr of_u64(std::initializer_list<uint64_t> xs) {
  Arr a(zv_array_new(8, 0));
  for (uint64_t x : xs) zv_array_append(a.get(), &x, 8);
  return a;
}

TEST(Array, CapacityGrowsToPowersOfTwoOfTheBytesNeeded) {
  Arr a(zv_array_new(8, 0));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->capacity, 0u);
  EXPECT_EQ(a->data, nullptr);
  // Appending 8-byte elements needs 8, 16, 24, 32 and 40 bytes, each rounded up to a power of two.
  const uint32_t caps[] = {8, 16, 32, 32, 64};
  for (uint64_t i = 0; i < 5; i++) {
    zv_array_append(a.get(), &i, 8);
    EXPECT_EQ(zv_array_capacity(a.get()), caps[i]) << "after " << i + 1;
  }
  // 5 elements of 3 bytes need 15 bytes and get 16, so five appends fit without growth.
  Arr b(zv_array_new(3, 5));
  EXPECT_EQ(b->capacity, 16u);
  uint8_t e[3] = {1, 2, 3};
  for (int i = 0; i < 5; i++) zv_array_append(b.get(), e, 3);
  EXPECT_EQ(b->capacity, 16u);
  zv_array_append(b.get(), e, 3);  // 18 bytes needed
  EXPECT_EQ(b->capacity, 32u);
  EXPECT_EQ(b->count, 6u);
  // One byte is enough here, but the smallest block is 8.
  Arr tiny(zv_array_new(1, 1));
  EXPECT_EQ(tiny->capacity, 8u);
  EXPECT_EQ(zv_array_new(0, 4), nullptr);
  EXPECT_EQ(zv_array_elem_size(b.get()), 3u);
}

TEST(Array, PartialAppendFillsTheRestWithZerosAndOversizeAddsNothing) {
  Arr a(zv_array_new(8, 0));
  uint64_t junk = ~uint64_t{0};
  zv_array_append(a.get(), &junk, 8);
  zv_array_remove_at(a.get(), 0);  // leaves a vacated slot that held ones
  const uint8_t two[2] = {0xAA, 0xBB};
  zv_array_append(a.get(), two, 2);
  ASSERT_EQ(a->count, 1u);
  const uint8_t want[8] = {0xAA, 0xBB, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(zv_array_at(a.get(), 0), want, 8), 0);
  uint8_t nine[9] = {};
  // Nine bytes do not fit an 8-byte element, and both calls must leave the array as it is instead
  // of cutting the data.
  zv_array_append(a.get(), nine, 9);
  zv_array_insert(a.get(), 0, nine, 9);
  EXPECT_EQ(a->count, 1u);
  zv_array_insert(a.get(), 0, two, 1);
  const uint8_t want0[8] = {0xAA, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(zv_array_at(a.get(), 0), want0, 8), 0);
  expect_zero_tail(a.get());
}

TEST(Array, InsertPrependAndAppendN) {
  Arr a = of_u64({1, 2, 3});
  uint64_t x = 9;
  zv_array_insert(a.get(), 1, &x, 8);
  EXPECT_EQ(values(a.get()), (std::vector<uint64_t>{1, 9, 2, 3}));
  const uint64_t two[2] = {7, 8};
  // An index equal to the count is allowed and means the end.
  zv_array_insert_n(a.get(), 4, two, 2);
  EXPECT_EQ(values(a.get()), (std::vector<uint64_t>{1, 9, 2, 3, 7, 8}));
  zv_array_prepend_n(a.get(), two, 2);
  EXPECT_EQ(values(a.get()), (std::vector<uint64_t>{7, 8, 1, 9, 2, 3, 7, 8}));
  zv_array_append_n(a.get(), two, 2);
  EXPECT_EQ(a->count, 10u);
  // An index past the count would write outside the elements: refused.
  zv_array_insert(a.get(), 11, &x, 8);
  zv_array_insert_n(a.get(), 12, two, 2);
  EXPECT_EQ(a->count, 10u);
  zv_array_append_n(a.get(), nullptr, 2);  // a null source appends zeroed slots
  EXPECT_EQ(values(a.get()).back(), 0u);
  EXPECT_EQ(a->count, 12u);
  expect_zero_tail(a.get());
}

TEST(Array, SourceInsideTheArraySurvivesTheGrowth) {
  Arr a = of_u64({1, 2, 3, 4});  // capacity 32, full
  // The block is full, so four more elements force it to grow from 32 to 64 bytes while the source
  // pointer refers to the old storage. The old values must still arrive.
  zv_array_append_n(a.get(), zv_array_at(a.get(), 0), 4);
  EXPECT_EQ(values(a.get()), (std::vector<uint64_t>{1, 2, 3, 4, 1, 2, 3, 4}));
  // Here the source also overlaps the elements that move up. The inserted 1, 2, 3 must be the
  // values from before the move, followed by the old tail from index 1.
  zv_array_insert_n(a.get(), 1, zv_array_at(a.get(), 0), 3);
  EXPECT_EQ(values(a.get()), (std::vector<uint64_t>{1, 1, 2, 3, 2, 3, 4, 1, 2, 3, 4}));
}

TEST(Array, RemovalsTable) {
  // An empty range may start at the count, so 5 with 0 succeeds while 6 with 0 fails. 3 with 3
  // reaches past the end, and 2 + 0xFFFFFFFF would come out as 1 if added in 32 bits.
  struct Case { uint32_t index; uint32_t n; bool ok; std::vector<uint64_t> want; };
  const Case cases[] = {
      {0, 1, true, {2, 3, 4, 5}}, {4, 1, true, {1, 2, 3, 4}}, {1, 3, true, {1, 5}},
      {0, 5, true, {}},           {5, 0, true, {1, 2, 3, 4, 5}}, {6, 0, false, {1, 2, 3, 4, 5}},
      {3, 3, false, {1, 2, 3, 4, 5}},
      {2, 0xFFFFFFFFu, false, {1, 2, 3, 4, 5}},  // index + n wraps in 32 bits
  };
  for (const auto& c : cases) {
    Arr a = of_u64({1, 2, 3, 4, 5});
    uint32_t cap = a->capacity;
    zv_array* r = zv_array_remove_range(a.get(), c.index, c.n);
    EXPECT_EQ(r != nullptr, c.ok) << c.index << "+" << c.n;
    EXPECT_EQ(values(a.get()), c.want) << c.index << "+" << c.n;
    EXPECT_EQ(a->capacity, cap);
    expect_zero_tail(a.get());
  }
  Arr one = of_u64({42});
  EXPECT_EQ(zv_array_remove_at(one.get(), 1), nullptr);
  EXPECT_EQ(one->count, 1u);
  // Success is reported by returning the array itself, and refusal by null.
  EXPECT_EQ(zv_array_remove_at(one.get(), 0), one.get());
  EXPECT_EQ(one->count, 0u);
  expect_zero_tail(one.get());
}

TEST(Array, ResizeZeroesNewSlotsAndKeepsTheCapacity) {
  Arr a = of_u64({1, 2});
  zv_array_resize(a.get(), 5);
  EXPECT_EQ(values(a.get()), (std::vector<uint64_t>{1, 2, 0, 0, 0}));
  uint64_t v[3] = {7, 7, 7};
  // Puts non-zero values in the slots about to be dropped, so that shrinking and growing again
  // would expose any that were not cleared.
  memcpy(zv_array_at(a.get(), 2), v, sizeof v);
  uint32_t cap = a->capacity;
  zv_array_resize(a.get(), 2);
  EXPECT_EQ(values(a.get()), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(a->capacity, cap);
  expect_zero_tail(a.get());
  zv_array_resize(a.get(), 5);
  EXPECT_EQ(values(a.get()), (std::vector<uint64_t>{1, 2, 0, 0, 0}));
  EXPECT_EQ(zv_array_at(a.get(), 5), nullptr);
}

TEST(Array, OverflowingSizesAreRefused) {
  Arr big(zv_array_new(0x10000, 0));
  // 0x10000 elements of 0x10000 bytes is 2^32: wraps to 0 in 32 bits.
  EXPECT_FALSE(zv_array_reserve(big.get(), 0x10000));
  zv_array_resize(big.get(), 0x10000);
  EXPECT_EQ(big->count, 0u);
  EXPECT_EQ(big->capacity, 0u);
  Arr a = of_u64({1});
  // 1 + 0xFFFFFFFF is 0 in 32 bits, which would look like a request that already fits.
  EXPECT_FALSE(zv_array_reserve(a.get(), 0xFFFFFFFFu));  // count + n wraps
  zv_array_append_n(a.get(), nullptr, 0xFFFFFFFFu);
  EXPECT_EQ(a->count, 1u);
  EXPECT_EQ(zv_array_new(8, 0x40000000u), nullptr);  // 2^33 bytes
}

TEST(Array, FailedGrowthChangesNothing) {
  Arr a = of_u64({1, 2, 3, 4});
  // Installed after the array has been filled, so only the growth attempts below meet the failure.
  carvo_test::FailingAllocator fail;
  fail.fail_all();
  uint64_t x = 5;
  // Append returns the array even when nothing could be added, so a caller learns of the failure
  // from the count and not from the result.
  EXPECT_EQ(zv_array_append(a.get(), &x, 8), a.get());
  EXPECT_FALSE(zv_array_reserve(a.get(), 1));
  zv_array_resize(a.get(), 9);
  EXPECT_EQ(values(a.get()), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(a->capacity, 32u);
  EXPECT_EQ(zv_array_new(8, 1), nullptr);
}

TEST(Array, SortForeachAndNullArrays) {
  Arr a = of_u64({5, 3, 9, 1});
  EXPECT_TRUE(zv_array_sort(a.get(), [](const void* x, const void* y) {
    uint64_t l, r;
    memcpy(&l, x, 8);
    memcpy(&r, y, 8);
    // Subtracting 64-bit values and narrowing to int could lose the sign; two comparisons cannot.
    return (l > r) - (l < r);
  }));
  EXPECT_EQ(values(a.get()), (std::vector<uint64_t>{1, 3, 5, 9}));
  std::vector<uint64_t> seen;
  // The callback is a plain function pointer and cannot capture, so the vector travels through the
  // user argument.
  zv_array_foreach(a.get(), [](void* e, void* user) {
    uint64_t v;
    memcpy(&v, e, 8);
    static_cast<std::vector<uint64_t>*>(user)->push_back(v);
  }, &seen);
  EXPECT_EQ(seen, values(a.get()));
  EXPECT_EQ(zv_array_append(nullptr, &seen, 1), nullptr);
  EXPECT_EQ(zv_array_remove_at(nullptr, 0), nullptr);
  EXPECT_EQ(zv_array_resize(nullptr, 3), nullptr);
  EXPECT_EQ(zv_array_at(nullptr, 0), nullptr);
  EXPECT_EQ(zv_array_capacity(nullptr), 0u);
  EXPECT_FALSE(zv_array_reserve(nullptr, 1));
  zv_array_free(nullptr);
}

TEST(Array, EverythingIsFreed) {
  carvo_test::CountingAllocator counter;
  {
    Arr a(zv_array_new(4, 3));
    for (uint32_t i = 0; i < 1000; i++) zv_array_append(a.get(), &i, 4);
    // The 1000 elements take 4000 bytes of 4096. A hundred more need 4400, so this insert grows
    // the block while copying from it.
    zv_array_insert_n(a.get(), 10, zv_array_at(a.get(), 0), 100);
    zv_array_remove_range(a.get(), 0, 500);
  }
  // Read after the inner scope, when the array has been freed. The check on the total shows that
  // the counter saw allocations at all.
  EXPECT_EQ(counter.live(), 0);
  EXPECT_GT(counter.total(), 0);
}

}  // namespace
