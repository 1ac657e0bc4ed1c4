/*
 * Replaces slots of the process-wide allocator table and checks what the helpers do with them. The
 * fixture saves the table before each test and puts it back afterwards, so a replaced slot does
 * not leak into the next test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "base/zv_alloc.h"

namespace {

// A malloc slot whose zero-byte blocks are a recognisable static buffer: shows that the
// helpers hand back exactly what the slot returned and never write into it.
unsigned char g_zero_block[8];
// Counts calls to the malloc slot; the zeroing and the duplicating helper are both expected to go
// through it.
long g_mallocs = 0;
void* sentinel_malloc(size_t n) {
  g_mallocs++;
  return n == 0 ? g_zero_block : malloc(n);
}
// The static block never came from malloc, so it must not reach free.
void sentinel_free(void* p) {
  if (p != g_zero_block) free(p);
}

class AllocSlots : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = zv_get_allocator(); }
  // Runs even when an ASSERT has ended the test early.
  void TearDown() override {
    zv_set_allocator(saved_.malloc, saved_.realloc, saved_.calloc, saved_.free, saved_.aligned_alloc,
                     saved_.aligned_free);
  }
  zv_allocator saved_;
};

TEST_F(AllocSlots, ZeroSizedRequestsReturnTheSlotsBlockUntouched) {
  ASSERT_EQ(zv_set_allocator(sentinel_malloc, realloc, calloc, sentinel_free, nullptr, nullptr), 0);
  // The pattern is not zero, so a helper that cleared even one byte of the block would be noticed.
  memset(g_zero_block, 0xAA, sizeof g_zero_block);
  g_mallocs = 0;
  EXPECT_EQ(zv_mallocz(0), g_zero_block);
  EXPECT_EQ(zv_memdup(nullptr, 0), g_zero_block);  // nothing is copied, not even from null
  EXPECT_EQ(g_mallocs, 2);
  for (unsigned char b : g_zero_block) EXPECT_EQ(b, 0xAA);
  zv_free(g_zero_block);
}

TEST_F(AllocSlots, NullAlignedSlotsKeepTheirFunctions) {
  zv_allocator before = zv_get_allocator();
  ASSERT_EQ(zv_set_allocator(sentinel_malloc, realloc, calloc, sentinel_free, nullptr, nullptr), 0);
  zv_allocator after = zv_get_allocator();
  EXPECT_EQ(after.aligned_alloc, before.aligned_alloc);
  EXPECT_EQ(after.aligned_free, before.aligned_free);
  EXPECT_EQ(after.malloc, &sentinel_malloc);
  void* p = zv_aligned_malloc(100, 32);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 32, 0u);
  zv_aligned_free(p);
  // Leaves out one mandatory slot per round. The call must fail and change nothing, not even the
  // slots that were given.
  for (int missing = 0; missing < 4; missing++) {
    zv_allocator t = zv_get_allocator();
    EXPECT_EQ(zv_set_allocator(missing == 0 ? nullptr : malloc, missing == 1 ? nullptr : realloc,
                               missing == 2 ? nullptr : calloc, missing == 3 ? nullptr : free, nullptr, nullptr),
              -1);
    zv_allocator u = zv_get_allocator();
    EXPECT_EQ(memcmp(&t, &u, sizeof t), 0) << "slot " << missing;
  }
}

}  // namespace
