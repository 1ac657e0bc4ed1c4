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

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#define ZVD3D_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct stats_counters {
  std::atomic<long> live{0}, textures{0}, views{0}, maps{0}, copies{0}, refused{0}, opened{0};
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

texture* as_texture(ID3D11Resource* r) { return static_cast<texture*>(static_cast<ID3D11Texture2D*>(r)); }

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

struct device_context final : object<ID3D11DeviceContext> {
  void CopyResource(ID3D11Resource* dst, ID3D11Resource* src) override {
    if (!dst || !src) return;
    texture* d = as_texture(dst);
    texture* s = as_texture(src);
    if (d == s || d->desc.Width != s->desc.Width || d->desc.Height != s->desc.Height ||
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
    texture* t = as_texture(res);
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
    if (res && sub == 0) as_texture(res)->mapped = false;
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
}

ZVD3D_EXPORT void zvd3d_set_adapters(const LUID* luids, int n) {
  std::lock_guard<std::mutex> g(g_mu);
  g_adapters.assign(luids, luids + (luids && n > 0 ? n : 0));
  g_adapters_set = n > 0;
}
