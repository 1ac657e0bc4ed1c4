// Frame pools: hand out frames of one kind and one descriptor and take them back on their
// last release, so a steady stream of same-shaped frames reuses memory.
//
// Ownership: the creator holds one reference and gives it up with zv_media_frame_pool_release,
// which also closes the pool (get gives null from then on). Every pooled frame handed out
// holds one more, so a released pool lives on until its last frame comes back. When all
// pooled frames (capacity) are out, get hands out an overflow frame that belongs to no
// pool and is destroyed on its last release.
//
// Threads: any thread may get and release frames. The lock "pool-lock" guards the free list
// and counters; a frame's own lock is never taken under it.
#ifndef ZV_MEDIA_FRAME_POOL_H
#define ZV_MEDIA_FRAME_POOL_H

#include <stdint.h>

#include "media/zv_audio_frame.h"
#include "media/zv_media_frame.h"
#include "media/zv_video_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zv_media_frame_pool zv_media_frame_pool;
typedef struct zv_device_context zv_device_context;

// Video frames in system memory; memory_type is only recorded. The descriptor is stored
// normalised (format normalised, ext_alpha derived) so that returning frames fit it.
zv_media_frame_pool* zv_video_frame_pool_create(uint32_t capacity, zv_video_frame_desc desc,
                                                uint32_t memory_type);
// Frames made by the device context, which the creator keeps alive for the pool's life.
// Null without a context.
zv_media_frame_pool* zv_video_frame_pool_create_hw(zv_device_context* ctx, uint32_t capacity,
                                                   zv_video_frame_desc desc);
// A memory type other than 0 gives null.
zv_media_frame_pool* zv_audio_frame_pool_create(uint32_t capacity, zv_audio_frame_desc desc,
                                                uint32_t memory_type);
zv_media_frame_pool* zv_data_frame_pool_create(uint32_t capacity, uint32_t kind);

// A frame with one reference for the caller; null for a null or released pool, or when no
// frame could be made ("alloc media frame failed" for a pooled one).
zv_media_frame* zv_media_frame_pool_get(zv_media_frame_pool* pool);
void zv_media_frame_pool_release(zv_media_frame_pool* pool);

// The pool to use from now on. A compatible descriptor (same size, ext_alpha, base format)
// keeps the pool and is carried by frames handed out later; another one releases the old
// pool and returns a new system-memory pool of the same capacity and memory type.
zv_media_frame_pool* zv_video_frame_pool_reconfigure(zv_media_frame_pool* pool,
                                                     zv_video_frame_desc desc);
// The same pool for an equal descriptor, else a new one (the old is released).
zv_media_frame_pool* zv_audio_frame_pool_reconfigure(zv_media_frame_pool* pool,
                                                     zv_audio_frame_desc desc);

// Observers for tests and statistics (taken under the lock).
typedef struct zv_media_frame_pool_stats {
  uint32_t capacity;
  uint32_t alive;
  uint32_t free_count;
  int32_t refcount;
  uint8_t closed;
} zv_media_frame_pool_stats;
int zv_media_frame_pool_get_stats(zv_media_frame_pool* pool, zv_media_frame_pool_stats* out);
// The pool a frame returns to; null for overflow and unpooled frames.
zv_media_frame_pool* zv_media_frame_pool_of(const zv_media_frame* frame);

#ifdef __cplusplus
}
#endif

#endif
