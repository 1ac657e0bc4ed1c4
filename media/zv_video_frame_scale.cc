/*
 * Resizes a picture by choosing the libyuv scaler that fits its base pixel format and handing it
 * the plane pointers, line sizes and filter. The frame-level call maps both frames, works out
 * their visible sizes and whether to flip, and then passes the mapped views to the plane-level
 * call, which can also be used directly on buffers. An extra alpha plane is scaled in a second
 * step, since the format's scaler does not cover it. Both mappings are released before the result
 * is returned.
 */
#include "media/zv_video_frame_scale.h"

#include "base/zv_errors.h"
#include "base/zv_log.h"
#include "media/yuvcompat.h"
#include "media/zv_video_frame.h"

namespace {

using libyuv::FilterMode;
using B = zv_frame_buffer;

// Indexed directly by the quality argument, so the order is part of the interface. kFilterCount
// follows the table's length and is the bound that callers' values are checked against.
constexpr FilterMode kFilters[] = {libyuv::kFilterNone, libyuv::kFilterBilinear,
                                   libyuv::kFilterBox};
constexpr uint32_t kFilterCount = sizeof(kFilters) / sizeof(kFilters[0]);

// Folds any non-zero libyuv result into ZV_EFAIL, so callers see only the module's own codes.
int ok(int rc) { return rc == 0 ? ZV_OK : ZV_EFAIL; }
int s8(const B* b, int i) { return static_cast<int>(b->linesize[i]); }
// Frame buffers hold byte pointers and byte line sizes, while libyuv's 16-bit scalers want
// uint16_t pointers and strides counted in elements. p16, w16 and s16 convert both and must be
// used together.
const uint16_t* p16(const B* b, int i) { return reinterpret_cast<const uint16_t*>(b->data[i]); }
uint16_t* w16(B* b, int i) { return reinterpret_cast<uint16_t*>(b->data[i]); }
int s16(const B* b, int i) { return zv_yuv::stride16(b->linesize[i]); }

using scale8_fn = int (*)(const uint8_t*, int, const uint8_t*, int, const uint8_t*, int, int, int,
                          uint8_t*, int, uint8_t*, int, uint8_t*, int, int, int, FilterMode);
using scale16_fn = int (*)(const uint16_t*, int, const uint16_t*, int, const uint16_t*, int, int,
                           int, uint16_t*, int, uint16_t*, int, uint16_t*, int, int, int,
                           FilterMode);

// Works for each three-plane 8-bit layout because I420Scale, I422Scale and I444Scale share one
// signature; the function passed in decides the chroma subsampling. planar16 does the same for the
// 16-bit family.
int planar8(scale8_fn fn, const B* s, B* d, int sw, int sh, int dw, int dh, FilterMode f) {
  return ok(fn(s->data[0], s8(s, 0), s->data[1], s8(s, 1), s->data[2], s8(s, 2), sw, sh,
               d->data[0], s8(d, 0), d->data[1], s8(d, 1), d->data[2], s8(d, 2), dw, dh, f));
}
int planar16(scale16_fn fn, const B* s, B* d, int sw, int sh, int dw, int dh, FilterMode f) {
  return ok(fn(p16(s, 0), s16(s, 0), p16(s, 1), s16(s, 1), p16(s, 2), s16(s, 2), sw, sh,
               w16(d, 0), s16(d, 0), w16(d, 1), s16(d, 1), w16(d, 2), s16(d, 2), dw, dh, f));
}

// The same frame as source and destination is refused, since it would otherwise be mapped for
// reading and writing at once and overwritten while being read.
bool two_video_frames(const zv_media_frame* s, const zv_media_frame* d) {
  return s && d && s != d && s->type == ZV_MEDIA_TYPE_VIDEO && d->type == ZV_MEDIA_TYPE_VIDEO;
}

// These must describe the same area as the cropped mapping, whose plane pointers are used with
// these sizes.
int visible_width(const zv_video_frame_desc& d) {
  return static_cast<int>(d.width - d.crop_left - d.crop_right);
}
int visible_height(const zv_video_frame_desc& d) {
  return static_cast<int>(d.height - d.crop_top - d.crop_bottom);
}

}  // namespace

extern "C" {

int zv_video_scale_planes(const zv_frame_buffer* s, zv_frame_buffer* d, zv_pixel_format format,
                          int sw, int sh, int dw, int dh, uint32_t quality) {
  // Checked before the table lookup below, as an index of 3 or more would read past kFilters.
  if (quality >= kFilterCount) {
    ZV_LOGE("video scale: quality %u outside the filter table", quality);
    return ZV_EINVAL;
  }
  if (!s || !d || s->planes > ZV_FRAME_MAX_PLANES || d->planes > ZV_FRAME_MAX_PLANES)
    return ZV_EINVAL;
  const FilterMode f = kFilters[quality];
  // Only the base selects the scaler. The four 32-bit layouts share ARGBScale because scaling
  // treats the four bytes of a pixel independently, so their order does not matter.
  switch (zv_pixel_format_get_base(format)) {
    case ZV_PIX_FMT_ARGB:
    case ZV_PIX_FMT_BGRA:
    case ZV_PIX_FMT_ABGR:
    case ZV_PIX_FMT_RGBA:
      return ok(libyuv::ARGBScale(s->data[0], s8(s, 0), sw, sh, d->data[0], s8(d, 0), dw, dh, f));
    case ZV_PIX_FMT_I420:
      return planar8(libyuv::I420Scale, s, d, sw, sh, dw, dh, f);
    case ZV_PIX_FMT_I422:
      return planar8(libyuv::I422Scale, s, d, sw, sh, dw, dh, f);
    case ZV_PIX_FMT_I444:
      return planar8(libyuv::I444Scale, s, d, sw, sh, dw, dh, f);
    // NV21 only swaps the two bytes of each chroma pair, and scaling keeps each byte in its place,
    // so the NV12 scaler serves both.
    case ZV_PIX_FMT_NV12:
    case ZV_PIX_FMT_NV21:
      // A refusal leaves the destination unwritten, so it must not read as success.
      return ok(libyuv::NV12Scale(s->data[0], s8(s, 0), s->data[1], s8(s, 1), sw, sh, d->data[0],
                                  s8(d, 0), d->data[1], s8(d, 1), dw, dh, f));
    case ZV_PIX_FMT_I400:
      return zv_yuv::scale_plane(s->data[0], s8(s, 0), sw, sh, d->data[0], s8(d, 0), dw, dh, f);
    // 10-bit samples go through the 12-bit scalers too, as their values fit within that range;
    // full 16-bit samples need the _16 variants.
    case ZV_PIX_FMT_I010:
    case ZV_PIX_FMT_I012:
      return planar16(libyuv::I420Scale_12, s, d, sw, sh, dw, dh, f);
    case ZV_PIX_FMT_I210:
    case ZV_PIX_FMT_I212:
      return planar16(libyuv::I422Scale_12, s, d, sw, sh, dw, dh, f);
    case ZV_PIX_FMT_I410:
    case ZV_PIX_FMT_I412:
      return planar16(libyuv::I444Scale_12, s, d, sw, sh, dw, dh, f);
    case ZV_PIX_FMT_I016:
      return planar16(libyuv::I420Scale_16, s, d, sw, sh, dw, dh, f);
    case ZV_PIX_FMT_I216:
      return planar16(libyuv::I422Scale_16, s, d, sw, sh, dw, dh, f);
    case ZV_PIX_FMT_I416:
      return planar16(libyuv::I444Scale_16, s, d, sw, sh, dw, dh, f);
    default:
      return ZV_EUNSUPPORTED;
  }
}

int zv_video_scale_planes_same_format(const zv_frame_buffer* src, zv_frame_buffer* dst,
                                      zv_pixel_format src_format, zv_pixel_format dst_format,
                                      int src_width, int src_height, int dst_width,
                                      int dst_height, uint32_t quality) {
  // Compares the complete format values, not just their bases, so two formats that share a base
  // but differ elsewhere are refused.
  if (src_format != dst_format) return ZV_EUNSUPPORTED;
  return zv_video_scale_planes(src, dst, src_format, src_width, src_height, dst_width,
                               dst_height, quality);
}

int zv_video_frame_scale(zv_media_frame* src, zv_media_frame* dst, uint32_t quality) {
  if (!two_video_frames(src, dst)) return ZV_EUNSUPPORTED;
  // Tested here as well as in the plane call, so a bad value is refused before any frame is mapped
  // and the alpha step can index kFilters directly.
  if (quality >= kFilterCount) {
    ZV_LOGE("video scale: quality %u outside the filter table", quality);
    return ZV_EINVAL;
  }
  zv_frame_buffer sv, dv;
  if (zv_video_frame_map_cropped(src, &sv, ZV_FRAME_MAP_READ) != ZV_OK) return ZV_EUNSUPPORTED;
  if (zv_video_frame_map_cropped(dst, &dv, ZV_FRAME_MAP_WRITE) != ZV_OK) {
    // The source is already mapped at this point and must be released before leaving.
    zv_video_frame_unmap(src, ZV_FRAME_MAP_READ);
    return ZV_EUNSUPPORTED;
  }
  const zv_video_frame_desc& sd = src->desc.video;
  const zv_video_frame_desc& dd = dst->desc.video;
  int rc = ZV_EUNSUPPORTED;
  // From here on every path runs down to the two unmaps at the end, so a new early return would
  // leave both frames mapped.
  if (sd.format != dd.format) {
    ZV_LOGE("video scale: formats differ, 0x%X and 0x%X", sd.format, dd.format);
  } else {
    const int sw = visible_width(sd);
    // When exactly one frame is marked as flipped, the negative height makes libyuv read the
    // source from its last row up. Two equal flags need no change, as the rows are already stored
    // in the same order.
    const int sh = sd.flip != dd.flip ? -visible_height(sd) : visible_height(sd);
    const int dw = visible_width(dd), dh = visible_height(dd);
    rc = zv_video_scale_planes(&sv, &dv, sd.format, sw, sh, dw, dh, quality);
    if (rc == ZV_OK && sd.ext_alpha && dd.ext_alpha && sv.planes == dv.planes && sv.planes > 0) {
      // The extra alpha is taken as the last plane of each view, so the plane counts must match:
      // with four planes it is index 3. It uses the same signed height as the picture and so flips
      // with it.
      const uint32_t a = sv.planes - 1u;
      rc = zv_yuv::scale_plane(sv.data[a], s8(&sv, a), sw, sh, dv.data[a], s8(&dv, a), dw, dh,
                               kFilters[quality]);
    }
    if (rc != ZV_OK) ZV_LOGE("video scale: format 0x%X failed %d", sd.format, rc);
  }
  zv_video_frame_unmap(dst, ZV_FRAME_MAP_WRITE);
  zv_video_frame_unmap(src, ZV_FRAME_MAP_READ);
  return rc;
}

// This list is separate from the switch in zv_video_scale_planes and is not consulted by it, so a
// new base has to be added in both places.
bool zv_video_scale_supported(zv_pixel_format format) {
  switch (zv_pixel_format_get_base(format)) {
    case ZV_PIX_FMT_ARGB:
    case ZV_PIX_FMT_BGRA:
    case ZV_PIX_FMT_ABGR:
    case ZV_PIX_FMT_RGBA:
    case ZV_PIX_FMT_I420:
    case ZV_PIX_FMT_I422:
    case ZV_PIX_FMT_I444:
    case ZV_PIX_FMT_I400:
    case ZV_PIX_FMT_I010:
    case ZV_PIX_FMT_I210:
    case ZV_PIX_FMT_I410:
    case ZV_PIX_FMT_I012:
    case ZV_PIX_FMT_I212:
    case ZV_PIX_FMT_I412:
    case ZV_PIX_FMT_I016:
    case ZV_PIX_FMT_I216:
    case ZV_PIX_FMT_I416:
      return true;
    default:
      return false;
  }
}

}  // extern "C"
