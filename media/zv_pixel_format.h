// Pixel formats: one u32 names a picture's memory layout (its base format, a row of a
// fixed table) and its colour description (range and the three H.273 code points).
//
//   bits 0-11  base format (zv_base_format, below ZV_PIX_FMT_COUNT)
//   bits 12-13 colour range: 0 unspecified, 1 limited, 2 full
//   bits 14-19 matrix coefficients, 20-25 transfer characteristics, 26-31 colour primaries
//
// Contract:
// - The field getters and setters work on the value alone and never check it; a setter
//   given a value that does not fit its field is a caller's error. Values from outside the
//   library must pass zv_pixel_format_is_valid before they are used.
// - zv_pixel_format_get_desc returns a row of a constant table; an out-of-range base gets a
//   zeroed row (no planes), so every size derived from it is 0 and refused by its caller.
// - The table's flags are exact: semi-planar rows and YV12/YV16/YV24 are YUV but not planar;
//   I400 and luma-with-alpha are planar but neither RGB nor YUV; AR30, AB30 and the 16-bit
//   RGB rows carry no alpha flag.
// - Pure functions; any thread.
#ifndef ZV_PIXEL_FORMAT_H
#define ZV_PIXEL_FORMAT_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t zv_pixel_format;

typedef enum zv_base_format {
  ZV_PIX_FMT_ARGB = 0,   // bytes B,G,R,A in memory
  ZV_PIX_FMT_BGRA = 1,   // bytes A,R,G,B
  ZV_PIX_FMT_ABGR = 2,   // bytes R,G,B,A
  ZV_PIX_FMT_RGBA = 3,   // bytes A,B,G,R
  ZV_PIX_FMT_RGB24 = 4,  // bytes B,G,R
  ZV_PIX_FMT_RAW = 5,    // bytes R,G,B
  ZV_PIX_FMT_I420 = 6,
  ZV_PIX_FMT_I422 = 7,
  ZV_PIX_FMT_I444 = 8,
  ZV_PIX_FMT_NV12 = 9,
  ZV_PIX_FMT_NV21 = 10,
  ZV_PIX_FMT_NV16 = 11,
  ZV_PIX_FMT_NV61 = 12,
  ZV_PIX_FMT_NV24 = 13,
  ZV_PIX_FMT_NV42 = 14,
  ZV_PIX_FMT_YV12 = 15,
  ZV_PIX_FMT_YV16 = 16,
  ZV_PIX_FMT_YV24 = 17,
  ZV_PIX_FMT_YUY2 = 18,  // Y0 U Y1 V
  ZV_PIX_FMT_YVYU = 19,  // Y0 V Y1 U
  ZV_PIX_FMT_UYVY = 20,  // U Y0 V Y1
  ZV_PIX_FMT_VYUY = 21,  // V Y0 U Y1
  ZV_PIX_FMT_AYUV = 22,  // packed 4:4:4 YUV, one 4-byte pixel, alpha in the last byte
  ZV_PIX_FMT_I400 = 23,  // luma only
  ZV_PIX_FMT_I400A = 24, // luma plane, then an alpha plane
  ZV_PIX_FMT_AR30 = 25,  // 10-bit B,G,R with 2-bit alpha in a 32-bit word
  ZV_PIX_FMT_AB30 = 26,  // as AR30 with R and B exchanged
  ZV_PIX_FMT_AR64 = 27,  // 64-bit pixel, 16 bits per channel, first channel order
  ZV_PIX_FMT_AB64 = 28,  // 64-bit pixel, second channel order
  ZV_PIX_FMT_I010 = 29,  // 10-bit samples in 16-bit words from here on
  ZV_PIX_FMT_I210 = 30,
  ZV_PIX_FMT_I410 = 31,
  ZV_PIX_FMT_P010 = 32,
  ZV_PIX_FMT_P210 = 33,
  ZV_PIX_FMT_P410 = 34,
  ZV_PIX_FMT_I012 = 35,
  ZV_PIX_FMT_I212 = 36,
  ZV_PIX_FMT_I412 = 37,
  ZV_PIX_FMT_P012 = 38,
  ZV_PIX_FMT_P212 = 39,
  ZV_PIX_FMT_P412 = 40,
  ZV_PIX_FMT_I016 = 41,
  ZV_PIX_FMT_I216 = 42,
  ZV_PIX_FMT_I416 = 43,
  ZV_PIX_FMT_P016 = 44,
  ZV_PIX_FMT_P216 = 45,
  ZV_PIX_FMT_P416 = 46,
  ZV_PIX_FMT_COUNT = 47
} zv_base_format;

typedef enum zv_color_range {
  ZV_COLOR_RANGE_UNSPECIFIED = 0,
  ZV_COLOR_RANGE_LIMITED = 1,
  ZV_COLOR_RANGE_FULL = 2
} zv_color_range;

// Row flags.
#define ZV_PIX_FLAG_ALPHA 0x01u
#define ZV_PIX_FLAG_RGB 0x02u
#define ZV_PIX_FLAG_YUV 0x04u
#define ZV_PIX_FLAG_PLANAR 0x08u
#define ZV_PIX_FLAG_PACKED 0x10u

// The most planes any row has, and the size of the arrays plane_layout fills.
#define ZV_PIXEL_FORMAT_MAX_PLANES 4

// One 12-byte row per base format. The chroma shifts apply to every plane after the first.
typedef struct zv_pixel_format_desc {
  uint8_t planes;
  uint8_t x_shift;
  uint8_t y_shift;
  uint8_t depth;
  uint32_t flags;
  uint8_t bytes[4];  // bytes per sample of each plane
} zv_pixel_format_desc;

uint32_t zv_pixel_format_get_base(zv_pixel_format f);
zv_pixel_format zv_pixel_format_set_base(zv_pixel_format f, uint32_t base);
uint32_t zv_pixel_format_get_color_range(zv_pixel_format f);
zv_pixel_format zv_pixel_format_set_color_range(zv_pixel_format f, uint32_t range);
uint32_t zv_pixel_format_get_color_matrix(zv_pixel_format f);
zv_pixel_format zv_pixel_format_set_color_matrix(zv_pixel_format f, uint32_t matrix);
uint32_t zv_pixel_format_get_color_transfer(zv_pixel_format f);
zv_pixel_format zv_pixel_format_set_color_transfer(zv_pixel_format f, uint32_t transfer);
uint32_t zv_pixel_format_get_color_primaries(zv_pixel_format f);
zv_pixel_format zv_pixel_format_set_color_primaries(zv_pixel_format f, uint32_t primaries);

// base < 47, range < 3, matrix < 15, transfer < 19, primaries < 13.
bool zv_pixel_format_is_valid(zv_pixel_format f);

const zv_pixel_format_desc* zv_pixel_format_get_desc(zv_pixel_format f);
uint32_t zv_pixel_format_plane_count(zv_pixel_format f);
uint32_t zv_pixel_format_bit_depth(zv_pixel_format f);
uint32_t zv_pixel_format_plane_bytes(zv_pixel_format f, uint32_t plane);  // 0 for plane >= 4
bool zv_pixel_format_has_alpha(zv_pixel_format f);
bool zv_pixel_format_is_rgb(zv_pixel_format f);
bool zv_pixel_format_is_yuv(zv_pixel_format f);
bool zv_pixel_format_is_planar(zv_pixel_format f);
bool zv_pixel_format_is_packed(zv_pixel_format f);
// Range 2, or any RGB row whatever its range bits say.
bool zv_pixel_format_is_full_range(zv_pixel_format f);

// Applied whenever the library makes a frame from a caller's format: RGB rows lose range
// and matrix (bits 12-19); other rows get range 1 for 0 and matrix 5 for 0.
zv_pixel_format zv_pixel_format_normalize(zv_pixel_format f);

// Lays out the planes of a width x height picture with line sizes rounded up to the
// alignment (0 counts as 1; RGB24, RAW, I400 and luma-with-alpha raise it to 4). Writes
// the line size and row count of each plane into linesize[] and rows[] (arrays of
// ZV_PIXEL_FORMAT_MAX_PLANES; either may be null) and returns the total byte size.
// Returns 0 and writes nothing for a zero side, an unknown base, or a size (any line size
// or the total) that does not fit in 32 bits; the arithmetic is 64-bit so it never wraps.
uint32_t zv_pixel_format_plane_layout(zv_pixel_format f, uint32_t width, uint32_t height,
                                      uint32_t alignment, uint32_t* linesize, uint32_t* rows);

#ifdef __cplusplus
}
#endif

#endif
