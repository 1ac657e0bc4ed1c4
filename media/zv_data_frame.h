// Data frames: media frames of type 3 whose payload is a variant dictionary, so metadata
// travels through the same reference-counted, lockable, poolable machinery as pictures.
// Only data kind 0 exists. A data frame has no map callback (a map gives -114); its
// payload is reached through zv_data_frame_get_variant and released with the frame.
// Threads: the payload is not guarded by the frame's lock; it is filled before the frame
// is shared, or every holder that changes it takes the frame's write lock
// (zv_media_frame_lock) around the change and readers the read lock.
#ifndef ZV_DATA_FRAME_H
#define ZV_DATA_FRAME_H

#include <stdint.h>

#include "base/zv_variant.h"
#include "media/zv_media_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

// A frame over a new empty dictionary; null for a kind other than 0 or no memory (header
// memory given by the caller is left to its owner).
zv_media_frame* zv_data_frame_alloc(uint32_t kind, zv_media_frame* mem);
// A frame over the caller's variant, on which it takes its own reference; null for a null
// variant or no memory.
zv_media_frame* zv_data_frame_create(zv_variant* value);
// The payload, borrowed; null unless the frame is a data frame of kind 0. Holders of the
// frame share it: a change made through it is seen by all.
zv_variant* zv_data_frame_get_variant(const zv_media_frame* frame);

#ifdef __cplusplus
}
#endif

#endif
