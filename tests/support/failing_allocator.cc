/*
 * Passes allocations on to the allocator that was installed before, as long as a shared budget
 * allows. The constructor saves that allocator, resets the counters and installs the wrappers, and
 * the destructor puts the saved one back. The wrappers are plain functions, so their state is
 * global. Instances must not overlap, or g_inner would name these wrappers and they would call
 * themselves.
 */
#include "support/failing_allocator.h"

#include <atomic>

namespace carvo_test {
namespace {

zv_allocator g_inner;
std::atomic<long> g_budget{-1};  // -1: unlimited
std::atomic<long> g_failures{0};

// Spends one unit by compare-exchange, so two threads cannot spend the same one; a lost exchange
// reloads b and tries again. After fail_after(2), two calls pass and the third finds 0 and is
// counted as a failure.
bool take() {
  long b = g_budget.load();
  while (b >= 0) {
    if (b == 0) {
      g_failures++;
      return false;
    }
    if (g_budget.compare_exchange_weak(b, b - 1)) return true;
  }
  return true;
}

void* f_malloc(size_t n) { return take() ? g_inner.malloc(n) : nullptr; }
void* f_realloc(void* p, size_t n) { return take() ? g_inner.realloc(p, n) : nullptr; }
void* f_calloc(size_t c, size_t n) { return take() ? g_inner.calloc(c, n) : nullptr; }
// Freeing ignores the budget, so cleanup still works once allocations fail.
void f_free(void* p) { g_inner.free(p); }
void* f_aligned(size_t n, size_t a) { return take() ? g_inner.aligned_alloc(n, a) : nullptr; }
void f_aligned_free(void* p) { g_inner.aligned_free(p); }

}  // namespace

FailingAllocator::FailingAllocator() : saved_(zv_get_allocator()) {
  g_inner = saved_;
  g_budget = -1;
  g_failures = 0;
  zv_set_allocator(f_malloc, f_realloc, f_calloc, f_free, f_aligned, f_aligned_free);
}

FailingAllocator::~FailingAllocator() {
  zv_set_allocator(saved_.malloc, saved_.realloc, saved_.calloc, saved_.free, saved_.aligned_alloc,
                   saved_.aligned_free);
}

void FailingAllocator::fail_after(long allowed) { g_budget = allowed; }
void FailingAllocator::succeed() { g_budget = -1; }
long FailingAllocator::failures() const { return g_failures; }

}  // namespace carvo_test
