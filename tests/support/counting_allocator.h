// Installs an allocator that counts live blocks for as long as it is in scope, so a test
// can show that every allocation goes through the table and that none leaks.
#ifndef CARVO_TEST_COUNTING_ALLOCATOR_H
#define CARVO_TEST_COUNTING_ALLOCATOR_H

#include "base/zv_alloc.h"

namespace carvo_test {

class CountingAllocator {
 public:
  CountingAllocator();
  ~CountingAllocator();
  CountingAllocator(const CountingAllocator&) = delete;
  CountingAllocator& operator=(const CountingAllocator&) = delete;
  long live() const;          // blocks from malloc/realloc/calloc not yet freed
  long aligned_live() const;  // aligned blocks not yet freed
  long total() const;         // allocations made while installed

 private:
  zv_allocator saved_;
};

}  // namespace carvo_test

#endif
