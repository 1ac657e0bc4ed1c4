/*
 * Keeps a frame alive and locked through the single word in counts. Map, unmap, lock and unlock
 * pass the frame lock an amount to add or subtract, so a lock side and its reference move
 * together, while ref and unref change the reference part alone. A drop to zero ends in the
 * frame's release function, which by default tears the frame down and frees the header. The
 * property functions reach their fields under the same lock through a scoped guard.
 * zv_media_frame_init must come first, since it builds the lock over the word.
 */
#include "media/zv_media_frame.h"

#include <string.h>

#include <atomic>

#include "base/zv_alloc.h"
#include "base/zv_errors.h"
#include "base/zv_log.h"

namespace {

// counts: the frame lock's state in bits 0-15, the map count in bits 16-31, the reference
// count in bits 32-63, so that a map or an unmap changes lock, map count and reference in
// one atomic step. The map count never goes below 0 nor above 0xFFFF, so changing the
// reference count never borrows from or carries into it.
constexpr int64_t kOneMap = int64_t{1} << 16;
constexpr int64_t kOneRef = int64_t{1} << 32;
constexpr int32_t kMaxMaps = 0xFFFF;

// The field is a plain int64_t so that the header stays valid C; going through atomic_ref is what
// makes each access here atomic.
std::atomic_ref<int64_t> counts(zv_media_frame* f) { return std::atomic_ref<int64_t>(f->counts); }
int32_t refs_of(int64_t word) { return static_cast<int32_t>(word >> 32); }
int32_t maps_of(int64_t word) { return static_cast<int32_t>((word >> 16) & 0xFFFF); }

// Read and write bits set together pick the write side.
bool is_write(uint32_t flags) { return flags & ZV_FRAME_MAP_WRITE; }

// Releases a lock side together with `sub` (which includes one reference). When that was
// the last reference, it is taken back and dropped through the frame's release, so a pool
// sees its frame come back.
void release_side(zv_media_frame* f, uint32_t flags, int64_t sub) {
  // The result is the word before the subtraction, so a reference count of 1 in it means that none
  // is left now.
  const int64_t before = zv_frame_lock_release(f->lock, is_write(flags), sub);
  // With other references left, f must not be touched after this point: their holders may free it
  // at any moment.
  if (refs_of(before) > 1) return;
  // The count goes 0, back to 1, then to 0 again inside the release function, which acts only on a
  // drop to 0 that it makes itself.
  counts(f).fetch_add(kOneRef);
  zv_media_frame_unref(f);
}

// Holds a reference and one side of the frame's lock for a scope.
class frame_lock_guard {
 public:
  frame_lock_guard(zv_media_frame* f, uint32_t flags) : f_(f), flags_(flags) {
    zv_media_frame_lock(f_, flags_);
  }
  // This can drop the last reference and free the frame, so code after the guarded scope needs a
  // reference of its own.
  ~frame_lock_guard() { zv_media_frame_unlock(f_, flags_); }
  frame_lock_guard(const frame_lock_guard&) = delete;
  frame_lock_guard& operator=(const frame_lock_guard&) = delete;

 private:
  zv_media_frame* f_;
  uint32_t flags_;
};

// Takes no lock: zv_media_frame_copy_props calls it under the write lock, and uninit runs when
// nobody else uses the frame.
void clear_props(zv_media_frame* f) {
  zv_free(f->label);
  f->label = nullptr;
  f->value = 0;
  f->timestamp = 0;
  zv_variant_unref(f->attachments);
  f->attachments = nullptr;
}

}  // namespace

extern "C" {

// Sets only counts, lock and release. Memory supplied by a caller should be zero-filled, because
// uninit later acts on free, label and attachments whatever they hold.
int zv_media_frame_init(zv_media_frame* frame) {
  if (!frame) return ZV_EINVAL;
  // Must precede the lock's creation, which expects the low 16 bits to be 0. From then on the lock
  // points into this header, so the header cannot be moved or copied to another address.
  counts(frame).store(kOneRef);
  frame->lock = zv_frame_lock_create_in("media-frame-lock", &frame->counts);
  if (!frame->lock) return ZV_ENOMEM;
  frame->release = zv_media_frame_default_release;
  return ZV_OK;
}

void zv_media_frame_uninit(zv_media_frame* frame) {
  if (!frame) return;
  // Called even when buffer is null, as after an allocator that failed halfway, so a free callback
  // has to accept null.
  if (frame->free) frame->free(frame->buffer);
  frame->free = nullptr;
  frame->buffer = nullptr;
  clear_props(frame);
  zv_frame_lock_destroy(frame->lock);
  frame->lock = nullptr;
}

zv_media_frame* zv_media_frame_struct_alloc(zv_media_frame* mem) {
  zv_media_frame* f = mem ? mem : static_cast<zv_media_frame*>(zv_mallocz(sizeof(zv_media_frame)));
  if (!f) return nullptr;
  if (zv_media_frame_init(f) != ZV_OK) {
    // Only a header allocated here is freed; the caller's memory stays with the caller.
    if (!mem) zv_free(f);
    return nullptr;
  }
  return f;
}

// Leaves type, desc and buffer to the caller. Until a buffer is attached, mapping fails with
// ZV_EFAIL from the default callback.
zv_media_frame* zv_media_frame_alloc_default(zv_media_frame* mem) {
  zv_media_frame* f = zv_media_frame_struct_alloc(mem);
  if (!f) return nullptr;
  f->free = zv_media_frame_default_free;
  f->map = zv_media_frame_default_map;
  f->unmap = zv_media_frame_default_unmap;
  return f;
}

// When this returns null the buffer still belongs to the caller, as free_fn has not been called.
zv_media_frame* zv_media_frame_create_custom(void* buffer, zv_frame_free_fn free_fn,
                                             zv_frame_map_fn map_fn, zv_frame_unmap_fn unmap_fn) {
  if (!buffer || !free_fn || !map_fn || !unmap_fn) return nullptr;
  zv_media_frame* f = zv_media_frame_struct_alloc(nullptr);
  if (!f) return nullptr;
  f->memory_type = ZV_MEMORY_CUSTOM;
  f->buffer = buffer;
  f->free = free_fn;
  f->map = map_fn;
  f->unmap = unmap_fn;
  return f;
}

// The caller must already hold a reference; this does not check for, or revive, a frame whose
// count has reached 0.
zv_media_frame* zv_media_frame_ref(zv_media_frame* frame) {
  if (frame) counts(frame).fetch_add(kOneRef);
  return frame;
}

void zv_media_frame_unref(zv_media_frame* frame) {
  if (!frame) return;
  if (frame->release) frame->release(frame);
  else zv_media_frame_default_release(frame);
}

void zv_media_frame_default_release(zv_media_frame* frame) {
  if (!frame) return;
  // fetch_sub gives the old word, so exactly one caller sees 1 and does the teardown.
  if (refs_of(counts(frame).fetch_sub(kOneRef)) != 1) return;
  zv_media_frame_uninit(frame);
  zv_free(frame);
}

int32_t zv_media_frame_refcount_add(zv_media_frame* frame, int32_t delta) {
  // Multiplying by kOneRef leaves the low 32 bits alone even for a negative delta. With 3
  // references and delta -1 the old word gives 3 and the result is 2, this call's own outcome
  // whatever other threads do.
  return frame ? refs_of(counts(frame).fetch_add(delta * kOneRef)) + delta : 0;
}

// A snapshot: other threads may have changed the count by the time the caller looks at it.
int32_t zv_media_frame_refcount(const zv_media_frame* frame) {
  return frame ? refs_of(counts(const_cast<zv_media_frame*>(frame)).load()) : 0;
}

int32_t zv_media_frame_map_count(const zv_media_frame* frame) {
  return frame ? maps_of(counts(const_cast<zv_media_frame*>(frame)).load()) : 0;
}

int zv_media_frame_lock(zv_media_frame* frame, uint32_t flags) {
  if (!frame) return ZV_EINVAL;
  // May block, and the reference is added only once the side is taken, so the caller's own
  // reference must keep the frame alive during the wait.
  zv_frame_lock_acquire(frame->lock, is_write(flags), kOneRef);
  return ZV_OK;
}

int zv_media_frame_unlock(zv_media_frame* frame, uint32_t flags) {
  if (!frame) return ZV_EINVAL;
  release_side(frame, flags, kOneRef);
  return ZV_OK;
}

void zv_media_frame_unlock_release(zv_media_frame* frame) { zv_media_frame_unref(frame); }

int zv_media_frame_map(zv_media_frame* frame, zv_frame_buffer* out, uint32_t flags) {
  if (!frame) return ZV_EINVAL;
  const int64_t now = counts(frame).load();
  if (refs_of(now) < 1) return ZV_EFAIL;
  if (maps_of(now) >= kMaxMaps) return ZV_EFAIL;
  // A first read mapping turns 0x1_0000_0000 into 0x2_0001_0001: two references, one map, one
  // reader. A first write mapping gives 0x2_0001_8000.
  zv_frame_lock_acquire(frame->lock, is_write(flags), kOneRef + kOneMap);
  const int rc = frame->map ? frame->map(frame->buffer, out, flags) : ZV_EUNSUPPORTED;
  // Takes back exactly what the acquire added. The frame may be gone afterwards, which is why only
  // the local rc is used from here on.
  if (rc != ZV_OK) release_side(frame, flags, kOneRef + kOneMap);
  return rc;
}

int zv_media_frame_unmap(zv_media_frame* frame, uint32_t flags) {
  if (!frame) return ZV_EINVAL;
  if (maps_of(counts(frame).load()) <= 0) return ZV_EFAIL;
  // The callback runs before the release, while the buffer is still locked and the frame still
  // referenced.
  const int rc = frame->unmap ? frame->unmap(frame->buffer, flags) : ZV_EUNSUPPORTED;
  // Runs even when the callback failed; otherwise the frame would stay locked for good.
  release_side(frame, flags, kOneRef + kOneMap);
  return rc;
}

bool zv_media_frame_can_map(const zv_media_frame* frame) {
  return frame && frame->map && frame->unmap;
}

int32_t zv_media_frame_get_memory_type(const zv_media_frame* frame) {
  // 0 is a real memory type (system memory), so null needs a negative answer.
  return frame ? static_cast<int32_t>(frame->memory_type) : -1;
}

int zv_media_frame_default_map(void* buffer, zv_frame_buffer* out, uint32_t flags) {
  if (!out) return ZV_EINVAL;
  if (!buffer) return ZV_EFAIL;
  // Copies the plane pointers and sizes, not the content: what is written through out lands in the
  // frame itself.
  memcpy(out, buffer, sizeof(*out));
  return ZV_OK;
}

// Nothing to undo, since the default map only copied a view.
int zv_media_frame_default_unmap(void* buffer, uint32_t flags) { return ZV_OK; }

void zv_media_frame_default_free(void* buffer) {
  auto* view = static_cast<zv_frame_buffer*>(buffer);
  if (!view) return;
  zv_aligned_free(view->data[0]);
  zv_free(view);
}

int zv_media_frame_set_label(zv_media_frame* frame, const char* text) {
  if (!frame) return ZV_EINVAL;
  char* copy = nullptr;
  // The copy is made before the lock and before the old label goes, so a failure leaves the label
  // as it was and text may even be the frame's current label.
  if (text && !(copy = zv_strdup(text))) return ZV_ENOMEM;
  frame_lock_guard guard(frame, ZV_FRAME_MAP_WRITE);
  zv_free(frame->label);
  frame->label = copy;
  return ZV_OK;
}

int zv_media_frame_set_attach(zv_media_frame* frame, const char* key, zv_variant* value) {
  if (!frame || !key || !value) return ZV_EINVAL;
  frame_lock_guard guard(frame, ZV_FRAME_MAP_WRITE);
  if (!frame->attachments && !(frame->attachments = zv_variant_new_dict())) return ZV_ENOMEM;
  zv_variant_dict_set(frame->attachments, key, value);
  return ZV_OK;
}

zv_variant* zv_media_frame_get_attach(zv_media_frame* frame, const char* key) {
  if (!frame || !key) return nullptr;
  frame_lock_guard guard(frame, ZV_FRAME_MAP_READ);
  zv_variant* v = zv_variant_dict_get(frame->attachments, key);
  if (!v) return nullptr;
  // Cloned while the read lock is held, so the caller's copy cannot change when a writer later
  // edits the dictionary.
  zv_variant* copy = zv_variant_clone(v);
  zv_variant_unref(v);
  return copy;
}

int zv_media_frame_set_attach_dict(zv_media_frame* frame, zv_variant* dict, int share) {
  if (!frame || !dict || dict->type != ZV_VARIANT_DICT) return ZV_EINVAL;
  frame_lock_guard guard(frame, ZV_FRAME_MAP_WRITE);
  if (share && !frame->attachments) {
    // Frames given the same dict this way share one object: a later zv_media_frame_set_attach on
    // one of them shows in the others.
    frame->attachments = zv_variant_ref(dict);
    return ZV_OK;
  }
  if (!frame->attachments && !(frame->attachments = zv_variant_new_dict())) return ZV_ENOMEM;
  return zv_variant_copy(frame->attachments, dict) ? ZV_OK : ZV_ENOMEM;
}

int zv_media_frame_copy_props(zv_media_frame* src, zv_media_frame* dst, int overwrite) {
  // One frame in both roles would wait forever, holding its read side while asking for its write
  // side.
  if (!src || !dst || src == dst || src->type != dst->type) return ZV_EUNSUPPORTED;
  int rc = ZV_OK;
  {
    frame_lock_guard src_guard(src, ZV_FRAME_MAP_READ);
    frame_lock_guard dst_guard(dst, ZV_FRAME_MAP_WRITE);
    if (overwrite) clear_props(dst);
    // A failure is only noted in rc; the remaining properties are still filled in.
    if (!dst->label && src->label && !(dst->label = zv_strdup(src->label))) rc = ZV_ENOMEM;
    // 0 counts as unset: a dst value of 5 stays, while 0 takes the source's. The timestamp follows
    // the same rule.
    if (dst->value == 0) dst->value = src->value;
    if (dst->timestamp == 0) dst->timestamp = src->timestamp;
    if (!dst->attachments && src->attachments &&
        !(dst->attachments = zv_variant_clone(src->attachments)))
      rc = ZV_ENOMEM;
  }
  if (rc != ZV_OK) ZV_LOGE("copy frame props: out of memory");
  return rc;
}

}  // extern "C"
