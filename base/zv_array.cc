#include "base/zv_array.h"

#include <stdlib.h>
#include <string.h>

#include "base/zv_alloc.h"

namespace {

// The doubling is defined only up to 2^31 bytes; larger growths are refused.
constexpr uint64_t kMaxBytes = uint64_t{1} << 31;

uint8_t* slot(const zv_array* a, uint32_t index) {
  return a->data + static_cast<size_t>(index) * a->elem_size;
}

// Puts n elements before index, copying bytes from src (zeros when src is null); the
// rest of each filled slot stays zero.
zv_array* place(zv_array* a, uint32_t index, const void* src, uint32_t n, size_t bytes) {
  if (!a) return nullptr;
  if (n == 0 || index > a->count) return a;
  const auto* s = static_cast<const uint8_t*>(src);
  // A source inside the array would move under the growth and the shift: copy it first.
  uint8_t* own = nullptr;
  if (s && a->data && s >= a->data && s < a->data + a->capacity) {
    own = static_cast<uint8_t*>(zv_memdup(s, bytes));
    if (!own) return a;
    s = own;
  }
  if (!zv_array_reserve(a, n)) {
    zv_free(own);
    return a;
  }
  size_t gap = static_cast<size_t>(n) * a->elem_size;
  size_t tail = static_cast<size_t>(a->count - index) * a->elem_size;
  uint8_t* at = slot(a, index);
  memmove(at + gap, at, tail);
  memset(at, 0, gap);
  if (s) memcpy(at, s, bytes);
  a->count += n;
  zv_free(own);
  return a;
}

}  // namespace

extern "C" {

zv_array* zv_array_new(uint32_t elem_size, uint32_t reserve) {
  if (elem_size == 0) return nullptr;
  auto* a = static_cast<zv_array*>(zv_mallocz(sizeof(zv_array)));
  if (!a) return nullptr;
  a->elem_size = elem_size;
  if (reserve > 0 && !zv_array_reserve(a, reserve)) {
    zv_free(a);
    return nullptr;
  }
  return a;
}

void zv_array_free(zv_array* a) {
  if (!a) return;
  if (a->data) zv_free(a->data);
  zv_free(a);
}

bool zv_array_reserve(zv_array* a, uint32_t n) {
  if (!a) return false;
  // 64-bit so that a large count or element size cannot wrap to a size that "fits".
  uint64_t needed = (static_cast<uint64_t>(a->count) + n) * a->elem_size;
  if (needed <= a->capacity) return true;
  if (needed > kMaxBytes) return false;
  uint64_t cap = 1;
  while (cap < needed) cap <<= 1;
  if (cap < 8) cap = 8;
  auto* p = static_cast<uint8_t*>(zv_realloc(a->data, static_cast<size_t>(cap)));
  if (!p) return false;
  memset(p + a->capacity, 0, static_cast<size_t>(cap - a->capacity));
  a->data = p;
  a->capacity = static_cast<uint32_t>(cap);
  return true;
}

zv_array* zv_array_append(zv_array* a, const void* src, uint32_t len) {
  if (!a) return nullptr;
  if (len > a->elem_size) return a;
  return place(a, a->count, src, 1, len);
}

zv_array* zv_array_append_n(zv_array* a, const void* src, uint32_t n) {
  if (!a) return nullptr;
  return place(a, a->count, src, n, static_cast<size_t>(n) * a->elem_size);
}

zv_array* zv_array_prepend_n(zv_array* a, const void* src, uint32_t n) {
  if (!a) return nullptr;
  return place(a, 0, src, n, static_cast<size_t>(n) * a->elem_size);
}

zv_array* zv_array_insert(zv_array* a, uint32_t index, const void* src, uint32_t len) {
  if (!a) return nullptr;
  // Out-of-range requests would write outside the elements: refused.
  if (len > a->elem_size) return a;
  return place(a, index, src, 1, len);
}

zv_array* zv_array_insert_n(zv_array* a, uint32_t index, const void* src, uint32_t n) {
  if (!a) return nullptr;
  return place(a, index, src, n, static_cast<size_t>(n) * a->elem_size);
}

zv_array* zv_array_remove_at(zv_array* a, uint32_t index) {
  if (!a || index >= a->count) return nullptr;
  return zv_array_remove_range(a, index, 1);
}

zv_array* zv_array_remove_range(zv_array* a, uint32_t index, uint32_t n) {
  // n is compared with what is left so that index + n cannot wrap.
  if (!a || index > a->count || n > a->count - index) return nullptr;
  if (n == 0) return a;
  size_t es = a->elem_size;
  uint8_t* at = slot(a, index);
  memmove(at, at + n * es, (a->count - index - n) * es);
  a->count -= n;
  memset(slot(a, a->count), 0, n * es);
  return a;
}

zv_array* zv_array_resize(zv_array* a, uint32_t count) {
  if (!a) return nullptr;
  if (count > a->count) {
    if (!zv_array_reserve(a, count - a->count)) return a;
    memset(slot(a, a->count), 0, static_cast<size_t>(count - a->count) * a->elem_size);
    a->count = count;
  } else if (count < a->count) {
    zv_array_remove_range(a, count, a->count - count);
  }
  return a;
}

void* zv_array_at(const zv_array* a, uint32_t index) {
  if (!a || index >= a->count) return nullptr;
  return slot(a, index);
}

void zv_array_foreach(zv_array* a, zv_array_foreach_fn fn, void* user) {
  if (!a || !fn) return;
  for (uint32_t i = 0; i < a->count; i++) fn(slot(a, i), user);
}

bool zv_array_sort(zv_array* a, zv_array_compare_fn compare) {
  if (!a || !compare) return false;
  if (a->count > 1) qsort(a->data, a->count, a->elem_size, compare);
  return true;
}

uint32_t zv_array_capacity(const zv_array* a) { return a ? a->capacity : 0; }
uint32_t zv_array_elem_size(const zv_array* a) { return a ? a->elem_size : 0; }

}  // extern "C"
