// Video descriptor and size helpers, crop operations and the locked colour accessors.
#include <math.h>

#include "base/zv_errors.h"
#include "media/zv_video_frame.h"
#include "media/zv_video_frame_internal.h"

namespace {

// The width sits in the low 32 bits and the height in the high 32 bits, so both helpers must agree
// with zv_size_make on that order.
int32_t size_w(zv_size s) { return static_cast<int32_t>(s & 0xFFFFFFFFu); }
int32_t size_h(zv_size s) { return static_cast<int32_t>(s >> 32); }

bool is_video(const zv_media_frame* f) { return f && f->type == ZV_MEDIA_TYPE_VIDEO; }

// A side computed from a quotient: whole values stay, others are rounded up and made even.
int32_t derived_side(double v) {
  // A quotient of 2275.56 gives 2276, and 562.5 goes to 563 and then to 562 once the low bit is
  // cleared. A whole 405.0 stays 405, so an odd side is possible when the division is exact.
  const double r = floor(v);
  if (r == v) return static_cast<int32_t>(v);
  return static_cast<int32_t>(ceil(v)) & ~1;
}

bool fit_or_fill(zv_size picture, zv_size box, zv_size* out, bool fill) {
  const double w = size_w(picture), h = size_h(picture), W = size_w(box), H = size_h(box);
  // The sides are divisors below, so a zero or negative side on either size is refused and *out is
  // left untouched.
  if (!out || w <= 0 || h <= 0 || W <= 0 || H <= 0) return false;
  // Fit uses the smaller of the two scales and fill the larger. For 1920x1080 in a 1280x1280 box
  // the scales are 0.67 across and 1.19 down: fit keeps the width 1280 and derives 1080 * 1280 /
  // 1920 = 720, while fill keeps the height 1280 and derives a width of 2276.
  const bool keep_box_width = (H / h >= W / w) != fill;
  *out = keep_box_width ? zv_size_make(static_cast<int32_t>(W), derived_side(h * W / w))
                        : zv_size_make(derived_side(w * H / h), static_cast<int32_t>(H));
  return true;
}

// Reads one field of a video frame's format under its read lock.
template <typename Get>
int32_t get_locked(zv_media_frame* f, int32_t fallback, Get get) {
  // The type is tested first, so a null or non-video frame never reaches the lock. A failed lock
  // returns the same fallback, and the caller cannot tell these cases apart.
  if (!is_video(f) || zv_media_frame_lock(f, ZV_FRAME_MAP_READ) != ZV_OK) return fallback;
  const int32_t v = static_cast<int32_t>(get(f->desc.video.format));
  zv_media_frame_unlock(f, ZV_FRAME_MAP_READ);
  return v;
}

template <typename Set>
bool set_locked(zv_media_frame* f, uint32_t value, Set set) {
  if (!is_video(f) || zv_media_frame_lock(f, ZV_FRAME_MAP_WRITE) != ZV_OK) return false;
  // The setter takes the whole format value and returns its replacement, so the old value is read
  // and the new one stored within one write lock.
  f->desc.video.format = set(f->desc.video.format, value);
  zv_media_frame_unlock(f, ZV_FRAME_MAP_WRITE);
  return true;
}

}  // namespace

extern "C" {

// Two null descriptors do not count as equal.
bool zv_video_desc_equal(const zv_video_frame_desc* a, const zv_video_frame_desc* b) {
  if (!a || !b) return false;
  return a->format == b->format && a->width == b->width && a->height == b->height &&
         a->rotation == b->rotation && a->flip == b->flip && a->transparent == b->transparent &&
         a->ext_alpha == b->ext_alpha && a->crop_left == b->crop_left &&
         a->crop_top == b->crop_top && a->crop_right == b->crop_right &&
         a->crop_bottom == b->crop_bottom;
}

// Looser than zv_video_desc_equal: formats are reduced to their base, and differences in rotation,
// flip, transparent or crop are ignored.
bool zv_video_desc_compatible(const zv_video_frame_desc* a, const zv_video_frame_desc* b) {
  if (!a || !b) return false;
  return a->width == b->width && a->height == b->height && a->ext_alpha == b->ext_alpha &&
         zv_pixel_format_get_base(a->format) == zv_pixel_format_get_base(b->format);
}

// Tests the full stored size, not the visible one. An alignment of 0 or 1 accepts every size, and
// skipping 0 also avoids a modulo by zero.
bool zv_video_frame_is_aligned(const zv_media_frame* frame, uint8_t x_align, uint8_t y_align) {
  if (!is_video(frame)) return false;
  const zv_video_frame_desc& d = frame->desc.video;
  if (x_align > 1 && d.width % x_align) return false;
  if (y_align > 1 && d.height % y_align) return false;
  return true;
}

// Rounds each side up to a multiple of its alignment and reports the growth as right and bottom
// padding. With an x_align of 16, a width of 1918 becomes 1920 and the right padding 2. An
// alignment of 0 leaves that side alone, but both being 0 is refused.
bool zv_video_size_align(zv_size* size, uint8_t x_align, uint8_t y_align, zv_rect* padding) {
  if (!size || !padding || (x_align == 0 && y_align == 0)) return false;
  // Going through uint32_t stops sign extension, and 64 bits leave room for adding the alignment
  // before the division.
  const int64_t w = static_cast<uint32_t>(size_w(*size)), h = static_cast<uint32_t>(size_h(*size));
  const int64_t nw = x_align ? (w + x_align - 1) / x_align * x_align : w;
  const int64_t nh = y_align ? (h + y_align - 1) / y_align * y_align : h;
  zv_rect_set(padding, 0, 0, static_cast<int32_t>(nw - w), static_cast<int32_t>(nh - h));
  *size = zv_size_make(static_cast<int32_t>(nw), static_cast<int32_t>(nh));
  return true;
}

bool zv_video_size_fit(zv_size picture, zv_size box, zv_size* out) {
  return fit_or_fill(picture, box, out, false);
}

bool zv_video_size_fill(zv_size picture, zv_size box, zv_size* out) {
  return fit_or_fill(picture, box, out, true);
}

// A frame that is not video gives 0, which is the same value as a packed 0x0 size. The descriptor
// is read here without taking the frame lock.
zv_size zv_video_frame_get_size(const zv_media_frame* frame, bool visible) {
  if (!is_video(frame)) return 0;
  const zv_video_frame_desc& d = frame->desc.video;
  if (!visible) return zv_size_make(static_cast<int32_t>(d.width), static_cast<int32_t>(d.height));
  return zv_size_make(static_cast<int32_t>(d.width - d.crop_left - d.crop_right),
                      static_cast<int32_t>(d.height - d.crop_top - d.crop_bottom));
}

bool zv_video_frame_add_crop(zv_media_frame* frame, const zv_rect* m) {
  if (!is_video(frame) || !m) return false;
  zv_media_frame_lock(frame, ZV_FRAME_MAP_WRITE);
  zv_video_frame_desc& d = frame->desc.video;
  // The visible size and the sums below use 64 bits, so extreme margins cannot overflow the
  // comparison.
  const int64_t vw = int64_t{d.width} - d.crop_left - d.crop_right;
  const int64_t vh = int64_t{d.height} - d.crop_top - d.crop_bottom;
  // A negative margin may give back cropped pixels, never more than the crop holds.
  const bool ok = vw > int64_t{m->left} + m->right && vh > int64_t{m->top} + m->bottom &&
                  int64_t{d.crop_left} + m->left >= 0 && int64_t{d.crop_top} + m->top >= 0 &&
                  int64_t{d.crop_right} + m->right >= 0 && int64_t{d.crop_bottom} + m->bottom >= 0;
  // Either all four margins are applied or none. The size test is strict: an uncropped width of
  // 1920 accepts 960 left and 959 right, which leaves one column, but refuses 960 and 960.
  if (ok) {
    d.crop_left += m->left;
    d.crop_top += m->top;
    d.crop_right += m->right;
    d.crop_bottom += m->bottom;
  }
  zv_media_frame_unlock(frame, ZV_FRAME_MAP_WRITE);
  return ok;
}

// The rectangle is given in coordinates of the currently visible area, not of the full picture. It
// is overwritten with the clipped result, also when that is empty and the crop stays as it was.
bool zv_video_frame_intersect_crop(zv_media_frame* frame, zv_rect* rect) {
  if (!is_video(frame) || !rect) return false;
  zv_media_frame_lock(frame, ZV_FRAME_MAP_WRITE);
  zv_video_frame_desc& d = frame->desc.video;
  const int32_t vw = static_cast<int32_t>(d.width - d.crop_left - d.crop_right);
  const int32_t vh = static_cast<int32_t>(d.height - d.crop_top - d.crop_bottom);
  zv_rect area, cut;
  zv_rect_set(&area, 0, 0, vw, vh);
  zv_rect_intersect(&cut, rect, &area);
  *rect = cut;
  // The intersection is either empty on both axes or has a pixel on each.
  const bool keep = !zv_rect_is_empty(&cut);
  if (keep) {
    // The cut's right and bottom are edges, so the margin is the distance from there to the
    // visible edge. With 1000 visible columns and a rectangle from -50 to 600, the cut is 0 to
    // 600: the left crop grows by 0 and the right one by 400.
    d.crop_left += cut.left;
    d.crop_top += cut.top;
    d.crop_right += vw - cut.right;
    d.crop_bottom += vh - cut.bottom;
  }
  zv_media_frame_unlock(frame, ZV_FRAME_MAP_WRITE);
  return keep;
}

int32_t zv_video_frame_get_base_format(zv_media_frame* f) {
  return get_locked(f, -1, zv_pixel_format_get_base);
}
int32_t zv_video_frame_get_color_matrix(zv_media_frame* f) {
  return get_locked(f, -1, zv_pixel_format_get_color_matrix);
}
int32_t zv_video_frame_get_color_transfer(zv_media_frame* f) {
  return get_locked(f, -1, zv_pixel_format_get_color_transfer);
}
int32_t zv_video_frame_get_color_primaries(zv_media_frame* f) {
  return get_locked(f, -1, zv_pixel_format_get_color_primaries);
}
int32_t zv_video_frame_get_color_range(zv_media_frame* f) {
  // Falls back to 1 where the sibling getters give -1, so a test for a negative result does not
  // detect a failure here.
  return get_locked(f, 1, zv_pixel_format_get_color_range);
}
// False means a null or non-video frame or a failed lock; the value itself is passed on to the
// format setter unchecked.
bool zv_video_frame_set_color_matrix(zv_media_frame* f, uint32_t v) {
  return set_locked(f, v, zv_pixel_format_set_color_matrix);
}
bool zv_video_frame_set_color_transfer(zv_media_frame* f, uint32_t v) {
  return set_locked(f, v, zv_pixel_format_set_color_transfer);
}
bool zv_video_frame_set_color_primaries(zv_media_frame* f, uint32_t v) {
  return set_locked(f, v, zv_pixel_format_set_color_primaries);
}
bool zv_video_frame_set_color_range(zv_media_frame* f, uint32_t v) {
  return set_locked(f, v, zv_pixel_format_set_color_range);
}

}  // extern "C"
