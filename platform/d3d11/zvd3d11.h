// The Direct3D 11 / DXGI subset the library calls, as abstract interfaces, and the test
// controls of the CPU-backed stand-in that implements them (libzvd3d11.so, reached at run
// time as "d3d11" and "dxgi" next to the library). Only the methods the library calls exist.
// Numbers of formats, usages, flags and map types are those of the real runtime.
#ifndef ZVD3D11_H
#define ZVD3D11_H

#include <stddef.h>
#include <stdint.h>

typedef int32_t HRESULT;
typedef void* HANDLE;
typedef void* HMODULE;
typedef uint32_t UINT;

// Failure codes have the top bit set, which makes them negative as a signed HRESULT. S_OK is zero,
// so tests such as if (HRESULT f = ...) take any nonzero code as a reason to return.
#define S_OK ((HRESULT)0)
#define E_NOTIMPL ((HRESULT)0x80004001u)
#define E_NOINTERFACE ((HRESULT)0x80004002u)
#define E_INVALIDARG ((HRESULT)0x80070057u)
#define E_OUTOFMEMORY ((HRESULT)0x8007000Eu)
#define DXGI_ERROR_NOT_FOUND ((HRESULT)0x887A0002u)

// 4 + 2 + 2 + 8 bytes, 16 in all with no padding.
typedef struct GUID {
  uint32_t data1;
  uint16_t data2, data3;
  uint8_t data4[8];
} GUID;
typedef GUID IID;

#ifdef __cplusplus
inline bool operator==(const GUID& a, const GUID& b) {
  return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
         *reinterpret_cast<const uint64_t*>(a.data4) == *reinterpret_cast<const uint64_t*>(b.data4);
}
// Interface ids of this subset (the stand-in's own numbers).
inline constexpr IID IID_IDXGIFactory1 = {0x7a6d0001, 0x5a56, 0x4433, {0, 0, 0, 0, 0, 0, 0, 1}};
// These ids differ in data1 and in the last byte of data4 and share the rest. QueryInterface tells
// interfaces apart by value alone, so a new one needs an id not used here.
inline constexpr IID IID_IDXGIDevice = {0x7a6d0002, 0x5a56, 0x4433, {0, 0, 0, 0, 0, 0, 0, 2}};
inline constexpr IID IID_IDXGIResource = {0x7a6d0003, 0x5a56, 0x4433, {0, 0, 0, 0, 0, 0, 0, 3}};
inline constexpr IID IID_ID3D11Texture2D = {0x7a6d0004, 0x5a56, 0x4433, {0, 0, 0, 0, 0, 0, 0, 4}};
inline constexpr IID IID_IUnknown = {0x7a6d0000, 0x5a56, 0x4433, {0, 0, 0, 0, 0, 0, 0, 0}};
#endif

// Names an adapter. The device keeps this value and passes it on through IDXGIDevice::GetAdapter,
// which is how a caller learns what adapter a device belongs to.
typedef struct LUID {
  uint32_t LowPart;
  int32_t HighPart;
} LUID;

// NV12 is one texture with two planes: 8-bit luma at full size, then interleaved chroma pairs at
// half width and half height. Shaders read the first through an R8 view and the second through an
// R8G8 view.
enum {
  DXGI_FORMAT_UNKNOWN = 0,
  DXGI_FORMAT_R8G8_UNORM = 49,
  DXGI_FORMAT_R8_UNORM = 61,
  DXGI_FORMAT_B8G8R8A8_UNORM = 87,
  DXGI_FORMAT_NV12 = 103,
};
// Usage decides what Map accepts: textures must be STAGING and buffers DYNAMIC.
enum { D3D11_USAGE_DEFAULT = 0, D3D11_USAGE_IMMUTABLE = 1, D3D11_USAGE_DYNAMIC = 2, D3D11_USAGE_STAGING = 3 };
enum { D3D11_BIND_SHADER_RESOURCE = 0x8, D3D11_BIND_RENDER_TARGET = 0x20 };
// Separate bits that can be combined. A texture to be mapped for reading and writing needs both,
// 0x30000.
enum { D3D11_CPU_ACCESS_WRITE = 0x10000, D3D11_CPU_ACCESS_READ = 0x20000 };
enum { D3D11_RESOURCE_MISC_SHARED = 0x2 };
// The first three are for staging textures, WRITE_DISCARD for dynamic buffers. Map refuses the
// other combinations.
enum { D3D11_MAP_READ = 1, D3D11_MAP_WRITE = 2, D3D11_MAP_READ_WRITE = 3, D3D11_MAP_WRITE_DISCARD = 4 };
enum { D3D11_SRV_DIMENSION_TEXTURE2D = 4, D3D11_RTV_DIMENSION_TEXTURE2D = 4 };
enum { D3D11_BIND_VERTEX_BUFFER = 0x1, D3D11_BIND_CONSTANT_BUFFER = 0x4 };
// Element formats of the quad's vertices: 12 bytes of position, 8 of texture coordinates and 4 of
// colour add up to the stride of 24.
enum { DXGI_FORMAT_R32G32B32_FLOAT = 6, DXGI_FORMAT_R32G32_FLOAT = 16, DXGI_FORMAT_R8G8B8A8_UNORM = 28 };
enum { D3D11_FILTER_ANISOTROPIC = 0x55, D3D11_TEXTURE_ADDRESS_CLAMP = 3 };
enum { D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP = 5 };
enum { D3D11_INPUT_PER_VERTEX_DATA = 0 };
// As an AlignedByteOffset this means directly after the previous element. CreateInputLayout wants
// a plain 0 for the first element, so it can stand only in the later ones.
#define D3D11_APPEND_ALIGNED_ELEMENT 0xffffffffu
// Shader bytecode of the stand-in: this magic, then a u32 shader id (0 the vertex shader,
// 1-10 the pixel shaders).
#define ZVD3D_SHADER_MAGIC "ZVSHDR01"
// The values count up from 1 and are the ids carried in the bytecode, so order matters: a name
// inserted in the middle renumbers those after it. ZVD3D_PS_NV12_TO_RGB comes out as 10.
enum {
  ZVD3D_PS_RGB_COPY = 1, ZVD3D_PS_RGB_TO_PLANE, ZVD3D_PS_RGB_TO_UV, ZVD3D_PS_RGB_TO_VU,
  ZVD3D_PS_COPY_R, ZVD3D_PS_COPY_RG, ZVD3D_PS_SWAP_RG, ZVD3D_PS_U_FROM_UV, ZVD3D_PS_V_FROM_UV,
  ZVD3D_PS_NV12_TO_RGB
};
enum { D3D_DRIVER_TYPE_UNKNOWN = 0, D3D_DRIVER_TYPE_HARDWARE = 1 };
enum { D3D11_CREATE_DEVICE_BGRA_SUPPORT = 0x20 };
// Higher numbers are higher levels. D3D11CreateDevice takes the first entry of the caller's list,
// so the preferred level belongs in front.
enum { D3D_FEATURE_LEVEL_10_0 = 0xa000, D3D_FEATURE_LEVEL_10_1 = 0xa100, D3D_FEATURE_LEVEL_11_0 = 0xb000 };
// D3D11CreateDevice answers E_INVALIDARG to any other value.
#define D3D11_SDK_VERSION 7
typedef int D3D_DRIVER_TYPE;
typedef int D3D_FEATURE_LEVEL;

// Shorter than the real runtime's structure of this name, so the two cannot be exchanged in
// memory.
typedef struct DXGI_ADAPTER_DESC {
  uint32_t VendorId;
  uint32_t DeviceId;
  LUID AdapterLuid;
} DXGI_ADAPTER_DESC;

typedef struct D3D11_TEXTURE2D_DESC {
  UINT Width, Height, MipLevels, ArraySize;
  UINT Format;
  struct {
    UINT Count, Quality;
  } SampleDesc;
  UINT Usage, BindFlags, CPUAccessFlags, MiscFlags;
} D3D11_TEXTURE2D_DESC;

typedef struct D3D11_SUBRESOURCE_DATA {
  const void* pSysMem;
  // SysMemPitch is the distance in bytes from one source row to the next and may exceed the row's
  // own length. It counts for textures only, and the slice pitch is not read.
  UINT SysMemPitch, SysMemSlicePitch;
} D3D11_SUBRESOURCE_DATA;

typedef struct D3D11_MAPPED_SUBRESOURCE {
  void* pData;
  // Step between texture rows by RowPitch, not by width times pixel size, since rows may be
  // padded. DepthPitch is the size of the whole storage; for a buffer both fields hold its size.
  UINT RowPitch, DepthPitch;
} D3D11_MAPPED_SUBRESOURCE;

typedef struct D3D11_SHADER_RESOURCE_VIEW_DESC {
  UINT Format;
  UINT ViewDimension;
  // Accepted without a check, as textures here have a single level.
  struct {
    UINT MostDetailedMip, MipLevels;
  } Texture2D;
} D3D11_SHADER_RESOURCE_VIEW_DESC;

typedef struct D3D11_RENDER_TARGET_VIEW_DESC {
  UINT Format;
  UINT ViewDimension;
  struct {
    UINT MipSlice;
  } Texture2D;
} D3D11_RENDER_TARGET_VIEW_DESC;

typedef struct D3D11_BUFFER_DESC {
  UINT ByteWidth, Usage, BindFlags, CPUAccessFlags, MiscFlags, StructureByteStride;
} D3D11_BUFFER_DESC;

typedef struct D3D11_SAMPLER_DESC {
  UINT Filter, AddressU, AddressV, AddressW;
  float MipLODBias;
  UINT MaxAnisotropy, ComparisonFunc;
  float BorderColor[4];
  float MinLOD, MaxLOD;
} D3D11_SAMPLER_DESC;

typedef struct D3D11_INPUT_ELEMENT_DESC {
  const char* SemanticName;
  // CreateInputLayout compares names and formats, and the offset of the first element. The index,
  // slot, class and step rate are not examined.
  UINT SemanticIndex, Format, InputSlot, AlignedByteOffset, InputSlotClass, InstanceDataStepRate;
} D3D11_INPUT_ELEMENT_DESC;

// In target pixels, with y running down. Draw flips y when it converts to clip space, and the
// depth range has no effect there.
typedef struct D3D11_VIEWPORT {
  float TopLeftX, TopLeftY, Width, Height, MinDepth, MaxDepth;
} D3D11_VIEWPORT;

#ifdef __cplusplus
// Ownership follows COM: an interface returned through an out parameter brings a reference, and
// the holder ends it with Release.
struct IUnknown {
  virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  // Protected and not virtual, so deleting through an interface pointer does not compile. Release
  // is the way to let go of an object.
  ~IUnknown() = default;
};
struct IDXGIAdapter : IUnknown {
  virtual HRESULT GetDesc(DXGI_ADAPTER_DESC* desc) = 0;
};
struct IDXGIFactory1 : IUnknown {
  virtual HRESULT EnumAdapters(UINT index, IDXGIAdapter** out) = 0;
};
struct IDXGIDevice : IUnknown {
  virtual HRESULT GetAdapter(IDXGIAdapter** out) = 0;
};
struct IDXGIResource : IUnknown {
  // Yields the handle that OpenSharedResource takes, for textures created with
  // D3D11_RESOURCE_MISC_SHARED.
  virtual HRESULT GetSharedHandle(HANDLE* out) = 0;
};
struct ID3D11Resource : IUnknown {};
struct ID3D11Texture2D : ID3D11Resource {
  virtual void GetDesc(D3D11_TEXTURE2D_DESC* desc) = 0;
};
struct ID3D11ShaderResourceView : IUnknown {
  virtual void GetResource(ID3D11Resource** out) = 0;
  virtual void GetDesc(D3D11_SHADER_RESOURCE_VIEW_DESC* desc) = 0;
};
struct ID3D11Buffer : ID3D11Resource {};
struct ID3D11RenderTargetView : IUnknown {};
struct ID3D11DepthStencilView : IUnknown {};
struct ID3D11VertexShader : IUnknown {};
struct ID3D11PixelShader : IUnknown {};
struct ID3D11InputLayout : IUnknown {};
struct ID3D11SamplerState : IUnknown {};
struct ID3D11ClassInstance;
struct ID3D11ClassLinkage;
// What the setters bind stays in force until replaced, and Draw reads it all together. Draw and
// CopyResource return nothing, so a call that did no work has to be noticed through the counters
// or stderr.
struct ID3D11DeviceContext : IUnknown {
  virtual void CopyResource(ID3D11Resource* dst, ID3D11Resource* src) = 0;
  virtual HRESULT Map(ID3D11Resource* res, UINT sub, UINT type, UINT flags,
                      D3D11_MAPPED_SUBRESOURCE* out) = 0;
  // Must follow a successful Map before the resource can be mapped again. A texture still mapped
  // is also refused by CopyResource.
  virtual void Unmap(ID3D11Resource* res, UINT sub) = 0;
  virtual void ClearRenderTargetView(ID3D11RenderTargetView* rtv, const float color[4]) = 0;
  virtual void OMSetRenderTargets(UINT n, ID3D11RenderTargetView* const* rtvs,
                                  ID3D11DepthStencilView* dsv) = 0;
  virtual void RSSetViewports(UINT n, const D3D11_VIEWPORT* vps) = 0;
  virtual void VSSetShader(ID3D11VertexShader* vs, ID3D11ClassInstance* const* ci, UINT n) = 0;
  virtual void PSSetShader(ID3D11PixelShader* ps, ID3D11ClassInstance* const* ci, UINT n) = 0;
  virtual void VSSetConstantBuffers(UINT slot, UINT n, ID3D11Buffer* const* bufs) = 0;
  virtual void PSSetConstantBuffers(UINT slot, UINT n, ID3D11Buffer* const* bufs) = 0;
  virtual void PSSetShaderResources(UINT slot, UINT n, ID3D11ShaderResourceView* const* srvs) = 0;
  virtual void PSSetSamplers(UINT slot, UINT n, ID3D11SamplerState* const* samplers) = 0;
  virtual void IASetVertexBuffers(UINT slot, UINT n, ID3D11Buffer* const* bufs,
                                  const UINT* strides, const UINT* offsets) = 0;
  virtual void IASetInputLayout(ID3D11InputLayout* layout) = 0;
  virtual void IASetPrimitiveTopology(UINT topology) = 0;
  virtual void Draw(UINT count, UINT start) = 0;
};
struct ID3D11Device : IUnknown {
  virtual HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc,
                                  const D3D11_SUBRESOURCE_DATA* init, ID3D11Texture2D** out) = 0;
  virtual HRESULT CreateShaderResourceView(ID3D11Resource* res,
                                           const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                           ID3D11ShaderResourceView** out) = 0;
  virtual HRESULT OpenSharedResource(HANDLE handle, const IID& iid, void** out) = 0;
  virtual void GetImmediateContext(ID3D11DeviceContext** out) = 0;
  virtual HRESULT CreateRenderTargetView(ID3D11Resource* res,
                                         const D3D11_RENDER_TARGET_VIEW_DESC* desc,
                                         ID3D11RenderTargetView** out) = 0;
  virtual HRESULT CreateBuffer(const D3D11_BUFFER_DESC* desc, const D3D11_SUBRESOURCE_DATA* init,
                               ID3D11Buffer** out) = 0;
  virtual HRESULT CreateVertexShader(const void* code, size_t size, ID3D11ClassLinkage* link,
                                     ID3D11VertexShader** out) = 0;
  virtual HRESULT CreatePixelShader(const void* code, size_t size, ID3D11ClassLinkage* link,
                                    ID3D11PixelShader** out) = 0;
  virtual HRESULT CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC* elements, UINT n,
                                    const void* code, size_t size, ID3D11InputLayout** out) = 0;
  virtual HRESULT CreateSamplerState(const D3D11_SAMPLER_DESC* desc, ID3D11SamplerState** out) = 0;
};
#else
// C code can pass these pointers along but cannot call through them.
typedef struct IDXGIAdapter IDXGIAdapter;
typedef struct ID3D11Device ID3D11Device;
typedef struct ID3D11DeviceContext ID3D11DeviceContext;
#endif

// Entry points as the loader finds them.
typedef HRESULT (*PFN_D3D11_CREATE_DEVICE)(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driver,
                                           HMODULE software, UINT flags,
                                           const D3D_FEATURE_LEVEL* levels, UINT level_count,
                                           UINT sdk_version, ID3D11Device** device,
                                           D3D_FEATURE_LEVEL* level,
                                           ID3D11DeviceContext** context);
typedef HRESULT (*PFN_D3D11_CREATE_DEVICE_AND_SWAP_CHAIN)(
    IDXGIAdapter* adapter, D3D_DRIVER_TYPE driver, HMODULE software, UINT flags,
    const D3D_FEATURE_LEVEL* levels, UINT level_count, UINT sdk_version,
    const void* swap_chain_desc, void** swap_chain, ID3D11Device** device,
    D3D_FEATURE_LEVEL* level, ID3D11DeviceContext** context);
#ifdef __cplusplus
// For C++ only, since the id is passed by reference.
typedef HRESULT (*PFN_CREATE_DXGI_FACTORY1)(const IID& iid, void** factory);
#endif

// ---- test controls of the stand-in (looked up with dlsym) ----
typedef struct zvd3d_stats_t {
  // Goes down again as objects are destroyed, so comparing it before and after a piece of work
  // shows leaked references. The other figures only grow.
  long live_objects;  // every interface object not yet destroyed
  long textures_created;
  long views_created;
  long maps;
  long copies;
  long copies_refused;  // CopyResource between mismatched resources: a silent no-op
  long shared_opened;
  long draws;
  long objects_created;  // every Create* call that succeeded
} zvd3d_stats_t;
// The next `count` calls of the method (e.g. "CreateTexture2D") return hr.
typedef void (*zvd3d_fail_next_fn)(const char* method, HRESULT hr, int count);
typedef void (*zvd3d_get_stats_fn)(zvd3d_stats_t* out);
// Replaces the adapter list (default: one adapter, LUID {0x00010001, 0}); n 0 restores it.
typedef void (*zvd3d_set_adapters_fn)(const LUID* luids, int n);

#endif
