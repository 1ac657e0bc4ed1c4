/*
 * Loads d3d11.dll and dxgi.dll from one directory, resolves their creation functions into a heap
 * record, and forwards calls through the stored pointers. Initialisation tolerates partial
 * failure: a missing piece is logged and the record is still returned, so a caller learns of it
 * from the E_NOTIMPL of the matching forwarder. The record must outlive every call made through
 * it.
 */
#include "media/win/zv_d3d_loader.h"

#include <string>

#include "base/zv_alloc.h"
#include "base/zv_errors.h"
#include "base/zv_log.h"
#include "base/zv_process.h"

zv_d3d_loader* zv_d3d_loader_init_from(const char* dir) {
  // The record has to start zeroed: when d3d11.dll does not load, the two device pointers are
  // never assigned, and the forwarders test them for null.
  auto* l = static_cast<zv_d3d_loader*>(zv_mallocz(sizeof(zv_d3d_loader)));
  if (!l) return nullptr;
  // A dir of "C:/app" gives "C:/app/d3d11.dll".
  const std::string base = std::string(dir ? dir : "") + "/";
  l->d3d11_module = zv_load_library((base + "d3d11.dll").c_str());
  if (!l->d3d11_module) ZV_LOGW("load d3d11.dll failed");
  l->dxgi_module = zv_load_library((base + "dxgi.dll").c_str());
  if (!l->dxgi_module) ZV_LOGW("load dxgi.dll failed");
  if (l->d3d11_module) {
    l->create_device_and_swap_chain = reinterpret_cast<PFN_D3D11_CREATE_DEVICE_AND_SWAP_CHAIN>(
        zv_load_symbol(l->d3d11_module, "D3D11CreateDeviceAndSwapChain"));
    l->create_device = reinterpret_cast<PFN_D3D11_CREATE_DEVICE>(
        zv_load_symbol(l->d3d11_module, "D3D11CreateDevice"));
    // One warning covers both lookups, but a pointer that did resolve is kept, so one device
    // function can work while the other gives E_NOTIMPL.
    if (!l->create_device_and_swap_chain || !l->create_device)
      ZV_LOGW("load create_device_and_swap_chain or create_device failed");
  }
  l->create_dxgi_factory1 = zv_load_symbol(l->dxgi_module, "CreateDXGIFactory1");
  if (!l->create_dxgi_factory1) ZV_LOGW("load create_dxgi_factory1 failed");
  return l;
}

zv_d3d_loader* zv_d3d_loder_init(void) { return zv_d3d_loader_init_from(zv_sdk_module_dir()); }

int zv_d3d_loader_uninit(zv_d3d_loader* loader) {
  if (!loader) return ZV_OK;
  // The stored function pointers lead into these modules, as does the code behind any device or
  // factory they created, so release those objects before this call.
  if (loader->d3d11_module) zv_unload_library(loader->d3d11_module);
  if (loader->dxgi_module) zv_unload_library(loader->dxgi_module);
  zv_free(loader);
  return ZV_OK;
}

HRESULT zv_d3d_create_dxgi_factory1(zv_d3d_loader* loader, const IID& iid, void** factory) {
  if (!loader || !loader->create_dxgi_factory1) return E_NOTIMPL;
  // The entry point is stored untyped and gets its real signature only here.
  return reinterpret_cast<PFN_CREATE_DXGI_FACTORY1>(loader->create_dxgi_factory1)(iid, factory);
}

HRESULT zv_d3d11_create_device(zv_d3d_loader* loader, IDXGIAdapter* adapter,
                               D3D_DRIVER_TYPE driver, HMODULE software, UINT flags,
                               const D3D_FEATURE_LEVEL* levels, UINT level_count,
                               UINT sdk_version, ID3D11Device** device,
                               D3D_FEATURE_LEVEL* level, ID3D11DeviceContext** context) {
  if (!loader || !loader->create_device) return E_NOTIMPL;
  return loader->create_device(adapter, driver, software, flags, levels, level_count,
                               sdk_version, device, level, context);
}

HRESULT zv_d3d11_create_device_and_swap_chain(
    zv_d3d_loader* loader, IDXGIAdapter* adapter, D3D_DRIVER_TYPE driver, HMODULE software,
    UINT flags, const D3D_FEATURE_LEVEL* levels, UINT level_count, UINT sdk_version,
    const void* swap_chain_desc, void** swap_chain, ID3D11Device** device,
    D3D_FEATURE_LEVEL* level, ID3D11DeviceContext** context) {
  if (!loader || !loader->create_device_and_swap_chain) return E_NOTIMPL;
  return loader->create_device_and_swap_chain(adapter, driver, software, flags, levels,
                                              level_count, sdk_version, swap_chain_desc,
                                              swap_chain, device, level, context);
}
