/*
 * Recycles frames through a free list. zv_media_frame_pool_get pops a listed frame or builds one,
 * and release_frame, installed as the frame's release function, catches the drop to zero and hands
 * the frame to put, which lists it again or destroys it. The pool's own count holds one for its
 * creator and one for each of its frames that is out, so a released pool lives until the last of
 * them returns. Reconfiguring may close the pool and build another, so callers must go on with the
 * pointer it returns.
 */
#include "media/zv_media_frame_pool.h"

#include <string.h>

#include <atomic>

#include "base/zv_alloc.h"
#include "base/zv_errors.h"
#include "base/zv_log.h"
#include "base/zv_mutex.h"
#include "base/zv_variant.h"
#include "media/zv_data_frame.h"
#include "media/win/zv_video_frame_d3d11.h"

namespace {

// A pooled frame: the frame header, then the pool it returns to (null for an overflow
// frame) and the free-list link.
struct pooled_frame {
  // Must stay the first member: as_pooled and zv_media_frame_pool_of turn a frame pointer into its
  // pooled_frame by a plain cast.
  zv_media_frame frame;
  zv_media_frame_pool* pool;
  pooled_frame* next;
};

}  // namespace

struct zv_media_frame_pool {
  uint32_t type;
  uint32_t memory_type;
  uint8_t clear_label;
  zv_media_frame_desc desc;
  zv_lock* lock;  // guards everything below but refcount
  // Limits alive, not the number of frames handed out: past it, get makes overflow frames.
  uint32_t capacity;
  // Frames that belong to the pool, listed or out; overflow frames are not counted. With capacity
  // 2 and three frames taken, alive is 2 and refcount is 3.
  uint32_t alive;
  uint32_t free_count;
  pooled_frame* free_list;
  uint8_t closed;
  // Once set it stays set, since frames listed before the change may come up at any later get.
  uint8_t desc_changed;
  zv_device_context* device_context;  // not owned: the creator keeps it alive
  std::atomic<int32_t> refcount;
};

namespace {

void release_frame(zv_media_frame* frame);

pooled_frame* as_pooled(zv_media_frame* f) { return reinterpret_cast<pooled_frame*>(f); }

// Stored normalised, as the frames carry it, so that frames coming back still fit.
zv_video_frame_desc normalise(zv_video_frame_desc d) {
  // Worked out from the format as given, before the next line replaces it. The caller's ext_alpha
  // is ignored: transparent with a format that has no alpha gives 1, any other case 0.
  const bool ext = d.transparent && !zv_pixel_format_has_alpha(d.format);
  d.format = zv_pixel_format_normalize(d.format);
  d.ext_alpha = ext ? 1 : 0;
  // The memcmp in zv_video_frame_pool_reconfigure covers the padding too, so stray bytes there
  // would look like a change.
  memset(d.reserved, 0, sizeof(d.reserved));
  return d;
}

zv_media_frame_pool* pool_alloc(uint32_t capacity) {
  auto* p = static_cast<zv_media_frame_pool*>(zv_mallocz(sizeof(zv_media_frame_pool)));
  if (!p) return nullptr;
  p->lock = zv_lock_create("pool-lock");
  if (!p->lock) {
    zv_free(p);
    return nullptr;
  }
  p->capacity = capacity;
  // The block is raw memory, so the atomic is constructed in place; the 1 is the creator's
  // reference.
  new (&p->refcount) std::atomic<int32_t>(1);
  return p;
}

void destroy_frame(pooled_frame* pf) {
  // Uninit rather than unref: an unref would go through release_frame and back into the pool.
  zv_media_frame_uninit(&pf->frame);
  zv_free(pf);
}

// Frees a pool whose count reached 0; called without the lock.
void pool_free(zv_media_frame_pool* p) {
  zv_lock_destroy(p->lock);
  // Only listed frames can remain, because a frame that is out would still hold the count above 0.
  for (pooled_frame* f = p->free_list; f;) {
    pooled_frame* next = f->next;
    destroy_frame(f);
    f = next;
  }
  zv_free(p);
}

// One zero-filled block, the frame made in place by the kind's allocator.
pooled_frame* alloc_frame(zv_media_frame_pool* p) {
  auto* pf = static_cast<pooled_frame*>(zv_mallocz(sizeof(pooled_frame)));
  if (!pf) return nullptr;
  zv_media_frame* f = nullptr;
  switch (p->type) {
    case ZV_MEDIA_TYPE_VIDEO:
      f = p->device_context ? zv_video_frame_alloc_hw(p->device_context, p->desc.video, &pf->frame)
                            : zv_video_frame_alloc(p->desc.video, &pf->frame);
      break;
    case ZV_MEDIA_TYPE_AUDIO:
      f = zv_audio_frame_alloc(p->desc.audio, &pf->frame);
      break;
    case ZV_MEDIA_TYPE_DATA:
      f = zv_data_frame_alloc(p->desc.data_kind, &pf->frame);
      break;
    default:
      break;
  }
  if (!f) {
    // The allocator was given this memory, so a failure leaves it to be freed here.
    zv_free(pf);
    return nullptr;
  }
  // Makes zv_media_frame_clone share the frame by reference instead of copying it.
  f->owns_memory = 1;
  // Has to follow the allocator, since zv_media_frame_init installs the default release, which
  // would free the frame without telling the pool.
  f->release = release_frame;
  return pf;
}

// A frame can stop fitting while it is out, when its holder changes the descriptor. Audio and data
// must match exactly; video needs only a compatible descriptor.
bool fits(const zv_media_frame_pool* p, const zv_media_frame* f) {
  if (f->type != p->type) return false;
  switch (p->type) {
    case ZV_MEDIA_TYPE_VIDEO: return zv_video_desc_compatible(&f->desc.video, &p->desc.video);
    case ZV_MEDIA_TYPE_AUDIO: return zv_audio_desc_equal(&f->desc.audio, &p->desc.audio);
    case ZV_MEDIA_TYPE_DATA: return f->desc.data_kind == p->desc.data_kind;
    default: return false;
  }
}

void put(zv_media_frame_pool* p, pooled_frame* pf) {
  zv_media_frame* f = &pf->frame;
  zv_lock_lock(p->lock);
  if (fits(p, f)) {
    // Last in, first out: the frame returned most recently is handed out next.
    pf->next = p->free_list;
    p->free_list = pf;
    p->free_count++;
    // The next holder must not see the previous one's timestamp or attachments.
    f->timestamp = 0;
    zv_variant_unref(f->attachments);
    f->attachments = nullptr;
    if (p->clear_label) {
      zv_free(f->label);
      f->label = nullptr;
      f->value = 0;
    }
  } else {
    destroy_frame(pf);
    // Gives the place back, so that a later get can build a frame of the right shape for the pool.
    p->alive--;
  }
  // Drops the reference this frame held while it was out. In a closed pool the frame is still
  // listed first, and pool_free then destroys it with the rest.
  const bool last = p->refcount.fetch_sub(1) == 1 && p->closed;
  zv_lock_unlock(p->lock);
  // Decided under the lock but done after unlocking, because pool_free destroys the lock. If this
  // was not the last reference, p may already be gone here.
  if (last) pool_free(p);
}

void release_frame(zv_media_frame* frame) {
  // Earlier drops end here; at 0 nobody else holds the frame, so it can be changed without its own
  // lock.
  if (zv_media_frame_refcount_add(frame, -1) != 0) return;
  pooled_frame* pf = as_pooled(frame);
  // An overflow frame has no pool and ends with its last reference.
  if (pf->pool) put(pf->pool, pf);
  else destroy_frame(pf);
}

zv_media_frame_pool* create_video(uint32_t capacity, zv_video_frame_desc desc,
                                  uint32_t memory_type, zv_device_context* ctx) {
  zv_media_frame_pool* p = pool_alloc(capacity);
  if (!p) return nullptr;
  p->type = ZV_MEDIA_TYPE_VIDEO;
  p->memory_type = memory_type;
  p->desc.video = normalise(desc);
  p->device_context = ctx;
  return p;
}

}  // namespace

zv_media_frame_pool* zv_video_frame_pool_create(uint32_t capacity, zv_video_frame_desc desc,
                                                uint32_t memory_type) {
  return create_video(capacity, desc, memory_type, nullptr);
}

zv_media_frame_pool* zv_video_frame_pool_create_hw(zv_device_context* ctx, uint32_t capacity,
                                                   zv_video_frame_desc desc) {
  if (!ctx) return nullptr;
  zv_media_frame_pool* p = create_video(capacity, desc, ctx->type, ctx);
  // Comes after create_video, whose normalising may have set it to 1.
  if (p) p->desc.video.ext_alpha = 0;  // device frames carry no extra alpha plane
  return p;
}

zv_media_frame_pool* zv_audio_frame_pool_create(uint32_t capacity, zv_audio_frame_desc desc,
                                                uint32_t memory_type) {
  if (memory_type != ZV_MEMORY_SYSTEM) return nullptr;
  zv_media_frame_pool* p = pool_alloc(capacity);
  if (!p) return nullptr;
  p->type = ZV_MEDIA_TYPE_AUDIO;
  p->memory_type = memory_type;
  p->desc.audio = desc;
  return p;
}

// memory_type keeps the zero of the fresh block, which is ZV_MEMORY_SYSTEM.
zv_media_frame_pool* zv_data_frame_pool_create(uint32_t capacity, uint32_t kind) {
  zv_media_frame_pool* p = pool_alloc(capacity);
  if (!p) return nullptr;
  p->type = ZV_MEDIA_TYPE_DATA;
  p->desc.data_kind = kind;
  return p;
}

zv_media_frame* zv_media_frame_pool_get(zv_media_frame_pool* pool) {
  if (!pool) return nullptr;
  zv_lock_guard guard(pool->lock);
  if (pool->closed) return nullptr;
  if (pooled_frame* pf = pool->free_list) {
    pool->free_list = pf->next;
    pool->free_count--;
    pf->next = nullptr;
    // A listed frame rests at 0 references, so this gives the caller its one. A newly built frame
    // already has it from zv_media_frame_init.
    zv_media_frame_refcount_add(&pf->frame, 1);
    // The frame may have been listed before a reconfigure and still carry the older descriptor.
    if (pool->type == ZV_MEDIA_TYPE_VIDEO && pool->desc_changed)
      pf->frame.desc.video = pool->desc.video;
    pool->refcount.fetch_add(1);
    return &pf->frame;
  }
  // At capacity the pool neither waits nor refuses. The extra frame keeps the null pool of its
  // zero-filled block, so it takes no pool reference and may outlive the pool.
  if (pool->alive >= pool->capacity) {
    pooled_frame* pf = alloc_frame(pool);
    return pf ? &pf->frame : nullptr;
  }
  pooled_frame* pf = alloc_frame(pool);
  if (!pf) {
    ZV_LOGE("alloc media frame failed");
    return nullptr;
  }
  pool->alive++;
  pf->pool = pool;
  pool->refcount.fetch_add(1);
  return &pf->frame;
}

// Gives up the creator's reference, so call it once and do not use the pool afterwards. With two
// frames out the count goes from 3 to 2, and the second frame to return frees the pool.
void zv_media_frame_pool_release(zv_media_frame_pool* pool) {
  if (!pool) return;
  zv_lock_lock(pool->lock);
  pool->closed = 1;
  const bool last = pool->refcount.fetch_sub(1) == 1;
  zv_lock_unlock(pool->lock);
  if (last) pool_free(pool);
}

zv_media_frame_pool* zv_video_frame_pool_reconfigure(zv_media_frame_pool* pool,
                                                     zv_video_frame_desc desc) {
  if (!pool) return nullptr;
  // The stored descriptor is normalised, so the new one must be too before they are compared.
  desc = normalise(desc);
  uint32_t capacity, memory_type;
  {
    zv_lock_guard guard(pool->lock);
    if (zv_video_desc_compatible(&desc, &pool->desc.video)) {
      if (memcmp(&desc, &pool->desc.video, sizeof(desc)) != 0) pool->desc.video = desc;
      pool->desc_changed = 1;
      return pool;
    }
    // Read now because the release below may free the pool. The guard's scope also has to end
    // first, or it would unlock a destroyed lock.
    capacity = pool->capacity;
    memory_type = pool->memory_type;
  }
  // The old pool is given up before the new one exists, so a null result leaves the caller with
  // neither.
  zv_media_frame_pool_release(pool);
  return zv_video_frame_pool_create(capacity, desc, memory_type);
}

zv_media_frame_pool* zv_audio_frame_pool_reconfigure(zv_media_frame_pool* pool,
                                                     zv_audio_frame_desc desc) {
  if (!pool) return nullptr;
  uint32_t capacity, memory_type;
  {
    zv_lock_guard guard(pool->lock);
    // Equal descriptors return the same pool with no reference added; the caller still owes just
    // one release.
    if (zv_audio_desc_equal(&desc, &pool->desc.audio)) return pool;
    capacity = pool->capacity;
    memory_type = pool->memory_type;
  }
  zv_media_frame_pool_release(pool);
  return zv_audio_frame_pool_create(capacity, desc, memory_type);
}

int zv_media_frame_pool_get_stats(zv_media_frame_pool* pool, zv_media_frame_pool_stats* out) {
  if (!pool || !out) return ZV_EINVAL;
  // Holding the lock makes the numbers agree with each other: alive minus free_count is the number
  // of pool frames out.
  zv_lock_guard guard(pool->lock);
  out->capacity = pool->capacity;
  out->alive = pool->alive;
  out->free_count = pool->free_count;
  out->refcount = pool->refcount.load();
  out->closed = pool->closed;
  return ZV_OK;
}

zv_media_frame_pool* zv_media_frame_pool_of(const zv_media_frame* frame) {
  // The release function is the proof that the frame sits inside a pooled_frame; without this test
  // the cast would read past an ordinary header. Overflow frames pass it and give null, and the
  // returned pool carries no added reference.
  if (!frame || frame->release != release_frame) return nullptr;
  return reinterpret_cast<const pooled_frame*>(frame)->pool;
}
