// Frame-level conversion, plane copies and the alpha step; the kernels live in
// zv_video_frame_convert_kernels.cc.
#include "media/zv_video_frame_convert.h"

#include "base/zv_errors.h"
#include "base/zv_log.h"
#include "media/yuvcompat.h"
#include "media/zv_video_frame.h"

namespace {

using F = zv_pixel_format;

// Refuses null and a plane count above the arrays' size, so the code below can index data[] and
// linesize[] up to planes - 1. A view with zero planes passes; the alpha step tests for that
// itself.
bool view_ok(const zv_frame_buffer* b) { return b && b->planes <= ZV_FRAME_MAX_PLANES; }
// Divides by 1 << s and rounds up, so an odd side keeps its last chroma sample: 5 pixels at shift
// 1 give (5 + 1) >> 1 = 3. n must not be negative, since -5 would give -2; round first and negate
// afterwards for a flip.
int ceil_shift(int n, uint32_t s) { return (n + (1 << s) - 1) >> s; }

// A view that carries one plane more than its format: the extra alpha plane.
bool has_extra_alpha(const zv_frame_buffer* b, uint32_t base) {
  return b->planes > zv_pixel_format_plane_count(base);
}
// Alpha channels that libyuv's extract and insert rows address as byte 3 of each pixel.
bool alpha_byte3(uint32_t base) {
  // BGRA and RGBA are absent because their alpha sits in byte 0.
  return base == ZV_PIX_FMT_ARGB || base == ZV_PIX_FMT_ABGR || base == ZV_PIX_FMT_AYUV;
}

// The subtraction is unsigned and relies on crop_left + crop_right staying below width, or it
// would wrap. A width of 1920 with crops of 8 and 8 gives 1904.
int visible_width(const zv_video_frame_desc& d) {
  return static_cast<int>(d.width - d.crop_left - d.crop_right);
}
int visible_height(const zv_video_frame_desc& d) {
  return static_cast<int>(d.height - d.crop_top - d.crop_bottom);
}

// An empty colour field of dst takes the source's value.
F inherit_colour(F dst, F src) {
  // Zero counts as empty, and a value dst already has is kept. Matrix and range are not inherited;
  // they steer the choice of kernel and constants.
  if (!zv_pixel_format_get_color_primaries(dst) && zv_pixel_format_get_color_primaries(src))
    dst = zv_pixel_format_set_color_primaries(dst, zv_pixel_format_get_color_primaries(src));
  if (!zv_pixel_format_get_color_transfer(dst) && zv_pixel_format_get_color_transfer(src))
    dst = zv_pixel_format_set_color_transfer(dst, zv_pixel_format_get_color_transfer(src));
  return dst;
}

// Both frames mapped with their crops, source first; unmapped in reverse order.
struct frame_pair {
  zv_media_frame* src;
  zv_media_frame* dst;
  zv_frame_buffer sv{}, dv{};
  bool mapped = false;
  frame_pair(zv_media_frame* s, zv_media_frame* d) : src(s), dst(d) {
    if (zv_video_frame_map_cropped(src, &sv, ZV_FRAME_MAP_READ) != ZV_OK) {
      ZV_LOGE("video convert: source map failed");
      return;
    }
    if (zv_video_frame_map_cropped(dst, &dv, ZV_FRAME_MAP_WRITE) != ZV_OK) {
      ZV_LOGE("video convert: destination map failed");
      // The destructor skips a pair that is not fully mapped, so the source is released here;
      // otherwise its read lock would stay held.
      zv_video_frame_unmap(src, ZV_FRAME_MAP_READ);
      return;
    }
    mapped = true;
  }
  ~frame_pair() {
    if (!mapped) return;
    zv_video_frame_unmap(dst, ZV_FRAME_MAP_WRITE);
    zv_video_frame_unmap(src, ZV_FRAME_MAP_READ);
  }
  // A copy would unmap both frames a second time.
  frame_pair(const frame_pair&) = delete;
  frame_pair& operator=(const frame_pair&) = delete;
};

// The pointers must differ: on a single frame the write map would ask for the lock that the read
// map still holds.
bool two_video_frames(const zv_media_frame* s, const zv_media_frame* d) {
  return s && d && s != d && s->type == ZV_MEDIA_TYPE_VIDEO && d->type == ZV_MEDIA_TYPE_VIDEO;
}

}  // namespace

extern "C" {

int zv_video_copy_planes(const zv_frame_buffer* src, zv_frame_buffer* dst, zv_pixel_format format,
                         int width, int height, bool flip) {
  const zv_pixel_format_desc* pf = zv_pixel_format_get_desc(format);
  if (!view_ok(src) || !view_ok(dst) || src->planes < pf->planes || dst->planes < pf->planes)
    return ZV_EINVAL;
  const int rows = flip ? -height : height;
  uint32_t i = 0;
  // Plane 0 of a multi-plane YUV format is full-size luma, so the chroma shifts must not touch it.
  // Other formats enter the loop at plane 0 and have the shifts applied to each plane.
  if ((pf->flags & ZV_PIX_FLAG_YUV) && pf->planes >= 2) {
    libyuv::CopyPlane(src->data[0], static_cast<int>(src->linesize[0]), dst->data[0],
                      static_cast<int>(dst->linesize[0]), pf->bytes[0] * width, rows);
    i = 1;
  }
  for (; i < pf->planes; ++i) {
    // Rounded while still positive, then negated: 1081 rows at shift 1 become 541, or -541 when
    // flipped.
    const int h = ceil_shift(height, pf->y_shift);
    libyuv::CopyPlane(src->data[i], static_cast<int>(src->linesize[i]), dst->data[i],
                      static_cast<int>(dst->linesize[i]),
                      pf->bytes[i] * ceil_shift(width, pf->x_shift), flip ? -h : h);
  }
  // The extra alpha plane is the last one, full size with one byte per pixel. When the plane
  // counts differ it is left out and the call still returns 0.
  if (src->planes == dst->planes && src->planes > pf->planes) {
    const uint32_t a = src->planes - 1u;
    libyuv::CopyPlane(src->data[a], static_cast<int>(src->linesize[a]), dst->data[a],
                      static_cast<int>(dst->linesize[a]), width, rows);
  }
  return ZV_OK;
}

// Takes one of three routes: channel to plane, plane to plane, or plane to channel. An extra alpha
// plane is preferred over plane 0 of an I400 view on either side.
int zv_video_copy_alpha_planes(const zv_frame_buffer* src, zv_frame_buffer* dst,
                               uint32_t src_base, uint32_t dst_base, int width, int height) {
  if (!view_ok(src) || !view_ok(dst) || src->planes == 0 || dst->planes == 0) return ZV_EINVAL;
  const bool src_channel = zv_pixel_format_has_alpha(src_base);
  const bool dst_channel = zv_pixel_format_has_alpha(dst_base);
  const bool src_extra = has_extra_alpha(src, src_base);
  const bool dst_extra = has_extra_alpha(dst, dst_base);
  // Valid only after the zero-plane test above, as 0 - 1u would wrap to a huge index.
  const uint32_t sa = src->planes - 1u, da = dst->planes - 1u;
  if (src_channel && (dst_extra || dst_base == ZV_PIX_FMT_I400)) {
    if (!alpha_byte3(src_base)) return ZV_EUNSUPPORTED;
    const uint32_t p = dst_extra ? da : 0;
    return libyuv::ARGBExtractAlpha(src->data[0], static_cast<int>(src->linesize[0]),
                                    dst->data[p], static_cast<int>(dst->linesize[p]), width,
                                    height) == 0
               ? ZV_OK
               : ZV_EFAIL;
  }
  // Plane to plane. I420 with alpha has 4 planes and NV12 with alpha has 3, so plane 3 is copied
  // to plane 2. A source channel without a target plane also lands here and is refused.
  if (!dst_channel) {
    if (!(src_extra || src_base == ZV_PIX_FMT_I400) || !(dst_extra || dst_base == ZV_PIX_FMT_I400))
      return ZV_EUNSUPPORTED;
    const uint32_t s = src_extra ? sa : 0, d = dst_extra ? da : 0;
    libyuv::CopyPlane(src->data[s], static_cast<int>(src->linesize[s]), dst->data[d],
                      static_cast<int>(dst->linesize[d]), width, height);
    return ZV_OK;
  }
  // Plane to channel. A source that has its alpha only as a channel is refused here, so ARGB to
  // ABGR moves no alpha by this route.
  if (!src_extra && src_base != ZV_PIX_FMT_I400) return ZV_EUNSUPPORTED;
  if (!alpha_byte3(dst_base)) return ZV_EUNSUPPORTED;
  const uint32_t s = src_extra ? sa : 0;
  return libyuv::ARGBCopyYToAlpha(src->data[s], static_cast<int>(src->linesize[s]), dst->data[0],
                                  static_cast<int>(dst->linesize[0]), width, height) == 0
             ? ZV_OK
             : ZV_EFAIL;
}

int zv_video_convert_planes(const zv_frame_buffer* src, zv_frame_buffer* dst,
                            zv_pixel_format src_format, zv_pixel_format dst_format, int width,
                            int height, bool flip, bool alpha) {
  const zv_video_convert_kernel kernel = zv_video_convert_kernel_for(
      zv_pixel_format_get_base(src_format), zv_pixel_format_get_base(dst_format));
  if (!kernel) return ZV_EUNSUPPORTED;
  if (!view_ok(src) || !view_ok(dst)) return ZV_EINVAL;
  const int rows = flip ? -height : height;
  const int rc = kernel(src, dst, src_format, dst_format, width, rows);
  // Must follow the kernel: a kernel that writes ARGB fills the alpha byte too and would overwrite
  // an alpha copied earlier. A refusal is normal here, for example when the destination has
  // nowhere to keep alpha.
  if (alpha)
    zv_video_copy_alpha_planes(src, dst, zv_pixel_format_get_base(src_format),
                               zv_pixel_format_get_base(dst_format), width, rows);
  return rc;
}

int zv_video_convert_or_copy_planes(const zv_frame_buffer* src, zv_frame_buffer* dst,
                                    zv_pixel_format src_format, zv_pixel_format dst_format,
                                    int width, int height, bool flip, bool alpha) {
  // Compares whole format values, not bases: limited I420 to full I420 differs and goes to the
  // kernel that expands the range.
  if (src_format == dst_format) return zv_video_copy_planes(src, dst, src_format, width, height, flip);
  return zv_video_convert_planes(src, dst, src_format, dst_format, width, height, flip, alpha);
}

// Maps both frames, settles the destination's colour fields, then copies or converts the visible
// area. The descriptors are read only after mapping, while both locks are held.
int zv_video_frame_convert(zv_media_frame* src, zv_media_frame* dst) {
  if (!two_video_frames(src, dst)) return ZV_EUNSUPPORTED;
  // Direct3D 11 pairs reach this CPU path through their own map callbacks.
  frame_pair pair(src, dst);
  if (!pair.mapped) return ZV_EUNSUPPORTED;
  const zv_video_frame_desc& sd = src->desc.video;
  zv_video_frame_desc& dd = dst->desc.video;
  // Done before the formats are compared, so a destination that lacks only primaries or transfer
  // becomes equal to the source and takes the plane copy.
  dd.format = inherit_colour(dd.format, sd.format);
  const int w = visible_width(sd), h = visible_height(sd);
  if (w != visible_width(dd) || h != visible_height(dd)) {
    ZV_LOGE("video convert: visible sizes differ, %dx%d to %dx%d", w, h, visible_width(dd),
            visible_height(dd));
    return ZV_EUNSUPPORTED;
  }
  // Only a difference in orientation turns the rows; two flipped frames are copied straight.
  const bool flip = sd.flip != dd.flip;
  int rc;
  if (sd.format == dd.format) {
    rc = zv_video_copy_planes(&pair.sv, &pair.dv, sd.format, w, h, flip);
  } else {
    rc = zv_video_convert_planes(&pair.sv, &pair.dv, sd.format, dd.format, w, h, flip,
                                 sd.transparent || dd.transparent);
    if (rc != ZV_OK)
      ZV_LOGE("video convert: format 0x%X to 0x%X failed %d", sd.format, dd.format, rc);
  }
  // The destination keeps its own flip, which the row order already honours, but rotation is not
  // applied to pixels and so has to travel with them.
  if (rc == ZV_OK) dd.rotation = sd.rotation;
  return rc;
}

int zv_video_frame_copy_alpha(zv_media_frame* src, zv_media_frame* dst) {
  if (!two_video_frames(src, dst)) return ZV_EUNSUPPORTED;
  frame_pair pair(src, dst);
  if (!pair.mapped) return ZV_EUNSUPPORTED;
  const zv_video_frame_desc& sd = src->desc.video;
  const zv_video_frame_desc& dd = dst->desc.video;
  const int w = visible_width(sd), h = visible_height(sd);
  if (w != visible_width(dd) || h != visible_height(dd)) return ZV_EUNSUPPORTED;
  return zv_video_copy_alpha_planes(&pair.sv, &pair.dv, zv_pixel_format_get_base(sd.format),
                                    zv_pixel_format_get_base(dd.format), w,
                                    sd.flip != dd.flip ? -h : h);
}

}  // extern "C"
