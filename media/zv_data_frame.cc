/*
 * Carries a variant as the payload of a media frame. Both constructors pass a reference they hold
 * to frame_over, which stores it with free_payload as the release, so the frame's end drops
 * exactly that one. The getter lends the same pointer without adding a reference.
 */
#include "media/zv_data_frame.h"

namespace {

void free_payload(void* buffer) { zv_variant_unref(static_cast<zv_variant*>(buffer)); }

// Takes over one reference on payload; on failure the reference stays the caller's.
zv_media_frame* frame_over(zv_variant* payload, zv_media_frame* mem) {
  zv_media_frame* f = zv_media_frame_struct_alloc(mem);
  if (!f) return nullptr;
  f->type = ZV_MEDIA_TYPE_DATA;
  f->owns_memory = 1;
  f->memory_type = ZV_MEMORY_SYSTEM;
  f->desc.data_kind = 0;
  f->buffer = payload;
  f->free = free_payload;
  return f;
}

}  // namespace

extern "C" {

zv_media_frame* zv_data_frame_alloc(uint32_t kind, zv_media_frame* mem) {
  if (kind != 0) return nullptr;
  zv_variant* dict = zv_variant_new_dict();
  if (!dict) return nullptr;
  zv_media_frame* f = frame_over(dict, mem);
  if (!f) zv_variant_unref(dict);
  return f;
}

zv_media_frame* zv_data_frame_create(zv_variant* value) {
  if (!value) return nullptr;
  zv_media_frame* f = frame_over(zv_variant_ref(value), nullptr);
  // Gives back the reference taken just above, leaving the caller's own untouched.
  if (!f) zv_variant_unref(value);
  return f;
}

zv_variant* zv_data_frame_get_variant(const zv_media_frame* frame) {
  if (!frame || frame->type != ZV_MEDIA_TYPE_DATA || frame->desc.data_kind != 0) return nullptr;
  return static_cast<zv_variant*>(frame->buffer);
}

}  // extern "C"
