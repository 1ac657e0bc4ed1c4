// The Direct3D 11 and DXGI runtimes, loaded at run time so that the library never fails to
// load for want of them. Every call goes through the loader; a missing runtime or entry
// point gives E_NOTIMPL (0x80004001) instead.
//
// The runtimes are loaded by absolute path from this library's directory ("d3d11.so",
// "dxgi.so"), never through the search path, so an unrelated library of that name cannot
// be picked up. Owned by the device context that made it.
#ifndef ZV_D3D_LOADER_H
#define ZV_D3D_LOADER_H

#include "platform/d3d11/zvd3d11.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zv_d3d_loader {
  void* d3d11_module;  // null when it did not load
  void* dxgi_module;
  PFN_D3D11_CREATE_DEVICE_AND_SWAP_CHAIN create_device_and_swap_chain;
  PFN_D3D11_CREATE_DEVICE create_device;
  void* create_dxgi_factory1;  // PFN_CREATE_DXGI_FACTORY1
} zv_d3d_loader;

// Null only when the record cannot be allocated; what failed to load stays null (logged).
zv_d3d_loader* zv_d3d_loder_init(void);
// The same, loading from the given directory in place of this library's.
zv_d3d_loader* zv_d3d_loader_init_from(const char* dir);
int zv_d3d_loader_uninit(zv_d3d_loader* loader);  // null accepted; 0

HRESULT zv_d3d11_create_device(zv_d3d_loader* loader, IDXGIAdapter* adapter,
                               D3D_DRIVER_TYPE driver, HMODULE software, UINT flags,
                               const D3D_FEATURE_LEVEL* levels, UINT level_count,
                               UINT sdk_version, ID3D11Device** device,
                               D3D_FEATURE_LEVEL* level, ID3D11DeviceContext** context);
HRESULT zv_d3d11_create_device_and_swap_chain(
    zv_d3d_loader* loader, IDXGIAdapter* adapter, D3D_DRIVER_TYPE driver, HMODULE software,
    UINT flags, const D3D_FEATURE_LEVEL* levels, UINT level_count, UINT sdk_version,
    const void* swap_chain_desc, void** swap_chain, ID3D11Device** device,
    D3D_FEATURE_LEVEL* level, ID3D11DeviceContext** context);

#ifdef __cplusplus
}
HRESULT zv_d3d_create_dxgi_factory1(zv_d3d_loader* loader, const IID& iid, void** factory);
#endif

#endif
