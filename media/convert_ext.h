// The library's own extension of libyuv: the conversions the kernel table needs that
// libyuv does not offer. Limited-to-full range expansion of 8-bit YUV planes (I420 to
// I420, NV12 to NV12, NV12 to I420), full-range ARGB to planar 4:4:4 and to NV12, RGB24
// to NV12 (limited range), and NV24 to I444 and to NV12.
//
// Conventions are libyuv's: every plane is a pointer and a stride in bytes, width and
// height are in pixels, a negative height reads the source from its last row upwards (the
// destination is always written top-down), rows are coalesced into one long row when every
// stride equals the row's length, and row functions are picked once per call from the CPU
// features libyuv detects (libyuv::MaskCpuFlags forces the C rows). Conversions return 0,
// or -1 for a width below 1, a height of 0, a missing required plane or a failed
// temporary allocation. Pure functions; any thread.
//
// Quirks kept on purpose (callers and tests expect the values of the row that runs):
// - the SSE2 chroma expansion row maps the neutral 128 to 127, where the table gives 128;
// - the SSSE3 full-range U/V row truncates where the C row rounds, so it can be 1 lower.
#ifndef ZV_CONVERT_EXT_H
#define ZV_CONVERT_EXT_H

#include <stdint.h>

#include <array>

namespace zv_yuv {

// Limited-to-full expansion tables, indexed by the limited-range sample:
// luma clamp(floor((v - 16) * 255 / 219 + 0.5)), chroma clamp(floor((v - 16) * 255 / 224 + 0.5)).
constexpr std::array<uint8_t, 256> make_expand_table(int den) {
  std::array<uint8_t, 256> t{};
  for (int v = 0; v < 256; ++v) {
    // The rounding in integers; a negative numerator clamps to 0 before the division.
    const int n = (v - 16) * 510 + den;
    const int q = n < 0 ? 0 : n / (2 * den);
    t[v] = static_cast<uint8_t>(q > 255 ? 255 : q);
  }
  return t;
}
inline constexpr std::array<uint8_t, 256> kExpandLuma = make_expand_table(219);
inline constexpr std::array<uint8_t, 256> kExpandChroma = make_expand_table(224);

// ---- rows (width in samples or pixels) ----
void ConvertIToJ_Row_Y_C(const uint8_t* src, uint8_t* dst, int width);
void ConvertIToJ_Row_U_C(const uint8_t* src, uint8_t* dst, int width);
void ConvertIToJ_Row_Y_SSE2(const uint8_t* src, uint8_t* dst, int width);  // width % 8 == 0
void ConvertIToJ_Row_U_SSE2(const uint8_t* src, uint8_t* dst, int width);  // width % 8 == 0
void ConvertIToJ_Row_Y_Any_SSE2(const uint8_t* src, uint8_t* dst, int width);
void ConvertIToJ_Row_U_Any_SSE2(const uint8_t* src, uint8_t* dst, int width);

// One full-range BT.601 U and V per ARGB pixel (bytes B, G, R, A):
// U = (127B - 84G - 43R + 32896) >> 8, V = (127R - 107G - 20B + 32896) >> 8.
void ARGBToUVJ444Row_C(const uint8_t* src_argb, uint8_t* dst_u, uint8_t* dst_v, int width);
// Built for SSSE3 only; call only when the CPU has it. width % 16 == 0.
void ARGBToUVJ444Row_SSSE3(const uint8_t* src_argb, uint8_t* dst_u, uint8_t* dst_v, int width);
void ARGBToUVJ444Row_Any_SSSE3(const uint8_t* src_argb, uint8_t* dst_u, uint8_t* dst_v,
                               int width);

// ---- planes ----
// Luma expansion of a width x height area; a negative height flips.
void ScalePlane_Y(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                  int height);
// Chroma expansion; does nothing unless width and height are positive.
void ScalePlane_U(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                  int height);

// ---- conversions ----
// dst_y may be null (luma is then left alone); every chroma plane is required.
int I420ToJ420(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u, int src_stride_u,
               const uint8_t* src_v, int src_stride_v, uint8_t* dst_y, int dst_stride_y,
               uint8_t* dst_u, int dst_stride_u, uint8_t* dst_v, int dst_stride_v, int width,
               int height);
// Every plane required.
int NV12ToJNV12(const uint8_t* src_y, int src_stride_y, const uint8_t* src_uv, int src_stride_uv,
                uint8_t* dst_y, int dst_stride_y, uint8_t* dst_uv, int dst_stride_uv, int width,
                int height);
// dst_y may be null; splits the chroma into two temporary planes, then expands them.
int NV12ToJ420(const uint8_t* src_y, int src_stride_y, const uint8_t* src_uv, int src_stride_uv,
               uint8_t* dst_y, int dst_stride_y, uint8_t* dst_u, int dst_stride_u, uint8_t* dst_v,
               int dst_stride_v, int width, int height);
// Full-range BT.601; every plane required.
int ARGBToJ444(const uint8_t* src_argb, int src_stride_argb, uint8_t* dst_y, int dst_stride_y,
               uint8_t* dst_u, int dst_stride_u, uint8_t* dst_v, int dst_stride_v, int width,
               int height);
int ARGBToJNV12(const uint8_t* src_argb, int src_stride_argb, uint8_t* dst_y, int dst_stride_y,
                uint8_t* dst_uv, int dst_stride_uv, int width, int height);
// Limited-range BT.601.
int RGB24ToNV12(const uint8_t* src_rgb24, int src_stride_rgb24, uint8_t* dst_y, int dst_stride_y,
                uint8_t* dst_uv, int dst_stride_uv, int width, int height);
// dst_y may be null; the chroma planes are required.
int NV24ToI444(const uint8_t* src_y, int src_stride_y, const uint8_t* src_uv, int src_stride_uv,
               uint8_t* dst_y, int dst_stride_y, uint8_t* dst_u, int dst_stride_u, uint8_t* dst_v,
               int dst_stride_v, int width, int height);
// Bilinear chroma downscale; dst_y may be null.
int NV24ToNV12(const uint8_t* src_y, int src_stride_y, const uint8_t* src_uv, int src_stride_uv,
               uint8_t* dst_y, int dst_stride_y, uint8_t* dst_uv, int dst_stride_uv, int width,
               int height);

// RGB to YUV with the coefficients of a matrix other than BT.601, which libyuv's RGB rows
// do not offer: matrix index 1 BT.709, 2 BT.2020 (0 BT.601 works too); full or limited
// range. Chroma is taken from the average of each subsampled block. Plain C, one pass.
struct RGBLayout {
  uint8_t bytes, r, g, b;  // bytes per pixel and the offset of each channel
};
struct YUVLayout {
  uint8_t x_shift, y_shift;
  uint8_t interleaved;  // dst_u is an interleaved UV plane; dst_v is unused
};
int RGBToYUVMatrix(const uint8_t* src, int src_stride, RGBLayout in, uint8_t* dst_y,
                   int dst_stride_y, uint8_t* dst_u, int dst_stride_u, uint8_t* dst_v,
                   int dst_stride_v, YUVLayout out, uint32_t matrix_index, bool full, int width,
                   int height);

}  // namespace zv_yuv

#endif
