/*
 * Checks the string helpers, the prefixed blocks and the allocator table against fixed
 * expectations. The string tests are mostly tables of edge cases, and the last test counts live
 * blocks to show that the helpers use the installed allocator.
 */
#include "base/zv_alloc.h"

#include <gtest/gtest.h>
#include <string.h>

#include "support/counting_allocator.h"

// The result is the length of the source, not of the copy: "abcd" into 4 bytes stores "abc" and
// returns 4, and a result not below the size tells the caller that the text was cut.
TEST(Alloc, StrlcpyTable) {
  struct Case { const char* src; size_t size; const char* want; size_t ret; };
  const Case cases[] = {{"abc", 4, "abc", 3}, {"abcd", 4, "abc", 4}, {"", 1, "", 0}, {"xy", 1, "", 2}};
  for (const auto& c : cases) {
    char buf[8];
    // Filling the buffer first makes a missing terminator show.
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(zv_strlcpy(buf, c.src, c.size), c.ret) << c.src;
    EXPECT_STREQ(buf, c.want) << c.src;
  }
  char untouched[4] = {'Q', 'Q', 'Q', 0};
  EXPECT_EQ(zv_strlcpy(untouched, "hello", 0), 5u);
  EXPECT_STREQ(untouched, "QQQ");
}

// Null sorts before the empty string and equals only null. With cs 0 the letter case is ignored,
// so "abc" comes before "ABD" but equals "ABC".
TEST(Alloc, StrCompareTable) {
  struct Case { const char* a; const char* b; int cs; int sign; };
  const Case cases[] = {
      {nullptr, nullptr, 1, 0}, {nullptr, "", 1, -1}, {"", nullptr, 1, 1}, {"", "", 1, 0},
      {"", "a", 1, -1},        {"a", "", 1, 1},       {"ab", "abc", 1, -1}, {"abc", "ab", 1, 1},
      {"abc", "ABD", 0, -1},   {"abc", "ABC", 0, 0},  {"abc", "ABC", 1, 1}, {"abc", "abc", 1, 0}};
  for (const auto& c : cases) {
    int r = zv_str_compare(c.a, c.b, c.cs);
    // Reduces the result to -1, 0 or 1, so the table fixes only its sign.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << (c.a ? c.a : "null") << " vs " << (c.b ? c.b : "null");
  }
  EXPECT_EQ(zv_str_compare("ab", "abc", 1), -1);
  EXPECT_TRUE(zv_str_equal("x", "x"));
  EXPECT_TRUE(zv_str_empty(nullptr));
  EXPECT_TRUE(zv_str_empty(""));
  EXPECT_FALSE(zv_str_empty("a"));
}

TEST(Alloc, StrndupNeverReadsPastShortSource) {
  const char src[] = "ab";
  char* p = zv_strndup(src, 100);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "ab");
  zv_free(p);
  p = zv_strndup("abcdef", 3);
  EXPECT_STREQ(p, "abc");
  zv_free(p);
  EXPECT_EQ(zv_strndup(nullptr, 3), nullptr);
  EXPECT_EQ(zv_strndup("abc", -1), nullptr);
  EXPECT_EQ(zv_strdup(nullptr), nullptr);
}

TEST(Alloc, PrefixedBlockHasZeroCountInFront) {
  auto* p = static_cast<unsigned char*>(zv_malloc_prefixed(12));
  ASSERT_NE(p, nullptr);
  uint32_t count;
  // The count sits in the 4 bytes before the returned pointer and is read with memcpy.
  memcpy(&count, p - 4, 4);
  EXPECT_EQ(count, 0u);
  for (int i = 0; i < 12; i++) EXPECT_EQ(p[i], 0);
  // The object behind the count holds 64-bit payloads.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
  zv_free_prefixed(p);
  zv_free_prefixed(nullptr);
}

TEST(Alloc, SetAllocatorRefusesMissingMandatorySlot) {
  zv_allocator before = zv_get_allocator();
  EXPECT_EQ(zv_set_allocator(malloc, realloc, calloc, nullptr, nullptr, nullptr), -1);
  zv_allocator after = zv_get_allocator();
  EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
}

TEST(Alloc, EveryAllocationGoesThroughTheTable) {
  carvo_test::CountingAllocator counter;
  void* a = zv_malloc(10);
  void* b = zv_mallocz(20);
  void* c = zv_memdup("xyz", 3);
  char* d = zv_strdup("hello");
  void* e = zv_aligned_malloc(64, 64);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(e) % 64, 0u);
  // Four plain blocks; the aligned one has its own count, as it goes through other slots.
  EXPECT_EQ(counter.live(), 4);
  EXPECT_EQ(counter.aligned_live(), 1);
  zv_free(a); zv_free(b); zv_free(c); zv_free(d); zv_aligned_free(e);
  EXPECT_EQ(counter.live(), 0);
  EXPECT_EQ(counter.aligned_live(), 0);
}
