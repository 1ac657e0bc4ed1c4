// Device contexts: a reference-counted handle on one GPU device through which frames are
// allocated on the device, opened from another device's or process's shared handle, and
// converted. The interface is a table of operations per device type; the one type is 2,
// Direct3D 11, whose number equals the frames' memory type.
//
// Threads: the reference count is atomic; nothing else is guarded. All work on one context
// (its caches, textures and conversion contexts) stays on one thread at a time.
#ifndef ZV_VIDEO_FRAME_D3D11_H
#define ZV_VIDEO_FRAME_D3D11_H

#include <stdbool.h>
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

// ---- frame front ends ----
// A frame on the device with a texture of its own; null without an alloc_frame slot.
zv_media_frame* zv_video_frame_alloc_hw(zv_device_context* ctx, zv_video_frame_desc desc,
                                        zv_media_frame* mem);
// A frame over the texture a peer shares by handle. The opened texture must have the
// descriptor's width, height and format and the crop must leave a visible pixel, else null.
zv_media_frame* zv_video_frame_open_shared(zv_device_context* ctx, uint64_t shared_handle,
                                           zv_video_frame_desc desc);
// A frame over the caller's texture (ID3D11Texture2D*); free_fn(opaque) runs when it goes.
zv_media_frame* zv_video_frame_alloc_with_texture(zv_device_context* ctx, zv_video_frame_desc desc,
                                                  void* texture, void* opaque,
                                                  void (*free_fn)(void* opaque));
// Null/0 for a frame that is null or not in Direct3D 11 memory (or a type without table).
const void* zv_video_frame_get_adapter_luid(uint32_t type, zv_media_frame* frame);  // LUID*
uint64_t zv_video_frame_get_shared_handle(uint32_t type, zv_media_frame* frame);
void* zv_video_frame_get_texture(uint32_t type, zv_media_frame* frame);  // no new reference

// Parts of a Direct3D 11 frame, borrowed (no new reference); null for other frames.
void* zv_d3d11_frame_get_device(zv_media_frame* frame);   // ID3D11Device*
void* zv_d3d11_frame_get_context(zv_media_frame* frame);  // ID3D11DeviceContext*
void* zv_d3d11_frame_get_srv(zv_media_frame* frame, uint32_t plane);  // ID3D11ShaderResourceView*
zv_device_context* zv_d3d11_frame_get_device_context(zv_media_frame* frame);

// The context's adapter LUID (LUID*), null until read or for another type.
const void* zv_device_context_get_adapter_luid(zv_device_context* ctx);

// The GPU conversion context stored on the frame's device context under
// "<w>x<h>@<src>-><dst>", made with create() on first use and ended with destroy() when the
// device context goes. Null unless the frame is a Direct3D 11 frame.
void* zv_create_convert_context_if_needed(zv_media_frame* frame, void* (*create)(void),
                                          void (*destroy)(void*), uint32_t width,
                                          uint32_t height, int32_t src_format,
                                          int32_t dst_format);

// ---- formats ----
// Base 0 (ARGB) -> 87, base 9 (NV12) -> 103, else "unsupport format %d" and 0.
uint32_t zv_pixel_format_to_dxgi_format(uint32_t base_format);
int32_t zv_dxgi_format_to_pixel_format(uint32_t dxgi_format);  // 87 -> 0, 103 -> 9, else -1
bool zv_pixel_format_d3d11_supported(zv_pixel_format format);

#ifdef __cplusplus
}
#endif

#endif
