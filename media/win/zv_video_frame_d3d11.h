// Device contexts: a reference-counted handle on one GPU device through which frames are
// allocated on the device, opened from another device's or process's shared handle, and
// converted. The interface is a table of operations per device type; the one type is 2,
// Direct3D 11, whose number equals the frames' memory type.
//
// Threads: the reference count is atomic; nothing else is guarded. All work on one context
// (its caches, textures and conversion contexts) stays on one thread at a time.
#ifndef ZV_VIDEO_FRAME_D3D11_H
#define ZV_VIDEO_FRAME_D3D11_H

#include <stdint.h>

#include "base/zv_variant.h"
#include "media/zv_media_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZV_DEVICE_TYPE_D3D11 2

typedef struct zv_device_context zv_device_context;

typedef struct zv_device_context_ops {
  uint64_t type;
  int (*init)(zv_device_context* ctx, zv_variant* options);
  int (*init_with_device)(zv_device_context* ctx, void* device, zv_variant* options);
  int (*uninit)(zv_device_context* ctx);
  zv_media_frame* (*alloc_frame)(zv_device_context* ctx, zv_video_frame_desc desc,
                                 zv_media_frame* mem);
  zv_media_frame* (*alloc_frame_with_texture)(zv_device_context* ctx, zv_video_frame_desc desc,
                                              void* texture, zv_media_frame* mem, void* opaque,
                                              void (*free_fn)(void* opaque));
  zv_media_frame* (*open_shared_frame)(zv_device_context* ctx, zv_video_frame_desc desc,
                                       uint64_t shared_handle, zv_media_frame* mem);
  uint64_t (*get_shared_handle)(zv_device_context* ctx, zv_media_frame* frame);
  void* (*get_texture)(zv_device_context* ctx, zv_media_frame* frame);
  const void* (*get_adapter_luid)(zv_device_context* ctx, zv_media_frame* frame);
  uint32_t priv_size;
} zv_device_context_ops;

struct zv_device_context {
  void* priv;  // the type's state, priv_size bytes, owned
  uint32_t type;
  int32_t refcount;  // atomic adds only
  const zv_device_context_ops* ops;
  void (*release)(zv_device_context* ctx);
};

const zv_device_context_ops* zv_device_context_ops_for_type(uint32_t type);
// The caller receives the only reference; null for an unknown type or a failed set-up.
zv_device_context* zv_device_context_create(uint32_t type, void* device, zv_variant* options);
zv_device_context* zv_device_context_new(uint32_t type, zv_variant* options);
zv_device_context* zv_device_context_new_with_device(uint32_t type, void* device,
                                                     zv_variant* options);
int zv_device_context_ref(zv_device_context* ctx);
void zv_device_context_unref(zv_device_context* ctx);  // null is ignored

// Frame front ends.
zv_media_frame* zv_video_frame_alloc_hw(zv_device_context* ctx, zv_video_frame_desc desc,
                                        zv_media_frame* mem);

#ifdef __cplusplus
}
#endif

#endif
