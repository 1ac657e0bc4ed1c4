/*
 * Wraps the allocator table found at construction: the replacement functions forward to it and
 * adjust atomic counts, and the destructor puts the saved table back. The counts and inner table
 * are file-wide because plain function pointers carry no instance, so captures must not overlap.
 */
#include "support/counting_allocator.h"

#include <stdlib.h>

#include <atomic>

namespace carvo_test {
namespace {

std::atomic<long> g_live{0}, g_aligned{0}, g_total{0};
zv_allocator g_inner;

void* c_malloc(size_t n) {
  void* p = g_inner.malloc(n);
  if (p) { g_live++; g_total++; }
  return p;
}
void* c_realloc(void* p, size_t n) {
  void* q = g_inner.realloc(p, n);
  // Only growth from null adds a block; resizing an existing one leaves both counts unchanged.
  if (q && !p) { g_live++; g_total++; }
  return q;
}
void* c_calloc(size_t c, size_t n) {
  void* p = g_inner.calloc(c, n);
  if (p) { g_live++; g_total++; }
  return p;
}
void c_free(void* p) {
  if (p) g_live--;
  g_inner.free(p);
}
void* c_aligned(size_t n, size_t a) {
  void* p = g_inner.aligned_alloc(n, a);
  if (p) { g_aligned++; g_total++; }
  return p;
}
void c_aligned_free(void* p) {
  if (p) g_aligned--;
  g_inner.aligned_free(p);
}

}  // namespace

CountingAllocator::CountingAllocator() : saved_(zv_get_allocator()) {
  // The inner table must be filled before the new functions are installed, because they call
  // through it.
  g_inner = saved_;
  g_live = 0; g_aligned = 0; g_total = 0;
  zv_set_allocator(c_malloc, c_realloc, c_calloc, c_free, c_aligned, c_aligned_free);
}

CountingAllocator::~CountingAllocator() {
  zv_set_allocator(saved_.malloc, saved_.realloc, saved_.calloc, saved_.free, saved_.aligned_alloc,
                   saved_.aligned_free);
}

long CountingAllocator::live() const { return g_live; }
long CountingAllocator::aligned_live() const { return g_aligned; }
long CountingAllocator::total() const { return g_total; }

}  // namespace carvo_test
