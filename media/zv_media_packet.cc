/*
 * Makes reference-counted packets over a zv_buffer, either newly allocated or wrapped around the
 * caller's bytes. Both makers build the header through packet_over, which takes over the buffer
 * reference, and the last unref gives that reference back before it frees the header. Data, size
 * and set_size all count from the packet's offset, and reset moves that offset back to 0.
 */
#include "media/zv_media_packet.h"

#include <atomic>

#include "base/zv_alloc.h"

namespace {

std::atomic_ref<int32_t> refs(zv_media_packet* p) { return std::atomic_ref<int32_t>(p->refcount); }

// Takes over the reference to b only on success; on null the caller still has to dispose of b.
// Zeroed memory leaves offset, timestamp and flags at 0.
zv_media_packet* packet_over(zv_buffer* b) {
  auto* p = static_cast<zv_media_packet*>(zv_mallocz(sizeof(zv_media_packet)));
  if (!p) return nullptr;
  p->buffer = b;
  p->refcount = 1;
  return p;
}

}  // namespace

extern "C" {

zv_media_packet* zv_media_packet_alloc(uint32_t size) {
  zv_buffer* b = nullptr;
  if (size && !(b = zv_buffer_alloc(size))) return nullptr;
  zv_media_packet* p = packet_over(b);
  if (!p) zv_buffer_unref(b);
  return p;
}

zv_media_packet* zv_media_packet_wrap(uint8_t* data, uint32_t size, void* opaque,
                                      zv_buffer_free_fn free_fn, bool read_only) {
  if (!data || !size) return nullptr;
  zv_buffer* b = zv_buffer_wrap(data, size, opaque, free_fn, read_only);
  if (!b) return nullptr;
  zv_media_packet* p = packet_over(b);
  if (!p) {
    // The caller still owns its data when the wrap fails.
    b->free = nullptr;
    zv_buffer_unref(b);
  }
  return p;
}

uint8_t* zv_media_packet_data(const zv_media_packet* p) {
  return p && p->buffer ? p->buffer->data + p->offset : nullptr;
}

uint32_t zv_media_packet_size(const zv_media_packet* p) {
  if (!p || !p->buffer || p->offset > p->buffer->size) return 0;
  return p->buffer->size - p->offset;
}

bool zv_media_packet_set_size(zv_media_packet* p, uint32_t n) {
  if (!p || !p->buffer) return false;
  // Added in 64 bits: offset 16 with n 0xFFFFFFFF would wrap to 15 in 32 bits and pass the
  // capacity check.
  const uint64_t size = uint64_t{p->offset} + n;
  if (size > p->buffer->capacity) return false;
  return zv_buffer_set_size(p->buffer, static_cast<uint32_t>(size));
}

void zv_media_packet_reset(zv_media_packet* p) {
  if (!p) return;
  p->offset = 0;
  zv_buffer_rewind(p->buffer);
}

zv_media_packet* zv_media_packet_ref(zv_media_packet* p) {
  if (p) refs(p).fetch_add(1);
  return p;
}

void zv_media_packet_unref(zv_media_packet* p) {
  // fetch_sub returns the count before the decrement, so 1 marks the last holder.
  if (!p || refs(p).fetch_sub(1) != 1) return;
  zv_buffer_unref(p->buffer);
  zv_free(p);
}

}  // extern "C"
