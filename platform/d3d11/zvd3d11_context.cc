// The stand-in's immediate context: copies, maps, and the quad pipeline whose pixel
// shaders are C++ functions and whose Draw inverse-maps the transformed quad.
#include <algorithm>
#include <cmath>

#include "platform/d3d11/zvd3d11_objects.h"

namespace zvd3d {

namespace {

// Does the drawing and copying on the CPU. The context's setters store references to what is
// bound; Draw transforms the four vertices, walks the target's pixels, works out their texture
// coordinates, and sends the result of run_ps(), fed by sample(), to store(). Between these steps
// colours are float4 in red, green, blue, alpha order, whatever the byte order in the texture.
// CopyResource and Map skip that path and work on the bytes themselves. A mapped texture must be
// unmapped before it can be copied or mapped again.
struct float4 {
  float v[4];
};

float unorm(uint8_t b) { return b / 255.0f; }
// Clamps, then rounds to nearest: 0.5 becomes 127.5 + 0.5 and is stored as 128. The clamp has to
// come first because the colour rows can produce values outside 0 to 1, which would not fit a
// byte.
uint8_t to_unorm(float f) {
  f = f < 0 ? 0 : (f > 1 ? 1 : f);
  return static_cast<uint8_t>(f * 255.0f + 0.5f);
}

// One texel of a view's plane as float4 (missing channels 0, alpha 1).
float4 texel(const srv* view, int x, int y) {
  const texture* t = view->tex;
  float4 o = {{0, 0, 0, 1}};
  if (view->desc.Format == DXGI_FORMAT_R8G8_UNORM && t->desc.Format == DXGI_FORMAT_NV12) {
    // The chroma plane starts at plane1_offset and uses the same row pitch as luma, with two bytes
    // per pair. With a pitch of 64, the pair at x 3, y 2 lies 2 * 64 + 6 = 134 bytes into the
    // plane.
    const uint8_t* p = t->data + t->lay.plane1_offset + static_cast<size_t>(y) * t->lay.row_pitch + x * 2;
    o.v[0] = unorm(p[0]);
    o.v[1] = unorm(p[1]);
  } else if (t->desc.Format == DXGI_FORMAT_B8G8R8A8_UNORM) {
    const uint8_t* p = t->data + static_cast<size_t>(y) * t->lay.row_pitch + x * 4;
    // Memory order is blue, green, red, alpha, so bytes 2 and 0 change places on the way to
    // float4. store() does the reverse.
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

// Size in texels of what the view shows. The chroma view of a 640x480 NV12 texture is 320x240;
// sample() must scale and clamp by that, or it would read past the plane.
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
  // Texel centres sit at half positions. With w 4 and u 0.5, fx is 1.5, so texels 1 and 2 are
  // mixed half and half.
  const float fx = u * w - 0.5f, fy = v * h - 0.5f;
  // floor is needed because a plain cast rounds towards zero. At u 0, fx is -0.5: floor gives -1
  // and a weight of 0.5, and clamping turns both neighbours into texel 0.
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
  // Channels a shader does not set stay 0, and an id without a case gives all zeros.
  float4 o = {{0, 0, 0, 0}};
  switch (id) {
    case ZVD3D_PS_RGB_COPY: {
      const float4 s = sample(t[0], u, v);
      o = {{s.v[0], s.v[1], s.v[2], 1}};
      break;
    }
    case ZVD3D_PS_RGB_TO_PLANE: {
      const float4 s = sample(t[0], u, v);
      // A colour row is four floats: three factors and an offset, here added after the product.
      o.v[0] = dot3(cb, s.v) + cb[3];
      break;
    }
    case ZVD3D_PS_RGB_TO_UV:
    case ZVD3D_PS_RGB_TO_VU: {
      const float4 s = sample(t[0], u, v);
      // The second row starts at cb[4]. Both shaders compute the same two values and differ only
      // in which goes into the first channel.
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
      // Here the offsets at cb[3], cb[7] and cb[11] are added before the matrix is applied, unlike
      // in the shaders that start from RGB. Luma comes from t[0] and both chroma values from t[1],
      // so two views must be bound.
      const float yuv[3] = {sample(t[0], u, v).v[0] + cb[3], sample(t[1], u, v).v[0] + cb[7],
                            sample(t[1], u, v).v[1] + cb[11]};
      o = {{dot3(cb, yuv), dot3(cb + 4, yuv), dot3(cb + 8, yuv), 1}};
      break;
    }
    default: break;
  }
  return o;
}

// Writes one pixel, replacing what was there without blending. The coordinates are not checked, so
// callers must keep them inside the texture. Formats without a case are left untouched.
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

// Holds a reference to each bound object, so a caller may release its own right after binding.
// set_ref swaps a binding and its reference together; assigning these pointers directly would
// upset the counts.
struct device_context final : object<ID3D11DeviceContext> {
  rtv* target = nullptr;
  D3D11_VIEWPORT viewport{};
  shader_vs* vs = nullptr;
  shader_ps* ps = nullptr;
  buffer_obj* vs_cb = nullptr;
  buffer_obj* ps_cb = nullptr;
  // Slot 0 is the main input; slot 1 is read only by the NV12 to RGB shader, for chroma.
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
    // The loop variable is a reference to the pointer, so set_ref clears the array entry itself
    // and not a copy.
    for (auto*& i : inputs) set_ref(i, static_cast<srv*>(nullptr));
    set_ref(samp, static_cast<sampler*>(nullptr));
    set_ref(vb, static_cast<buffer_obj*>(nullptr));
    set_ref(layout, static_cast<input_layout*>(nullptr));
  }
  void ClearRenderTargetView(ID3D11RenderTargetView* view, const float color[4]) override {
    if (!view || !color) return;
    texture* t = static_cast<rtv*>(view)->tex;
    const float4 c = {{color[0], color[1], color[2], color[3]}};
    // Covers the whole texture, whatever the viewport is. Values outside 0 to 1 are clamped by
    // store().
    for (UINT y = 0; y < t->desc.Height; ++y)
      for (UINT x = 0; x < t->desc.Width; ++x) store(t, x, y, c);
  }
  void OMSetRenderTargets(UINT n, ID3D11RenderTargetView* const* rtvs, ID3D11DepthStencilView*) override {
    // Only the first target is kept. Zero targets or a null array unbinds the current one, and the
    // depth view is ignored.
    set_ref(target, n && rtvs ? static_cast<rtv*>(rtvs[0]) : nullptr);
  }
  void RSSetViewports(UINT n, const D3D11_VIEWPORT* vps) override {
    // An empty call leaves the previous viewport in place.
    if (n && vps) viewport = vps[0];
  }
  void VSSetShader(ID3D11VertexShader* s, ID3D11ClassInstance* const*, UINT) override {
    set_ref(vs, static_cast<shader_vs*>(s));
  }
  void PSSetShader(ID3D11PixelShader* s, ID3D11ClassInstance* const*, UINT) override {
    set_ref(ps, static_cast<shader_ps*>(s));
  }
  void VSSetConstantBuffers(UINT slot, UINT n, ID3D11Buffer* const* b) override {
    // Slots other than 0 are ignored, while a null array unbinds slot 0.
    if (slot == 0 && n) set_ref(vs_cb, b ? as_buffer(b[0]) : nullptr);
  }
  void PSSetConstantBuffers(UINT slot, UINT n, ID3D11Buffer* const* b) override {
    if (slot == 0 && n) set_ref(ps_cb, b ? as_buffer(b[0]) : nullptr);
  }
  void PSSetShaderResources(UINT slot, UINT n, ID3D11ShaderResourceView* const* v) override {
    // Views meant for slots from 2 upwards are dropped without a message.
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
    // The sizes follow from the fixed layout: four vertices of 24 bytes are 96, and a 4x4 float
    // matrix is 64. The pixel constant buffer is not required, since zeros stand in for it.
    if (count != 4 || start != 0 || topology != D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP || !target ||
        !vs || !ps || !vb || !layout || !samp || !vs_cb || stride != 24 ||
        vb->bytes.size() < offset + 96 || vs_cb->bytes.size() < 64) {
      fprintf(stderr, "zvd3d11: Draw without a complete pipeline\n");
      return;
    }
    // Returns without a message and without counting a draw.
    if (!inputs[0] || (ps->id == ZVD3D_PS_NV12_TO_RGB && !inputs[1])) return;
    // Counted before the shape is tested, so a quad rejected below still appears in draws.
    g_stats.draws.fetch_add(1);
    float m[16];
    memcpy(m, vs_cb->bytes.data(), 64);
    float px[4], py[4], tu[4], tv[4];
    for (int i = 0; i < 4; ++i) {
      float f[5];
      // Takes five floats, position then texture coordinates; the colour in the last 4 of the 24
      // bytes is not read.
      memcpy(f, vb->bytes.data() + offset + i * 24, 20);
      // The position is a row vector times the matrix, with the translation in m[12] and m[13].
      // There is no division by w, so perspective matrices are not supported.
      px[i] = f[0] * m[0] + f[1] * m[4] + f[2] * m[8] + m[12];
      py[i] = f[0] * m[1] + f[1] * m[5] + f[2] * m[9] + m[13];
      tu[i] = f[3];
      tv[i] = f[4];
    }
    // In strip order vertices 0 and 3 are opposite corners, as are 1 and 2, and in a parallelogram
    // both pairs have the same sum. For x values -1, 1, -1, 1 this gives -1 + 1 - 1 + 1 = 0. The
    // inverse mapping below holds only for this shape.
    if (std::fabs(px[0] + px[3] - px[1] - px[2]) > 1e-5f || std::fabs(py[0] + py[3] - py[1] - py[2]) > 1e-5f) {
      fprintf(stderr, "zvd3d11: Draw of a quad that is not a parallelogram\n");
      return;
    }
    const float e1x = px[1] - px[0], e1y = py[1] - py[0], e2x = px[2] - px[0], e2y = py[2] - py[0];
    // Twice the signed area of the triangle on these two edges. It may be negative for a mirrored
    // quad, which still draws; near zero the quad has no area and the divisions below would blow
    // up.
    const float det = e1x * e2y - e1y * e2x;
    if (std::fabs(det) < 1e-12f) return;
    const float* cb = ps_cb && ps_cb->bytes.size() >= 16 ? reinterpret_cast<const float*>(ps_cb->bytes.data()) : nullptr;
    float zero[12] = {0};
    if (!cb) cb = zero;
    float cbuf[12] = {0};
    // Copies at most three rows of four floats. A shorter buffer leaves the remaining values at 0
    // and is not read past its end.
    if (ps_cb) memcpy(cbuf, ps_cb->bytes.data(), std::min<size_t>(48, ps_cb->bytes.size()));
    cb = ps_cb ? cbuf : zero;
    texture* t = target->tex;
    // The loop bounds are cut to the texture as well as the viewport, which keeps store() within
    // the storage.
    const int x0 = std::max(0, static_cast<int>(std::ceil(viewport.TopLeftX)));
    const int y0 = std::max(0, static_cast<int>(std::ceil(viewport.TopLeftY)));
    const int x1 = std::min(static_cast<int>(t->desc.Width), static_cast<int>(viewport.TopLeftX + viewport.Width));
    const int y1 = std::min(static_cast<int>(t->desc.Height), static_cast<int>(viewport.TopLeftY + viewport.Height));
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        // Moves the pixel centre to clip space. In a viewport 4 wide at 0, pixel 0 gives 0.5 / 4 *
        // 2 - 1 = -0.75. The line for y is flipped because rows run down and clip space runs up.
        const float nx = (x + 0.5f - viewport.TopLeftX) / viewport.Width * 2 - 1;
        const float ny = 1 - (y + 0.5f - viewport.TopLeftY) / viewport.Height * 2;
        const float qx = nx - px[0], qy = ny - py[0];
        // Solves q = s * e1 + r * e2 by Cramer's rule. s runs from vertex 0 to 1 and r from vertex
        // 0 to 2, both from 0 to 1 inside the quad.
        const float s = (qx * e2y - qy * e2x) / det, r = (e1x * qy - e1y * qx) / det;
        // The small margin keeps centres that lie on an edge from being lost to rounding.
        if (s < -1e-6f || s > 1 + 1e-6f || r < -1e-6f || r > 1 + 1e-6f) continue;
        // Weights the four corners: s 0, r 0 gives tu[0], and s 1, r 1 gives tu[3].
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
    // One block copy is enough as the pitches are equal, and the row count taken from the total
    // brings the chroma plane along.
    memcpy(d->data, s->data, rows * d->lay.row_pitch);
  }
  HRESULT Map(ID3D11Resource* res, UINT sub, UINT type, UINT flags,
              D3D11_MAPPED_SUBRESOURCE* out) override {
    if (!res || !out || sub != 0) return E_INVALIDARG;
    if (HRESULT f = injected("Map")) return f;
    // Buffers can only be mapped with WRITE_DISCARD. The old bytes are not cleared, and these maps
    // do not enter the maps counter.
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
    // All the needed bits must be present, so READ_WRITE fails on a texture created with read
    // access alone.
    if ((t->desc.CPUAccessFlags & need) != need) return E_INVALIDARG;
    bool expected = false;
    // Test and set in one atomic step: if two threads map the same texture, one succeeds and the
    // other gets E_INVALIDARG.
    if (!t->mapped.compare_exchange_strong(expected, true)) return E_INVALIDARG;
    g_stats.maps.fetch_add(1);
    // Points straight at the texture's storage, so writes take effect at once and Unmap has
    // nothing to copy back.
    out->pData = t->data;
    out->RowPitch = t->lay.row_pitch;
    out->DepthPitch = static_cast<UINT>(t->lay.total);
    return S_OK;
  }
  void Unmap(ID3D11Resource* res, UINT sub) override {
    if (!res || sub != 0) return;
    // Clears the flag whether or not the resource was mapped, so an extra Unmap does no more than
    // that.
    if (texture* t = as_texture(res)) t->mapped = false;
    if (buffer_obj* b = as_buffer(res)) b->mapped = false;
  }
};

}  // namespace

// Gives the device its context without exposing the class; the device releases it in its
// destructor.
ID3D11DeviceContext* make_device_context() { return new device_context(); }

}  // namespace zvd3d
