// A standard-library allocator over the replaceable allocator table, for the containers
// of library code: their memory then obeys zv_set_allocator like every other allocation.
// A failed allocation throws std::bad_alloc, which the code that owns the container must
// catch before it reaches an export and turn into its no-memory code.
#ifndef ZV_STD_ALLOC_H
#define ZV_STD_ALLOC_H

#include <cstddef>
#include <new>
#include <string>
#include <vector>

#include "base/zv_alloc.h"

template <class T>
struct zv_std_allocator {
  using value_type = T;
  zv_std_allocator() noexcept = default;
  template <class U>
  zv_std_allocator(const zv_std_allocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    void* p = zv_malloc(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept { zv_free(p); }
  template <class U>
  bool operator==(const zv_std_allocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using zv_std_vector = std::vector<T, zv_std_allocator<T>>;
using zv_std_string = std::basic_string<char, std::char_traits<char>, zv_std_allocator<char>>;

#endif
