// The video processor's drawing side: per-plane resource sets, the transform shaders (one
// textured quad per plane) and the passes that draw them.
#ifndef ZV_VIDEO_PROCESS_D3D11_INTERNAL_H
#define ZV_VIDEO_PROCESS_D3D11_INTERNAL_H

#include <stdint.h>

#include "base/zv_hex.h"
#include "media/zv_pixel_format.h"
#include "platform/d3d11/zvd3d11.h"

namespace zv_vp {

constexpr uint32_t kMaxPlanes = 8;

// One texture per plane. In a staging set srv and rtv stay null, because staging textures can't be
// bound to the pipeline.
struct resource_set {
  uint32_t planes;
  ID3D11Texture2D* textures[kMaxPlanes];
  ID3D11ShaderResourceView* srv[kMaxPlanes];
  ID3D11RenderTargetView* rtv[kMaxPlanes];
};

// The field order must match the input layout in create_d3d11_transform_shader: position at byte
// 0, texture coordinates at 12, colour at 20.
struct vertex {
  float x, y, z, u, v;
  uint32_t color;
};
static_assert(sizeof(vertex) == 24, "the input layout's stride");

// Everything one draw needs except its inputs and target.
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
  // CPU copies of the matrix and the quad, rewritten and uploaded by each pass.
  float mvp[16];
  vertex quad[4];
};

// Selects a pixel shader and its constants. The pointer refers to static tables and is not owned.
struct shader_config {
  uint32_t ps_id;  // 0: none
  const float* constants;
  uint32_t constants_size;  // bytes: 0, 16, 32 or 48
};

uint32_t base_of(zv_pixel_format f);
uint32_t plane_count(uint32_t base);
void shifts(zv_pixel_format f, uint32_t plane, uint32_t* xs, uint32_t* ys);
// Takes the pointer by reference and nulls it, so a repeated release does nothing.
// release_transform_shader works the same way.
void release_set(resource_set*& s);
resource_set* create_d3d11_resource(ID3D11Device* dev, uint32_t w, uint32_t h, zv_pixel_format fmt,
                                    bool staging);
shader_config get_shader_config(zv_pixel_format src, zv_pixel_format dst, uint32_t plane);
void get_input_texture_num(zv_pixel_format src, zv_pixel_format dst, uint32_t plane,
                           uint32_t* first, uint32_t* count);
int rotation_to_degrees(uint32_t rotation);
void release_transform_shader(transform_shader*& t);
transform_shader* create_d3d11_transform_shader(ID3D11Device* dev, ID3D11DeviceContext* ctx,
                                                const shader_config& cfg);
int render_transform_pass(transform_shader* t, uint32_t sw, uint32_t sh, const zv_rect& crop,
                          ID3D11ShaderResourceView* const* inputs, uint32_t count,
                          resource_set* set, uint32_t plane, int x, int y, uint32_t w, uint32_t h,
                          int degrees);

// Drops one COM reference, accepts null and clears the caller's pointer.
template <class T>
void release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

}  // namespace zv_vp

#endif
