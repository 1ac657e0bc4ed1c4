/*
 * Scales the visible part of a video frame into a frame of a fixed output size. The settings are
 * only stored by the setters and take effect at the next conversion, which chooses a source and an
 * output rectangle, takes a frame from the pool, blackens what the picture will not cover, and
 * then scales between the two mapped rectangles. The pool is made on the first conversion and
 * reconfigured on later ones, so it follows changes of format. The rectangle and size helpers keep
 * no state and can be called without an object.
 */
#include "codec/video_process.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "base/zv_alloc.h"
#include "base/zv_errors.h"
#include "base/zv_log.h"
#include "media/zv_media_frame_pool.h"
#include "media/zv_pixel_format.h"
#include "media/zv_video_frame.h"
#include "media/zv_video_frame_scale.h"

struct video_process {
  uint32_t mode;
  // In this object's own numbering; scaler_quality translates it before it reaches the scaler.
  uint32_t quality;
  uint32_t width;
  uint32_t height;
  // Null until the first conversion, and again after a conversion that could not get a pool.
  zv_media_frame_pool* pool;
  uint32_t format;
};

namespace {

// Stands for the source's format, so it must never be passed on as a real pixel format.
constexpr uint32_t kKeepFormat = 0xFFFFFFFFu;
constexpr uint32_t kPoolFrames = 2;

// A zv_size holds the width in its low 32 bits and the height in its high 32 bits.
uint32_t size_w(zv_size s) { return static_cast<uint32_t>(s & 0xFFFFFFFFu); }
uint32_t size_h(zv_size s) { return static_cast<uint32_t>(s >> 32); }
zv_size make_size(uint32_t w, uint32_t h) { return (static_cast<uint64_t>(h) << 32) | w; }

// The scaler's quality (0 none, 1 bilinear, 2 box) for this object's scale quality.
uint32_t scaler_quality(uint32_t quality) {
  // A new object has quality 0, which lands in the default branch and so scales with box, as does
  // any unknown value.
  switch (quality) {
    case 1: return 0;
    case 2: return 1;
    default: return 2;
  }
}

int32_t ceil_i(double v) { return static_cast<int32_t>(ceil(v)); }

// ---- black borders ----

// The bytes of one black sample of each plane, and how many pixels one sample covers
// horizontally (2 for packed 4:2:2).
struct black_pattern {
  uint8_t bytes[4][8];
  uint32_t size[4];
  uint32_t pixels_per_sample;
};

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Fills in one black sample per plane, or returns false when it has no pattern for the format.
// Since the whole pattern starts at zero, the RGB cases need to set only their alpha.
bool make_black(zv_pixel_format format, black_pattern* b) {
  memset(b, 0, sizeof *b);
  const zv_pixel_format_desc* d = zv_pixel_format_get_desc(format);
  uint32_t base = zv_pixel_format_get_base(format);
  if (!d || d->planes == 0) return false;
  bool full = zv_pixel_format_is_full_range(format);
  // Black luma is 0 in full range and 16 in limited range.
  uint8_t y8 = full ? 0 : 16;
  b->pixels_per_sample = 1;
  for (uint32_t p = 0; p < d->planes; p++) b->size[p] = d->bytes[p];
  switch (base) {
    case ZV_PIX_FMT_ARGB:
    case ZV_PIX_FMT_ABGR: b->bytes[0][3] = 0xFF; return true;  // alpha is the last byte
    case ZV_PIX_FMT_BGRA:
    case ZV_PIX_FMT_RGBA: b->bytes[0][0] = 0xFF; return true;  // alpha is the first byte
    case ZV_PIX_FMT_RGB24:
    case ZV_PIX_FMT_RAW: return true;
    case ZV_PIX_FMT_AR30:
    // Alpha is the top two bits of the little-endian 32-bit word, which are the top two bits of
    // byte 3.
    case ZV_PIX_FMT_AB30: b->bytes[0][3] = 0xC0; return true;
    case ZV_PIX_FMT_AR64:
    // Four 16-bit channels with alpha last, hence byte offset 6.
    case ZV_PIX_FMT_AB64: put16(b->bytes[0] + 6, 0xFFFF); return true;
    case ZV_PIX_FMT_YUY2:
    case ZV_PIX_FMT_YVYU: {
      // Both chroma values are the neutral 128, so one pattern serves either order of U and V.
      const uint8_t v[4] = {y8, 128, y8, 128};
      memcpy(b->bytes[0], v, 4);
      b->pixels_per_sample = 2;
      return true;
    }
    case ZV_PIX_FMT_UYVY:
    case ZV_PIX_FMT_VYUY: {
      const uint8_t v[4] = {128, y8, 128, y8};
      memcpy(b->bytes[0], v, 4);
      b->pixels_per_sample = 2;
      return true;
    }
    case ZV_PIX_FMT_AYUV: {
      const uint8_t v[4] = {128, 128, y8, 0xFF};  // V, U, Y, A
      memcpy(b->bytes[0], v, 4);
      return true;
    }
    case ZV_PIX_FMT_I400A:
      // Plane 0 is luma and plane 1 is alpha, which must be opaque.
      b->bytes[0][0] = y8;
      b->bytes[1][0] = 0xFF;
      return true;
    default: break;
  }
  // Non-YUV formats without a case above are refused here; I400 passes whatever
  // zv_pixel_format_is_yuv says of it.
  if (!zv_pixel_format_is_yuv(format) && base != ZV_PIX_FMT_I400) return false;
  uint32_t depth = d->depth;
  if (depth <= 8) {
    b->bytes[0][0] = y8;
    // The whole sample is set, so an interleaved chroma pair gets 128 in both bytes.
    for (uint32_t p = 1; p < d->planes; p++) memset(b->bytes[p], 128, b->size[p]);
    return true;
  }
  // 16-bit words; the P formats keep their samples in the high bits.
  bool msb = d->planes == 2;
  uint32_t shift = msb ? 16 - depth : 0;
  // Scales the 8-bit levels up to the depth. For 10-bit limited range luma is 16 << 2 = 64 and
  // chroma 128 << 2 = 512; with two planes both move up 6 more bits, to 0x1000 and 0x8000.
  uint16_t y = static_cast<uint16_t>((full ? 0 : 16u << (depth - 8)) << shift);
  uint16_t c = static_cast<uint16_t>((128u << (depth - 8)) << shift);
  put16(b->bytes[0], y);
  for (uint32_t p = 1; p < d->planes; p++) {
    // Steps by 16-bit words, so a 4-byte interleaved sample gets the value twice.
    for (uint32_t i = 0; i < b->size[p]; i += 2) put16(b->bytes[p] + i, c);
  }
  return true;
}

// from and to count samples, not bytes, and from must not exceed to, as the difference is
// unsigned.
void fill_samples(uint8_t* row, uint32_t from, uint32_t to, const uint8_t* pat, uint32_t size) {
  if (size == 1) {
    memset(row + from, pat[0], to - from);
    return;
  }
  for (uint32_t s = from; s < to; s++) memcpy(row + static_cast<size_t>(s) * size, pat, size);
}

// Writes black over every part of the mapped frame outside rect, rounding outwards in
// subsampled planes; the scaler then writes the rectangle itself.
void fill_borders(const zv_frame_buffer& fb, zv_pixel_format format, uint32_t width,
                  uint32_t height, const zv_rect& rect, const black_pattern& b) {
  // Not null here, because make_black has already accepted this format.
  const zv_pixel_format_desc* d = zv_pixel_format_get_desc(format);
  for (uint32_t p = 0; p < d->planes && p < fb.planes; p++) {
    uint32_t xs = p > 0 ? d->x_shift : 0;
    uint32_t ys = p > 0 ? d->y_shift : 0;
    if (b.pixels_per_sample == 2) xs = 1;  // packed 4:2:2: one sample per pixel pair
    // Rounded up so that an odd size keeps its last chroma sample: 5 pixels at half width need 3
    // columns.
    uint32_t cols = (width + (1u << xs) - 1) >> xs;
    uint32_t rows = std::min<uint32_t>((height + (1u << ys) - 1) >> ys, fb.rows[p]);
    // The first edge rounds up and the second down, so a sample straddling the edge is painted
    // too. With top 135, bottom 945 and half-height chroma, rows 0 to 67 and from 472 on turn
    // black, though rows 67 and 472 each share a line with the picture. Edges must not be
    // negative, given the unsigned casts.
    uint32_t top = (static_cast<uint32_t>(rect.top) + (1u << ys) - 1) >> ys;
    uint32_t bottom = static_cast<uint32_t>(rect.bottom) >> ys;
    uint32_t left = (static_cast<uint32_t>(rect.left) + (1u << xs) - 1) >> xs;
    uint32_t right = static_cast<uint32_t>(rect.right) >> xs;
    const uint8_t* pat = b.bytes[p];
    uint32_t size = b.size[p];
    // A plane whose row would not fit its line size is left alone rather than written past the
    // row's end.
    if (size == 0 || cols * size > fb.linesize[p]) continue;
    for (uint32_t r = 0; r < rows; r++) {
      uint8_t* row = fb.data[p] + static_cast<size_t>(r) * fb.linesize[p];
      if (r < top || r >= bottom) {
        fill_samples(row, 0, cols, pat, size);
        continue;
      }
      // Rows level with the picture get only the bars at its left and right; the minimum keeps the
      // left bar inside the row.
      if (left > 0) fill_samples(row, 0, std::min(left, cols), pat, size);
      if (right < cols) fill_samples(row, right, cols, pat, size);
    }
  }
}

// True when the rectangle reaches all four output edges, so there are no borders to paint.
bool covers(const zv_rect& r, uint32_t w, uint32_t h) {
  return r.left <= 0 && r.top <= 0 && r.right >= static_cast<int32_t>(w) &&
         r.bottom >= static_cast<int32_t>(h);
}

}  // namespace

extern "C" {

// Starts with mode 2, box scaling and the source's format. The size is not checked here; a zero
// side makes each conversion fail with ZV_EINVAL.
video_process* video_process_create(uint32_t width, uint32_t height) {
  video_process* vp = static_cast<video_process*>(zv_mallocz(sizeof(video_process)));
  if (!vp) return nullptr;
  vp->mode = 2;
  vp->quality = 0;
  vp->width = width;
  vp->height = height;
  vp->pool = nullptr;
  vp->format = kKeepFormat;
  return vp;
}

void video_process_destroy(video_process* vp) {
  if (!vp) return;
  if (vp->pool) zv_media_frame_pool_release(vp->pool);
  zv_free(vp);
}

// Any value is stored; video_process_fit_rect treats an unknown one as stretch.
void video_process_set_mode(video_process* vp, uint32_t mode) {
  if (vp) vp->mode = mode;
}

void video_process_set_scale_quality(video_process* vp, uint32_t quality) {
  if (vp) vp->quality = quality;
}

void video_process_set_color_space(video_process* vp, uint32_t format) {
  if (vp) vp->format = format;
}

// Gives the part of the source to read and the part of the output to write, each relative to its
// own top left corner, with right and bottom exclusive.
int video_process_fit_rect(zv_size src, zv_size dst, uint32_t mode, zv_rect* src_rect,
                           zv_rect* dst_rect) {
  if (!src_rect || !dst_rect) return ZV_EINVAL;
  const double sw = size_w(src), sh = size_h(src), dw = size_w(dst), dh = size_h(dst);
  const int32_t isw = static_cast<int32_t>(size_w(src)), ish = static_cast<int32_t>(size_h(src));
  const int32_t idw = static_cast<int32_t>(size_w(dst)), idh = static_cast<int32_t>(size_h(dst));
  switch (mode) {
    case 0: {
      // Each axis is cropped or padded on its own, and both rectangles get the same size. For
      // 1000x400 into 640x480 the source is 180,0 to 820,400 and the output 0,40 to 640,440.
      int32_t sl = std::max((isw - idw) / 2, 0), st = std::max((ish - idh) / 2, 0);
      zv_rect_set(src_rect, sl, st, std::min(isw, sl + idw), std::min(ish, st + idh));
      int32_t dl = std::max((idw - isw) / 2, 0), dt = std::max((idh - ish) / 2, 0);
      zv_rect_set(dst_rect, dl, dt, std::min(idw, dl + isw), std::min(idh, dt + ish));
      return 0;
    }
    case 1: {
      // Starts from the whole source and shortens the one side that would overflow. For 1920x1080
      // into 1080x1080 the width becomes 1080 and the source columns 420 to 1500; the output is
      // filled entirely.
      double cw = sw, ch = sh;
      if (sw > 0 && sh * dw / sw > dh) ch = dh * sw / dw;
      else if (dh > 0) cw = sh * dw / dh;
      double l = std::max((sw - cw) * 0.5, 0.0), t = std::max((sh - ch) * 0.5, 0.0);
      zv_rect_set(src_rect, ceil_i(l), ceil_i(t), std::min(isw, ceil_i(l + cw)),
                  std::min(ish, ceil_i(t + ch)));
      zv_rect_set(dst_rect, 0, 0, idw, idh);
      return 0;
    }
    case 2: {
      // Fits the width first and falls back to the height if the result is too tall. For 1920x1080
      // into 1080x1080 the height is 607.5 and the top offset 236.25, giving output rows 237 to
      // 844 after rounding both edges up. The zero checks avoid dividing by an empty source side.
      double w = dw, h = sw > 0 ? sh * dw / sw : dh;
      if (h > dh) {
        h = dh;
        w = sh > 0 ? dh * sw / sh : dw;
      }
      double l = std::max((dw - w) * 0.5, 0.0), t = std::max((dh - h) * 0.5, 0.0);
      zv_rect_set(src_rect, 0, 0, isw, ish);
      zv_rect_set(dst_rect, ceil_i(l), ceil_i(t), std::min(idw, ceil_i(l + w)),
                  std::min(idh, ceil_i(t + h)));
      return 0;
    }
    default:
      // Stretch, and what any unknown mode falls back to.
      zv_rect_set(src_rect, 0, 0, isw, ish);
      zv_rect_set(dst_rect, 0, 0, idw, idh);
      return 0;
  }
}

int video_process_convert(video_process* vp, zv_media_frame* src, zv_media_frame** out) {
  // Cleared before any check, so each failure leaves the caller with null.
  if (out) *out = nullptr;
  if (!vp || !src || !out || src->type != ZV_MEDIA_TYPE_VIDEO) return ZV_EINVAL;
  // Signed: crops larger than the frame must not wrap round to a huge visible size.
  const zv_video_frame_desc& sd = src->desc.video;
  const int64_t vw = int64_t{sd.width} - sd.crop_left - sd.crop_right;
  const int64_t vh = int64_t{sd.height} - sd.crop_top - sd.crop_bottom;
  if (vw <= 0 || vh <= 0 || vp->width == 0 || vp->height == 0) {
    ZV_LOGE("video process: empty source %lldx%lld or output %ux%u", static_cast<long long>(vw),
            static_cast<long long>(vh), vp->width, vp->height);
    return ZV_EINVAL;
  }
  zv_size ssize = make_size(static_cast<uint32_t>(vw), static_cast<uint32_t>(vh));
  zv_size dsize = make_size(vp->width, vp->height);
  uint32_t quality = scaler_quality(vp->quality);
  zv_pixel_format src_format = src->desc.video.format;

  zv_video_frame_desc desc;
  memset(&desc, 0, sizeof desc);
  desc.format = vp->format == kKeepFormat
                    ? src_format
                    : zv_pixel_format_set_color_matrix(vp->format, 2);
  desc.width = vp->width;
  desc.height = vp->height;
  // Runs for each frame, since with kKeepFormat the output format follows the source. The returned
  // pointer replaces the stored one even when null, and the next call then creates a pool afresh.
  vp->pool = vp->pool ? zv_video_frame_pool_reconfigure(vp->pool, desc)
                      : zv_video_frame_pool_create(kPoolFrames, desc, ZV_MEMORY_SYSTEM);
  if (!vp->pool) {
    ZV_LOGE("check frame pool failed %d", ZV_ENOMEM);
    return ZV_ENOMEM;
  }
  // From here on dst holds a reference that every failure path must drop.
  zv_media_frame* dst = zv_media_frame_pool_get(vp->pool);
  if (!dst) {
    ZV_LOGE("check frame pool failed %d", ZV_ENOMEM);
    return ZV_ENOMEM;
  }

  zv_rect srect, drect;
  video_process_fit_rect(ssize, dsize, vp->mode, &srect, &drect);
  // The source rectangle is in visible coordinates; mapping works on the full picture.
  zv_rect_offset(&srect, static_cast<int32_t>(src->desc.video.crop_left),
                 static_cast<int32_t>(src->desc.video.crop_top));

  int rc = 0;
  zv_pixel_format dst_format = dst->desc.video.format;
  if (!covers(drect, vp->width, vp->height)) {
    // Pool frames come back with whatever the last user or the heap left in them.
    black_pattern black;
    zv_frame_buffer whole;
    // Without a pattern for the format the fill is skipped and the conversion carries on.
    if (make_black(dst_format, &black)) {
      rc = zv_media_frame_map(dst, &whole, ZV_FRAME_MAP_WRITE);
      if (rc != 0) {
        zv_media_frame_unref(dst);
        return rc;
      }
      // Must come before scaling: the fill also blackens chroma samples shared with the picture's
      // edge, and the scaler writes those again. In the reverse order the edge would lose its
      // colour.
      fill_borders(whole, dst_format, vp->width, vp->height, drect, black);
      zv_media_frame_unmap(dst, ZV_FRAME_MAP_WRITE);
    }
  }

  zv_frame_buffer dfb, sfb;
  rc = zv_video_frame_map_rect(dst, &dfb, &drect, ZV_FRAME_MAP_WRITE);
  if (rc != 0) {
    zv_media_frame_unref(dst);
    return rc;
  }
  // The output is already mapped, so a failure here has to unmap it before dropping the frame.
  rc = zv_video_frame_map_rect(src, &sfb, &srect, ZV_FRAME_MAP_READ);
  if (rc != 0) {
    zv_video_frame_unmap(dst, ZV_FRAME_MAP_WRITE);
    zv_media_frame_unref(dst);
    return rc;
  }
  rc = zv_video_scale_planes_same_format(&sfb, &dfb, src_format, dst_format,
                                         zv_rect_width(&srect), zv_rect_height(&srect),
                                         zv_rect_width(&drect), zv_rect_height(&drect), quality);
  // Both frames are unmapped before rc is looked at, so success and failure release the mappings
  // alike.
  zv_video_frame_unmap(src, ZV_FRAME_MAP_READ);
  zv_video_frame_unmap(dst, ZV_FRAME_MAP_WRITE);
  if (rc != 0) {
    ZV_LOGE("video frame scale unsupported");
    zv_media_frame_unref(dst);
    return rc;
  }
  zv_media_frame_lock(dst, ZV_FRAME_MAP_WRITE);
  dst->timestamp = src->timestamp;
  // The result is labelled with the base format of the pool frame and the remaining format
  // attributes of the source.
  dst->desc.video.format =
      zv_pixel_format_set_base(src_format, zv_pixel_format_get_base(dst_format));
  zv_media_frame_unlock(dst, ZV_FRAME_MAP_WRITE);
  *out = dst;
  return 0;
}

// Scales src_b by keep / src_a: 1920, 1080 and 1280 give 720. A source side of 0 gives 0 instead
// of a division by zero.
static double fit_other(double src_a, double src_b, double keep) {
  return src_a > 0 ? src_b * keep / src_a : 0.0;
}

// A whole value is returned as it is, even when odd. A fractional one goes up to the next integer
// and then has its lowest bit cleared: 607.5 gives 608, and 606.5 gives 606.
static uint32_t round_side(double v) {
  double whole = floor(v);
  if (whole == v) return static_cast<uint32_t>(v);
  uint32_t c = static_cast<uint32_t>(ceil(v));
  return c & ~1u;
}

// The height passed in size is ignored. A 1920x1080 source at width 1000 gives 562.5, which
// round_side turns into 562.
zv_size video_process_fit_size(zv_size src, zv_size size) {
  double h = fit_other(size_w(src), size_h(src), size_w(size));
  return make_size(size_w(size), round_side(h));
}

// The width passed in size is ignored; a source of height 0 gives width 0.
zv_size video_process_fit_size_by_height(zv_size src, zv_size size) {
  double w = fit_other(size_h(src), size_w(src), size_h(size));
  return make_size(round_side(w), size_h(size));
}

// Returns the exact height, 562.5 in the case of a 1920x1080 source at width 1000, for callers
// that round in their own way.
double video_process_fit_height_f(zv_size src, zv_size size) {
  return fit_other(size_w(src), size_h(src), size_w(size));
}

double video_process_fit_width_f(zv_size src, zv_size size) {
  return fit_other(size_h(src), size_w(src), size_h(size));
}

}  // extern "C"
