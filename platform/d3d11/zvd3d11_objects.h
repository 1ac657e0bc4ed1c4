// The stand-in's objects: reference counting, adapters, textures and their storage (system
// memory, or owner-only shared memory another process opens by handle), views, buffers and
// shaders. Shared by the device and the drawing side.
#ifndef ZVD3D11_OBJECTS_H
#define ZVD3D11_OBJECTS_H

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

#include "platform/d3d11/zvd3d11.h"

namespace zvd3d {

// Process-wide tallies, atomic because they change without g_mu. The object constructor and
// destructor keep live in step, so it counts objects whose last reference has not gone yet.
struct stats_counters {
  std::atomic<long> live{0}, textures{0}, views{0}, maps{0}, copies{0}, refused{0}, opened{0},
      draws{0}, created{0};
};
inline stats_counters g_stats;

inline std::mutex g_mu;  // guards the fail table and the adapter list
// Maps a method name to the result to return and how many more times to return it.
inline std::map<std::string, std::pair<HRESULT, int>> g_fail;
inline std::vector<LUID> g_adapters;
// Kept apart from the list so that an empty list can be set on purpose: adapters() then returns no
// adapters instead of falling back to the environment.
inline bool g_adapters_set = false;

// Uses up one planned failure for the method. An entry of {E_FAIL, 2} makes two calls return
// E_FAIL; after that the count is 0 and the result is S_OK, as for a name with no entry.
inline HRESULT injected(const char* method) {
  std::lock_guard<std::mutex> g(g_mu);
  auto it = g_fail.find(method);
  if (it == g_fail.end() || it->second.second <= 0) return S_OK;
  it->second.second--;
  return it->second.first;
}

// The adapters: the control's list, else ZVD3D_ADAPTERS ("low:high,..."), else one.
inline std::vector<LUID> adapters() {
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
      // An item without a colon is skipped, not treated as an error.
      if (colon != std::string::npos) {
        LUID l;
        // strtoul stops at the colon, so the whole item can be passed. Base 0 accepts hexadecimal
        // too: "0x10:2" gives LowPart 16 and HighPart 2.
        l.LowPart = static_cast<uint32_t>(strtoul(item.c_str(), nullptr, 0));
        l.HighPart = static_cast<int32_t>(strtol(item.c_str() + colon + 1, nullptr, 0));
        out.push_back(l);
      }
      pos = end + 1;
    }
  }
  // Also reached when the variable is set but holds no usable item.
  if (out.empty()) out.push_back(LUID{0x00010001u, 0});
  return out;
}


// Reference counting and the live-object count shared by every object.
template <class I>
struct object : I {
  // Starts at one: that reference belongs to whoever called new, so a fresh object is handed out
  // without AddRef.
  std::atomic<uint32_t> refs{1};
  object() { g_stats.live.fetch_add(1); }
  virtual ~object() { g_stats.live.fetch_sub(1); }
  uint32_t AddRef() override { return refs.fetch_add(1) + 1; }
  uint32_t Release() override {
    // The result is kept in a local because another thread may delete the object once this
    // reference is given up; no member may be read after the subtraction.
    const uint32_t left = refs.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
  }
  // Answers IUnknown itself and leaves other interfaces to query(). The output is cleared first,
  // so a refused request leaves null; an override of query() must supply the reference it hands
  // out.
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
    // Comes after the argument check, so a call with a null pointer does not use up a planned
    // failure.
    if (HRESULT f = injected("GetDesc")) return f;
    memset(d, 0, sizeof(*d));
    d->VendorId = 0x5a56;
    d->AdapterLuid = luid;
    return S_OK;
  }
};

struct factory final : object<IDXGIFactory1> {
  // A snapshot taken at construction: later changes to the adapter list do not shift the indices
  // of this factory.
  std::vector<LUID> list = adapters();
  HRESULT EnumAdapters(UINT index, IDXGIAdapter** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    // This result is how a caller counting up from index 0 learns that the list has ended.
    if (index >= list.size()) return DXGI_ERROR_NOT_FOUND;
    *out = new adapter(list[index]);
    return S_OK;
  }
};

// For NV12 this covers plane 0 only; make_layout adds the UV plane. Zero marks an unsupported
// format, and make_layout refuses it on that basis.
inline uint32_t bytes_per_pixel(UINT format) {
  switch (format) {
    case DXGI_FORMAT_B8G8R8A8_UNORM: return 4;
    case DXGI_FORMAT_R8G8_UNORM: return 2;
    case DXGI_FORMAT_R8_UNORM:
    case DXGI_FORMAT_NV12: return 1;
    default: return 0;
  }
}

// Rows padded to 256 bytes, wider than the picture, so callers must honour RowPitch.
inline uint32_t row_pitch_of(UINT format, UINT width) {
  // Adding 255 and clearing the low eight bits rounds up: a B8G8R8A8 row of 100 pixels needs 400
  // bytes and gets 512, while 64 pixels need exactly 256 and stay there.
  return (width * bytes_per_pixel(format) + 255u) & ~255u;
}

// Layout of a texture's storage: plane 0, then for NV12 the UV plane at pitch x height.
struct layout {
  uint32_t row_pitch = 0;
  uint64_t plane1_offset = 0;
  uint64_t total = 0;
};

// Leaves *l untouched when it refuses. The 16384 limit also keeps the arithmetic small: the widest
// row is 65536 bytes, so the pitch cannot overflow 32 bits.
inline bool make_layout(UINT format, UINT width, UINT height, layout* l) {
  if (!bytes_per_pixel(format) || width < 1 || height < 1 || width > 16384 || height > 16384)
    return false;
  // NV12 stores one UV pair for each 2x2 block of pixels, so odd sizes have no exact layout.
  if (format == DXGI_FORMAT_NV12 && ((width & 1) || (height & 1))) return false;
  l->row_pitch = row_pitch_of(format, width);
  l->plane1_offset = static_cast<uint64_t>(l->row_pitch) * height;
  // The UV plane has the same pitch and half the rows. For 640x480 the pitch is 768, plane 1
  // starts at 368640 and the total is 552960.
  l->total = l->plane1_offset + (format == DXGI_FORMAT_NV12 ? l->plane1_offset / 2 : 0);
  return true;
}

inline constexpr uint32_t kShmMagic = 0x5a564431;  // "ZVD1"

// Header at the start of a shared texture's memory object.
struct shm_header {
  // Both processes read this layout directly from memory, so the order and widths of the fields
  // are a contract between them. Six 4-byte fields put the first 8-byte one at offset 24 without
  // padding; the pixels follow the header at once.
  uint32_t magic;
  uint32_t width;
  uint32_t height;
  uint32_t format;
  uint32_t row_pitch;
  uint32_t reserved;
  uint64_t plane1_offset;
  uint64_t total;
};

// Creator and opener both derive the name from the handle, so the handle is all that has to be
// passed on. The user id is part of the name, so both must run as the same user.
inline std::string shm_name(uint64_t handle) {
  char buf[64];
  snprintf(buf, sizeof buf, "/zvd3d-%u-%llx", static_cast<unsigned>(getuid()),
           static_cast<unsigned long long>(handle));
  return buf;
}

inline std::atomic<uint32_t> g_handle_counter{0};

struct texture;

// A separate object that keeps its texture alive. Requests for interfaces other than IUnknown go
// back to the texture.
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
  // Start of plane 0. In a shared texture this lies sizeof(shm_header) bytes into map_base, so it
  // is not the address to unmap.
  uint8_t* data = nullptr;
  std::vector<uint8_t> local;
  void* map_base = nullptr;  // shared: the whole mapping (header first)
  size_t map_size = 0;
  // Zero means not shared; GetSharedHandle relies on that.
  uint64_t handle = 0;
  bool creator = false;  // unlinks the name when it goes
  std::atomic<bool> mapped{false};

  ~texture() override {
    if (map_base) munmap(map_base, map_size);
    // Removes only the name: a process that already has the memory mapped keeps it, but the handle
    // can no longer be opened.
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
    // The new object's initial reference goes to the caller, so no AddRef is needed here; the
    // constructor takes a further one on the texture.
    if (iid == IID_IDXGIResource) {
      *out = static_cast<IDXGIResource*>(new dxgi_resource(this));
      return S_OK;
    }
    return E_NOINTERFACE;
  }
};

inline dxgi_resource::dxgi_resource(texture* t) : tex(t) { tex->AddRef(); }
inline dxgi_resource::~dxgi_resource() { tex->Release(); }
// For an unshared texture the output is set to null and the call fails.
inline HRESULT dxgi_resource::GetSharedHandle(HANDLE* out) {
  if (!out) return E_INVALIDARG;
  *out = reinterpret_cast<HANDLE>(tex->handle);
  return tex->handle ? S_OK : E_INVALIDARG;
}
inline HRESULT dxgi_resource::query(const IID& iid, void** out) { return tex->QueryInterface(iid, out); }

// Gives null for a null pointer or another kind of resource, so the result must be tested before
// use.
inline texture* as_texture(ID3D11Resource* r) { return dynamic_cast<texture*>(r); }

struct buffer_obj final : object<ID3D11Buffer> {
  D3D11_BUFFER_DESC desc{};
  std::vector<uint8_t> bytes;
  bool mapped = false;
};
inline buffer_obj* as_buffer(ID3D11Resource* r) { return dynamic_cast<buffer_obj*>(r); }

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
inline int shader_id(const void* code, size_t size) {
  // Leaves out the terminating NUL of the magic, which is not part of the blob.
  const size_t m = sizeof(ZVD3D_SHADER_MAGIC) - 1;
  if (!code || size != m + 4 || memcmp(code, ZVD3D_SHADER_MAGIC, m) != 0) return -1;
  uint32_t id;
  // Copied, because the id follows the magic and may not be aligned for a direct 32-bit read.
  memcpy(&id, static_cast<const uint8_t*>(code) + m, 4);
  return id <= ZVD3D_PS_NV12_TO_RGB ? static_cast<int>(id) : -1;
}

template <class T>
void set_ref(T*& slot, T* value) {
  // The new object is referenced before the old one is released: if both are the same object with
  // one reference, the opposite order would destroy it. A null value just empties the slot, which
  // must start out null or own a reference.
  if (value) value->AddRef();
  if (slot) slot->Release();
  slot = value;
}

// Accepts only matching combinations of usage and flags. A dynamic texture, for instance, needs
// CPU write access alone plus a bind flag, so asking for read and write together is refused.
inline bool valid_usage(const D3D11_TEXTURE2D_DESC& d) {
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

// Needs desc and lay filled in beforehand. On failure map_base and creator stay unset, so the
// texture's destructor neither unmaps nor unlinks anything.
inline HRESULT create_shared_storage(texture* t) {
  const uint32_t pid = static_cast<uint32_t>(getpid());
  // The process id fills the upper half and a counter the lower: the first texture of process
  // 0x123 gets 0x12300000001.
  t->handle = (static_cast<uint64_t>(pid) << 32) | (g_handle_counter.fetch_add(1) + 1);
  const std::string name = shm_name(t->handle);
  // O_EXCL makes a name that already exists an error, so storage left under it is not taken over.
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
  // The mapping stays valid without the descriptor.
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
inline texture* open_shared_storage(uint64_t handle) {
  const int fd = shm_open(shm_name(handle).c_str(), O_RDWR, 0);
  if (fd < 0) return nullptr;
  struct stat st;
  // The mode must grant nothing to group or others: 0600 passes, while 0640 leaves 040 after the
  // mask and is refused.
  if (fstat(fd, &st) != 0 || st.st_uid != getuid() || (st.st_mode & 077) ||
      st.st_size < static_cast<off_t>(sizeof(shm_header))) {
    close(fd);
    return nullptr;
  }
  // Checks and later uses work on this private copy, so a peer rewriting the shared header
  // afterwards cannot change values already checked.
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
  // creator stays false, so destroying an opened texture unmaps it but leaves the name to the
  // process that made it.
  auto* t = new texture();
  t->desc.Width = h.width;
  t->desc.Height = h.height;
  t->desc.MipLevels = 1;
  t->desc.ArraySize = 1;
  t->desc.Format = h.format;
  t->desc.SampleDesc.Count = 1;
  t->desc.Usage = D3D11_USAGE_DEFAULT;
  // The header carries no bind flags, so an opened texture gets both of these whatever its creator
  // asked for.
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
  // The caller receives its own reference and has to release it.
  void GetResource(ID3D11Resource** out) override {
    if (!out) return;
    tex->AddRef();
    *out = tex;
  }
  void GetDesc(D3D11_SHADER_RESOURCE_VIEW_DESC* d) override {
    if (d) *d = desc;
  }
};

// The immediate context (drawing side).
ID3D11DeviceContext* make_device_context();

}  // namespace zvd3d

#endif
