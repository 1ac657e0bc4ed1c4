// Replaceable allocator table and zero-terminated string helpers. Every allocation of
// the library goes through the table; blocks are freed with zv_free (aligned ones with
// zv_aligned_free).
#ifndef ZV_ALLOC_H
#define ZV_ALLOC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* (*zv_malloc_fn)(size_t size);
typedef void* (*zv_realloc_fn)(void* ptr, size_t size);
typedef void* (*zv_calloc_fn)(size_t count, size_t size);
typedef void (*zv_free_fn)(void* ptr);
typedef void* (*zv_aligned_alloc_fn)(size_t size, size_t alignment);
typedef void (*zv_aligned_free_fn)(void* ptr);

typedef struct zv_allocator {
  zv_malloc_fn malloc;
  zv_realloc_fn realloc;
  zv_calloc_fn calloc;
  zv_free_fn free;
  zv_aligned_alloc_fn aligned_alloc;
  zv_aligned_free_fn aligned_free;
} zv_allocator;

// -1 and no change when any of the first four is null; a null aligned slot keeps its value.
int zv_set_allocator(zv_malloc_fn m, zv_realloc_fn r, zv_calloc_fn c, zv_free_fn f,
                     zv_aligned_alloc_fn am, zv_aligned_free_fn af);
// The table as it stands (for tests that wrap it).
zv_allocator zv_get_allocator(void);

void* zv_malloc(size_t size);
void* zv_mallocz(size_t size);
void* zv_calloc(size_t count, size_t size);
void* zv_realloc(void* ptr, size_t size);
void zv_free(void* ptr);
void* zv_memdup(const void* src, size_t n);
void* zv_aligned_malloc(size_t size, size_t alignment);
void zv_aligned_free(void* ptr);
// Zeroed block with a u32 count (0) in the 4 bytes before the returned address; the
// address is 8-byte aligned.
void* zv_malloc_prefixed(size_t size);
void zv_free_prefixed(void* ptr);

char* zv_strdup(const char* s);
char* zv_strndup(const char* s, int32_t n);
size_t zv_strlcpy(char* dst, const char* src, size_t size);
int zv_str_compare(const char* a, const char* b, int case_sensitive);
int zv_strcmp(const char* a, const char* b);
int zv_str_equal(const char* a, const char* b);
int zv_str_empty(const char* s);

#ifdef __cplusplus
}
#endif

#endif
