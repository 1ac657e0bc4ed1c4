// The Direct3D 11 device context: device creation on a chosen adapter through the runtime
// loader, teardown, and the per-context store of GPU conversion contexts.
#include <stdio.h>
#include <string.h>

#include "base/zv_alloc.h"
#include "base/zv_errors.h"
#include "base/zv_log.h"
#include "base/zv_string.h"
#include "media/win/zv_video_frame_d3d11_internal.h"

namespace {

zv_d3d11_device_priv* priv_of(zv_device_context* c) {
  return static_cast<zv_d3d11_device_priv*>(c->priv);
}

// Joins both halves so that two LUIDs compare as one number: HighPart 1 and LowPart 2 give
// 0x100000002.
uint64_t luid_bits(const LUID& l) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(l.HighPart)) << 32) | l.LowPart;
}

// Creates the device on the adapter named by want, or on the default hardware adapter when want is
// null or matches no adapter. The loader is stored through the caller's pointer even when a later
// step fails, so uninit can still unload it.
int create_d3d11_device(zv_d3d_loader** loader, ID3D11Device** device,
                        ID3D11DeviceContext** context, const LUID* want) {
  *device = nullptr;
  if (!*loader) *loader = zv_d3d_loder_init();
  if (!*loader) return ZV_EFAIL;
  IDXGIFactory1* factory = nullptr;
  HRESULT hr = zv_d3d_create_dxgi_factory1(*loader, IID_IDXGIFactory1,
                                           reinterpret_cast<void**>(&factory));
  if (hr != S_OK || !factory) {
    ZV_LOGE("create dxgi fatory failed %X %p", static_cast<unsigned>(hr), static_cast<void*>(factory));
    return ZV_EFAIL;
  }
  IDXGIAdapter* adapter = nullptr;
  if (want) {
    for (UINT i = 0;; ++i) {
      IDXGIAdapter* a = nullptr;
      // EnumAdapters hands out a reference for each index and fails past the last one, which ends
      // the search. A mismatch is released at once; the match is kept until the device creation
      // has returned.
      if (factory->EnumAdapters(i, &a) != S_OK || !a) break;
      DXGI_ADAPTER_DESC d;
      if (a->GetDesc(&d) == S_OK && luid_bits(d.AdapterLuid) == luid_bits(*want)) {
        adapter = a;
        break;
      }
      a->Release();
    }
  }
  static const D3D_FEATURE_LEVEL kLevels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                              D3D_FEATURE_LEVEL_10_0};
  D3D_FEATURE_LEVEL level = 0;
  // Direct3D accepts an explicit adapter only with the driver type UNKNOWN, while HARDWARE goes
  // with a null adapter. The runtime takes the first feature level of the list it can provide, so
  // the order is highest first.
  hr = zv_d3d11_create_device(*loader, adapter,
                              adapter ? D3D_DRIVER_TYPE_UNKNOWN : D3D_DRIVER_TYPE_HARDWARE,
                              nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, kLevels, 3,
                              D3D11_SDK_VERSION, device, &level, context);
  factory->Release();
  if (adapter) adapter->Release();
  if (hr != S_OK) {
    ZV_LOGI("create device failed %X", static_cast<unsigned>(hr));
    return ZV_EFAIL;
  }
  return ZV_OK;
}

// Walks from the device to its DXGI adapter and copies the LUID into *slot, allocating it on first
// use. A failure leaves *slot as it was, and both set-up paths carry on without it, so readers of
// adapter_luid must expect null.
bool get_adapter_uid(ID3D11Device* device, LUID** slot) {
  IDXGIDevice* dxgi = nullptr;
  IDXGIAdapter* adapter = nullptr;
  DXGI_ADAPTER_DESC d;
  bool ok = device->QueryInterface(IID_IDXGIDevice, reinterpret_cast<void**>(&dxgi)) == S_OK &&
            dxgi && dxgi->GetAdapter(&adapter) == S_OK && adapter &&
            adapter->GetDesc(&d) == S_OK;
  if (ok && !*slot) {
    *slot = static_cast<LUID*>(zv_mallocz(sizeof(LUID)));
    ok = *slot != nullptr;
  }
  if (ok) **slot = d.AdapterLuid;
  if (adapter) adapter->Release();
  if (dxgi) dxgi->Release();
  if (!ok) ZV_LOGE("get adapter uid failed");
  return ok;
}

int d3d11_init(zv_device_context* c, zv_variant* options) {
  zv_d3d11_device_priv* p = priv_of(c);
  LUID want;
  // Both halves must be present to name an adapter; with just one, the default is used as if
  // neither were given.
  const bool named = zv_variant_dict_has(options, "uid_low") && zv_variant_dict_has(options, "uid_high");
  if (named) {
    want.LowPart = static_cast<uint32_t>(zv_variant_dict_get_uint64(options, "uid_low", 0));
    want.HighPart = static_cast<int32_t>(zv_variant_dict_get_int64(options, "uid_high", 0));
  }
  if (create_d3d11_device(&p->loader, &p->device, &p->context, named ? &want : nullptr) != ZV_OK)
    return ZV_EFAIL;
  get_adapter_uid(p->device, &p->adapter_luid);
  return ZV_OK;
}

int d3d11_init_with_device(zv_device_context* c, void* device, zv_variant* options) {
  zv_d3d11_device_priv* p = priv_of(c);
  p->device = static_cast<ID3D11Device*>(device);
  // The context takes a reference of its own, which uninit releases; the caller's stays with the
  // caller. GetImmediateContext also returns an added reference. The loader stays null, as the
  // device already exists.
  p->device->AddRef();
  p->device->GetImmediateContext(&p->context);
  get_adapter_uid(p->device, &p->adapter_luid);
  return ZV_OK;
}

// One stored conversion context with the function that ends it. The dictionary holds just a
// pointer to it, so destroy_entry frees the entry by hand.
struct convert_entry {
  void (*destroy)(void* ctx);
  void* ctx;
};

void destroy_entry(zv_string* key, zv_variant*, void* dict) {
  auto* e = static_cast<convert_entry*>(
      zv_variant_dict_get_pointer(static_cast<zv_variant*>(dict), key->data, nullptr));
  if (!e) return;
  if (e->destroy) e->destroy(e->ctx);
  ZV_LOGI("uninit %s %p", key->data, static_cast<void*>(e));
  zv_free(e);
}

// Everything the device made goes before the loader, whose unload takes the runtime's code
// with it.
int d3d11_uninit(zv_device_context* c) {
  zv_d3d11_device_priv* p = priv_of(c);
  if (!p) return ZV_OK;
  // Conversion contexts go first, while the device they may have been built on is still alive.
  // Entries are destroyed before the dictionary is released, as it holds the pointers to them.
  // Fields may be null here, because zv_device_context_create also calls this after a failed
  // set-up.
  if (p->convert_contexts) {
    zv_variant_dict_foreach(p->convert_contexts, destroy_entry, p->convert_contexts);
    zv_variant_unref(p->convert_contexts);
    p->convert_contexts = nullptr;
  }
  zv_d3d11_cache_free(p->shared_cache, 0);
  zv_d3d11_cache_free(p->srv_cache, 1);
  p->shared_cache = p->srv_cache = nullptr;
  if (p->default_texture) p->default_texture->Release();
  if (p->staging_texture) p->staging_texture->Release();
  if (p->context) p->context->Release();
  if (p->device) p->device->Release();
  p->default_texture = p->staging_texture = nullptr;
  p->context = nullptr;
  p->device = nullptr;
  zv_free(p->adapter_luid);
  p->adapter_luid = nullptr;
  zv_d3d_loader_uninit(p->loader);
  p->loader = nullptr;
  return ZV_OK;
}

}  // namespace

extern "C" {
zv_media_frame* zv_d3d11_alloc_frame(zv_device_context* ctx, zv_video_frame_desc desc,
                                     zv_media_frame* mem);
zv_media_frame* zv_d3d11_alloc_frame_with_texture(zv_device_context* ctx, zv_video_frame_desc desc,
                                                  void* texture, zv_media_frame* mem, void* opaque,
                                                  void (*free_fn)(void* opaque));
zv_media_frame* zv_d3d11_open_shared_frame(zv_device_context* ctx, zv_video_frame_desc desc,
                                           uint64_t handle, zv_media_frame* mem);
uint64_t zv_d3d11_get_shared_handle(zv_device_context* ctx, zv_media_frame* frame);
void* zv_d3d11_get_texture(zv_device_context* ctx, zv_media_frame* frame);
const void* zv_d3d11_get_adapter_luid(zv_device_context* ctx, zv_media_frame* frame);
}

// The initialisers are positional and must follow the field order of zv_device_context_ops; the
// last one tells zv_device_context_create how much private state to allocate.
const zv_device_context_ops zv_d3d11_device_ops = {
    ZV_DEVICE_TYPE_D3D11,
    d3d11_init,
    d3d11_init_with_device,
    d3d11_uninit,
    zv_d3d11_alloc_frame,
    zv_d3d11_alloc_frame_with_texture,
    zv_d3d11_open_shared_frame,
    zv_d3d11_get_shared_handle,
    zv_d3d11_get_texture,
    zv_d3d11_get_adapter_luid,
    sizeof(zv_d3d11_device_priv),
};

const void* zv_device_context_get_adapter_luid(zv_device_context* ctx) {
  // The cast in priv_of holds for this type alone. The result is borrowed from the context and is
  // freed with it.
  if (!ctx || ctx->type != ZV_DEVICE_TYPE_D3D11) return nullptr;
  return priv_of(ctx)->adapter_luid;
}

void* zv_create_convert_context_if_needed(zv_media_frame* frame, void* (*create)(void),
                                          void (*destroy)(void*), uint32_t width,
                                          uint32_t height, int32_t src_format,
                                          int32_t dst_format) {
  zv_device_context* c = zv_d3d11_frame_get_device_context(frame);
  if (!c || !create) return nullptr;
  zv_d3d11_device_priv* p = priv_of(c);
  char key[128];
  // Size and both formats make up the key, so a change in one of them gets its own entry:
  // 1920x1080 from format 9 to 0 gives 1920x1080@9->@0. Four ints of at most 11 characters and the
  // separators fit well within 128 bytes.
  snprintf(key, sizeof key, "%dx%d@%d->@%d", static_cast<int>(width), static_cast<int>(height),
           src_format, dst_format);
  if (p->convert_contexts && zv_variant_dict_has(p->convert_contexts, key))
    return static_cast<convert_entry*>(zv_variant_dict_get_pointer(p->convert_contexts, key, nullptr))->ctx;
  auto* e = static_cast<convert_entry*>(zv_mallocz(sizeof(convert_entry)));
  if (!e) {
    ZV_LOGE("mem err");
    return nullptr;
  }
  e->destroy = destroy;
  e->ctx = create();
  if (!p->convert_contexts) p->convert_contexts = zv_variant_new_dict();
  if (!p->convert_contexts) {
    // Without a dictionary nothing would remember the new context, so it is ended here rather than
    // leaked.
    if (destroy && e->ctx) destroy(e->ctx);
    zv_free(e);
    ZV_LOGE("mem err");
    return nullptr;
  }
  zv_variant_dict_set_ptr(p->convert_contexts, key, e);
  ZV_LOGI("init %s %p", key, static_cast<void*>(e));
  return e->ctx;
}
