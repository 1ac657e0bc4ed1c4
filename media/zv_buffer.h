// Reference-counted byte buffer: its bytes live in the same allocation as the record, or
// are caller memory that a caller callback frees.
//
// Contract:
// - alloc and wrap return one reference; unref at 0 calls free(opaque) when both are set,
//   then frees the record (and the bytes of an allocated buffer).
// - read and write move the position and never pass size (not capacity); writes fail on a
//   read-only buffer. Bounds are checked in 64 bits.
// - Only the reference count is atomic: one owner fills a buffer before it is shared, and
//   holders only read it afterwards.
#ifndef ZV_BUFFER_H
#define ZV_BUFFER_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*zv_buffer_free_fn)(void* opaque);

typedef struct zv_buffer {
  uint8_t* data;
  uint32_t size;      // bytes in use
  uint32_t capacity;  // bytes available at data
  uint32_t position;  // 0..size
  uint8_t read_only;
  int32_t refcount;  // atomic
  void* opaque;
  zv_buffer_free_fn free;
} zv_buffer;

// Largest buffer zv_buffer_alloc makes, so the record and the bytes fit one 32-bit size.
#define ZV_BUFFER_MAX_SIZE (0xFFFFFFFFu - 64u)

// Zero-filled; null for size 0, a size above ZV_BUFFER_MAX_SIZE or no memory.
zv_buffer* zv_buffer_alloc(uint32_t size);
// Over caller data (null for null data or size 0).
zv_buffer* zv_buffer_wrap(uint8_t* data, uint32_t size, void* opaque, zv_buffer_free_fn free_fn,
                          bool read_only);
zv_buffer* zv_buffer_ref(zv_buffer* b);
void zv_buffer_unref(zv_buffer* b);
int32_t zv_buffer_refcount(const zv_buffer* b);
bool zv_buffer_read(zv_buffer* b, void* dst, uint32_t n);
bool zv_buffer_write(zv_buffer* b, const void* src, uint32_t n);
void zv_buffer_rewind(zv_buffer* b);
// False for null or n above capacity; the position is not touched.
bool zv_buffer_set_size(zv_buffer* b, uint32_t n);
// whence 0 start, 1 position, 2 end (size); another whence gives false. A target below 0
// or beyond size is ignored and still gives true.
bool zv_buffer_seek(zv_buffer* b, int64_t offset, int whence);

#ifdef __cplusplus
}
#endif

#endif
