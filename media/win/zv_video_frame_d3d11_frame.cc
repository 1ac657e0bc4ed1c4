// Direct3D 11 frames: video frames whose picture lives in a texture on a device context's
// device. The CPU reaches the pixels only by mapping, which copies through the context's
// staging texture for the frame's size and format.
#include <string.h>

#include "base/zv_alloc.h"
#include "base/zv_errors.h"
#include "base/zv_log.h"
#include "media/win/zv_video_frame_d3d11_internal.h"
#include "media/zv_pixel_format.h"
#include "media/zv_video_frame_internal.h"

namespace {

// Per-frame state behind the frame's buffer pointer. It holds one counted reference on the device,
// context, texture, staging texture, each view and the device context, all given back in
// d3dtexture_free; this keeps a frame usable after its creator drops the device context.
struct zv_d3d11_frame_buffer {
  zv_media_frame* frame;  // the owner, no reference
  ID3D11Device* device;
  ID3D11DeviceContext* context;
  // Indexed by plane; entries past the format's planes are null.
  ID3D11ShaderResourceView* srv[8];
  // The peer's handle for frames opened from one, otherwise 0.
  uint64_t shared_handle;
  ID3D11Texture2D* texture;
  ID3D11Texture2D* staging;
  void* opaque;
  void (*free_opaque)(void* opaque);
  uint8_t has_luid;
  LUID luid;
  zv_device_context* device_context;
};

struct texture_template {
  UINT usage, bind, cpu_access, misc;
};
constexpr texture_template kDefaultTemplate = {
    D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET, 0, 0};
// Direct3D allows no bind flags on a staging texture; CPU read and write access together let one
// texture serve read, write and combined maps.
constexpr texture_template kStagingTemplate = {
    D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE, 0};

zv_d3d11_device_priv* priv_of(zv_device_context* c) {
  return c ? static_cast<zv_d3d11_device_priv*>(c->priv) : nullptr;
}

zv_d3d11_frame_buffer* buffer_of(zv_media_frame* f) {
  if (!f || f->memory_type != ZV_MEMORY_D3D11 || f->type != ZV_MEDIA_TYPE_VIDEO) return nullptr;
  return static_cast<zv_d3d11_frame_buffer*>(f->buffer);
}

template <class T>
void release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

ID3D11Texture2D* create_texture(ID3D11Device* device, UINT w, UINT h, UINT format,
                                const texture_template& t) {
  D3D11_TEXTURE2D_DESC d{};
  d.Width = w;
  d.Height = h;
  d.MipLevels = 1;
  d.ArraySize = 1;
  d.Format = format;
  d.SampleDesc.Count = 1;
  d.Usage = t.usage;
  d.BindFlags = t.bind;
  d.CPUAccessFlags = t.cpu_access;
  d.MiscFlags = t.misc;
  ID3D11Texture2D* tex = nullptr;
  const HRESULT hr = device->CreateTexture2D(&d, nullptr, &tex);
  if (hr != S_OK) {
    ZV_LOGE("create texture error 0x%X %dx%d", static_cast<unsigned>(hr), static_cast<int>(w),
            static_cast<int>(h));
    return nullptr;
  }
  return tex;
}

void free_views(ID3D11ShaderResourceView** views, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) release(views[i]);
}

ID3D11Texture2D* open_shared_resource(ID3D11Device* device, uint64_t handle) {
  IDXGIResource* res = nullptr;
  // Opened as a DXGI resource first, then queried for the texture interface. The query adds its
  // own reference, so the first can be released whatever the outcome.
  HRESULT hr = device->OpenSharedResource(reinterpret_cast<HANDLE>(handle), IID_IDXGIResource,
                                          reinterpret_cast<void**>(&res));
  if (hr != S_OK || !res) {
    ZV_LOGE("open shared resource failed %X %p", static_cast<unsigned>(hr), static_cast<void*>(res));
    return nullptr;
  }
  ID3D11Texture2D* tex = nullptr;
  hr = res->QueryInterface(IID_ID3D11Texture2D, reinterpret_cast<void**>(&tex));
  res->Release();
  if (hr != S_OK || !tex) {
    ZV_LOGE("query interface failed %X %p", static_cast<unsigned>(hr), static_cast<void*>(tex));
    return nullptr;
  }
  return tex;
}

// Kind 0 is a texture, any other kind an array of eight views, which must match what
// get_resource_frome_cache stored. Frames hold references of their own, so dropping a value here
// leaves them intact.
void free_value(int kind, void* value) {
  if (!value) return;
  if (kind == 0) {
    static_cast<ID3D11Texture2D*>(value)->Release();
  } else {
    auto* views = static_cast<ID3D11ShaderResourceView**>(value);
    free_views(views, 8);
    zv_free(views);
  }
}

}  // namespace

void zv_d3d11_cache_free(zv_d3d11_cache_entry* cache, int kind) {
  if (!cache) return;
  for (int i = 0; i < ZV_D3D11_CACHE_SIZE; ++i) free_value(kind, cache[i].value);
  zv_free(cache);
}

int zv_create_d3d11_resource_view(ID3D11Device* device, ID3D11Texture2D* texture,
                                  ID3D11ShaderResourceView** views, uint32_t count) {
  if (!views || count > 8 || !texture || !device) return ZV_EINVAL;
  // Cleared before any call that can fail, so that free_views never meets an unset pointer and
  // planes without a view read as null.
  for (uint32_t i = 0; i < count; ++i) views[i] = nullptr;
  D3D11_TEXTURE2D_DESC td;
  texture->GetDesc(&td);
  const int32_t base = zv_dxgi_format_to_pixel_format(td.Format);
  const uint32_t planes = base < 0 ? 0 : zv_pixel_format_plane_count(static_cast<zv_pixel_format>(base));
  bool failed = false;
  for (uint32_t i = 0; i < planes && i < count; ++i) {
    UINT fmt = 0;
    // Each plane gets a view in the format of its samples: NV12 reads as R8 for luma at plane 0
    // and as R8G8 for interleaved chroma at plane 1, while ARGB needs the single BGRA view.
    if (base == ZV_PIX_FMT_ARGB && i == 0) fmt = DXGI_FORMAT_B8G8R8A8_UNORM;
    else if (base == ZV_PIX_FMT_NV12) fmt = i == 0 ? DXGI_FORMAT_R8_UNORM : DXGI_FORMAT_R8G8_UNORM;
    if (!fmt) {
      ZV_LOGW("unsupport format %d", base);
      continue;
    }
    D3D11_SHADER_RESOURCE_VIEW_DESC vd{};
    vd.Format = fmt;
    vd.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
    vd.Texture2D.MostDetailedMip = 0;
    vd.Texture2D.MipLevels = td.MipLevels;
    const HRESULT hr = device->CreateShaderResourceView(texture, &vd, &views[i]);
    if (hr != S_OK) {
      ZV_LOGE("create shader resource view error 0x%X", static_cast<unsigned>(hr));
      views[i] = nullptr;
      failed = true;
    }
  }
  // All or nothing: views already made are released, so a caller never owns part of a set after an
  // error.
  if (failed) {
    free_views(views, count);
    return ZV_EFAIL;
  }
  return ZV_OK;
}

// The cached value for key, made on a miss; with every entry taken the first is replaced.
void* get_resource_frome_cache(ID3D11Device* device, int kind, uint64_t key,
                               zv_d3d11_cache_entry** slot) {
  if (!*slot) {
    *slot = static_cast<zv_d3d11_cache_entry*>(
        zv_mallocz(sizeof(zv_d3d11_cache_entry) * ZV_D3D11_CACHE_SIZE));
    if (!*slot) return nullptr;
  }
  zv_d3d11_cache_entry* cache = *slot;
  int at = ZV_D3D11_CACHE_SIZE;
  // Entries fill from the front and are never emptied singly, so the first empty one ends the
  // search and is where the new value goes. If at still equals the cache size afterwards, every
  // entry is taken.
  for (int i = 0; i < ZV_D3D11_CACHE_SIZE; ++i) {
    if (cache[i].value && cache[i].key == key) return cache[i].value;
    if (!cache[i].value) {
      at = i;
      break;
    }
  }
  void* value = nullptr;
  if (kind == 0) {
    value = open_shared_resource(device, key);
  } else {
    auto* views = static_cast<ID3D11ShaderResourceView**>(zv_mallocz(sizeof(void*) * 8));
    // The texture's address is the key. It stays unambiguous because a view keeps its texture
    // alive, so the address cannot be reused while the view is cached.
    if (views && zv_create_d3d11_resource_view(device, reinterpret_cast<ID3D11Texture2D*>(key),
                                               views, 8) != ZV_OK) {
      zv_free(views);
      views = nullptr;
    }
    value = views;
  }
  if (!value) return nullptr;
  if (at == ZV_D3D11_CACHE_SIZE) {
    free_value(kind, cache[0].value);
    cache[0] = {key, value};
    ZV_LOGI("cache full");
    return value;
  }
  cache[at] = {key, value};
  return value;
}

namespace {

void d3dtexture_free(void* buffer) {
  auto* b = static_cast<zv_d3d11_frame_buffer*>(buffer);
  if (!b) return;
  release(b->texture);
  release(b->staging);
  free_views(b->srv, 8);
  release(b->device);
  release(b->context);
  if (b->free_opaque && b->opaque) b->free_opaque(b->opaque);
  // The device context goes last: this may be its final reference, and its teardown unloads the
  // runtime code that the releases above still call.
  zv_device_context_unref(b->device_context);
  zv_free(b);
}

UINT map_type(uint32_t flags) {
  const bool r = flags & ZV_FRAME_MAP_READ, w = flags & ZV_FRAME_MAP_WRITE;
  if (r && w) return D3D11_MAP_READ_WRITE;
  if (r) return D3D11_MAP_READ;
  if (w) return D3D11_MAP_WRITE;
  // Neither flag gives 0, which is no valid map type, so Map fails and the caller gets ZV_EFAIL.
  return 0;
}

// Fills out with pointers into the staging texture, valid until unmap. Frames of the same size and
// format can share that texture, so one must be unmapped before the next is mapped.
int d3dtexture_map(void* buffer, zv_frame_buffer* out, uint32_t flags) {
  auto* b = static_cast<zv_d3d11_frame_buffer*>(buffer);
  memset(out, 0, sizeof(*out));
  if (!b->context) {
    ZV_LOGE("context is null");
    return ZV_EFAIL;
  }
  if (!b->staging) return ZV_OK;
  // The staging texture is shared by the context's frames of this size, so it is loaded
  // for write-only maps too: a partial write must not leave another frame's pixels.
  b->context->CopyResource(b->staging, b->texture);
  D3D11_MAPPED_SUBRESOURCE m{};
  const HRESULT hr = b->context->Map(b->staging, 0, map_type(flags), 0, &m);
  if (hr != S_OK) {
    ZV_LOGE("map failed %x", static_cast<unsigned>(hr));
    return ZV_EFAIL;
  }
  const zv_video_frame_desc& d = b->frame->desc.video;
  const zv_pixel_format_desc* pd = zv_pixel_format_get_desc(d.format);
  const uint32_t planes = pd ? pd->planes : 1;
  uint8_t* p = static_cast<uint8_t*>(m.pData);
  out->planes = static_cast<uint8_t>(planes);
  for (uint32_t i = 0; i < planes && i < ZV_FRAME_MAX_PLANES; ++i) {
    if (i == 0) {
      out->linesize[0] = m.RowPitch;
      out->rows[0] = d.height;
    } else {
      // Planes lie one after another in the mapped memory. For 1920x1080 NV12 with RowPitch 2048,
      // plane 1 starts at 1080 * 2048 = 2211840; with shifts of 1 and 2 bytes per sample its line
      // size is (2048 >> 1) * 2 = 2048 and it has 540 rows.
      p += static_cast<uint64_t>(out->rows[i - 1]) * out->linesize[i - 1];
      out->linesize[i] = (m.RowPitch >> pd->x_shift) * pd->bytes[i];
      out->rows[i] = d.height >> pd->y_shift;
    }
    out->data[i] = p;
  }
  return ZV_OK;
}

int d3dtexture_unmap(void* buffer, uint32_t flags) {
  auto* b = static_cast<zv_d3d11_frame_buffer*>(buffer);
  if (!b->context) {
    ZV_LOGE("context is null");
    return ZV_EFAIL;
  }
  if (!b->staging) return ZV_OK;
  b->context->Unmap(b->staging, 0);
  // Copying back waits for Unmap, as the GPU may not use a mapped resource. The flags must be the
  // ones given to map: without the write flag, changes stay in the staging texture and never reach
  // the frame.
  if (flags & ZV_FRAME_MAP_WRITE) b->context->CopyResource(b->texture, b->staging);
  return ZV_OK;
}

// The context's staging texture for this size and format, replaced when they change
// (frames holding the old one keep their reference).
ID3D11Texture2D* ensure_staging(zv_d3d11_device_priv* p, const zv_video_frame_desc& d, UINT fmt) {
  if (p->staging_texture) {
    D3D11_TEXTURE2D_DESC td;
    p->staging_texture->GetDesc(&td);
    // The result is borrowed from the context; alloc_inner adds the frame's reference. Allocating
    // 1920x1080 and 1280x720 frames in turn replaces the texture each time.
    if (td.Width == d.width && td.Height == d.height && td.Format == fmt) return p->staging_texture;
    release(p->staging_texture);
  }
  p->staging_texture = create_texture(p->device, d.width, d.height, fmt, kStagingTemplate);
  return p->staging_texture;
}

// Drops a frame that failed half way; the header memory of a pool stays with the pool.
zv_media_frame* discard(zv_media_frame* f, zv_media_frame* mem) {
  if (mem) zv_media_frame_uninit(f);
  else zv_media_frame_unref(f);
  return nullptr;
}

// Builds the frame for all three entry points: a null texture asks for a new one, otherwise the
// frame wraps the given one. desc is a copy, so the changes made to it below show in the frame but
// not at the caller.
zv_media_frame* alloc_inner(zv_device_context* ctx, zv_video_frame_desc desc,
                            zv_media_frame* mem, ID3D11Texture2D* texture, uint64_t handle,
                            void* opaque, void (*free_fn)(void*)) {
  if (!zv_pixel_format_d3d11_supported(desc.format)) {
    ZV_LOGW("unsupport format %d", static_cast<int>(zv_pixel_format_get_base(desc.format)));
    return nullptr;
  }
  desc.ext_alpha = 0;  // a texture has no separate alpha plane
  memset(desc.reserved, 0, sizeof(desc.reserved));
  if (desc.width == 0 || desc.height == 0 || !zv_video_desc_crop_valid(&desc)) {
    ZV_LOGE("d3d11 frame descriptor %ux%u crop %u,%u,%u,%u refused", desc.width, desc.height,
            desc.crop_left, desc.crop_top, desc.crop_right, desc.crop_bottom);
    return nullptr;
  }
  zv_d3d11_device_priv* p = priv_of(ctx);
  auto* b = static_cast<zv_d3d11_frame_buffer*>(zv_mallocz(sizeof(zv_d3d11_frame_buffer)));
  zv_media_frame* f = b && p ? zv_media_frame_struct_alloc(mem) : nullptr;
  if (!p || !b || !f) {
    ZV_LOGE("%p %p %p", static_cast<void*>(p), static_cast<void*>(b), static_cast<void*>(f));
    zv_free(b);
    return nullptr;
  }
  f->type = ZV_MEDIA_TYPE_VIDEO;
  f->owns_memory = 1;
  f->desc.video = desc;
  f->memory_type = ZV_MEMORY_D3D11;
  // Buffer and hooks are attached before the first step that can call discard, so a half-built
  // frame can be dropped through the same free path as a finished one; b is zeroed, and unset
  // fields are skipped there.
  f->buffer = b;
  f->free = d3dtexture_free;
  f->map = d3dtexture_map;
  f->unmap = d3dtexture_unmap;
  b->frame = f;
  b->device_context = ctx;
  zv_device_context_ref(ctx);
  const UINT fmt = zv_pixel_format_to_dxgi_format(zv_pixel_format_get_base(desc.format));

  // Each frame gets a texture of its own: frames sharing one would overwrite each other.
  const bool own = texture == nullptr;
  if (own) {
    b->texture = create_texture(p->device, desc.width, desc.height, fmt, kDefaultTemplate);
  } else {
    // The caller or the cache keeps its reference; the frame adds its own.
    b->texture = texture;
    texture->AddRef();
  }
  if (!b->texture) return discard(f, mem);
  ID3D11Texture2D* staging = ensure_staging(p, desc, fmt);
  if (!staging) return discard(f, mem);
  b->staging = staging;
  staging->AddRef();
  // Views of a frame's own texture go with the frame; views of a caller's or a peer's
  // texture are cached per texture on the context.
  if (own) {
    if (zv_create_d3d11_resource_view(p->device, b->texture, b->srv, 8) != ZV_OK)
      return discard(f, mem);
  } else {
    auto* views = static_cast<ID3D11ShaderResourceView**>(get_resource_frome_cache(
        p->device, 1, reinterpret_cast<uint64_t>(b->texture), &p->srv_cache));
    if (!views) return discard(f, mem);
    for (int i = 0; i < 8; ++i) {
      b->srv[i] = views[i];
      // The cached array may be replaced while the frame lives, so each view gets a reference of
      // the frame's own.
      if (views[i]) views[i]->AddRef();
    }
  }
  b->shared_handle = handle;
  // Set after the last step that can fail: a refused frame never runs free_fn, and opaque stays
  // the caller's.
  b->opaque = opaque;
  b->free_opaque = free_fn;
  b->device = p->device;
  p->device->AddRef();
  b->context = p->context;
  p->context->AddRef();
  if (p->adapter_luid) {
    b->has_luid = 1;
    // A copy, so the pointer given out by zv_d3d11_get_adapter_luid stays valid as long as the
    // frame's buffer.
    b->luid = *p->adapter_luid;
  }
  return f;
}

}  // namespace

extern "C" {

zv_media_frame* zv_d3d11_alloc_frame(zv_device_context* ctx, zv_video_frame_desc desc,
                                     zv_media_frame* mem) {
  return alloc_inner(ctx, desc, mem, nullptr, 0, nullptr, nullptr);
}

zv_media_frame* zv_d3d11_alloc_frame_with_texture(zv_device_context* ctx, zv_video_frame_desc desc,
                                                  void* texture, zv_media_frame* mem, void* opaque,
                                                  void (*free_fn)(void* opaque)) {
  // A null here would make alloc_inner create a texture instead of wrapping one.
  if (!texture) return nullptr;
  return alloc_inner(ctx, desc, mem, static_cast<ID3D11Texture2D*>(texture), 0, opaque, free_fn);
}

zv_media_frame* zv_d3d11_open_shared_frame(zv_device_context* ctx, zv_video_frame_desc desc,
                                           uint64_t handle, zv_media_frame* mem) {
  zv_d3d11_device_priv* p = priv_of(ctx);
  if (!p || !p->device || !handle) return nullptr;
  auto* tex = static_cast<ID3D11Texture2D*>(
      get_resource_frome_cache(p->device, 0, handle, &p->shared_cache));
  if (!tex) return nullptr;
  // The peer's descriptor is outside input: it must describe the texture it names.
  D3D11_TEXTURE2D_DESC td;
  tex->GetDesc(&td);
  const UINT want = zv_pixel_format_to_dxgi_format(zv_pixel_format_get_base(desc.format));
  // An opened 1920x1080 NV12 texture (format 103) is refused for a descriptor of 1280x720 or of
  // ARGB (87); otherwise mapping would work out rows and planes from the wrong size.
  if (td.Width != desc.width || td.Height != desc.height || td.Format != want) {
    ZV_LOGE("shared texture %ux%u format %u does not match %ux%u format %u", td.Width,
            td.Height, td.Format, desc.width, desc.height, want);
    return nullptr;
  }
  return alloc_inner(ctx, desc, mem, tex, handle, nullptr, nullptr);
}

// The context argument is unused, here and in the two getters below, so the front ends can pass
// null.
uint64_t zv_d3d11_get_shared_handle(zv_device_context*, zv_media_frame* frame) {
  zv_d3d11_frame_buffer* b = buffer_of(frame);
  return b ? b->shared_handle : 0;
}

void* zv_d3d11_get_texture(zv_device_context*, zv_media_frame* frame) {
  zv_d3d11_frame_buffer* b = buffer_of(frame);
  return b ? b->texture : nullptr;
}

const void* zv_d3d11_get_adapter_luid(zv_device_context*, zv_media_frame* frame) {
  zv_d3d11_frame_buffer* b = buffer_of(frame);
  return b && b->has_luid ? &b->luid : nullptr;
}

}  // extern "C"

void* zv_d3d11_frame_get_device(zv_media_frame* frame) {
  zv_d3d11_frame_buffer* b = buffer_of(frame);
  return b ? b->device : nullptr;
}

void* zv_d3d11_frame_get_context(zv_media_frame* frame) {
  zv_d3d11_frame_buffer* b = buffer_of(frame);
  return b ? b->context : nullptr;
}

// plane is bounded by the size of srv, not by the format: NV12 has views at 0 and 1, and 2 to 7
// give null.
void* zv_d3d11_frame_get_srv(zv_media_frame* frame, uint32_t plane) {
  zv_d3d11_frame_buffer* b = buffer_of(frame);
  return b && plane < 8 ? b->srv[plane] : nullptr;
}

zv_device_context* zv_d3d11_frame_get_device_context(zv_media_frame* frame) {
  zv_d3d11_frame_buffer* b = buffer_of(frame);
  return b ? b->device_context : nullptr;
}

uint32_t zv_pixel_format_to_dxgi_format(uint32_t base) {
  if (base == ZV_PIX_FMT_ARGB) return DXGI_FORMAT_B8G8R8A8_UNORM;
  if (base == ZV_PIX_FMT_NV12) return DXGI_FORMAT_NV12;
  ZV_LOGW("unsupport format %d", static_cast<int>(base));
  return DXGI_FORMAT_UNKNOWN;
}

// The failure value is -1 because 0 is already ARGB.
int32_t zv_dxgi_format_to_pixel_format(uint32_t dxgi) {
  if (dxgi == DXGI_FORMAT_B8G8R8A8_UNORM) return ZV_PIX_FMT_ARGB;
  if (dxgi == DXGI_FORMAT_NV12) return ZV_PIX_FMT_NV12;
  ZV_LOGW("unsupport format %d", static_cast<int>(dxgi));
  return -1;
}

// Must accept exactly the formats that zv_pixel_format_to_dxgi_format maps, as alloc_inner relies
// on it before converting. Unlike the two converters it logs nothing.
bool zv_pixel_format_d3d11_supported(zv_pixel_format format) {
  const uint32_t base = zv_pixel_format_get_base(format);
  return base == ZV_PIX_FMT_ARGB || base == ZV_PIX_FMT_NV12;
}
