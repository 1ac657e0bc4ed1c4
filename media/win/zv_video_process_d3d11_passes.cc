// The video processor's drawing side: resource sets, transform shaders and passes.
#include <math.h>
#include <string.h>

#include "base/zv_alloc.h"
#include "base/zv_errors.h"
#include "base/zv_log.h"
#include "media/win/zv_video_process_d3d11_internal.h"

namespace zv_vp {

// The shader "bytecode" the stand-in runtime accepts: magic and shader id.
struct shader_blob {
  uint8_t bytes[12];
};
// The id fills bytes 8 to 11 in host byte order.
shader_blob blob(uint32_t id) {
  shader_blob b;
  memcpy(b.bytes, ZVD3D_SHADER_MAGIC, 8);
  memcpy(b.bytes + 8, &id, 4);
  return b;
}

// BT.601 rows {coefficients, offset}: Y (or R), U (or G), V (or B).
const float kRgbToYuvLimited[12] = {0.257f, 0.504f, 0.098f, 0.0625f, -0.148f, -0.291f,
                                    0.439f, 0.5f,   0.439f, -0.368f, -0.071f, 0.5f};
// In full range the Y coefficients add up to 1 and those of U and V to 0, so white gives Y = 1 and
// U = V = 0.5. The limited table gives white 0.859 + 0.0625 = 0.9215, close to 235/255.
const float kRgbToYuvFull[12] = {0.299f, 0.587f,     0.114f,     0,    -0.168736f, -0.331264f,
                                 0.5f,   0.5f,       0.5f,       -0.418688f, -0.081312f, 0.5f};
// Here the fourth column fits an offset per input sample (Y -0.0625, U and V -0.5), not one per
// output row as in the tables above.
const float kNv12ToRgbLimited[12] = {1.164384f, 0,         1.596027f, -0.0625f,
                                     1.164384f, -0.391762f, -0.812968f, -0.5f,
                                     1.164384f, 2.017232f, 0,         -0.5f};
const float kNv12ToRgbFull[12] = {1, 0, 1.402f, 0, 1, -0.344136f, -0.714136f, -0.5f, 1, 1.772f, 0, -0.5f};

uint32_t base_of(zv_pixel_format f) { return zv_pixel_format_get_base(f); }

// Any base not listed counts as three planes, so callers have to check the format themselves.
uint32_t plane_count(uint32_t base) {
  switch (base) {
    case ZV_PIX_FMT_ARGB: return 1;
    case ZV_PIX_FMT_NV12:
    case 10: return 2;  // NV21
    default: return 3;  // I420, I422, I444
  }
}

// Interleaved chroma uses a two-channel texture, so one texel holds a whole U and V pair.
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

// Plane 0 has full size, and so does every plane of a format without a descriptor. For I420 at
// 1280x720, planes 1 and 2 get shifts of 1 and 1, hence 640x360.
void shifts(zv_pixel_format f, uint32_t plane, uint32_t* xs, uint32_t* ys) {
  const zv_pixel_format_desc* d = zv_pixel_format_get_desc(f);
  *xs = plane && d ? d->x_shift : 0;
  *ys = plane && d ? d->y_shift : 0;
}

void release_set(resource_set*& s) {
  if (!s) return;
  // Walks all the slots, not just the planes in use; this works on a half-built set because the
  // set was allocated zeroed.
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
  // A staging texture is for CPU reads and may carry no bind flags. The other kind can be both
  // drawn to and sampled, which the pre-pass texture needs.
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

// Builds all planes or none: any failure releases what was made so far and returns null.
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

// Any range value other than 1 is treated as full range.
bool limited(zv_pixel_format f) { return zv_pixel_format_get_color_range(f) == 1; }

// Picks the shader for one destination plane. An unhandled pair leaves ps_id at 0, which
// prepare_video_process takes as failure.
shader_config get_shader_config(zv_pixel_format src, zv_pixel_format dst, uint32_t plane) {
  shader_config c{};
  const uint32_t sb = base_of(src), db = base_of(dst);
  if (sb == ZV_PIX_FMT_ARGB) {
    // The YUV side decides the range: the destination here, the source in the NV12 branch.
    const float* rows = limited(dst) ? kRgbToYuvLimited : kRgbToYuvFull;
    if (db == ZV_PIX_FMT_ARGB) {
      c.ps_id = ZVD3D_PS_RGB_COPY;
    } else if (db >= 6 && db <= 8) {
      // A planar target needs one row of four floats, 16 bytes. Plane 2 starts at float 8, the V
      // row.
      c = {ZVD3D_PS_RGB_TO_PLANE, rows + 4 * plane, 16};
    } else if (db == 9 || db == 10) {
      // The chroma plane needs the U and V rows together, 8 floats or 32 bytes from float 4 on.
      // NV12 and NV21 get the same rows; the shader id settles the order in which they are
      // written.
      if (plane == 0) c = {ZVD3D_PS_RGB_TO_PLANE, rows, 16};
      else c = {db == 9 ? (uint32_t)ZVD3D_PS_RGB_TO_UV : (uint32_t)ZVD3D_PS_RGB_TO_VU, rows + 4, 32};
    }
  } else if (sb == ZV_PIX_FMT_NV12) {
    const float* rows = limited(src) ? kNv12ToRgbLimited : kNv12ToRgbFull;
    if (db == ZV_PIX_FMT_ARGB) {
      c = {ZVD3D_PS_NV12_TO_RGB, rows, 48};
    } else if (db >= 6 && db <= 10) {
      // YUV to YUV copies samples without constants. A three-plane target takes plane 1 from the U
      // half and plane 2 from the V half of the same source plane.
      if (plane == 0) c.ps_id = ZVD3D_PS_COPY_R;
      else if (plane == 1) c.ps_id = db == 9 ? ZVD3D_PS_COPY_RG : db == 10 ? ZVD3D_PS_SWAP_RG : ZVD3D_PS_U_FROM_UV;
      else c.ps_id = ZVD3D_PS_V_FROM_UV;
    }
  } else {
    ZV_LOGW("unsupport src format %d", static_cast<int>(sb));
  }
  return c;
}

// Tells which source planes feed one destination plane. NV12 to ARGB binds planes 0 and 1
// together; NV12 to I420 reads source plane 1 for both destination planes 1 and 2; NV12 to NV21
// pairs planes one to one.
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

// Rotates in x and y and leaves z and w alone. For -90 degrees c is about 0 and s is -1, so the
// first row becomes {0, -1, 0, 0} and the second {1, 0, 0, 0}.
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

// Applies the crop through texture coordinates, while the quad itself fills the viewport. A width
// of 1920 with 240 cropped on each side gives ul = 0.125 and ur = 1680/1920 = 0.875. Both w and h
// must be nonzero.
void update_vertex_quad(vertex* q, const zv_rect& crop, uint32_t w, uint32_t h) {
  const float ul = static_cast<float>(crop.left) / w, ur = static_cast<float>(w - crop.right) / w;
  const float vt = static_cast<float>(crop.top) / h, vb = static_cast<float>(h - crop.bottom) / h;
  // The corners run top left, top right, bottom left, bottom right, as the triangle strip expects.
  // Clip space y points up and texture v points down, so y = 1 goes with the top coordinate.
  q[0] = {-1, 1, 0, ul, vt, 0};
  q[1] = {1, 1, 0, ur, vt, 0};
  q[2] = {-1, -1, 0, ul, vb, 0};
  q[3] = {1, -1, 0, ur, vb, 0};
}

// A dynamic buffer can be rewritten later through update_constant_buffer; the other kind keeps the
// data given here, as the colour constants do.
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
  // The appended elements land at bytes 12 and 20, and the layout ends at 24, the size of vertex.
  // The vertex shader's bytes are passed along because Direct3D checks the layout against its
  // input signature.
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
  // Placeholder contents: each pass overwrites the quad and the matrix. A size of 1x1 maps the
  // full texture and avoids dividing by zero.
  update_vertex_quad(t->quad, zv_rect{0, 0, 0, 0}, 1, 1);
  build_rotation_matrix(0, t->mvp);
  t->vertex_buffer = make_buffer(dev, sizeof t->quad, D3D11_BIND_VERTEX_BUFFER, true, t->quad);
  if (t->vertex_buffer && cfg.constants_size >= 1)
    t->color_buffer = make_buffer(dev, cfg.constants_size, D3D11_BIND_CONSTANT_BUFFER, false, cfg.constants);
  // Each buffer is attempted only if the ones before it succeeded, so the single test of
  // mvp_buffer below covers all three. A pass without constants skips the colour buffer and still
  // gets here.
  if (t->vertex_buffer && (t->color_buffer || !cfg.constants_size))
    t->mvp_buffer = make_buffer(dev, sizeof t->mvp, D3D11_BIND_CONSTANT_BUFFER, true, t->mvp);
  if (!t->mvp_buffer) {
    release_transform_shader(t);
    return nullptr;
  }
  D3D11_SAMPLER_DESC sd{};
  sd.Filter = D3D11_FILTER_ANISOTROPIC;
  // Clamping repeats the edge pixels, so filtering at the border doesn't blend in the opposite
  // side.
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

// Works for the vertex buffer too. Discarding gives fresh memory while the GPU may still read the
// old contents for an earlier draw. The old contents are lost, so data must cover the whole
// buffer.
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

// Draws one plane. Both uploads come first, so a failed map returns before any pipeline state or
// the target has been touched.
int render_transform_pass(transform_shader* t, uint32_t sw, uint32_t sh, const zv_rect& crop,
                          ID3D11ShaderResourceView* const* inputs, uint32_t count,
                          resource_set* set, uint32_t plane, int x, int y, uint32_t w, uint32_t h,
                          int degrees) {
  ID3D11DeviceContext* c = t->context;
  build_rotation_matrix(degrees, t->mvp);
  if (int rc = update_constant_buffer(c, t->mvp_buffer, t->mvp, sizeof t->mvp)) return rc;
  update_vertex_quad(t->quad, crop, sw, sh);
  if (int rc = update_constant_buffer(c, t->vertex_buffer, t->quad, sizeof t->quad)) return rc;
  // The origin may be negative when the picture is larger than the target; the part outside is cut
  // off.
  const D3D11_VIEWPORT vp = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(w),
                             static_cast<float>(h), 0, 1};
  ID3D11ShaderResourceView* none[kMaxPlanes] = {};
  // Unbinds the old inputs before the target is set. The pre-pass texture is an input of the plane
  // draws and becomes a target again on the next action, and Direct3D 11 doesn't allow both
  // bindings at once.
  c->PSSetShaderResources(0, count, none);
  static const float kClear[4] = {0, 0, 1, 1};
  // The clear ignores the viewport and covers the whole plane, so margins around a smaller picture
  // don't show the previous frame.
  c->ClearRenderTargetView(set->rtv[plane], kClear);
  // Has to come before the inputs are bound: right after the pre-pass its texture is still the
  // target, and binding it as input then would leave the slot empty.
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
  // Four vertices of a strip make the two triangles of the quad. The call just queues the work;
  // the later read map in the action waits for it.
  c->Draw(4, 0);
  return ZV_OK;
}

}  // namespace zv_vp
