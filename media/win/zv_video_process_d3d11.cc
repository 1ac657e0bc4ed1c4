/*
 * Converts a Direct3D 11 frame on the GPU and hands the pixels back in a system-memory frame. An
 * action first checks that the pipeline fits the request and rebuilds it whole when a size, a
 * format, the device or the pre-pass choice differs. An ARGB source that is to be scaled is drawn
 * once into an intermediate texture. Then one draw per destination plane fills the output set,
 * each plane is copied to a staging texture, and the mapped staging planes are copied into a
 * pooled frame. The converter entry point wraps this for two frames on one device and passes the
 * result to the general converter.
 */
#include "media/win/zv_video_process_d3d11.h"

#include <string.h>

#include "base/zv_alloc.h"
#include "base/zv_errors.h"
#include "base/zv_log.h"
#include "media/win/zv_video_frame_d3d11.h"
#include "media/win/zv_video_process_d3d11_internal.h"
#include "platform/d3d11/zvd3d11.h"
#include "media/zv_media_frame_pool.h"
#include "media/zv_pixel_format.h"
#include "media/zv_video_frame.h"
#include "media/zv_video_frame_convert.h"


using namespace zv_vp;

// The sizes, formats, pre-pass flag and device form the key that the remaining objects were built
// for. Change them together with those objects, or a stale pipeline will be reused.
struct zv_video_process_d3d11 {
  // Counted references, taken in prepare_video_process. They keep the uncounted copies inside the
  // transform shaders valid.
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
  // Entries past the destination's plane count stay null, which the release loop accepts.
  transform_shader* plane_shaders[kMaxPlanes];
  zv_media_frame_pool* cpu_pool;
};

namespace {

// Drops the whole pipeline. With keep the processor itself survives with its pointers nulled,
// ready to be rebuilt or released again; without it the memory is freed too.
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

// Returns at once when the key matches; otherwise it tears everything down and builds from
// nothing. The key is stored before the objects exist, so the failure path has to invalidate it.
int prepare_video_process(zv_video_process_d3d11* vp, zv_media_frame* src,
                          const zv_video_frame_desc& dst, uint32_t ow, uint32_t oh, bool scale) {
  auto* dev = static_cast<ID3D11Device*>(zv_d3d11_frame_get_device(src));
  auto* ctx = static_cast<ID3D11DeviceContext*>(zv_d3d11_frame_get_context(src));
  if (!dev || !ctx) {
    ZV_LOGE("device %p context %p", static_cast<void*>(dev), static_cast<void*>(ctx));
    return ZV_EFAIL;
  }
  const zv_pixel_format sf = src->desc.video.format;
  // Scaling ARGB gets its own draw, so that the plane shaders then sample an RGB picture already
  // at output size. NV12 is scaled directly by the plane draws.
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
  // Each step runs only if the earlier ones succeeded, so one failure falls through to the shared
  // cleanup below.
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
    // A shader id of 0 means that no shader handles this format pair, and it fails the build just
    // as a creation error does.
    vp->plane_shaders[p] = cfg.ps_id ? create_d3d11_transform_shader(dev, ctx, cfg) : nullptr;
    ok = vp->plane_shaders[p] != nullptr;
  }
  if (!ok) {
    // Forget the half-built pipeline, so the next action builds it again.
    release_video_process(vp, true);
    // An action refuses zero sizes before it gets here, so a zero target can't match a later
    // request.
    vp->target_width = vp->target_height = 0;
    return ZV_EFAIL;
  }
  return ZV_OK;
}

bool is_rgb_base(uint32_t b) { return b == ZV_PIX_FMT_ARGB; }
// A zv_size packs the width in the low 32 bits and the height in the high 32: 1920x1080 is
// 0x0000043800000780.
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
  // YUV to YUV compares range indexes, not raw range values, so two values that share an index
  // count as equal.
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
  // Sizes are rounded down to even, so halving them for chroma leaves no remainder: 641 becomes
  // 640, and 1 becomes 0, which is refused below. A zero output size is accepted when scale is
  // false.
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
  // The pre-pass applies the crop and the scaling but no rotation. Its result then replaces the
  // source, so the crop is cleared and the input size becomes ow x oh; otherwise the crop would be
  // applied twice.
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
  // A quarter turn swaps the drawn width and height: a 640x480 picture with rotation 1 needs a
  // 480x640 viewport.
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
    // Centres the picture on the target. The difference is halved in luma pixels, then shifted for
    // the plane: width 640 on a 320 target gives x = -160 for luma and -80 for halved chroma,
    // cutting both sides equally; 320 on 640 gives +160. The casts to int keep the smaller case
    // from wrapping.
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
    // The CPU can't map the default-usage output texture, so each plane goes through its staging
    // twin.
    vp->context->CopyResource(vp->staging_set->textures[p], vp->output_set->textures[p]);
  }
  D3D11_MAPPED_SUBRESOURCE maps[kMaxPlanes] = {};
  uint32_t mapped = 0;
  bool failed = false;
  // Mapping starts after all planes have been drawn and copied. A read map waits for the GPU, so
  // mapping inside the draw loop would stall once per plane.
  for (uint32_t p = 0; p < planes; ++p) {
    const HRESULT hr = vp->context->Map(vp->staging_set->textures[p], 0, D3D11_MAP_READ, 0, &maps[p]);
    if (hr != S_OK) {
      ZV_LOGE("map index:%d err:0x%X", static_cast<int>(p), static_cast<unsigned>(hr));
      failed = true;
      break;
    }
    // Counts the planes mapped so far, so that unmap_all touches just those: if plane 2 fails,
    // planes 0 and 1 are unmapped.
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
    // The driver chooses RowPitch and may pad rows, so the copy needs it as the line size instead
    // of the picture width.
    from.linesize[p] = maps[p].RowPitch;
    from.rows[p] = vp->target_height >> ys;
  }
  zv_video_copy_planes(&from, &view, dst.format, static_cast<int>(vp->target_width),
                       static_cast<int>(vp->target_height), false);
  zv_media_frame_unmap(out, ZV_FRAME_MAP_WRITE);
  unmap_all();
  // Pixels that were not turned keep the source's rotation in the descriptor, so that whoever
  // displays the frame can still apply it.
  if (!rotate) out->desc.video.rotation = sd.rotation;
  return out;
}

namespace {
// Untyped wrappers in the form that zv_create_convert_context_if_needed takes for creating and
// destroying a context.
void* create_processor() { return zv_video_process_d3d11_create(); }
void destroy_processor(void* p) { zv_video_process_d3d11_destroy(static_cast<zv_video_process_d3d11*>(p)); }
}  // namespace

int zv_video_frame_convert_d3d11(zv_media_frame* src, zv_media_frame* dst) {
  if (!zv_d3d11_frame_get_device(src) || zv_d3d11_frame_get_device(src) != zv_d3d11_frame_get_device(dst) ||
      src->desc.video.flip != dst->desc.video.flip)  // the passes never turn the picture over
    return ZV_EUNSUPPORTED;
  const zv_size s = zv_video_frame_get_size(src, true);
  const uint32_t vw = size_w(s), vh = size_h(s);
  // Visible sizes must match, since this path asks for no scaling.
  if (s != zv_video_frame_get_size(dst, true) ||
      !zv_pixel_format_d3d11_supported(dst->desc.video.format) ||
      !zv_video_process_d3d11_supported_desc(&src->desc.video, dst->desc.video.format))
    return ZV_EUNSUPPORTED;
  auto* vp = static_cast<zv_video_process_d3d11*>(zv_create_convert_context_if_needed(
      src, create_processor, destroy_processor, vw, vh, src->desc.video.format,
      dst->desc.video.format));
  if (!vp) return ZV_EUNSUPPORTED;
  // The intermediate result takes the destination's format but covers just the visible area, with
  // no crop of its own.
  zv_video_frame_desc d = dst->desc.video;
  d.width = vw;
  d.height = vh;
  // Clears the four crop fields in one go, which relies on them lying next to each other from
  // crop_left on.
  memset(&d.crop_left, 0, 4 * sizeof(uint32_t));
  zv_media_frame* result = zv_video_process_d3d11_action(vp, src, d, vw, vh, false, false);
  if (!result) return ZV_EUNSUPPORTED;
  // The result is in system memory, so this second conversion moves it into dst; both sides
  // already share one format.
  const int rc = zv_video_frame_convert(result, dst);
  zv_media_frame_unref(result);
  return rc == ZV_OK ? ZV_OK : ZV_EUNSUPPORTED;
}
