// Reference-counted compressed payload: a view of a zv_buffer from an offset onwards,
// with a timestamp and flags that the codec framework sets and reads.
//
// Contract: alloc and wrap return one reference; the last unref releases the packet's
// buffer reference. The payload is data + offset, size - offset bytes. Only the reference
// count is atomic: one owner fills a packet before it is shared.
#ifndef ZV_MEDIA_PACKET_H
#define ZV_MEDIA_PACKET_H

#include <stdbool.h>
#include <stdint.h>

#include "media/zv_buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zv_media_packet {
  zv_buffer* buffer;  // null for a packet made with size 0
  uint32_t offset;
  int64_t timestamp;
  uint32_t reserved;  // 0
  uint32_t flags;
  int32_t refcount;  // atomic
} zv_media_packet;

// size 0 gives a packet without buffer; null when the buffer cannot be made.
zv_media_packet* zv_media_packet_alloc(uint32_t size);
// data and size required.
zv_media_packet* zv_media_packet_wrap(uint8_t* data, uint32_t size, void* opaque,
                                      zv_buffer_free_fn free_fn, bool read_only);
uint8_t* zv_media_packet_data(const zv_media_packet* p);   // null without buffer
uint32_t zv_media_packet_size(const zv_media_packet* p);   // 0 without buffer
// The buffer's size becomes offset + n; false without buffer or beyond capacity.
bool zv_media_packet_set_size(zv_media_packet* p, uint32_t n);
void zv_media_packet_reset(zv_media_packet* p);  // offset 0, buffer position 0
zv_media_packet* zv_media_packet_ref(zv_media_packet* p);
void zv_media_packet_unref(zv_media_packet* p);

#ifdef __cplusplus
}
#endif

#endif
