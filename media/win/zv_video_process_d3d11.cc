#include "media/win/zv_video_process_d3d11.h"

#include <math.h>
#include <string.h>

#include "base/zv_alloc.h"
#include "base/zv_errors.h"
#include "base/zv_log.h"
#include "media/win/zv_video_frame_d3d11.h"
#include "platform/d3d11/zvd3d11.h"
#include "media/zv_media_frame_pool.h"
#include "media/zv_pixel_format.h"
#include "media/zv_video_frame.h"
#include "media/zv_video_frame_convert.h"


namespace {

constexpr uint32_t kMaxPlanes = 8;

struct resource_set {
  uint32_t planes;
  ID3D11Texture2D* textures[kMaxPlanes];
  ID3D11ShaderResourceView* srv[kMaxPlanes];
  ID3D11RenderTargetView* rtv[kMaxPlanes];
};

struct vertex {
  float x, y, z, u, v;
  uint32_t color;
};
static_assert(sizeof(vertex) == 24, "the input layout's stride");

struct transform_shader {
  ID3D11Device* device;  // copies, no reference
  ID3D11DeviceContext* context;
  ID3D11VertexShader* vs;
  ID3D11InputLayout* layout;
  ID3D11PixelShader* ps;
  ID3D11Buffer* vertex_buffer;
  ID3D11Buffer* color_buffer;  // null when the pass has no colour constants
  ID3D11Buffer* mvp_buffer;
  ID3D11SamplerState* sampler;
  float mvp[16];
  vertex quad[4];
};

struct shader_config {
  uint32_t ps_id;  // 0: none
  const float* constants;
  uint32_t constants_size;  // bytes: 0, 16, 32 or 48
};

// The shader "bytecode" the stand-in runtime accepts: magic and shader id.
struct shader_blob {
  uint8_t bytes[12];
};
shader_blob blob(uint32_t id) {
  shader_blob b;
  memcpy(b.bytes, ZVD3D_SHADER_MAGIC, 8);
  memcpy(b.bytes + 8, &id, 4);
  return b;
}

// BT.601 rows {coefficients, offset}: Y (or R), U (or G), V (or B).
const float kRgbToYuvLimited[12] = {0.257f, 0.504f, 0.098f, 0.0625f, -0.148f, -0.291f,
                                    0.439f, 0.5f,   0.439f, -0.368f, -0.071f, 0.5f};
const float kRgbToYuvFull[12] = {0.299f, 0.587f,     0.114f,     0,    -0.168736f, -0.331264f,
                                 0.5f,   0.5f,       0.5f,       -0.418688f, -0.081312f, 0.5f};
const float kNv12ToRgbLimited[12] = {1.164384f, 0,         1.596027f, -0.0625f,
                                     1.164384f, -0.391762f, -0.812968f, -0.5f,
                                     1.164384f, 2.017232f, 0,         -0.5f};
const float kNv12ToRgbFull[12] = {1, 0, 1.402f, 0, 1, -0.344136f, -0.714136f, -0.5f, 1, 1.772f, 0, -0.5f};

uint32_t base_of(zv_pixel_format f) { return zv_pixel_format_get_base(f); }

uint32_t plane_count(uint32_t base) {
  switch (base) {
    case ZV_PIX_FMT_ARGB: return 1;
    case ZV_PIX_FMT_NV12:
    case 10: return 2;  // NV21
    default: return 3;  // I420, I422, I444
  }
}

UINT plane_dxgi(uint32_t base, uint32_t plane) {
  switch (base) {
    case ZV_PIX_FMT_ARGB: return DXGI_FORMAT_B8G8R8A8_UNORM;
    case 6:
    case 7:
    case 8: return DXGI_FORMAT_R8_UNORM;
    case 9:
    case 10: return plane == 0 ? DXGI_FORMAT_R8_UNORM : DXGI_FORMAT_R8G8_UNORM;
    default: return DXGI_FORMAT_UNKNOWN;
  }
}

void shifts(zv_pixel_format f, uint32_t plane, uint32_t* xs, uint32_t* ys) {
  const zv_pixel_format_desc* d = zv_pixel_format_get_desc(f);
  *xs = plane && d ? d->x_shift : 0;
  *ys = plane && d ? d->y_shift : 0;
}

template <class T>
void release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

void release_set(resource_set*& s) {
  if (!s) return;
  for (uint32_t i = 0; i < kMaxPlanes; ++i) {
    release(s->textures[i]);
    release(s->srv[i]);
    release(s->rtv[i]);
  }
  zv_free(s);
  s = nullptr;
}

ID3D11Texture2D* make_texture(ID3D11Device* dev, UINT w, UINT h, UINT fmt, bool staging) {
  D3D11_TEXTURE2D_DESC d{};
  d.Width = w;
  d.Height = h;
  d.MipLevels = 1;
  d.ArraySize = 1;
  d.Format = fmt;
  d.SampleDesc.Count = 1;
  d.Usage = staging ? D3D11_USAGE_STAGING : D3D11_USAGE_DEFAULT;
  d.BindFlags = staging ? 0 : D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
  d.CPUAccessFlags = staging ? D3D11_CPU_ACCESS_READ : 0;
  ID3D11Texture2D* t = nullptr;
  const HRESULT hr = dev->CreateTexture2D(&d, nullptr, &t);
  if (hr != S_OK) {
    ZV_LOGE("create texture error 0x%X %dx%d", static_cast<unsigned>(hr), static_cast<int>(w),
            static_cast<int>(h));
    return nullptr;
  }
  return t;
}

resource_set* create_d3d11_resource(ID3D11Device* dev, uint32_t w, uint32_t h, zv_pixel_format fmt,
                                    bool staging) {
  auto* s = static_cast<resource_set*>(zv_mallocz(sizeof(resource_set)));
  if (!s) return nullptr;
  const uint32_t base = base_of(fmt);
  s->planes = plane_count(base);
  for (uint32_t p = 0; p < s->planes; ++p) {
    uint32_t xs, ys;
    shifts(fmt, p, &xs, &ys);
    const UINT pf = plane_dxgi(base, p);
    s->textures[p] = make_texture(dev, w >> xs, h >> ys, pf, staging);
    if (!s->textures[p]) {
      release_set(s);
      return nullptr;
    }
    if (staging) continue;
    HRESULT hr = dev->CreateRenderTargetView(s->textures[p], nullptr, &s->rtv[p]);
    if (hr != S_OK) {
      ZV_LOGE("create render target view error 0x%X", static_cast<unsigned>(hr));
      release_set(s);
      return nullptr;
    }
    D3D11_SHADER_RESOURCE_VIEW_DESC vd{};
    vd.Format = pf;
    vd.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
    vd.Texture2D.MipLevels = 1;
    hr = dev->CreateShaderResourceView(s->textures[p], &vd, &s->srv[p]);
    if (hr != S_OK) {
      ZV_LOGE("create shader resource view error 0x%X", static_cast<unsigned>(hr));
      release_set(s);
      return nullptr;
    }
  }
  return s;
}

bool limited(zv_pixel_format f) { return zv_pixel_format_get_color_range(f) == 1; }

shader_config get_shader_config(zv_pixel_format src, zv_pixel_format dst, uint32_t plane) {
  shader_config c{};
  const uint32_t sb = base_of(src), db = base_of(dst);
  if (sb == ZV_PIX_FMT_ARGB) {
    const float* rows = limited(dst) ? kRgbToYuvLimited : kRgbToYuvFull;
    if (db == ZV_PIX_FMT_ARGB) {
      c.ps_id = ZVD3D_PS_RGB_COPY;
    } else if (db >= 6 && db <= 8) {
      c = {ZVD3D_PS_RGB_TO_PLANE, rows + 4 * plane, 16};
    } else if (db == 9 || db == 10) {
      if (plane == 0) c = {ZVD3D_PS_RGB_TO_PLANE, rows, 16};
      else c = {db == 9 ? (uint32_t)ZVD3D_PS_RGB_TO_UV : (uint32_t)ZVD3D_PS_RGB_TO_VU, rows + 4, 32};
    }
  } else if (sb == ZV_PIX_FMT_NV12) {
    const float* rows = limited(src) ? kNv12ToRgbLimited : kNv12ToRgbFull;
    if (db == ZV_PIX_FMT_ARGB) {
      c = {ZVD3D_PS_NV12_TO_RGB, rows, 48};
    } else if (db >= 6 && db <= 10) {
      if (plane == 0) c.ps_id = ZVD3D_PS_COPY_R;
      else if (plane == 1) c.ps_id = db == 9 ? ZVD3D_PS_COPY_RG : db == 10 ? ZVD3D_PS_SWAP_RG : ZVD3D_PS_U_FROM_UV;
      else c.ps_id = ZVD3D_PS_V_FROM_UV;
    }
  } else {
    ZV_LOGW("unsupport src format %d", static_cast<int>(sb));
  }
  return c;
}

void get_input_texture_num(zv_pixel_format src, zv_pixel_format dst, uint32_t plane,
                           uint32_t* first, uint32_t* count) {
  const uint32_t sp = plane_count(base_of(src)), dp = plane_count(base_of(dst));
  *first = 0;
  *count = 1;
  if (sp == 1) return;
  if (dp == 1) {
    *count = sp;
  } else if (sp == dp) {
    *first = plane;
  } else if (plane == 0) {
  } else if (sp == 2 && dp == 3) {
    *first = 1;
  } else if (sp == 3 && dp == 2) {
    *first = 1;
    *count = 2;
  } else {
    ZV_LOGW("should not come here %d %d %d", static_cast<int>(src), static_cast<int>(dst),
            static_cast<int>(plane));
  }
}

void build_rotation_matrix(int degrees, float* m) {
  const double r = degrees * 3.14159265 / 180;
  const float c = static_cast<float>(cos(r)), s = static_cast<float>(sin(r));
  const float rows[16] = {c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  memcpy(m, rows, sizeof rows);
}

int rotation_to_degrees(uint32_t rotation) {
  switch (rotation) {
    case 1: return -90;
    case 2: return -180;
    case 3: return -270;
    default: return 0;
  }
}

void update_vertex_quad(vertex* q, const zv_rect& crop, uint32_t w, uint32_t h) {
  const float ul = static_cast<float>(crop.left) / w, ur = static_cast<float>(w - crop.right) / w;
  const float vt = static_cast<float>(crop.top) / h, vb = static_cast<float>(h - crop.bottom) / h;
  q[0] = {-1, 1, 0, ul, vt, 0};
  q[1] = {1, 1, 0, ur, vt, 0};
  q[2] = {-1, -1, 0, ul, vb, 0};
  q[3] = {1, -1, 0, ur, vb, 0};
}

ID3D11Buffer* make_buffer(ID3D11Device* dev, UINT size, UINT bind, bool dynamic, const void* data) {
  D3D11_BUFFER_DESC d{};
  d.ByteWidth = size;
  d.Usage = dynamic ? D3D11_USAGE_DYNAMIC : D3D11_USAGE_DEFAULT;
  d.BindFlags = bind;
  d.CPUAccessFlags = dynamic ? D3D11_CPU_ACCESS_WRITE : 0;
  D3D11_SUBRESOURCE_DATA init{data, 0, 0};
  ID3D11Buffer* b = nullptr;
  const HRESULT hr = dev->CreateBuffer(&d, &init, &b);
  if (hr != S_OK) {
    ZV_LOGE("create buffer err 0x%X", static_cast<unsigned>(hr));
    return nullptr;
  }
  return b;
}

void release_transform_shader(transform_shader*& t) {
  if (!t) return;
  release(t->vs);
  release(t->layout);
  release(t->ps);
  release(t->vertex_buffer);
  release(t->color_buffer);
  release(t->mvp_buffer);
  release(t->sampler);
  zv_free(t);
  t = nullptr;
}

transform_shader* create_d3d11_transform_shader(ID3D11Device* dev, ID3D11DeviceContext* ctx,
                                                const shader_config& cfg) {
  auto* t = static_cast<transform_shader*>(zv_mallocz(sizeof(transform_shader)));
  if (!t) {
    ZV_LOGE("mem err");
    return nullptr;
  }
  t->device = dev;
  t->context = ctx;
  const shader_blob vs = blob(0), ps = blob(cfg.ps_id);
  HRESULT hr = dev->CreateVertexShader(vs.bytes, sizeof vs.bytes, nullptr, &t->vs);
  if (hr != S_OK) {
    ZV_LOGI("create vs failed 0x%X", static_cast<unsigned>(hr));
    release_transform_shader(t);
    return nullptr;
  }
  const D3D11_INPUT_ELEMENT_DESC layout[3] = {
      {"POSITION", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
      {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, D3D11_APPEND_ALIGNED_ELEMENT, D3D11_INPUT_PER_VERTEX_DATA, 0},
      {"COLOR", 0, DXGI_FORMAT_R8G8B8A8_UNORM, 0, D3D11_APPEND_ALIGNED_ELEMENT, D3D11_INPUT_PER_VERTEX_DATA, 0}};
  hr = dev->CreateInputLayout(layout, 3, vs.bytes, sizeof vs.bytes, &t->layout);
  if (hr != S_OK) {
    ZV_LOGI("create layout failed 0x%X", static_cast<unsigned>(hr));
    release_transform_shader(t);
    return nullptr;
  }
  hr = dev->CreatePixelShader(ps.bytes, sizeof ps.bytes, nullptr, &t->ps);
  if (hr != S_OK) {
    ZV_LOGI("create ps failed 0x%X", static_cast<unsigned>(hr));
    release_transform_shader(t);
    return nullptr;
  }
  update_vertex_quad(t->quad, zv_rect{0, 0, 0, 0}, 1, 1);
  build_rotation_matrix(0, t->mvp);
  t->vertex_buffer = make_buffer(dev, sizeof t->quad, D3D11_BIND_VERTEX_BUFFER, true, t->quad);
  if (t->vertex_buffer && cfg.constants_size >= 1)
    t->color_buffer = make_buffer(dev, cfg.constants_size, D3D11_BIND_CONSTANT_BUFFER, false, cfg.constants);
  if (t->vertex_buffer && (t->color_buffer || !cfg.constants_size))
    t->mvp_buffer = make_buffer(dev, sizeof t->mvp, D3D11_BIND_CONSTANT_BUFFER, true, t->mvp);
  if (!t->mvp_buffer) {
    release_transform_shader(t);
    return nullptr;
  }
  D3D11_SAMPLER_DESC sd{};
  sd.Filter = D3D11_FILTER_ANISOTROPIC;
  sd.AddressU = sd.AddressV = sd.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
  sd.MaxAnisotropy = 16;
  hr = dev->CreateSamplerState(&sd, &t->sampler);
  if (hr != S_OK) {
    ZV_LOGE("create sampler state err 0x%X", static_cast<unsigned>(hr));
    release_transform_shader(t);
    return nullptr;
  }
  return t;
}

int update_constant_buffer(ID3D11DeviceContext* ctx, ID3D11Buffer* b, const void* data, size_t size) {
  D3D11_MAPPED_SUBRESOURCE m{};
  const HRESULT hr = ctx->Map(b, 0, D3D11_MAP_WRITE_DISCARD, 0, &m);
  if (hr != S_OK) {
    ZV_LOGE("map err 0x%X", static_cast<unsigned>(hr));
    return ZV_EFAIL;
  }
  memcpy(m.pData, data, size);
  ctx->Unmap(b, 0);
  return ZV_OK;
}

int render_transform_pass(transform_shader* t, uint32_t sw, uint32_t sh, const zv_rect& crop,
                          ID3D11ShaderResourceView* const* inputs, uint32_t count,
                          resource_set* set, uint32_t plane, int x, int y, uint32_t w, uint32_t h,
                          int degrees) {
  ID3D11DeviceContext* c = t->context;
  build_rotation_matrix(degrees, t->mvp);
  if (int rc = update_constant_buffer(c, t->mvp_buffer, t->mvp, sizeof t->mvp)) return rc;
  update_vertex_quad(t->quad, crop, sw, sh);
  if (int rc = update_constant_buffer(c, t->vertex_buffer, t->quad, sizeof t->quad)) return rc;
  const D3D11_VIEWPORT vp = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(w),
                             static_cast<float>(h), 0, 1};
  ID3D11ShaderResourceView* none[kMaxPlanes] = {};
  c->PSSetShaderResources(0, count, none);
  static const float kClear[4] = {0, 0, 1, 1};
  c->ClearRenderTargetView(set->rtv[plane], kClear);
  c->OMSetRenderTargets(1, &set->rtv[plane], nullptr);
  c->RSSetViewports(1, &vp);
  c->VSSetShader(t->vs, nullptr, 0);
  c->PSSetShader(t->ps, nullptr, 0);
  if (t->color_buffer) c->PSSetConstantBuffers(0, 1, &t->color_buffer);
  c->VSSetConstantBuffers(0, 1, &t->mvp_buffer);
  c->PSSetShaderResources(0, count, inputs);
  c->PSSetSamplers(0, 1, &t->sampler);
  const UINT stride = sizeof(vertex), offset = 0;
  c->IASetVertexBuffers(0, 1, &t->vertex_buffer, &stride, &offset);
  c->IASetInputLayout(t->layout);
  c->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
  c->Draw(4, 0);
  return ZV_OK;
}

}  // namespace

struct zv_video_process_d3d11 {
  ID3D11Device* device;
  ID3D11DeviceContext* context;
  uint8_t prepass;
  uint32_t out_width, out_height;
  uint32_t target_width, target_height;
  zv_pixel_format target_format;
  zv_pixel_format source_format;  // the pipeline's shaders depend on it too
  resource_set* prepass_set;
  resource_set* output_set;
  resource_set* staging_set;
  transform_shader* prepass_shader;
  transform_shader* plane_shaders[kMaxPlanes];
  zv_media_frame_pool* cpu_pool;
};

namespace {

void release_video_process(zv_video_process_d3d11* vp, bool keep) {
  release_set(vp->prepass_set);
  release_set(vp->output_set);
  release_set(vp->staging_set);
  for (auto*& s : vp->plane_shaders) release_transform_shader(s);
  release_transform_shader(vp->prepass_shader);
  zv_media_frame_pool_release(vp->cpu_pool);
  vp->cpu_pool = nullptr;
  release(vp->device);
  release(vp->context);
  if (!keep) zv_free(vp);
}

int prepare_video_process(zv_video_process_d3d11* vp, zv_media_frame* src,
                          const zv_video_frame_desc& dst, uint32_t ow, uint32_t oh, bool scale) {
  auto* dev = static_cast<ID3D11Device*>(zv_d3d11_frame_get_device(src));
  auto* ctx = static_cast<ID3D11DeviceContext*>(zv_d3d11_frame_get_context(src));
  if (!dev || !ctx) {
    ZV_LOGE("device %p context %p", static_cast<void*>(dev), static_cast<void*>(ctx));
    return ZV_EFAIL;
  }
  const zv_pixel_format sf = src->desc.video.format;
  const uint8_t prepass = scale && ow && oh && sf == ZV_PIX_FMT_ARGB;
  if (vp->device == dev && dst.width == vp->target_width && dst.height == vp->target_height &&
      dst.format == vp->target_format && sf == vp->source_format && ow == vp->out_width &&
      oh == vp->out_height && prepass == vp->prepass)
    return ZV_OK;
  release_video_process(vp, true);
  vp->device = dev;
  dev->AddRef();
  vp->context = ctx;
  ctx->AddRef();
  vp->prepass = prepass;
  vp->out_width = ow;
  vp->out_height = oh;
  vp->target_width = dst.width;
  vp->target_height = dst.height;
  vp->target_format = dst.format;
  vp->source_format = sf;
  bool ok = true;
  if (prepass) {
    vp->prepass_set = create_d3d11_resource(dev, ow, oh, ZV_PIX_FMT_ARGB, false);
    vp->prepass_shader = vp->prepass_set
                             ? create_d3d11_transform_shader(dev, ctx, get_shader_config(sf, sf, 0))
                             : nullptr;
    ok = vp->prepass_shader != nullptr;
  }
  if (ok) {
    vp->output_set = create_d3d11_resource(dev, dst.width, dst.height, dst.format, false);
    vp->staging_set = vp->output_set ? create_d3d11_resource(dev, dst.width, dst.height, dst.format, true) : nullptr;
    ok = vp->staging_set != nullptr;
  }
  if (ok) {
    vp->cpu_pool = zv_video_frame_pool_create(3, dst, ZV_MEMORY_SYSTEM);
    if (!vp->cpu_pool) {
      ZV_LOGE("alloc pool failed");
      ok = false;
    }
  }
  const uint32_t planes = plane_count(base_of(dst.format));
  for (uint32_t p = 0; ok && p < planes; ++p) {
    const shader_config cfg = get_shader_config(sf, dst.format, p);
    vp->plane_shaders[p] = cfg.ps_id ? create_d3d11_transform_shader(dev, ctx, cfg) : nullptr;
    ok = vp->plane_shaders[p] != nullptr;
  }
  if (!ok) {
    // Forget the half-built pipeline, so the next action builds it again.
    release_video_process(vp, true);
    vp->target_width = vp->target_height = 0;
    return ZV_EFAIL;
  }
  return ZV_OK;
}

bool is_rgb_base(uint32_t b) { return b == ZV_PIX_FMT_ARGB; }
uint32_t size_w(zv_size s) { return static_cast<uint32_t>(s & 0xffffffffu); }
uint32_t size_h(zv_size s) { return static_cast<uint32_t>(s >> 32); }

}  // namespace

zv_video_process_d3d11* zv_video_process_d3d11_create(void) {
  auto* vp = static_cast<zv_video_process_d3d11*>(zv_mallocz(sizeof(zv_video_process_d3d11)));
  if (!vp) {
    ZV_LOGE("mem error");
    return nullptr;
  }
  ZV_LOGI("create video process");
  return vp;
}

void zv_video_process_d3d11_destroy(zv_video_process_d3d11* vp) {
  if (vp) release_video_process(vp, false);
}

bool zv_video_process_d3d11_supported(zv_pixel_format src, zv_pixel_format dst) {
  const uint32_t sb = base_of(src), db = base_of(dst);
  if ((sb != ZV_PIX_FMT_ARGB && sb != ZV_PIX_FMT_NV12) || (db != ZV_PIX_FMT_ARGB && (db < 6 || db > 10)))
    return false;
  if (is_rgb_base(sb) && !is_rgb_base(db)) return zv_pixel_format_get_color_matrix(dst) == 5;
  if (!is_rgb_base(sb) && is_rgb_base(db)) return zv_pixel_format_get_color_matrix(src) == 5;
  if (!is_rgb_base(sb) && !is_rgb_base(db))
    return zv_yuv_range_index(zv_pixel_format_get_color_range(src)) ==
           zv_yuv_range_index(zv_pixel_format_get_color_range(dst));
  return true;
}

bool zv_video_process_d3d11_supported_desc(const zv_video_frame_desc* src, zv_pixel_format dst) {
  return src && !src->transparent && zv_video_process_d3d11_supported(src->format, dst);
}

zv_media_frame* zv_video_process_d3d11_action(zv_video_process_d3d11* vp, zv_media_frame* src,
                                              zv_video_frame_desc dst, uint32_t ow, uint32_t oh,
                                              bool scale, bool rotate) {
  if (!vp || !src || !zv_d3d11_frame_get_device(src)) return nullptr;
  dst.width &= ~1u;
  dst.height &= ~1u;
  ow &= ~1u;
  oh &= ~1u;
  if (!dst.width || !dst.height || (scale && (!ow || !oh))) {
    ZV_LOGE("video process size %ux%u out %ux%u refused", dst.width, dst.height, ow, oh);
    return nullptr;
  }
  // Results are read back whole; a crop on the destination stays a description of them.
  if (!zv_video_process_d3d11_supported_desc(&src->desc.video, dst.format)) return nullptr;
  if (prepare_video_process(vp, src, dst, ow, oh, scale) != ZV_OK) return nullptr;
  const zv_video_frame_desc& sd = src->desc.video;
  zv_rect crop = {static_cast<int32_t>(sd.crop_left), static_cast<int32_t>(sd.crop_top),
                  static_cast<int32_t>(sd.crop_right), static_cast<int32_t>(sd.crop_bottom)};
  ID3D11ShaderResourceView* pre_input = nullptr;
  uint32_t sw = sd.width, sh = sd.height;
  if (vp->prepass) {
    ID3D11ShaderResourceView* in = static_cast<ID3D11ShaderResourceView*>(zv_d3d11_frame_get_srv(src, 0));
    if (render_transform_pass(vp->prepass_shader, sw, sh, crop, &in, 1, vp->prepass_set, 0, 0, 0,
                              ow, oh, 0) != ZV_OK)
      return nullptr;
    pre_input = vp->prepass_set->srv[0];
    crop = zv_rect{0, 0, 0, 0};
    sw = ow;
    sh = oh;
  }
  const zv_size visible = zv_video_frame_get_size(src, true);
  uint32_t w = scale ? ow : size_w(visible), h = scale ? oh : size_h(visible);
  if (rotate && (sd.rotation == 1 || sd.rotation == 3)) {
    const uint32_t t = w;
    w = h;
    h = t;
  }
  w &= ~1u;
  h &= ~1u;
  const uint32_t planes = plane_count(base_of(dst.format));
  const int degrees = rotate ? rotation_to_degrees(sd.rotation) : 0;
  for (uint32_t p = 0; p < planes; ++p) {
    uint32_t xs, ys;
    shifts(dst.format, p, &xs, &ys);
    const int x = -((((int)w - (int)vp->target_width) >> 1) >> xs);
    const int y = -((((int)h - (int)vp->target_height) >> 1) >> ys);
    ID3D11ShaderResourceView* inputs[kMaxPlanes] = {};
    uint32_t first = 0, count = 1;
    if (pre_input) {
      inputs[0] = pre_input;
    } else {
      get_input_texture_num(sd.format, dst.format, p, &first, &count);
      for (uint32_t i = 0; i < count; ++i)
        inputs[i] = static_cast<ID3D11ShaderResourceView*>(zv_d3d11_frame_get_srv(src, first + i));
    }
    if (render_transform_pass(vp->plane_shaders[p], sw, sh, crop, inputs, count, vp->output_set, p,
                              x, y, w >> xs, h >> ys, degrees) != ZV_OK)
      return nullptr;
    vp->context->CopyResource(vp->staging_set->textures[p], vp->output_set->textures[p]);
  }
  D3D11_MAPPED_SUBRESOURCE maps[kMaxPlanes] = {};
  uint32_t mapped = 0;
  bool failed = false;
  for (uint32_t p = 0; p < planes; ++p) {
    const HRESULT hr = vp->context->Map(vp->staging_set->textures[p], 0, D3D11_MAP_READ, 0, &maps[p]);
    if (hr != S_OK) {
      ZV_LOGE("map index:%d err:0x%X", static_cast<int>(p), static_cast<unsigned>(hr));
      failed = true;
      break;
    }
    mapped = p + 1;
  }
  auto unmap_all = [&] {
    for (uint32_t p = 0; p < mapped; ++p) vp->context->Unmap(vp->staging_set->textures[p], 0);
  };
  if (failed) {
    unmap_all();
    return nullptr;
  }
  zv_media_frame* out = zv_media_frame_pool_get(vp->cpu_pool);
  if (!out) {
    ZV_LOGE("alloc frame err");
    unmap_all();
    return nullptr;
  }
  // Mapped whole: the staging planes hold the whole target, crop or not.
  zv_frame_buffer view;
  const int rc = zv_media_frame_map(out, &view, ZV_FRAME_MAP_WRITE);
  if (rc != ZV_OK) {
    ZV_LOGE("map err %d", rc);
    zv_media_frame_unref(out);
    unmap_all();
    return nullptr;
  }
  zv_frame_buffer from{};
  from.planes = static_cast<uint8_t>(planes);
  for (uint32_t p = 0; p < planes; ++p) {
    uint32_t xs, ys;
    shifts(dst.format, p, &xs, &ys);
    from.data[p] = static_cast<uint8_t*>(maps[p].pData);
    from.linesize[p] = maps[p].RowPitch;
    from.rows[p] = vp->target_height >> ys;
  }
  zv_video_copy_planes(&from, &view, dst.format, static_cast<int>(vp->target_width),
                       static_cast<int>(vp->target_height), false);
  zv_media_frame_unmap(out, ZV_FRAME_MAP_WRITE);
  unmap_all();
  if (!rotate) out->desc.video.rotation = sd.rotation;
  return out;
}

namespace {
void* create_processor() { return zv_video_process_d3d11_create(); }
void destroy_processor(void* p) { zv_video_process_d3d11_destroy(static_cast<zv_video_process_d3d11*>(p)); }
}  // namespace

int zv_video_frame_convert_d3d11(zv_media_frame* src, zv_media_frame* dst) {
  if (!zv_d3d11_frame_get_device(src) || zv_d3d11_frame_get_device(src) != zv_d3d11_frame_get_device(dst) ||
      src->desc.video.flip != dst->desc.video.flip)  // the passes never turn the picture over
    return ZV_EUNSUPPORTED;
  const zv_size s = zv_video_frame_get_size(src, true);
  const uint32_t vw = size_w(s), vh = size_h(s);
  if (s != zv_video_frame_get_size(dst, true) ||
      !zv_pixel_format_d3d11_supported(dst->desc.video.format) ||
      !zv_video_process_d3d11_supported_desc(&src->desc.video, dst->desc.video.format))
    return ZV_EUNSUPPORTED;
  auto* vp = static_cast<zv_video_process_d3d11*>(zv_create_convert_context_if_needed(
      src, create_processor, destroy_processor, vw, vh, src->desc.video.format,
      dst->desc.video.format));
  if (!vp) return ZV_EUNSUPPORTED;
  zv_video_frame_desc d = dst->desc.video;
  d.width = vw;
  d.height = vh;
  memset(&d.crop_left, 0, 4 * sizeof(uint32_t));
  zv_media_frame* result = zv_video_process_d3d11_action(vp, src, d, vw, vh, false, false);
  if (!result) return ZV_EUNSUPPORTED;
  const int rc = zv_video_frame_convert(result, dst);
  zv_media_frame_unref(result);
  return rc == ZV_OK ? ZV_OK : ZV_EUNSUPPORTED;
}
