/*
 * Sends heap requests through one process-wide table of function pointers, which starts with the C
 * library's functions and can be swapped by the program. The plain calls forward straight to a
 * slot, while the zeroing, duplicating and prefixed variants add a step on top of the malloc slot.
 * The string helpers build on those. A block must go back to the free that matches its allocator,
 * so a swap belongs before the first allocation.
 */
#include "base/zv_alloc.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

void* default_aligned_alloc(size_t size, size_t alignment) {
  void* p = nullptr;
  // posix_memalign rejects alignments below the size of a pointer: with 8-byte pointers, a request
  // for 4 becomes 8.
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  if (posix_memalign(&p, alignment, size ? size : 1) != 0) return nullptr;
  return p;
}

void default_aligned_free(void* p) { free(p); }

// Plain data read without a lock on every allocation; replaced only at start-up.
zv_allocator g_alloc = {malloc, realloc, calloc, free, default_aligned_alloc, default_aligned_free};

}  // namespace

extern "C" {

int zv_set_allocator(zv_malloc_fn m, zv_realloc_fn r, zv_calloc_fn c, zv_free_fn f,
                     zv_aligned_alloc_fn am, zv_aligned_free_fn af) {
  if (!m || !r || !c || !f) return -1;
  g_alloc.malloc = m;
  g_alloc.realloc = r;
  g_alloc.calloc = c;
  g_alloc.free = f;
  if (am) g_alloc.aligned_alloc = am;
  if (af) g_alloc.aligned_free = af;
  return 0;
}

zv_allocator zv_get_allocator(void) { return g_alloc; }

void* zv_malloc(size_t size) { return g_alloc.malloc(size); }

void* zv_mallocz(size_t size) {
  void* p = g_alloc.malloc(size);
  if (p && size) memset(p, 0, size);
  return p;
}

void* zv_calloc(size_t count, size_t size) { return g_alloc.calloc(count, size); }
void* zv_realloc(void* ptr, size_t size) { return g_alloc.realloc(ptr, size); }
void zv_free(void* ptr) { g_alloc.free(ptr); }

void* zv_memdup(const void* src, size_t n) {
  void* p = g_alloc.malloc(n);
  if (p && n > 0) memcpy(p, src, n);
  return p;
}

void* zv_aligned_malloc(size_t size, size_t alignment) { return g_alloc.aligned_alloc(size, alignment); }
void zv_aligned_free(void* ptr) { g_alloc.aligned_free(ptr); }

// The count sits in the 4 bytes right before the object, but the block starts 8 bytes
// earlier so that the object keeps the 8-byte alignment its 64-bit payload needs.
constexpr size_t kPrefix = 8;

void* zv_malloc_prefixed(size_t size) {
  // Without this a size of SIZE_MAX - 7 would wrap to 0 and give a block too small for its prefix.
  if (size > SIZE_MAX - kPrefix) return nullptr;
  auto* p = static_cast<unsigned char*>(zv_mallocz(size + kPrefix));
  return p ? p + kPrefix : nullptr;
}

void zv_free_prefixed(void* ptr) {
  if (!ptr) return;
  g_alloc.free(static_cast<unsigned char*>(ptr) - kPrefix);
}

char* zv_strdup(const char* s) {
  if (!s) return nullptr;
  size_t len = strlen(s);
  if (len >= INT32_MAX) return nullptr;
  auto* p = static_cast<char*>(zv_memdup(s, len + 1));
  if (p) p[len] = 0;
  return p;
}

char* zv_strndup(const char* s, int32_t n) {
  if (!s || n < 0) return nullptr;
  // Never read past the terminator of a shorter source.
  size_t len = strnlen(s, static_cast<size_t>(n));
  // The block has n + 1 bytes even for a shorter source: "abc" with n = 5 gets 3 copied bytes and
  // 3 zeros.
  auto* p = static_cast<char*>(zv_malloc(static_cast<size_t>(n) + 1));
  if (!p) return nullptr;
  memcpy(p, s, len);
  memset(p + len, 0, static_cast<size_t>(n) + 1 - len);
  return p;
}

// A result of size or more tells the caller of truncation: "hello" into 4 bytes stores "hel" and
// returns 5.
size_t zv_strlcpy(char* dst, const char* src, size_t size) {
  size_t len = strlen(src);
  if (len + 1 < size) {
    memcpy(dst, src, len + 1);
  } else if (size != 0) {
    memcpy(dst, src, size - 1);
    dst[size - 1] = 0;
  }
  return len;
}

// Null sorts before empty, and empty before other text. Then the common length decides, and on a
// tie the longer string is greater: "ab" against "abc" ties on 2 bytes and gives -1.
int zv_str_compare(const char* a, const char* b, int case_sensitive) {
  if (!a) return b ? -1 : 0;
  if (!b) return 1;
  size_t la = strlen(a), lb = strlen(b);
  if (la == 0) return lb ? -1 : 0;
  if (lb == 0) return 1;
  size_t n = la < lb ? la : lb;
  int r = case_sensitive ? strncmp(a, b, n) : strncasecmp(a, b, n);
  if (r != 0) return r;
  if (la == lb) return 0;
  return la > lb ? 1 : -1;
}

int zv_strcmp(const char* a, const char* b) { return zv_str_compare(a, b, 1); }
int zv_str_equal(const char* a, const char* b) { return zv_strcmp(a, b) == 0; }
int zv_str_empty(const char* s) { return !s || s[0] == 0; }

}  // extern "C"
