// Set-up of the variant tests: the no-leak fixture and the payloads whose release the
// tests count.
#ifndef CARVO_TEST_ZV_VARIANT_TEST_UTIL_H
#define CARVO_TEST_ZV_VARIANT_TEST_UTIL_H

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/zv_alloc.h"
#include "base/zv_variant.h"
#include "support/counting_allocator.h"

namespace variant_test {

// Every test runs under a counting allocator and must leave no block behind.
class Variant : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(counter_.live(), 0) << "blocks leaked"; }
  carvo_test::CountingAllocator counter_;
};

// An object with its own reference count, for the shared-pointer tag.
struct Shared {
  std::atomic<int> refs{1};
  bool refuse = false;
};
inline void* shared_ref(void* p) {
  auto* s = static_cast<Shared*>(p);
  if (s->refuse) return nullptr;
  s->refs++;
  return s;
}
inline void shared_unref(void* p) { static_cast<Shared*>(p)->refs--; }

// Counts the owned payloads released through destroy.
inline int g_destroyed = 0;
inline void destroy(void* p) {
  g_destroyed++;
  zv_free(p);
}

inline uint64_t bits(const zv_variant* v) { return v->value.bits; }

inline std::vector<int> ints(const zv_variant* a) {
  std::vector<int> out;
  for (uint32_t i = 0; i < zv_variant_array_count(a); ++i)
    out.push_back(zv_variant_array_get_int32(a, i));
  return out;
}

}  // namespace variant_test

#endif
