/*
 * Keeps a block of bytes with a cursor and a shared reference count. Allocated and wrapped buffers
 * use the same record, so reading, writing and seeking work alike on both and differ only in who
 * frees the bytes. A transfer either moves all the requested bytes and advances the cursor, or
 * fails and changes nothing.
 */
#include "media/zv_buffer.h"

#include <string.h>

#include <atomic>

#include "base/zv_alloc.h"

namespace {

// The field is a plain integer so that the struct stays usable from C; every count access here
// goes through this atomic view.
std::atomic_ref<int32_t> refs(zv_buffer* b) { return std::atomic_ref<int32_t>(b->refcount); }

}  // namespace

extern "C" {

zv_buffer* zv_buffer_alloc(uint32_t size) {
  if (size == 0 || size > ZV_BUFFER_MAX_SIZE) return nullptr;
  // Record and bytes in one block; 64-bit sum so a size near 4 GiB cannot wrap.
  auto* b = static_cast<zv_buffer*>(zv_mallocz(sizeof(zv_buffer) + uint64_t{size}));
  if (!b) return nullptr;
  // The bytes start right after the record, so freeing the record frees them too.
  b->data = reinterpret_cast<uint8_t*>(b + 1);
  b->size = b->capacity = size;
  b->refcount = 1;
  return b;
}

zv_buffer* zv_buffer_wrap(uint8_t* data, uint32_t size, void* opaque, zv_buffer_free_fn free_fn,
                          bool read_only) {
  if (!data || size == 0) return nullptr;
  auto* b = static_cast<zv_buffer*>(zv_mallocz(sizeof(zv_buffer)));
  if (!b) return nullptr;
  b->data = data;
  b->size = b->capacity = size;
  b->read_only = read_only ? 1 : 0;
  b->refcount = 1;
  b->opaque = opaque;
  b->free = free_fn;
  return b;
}

zv_buffer* zv_buffer_ref(zv_buffer* b) {
  if (b) refs(b).fetch_add(1);
  return b;
}

void zv_buffer_unref(zv_buffer* b) {
  // fetch_sub returns the count before the drop, so only the holder that saw 1 goes on to free.
  if (!b || refs(b).fetch_sub(1) != 1) return;
  if (b->free && b->opaque) b->free(b->opaque);
  zv_free(b);
}

int32_t zv_buffer_refcount(const zv_buffer* b) {
  return b ? refs(const_cast<zv_buffer*>(b)).load() : 0;
}

bool zv_buffer_read(zv_buffer* b, void* dst, uint32_t n) {
  if (!b || (n && !dst) || uint64_t{b->position} + n > b->size) return false;
  if (n) memcpy(dst, b->data + b->position, n);
  b->position += n;
  return true;
}

bool zv_buffer_write(zv_buffer* b, const void* src, uint32_t n) {
  if (!b || b->read_only || (n && !src) || uint64_t{b->position} + n > b->size) return false;
  if (n) memcpy(b->data + b->position, src, n);
  b->position += n;
  return true;
}

void zv_buffer_rewind(zv_buffer* b) {
  if (b) b->position = 0;
}

bool zv_buffer_set_size(zv_buffer* b, uint32_t n) {
  if (!b || n > b->capacity) return false;
  b->size = n;
  return true;
}

bool zv_buffer_seek(zv_buffer* b, int64_t offset, int whence) {
  if (!b) return false;
  int64_t base;
  switch (whence) {
    case 0: base = 0; break;
    case 1: base = b->position; break;
    case 2: base = b->size; break;
    default: return false;
  }
  // Offsets near the int64 limits cannot overflow the sum: they are ignored like any
  // target outside 0..size.
  if (offset > INT64_MAX / 2 || offset < INT64_MIN / 2) return true;
  // With size 100, whence 2 and offset -10 the target is 90; offset 1 gives 101 and leaves the
  // position alone.
  const int64_t target = base + offset;
  if (target < 0 || target > b->size) return true;
  b->position = static_cast<uint32_t>(target);
  return true;
}

}  // extern "C"
