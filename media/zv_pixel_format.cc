/*
 * Answers questions about a 32-bit pixel format by shifting out its bit fields and by looking its
 * base up in a constant table. The field getters and setters read or replace one field of the
 * value, while the flag, depth and plane queries go through zv_pixel_format_get_desc, whose result
 * is never null and so is used unchecked. zv_pixel_format_plane_layout combines that row with a
 * picture size to get line sizes, row counts and a total.
 */
#include "media/zv_pixel_format.h"

#include <stddef.h>

namespace {

constexpr uint32_t A = ZV_PIX_FLAG_ALPHA, R = ZV_PIX_FLAG_RGB, Y = ZV_PIX_FLAG_YUV,
                   P = ZV_PIX_FLAG_PLANAR, K = ZV_PIX_FLAG_PACKED;

// {planes, x shift, y shift, depth, flags, bytes per sample of planes 0-3}
constexpr zv_pixel_format_desc kTable[ZV_PIX_FMT_COUNT] = {
    {1, 0, 0, 8, A | R | K, {4}},        // ARGB
    {1, 0, 0, 8, A | R | K, {4}},        // BGRA
    {1, 0, 0, 8, A | R | K, {4}},        // ABGR
    {1, 0, 0, 8, A | R | K, {4}},        // RGBA
    {1, 0, 0, 8, R | K, {3}},            // RGB24
    {1, 0, 0, 8, R | K, {3}},            // RAW
    {3, 1, 1, 8, Y | P, {1, 1, 1}},      // I420
    {3, 1, 0, 8, Y | P, {1, 1, 1}},      // I422
    {3, 0, 0, 8, Y | P, {1, 1, 1}},      // I444
    {2, 1, 1, 8, Y, {1, 2}},             // NV12
    {2, 1, 1, 8, Y, {1, 2}},             // NV21
    {2, 1, 0, 8, Y, {1, 2}},             // NV16
    {2, 1, 0, 8, Y, {1, 2}},             // NV61
    {2, 0, 0, 8, Y, {1, 2}},             // NV24
    {2, 0, 0, 8, Y, {1, 2}},             // NV42
    {3, 1, 1, 8, Y, {1, 1, 1}},          // YV12
    {3, 1, 0, 8, Y, {1, 1, 1}},          // YV16
    {3, 0, 0, 8, Y, {1, 1, 1}},          // YV24
    {1, 1, 0, 8, Y | K, {4}},            // YUY2
    {1, 1, 0, 8, Y | K, {4}},            // YVYU
    {1, 1, 0, 8, Y | K, {4}},            // UYVY
    {1, 1, 0, 8, Y | K, {4}},            // VYUY
    {1, 0, 0, 8, A | Y | K, {4}},        // AYUV
    {1, 0, 0, 8, P, {1}},                // I400
    {2, 0, 0, 8, A | P, {1, 1}},         // I400A
    {1, 0, 0, 10, R | K, {4}},           // AR30
    {1, 0, 0, 10, R | K, {4}},           // AB30
    {1, 0, 0, 16, R | K, {8}},           // AR64
    {1, 0, 0, 16, R | K, {8}},           // AB64
    {3, 1, 1, 10, Y | P, {2, 2, 2}},     // I010
    {3, 1, 0, 10, Y | P, {2, 2, 2}},     // I210
    {3, 0, 0, 10, Y | P, {2, 2, 2}},     // I410
    {2, 1, 1, 10, Y, {2, 4}},            // P010
    {2, 1, 0, 10, Y, {2, 4}},            // P210
    {2, 0, 0, 10, Y, {2, 4}},            // P410
    {3, 1, 1, 12, Y | P, {2, 2, 2}},     // I012
    {3, 1, 0, 12, Y | P, {2, 2, 2}},     // I212
    {3, 0, 0, 12, Y | P, {2, 2, 2}},     // I412
    {2, 1, 1, 12, Y, {2, 4}},            // P012
    {2, 1, 0, 12, Y, {2, 4}},            // P212
    {2, 0, 0, 12, Y, {2, 4}},            // P412
    {3, 1, 1, 16, Y | P, {2, 2, 2}},     // I016
    {3, 1, 0, 16, Y | P, {2, 2, 2}},     // I216
    {3, 0, 0, 16, Y | P, {2, 2, 2}},     // I416
    {2, 1, 1, 16, Y, {2, 4}},            // P016
    {2, 1, 0, 16, Y, {2, 4}},            // P216
    {2, 0, 0, 16, Y, {2, 4}},            // P416
};

// An unknown base reads as a row without planes, so every size derived from it is 0.
constexpr zv_pixel_format_desc kNone = {0, 0, 0, 0, 0, {0}};

// The mask is unshifted: get applies it after shifting down, put shifts it into place. The five
// widths 12, 2, 6, 6 and 6 fill all 32 bits without overlap, so widening one field takes bits from
// another.
struct field {
  uint32_t shift, mask;
};
constexpr field kBase{0, 0xFFFu}, kRange{12, 0x3u}, kMatrix{14, 0x3Fu}, kTransfer{20, 0x3Fu},
    kPrimaries{26, 0x3Fu};

constexpr uint32_t get(zv_pixel_format f, field d) { return (f >> d.shift) & d.mask; }
// v is not masked, so it must fit its field: a range of 4 becomes 0x4000 and sets the lowest
// matrix bit.
constexpr zv_pixel_format put(zv_pixel_format f, field d, uint32_t v) {
  return (f & ~(d.mask << d.shift)) | (v << d.shift);
}

// Division instead of a bit mask lets a be any non-zero value, not just a power of two: 100 to 32
// gives 128, 15 to 6 gives 18.
uint64_t align_up(uint64_t x, uint64_t a) { return (x + a - 1) / a * a; }
// Rounds up so that an odd side keeps its last chroma sample: 51 rows with shift 1 give 26.
uint64_t ceil_shift(uint64_t x, uint32_t s) { return (x + (1ull << s) - 1) >> s; }

}  // namespace

extern "C" {

uint32_t zv_pixel_format_get_base(zv_pixel_format f) { return get(f, kBase); }
zv_pixel_format zv_pixel_format_set_base(zv_pixel_format f, uint32_t v) { return put(f, kBase, v); }
uint32_t zv_pixel_format_get_color_range(zv_pixel_format f) { return get(f, kRange); }
zv_pixel_format zv_pixel_format_set_color_range(zv_pixel_format f, uint32_t v) {
  return put(f, kRange, v);
}
uint32_t zv_pixel_format_get_color_matrix(zv_pixel_format f) { return get(f, kMatrix); }
zv_pixel_format zv_pixel_format_set_color_matrix(zv_pixel_format f, uint32_t v) {
  return put(f, kMatrix, v);
}
uint32_t zv_pixel_format_get_color_transfer(zv_pixel_format f) { return get(f, kTransfer); }
zv_pixel_format zv_pixel_format_set_color_transfer(zv_pixel_format f, uint32_t v) {
  return put(f, kTransfer, v);
}
uint32_t zv_pixel_format_get_color_primaries(zv_pixel_format f) { return get(f, kPrimaries); }
zv_pixel_format zv_pixel_format_set_color_primaries(zv_pixel_format f, uint32_t v) {
  return put(f, kPrimaries, v);
}

bool zv_pixel_format_is_valid(zv_pixel_format f) {
  // The masks alone do not bound the values: range 3 fits its two bits and bases 47 to 4095 fit
  // their twelve, yet they name nothing.
  return get(f, kBase) < ZV_PIX_FMT_COUNT && get(f, kRange) < 3 && get(f, kMatrix) < 15 &&
         get(f, kTransfer) < 19 && get(f, kPrimaries) < 13;
}

const zv_pixel_format_desc* zv_pixel_format_get_desc(zv_pixel_format f) {
  // The base is the row index, so kTable has to stay in the order of zv_base_format.
  const uint32_t base = get(f, kBase);
  return base < ZV_PIX_FMT_COUNT ? &kTable[base] : &kNone;
}

uint32_t zv_pixel_format_plane_count(zv_pixel_format f) {
  return zv_pixel_format_get_desc(f)->planes;
}
uint32_t zv_pixel_format_bit_depth(zv_pixel_format f) { return zv_pixel_format_get_desc(f)->depth; }
uint32_t zv_pixel_format_plane_bytes(zv_pixel_format f, uint32_t plane) {
  return plane < 4 ? zv_pixel_format_get_desc(f)->bytes[plane] : 0;
}
bool zv_pixel_format_has_alpha(zv_pixel_format f) {
  return zv_pixel_format_get_desc(f)->flags & ZV_PIX_FLAG_ALPHA;
}
bool zv_pixel_format_is_rgb(zv_pixel_format f) {
  return zv_pixel_format_get_desc(f)->flags & ZV_PIX_FLAG_RGB;
}
bool zv_pixel_format_is_yuv(zv_pixel_format f) {
  return zv_pixel_format_get_desc(f)->flags & ZV_PIX_FLAG_YUV;
}
bool zv_pixel_format_is_planar(zv_pixel_format f) {
  return zv_pixel_format_get_desc(f)->flags & ZV_PIX_FLAG_PLANAR;
}
bool zv_pixel_format_is_packed(zv_pixel_format f) {
  return zv_pixel_format_get_desc(f)->flags & ZV_PIX_FLAG_PACKED;
}
bool zv_pixel_format_is_full_range(zv_pixel_format f) {
  // RGB is decided by its flag because normalising sets its range bits to 0.
  return get(f, kRange) == ZV_COLOR_RANGE_FULL || zv_pixel_format_is_rgb(f);
}

zv_pixel_format zv_pixel_format_normalize(zv_pixel_format f) {
  // Transfer and primaries stay as given. An I420 value of 6 without colour bits becomes 0x15006
  // (range 1 at bit 12, matrix 5 at bit 14); normalising twice changes nothing more.
  if (zv_pixel_format_is_rgb(f)) return put(put(f, kRange, 0), kMatrix, 0);
  if (get(f, kRange) == 0) f = put(f, kRange, ZV_COLOR_RANGE_LIMITED);
  if (get(f, kMatrix) == 0) f = put(f, kMatrix, 5);
  return f;
}

// I420 at 100x51 with alignment 32: luma is 128 bytes by 51 rows (6528), each chroma plane is 50
// rounded to 64 bytes by 26 rows (1664), so the total is 9856.
uint32_t zv_pixel_format_plane_layout(zv_pixel_format f, uint32_t width, uint32_t height,
                                      uint32_t alignment, uint32_t* linesize, uint32_t* rows) {
  if (width == 0 || height == 0) return 0;
  const zv_pixel_format_desc* d = zv_pixel_format_get_desc(f);
  if (d->planes == 0) return 0;
  uint64_t a = alignment ? alignment : 1;
  uint64_t ls[ZV_PIXEL_FORMAT_MAX_PLANES] = {0}, rw[ZV_PIXEL_FORMAT_MAX_PLANES] = {0};
  uint32_t n = d->planes;
  switch (get(f, kBase)) {
    case ZV_PIX_FMT_RGB24:
    case ZV_PIX_FMT_RAW:
    case ZV_PIX_FMT_I400:
      // An alignment already above 4 is kept. RGB24 at width 5 has 15 bytes of pixels and so a
      // line of at least 16.
      if (a < 4) a = 4;
      ls[0] = align_up(uint64_t{d->bytes[0]} * width, a);
      rw[0] = height;
      n = 1;
      break;
    case ZV_PIX_FMT_YUY2:
    case ZV_PIX_FMT_YVYU:
    case ZV_PIX_FMT_UYVY:
    case ZV_PIX_FMT_VYUY:
      // The table's 4 bytes cover a pair of pixels here, so the width is halved first; the default
      // branch would double the line. Width 5 gives 3 pairs, 12 bytes.
      ls[0] = align_up(ceil_shift(width, 1) * 4, a);
      rw[0] = height;
      n = 1;
      break;
    case ZV_PIX_FMT_I400A:
      if (a < 4) a = 4;
      ls[0] = ls[1] = align_up(width, a);
      rw[0] = rw[1] = height;
      n = 2;
      break;
    default:
      ls[0] = align_up(uint64_t{d->bytes[0]} * width, a);
      rw[0] = height;
      // For semi-planar rows the second plane's byte count covers a U and V pair, so NV12 at width
      // 100 gets 2 * 50 bytes.
      for (uint32_t i = 1; i < n; ++i) {
        ls[i] = align_up(uint64_t{d->bytes[i]} * ceil_shift(width, d->x_shift), a);
        rw[i] = ceil_shift(height, d->y_shift);
      }
      break;
  }
  uint64_t total = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // Checking line and total on every pass keeps the running total below 2^32, so adding the next
    // product cannot wrap 64 bits either.
    if (ls[i] > 0xFFFFFFFFull) return 0;
    total += ls[i] * rw[i];  // each product is below 2^64: line size and rows fit 32 bits
    if (total > 0xFFFFFFFFull) return 0;
  }
  // Outputs are written only after all checks have passed; entries past the last plane are set to
  // 0.
  for (uint32_t i = 0; i < ZV_PIXEL_FORMAT_MAX_PLANES; ++i) {
    if (linesize) linesize[i] = i < n ? static_cast<uint32_t>(ls[i]) : 0;
    if (rows) rows[i] = i < n ? static_cast<uint32_t>(rw[i]) : 0;
  }
  return static_cast<uint32_t>(total);
}

}  // extern "C"
