// The media frame: the one reference-counted record that carries a picture, a block of
// audio samples or a data dictionary between every part of the library. Its memory is
// never reached directly: a map hands out a zv_frame_buffer (plane pointers, line sizes,
// rows) through the frame's memory callbacks.
//
// Ownership and references:
// - Every constructor hands one reference to the caller (refcount 1). zv_media_frame_ref
//   adds one; zv_media_frame_unref drops one through the frame's release function (the
//   default release, or a pool's), and the release that reaches 0 frees the frame.
// - Every operation that takes the frame's lock also holds a reference for that time, so a
//   pooled frame may go back to its pool at the end of any such operation.
// - set_attach / set_attach_dict take their own reference (or deep copy); get_attach
//   returns a deep copy that the caller releases.
// - The label is an owned copy.
//
// Locking (lock "media-frame-lock", see zv_frame_lock.h):
// - A mapping holds the lock from map to unmap: write side with ZV_FRAME_MAP_WRITE, else
//   read side. Map and unmap may run on different threads.
// - The caller passes unmap the same flags it gave map.
// - Callbacks run with the lock held and must not lock the same frame again.
// - Operations on two frames (copy_props, conversions) lock the source for reading before
//   the destination for writing. This is not a global order: two calls with the roles of
//   the same two frames exchanged, at the same time, can deadlock.
//
// Codes: 0; -104 null or wrong argument; -113 out of memory; -114 no callback for the
// operation or frames that cannot be paired; -1 map on a dying frame, unmap without a
// mapping.
#ifndef ZV_MEDIA_FRAME_H
#define ZV_MEDIA_FRAME_H

#include <stdbool.h>
#include <stdint.h>

#include "base/zv_variant.h"
#include "media/zv_frame_lock.h"
#include "media/zv_pixel_format.h"
#include "media/zv_sample_format.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum zv_media_type {
  ZV_MEDIA_TYPE_AUDIO = 1,
  ZV_MEDIA_TYPE_VIDEO = 2,
  ZV_MEDIA_TYPE_DATA = 3
} zv_media_type;

typedef enum zv_memory_type {
  ZV_MEMORY_SYSTEM = 0,
  ZV_MEMORY_D3D11 = 2,   // the same number as the Direct3D 11 device-context type
  ZV_MEMORY_CUSTOM = 12  // a caller buffer behind caller callbacks
} zv_memory_type;

// Map flags: only the write bit changes what the frame does (it picks the lock side); the
// whole word reaches the memory callbacks.
#define ZV_FRAME_MAP_READ 0x1u
#define ZV_FRAME_MAP_WRITE 0x2u

#define ZV_FRAME_MAX_PLANES 8

// The mapped view, copied by value.
typedef struct zv_frame_buffer {
  uint8_t planes;  // planes in use
  uint8_t* data[ZV_FRAME_MAX_PLANES];
  uint32_t linesize[ZV_FRAME_MAX_PLANES];  // bytes from one row to the next
  uint32_t rows[ZV_FRAME_MAX_PLANES];      // audio frames leave these 0
} zv_frame_buffer;

// 40 bytes, passed by value. reserved is padding; comparisons ignore it.
typedef struct zv_video_frame_desc {
  zv_pixel_format format;
  uint32_t width;
  uint32_t height;
  uint32_t rotation;  // quarter turns 0..3, carried with the picture
  uint32_t flip;      // vertical orientation; frames whose values differ are upside down to each other
  uint8_t transparent;  // the picture's alpha is meaningful
  uint8_t ext_alpha;    // an 8-bit alpha plane follows the format's own planes
  uint8_t reserved[2];
  uint32_t crop_left;
  uint32_t crop_top;
  uint32_t crop_right;
  uint32_t crop_bottom;
} zv_video_frame_desc;

// 16 bytes. reserved is padding; comparisons ignore it.
typedef struct zv_audio_frame_desc {
  uint32_t format;  // zv_sample_format
  uint8_t num_channels;
  uint8_t reserved[3];
  uint32_t num_samples;  // per channel
  uint32_t sample_rate;  // Hz
} zv_audio_frame_desc;

typedef struct zv_media_frame zv_media_frame;

typedef void (*zv_frame_free_fn)(void* buffer);
typedef int (*zv_frame_map_fn)(void* buffer, zv_frame_buffer* out, uint32_t flags);
typedef int (*zv_frame_unmap_fn)(void* buffer, uint32_t flags);
typedef void (*zv_frame_release_fn)(zv_media_frame* frame);

typedef struct zv_frame_memory_callbacks {
  zv_frame_free_fn free;
  zv_frame_map_fn map;
  zv_frame_unmap_fn unmap;
  zv_frame_release_fn release;
} zv_frame_memory_callbacks;

// The kind's descriptor: video, audio in the first 16 bytes, or the data kind.
typedef union zv_media_frame_desc {
  zv_video_frame_desc video;
  zv_audio_frame_desc audio;
  uint32_t data_kind;
  uint8_t bytes[40];
} zv_media_frame_desc;

// Fields in the documented order. Kind, memory type, buffer and callbacks never change
// after creation; label, value, timestamp, attachments and descriptor change under the
// write lock. counts is one atomic word holding the frame lock's state (bits 0-15), the map
// count (bits 16-31, at most 65535 mappings) and the reference count (bits 32-63), so that
// a map or an unmap changes lock and counts in one step; read and change it only through
// the functions below.
//
// A release function must drop one reference (zv_media_frame_refcount_add(frame, -1)) and
// act only when the count reaches 0: unmap and unlock drop the references they took
// without calling it unless theirs is the last one.
struct zv_media_frame {
  uint32_t type;  // zv_media_type
  char* label;
  uint32_t value;     // caller tag that travels with the label
  int64_t timestamp;  // the caller's; the library only copies and clears it
  uint8_t owns_memory;
  zv_media_frame_desc desc;
  uint32_t memory_type;  // zv_memory_type
  void* buffer;
  zv_frame_free_fn free;
  zv_frame_map_fn map;
  zv_frame_unmap_fn unmap;
  int64_t counts;
  zv_frame_release_fn release;
  zv_variant* attachments;  // a dictionary, or null
  zv_frame_lock* lock;
};

// Header life. init: lock, refcount 1, default release; -104 null, -113 no lock, else 0.
int zv_media_frame_init(zv_media_frame* frame);
// Frees what init and the frame's life attached to the header (calls free(buffer) when set,
// label, attachments, lock) but not the header memory itself; for owners of header memory
// (frame pools) that dispose of a frame themselves.
void zv_media_frame_uninit(zv_media_frame* frame);
// mem null: a new zero-filled header; else mem is initialised and returned. Null on failure
// (a header the call allocated is freed again).
zv_media_frame* zv_media_frame_struct_alloc(zv_media_frame* mem);
// As struct_alloc, with the default system-memory callbacks below.
zv_media_frame* zv_media_frame_alloc_default(zv_media_frame* mem);
// memory_type 12 over the caller's buffer and callbacks; all four required, else null.
zv_media_frame* zv_media_frame_create_custom(void* buffer, zv_frame_free_fn free_fn,
                                             zv_frame_map_fn map_fn, zv_frame_unmap_fn unmap_fn);

zv_media_frame* zv_media_frame_ref(zv_media_frame* frame);  // null stays null
void zv_media_frame_unref(zv_media_frame* frame);
// The default release: the call that brings the count to 0 frees the frame.
void zv_media_frame_default_release(zv_media_frame* frame);
// Atomically adds delta to the reference count and returns the new count (0 for null).
int32_t zv_media_frame_refcount_add(zv_media_frame* frame, int32_t delta);
int32_t zv_media_frame_refcount(const zv_media_frame* frame);
int32_t zv_media_frame_map_count(const zv_media_frame* frame);

// Reference plus the side chosen by flags bit 1; unlock releases both. -104 null, else 0.
int zv_media_frame_lock(zv_media_frame* frame, uint32_t flags);
int zv_media_frame_unlock(zv_media_frame* frame, uint32_t flags);
// Drops the reference a lock took (through the frame's release).
void zv_media_frame_unlock_release(zv_media_frame* frame);

// 0 with lock and reference held until unmap; -104 null; -1 refcount below 1 (or 65535
// mappings open); -114 no map
// callback; or the callback's error. A failed map leaves neither lock nor reference.
int zv_media_frame_map(zv_media_frame* frame, zv_frame_buffer* out, uint32_t flags);
// The unmap callback's result; -104 null; -1 not mapped (nothing changes); -114 no unmap
// callback (the lock and reference are still released).
int zv_media_frame_unmap(zv_media_frame* frame, uint32_t flags);
bool zv_media_frame_can_map(const zv_media_frame* frame);
int32_t zv_media_frame_get_memory_type(const zv_media_frame* frame);  // -1 for null

// Default system memory: buffer is a library-owned zv_frame_buffer whose first plane is
// the start of one aligned block holding every plane.
int zv_media_frame_default_map(void* buffer, zv_frame_buffer* out, uint32_t flags);
int zv_media_frame_default_unmap(void* buffer, uint32_t flags);
void zv_media_frame_default_free(void* buffer);

// null text clears. -104 null frame, -113 no memory, else 0.
int zv_media_frame_set_label(zv_media_frame* frame, const char* text);
// The dictionary takes its own reference. -104 missing argument, -113 no memory, else 0.
int zv_media_frame_set_attach(zv_media_frame* frame, const char* key, zv_variant* value);
// A deep copy owned by the caller; null when frame, key or entry is missing.
zv_variant* zv_media_frame_get_attach(zv_media_frame* frame, const char* key);
// dict must be a dictionary (-104). share set and no attachments yet: the frame keeps a
// reference to dict itself; otherwise dict's entries are deep-copied in (same keys
// replaced). -113 no memory, else 0.
int zv_media_frame_set_attach_dict(zv_media_frame* frame, zv_variant* dict, int share);
// Fills what dst lacks (label, value, timestamp, attachments) from src; with overwrite
// they are cleared first. -114 unless both are given, distinct and of one type; else 0.
int zv_media_frame_copy_props(zv_media_frame* src, zv_media_frame* dst, int overwrite);

#ifdef __cplusplus
}
#endif

#endif
