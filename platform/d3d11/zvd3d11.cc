// CPU-backed stand-in for the Direct3D 11 / DXGI subset in zvd3d11.h: the factory, devices
// and the exported entry points and test controls. Validation follows the real runtime
// closely enough that the library's error paths are reached the same way.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/d3d11/zvd3d11_objects.h"

// Builds Direct3D objects that live in ordinary memory. CreateDXGIFactory1 and D3D11CreateDevice
// are the ways in; a device then hands out textures, views, buffers, shaders and its one immediate
// context, which does the copying and drawing. The device's Create methods share an order: check
// pointers, clear the out pointer, ask injected() for a planned failure, validate, build, count.
// Planned failures, counters and the adapter list are shared state that the zvd3d_ functions set
// or read. What a call returns carries a reference that the caller must Release.
#define ZVD3D_EXPORT extern "C" __attribute__((visibility("default")))

using namespace zvd3d;

namespace {

// Keeps a copy of the LUID and no pointer to the device, so it neither keeps the device alive nor
// depends on it. GetAdapter builds a new adapter from that LUID on each call, owned by the caller.
struct dxgi_device final : object<IDXGIDevice> {
  LUID luid;
  explicit dxgi_device(LUID l) : luid(l) {}
  HRESULT GetAdapter(IDXGIAdapter** out) override {
    if (!out) return E_INVALIDARG;
    if (HRESULT f = injected("GetAdapter")) return f;
    *out = new adapter(luid);
    return S_OK;
  }
};

struct device final : object<ID3D11Device> {
  LUID luid;
  ID3D11DeviceContext* imm = make_device_context();  // one reference
  explicit device(LUID l) : luid(l) {}
  // Drops the device's own reference only. A caller that used GetImmediateContext holds another,
  // so the context can outlive the device.
  ~device() override { imm->Release(); }

  // Each request makes a new dxgi_device, so two queries give two pointers with the same LUID. A
  // failure planned for QueryInterface is looked up here after the id has matched; other ids get
  // E_NOINTERFACE without reaching it.
  HRESULT query(const IID& iid, void** out) override {
    if (iid == IID_IDXGIDevice) {
      if (HRESULT f = injected("QueryInterface")) return f;
      *out = static_cast<IDXGIDevice*>(new dxgi_device(luid));
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* d, const D3D11_SUBRESOURCE_DATA* init,
                          ID3D11Texture2D** out) override {
    if (!d || !out) return E_INVALIDARG;
    *out = nullptr;
    if (HRESULT f = injected("CreateTexture2D")) return f;
    layout l;
    // One level, one slice and one sample are all that is supported. MipLevels 0, which asks the
    // real runtime for a full chain, passes too and is stored as 1 below.
    if (!make_layout(d->Format, d->Width, d->Height, &l) || d->MipLevels > 1 ||
        d->ArraySize != 1 || d->SampleDesc.Count != 1 || !valid_usage(*d))
      return E_INVALIDARG;
    auto* t = new texture();
    t->desc = *d;
    t->desc.MipLevels = 1;
    t->lay = l;
    if (d->MiscFlags & D3D11_RESOURCE_MISC_SHARED) {
      // Shared textures take their storage from create_shared_storage, so that OpenSharedResource
      // can find it by handle; the others own zeroed bytes in local. On failure the Release gets
      // rid of the half-built texture, and out is still null.
      if (HRESULT hr = create_shared_storage(t)) {
        t->Release();
        return hr;
      }
    } else {
      t->local.assign(l.total, 0);
      t->data = t->local.data();
    }
    if (init && init->pSysMem) {
      const uint32_t row = d->Width * bytes_per_pixel(d->Format);
      // The row count comes from the whole storage, not from Height, so the chroma rows of NV12
      // are filled too. Source and target pitches may differ, hence one copy per row: BGRA of
      // width 3 takes 12 bytes a row whatever the pitches are.
      const uint64_t rows = l.total / l.row_pitch;
      for (uint64_t y = 0; y < rows; ++y)
        memcpy(t->data + y * l.row_pitch,
               static_cast<const uint8_t*>(init->pSysMem) + y * init->SysMemPitch, row);
    }
    g_stats.textures.fetch_add(1);
    *out = t;
    return S_OK;
  }
  HRESULT CreateShaderResourceView(ID3D11Resource* res, const D3D11_SHADER_RESOURCE_VIEW_DESC* d,
                                   ID3D11ShaderResourceView** out) override {
    if (!res || !out) return E_INVALIDARG;
    *out = nullptr;
    if (HRESULT f = injected("CreateShaderResourceView")) return f;
    texture* t = as_texture(res);
    if (!t) return E_INVALIDARG;
    D3D11_SHADER_RESOURCE_VIEW_DESC v{};
    // Without a description the view takes the texture's own format. For NV12 that fails the test
    // below, because a view must pick one plane: R8 for luma or R8G8 for the chroma pairs.
    if (d) v = *d;
    else v.Format = t->desc.Format, v.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
    const UINT tf = t->desc.Format;
    const bool ok = v.ViewDimension == D3D11_SRV_DIMENSION_TEXTURE2D &&
                    (t->desc.BindFlags & D3D11_BIND_SHADER_RESOURCE) &&
                    ((tf == DXGI_FORMAT_NV12 && (v.Format == DXGI_FORMAT_R8_UNORM ||
                                                 v.Format == DXGI_FORMAT_R8G8_UNORM)) ||
                     (tf != DXGI_FORMAT_NV12 && v.Format == tf));
    if (!ok) return E_INVALIDARG;
    g_stats.views.fetch_add(1);
    *out = new srv(t, v);
    return S_OK;
  }
  HRESULT OpenSharedResource(HANDLE handle, const IID& iid, void** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (HRESULT f = injected("OpenSharedResource")) return f;
    texture* t = open_shared_storage(reinterpret_cast<uint64_t>(handle));
    if (!t) return E_INVALIDARG;
    g_stats.opened.fetch_add(1);
    // The texture arrives with one reference and a successful QueryInterface adds the caller's.
    // Dropping the first leaves the caller's alone, or destroys the object if the id was refused.
    // The opened counter has gone up in both cases.
    HRESULT hr = t->QueryInterface(iid, out);
    t->Release();
    return hr;
  }
  void GetImmediateContext(ID3D11DeviceContext** out) override {
    if (!out) return;
    // Each call returns the same context with a further reference, which the caller must Release.
    imm->AddRef();
    *out = imm;
  }
  HRESULT CreateRenderTargetView(ID3D11Resource* res, const D3D11_RENDER_TARGET_VIEW_DESC* d,
                                 ID3D11RenderTargetView** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (HRESULT f = injected("CreateRenderTargetView")) return f;
    texture* t = res ? as_texture(res) : nullptr;
    // The description may be null, but a given one must repeat the texture's format. NV12 is
    // refused because the context's store() has no case that writes it.
    if (!t || !(t->desc.BindFlags & D3D11_BIND_RENDER_TARGET) || t->desc.Format == DXGI_FORMAT_NV12 ||
        (d && (d->Format != t->desc.Format || d->ViewDimension != D3D11_RTV_DIMENSION_TEXTURE2D)))
      return E_INVALIDARG;
    g_stats.created.fetch_add(1);
    *out = new rtv(t);
    return S_OK;
  }
  HRESULT CreateBuffer(const D3D11_BUFFER_DESC* d, const D3D11_SUBRESOURCE_DATA* init,
                       ID3D11Buffer** out) override {
    if (!d || !out) return E_INVALIDARG;
    *out = nullptr;
    if (HRESULT f = injected("CreateBuffer")) return f;
    // Sizes run from 1 byte to 1 MiB. Constant buffers must also be a multiple of 16: 64 passes,
    // 20 does not. Dynamic buffers need exactly the write flag, and default ones must have no CPU
    // access.
    if (d->ByteWidth == 0 || d->ByteWidth > (1u << 20) ||
        ((d->BindFlags & D3D11_BIND_CONSTANT_BUFFER) && d->ByteWidth % 16) ||
        (d->Usage == D3D11_USAGE_DYNAMIC && d->CPUAccessFlags != D3D11_CPU_ACCESS_WRITE) ||
        (d->Usage == D3D11_USAGE_DEFAULT && d->CPUAccessFlags))
      return E_INVALIDARG;
    auto* b = new buffer_obj();
    b->desc = *d;
    b->bytes.assign(d->ByteWidth, 0);
    // The source must hold ByteWidth bytes in one run; its pitch is not looked at.
    if (init && init->pSysMem) memcpy(b->bytes.data(), init->pSysMem, d->ByteWidth);
    g_stats.created.fetch_add(1);
    *out = b;
    return S_OK;
  }
  HRESULT CreateVertexShader(const void* code, size_t size, ID3D11ClassLinkage*,
                             ID3D11VertexShader** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (HRESULT f = injected("CreateVertexShader")) return f;
    // Id 0 is the vertex shader, so pixel shader bytecode is turned away here.
    if (shader_id(code, size) != 0) return E_INVALIDARG;
    g_stats.created.fetch_add(1);
    *out = new shader_vs();
    return S_OK;
  }
  HRESULT CreatePixelShader(const void* code, size_t size, ID3D11ClassLinkage*,
                            ID3D11PixelShader** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (HRESULT f = injected("CreatePixelShader")) return f;
    const int id = shader_id(code, size);
    // Refuses the vertex shader's id 0 along with negative results.
    if (id < 1) return E_INVALIDARG;
    g_stats.created.fetch_add(1);
    *out = new shader_ps(static_cast<uint32_t>(id));
    return S_OK;
  }
  HRESULT CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC* e, UINT n, const void* code,
                            size_t size, ID3D11InputLayout** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (HRESULT f = injected("CreateInputLayout")) return f;
    // The one layout the quad uses: position, texture coordinates, colour; stride 24.
    if (n != 3 || !e || shader_id(code, size) != 0 || strcmp(e[0].SemanticName, "POSITION") ||
        e[0].Format != DXGI_FORMAT_R32G32B32_FLOAT || e[0].AlignedByteOffset != 0 ||
        strcmp(e[1].SemanticName, "TEXCOORD") || e[1].Format != DXGI_FORMAT_R32G32_FLOAT ||
        strcmp(e[2].SemanticName, "COLOR") || e[2].Format != DXGI_FORMAT_R8G8B8A8_UNORM)
      return E_INVALIDARG;
    // The object keeps none of the elements. Draw reads positions and texture coordinates at fixed
    // offsets, so accepting another layout here means changing Draw as well.
    g_stats.created.fetch_add(1);
    *out = new input_layout();
    return S_OK;
  }
  HRESULT CreateSamplerState(const D3D11_SAMPLER_DESC* d, ID3D11SamplerState** out) override {
    if (!d || !out) return E_INVALIDARG;
    *out = nullptr;
    if (HRESULT f = injected("CreateSamplerState")) return f;
    // The description must be present but is not kept: sample() filters the same way for whatever
    // sampler is bound.
    g_stats.created.fetch_add(1);
    *out = new sampler();
    return S_OK;
  }
};

}  // namespace

ZVD3D_EXPORT HRESULT CreateDXGIFactory1(const IID& iid, void** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (HRESULT f = injected("CreateDXGIFactory1")) return f;
  if (!(iid == IID_IDXGIFactory1)) return E_NOINTERFACE;
  *out = static_cast<IDXGIFactory1*>(new factory());
  return S_OK;
}

ZVD3D_EXPORT HRESULT D3D11CreateDevice(IDXGIAdapter* adapter_in, D3D_DRIVER_TYPE driver,
                                       HMODULE software, UINT flags,
                                       const D3D_FEATURE_LEVEL* levels, UINT level_count,
                                       UINT sdk_version, ID3D11Device** out_device,
                                       D3D_FEATURE_LEVEL* out_level,
                                       ID3D11DeviceContext** out_context) {
  // Cleared before the first possible failure, so an early return leaves no stale pointers. The
  // level is written later, once the arguments have passed.
  if (out_device) *out_device = nullptr;
  if (out_context) *out_context = nullptr;
  if (HRESULT f = injected("D3D11CreateDevice")) return f;
  if (sdk_version != D3D11_SDK_VERSION || software) return E_INVALIDARG;
  // An explicit adapter goes with driver type UNKNOWN and a null adapter with HARDWARE; other
  // pairings fail.
  if ((adapter_in && driver != D3D_DRIVER_TYPE_UNKNOWN) ||
      (!adapter_in && driver != D3D_DRIVER_TYPE_HARDWARE))
    return E_INVALIDARG;
  D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
  // Grants the first level in the list without judging it and does not read the rest. A null or
  // empty list gives 11_0.
  if (levels && level_count) level = levels[0];
  // A null adapter means the first one in the current list.
  LUID luid = adapters().front();
  if (adapter_in) {
    DXGI_ADAPTER_DESC d;
    if (adapter_in->GetDesc(&d) != S_OK) return E_INVALIDARG;
    luid = d.AdapterLuid;
  }
  if (out_level) *out_level = level;
  // Without a device there is no context either, so out_context stays null even when it was asked
  // for.
  if (!out_device) return S_OK;  // a capability probe
  auto* dev = new device(luid);
  *out_device = dev;
  if (out_context) dev->GetImmediateContext(out_context);
  return S_OK;
}

ZVD3D_EXPORT HRESULT D3D11CreateDeviceAndSwapChain(IDXGIAdapter*, D3D_DRIVER_TYPE, HMODULE, UINT,
                                                   const D3D_FEATURE_LEVEL*, UINT, UINT,
                                                   const void*, void**, ID3D11Device**,
                                                   D3D_FEATURE_LEVEL*, ID3D11DeviceContext**) {
  return E_NOTIMPL;  // no swap chains off screen
}

ZVD3D_EXPORT void zvd3d_fail_next(const char* method, HRESULT hr, int count) {
  if (!method) return;
  std::lock_guard<std::mutex> g(g_mu);
  // Overwrites an earlier plan for the same method instead of adding to it. The key is matched as
  // text against the name passed to injected(), so the spelling must be the same.
  g_fail[method] = {hr, count};
}

ZVD3D_EXPORT void zvd3d_get_stats(zvd3d_stats_t* out) {
  if (!out) return;
  // The counters are loaded one after another, so figures taken while other threads are working
  // may not belong to one instant.
  out->live_objects = g_stats.live.load();
  out->textures_created = g_stats.textures.load();
  out->views_created = g_stats.views.load();
  out->maps = g_stats.maps.load();
  out->copies = g_stats.copies.load();
  out->copies_refused = g_stats.refused.load();
  out->shared_opened = g_stats.opened.load();
  out->draws = g_stats.draws.load();
  // Textures and views have their own counters and do not raise created, so the sum counts each
  // success once. Textures opened by handle are left out.
  out->objects_created = g_stats.created.load() + g_stats.textures.load() + g_stats.views.load();
}

ZVD3D_EXPORT void zvd3d_set_adapters(const LUID* luids, int n) {
  std::lock_guard<std::mutex> g(g_mu);
  // With n at 0 or below the range is empty: the list is cleared and the flag goes down with it.
  // Both change under the same lock.
  g_adapters.assign(luids, luids + (luids && n > 0 ? n : 0));
  g_adapters_set = n > 0;
}
