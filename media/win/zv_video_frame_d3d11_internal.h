// State shared by the files of the Direct3D 11 device-context and frame module.
#ifndef ZV_VIDEO_FRAME_D3D11_INTERNAL_H
#define ZV_VIDEO_FRAME_D3D11_INTERNAL_H

#include "media/win/zv_d3d_loader.h"
#include "media/win/zv_video_frame_d3d11.h"

// One entry of a 16-entry resource cache: kind 0 shared handle -> opened texture, kind 1
// texture pointer -> array of 8 shader resource views.
struct zv_d3d11_cache_entry {
  uint64_t key;
  void* value;
};
#define ZV_D3D11_CACHE_SIZE 16

struct zv_d3d11_device_priv {
  ID3D11Device* device;
  ID3D11DeviceContext* context;
  ID3D11Texture2D* default_texture;  // unused: every frame gets its own texture
  zv_d3d11_cache_entry* shared_cache;
  zv_d3d11_cache_entry* srv_cache;
  ID3D11Texture2D* staging_texture;
  LUID* adapter_luid;
  zv_d3d_loader* loader;  // only when the context made its own device
  zv_variant* convert_contexts;
};

extern const zv_device_context_ops zv_d3d11_device_ops;

// Frame side, used by the device side's uninit.
void zv_d3d11_cache_free(zv_d3d11_cache_entry* cache, int kind);

#endif
