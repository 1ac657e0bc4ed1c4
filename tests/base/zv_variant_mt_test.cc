// Variant references taken and dropped from many threads at once.
#include "base/zv_variant.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/counting_allocator.h"

using carvo_test::CountingAllocator;

namespace {

// Runs under a counting allocator and must leave no block behind.
class VariantConcurrency : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(counter_.live(), 0) << "blocks leaked"; }
  CountingAllocator counter_;
};

TEST_F(VariantConcurrency, ReferencesFromManyThreads) {
  zv_variant* d = zv_variant_new_dict();
  zv_variant_dict_set_string(d, "k", "v");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([d] {
      for (int i = 0; i < 20000; ++i) {
        zv_variant* e = zv_variant_dict_get(d, "k");  // reads of a dict nobody changes
        zv_variant_ref(d);
        zv_variant_unref(e);
        zv_variant_unref(d);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(zv_variant_refcount(d), 1u);
  zv_variant* e = zv_variant_dict_get(d, "k");
  EXPECT_EQ(zv_variant_refcount(e), 2u);
  zv_variant_unref(e);
  zv_variant_unref(d);
}

}  // namespace
