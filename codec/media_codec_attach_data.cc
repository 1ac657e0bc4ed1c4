/*
 * Keeps reference-counted records of timing, video details, parameters and an optional payload,
 * and recycles them through pools. A record comes from the plain allocator or from a pool; its
 * last unref releases the payload and params, then either returns it to its pool or frees it. A
 * pool counts one reference for its owner and one for each pooled record in use, so it outlives
 * its owner's free call until the last such record is back. The values dictionary is guarded by
 * the record's lock, while params is not, so callers must serialise its use themselves.
 */
#include "codec/media_codec_attach_data.h"

#include <stddef.h>
#include <string.h>

#include <atomic>

#include "base/zv_alloc.h"
#include "base/zv_log.h"

struct media_codec_attach_data_pool {
  zv_lock* lock;  // "pool-lock"
  uint32_t maximum;
  // Pooled records created so far, in use or idle. It never goes down, so it caps creation at
  // maximum.
  uint32_t made;
  uint32_t free_count;
  media_codec_attach_data* free_list;
  uint8_t closed;
  // The owner's reference plus one per pooled record in use; idle records on the free list hold
  // none.
  uint32_t refcount;  // atomic
  uint32_t type;
};

namespace {

// The count is a plain integer in the record, so code that may race with other holders must reach
// it through this atomic view.
std::atomic_ref<uint32_t> count_of(media_codec_attach_data* rec) {
  return std::atomic_ref<uint32_t>(rec->refcount);
}

std::atomic_ref<uint32_t> refs_of(media_codec_attach_data_pool* pool) {
  return std::atomic_ref<uint32_t>(pool->refcount);
}

// The inline payload starts right behind the record in the same allocation, so it moves and dies
// with the record.
void* inline_area(media_codec_attach_data* rec) { return rec + 1; }

media_codec_attach_data* record_new(uint32_t payload_size) {
  media_codec_attach_data* rec = static_cast<media_codec_attach_data*>(
      zv_mallocz(sizeof(media_codec_attach_data) + payload_size));
  if (!rec) return nullptr;
  rec->lock = zv_rwlock_create("attach-lock");
  if (!rec->lock) {
    zv_free(rec);
    return nullptr;
  }
  rec->refcount = 1;
  rec->inline_size = payload_size;
  // A non-zero payload_capacity marks the payload as inline. With size 0 both payload and capacity
  // stay zero from the allocation.
  if (payload_size) {
    rec->payload = inline_area(rec);
    rec->payload_capacity = payload_size;
  }
  return rec;
}

// Does not look at params or an external payload; release_contents must have run first or both
// would leak.
void record_free(media_codec_attach_data* rec) {
  zv_variant_unref(rec->values);
  zv_rwlock_destroy(rec->lock);
  zv_free(rec);
}

// What destroy leaves behind: no params and no external payload, so a reused record can
// neither write into a released dictionary nor free the old payload a second time.
void release_contents(media_codec_attach_data* rec) {
  // Capacity 0 means the payload came from set_payload, and only then does the free function run.
  // An inline payload is part of the record's block and must not be passed to it.
  if (rec->payload && rec->payload_free && rec->payload_capacity == 0) {
    rec->payload_free(rec->payload);
  }
  rec->payload_free = nullptr;
  // Brings back the inline area that an external payload may have replaced, so the next user of a
  // pooled record finds it again.
  rec->payload = rec->inline_size ? inline_area(rec) : nullptr;
  rec->payload_capacity = rec->inline_size;
  zv_variant_unref(rec->params);
  rec->params = nullptr;
}

// Resets what the previous user left. The lock, the pool link and the inline payload are kept, and
// the payload bytes are not cleared, so a reused record can show old data there.
void clear_for_reuse(media_codec_attach_data* rec, uint32_t type) {
  rec->next = nullptr;
  rec->type = type;
  memset(&rec->video, 0, sizeof rec->video);
  rec->pts = 0;
  rec->dts = 0;
  rec->spare64 = 0;
  rec->index = 0;
  rec->send_time = 0;
  rec->return_time = 0;
  rec->latency = 0;
  rec->processing_time = 0;
  rec->spare = 0;
  // Empties the dictionary but keeps it for the next user, which saves allocating a new one.
  zv_variant_dict_clear(rec->values);
  rec->refcount = 1;
}

// Runs once the pool's count reaches zero. By then no pooled record is in use, so the free list
// holds all of them.
void pool_destroy(media_codec_attach_data_pool* pool) {
  media_codec_attach_data* rec = pool->free_list;
  while (rec) {
    media_codec_attach_data* next = rec->next;
    record_free(rec);
    rec = next;
  }
  zv_lock_destroy(pool->lock);
  ZV_LOGD("attach data pool freed %p", static_cast<void*>(pool));
  zv_free(pool);
}

void pool_unref(media_codec_attach_data_pool* pool) {
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
  // acquire-release order makes other threads' earlier writes visible before the pool is torn
  // down.
  if (refs_of(pool).fetch_sub(1, std::memory_order_acq_rel) == 1) pool_destroy(pool);
}

// A real that no 64-bit integer holds (or no number at all) falls back to the default.
int64_t from_real(double d, int64_t dflt) {
  // Written as a negated range test so that NaN also takes the default. The upper bound is
  // exclusive because 2^63 itself does not fit. In range, the fraction is cut off: -1.9 gives -1.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return dflt;
  return static_cast<int64_t>(d);
}

// Numbers from a dictionary by their own tag: one read back from JSON may be any width.
int64_t number_of(const zv_variant* dict, const char* key, int64_t dflt) {
  zv_variant* v = zv_variant_dict_get(dict, key);
  if (!v) return dflt;
  // The raw bits are narrowed to the tagged width before widening, so the sign comes out right:
  // low byte 0xFF reads as -1 for INT8 and as 255 for UINT8. A UINT64 of 2^63 or more turns
  // negative.
  const uint64_t b = v->value.bits;
  int64_t out = dflt;
  switch (v->type) {
    case ZV_VARIANT_BOOL:
    case ZV_VARIANT_UINT8: out = static_cast<uint8_t>(b); break;
    case ZV_VARIANT_INT8: out = static_cast<int8_t>(b); break;
    case ZV_VARIANT_INT16: out = static_cast<int16_t>(b); break;
    case ZV_VARIANT_UINT16: out = static_cast<uint16_t>(b); break;
    case ZV_VARIANT_INT32: out = static_cast<int32_t>(b); break;
    case ZV_VARIANT_UINT32: out = static_cast<uint32_t>(b); break;
    case ZV_VARIANT_INT64:
    case ZV_VARIANT_UINT64: out = static_cast<int64_t>(b); break;
    case ZV_VARIANT_FLOAT: {
      float f;
      memcpy(&f, &b, sizeof f);
      out = from_real(f, dflt);
      break;
    }
    case ZV_VARIANT_DOUBLE: {
      double d;
      memcpy(&d, &b, sizeof d);
      out = from_real(d, dflt);
      break;
    }
    default: break;
  }
  // The lookup returned a reference of its own, which has to be dropped here.
  zv_variant_unref(v);
  return out;
}

bool make_params(media_codec_attach_data* rec) {
  if (!rec->params) rec->params = zv_variant_new_dict();
  return rec->params != nullptr;
}

}  // namespace

extern "C" {

media_codec_attach_data* media_codec_attach_data_alloc(uint32_t payload_size) {
  return record_new(payload_size);
}

media_codec_attach_data* media_codec_attach_data_ref(media_codec_attach_data* rec) {
  // Relaxed order is enough, since the caller must already hold a reference that keeps the record
  // alive.
  if (rec) count_of(rec).fetch_add(1, std::memory_order_relaxed);
  return rec;
}

void media_codec_attach_data_unref(media_codec_attach_data* rec) {
  if (!rec) return;
  if (count_of(rec).fetch_sub(1, std::memory_order_acq_rel) == 1) {
    media_codec_attach_data_destroy(rec);
  }
}

// Does not check the count, so calling it directly is only right when nobody else holds the
// record.
void media_codec_attach_data_destroy(media_codec_attach_data* rec) {
  if (!rec) return;
  // Must come before the record goes back: once it is on the free list another thread may take it.
  release_contents(rec);
  if (rec->pool) {
    // The record must not be touched after this call. It may already be in use again, or freed
    // together with the pool if this was the last reference.
    media_codec_attach_data_pool_put(rec->pool, rec);
    return;
  }
  record_free(rec);
}

void media_codec_attach_data_set_payload(media_codec_attach_data* rec,
                                         media_codec_attach_payload_free free_fn, void* payload) {
  if (!rec) return;
  // The old external payload is freed before it is replaced, unless the same pointer is set again;
  // then only the free function changes.
  if (rec->payload && rec->payload_free && rec->payload_capacity == 0 && rec->payload != payload) {
    rec->payload_free(rec->payload);
  }
  rec->payload = payload;
  rec->payload_free = free_fn;
  // Marks the payload as external, so release_contents will call free_fn on it.
  rec->payload_capacity = 0;
}

int media_codec_attach_data_set_param(media_codec_attach_data* rec, const char* key,
                                      zv_variant* value) {
  if (!rec || zv_str_empty(key)) return MEDIA_CODEC_EINVAL;
  if (!make_params(rec)) return MEDIA_CODEC_ENOMEM;
  zv_variant_dict_set(rec->params, key, value);
  return MEDIA_CODEC_OK;
}

zv_variant* media_codec_attach_data_get_param(media_codec_attach_data* rec, const char* key) {
  if (!rec || !rec->params || !key) return nullptr;
  // As in number_of, the result is a reference that the caller has to release.
  return zv_variant_dict_get(rec->params, key);
}

int media_codec_attach_data_merge_params(media_codec_attach_data* rec, const zv_variant* dict) {
  if (!rec || !dict || dict->type != ZV_VARIANT_DICT) return MEDIA_CODEC_EINVAL;
  if (!make_params(rec)) return MEDIA_CODEC_ENOMEM;
  // Copies the entries into the existing params, which are not emptied first.
  return zv_variant_copy(rec->params, dict) ? MEDIA_CODEC_OK : MEDIA_CODEC_ENOMEM;
}

bool media_codec_attach_data_has_value(media_codec_attach_data* rec, const char* key) {
  // A record built by media_codec_attach_data_from_variant has no lock, so it reports no values
  // and the getters below return their defaults.
  if (!rec || !rec->lock) return false;
  zv_rwlock_rdlock(rec->lock);
  const bool has = zv_variant_dict_has(rec->values, key);
  zv_rwlock_rdunlock(rec->lock);
  return has;
}

int32_t media_codec_attach_data_get_value_int32(media_codec_attach_data* rec, const char* key,
                                                int32_t dflt) {
  if (!rec || !rec->lock) return dflt;
  zv_rwlock_rdlock(rec->lock);
  const int32_t v = zv_variant_dict_get_int32(rec->values, key, dflt);
  zv_rwlock_rdunlock(rec->lock);
  return v;
}

uint32_t media_codec_attach_data_get_value_uint32(media_codec_attach_data* rec, const char* key,
                                                  uint32_t dflt) {
  if (!rec || !rec->lock) return dflt;
  zv_rwlock_rdlock(rec->lock);
  const uint32_t v = zv_variant_dict_get_uint32(rec->values, key, dflt);
  zv_rwlock_rdunlock(rec->lock);
  return v;
}

// Takes over the caller's reference to v and drops it on every path, so the setters can pass a
// freshly made variant straight in. A null v from a failed allocation ends in false.
static bool set_value(media_codec_attach_data* rec, const char* key, zv_variant* v) {
  if (!rec || !rec->lock || zv_str_empty(key) || !v) {
    zv_variant_unref(v);
    return false;
  }
  zv_rwlock_wrlock(rec->lock);
  // Created under the write lock, so two first writers cannot each make a dictionary and lose one.
  if (!rec->values) rec->values = zv_variant_new_dict();
  const bool ok = rec->values != nullptr;
  if (ok) zv_variant_dict_set(rec->values, key, v);
  zv_rwlock_wrunlock(rec->lock);
  zv_variant_unref(v);
  return ok;
}

bool media_codec_attach_data_set_value_int32(media_codec_attach_data* rec, const char* key,
                                             int32_t value) {
  return set_value(rec, key, zv_variant_new_int32(value));
}

bool media_codec_attach_data_set_value_uint32(media_codec_attach_data* rec, const char* key,
                                              uint32_t value) {
  return set_value(rec, key, zv_variant_new_uint32(value));
}

zv_variant* media_codec_attach_data_to_variant(const media_codec_attach_data* rec) {
  if (!rec) return nullptr;
  zv_variant* d = zv_variant_new_dict();
  if (!d) return nullptr;
  zv_variant_dict_set_int32(d, "type", static_cast<int32_t>(rec->type));
  zv_variant_dict_set_int64(d, "pts", rec->pts);
  zv_variant_dict_set_int64(d, "dts", rec->dts);
  zv_variant_dict_set_uint32(d, "index", rec->index);
  const media_codec_attach_video& v = rec->video;
  // Types other than video and audio carry just the four common fields written above.
  if (rec->type == MEDIA_CODEC_ATTACH_VIDEO) {
    zv_variant* video = zv_variant_dict_get_or_add_dict(d, "video");
    zv_variant_dict_set_uint32(video, "qp", v.qp);
    zv_variant_dict_set_uint32(video, "qp_rc", v.qp_rc);
    zv_variant_dict_set_uint32(video, "poc", v.poc);
    zv_variant_dict_set_uint32(video, "frame_type", v.frame_type);
    zv_variant_dict_set_int32(video, "expect_temporal_id", v.expect_temporal_id);
    zv_variant_dict_set_int32(video, "temporal_id", v.temporal_id);
    zv_variant_dict_set_bool(video, "hevc_GPB", (v.bits & MEDIA_CODEC_ATTACH_HEVC_GPB) != 0);
    zv_variant_dict_set_bool(video, "hevc_IBC", (v.bits & MEDIA_CODEC_ATTACH_HEVC_IBC) != 0);
    zv_variant_dict_set_int32(video, "sei-size", static_cast<int32_t>(v.sei_size));
    zv_variant_unref(video);
  } else if (rec->type == MEDIA_CODEC_ATTACH_AUDIO) {
    zv_variant* audio = zv_variant_dict_get_or_add_dict(d, "audio");
    // Audio records keep their flags in the qp word of the video area.
    zv_variant_dict_set_int32(audio, "flags", static_cast<int32_t>(v.qp));
    zv_variant_unref(audio);
  }
  return d;
}

// Reads back the common and video fields. Missing or non-numeric entries become 0, and a "video"
// entry that is not a dictionary leaves that area zeroed. Numbers go through number_of because a
// value read from JSON may have changed width.
media_codec_attach_data* media_codec_attach_data_from_variant(const zv_variant* dict) {
  if (!dict || dict->type != ZV_VARIANT_DICT) return nullptr;
  media_codec_attach_data* rec =
      static_cast<media_codec_attach_data*>(zv_mallocz(sizeof(media_codec_attach_data)));
  if (!rec) return nullptr;
  rec->type = static_cast<uint32_t>(number_of(dict, "type", 0));
  rec->pts = number_of(dict, "pts", 0);
  rec->dts = number_of(dict, "dts", 0);
  rec->index = static_cast<uint32_t>(number_of(dict, "index", 0));
  if (rec->type == MEDIA_CODEC_ATTACH_VIDEO) {
    zv_variant* video = zv_variant_dict_get(dict, "video");
    if (video && video->type == ZV_VARIANT_DICT) {
      media_codec_attach_video& v = rec->video;
      v.qp = static_cast<uint32_t>(number_of(video, "qp", 0));
      v.qp_rc = static_cast<uint32_t>(number_of(video, "qp_rc", 0));
      v.poc = static_cast<uint32_t>(number_of(video, "poc", 0));
      v.frame_type = static_cast<uint32_t>(number_of(video, "frame_type", 0));
      v.expect_temporal_id = static_cast<int32_t>(number_of(video, "expect_temporal_id", 0));
      v.temporal_id = static_cast<int32_t>(number_of(video, "temporal_id", 0));
      v.sei_size = static_cast<uint32_t>(number_of(video, "sei-size", 0));
      // Any non-zero number sets the bit, so both a boolean and an integer 1 work.
      if (number_of(video, "hevc_GPB", 0)) v.bits |= MEDIA_CODEC_ATTACH_HEVC_GPB;
      if (number_of(video, "hevc_IBC", 0)) v.bits |= MEDIA_CODEC_ATTACH_HEVC_IBC;
    }
    zv_variant_unref(video);
  }
  return rec;
}

uint32_t media_codec_attach_data_get_index(const media_codec_attach_data* rec) {
  return rec ? rec->index : 0;
}
uint32_t media_codec_attach_data_get_latency(const media_codec_attach_data* rec) {
  return rec ? rec->latency : 0;
}
uint32_t media_codec_attach_data_get_processing_time(const media_codec_attach_data* rec) {
  return rec ? rec->processing_time : 0;
}
void* media_codec_attach_data_get_payload(const media_codec_attach_data* rec) {
  return rec ? rec->payload : nullptr;
}
uint32_t media_codec_attach_data_get_spare(const media_codec_attach_data* rec) {
  return rec ? rec->spare : 0;
}
uint32_t media_codec_attach_data_get_refcount(const media_codec_attach_data* rec) {
  if (!rec) return 0;
  // The cast is needed because atomic_ref wants a non-const object; this only loads. With other
  // holders active the result is a snapshot that may already be out of date.
  return std::atomic_ref<uint32_t>(const_cast<media_codec_attach_data*>(rec)->refcount)
      .load(std::memory_order_relaxed);
}
media_codec_attach_video* media_codec_attach_data_video(media_codec_attach_data* rec) {
  return rec ? &rec->video : nullptr;
}

// ---- pools ----

media_codec_attach_data_pool* media_codec_attach_data_pool_alloc(uint32_t maximum) {
  media_codec_attach_data_pool* pool = static_cast<media_codec_attach_data_pool*>(
      zv_mallocz(sizeof(media_codec_attach_data_pool)));
  if (!pool) return nullptr;
  pool->lock = zv_lock_create_recursive("pool-lock");
  if (!pool->lock) {
    zv_free(pool);
    return nullptr;
  }
  // No records are made up front. With a maximum of 0 every get returns a stand-alone record.
  pool->maximum = maximum;
  pool->refcount = 1;
  ZV_LOGD("attach data pool alloc %p", static_cast<void*>(pool));
  return pool;
}

void media_codec_attach_data_pool_set_type(media_codec_attach_data_pool* pool, uint32_t type) {
  if (!pool) return;
  zv_lock_guard g(pool->lock);
  // Affects records handed out from now on; those already in use keep their type.
  pool->type = type;
}

// Tries an idle record first, then a new pooled one, then a stand-alone one. With a maximum of 2
// and both in use, a third request still succeeds, but that record is freed at its last unref
// instead of being kept.
media_codec_attach_data* media_codec_attach_data_pool_get(media_codec_attach_data_pool* pool,
                                                          uint32_t payload_size) {
  if (!pool) return nullptr;
  uint32_t type = 0;
  {
    zv_lock_guard g(pool->lock);
    if (pool->closed) return nullptr;
    // Copied while locked because the stand-alone path below uses it after the lock is released.
    type = pool->type;
    media_codec_attach_data* rec = pool->free_list;
    if (rec) {
      // Only the head of the list is considered. A head with 64 inline bytes is grown for a
      // request of 256, but serves a request of 32 as it is, with its capacity still 64.
      if (rec->inline_size < payload_size) {
        // The lock is its own block, so moving the record leaves it intact.
        auto* grown = static_cast<media_codec_attach_data*>(
            zv_realloc(rec, sizeof(media_codec_attach_data) + payload_size));
        if (!grown) return nullptr;
        // The list head still holds the old address, which is no longer valid once the block has
        // moved.
        if (grown != rec) pool->free_list = grown;
        rec = grown;
        rec->inline_size = payload_size;
        // The inline area moved with the record, so the payload pointer has to be worked out
        // again.
        rec->payload = inline_area(rec);
        rec->payload_capacity = payload_size;
      }
      pool->free_list = rec->next;
      pool->free_count--;
      clear_for_reuse(rec, type);
      // Taken under the pool lock, while the caller's own reference still keeps the pool alive;
      // the matching drop is in pool_put.
      refs_of(pool).fetch_add(1, std::memory_order_relaxed);
      return rec;
    }
    if (pool->made < pool->maximum) {
      rec = record_new(payload_size);
      if (!rec) {
        ZV_LOGE("alloc failed");
        return nullptr;
      }
      pool->made++;
      // This link makes destroy return the record here instead of freeing it.
      rec->pool = pool;
      rec->type = type;
      refs_of(pool).fetch_add(1, std::memory_order_relaxed);
      return rec;
    }
  }
  // Past the maximum: a record of its own that holds no pool reference.
  media_codec_attach_data* rec = record_new(payload_size);
  if (!rec) return nullptr;
  rec->type = type;
  return rec;
}

// Expects a record whose contents are already released, as destroy does. Records go on the front
// of the list, so the most recently returned one is reused first.
bool media_codec_attach_data_pool_put(media_codec_attach_data_pool* pool,
                                      media_codec_attach_data* rec) {
  if (!pool || !rec) return false;
  {
    zv_lock_guard g(pool->lock);
    rec->next = pool->free_list;
    pool->free_list = rec;
    pool->free_count++;
  }
  // Has to follow the locked block: dropping the last reference destroys the lock, which must not
  // be held then.
  pool_unref(pool);
  return true;
}

void media_codec_attach_data_pool_free(media_codec_attach_data_pool* pool) {
  // Drops only the owner's reference, so it must be called once. With records still in use the
  // pool stays until the last one returns.
  if (pool) pool_unref(pool);
}

uint32_t media_codec_attach_data_pool_count(media_codec_attach_data_pool* pool) {
  if (!pool) return 0;
  zv_lock_guard g(pool->lock);
  return pool->made;
}

uint32_t media_codec_attach_data_pool_refs(media_codec_attach_data_pool* pool) {
  if (!pool) return 0;
  zv_lock_guard g(pool->lock);
  // With the owner still holding the pool and three pooled records in use this gives 4;
  // stand-alone records are not counted.
  return refs_of(pool).load(std::memory_order_relaxed);
}

}  // extern "C"
