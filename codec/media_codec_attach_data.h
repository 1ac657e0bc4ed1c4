// Per-frame side records that travel with a frame or packet through a codec, and the
// per-context pools they come from.
//
// Ownership: a record is handed out with one reference; every holder that keeps it takes
// its own (media_codec_attach_data_ref) and the release that reaches zero destroys it: a
// pooled record then returns to its pool's free list, an unpooled one is freed. A pool
// holds one reference for its owner and one for every pooled record that is out; the
// release of the last one, by the owner or by a record coming home, frees the pool.
//
// Threads: the counts are atomic; params are written by the pipeline's thread only; the
// value dictionary is reached only under the record's "attach-lock"; the pool's free list
// and counters are guarded by its "pool-lock".
#ifndef MEDIA_CODEC_ATTACH_DATA_H
#define MEDIA_CODEC_ATTACH_DATA_H

#include <stdbool.h>
#include <stdint.h>

#include "base/zv_mutex.h"
#include "base/zv_variant.h"
#include "codec/media_codec_errors.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct media_codec_attach_data media_codec_attach_data;
typedef struct media_codec_attach_data_pool media_codec_attach_data_pool;
typedef void (*media_codec_attach_payload_free)(void* payload);

#define MEDIA_CODEC_ATTACH_AUDIO 1u
#define MEDIA_CODEC_ATTACH_VIDEO 2u
// bits
#define MEDIA_CODEC_ATTACH_HEVC_GPB 1u
#define MEDIA_CODEC_ATTACH_HEVC_IBC 2u
#define MEDIA_CODEC_ATTACH_PARSE_FAILED 4u

// What the access-unit inspection learns about a coded picture.
typedef struct media_codec_attach_video {
  uint32_t qp;  // QP of the first slice; for audio the flags
  uint32_t qp_rc;
  uint32_t poc;
  uint32_t frame_type;  // 0 unknown, 1 IDR, 2 I, 3 P, 4 B
  uint32_t frame_num;
  int32_t expect_temporal_id;
  int32_t temporal_id;
  uint32_t sei_size;  // bytes of SEI NAL units, start codes included
  uint32_t bits;      // MEDIA_CODEC_ATTACH_HEVC_GPB, _HEVC_IBC, _PARSE_FAILED
} media_codec_attach_video;

struct media_codec_attach_data {
  uint32_t refcount;  // atomic: change it only through ref and unref
  media_codec_attach_data_pool* pool;
  media_codec_attach_data* next;
  uint32_t type;
  media_codec_attach_video video;
  zv_variant* params;  // dictionary or null: entries that become SEI metadata
  int64_t pts;
  int64_t dts;
  uint64_t spare64;
  uint32_t index;
  uint64_t send_time;    // us
  uint64_t return_time;  // us, when the send call returned
  uint32_t latency;          // output time - send time, us
  uint32_t processing_time;  // us
  zv_rwlock* lock;           // "attach-lock"
  zv_variant* values;        // under lock only
  uint32_t spare;
  void* payload;
  media_codec_attach_payload_free payload_free;
  uint32_t payload_capacity;  // inline bytes available; 0 for an external payload
  uint32_t inline_size;       // bytes of the inline area behind the record
};

// ---- records ----
media_codec_attach_data* media_codec_attach_data_alloc(uint32_t payload_size);
media_codec_attach_data* media_codec_attach_data_ref(media_codec_attach_data* rec);
void media_codec_attach_data_unref(media_codec_attach_data* rec);
void media_codec_attach_data_destroy(media_codec_attach_data* rec);
// The payload becomes external: freed through free_fn (when given) on destroy.
void media_codec_attach_data_set_payload(media_codec_attach_data* rec,
                                         media_codec_attach_payload_free free_fn, void* payload);
// 0; -104 null record or key; -113 when params cannot be made.
int media_codec_attach_data_set_param(media_codec_attach_data* rec, const char* key,
                                      zv_variant* value);
zv_variant* media_codec_attach_data_get_param(media_codec_attach_data* rec, const char* key);
// 0; -104 unless a dictionary (params unchanged); -113 no memory.
int media_codec_attach_data_merge_params(media_codec_attach_data* rec, const zv_variant* dict);
bool media_codec_attach_data_has_value(media_codec_attach_data* rec, const char* key);
int32_t media_codec_attach_data_get_value_int32(media_codec_attach_data* rec, const char* key,
                                                int32_t dflt);
uint32_t media_codec_attach_data_get_value_uint32(media_codec_attach_data* rec, const char* key,
                                                  uint32_t dflt);
bool media_codec_attach_data_set_value_int32(media_codec_attach_data* rec, const char* key,
                                             int32_t value);
bool media_codec_attach_data_set_value_uint32(media_codec_attach_data* rec, const char* key,
                                              uint32_t value);
// {"type", "pts", "dts", "index", and "video" {...} or "audio" {"flags"}}.
zv_variant* media_codec_attach_data_to_variant(const media_codec_attach_data* rec);
// A temporary record (no lock, no pool, count 0) the caller frees with zv_free; numbers
// are read by their own tag. Null for anything but a dictionary.
media_codec_attach_data* media_codec_attach_data_from_variant(const zv_variant* dict);
uint32_t media_codec_attach_data_get_index(const media_codec_attach_data* rec);
uint32_t media_codec_attach_data_get_latency(const media_codec_attach_data* rec);
uint32_t media_codec_attach_data_get_processing_time(const media_codec_attach_data* rec);
void* media_codec_attach_data_get_payload(const media_codec_attach_data* rec);
uint32_t media_codec_attach_data_get_spare(const media_codec_attach_data* rec);
uint32_t media_codec_attach_data_get_refcount(const media_codec_attach_data* rec);
media_codec_attach_video* media_codec_attach_data_video(media_codec_attach_data* rec);

// ---- pools ----
media_codec_attach_data_pool* media_codec_attach_data_pool_alloc(uint32_t maximum);
// The media kind written into the records the pool makes (MEDIA_CODEC_ATTACH_*).
void media_codec_attach_data_pool_set_type(media_codec_attach_data_pool* pool, uint32_t type);
// A cleared record with at least payload_size inline bytes: a pooled one while fewer than
// the maximum were made, an unpooled one after; null for a closed pool or no memory.
media_codec_attach_data* media_codec_attach_data_pool_get(media_codec_attach_data_pool* pool,
                                                          uint32_t payload_size);
// Takes back a pooled record whose count reached zero; true (kept).
bool media_codec_attach_data_pool_put(media_codec_attach_data_pool* pool,
                                      media_codec_attach_data* rec);
// Drops the owner's reference.
void media_codec_attach_data_pool_free(media_codec_attach_data_pool* pool);
uint32_t media_codec_attach_data_pool_count(media_codec_attach_data_pool* pool);
uint32_t media_codec_attach_data_pool_refs(media_codec_attach_data_pool* pool);

#ifdef __cplusplus
}
#endif

#endif
