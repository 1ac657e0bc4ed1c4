// CPU-backed stand-in for the Direct3D 11 / DXGI subset in zvd3d11.h: textures live in
// system memory (or, when shared, in owner-only POSIX shared memory that another process
// can open by handle), staging textures are mapped directly, and copies are row by row.
// Validation follows the real runtime closely enough that the library's error paths are
// reached the same way.
#include "platform/d3d11/zvd3d11.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#define ZVD3D_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct stats_counters {
  std::atomic<long> live{0}, textures{0}, views{0}, maps{0}, copies{0}, refused{0}, opened{0},
      draws{0}, created{0};
} g_stats;

std::mutex g_mu;  // guards the fail table and the adapter list
std::map<std::string, std::pair<HRESULT, int>> g_fail;
std::vector<LUID> g_adapters;
bool g_adapters_set = false;

HRESULT injected(const char* method) {
  std::lock_guard<std::mutex> g(g_mu);
  auto it = g_fail.find(method);
  if (it == g_fail.end() || it->second.second <= 0) return S_OK;
  it->second.second--;
  return it->second.first;
}

// The adapters: the control's list, else ZVD3D_ADAPTERS ("low:high,..."), else one.
std::vector<LUID> adapters() {
  std::lock_guard<std::mutex> g(g_mu);
  if (g_adapters_set) return g_adapters;
  std::vector<LUID> out;
  if (const char* env = getenv("ZVD3D_ADAPTERS")) {
    std::string s = env;
    size_t pos = 0;
    while (pos < s.size()) {
      size_t end = s.find(',', pos);
      if (end == std::string::npos) end = s.size();
      std::string item = s.substr(pos, end - pos);
      size_t colon = item.find(':');
      if (colon != std::string::npos) {
        LUID l;
        l.LowPart = static_cast<uint32_t>(strtoul(item.c_str(), nullptr, 0));
        l.HighPart = static_cast<int32_t>(strtol(item.c_str() + colon + 1, nullptr, 0));
        out.push_back(l);
      }
      pos = end + 1;
    }
  }
  if (out.empty()) out.push_back(LUID{0x00010001u, 0});
  return out;
}


// Reference counting and the live-object count shared by every object.
template <class I>
struct object : I {
  std::atomic<uint32_t> refs{1};
  object() { g_stats.live.fetch_add(1); }
  virtual ~object() { g_stats.live.fetch_sub(1); }
  uint32_t AddRef() override { return refs.fetch_add(1) + 1; }
  uint32_t Release() override {
    const uint32_t left = refs.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
  }
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (iid == IID_IUnknown) {
      AddRef();
      *out = static_cast<IUnknown*>(this);
      return S_OK;
    }
    return query(iid, out);
  }
  virtual HRESULT query(const IID&, void**) { return E_NOINTERFACE; }
};

struct adapter final : object<IDXGIAdapter> {
  LUID luid;
  explicit adapter(LUID l) : luid(l) {}
  HRESULT GetDesc(DXGI_ADAPTER_DESC* d) override {
    if (!d) return E_INVALIDARG;
    if (HRESULT f = injected("GetDesc")) return f;
    memset(d, 0, sizeof(*d));
    d->VendorId = 0x5a56;
    d->AdapterLuid = luid;
    return S_OK;
  }
};

struct factory final : object<IDXGIFactory1> {
  std::vector<LUID> list = adapters();
  HRESULT EnumAdapters(UINT index, IDXGIAdapter** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (index >= list.size()) return DXGI_ERROR_NOT_FOUND;
    *out = new adapter(list[index]);
    return S_OK;
  }
};

uint32_t bytes_per_pixel(UINT format) {
  switch (format) {
    case DXGI_FORMAT_B8G8R8A8_UNORM: return 4;
    case DXGI_FORMAT_R8G8_UNORM: return 2;
    case DXGI_FORMAT_R8_UNORM:
    case DXGI_FORMAT_NV12: return 1;
    default: return 0;
  }
}

// Rows padded to 256 bytes, wider than the picture, so callers must honour RowPitch.
uint32_t row_pitch_of(UINT format, UINT width) {
  return (width * bytes_per_pixel(format) + 255u) & ~255u;
}

// Layout of a texture's storage: plane 0, then for NV12 the UV plane at pitch x height.
struct layout {
  uint32_t row_pitch = 0;
  uint64_t plane1_offset = 0;
  uint64_t total = 0;
};

bool make_layout(UINT format, UINT width, UINT height, layout* l) {
  if (!bytes_per_pixel(format) || width < 1 || height < 1 || width > 16384 || height > 16384)
    return false;
  if (format == DXGI_FORMAT_NV12 && ((width & 1) || (height & 1))) return false;
  l->row_pitch = row_pitch_of(format, width);
  l->plane1_offset = static_cast<uint64_t>(l->row_pitch) * height;
  l->total = l->plane1_offset + (format == DXGI_FORMAT_NV12 ? l->plane1_offset / 2 : 0);
  return true;
}

constexpr uint32_t kShmMagic = 0x5a564431;  // "ZVD1"

// Header at the start of a shared texture's memory object.
struct shm_header {
  uint32_t magic;
  uint32_t width;
  uint32_t height;
  uint32_t format;
  uint32_t row_pitch;
  uint32_t reserved;
  uint64_t plane1_offset;
  uint64_t total;
};

std::string shm_name(uint64_t handle) {
  char buf[64];
  snprintf(buf, sizeof buf, "/zvd3d-%u-%llx", static_cast<unsigned>(getuid()),
           static_cast<unsigned long long>(handle));
  return buf;
}

std::atomic<uint32_t> g_handle_counter{0};

struct texture;

struct dxgi_resource final : object<IDXGIResource> {
  texture* tex;  // one reference
  explicit dxgi_resource(texture* t);
  ~dxgi_resource() override;
  HRESULT GetSharedHandle(HANDLE* out) override;
  HRESULT query(const IID& iid, void** out) override;
};

struct texture final : object<ID3D11Texture2D> {
  D3D11_TEXTURE2D_DESC desc{};
  layout lay;
  uint8_t* data = nullptr;
  std::vector<uint8_t> local;
  void* map_base = nullptr;  // shared: the whole mapping (header first)
  size_t map_size = 0;
  uint64_t handle = 0;
  bool creator = false;  // unlinks the name when it goes
  std::atomic<bool> mapped{false};

  ~texture() override {
    if (map_base) munmap(map_base, map_size);
    if (creator) shm_unlink(shm_name(handle).c_str());
  }
  void GetDesc(D3D11_TEXTURE2D_DESC* d) override {
    if (d) *d = desc;
  }
  HRESULT query(const IID& iid, void** out) override {
    if (iid == IID_ID3D11Texture2D) {
      AddRef();
      *out = static_cast<ID3D11Texture2D*>(this);
      return S_OK;
    }
    if (iid == IID_IDXGIResource) {
      *out = static_cast<IDXGIResource*>(new dxgi_resource(this));
      return S_OK;
    }
    return E_NOINTERFACE;
  }
};

dxgi_resource::dxgi_resource(texture* t) : tex(t) { tex->AddRef(); }
dxgi_resource::~dxgi_resource() { tex->Release(); }
HRESULT dxgi_resource::GetSharedHandle(HANDLE* out) {
  if (!out) return E_INVALIDARG;
  *out = reinterpret_cast<HANDLE>(tex->handle);
  return tex->handle ? S_OK : E_INVALIDARG;
}
HRESULT dxgi_resource::query(const IID& iid, void** out) { return tex->QueryInterface(iid, out); }

texture* as_texture(ID3D11Resource* r) { return dynamic_cast<texture*>(r); }

struct buffer_obj final : object<ID3D11Buffer> {
  D3D11_BUFFER_DESC desc{};
  std::vector<uint8_t> bytes;
  bool mapped = false;
};
buffer_obj* as_buffer(ID3D11Resource* r) { return dynamic_cast<buffer_obj*>(r); }

struct rtv final : object<ID3D11RenderTargetView> {
  texture* tex;
  explicit rtv(texture* t) : tex(t) { tex->AddRef(); }
  ~rtv() override { tex->Release(); }
};

struct shader_vs final : object<ID3D11VertexShader> {};
struct shader_ps final : object<ID3D11PixelShader> {
  uint32_t id;
  explicit shader_ps(uint32_t i) : id(i) {}
};
struct input_layout final : object<ID3D11InputLayout> {};
struct sampler final : object<ID3D11SamplerState> {};

// A shader blob: the magic, then the id. -1 for anything else.
int shader_id(const void* code, size_t size) {
  const size_t m = sizeof(ZVD3D_SHADER_MAGIC) - 1;
  if (!code || size != m + 4 || memcmp(code, ZVD3D_SHADER_MAGIC, m) != 0) return -1;
  uint32_t id;
  memcpy(&id, static_cast<const uint8_t*>(code) + m, 4);
  return id <= ZVD3D_PS_NV12_TO_RGB ? static_cast<int>(id) : -1;
}

template <class T>
void set_ref(T*& slot, T* value) {
  if (value) value->AddRef();
  if (slot) slot->Release();
  slot = value;
}

bool valid_usage(const D3D11_TEXTURE2D_DESC& d) {
  const UINT cpu = d.CPUAccessFlags & ~(UINT)(D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE);
  if (cpu) return false;
  switch (d.Usage) {
    case D3D11_USAGE_DEFAULT: return d.CPUAccessFlags == 0;
    case D3D11_USAGE_DYNAMIC: return d.CPUAccessFlags == D3D11_CPU_ACCESS_WRITE && d.BindFlags;
    case D3D11_USAGE_STAGING:
      return d.BindFlags == 0 && d.CPUAccessFlags != 0 && !(d.MiscFlags & D3D11_RESOURCE_MISC_SHARED);
    default: return false;
  }
}

HRESULT create_shared_storage(texture* t) {
  const uint32_t pid = static_cast<uint32_t>(getpid());
  t->handle = (static_cast<uint64_t>(pid) << 32) | (g_handle_counter.fetch_add(1) + 1);
  const std::string name = shm_name(t->handle);
  const int fd = shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  if (fd < 0) return E_OUTOFMEMORY;
  fchmod(fd, 0600);  // whatever the umask
  t->map_size = sizeof(shm_header) + t->lay.total;
  if (ftruncate(fd, static_cast<off_t>(t->map_size)) != 0) {
    close(fd);
    shm_unlink(name.c_str());
    return E_OUTOFMEMORY;
  }
  void* m = mmap(nullptr, t->map_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (m == MAP_FAILED) {
    shm_unlink(name.c_str());
    return E_OUTOFMEMORY;
  }
  t->map_base = m;
  t->creator = true;
  auto* h = static_cast<shm_header*>(m);
  h->magic = kShmMagic;
  h->width = t->desc.Width;
  h->height = t->desc.Height;
  h->format = t->desc.Format;
  h->row_pitch = t->lay.row_pitch;
  h->plane1_offset = t->lay.plane1_offset;
  h->total = t->lay.total;
  t->data = static_cast<uint8_t*>(m) + sizeof(shm_header);
  return S_OK;
}

// Opens a peer's shared texture; every header field is checked against what its size and
// format imply and against the object's real size, so a lying peer cannot make us read
// past the mapping.
texture* open_shared_storage(uint64_t handle) {
  const int fd = shm_open(shm_name(handle).c_str(), O_RDWR, 0);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_uid != getuid() || (st.st_mode & 077) ||
      st.st_size < static_cast<off_t>(sizeof(shm_header))) {
    close(fd);
    return nullptr;
  }
  shm_header h;
  if (pread(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) {
    close(fd);
    return nullptr;
  }
  layout l;
  if (h.magic != kShmMagic || !make_layout(h.format, h.width, h.height, &l) ||
      l.row_pitch != h.row_pitch || l.plane1_offset != h.plane1_offset || l.total != h.total ||
      static_cast<uint64_t>(st.st_size) < sizeof(shm_header) + l.total) {
    close(fd);
    return nullptr;
  }
  const size_t size = sizeof(shm_header) + l.total;
  void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (m == MAP_FAILED) return nullptr;
  auto* t = new texture();
  t->desc.Width = h.width;
  t->desc.Height = h.height;
  t->desc.MipLevels = 1;
  t->desc.ArraySize = 1;
  t->desc.Format = h.format;
  t->desc.SampleDesc.Count = 1;
  t->desc.Usage = D3D11_USAGE_DEFAULT;
  t->desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
  t->desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED;
  t->lay = l;
  t->map_base = m;
  t->map_size = size;
  t->handle = handle;
  t->data = static_cast<uint8_t*>(m) + sizeof(shm_header);
  return t;
}

struct srv final : object<ID3D11ShaderResourceView> {
  texture* tex;  // one reference, as a real view holds its resource
  D3D11_SHADER_RESOURCE_VIEW_DESC desc;
  srv(texture* t, const D3D11_SHADER_RESOURCE_VIEW_DESC& d) : tex(t), desc(d) { tex->AddRef(); }
  ~srv() override { tex->Release(); }
  void GetResource(ID3D11Resource** out) override {
    if (!out) return;
    tex->AddRef();
    *out = tex;
  }
  void GetDesc(D3D11_SHADER_RESOURCE_VIEW_DESC* d) override {
    if (d) *d = desc;
  }
};

struct float4 {
  float v[4];
};

float unorm(uint8_t b) { return b / 255.0f; }
uint8_t to_unorm(float f) {
  f = f < 0 ? 0 : (f > 1 ? 1 : f);
  return static_cast<uint8_t>(f * 255.0f + 0.5f);
}

// One texel of a view's plane as float4 (missing channels 0, alpha 1).
float4 texel(const srv* view, int x, int y) {
  const texture* t = view->tex;
  float4 o = {{0, 0, 0, 1}};
  if (view->desc.Format == DXGI_FORMAT_R8G8_UNORM && t->desc.Format == DXGI_FORMAT_NV12) {
    const uint8_t* p = t->data + t->lay.plane1_offset + static_cast<size_t>(y) * t->lay.row_pitch + x * 2;
    o.v[0] = unorm(p[0]);
    o.v[1] = unorm(p[1]);
  } else if (t->desc.Format == DXGI_FORMAT_B8G8R8A8_UNORM) {
    const uint8_t* p = t->data + static_cast<size_t>(y) * t->lay.row_pitch + x * 4;
    o.v[0] = unorm(p[2]);
    o.v[1] = unorm(p[1]);
    o.v[2] = unorm(p[0]);
    o.v[3] = unorm(p[3]);
  } else if (t->desc.Format == DXGI_FORMAT_R8G8_UNORM) {
    const uint8_t* p = t->data + static_cast<size_t>(y) * t->lay.row_pitch + x * 2;
    o.v[0] = unorm(p[0]);
    o.v[1] = unorm(p[1]);
  } else {  // R8, or the Y plane of NV12
    o.v[0] = unorm(t->data[static_cast<size_t>(y) * t->lay.row_pitch + x]);
  }
  return o;
}

void plane_size(const srv* view, int* w, int* h) {
  const texture* t = view->tex;
  const bool uv = view->desc.Format == DXGI_FORMAT_R8G8_UNORM && t->desc.Format == DXGI_FORMAT_NV12;
  *w = static_cast<int>(uv ? t->desc.Width / 2 : t->desc.Width);
  *h = static_cast<int>(uv ? t->desc.Height / 2 : t->desc.Height);
}

// Bilinear with clamp on mip 0 (the anisotropic sampler with MaxLOD 0 reduces to this).
float4 sample(const srv* view, float u, float v) {
  int w, h;
  plane_size(view, &w, &h);
  const float fx = u * w - 0.5f, fy = v * h - 0.5f;
  int x0 = static_cast<int>(std::floor(fx)), y0 = static_cast<int>(std::floor(fy));
  const float ax = fx - x0, ay = fy - y0;
  auto cl = [](int a, int n) { return a < 0 ? 0 : (a >= n ? n - 1 : a); };
  const float4 a = texel(view, cl(x0, w), cl(y0, h)), b = texel(view, cl(x0 + 1, w), cl(y0, h));
  const float4 c = texel(view, cl(x0, w), cl(y0 + 1, h)), d = texel(view, cl(x0 + 1, w), cl(y0 + 1, h));
  float4 o;
  for (int i = 0; i < 4; ++i)
    o.v[i] = (a.v[i] * (1 - ax) + b.v[i] * ax) * (1 - ay) + (c.v[i] * (1 - ax) + d.v[i] * ax) * ay;
  return o;
}

float dot3(const float* row, const float* x) { return row[0] * x[0] + row[1] * x[1] + row[2] * x[2]; }

// The ten pixel shaders. cb: the colour rows (color_vec0..2), t: the bound views.
float4 run_ps(uint32_t id, const float* cb, srv* const* t, float u, float v) {
  float4 o = {{0, 0, 0, 0}};
  switch (id) {
    case ZVD3D_PS_RGB_COPY: {
      const float4 s = sample(t[0], u, v);
      o = {{s.v[0], s.v[1], s.v[2], 1}};
      break;
    }
    case ZVD3D_PS_RGB_TO_PLANE: {
      const float4 s = sample(t[0], u, v);
      o.v[0] = dot3(cb, s.v) + cb[3];
      break;
    }
    case ZVD3D_PS_RGB_TO_UV:
    case ZVD3D_PS_RGB_TO_VU: {
      const float4 s = sample(t[0], u, v);
      const float a = dot3(cb, s.v) + cb[3], b = dot3(cb + 4, s.v) + cb[7];
      o.v[0] = id == ZVD3D_PS_RGB_TO_UV ? a : b;
      o.v[1] = id == ZVD3D_PS_RGB_TO_UV ? b : a;
      break;
    }
    case ZVD3D_PS_COPY_R:
    case ZVD3D_PS_U_FROM_UV: o.v[0] = sample(t[0], u, v).v[0]; break;
    case ZVD3D_PS_V_FROM_UV: o.v[0] = sample(t[0], u, v).v[1]; break;
    case ZVD3D_PS_COPY_RG: {
      const float4 s = sample(t[0], u, v);
      o.v[0] = s.v[0];
      o.v[1] = s.v[1];
      break;
    }
    case ZVD3D_PS_SWAP_RG: {
      const float4 s = sample(t[0], u, v);
      o.v[0] = s.v[1];
      o.v[1] = s.v[0];
      break;
    }
    case ZVD3D_PS_NV12_TO_RGB: {
      const float yuv[3] = {sample(t[0], u, v).v[0] + cb[3], sample(t[1], u, v).v[0] + cb[7],
                            sample(t[1], u, v).v[1] + cb[11]};
      o = {{dot3(cb, yuv), dot3(cb + 4, yuv), dot3(cb + 8, yuv), 1}};
      break;
    }
    default: break;
  }
  return o;
}

void store(texture* t, int x, int y, const float4& c) {
  uint8_t* row = t->data + static_cast<size_t>(y) * t->lay.row_pitch;
  switch (t->desc.Format) {
    case DXGI_FORMAT_B8G8R8A8_UNORM:
      row[x * 4 + 0] = to_unorm(c.v[2]);
      row[x * 4 + 1] = to_unorm(c.v[1]);
      row[x * 4 + 2] = to_unorm(c.v[0]);
      row[x * 4 + 3] = to_unorm(c.v[3]);
      break;
    case DXGI_FORMAT_R8G8_UNORM:
      row[x * 2 + 0] = to_unorm(c.v[0]);
      row[x * 2 + 1] = to_unorm(c.v[1]);
      break;
    case DXGI_FORMAT_R8_UNORM: row[x] = to_unorm(c.v[0]); break;
    default: break;
  }
}

struct device_context final : object<ID3D11DeviceContext> {
  rtv* target = nullptr;
  D3D11_VIEWPORT viewport{};
  shader_vs* vs = nullptr;
  shader_ps* ps = nullptr;
  buffer_obj* vs_cb = nullptr;
  buffer_obj* ps_cb = nullptr;
  srv* inputs[2] = {nullptr, nullptr};
  sampler* samp = nullptr;
  buffer_obj* vb = nullptr;
  UINT stride = 0, offset = 0;
  input_layout* layout = nullptr;
  UINT topology = 0;

  ~device_context() override {
    set_ref(target, static_cast<rtv*>(nullptr));
    set_ref(vs, static_cast<shader_vs*>(nullptr));
    set_ref(ps, static_cast<shader_ps*>(nullptr));
    set_ref(vs_cb, static_cast<buffer_obj*>(nullptr));
    set_ref(ps_cb, static_cast<buffer_obj*>(nullptr));
    for (auto*& i : inputs) set_ref(i, static_cast<srv*>(nullptr));
    set_ref(samp, static_cast<sampler*>(nullptr));
    set_ref(vb, static_cast<buffer_obj*>(nullptr));
    set_ref(layout, static_cast<input_layout*>(nullptr));
  }
  void ClearRenderTargetView(ID3D11RenderTargetView* view, const float color[4]) override {
    if (!view || !color) return;
    texture* t = static_cast<rtv*>(view)->tex;
    const float4 c = {{color[0], color[1], color[2], color[3]}};
    for (UINT y = 0; y < t->desc.Height; ++y)
      for (UINT x = 0; x < t->desc.Width; ++x) store(t, x, y, c);
  }
  void OMSetRenderTargets(UINT n, ID3D11RenderTargetView* const* rtvs, ID3D11DepthStencilView*) override {
    set_ref(target, n && rtvs ? static_cast<rtv*>(rtvs[0]) : nullptr);
  }
  void RSSetViewports(UINT n, const D3D11_VIEWPORT* vps) override {
    if (n && vps) viewport = vps[0];
  }
  void VSSetShader(ID3D11VertexShader* s, ID3D11ClassInstance* const*, UINT) override {
    set_ref(vs, static_cast<shader_vs*>(s));
  }
  void PSSetShader(ID3D11PixelShader* s, ID3D11ClassInstance* const*, UINT) override {
    set_ref(ps, static_cast<shader_ps*>(s));
  }
  void VSSetConstantBuffers(UINT slot, UINT n, ID3D11Buffer* const* b) override {
    if (slot == 0 && n) set_ref(vs_cb, b ? as_buffer(b[0]) : nullptr);
  }
  void PSSetConstantBuffers(UINT slot, UINT n, ID3D11Buffer* const* b) override {
    if (slot == 0 && n) set_ref(ps_cb, b ? as_buffer(b[0]) : nullptr);
  }
  void PSSetShaderResources(UINT slot, UINT n, ID3D11ShaderResourceView* const* v) override {
    for (UINT i = 0; i < n && slot + i < 2; ++i)
      set_ref(inputs[slot + i], v ? static_cast<srv*>(v[i]) : nullptr);
  }
  void PSSetSamplers(UINT slot, UINT n, ID3D11SamplerState* const* s) override {
    if (slot == 0 && n) set_ref(samp, s ? static_cast<sampler*>(s[0]) : nullptr);
  }
  void IASetVertexBuffers(UINT slot, UINT n, ID3D11Buffer* const* b, const UINT* strides,
                          const UINT* offsets) override {
    if (slot != 0 || !n) return;
    set_ref(vb, b ? as_buffer(b[0]) : nullptr);
    stride = strides ? strides[0] : 0;
    offset = offsets ? offsets[0] : 0;
  }
  void IASetInputLayout(ID3D11InputLayout* l) override { set_ref(layout, static_cast<input_layout*>(l)); }
  void IASetPrimitiveTopology(UINT t) override { topology = t; }

  // One quad by inverse mapping: every target pixel inside the viewport whose centre falls
  // in the transformed parallelogram gets the pixel shader's colour at its interpolated
  // texture coordinates.
  void Draw(UINT count, UINT start) override {
    if (count != 4 || start != 0 || topology != D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP || !target ||
        !vs || !ps || !vb || !layout || !samp || !vs_cb || stride != 24 ||
        vb->bytes.size() < offset + 96 || vs_cb->bytes.size() < 64) {
      fprintf(stderr, "zvd3d11: Draw without a complete pipeline\n");
      return;
    }
    if (!inputs[0] || (ps->id == ZVD3D_PS_NV12_TO_RGB && !inputs[1])) return;
    g_stats.draws.fetch_add(1);
    float m[16];
    memcpy(m, vs_cb->bytes.data(), 64);
    float px[4], py[4], tu[4], tv[4];
    for (int i = 0; i < 4; ++i) {
      float f[5];
      memcpy(f, vb->bytes.data() + offset + i * 24, 20);
      px[i] = f[0] * m[0] + f[1] * m[4] + f[2] * m[8] + m[12];
      py[i] = f[0] * m[1] + f[1] * m[5] + f[2] * m[9] + m[13];
      tu[i] = f[3];
      tv[i] = f[4];
    }
    if (std::fabs(px[0] + px[3] - px[1] - px[2]) > 1e-5f || std::fabs(py[0] + py[3] - py[1] - py[2]) > 1e-5f) {
      fprintf(stderr, "zvd3d11: Draw of a quad that is not a parallelogram\n");
      return;
    }
    const float e1x = px[1] - px[0], e1y = py[1] - py[0], e2x = px[2] - px[0], e2y = py[2] - py[0];
    const float det = e1x * e2y - e1y * e2x;
    if (std::fabs(det) < 1e-12f) return;
    const float* cb = ps_cb && ps_cb->bytes.size() >= 16 ? reinterpret_cast<const float*>(ps_cb->bytes.data()) : nullptr;
    float zero[12] = {0};
    if (!cb) cb = zero;
    float cbuf[12] = {0};
    if (ps_cb) memcpy(cbuf, ps_cb->bytes.data(), std::min<size_t>(48, ps_cb->bytes.size()));
    cb = ps_cb ? cbuf : zero;
    texture* t = target->tex;
    const int x0 = std::max(0, static_cast<int>(std::ceil(viewport.TopLeftX)));
    const int y0 = std::max(0, static_cast<int>(std::ceil(viewport.TopLeftY)));
    const int x1 = std::min(static_cast<int>(t->desc.Width), static_cast<int>(viewport.TopLeftX + viewport.Width));
    const int y1 = std::min(static_cast<int>(t->desc.Height), static_cast<int>(viewport.TopLeftY + viewport.Height));
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        const float nx = (x + 0.5f - viewport.TopLeftX) / viewport.Width * 2 - 1;
        const float ny = 1 - (y + 0.5f - viewport.TopLeftY) / viewport.Height * 2;
        const float qx = nx - px[0], qy = ny - py[0];
        const float s = (qx * e2y - qy * e2x) / det, r = (e1x * qy - e1y * qx) / det;
        if (s < -1e-6f || s > 1 + 1e-6f || r < -1e-6f || r > 1 + 1e-6f) continue;
        const float u = (1 - s) * (1 - r) * tu[0] + s * (1 - r) * tu[1] + (1 - s) * r * tu[2] + s * r * tu[3];
        const float v = (1 - s) * (1 - r) * tv[0] + s * (1 - r) * tv[1] + (1 - s) * r * tv[2] + s * r * tv[3];
        store(t, x, y, run_ps(ps->id, cb, inputs, u, v));
      }
    }
  }

  void CopyResource(ID3D11Resource* dst, ID3D11Resource* src) override {
    if (!dst || !src) return;
    texture* d = as_texture(dst);
    texture* s = as_texture(src);
    if (!d || !s || d == s || d->desc.Width != s->desc.Width || d->desc.Height != s->desc.Height ||
        d->desc.Format != s->desc.Format || d->mapped || s->mapped) {
      // The release runtime ignores a mismatched copy; so do we, but count it.
      g_stats.refused.fetch_add(1);
      fprintf(stderr, "zvd3d11: CopyResource refused %ux%u/%u -> %ux%u/%u\n", s->desc.Width,
              s->desc.Height, s->desc.Format, d->desc.Width, d->desc.Height, d->desc.Format);
      return;
    }
    g_stats.copies.fetch_add(1);
    const uint64_t rows = d->lay.total / d->lay.row_pitch;  // pitches match: same layout
    memcpy(d->data, s->data, rows * d->lay.row_pitch);
  }
  HRESULT Map(ID3D11Resource* res, UINT sub, UINT type, UINT flags,
              D3D11_MAPPED_SUBRESOURCE* out) override {
    if (!res || !out || sub != 0) return E_INVALIDARG;
    if (HRESULT f = injected("Map")) return f;
    if (buffer_obj* b = as_buffer(res)) {
      if (type != D3D11_MAP_WRITE_DISCARD || b->desc.Usage != D3D11_USAGE_DYNAMIC || b->mapped)
        return E_INVALIDARG;
      b->mapped = true;
      out->pData = b->bytes.data();
      out->RowPitch = out->DepthPitch = static_cast<UINT>(b->bytes.size());
      return S_OK;
    }
    texture* t = as_texture(res);
    if (!t) return E_INVALIDARG;
    if (t->desc.Usage != D3D11_USAGE_STAGING) return E_INVALIDARG;
    UINT need = 0;
    switch (type) {
      case D3D11_MAP_READ: need = D3D11_CPU_ACCESS_READ; break;
      case D3D11_MAP_WRITE: need = D3D11_CPU_ACCESS_WRITE; break;
      case D3D11_MAP_READ_WRITE: need = D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE; break;
      default: return E_INVALIDARG;  // 0, and WRITE_DISCARD (dynamic buffers only)
    }
    if ((t->desc.CPUAccessFlags & need) != need) return E_INVALIDARG;
    bool expected = false;
    if (!t->mapped.compare_exchange_strong(expected, true)) return E_INVALIDARG;
    g_stats.maps.fetch_add(1);
    out->pData = t->data;
    out->RowPitch = t->lay.row_pitch;
    out->DepthPitch = static_cast<UINT>(t->lay.total);
    return S_OK;
  }
  void Unmap(ID3D11Resource* res, UINT sub) override {
    if (!res || sub != 0) return;
    if (texture* t = as_texture(res)) t->mapped = false;
    if (buffer_obj* b = as_buffer(res)) b->mapped = false;
  }
};

struct device;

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
  device_context* imm = new device_context();  // one reference
  explicit device(LUID l) : luid(l) {}
  ~device() override { imm->Release(); }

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
    if (!make_layout(d->Format, d->Width, d->Height, &l) || d->MipLevels > 1 ||
        d->ArraySize != 1 || d->SampleDesc.Count != 1 || !valid_usage(*d))
      return E_INVALIDARG;
    auto* t = new texture();
    t->desc = *d;
    t->desc.MipLevels = 1;
    t->lay = l;
    if (d->MiscFlags & D3D11_RESOURCE_MISC_SHARED) {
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
    HRESULT hr = t->QueryInterface(iid, out);
    t->Release();
    return hr;
  }
  void GetImmediateContext(ID3D11DeviceContext** out) override {
    if (!out) return;
    imm->AddRef();
    *out = imm;
  }
  HRESULT CreateRenderTargetView(ID3D11Resource* res, const D3D11_RENDER_TARGET_VIEW_DESC* d,
                                 ID3D11RenderTargetView** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (HRESULT f = injected("CreateRenderTargetView")) return f;
    texture* t = res ? as_texture(res) : nullptr;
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
    if (d->ByteWidth == 0 || d->ByteWidth > (1u << 20) ||
        ((d->BindFlags & D3D11_BIND_CONSTANT_BUFFER) && d->ByteWidth % 16) ||
        (d->Usage == D3D11_USAGE_DYNAMIC && d->CPUAccessFlags != D3D11_CPU_ACCESS_WRITE) ||
        (d->Usage == D3D11_USAGE_DEFAULT && d->CPUAccessFlags))
      return E_INVALIDARG;
    auto* b = new buffer_obj();
    b->desc = *d;
    b->bytes.assign(d->ByteWidth, 0);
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
    g_stats.created.fetch_add(1);
    *out = new input_layout();
    return S_OK;
  }
  HRESULT CreateSamplerState(const D3D11_SAMPLER_DESC* d, ID3D11SamplerState** out) override {
    if (!d || !out) return E_INVALIDARG;
    *out = nullptr;
    if (HRESULT f = injected("CreateSamplerState")) return f;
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
  if (out_device) *out_device = nullptr;
  if (out_context) *out_context = nullptr;
  if (HRESULT f = injected("D3D11CreateDevice")) return f;
  if (sdk_version != D3D11_SDK_VERSION || software) return E_INVALIDARG;
  if ((adapter_in && driver != D3D_DRIVER_TYPE_UNKNOWN) ||
      (!adapter_in && driver != D3D_DRIVER_TYPE_HARDWARE))
    return E_INVALIDARG;
  D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
  if (levels && level_count) level = levels[0];
  LUID luid = adapters().front();
  if (adapter_in) {
    DXGI_ADAPTER_DESC d;
    if (adapter_in->GetDesc(&d) != S_OK) return E_INVALIDARG;
    luid = d.AdapterLuid;
  }
  if (out_level) *out_level = level;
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
  g_fail[method] = {hr, count};
}

ZVD3D_EXPORT void zvd3d_get_stats(zvd3d_stats_t* out) {
  if (!out) return;
  out->live_objects = g_stats.live.load();
  out->textures_created = g_stats.textures.load();
  out->views_created = g_stats.views.load();
  out->maps = g_stats.maps.load();
  out->copies = g_stats.copies.load();
  out->copies_refused = g_stats.refused.load();
  out->shared_opened = g_stats.opened.load();
  out->draws = g_stats.draws.load();
  out->objects_created = g_stats.created.load() + g_stats.textures.load() + g_stats.views.load();
}

ZVD3D_EXPORT void zvd3d_set_adapters(const LUID* luids, int n) {
  std::lock_guard<std::mutex> g(g_mu);
  g_adapters.assign(luids, luids + (luids && n > 0 ? n : 0));
  g_adapters_set = n > 0;
}
