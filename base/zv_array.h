// Growable array of fixed-size elements copied in and out as raw bytes. Storage beyond
// the elements in use is always zero; the capacity (in bytes) never shrinks.
#ifndef ZV_ARRAY_H
#define ZV_ARRAY_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zv_array {
  uint8_t* data;       // null until the first growth
  uint32_t count;      // elements in use; read directly by users
  uint32_t capacity;   // bytes allocated: 0 or a power of two of at least 8
  uint32_t elem_size;  // never 0
} zv_array;

typedef void (*zv_array_foreach_fn)(void* elem, void* user);
typedef int (*zv_array_compare_fn)(const void* a, const void* b);

zv_array* zv_array_new(uint32_t elem_size, uint32_t reserve);
void zv_array_free(zv_array* a);
bool zv_array_reserve(zv_array* a, uint32_t n);
// Mutators return the array also when growth failed (the count then is unchanged). A null
// source fills the new slots with zeros.
zv_array* zv_array_append(zv_array* a, const void* src, uint32_t len);
zv_array* zv_array_append_n(zv_array* a, const void* src, uint32_t n);
zv_array* zv_array_prepend_n(zv_array* a, const void* src, uint32_t n);
zv_array* zv_array_insert(zv_array* a, uint32_t index, const void* src, uint32_t len);
zv_array* zv_array_insert_n(zv_array* a, uint32_t index, const void* src, uint32_t n);
zv_array* zv_array_remove_at(zv_array* a, uint32_t index);
zv_array* zv_array_remove_range(zv_array* a, uint32_t index, uint32_t n);
zv_array* zv_array_resize(zv_array* a, uint32_t count);
void* zv_array_at(const zv_array* a, uint32_t index);
void zv_array_foreach(zv_array* a, zv_array_foreach_fn fn, void* user);
bool zv_array_sort(zv_array* a, zv_array_compare_fn compare);
uint32_t zv_array_capacity(const zv_array* a);
uint32_t zv_array_elem_size(const zv_array* a);

#ifdef __cplusplus
}
#endif

#endif
