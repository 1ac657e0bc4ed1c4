// Installs an allocator that can be told to fail, so a test can show what a module does
// when memory runs out: nothing lost, nothing changed, no crash.
#ifndef CARVO_TEST_FAILING_ALLOCATOR_H
#define CARVO_TEST_FAILING_ALLOCATOR_H

#include "base/zv_alloc.h"

namespace carvo_test {

class FailingAllocator {
 public:
  FailingAllocator();
  ~FailingAllocator();
  FailingAllocator(const FailingAllocator&) = delete;
  FailingAllocator& operator=(const FailingAllocator&) = delete;
  // After `allowed` more successful malloc/realloc/calloc calls, every one fails.
  void fail_after(long allowed);
  void fail_all() { fail_after(0); }
  void succeed();
  long failures() const;  // calls refused since installed

 private:
  zv_allocator saved_;
};

}  // namespace carvo_test

#endif
