// Range expansion, full-range RGB to YUV, RGB24 to NV12 and NV24 conversions over libyuv's
// rows. Row pointers are chosen once per call; the Any rows cover widths that are not a
// multiple of the vector step.
#include "media/convert_ext.h"

#include <emmintrin.h>
#include <stddef.h>
#include <string.h>

#include "base/zv_alloc.h"
#include "media/yuvcompat.h"

namespace zv_yuv {
namespace {

using libyuv::TestCpuFlag;

constexpr const std::array<uint8_t, 256>& kLuma = kExpandLuma;
constexpr const std::array<uint8_t, 256>& kChroma = kExpandChroma;

// Valid only when step is a power of two, as the mask relies on it.
bool aligned(int width, int step) { return (width & (step - 1)) == 0; }
// Rounds up so an odd last column or row still gets a chroma sample: 5 gives 3.
int half(int n) { return (n + 1) >> 1; }

// Runs an 8-sample vector row on the whole steps, then on a zero-filled copy of the tail.
template <void (*Row)(const uint8_t*, uint8_t*, int)>
void any8(const uint8_t* src, uint8_t* dst, int width) {
  // A width of 21 splits into 16 samples done in place and a tail of 5.
  const int n = width & ~7, r = width & 7;
  if (n > 0) Row(src, dst, n);
  if (r) {
    // The vector row loads and stores 8 bytes at a time, so running it on the tail directly would
    // touch memory past the row. Only the r real results are copied back.
    alignas(16) uint8_t in[16] = {0}, out[16];
    memcpy(in, src + n, static_cast<size_t>(r));
    Row(in, out, 8);
    memcpy(dst + n, out, static_cast<size_t>(r));
  }
}

// (v * 257 * mul) >> 16, minus off with signed saturation, >> 6, saturated to 0..255.
inline void expand_sse2(const uint8_t* src, uint8_t* dst, int width, short mul, short off) {
  const __m128i m = _mm_set1_epi16(mul);
  const __m128i o = _mm_set1_epi16(off);
  for (int x = 0; x < width; x += 8) {
    __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + x));
    // Pairing each byte with itself gives v * 257 in 16 bits, which uses the full range of the
    // high-half multiply.
    v = _mm_unpacklo_epi8(v, v);
    v = _mm_mulhi_epu16(v, m);
    // With the luma constants the product is at most 19002, so it is still positive as a signed
    // value. For 235 it is 17512, less 1160 is 16352, and >> 6 gives 255. Samples below black go
    // negative here and the unsigned pack turns them into 0.
    v = _mm_subs_epi16(v, o);
    v = _mm_srai_epi16(v, 6);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + x), _mm_packus_epi16(v, v));
  }
}

using expand_row = void (*)(const uint8_t*, uint8_t*, int);

// The plain vector row is chosen only for widths that are a multiple of 8, since it has no tail
// handling.
expand_row pick_expand(int width, expand_row c, expand_row any, expand_row simd) {
  if (!TestCpuFlag(libyuv::kCpuHasSSE2)) return c;
  return aligned(width, 8) ? simd : any;
}

void expand_plane(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                  int height, expand_row row) {
  // Rows without gaps are processed as one long row. The row function chosen for the original
  // width still fits: a multiple of 8 stays one after multiplying by height, and the other rows
  // take any width. A flipped plane has a negative stride and goes row by row.
  if (src_stride == width && dst_stride == width) {
    width *= height;
    height = 1;
  }
  for (int y = 0; y < height; ++y) {
    row(src, dst, width);
    src += src_stride;
    dst += dst_stride;
  }
}

// A block freed on every return path.
struct aligned_block {
  uint8_t* p;
  // The allocation may fail, so p has to be tested before use.
  explicit aligned_block(size_t n) : p(static_cast<uint8_t*>(zv_aligned_malloc(n, 64))) {}
  ~aligned_block() { zv_aligned_free(p); }
  // Copying is disabled because two owners would free the same block twice.
  aligned_block(const aligned_block&) = delete;
  aligned_block& operator=(const aligned_block&) = delete;
};

// Rounds up to a multiple of 32: 33 gives 64. Used as the offset of a second row inside a 64-byte
// aligned block, it keeps that row 32-byte aligned too.
size_t round32(int n) { return (static_cast<size_t>(n) + 31) & ~size_t{31}; }

using argb_y_row = void (*)(const uint8_t*, uint8_t*, int);
using argb_uv_row = void (*)(const uint8_t*, int, uint8_t*, uint8_t*, int);
using merge_uv_row = void (*)(const uint8_t*, const uint8_t*, uint8_t*, int);

// Full-range luma from ARGB. Later checks overwrite earlier ones, so the widest supported
// instruction set wins. The width must be the one the row will really be called with, because it
// decides between the plain and the Any version.
argb_y_row pick_yj(int width) {
  argb_y_row row = libyuv::ARGBToYJRow_C;
#if defined(HAS_ARGBTOYJROW_SSSE3)
  if (TestCpuFlag(libyuv::kCpuHasSSSE3))
    row = aligned(width, 16) ? libyuv::ARGBToYJRow_SSSE3 : libyuv::ARGBToYJRow_Any_SSSE3;
#endif
#if defined(HAS_ARGBTOYJROW_AVX2)
  if (TestCpuFlag(libyuv::kCpuHasAVX2))
    row = aligned(width, 32) ? libyuv::ARGBToYJRow_AVX2 : libyuv::ARGBToYJRow_Any_AVX2;
#endif
  return row;
}

// Limited-range counterpart of pick_yj, with the same order of preference. It has to be paired
// with pick_uv, or luma and chroma would use different ranges.
argb_y_row pick_y(int width) {
  argb_y_row row = libyuv::ARGBToYRow_C;
#if defined(HAS_ARGBTOYROW_SSSE3)
  if (TestCpuFlag(libyuv::kCpuHasSSSE3))
    row = aligned(width, 16) ? libyuv::ARGBToYRow_SSSE3 : libyuv::ARGBToYRow_Any_SSSE3;
#endif
#if defined(HAS_ARGBTOYROW_AVX2)
  if (TestCpuFlag(libyuv::kCpuHasAVX2))
    row = aligned(width, 32) ? libyuv::ARGBToYRow_AVX2 : libyuv::ARGBToYRow_Any_AVX2;
#endif
  return row;
}

// Full-range chroma at half resolution. These rows take a stride because they average 2x2 blocks
// across the given row and the one a stride below; width counts ARGB pixels, not chroma samples.
argb_uv_row pick_uvj(int width) {
  argb_uv_row row = libyuv::ARGBToUVJRow_C;
#if defined(HAS_ARGBTOUVJROW_SSSE3)
  if (TestCpuFlag(libyuv::kCpuHasSSSE3))
    row = aligned(width, 16) ? libyuv::ARGBToUVJRow_SSSE3 : libyuv::ARGBToUVJRow_Any_SSSE3;
#endif
#if defined(HAS_ARGBTOUVJROW_AVX2)
  if (TestCpuFlag(libyuv::kCpuHasAVX2))
    row = aligned(width, 32) ? libyuv::ARGBToUVJRow_AVX2 : libyuv::ARGBToUVJRow_Any_AVX2;
#endif
  return row;
}

// Limited-range chroma, with the same two-row reading as pick_uvj.
argb_uv_row pick_uv(int width) {
  argb_uv_row row = libyuv::ARGBToUVRow_C;
#if defined(HAS_ARGBTOUVROW_SSSE3)
  if (TestCpuFlag(libyuv::kCpuHasSSSE3))
    row = aligned(width, 16) ? libyuv::ARGBToUVRow_SSSE3 : libyuv::ARGBToUVRow_Any_SSSE3;
#endif
#if defined(HAS_ARGBTOUVROW_AVX2)
  if (TestCpuFlag(libyuv::kCpuHasAVX2))
    row = aligned(width, 32) ? libyuv::ARGBToUVRow_AVX2 : libyuv::ARGBToUVRow_Any_AVX2;
#endif
  return row;
}

// width: chroma samples per row. The larger of the vector steps libyuv has used for these
// rows keeps the plain rows on widths they cover in every release.
merge_uv_row pick_merge(int width) {
  merge_uv_row row = libyuv::MergeUVRow_C;
#if defined(HAS_MERGEUVROW_SSE2)
  if (TestCpuFlag(libyuv::kCpuHasSSE2))
    row = aligned(width, 16) ? libyuv::MergeUVRow_SSE2 : libyuv::MergeUVRow_Any_SSE2;
#endif
#if defined(HAS_MERGEUVROW_AVX2)
  if (TestCpuFlag(libyuv::kCpuHasAVX2))
    row = aligned(width, 32) ? libyuv::MergeUVRow_AVX2 : libyuv::MergeUVRow_Any_AVX2;
#endif
  return row;
}

// The returned row writes ARGB, not luma; the luma row type is reused because the signature is the
// same.
argb_y_row pick_rgb24(int width) {
  argb_y_row row = libyuv::RGB24ToARGBRow_C;
#if defined(HAS_RGB24TOARGBROW_SSSE3)
  if (TestCpuFlag(libyuv::kCpuHasSSSE3))
    row = aligned(width, 16) ? libyuv::RGB24ToARGBRow_SSSE3 : libyuv::RGB24ToARGBRow_Any_SSSE3;
#endif
  return row;
}

using uvj444_row = void (*)(const uint8_t*, uint8_t*, uint8_t*, int);

// Chroma at full resolution, one U and one V per pixel, so these rows read a single line and take
// no stride.
uvj444_row pick_uvj444(int width) {
  if (!TestCpuFlag(libyuv::kCpuHasSSSE3)) return ARGBToUVJ444Row_C;
  return aligned(width, 16) ? ARGBToUVJ444Row_SSSE3 : ARGBToUVJ444Row_Any_SSSE3;
}

// Moves a source plane to its last row and negates its stride (read bottom-up).
template <typename T>
void flip_src(T*& p, int& stride, int rows) {
  // With 4 rows and a stride of 100, p moves forward 300 bytes and the stride becomes -100. rows
  // must be positive and must be the plane's own row count, which for subsampled chroma is not the
  // picture height. The offset is computed as ptrdiff_t so that large planes don't overflow an
  // int.
  p += static_cast<ptrdiff_t>(rows - 1) * stride;
  stride = -stride;
}

}  // namespace

void ConvertIToJ_Row_Y_C(const uint8_t* src, uint8_t* dst, int width) {
  for (int x = 0; x < width; ++x) dst[x] = kLuma[src[x]];
}
void ConvertIToJ_Row_U_C(const uint8_t* src, uint8_t* dst, int width) {
  for (int x = 0; x < width; ++x) dst[x] = kChroma[src[x]];
}
// width must be a multiple of 8; otherwise the last step reads and writes beyond the row. The Any
// version below takes other widths.
void ConvertIToJ_Row_Y_SSE2(const uint8_t* src, uint8_t* dst, int width) {
  expand_sse2(src, dst, width, 19003, 1160);
}
void ConvertIToJ_Row_U_SSE2(const uint8_t* src, uint8_t* dst, int width) {
  expand_sse2(src, dst, width, 18579, 1134);
}
void ConvertIToJ_Row_Y_Any_SSE2(const uint8_t* src, uint8_t* dst, int width) {
  any8<ConvertIToJ_Row_Y_SSE2>(src, dst, width);
}
void ConvertIToJ_Row_U_Any_SSE2(const uint8_t* src, uint8_t* dst, int width) {
  any8<ConvertIToJ_Row_U_SSE2>(src, dst, width);
}

void ARGBToUVJ444Row_C(const uint8_t* src_argb, uint8_t* dst_u, uint8_t* dst_v, int width) {
  for (int x = 0; x < width; ++x) {
    // libyuv's ARGB is stored as B, G, R, A in memory.
    const int b = src_argb[0], g = src_argb[1], r = src_argb[2];
    // Each set of weights sums to 0, so a grey pixel leaves just 32896 >> 8 = 128. The extremes
    // are 1 and 255 (pure blue gives 65281 >> 8 = 255), which is why the cast needs no clamp.
    dst_u[x] = static_cast<uint8_t>((127 * b - 84 * g - 43 * r + 32896) >> 8);
    dst_v[x] = static_cast<uint8_t>((127 * r - 107 * g - 20 * b + 32896) >> 8);
    src_argb += 4;
  }
}

// Expands the range of a plane without resizing it. A negative height flips the image, unlike in
// ScalePlane_U.
void ScalePlane_Y(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                  int height) {
  if (width <= 0 || height == 0) return;
  if (height < 0) {
    height = -height;
    flip_src(src, src_stride, height);
  }
  expand_plane(src, src_stride, dst, dst_stride, width, height,
               pick_expand(width, ConvertIToJ_Row_Y_C, ConvertIToJ_Row_Y_Any_SSE2,
                           ConvertIToJ_Row_Y_SSE2));
}

void ScalePlane_U(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                  int height) {
  // A negative height is ignored here and writes nothing, so callers flip chroma planes themselves
  // beforehand.
  if (width <= 0 || height <= 0) return;
  expand_plane(src, src_stride, dst, dst_stride, width, height,
               pick_expand(width, ConvertIToJ_Row_U_C, ConvertIToJ_Row_U_Any_SSE2,
                           ConvertIToJ_Row_U_SSE2));
}

int I420ToJ420(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u, int src_stride_u,
               const uint8_t* src_v, int src_stride_v, uint8_t* dst_y, int dst_stride_y,
               uint8_t* dst_u, int dst_stride_u, uint8_t* dst_v, int dst_stride_v, int width,
               int height) {
  // Luma is optional: with a null dst_y only the chroma planes are converted, and src_y may then
  // be null as well.
  if (width < 1 || height == 0 || !src_u || !src_v || !dst_u || !dst_v || (dst_y && !src_y))
    return -1;
  const bool flip = height < 0;
  // The sign has to go before the chroma size is taken: half(5) is 3, but half(-5) would be -2.
  if (flip) height = -height;
  const int cw = half(width), ch = half(height);
  if (flip) {
    if (src_y) flip_src(src_y, src_stride_y, height);
    flip_src(src_u, src_stride_u, ch);
    flip_src(src_v, src_stride_v, ch);
  }
  // height is positive by now, so ScalePlane_Y does not flip the plane a second time.
  if (dst_y) ScalePlane_Y(src_y, src_stride_y, dst_y, dst_stride_y, width, height);
  ScalePlane_U(src_u, src_stride_u, dst_u, dst_stride_u, cw, ch);
  ScalePlane_U(src_v, src_stride_v, dst_v, dst_stride_v, cw, ch);
  return 0;
}

int NV12ToJNV12(const uint8_t* src_y, int src_stride_y, const uint8_t* src_uv, int src_stride_uv,
                uint8_t* dst_y, int dst_stride_y, uint8_t* dst_uv, int dst_stride_uv, int width,
                int height) {
  if (width < 1 || height == 0 || !src_y || !src_uv || !dst_y || !dst_uv) return -1;
  const bool flip = height < 0;
  if (flip) height = -height;
  const int ch = half(height);
  if (flip) {
    flip_src(src_y, src_stride_y, height);
    flip_src(src_uv, src_stride_uv, ch);
  }
  ScalePlane_Y(src_y, src_stride_y, dst_y, dst_stride_y, width, height);
  // U and V share one mapping, so the interleaved row is treated as plain bytes. The byte count
  // comes from the rounded-up chroma width: a width of 5 needs 6 bytes.
  ScalePlane_U(src_uv, src_stride_uv, dst_uv, dst_stride_uv, half(width) * 2, ch);
  return 0;
}

// The interleaved chroma is first split into temporary planes, then each plane is range-expanded
// into its destination.
int NV12ToJ420(const uint8_t* src_y, int src_stride_y, const uint8_t* src_uv, int src_stride_uv,
               uint8_t* dst_y, int dst_stride_y, uint8_t* dst_u, int dst_stride_u, uint8_t* dst_v,
               int dst_stride_v, int width, int height) {
  if (width < 1 || height == 0 || !src_uv || !dst_u || !dst_v || (dst_y && !src_y)) return -1;
  const bool flip = height < 0;
  if (flip) height = -height;
  const int cw = half(width), ch = half(height);
  if (flip) {
    if (src_y) flip_src(src_y, src_stride_y, height);
    flip_src(src_uv, src_stride_uv, ch);
  }
  // The temporaries keep the destination's strides; a stride below the row would overlap.
  const int su = dst_stride_u < 0 ? -dst_stride_u : dst_stride_u;
  const int sv = dst_stride_v < 0 ? -dst_stride_v : dst_stride_v;
  // Equal strides also let expand_plane treat a gapless plane as one row when the destination
  // stride is cw.
  const int tu = su < cw ? cw : su, tv = sv < cw ? cw : sv;
  aligned_block u(static_cast<size_t>(tu) * ch), v(static_cast<size_t>(tv) * ch);
  // Tested before anything is written, so a failed allocation leaves the destination untouched.
  if (!u.p || !v.p) return -1;
  if (dst_y) ScalePlane_Y(src_y, src_stride_y, dst_y, dst_stride_y, width, height);
  libyuv::SplitUVPlane(src_uv, src_stride_uv, u.p, tu, v.p, tv, cw, ch);
  ScalePlane_U(u.p, tu, dst_u, dst_stride_u, cw, ch);
  ScalePlane_U(v.p, tv, dst_v, dst_stride_v, cw, ch);
  return 0;
}

int ARGBToJ444(const uint8_t* src_argb, int src_stride_argb, uint8_t* dst_y, int dst_stride_y,
               uint8_t* dst_u, int dst_stride_u, uint8_t* dst_v, int dst_stride_v, int width,
               int height) {
  if (width < 1 || height == 0 || !src_argb || !dst_y || !dst_u || !dst_v) return -1;
  if (height < 0) {
    height = -height;
    flip_src(src_argb, src_stride_argb, height);
  }
  // When all four planes are gapless, the image is converted as one long row. The strides can then
  // be 0 because the loop runs once.
  if (src_stride_argb == width * 4 && dst_stride_y == width && dst_stride_u == width &&
      dst_stride_v == width) {
    width *= height;
    height = 1;
    src_stride_argb = dst_stride_y = dst_stride_u = dst_stride_v = 0;
  }
  // The rows are picked after the merge so they match the final width: 5 x 16 pixels become 80, a
  // multiple of 16, and can use the plain SSSE3 row.
  const uvj444_row uv_row = pick_uvj444(width);
  const argb_y_row y_row = pick_yj(width);
  for (int y = 0; y < height; ++y) {
    uv_row(src_argb, dst_u, dst_v, width);
    y_row(src_argb, dst_y, width);
    src_argb += src_stride_argb;
    dst_y += dst_stride_y;
    dst_u += dst_stride_u;
    dst_v += dst_stride_v;
  }
  return 0;
}

namespace {

// Pairs of ARGB rows to one row of interleaved chroma and two rows of luma; an odd last
// row pairs with itself (stride 0).
int argb_rows_to_nv12(const uint8_t* src, int src_stride, uint8_t* dst_y, int dst_stride_y,
                      uint8_t* dst_uv, int dst_stride_uv, int width, int height,
                      argb_uv_row uv_row, argb_y_row y_row) {
  // Expects a positive height, which the caller gets by flipping the source first. U and V are
  // built in scratch rows because the chroma rows write them separately, and are then merged into
  // the destination.
  const int cw = half(width);
  const size_t ulen = round32(cw);
  aligned_block uv(ulen * 2);
  if (!uv.p) return -1;
  uint8_t* u = uv.p;
  uint8_t* v = uv.p + ulen;
  const merge_uv_row merge = pick_merge(cw);
  // Stopping at height - 1 leaves an odd last row out: for height 5 the loop handles rows 0 to 3
  // and the block below takes row 4.
  for (int y = 0; y < height - 1; y += 2) {
    uv_row(src, src_stride, u, v, width);
    merge(u, v, dst_uv, cw);
    y_row(src, dst_y, width);
    y_row(src + src_stride, dst_y + dst_stride_y, width);
    src += static_cast<ptrdiff_t>(src_stride) * 2;
    dst_y += static_cast<ptrdiff_t>(dst_stride_y) * 2;
    dst_uv += dst_stride_uv;
  }
  if (height & 1) {
    // A stride of 0 makes the row average with itself, so nothing past the image is read.
    uv_row(src, 0, u, v, width);
    merge(u, v, dst_uv, cw);
    y_row(src, dst_y, width);
  }
  return 0;
}

}  // namespace

int ARGBToJNV12(const uint8_t* src_argb, int src_stride_argb, uint8_t* dst_y, int dst_stride_y,
                uint8_t* dst_uv, int dst_stride_uv, int width, int height) {
  if (width < 1 || height == 0 || !src_argb || !dst_y || !dst_uv) return -1;
  if (height < 0) {
    height = -height;
    flip_src(src_argb, src_stride_argb, height);
  }
  // Both picks are the full-range rows; width is the pixel width in each case.
  return argb_rows_to_nv12(src_argb, src_stride_argb, dst_y, dst_stride_y, dst_uv, dst_stride_uv,
                           width, height, pick_uvj(width), pick_yj(width));
}

// Limited-range output, unlike ARGBToJNV12. The luma and chroma rows need ARGB input, so two
// source lines at a time are expanded into scratch rows.
int RGB24ToNV12(const uint8_t* src_rgb24, int src_stride_rgb24, uint8_t* dst_y, int dst_stride_y,
                uint8_t* dst_uv, int dst_stride_uv, int width, int height) {
  if (width < 1 || height == 0 || !src_rgb24 || !dst_y || !dst_uv) return -1;
  if (height < 0) {
    height = -height;
    flip_src(src_rgb24, src_stride_rgb24, height);
  }
  const int cw = half(width);
  // One scratch ARGB line is width * 4 bytes, padded: a width of 5 needs 20 and gets 32.
  const size_t ulen = round32(cw), alen = round32(width * 4);
  aligned_block uv(ulen * 2), argb(alen * 2);
  if (!uv.p || !argb.p) return -1;
  uint8_t* u = uv.p;
  uint8_t* v = uv.p + ulen;
  uint8_t* row0 = argb.p;
  uint8_t* row1 = argb.p + alen;
  const argb_y_row expand = pick_rgb24(width);
  const argb_uv_row uv_row = pick_uv(width);
  const argb_y_row y_row = pick_y(width);
  const merge_uv_row merge = pick_merge(cw);
  for (int y = 0; y < height - 1; y += 2) {
    expand(src_rgb24, row0, width);
    expand(src_rgb24 + src_stride_rgb24, row1, width);
    // row1 starts alen bytes after row0, so alen serves as the stride that leads the chroma row to
    // the second line.
    uv_row(row0, static_cast<int>(alen), u, v, width);
    merge(u, v, dst_uv, cw);
    y_row(row0, dst_y, width);
    y_row(row1, dst_y + dst_stride_y, width);
    src_rgb24 += static_cast<ptrdiff_t>(src_stride_rgb24) * 2;
    dst_y += static_cast<ptrdiff_t>(dst_stride_y) * 2;
    dst_uv += dst_stride_uv;
  }
  // Covers the last line of an odd height, and the whole image when height is 1.
  if (height & 1) {
    expand(src_rgb24, row0, width);
    uv_row(row0, 0, u, v, width);
    merge(u, v, dst_uv, cw);
    y_row(row0, dst_y, width);
  }
  return 0;
}

// Chroma is already at full resolution, so its planes use the picture's own width and height.
// Values are only moved, with no range change. A null dst_y skips luma.
int NV24ToI444(const uint8_t* src_y, int src_stride_y, const uint8_t* src_uv, int src_stride_uv,
               uint8_t* dst_y, int dst_stride_y, uint8_t* dst_u, int dst_stride_u, uint8_t* dst_v,
               int dst_stride_v, int width, int height) {
  if (width < 1 || height == 0 || !src_uv || !dst_u || !dst_v || (dst_y && !src_y)) return -1;
  if (height < 0) {
    height = -height;
    if (src_y) flip_src(src_y, src_stride_y, height);
    flip_src(src_uv, src_stride_uv, height);
  }
  if (dst_y) libyuv::CopyPlane(src_y, src_stride_y, dst_y, dst_stride_y, width, height);
  libyuv::SplitUVPlane(src_uv, src_stride_uv, dst_u, dst_stride_u, dst_v, dst_stride_v, width,
                       height);
  return 0;
}

int NV24ToNV12(const uint8_t* src_y, int src_stride_y, const uint8_t* src_uv, int src_stride_uv,
               uint8_t* dst_y, int dst_stride_y, uint8_t* dst_uv, int dst_stride_uv, int width,
               int height) {
  if (width < 1 || height == 0 || !src_uv || !dst_uv || (dst_y && !src_y)) return -1;
  // The scalers read a negative source height bottom-up themselves.
  const int rows = height < 0 ? -height : height;
  // Luma keeps its size, so this call copies it, flipping it for a negative height. Only the
  // chroma below is really scaled down. If the chroma step then fails, luma has already been
  // written.
  if (dst_y &&
      scale_plane(src_y, src_stride_y, width, height, dst_y, dst_stride_y, width, rows,
                  libyuv::kFilterBilinear) != 0)
    return -1;
  return libyuv::UVScale(src_uv, src_stride_uv, width, height, dst_uv, dst_stride_uv,
                         half(width), half(rows), libyuv::kFilterBilinear) == 0
             ? 0
             : -1;
}

namespace {

// Y, U and V rows of one coefficient set, in 1/65536 steps, with the range's scale folded in.
struct yuv_coefficients {
  int32_t y[3], u[3], v[3];  // R, G, B
  int32_t y_offset;
};

// Builds the matrix from the luma weights of BT.601, BT.709 and BT.2020, in that index order; a
// larger index falls back to BT.709. Green is derived from the other two so that the weights sum
// to 1.
yuv_coefficients make_coefficients(uint32_t matrix_index, bool full) {
  static const double kKr[3] = {0.299, 0.2126, 0.2627}, kKb[3] = {0.114, 0.0722, 0.0593};
  const double kr = kKr[matrix_index < 3 ? matrix_index : 1];
  const double kb = kKb[matrix_index < 3 ? matrix_index : 1];
  const double kg = 1 - kr - kb;
  const double ys = full ? 1.0 : 219.0 / 255.0, cs = full ? 1.0 : 224.0 / 255.0;
  // The cast truncates toward zero, so half is added away from zero to round negative values
  // correctly as well: 0.299 gives 19595.
  auto fx = [](double c) { return static_cast<int32_t>(c * 65536.0 + (c < 0 ? -0.5 : 0.5)); };
  yuv_coefficients k;
  k.y[0] = fx(kr * ys);
  k.y[1] = fx(kg * ys);
  k.y[2] = fx(kb * ys);
  // B - Y reaches at most 1 - kb and R - Y at most 1 - kr; dividing by twice that scales each
  // chroma signal to plus or minus one half.
  const double us = cs / (2 * (1 - kb)), vs = cs / (2 * (1 - kr));
  k.u[0] = fx(-kr * us);
  k.u[1] = fx(-kg * us);
  k.u[2] = fx((1 - kb) * us);
  k.v[0] = fx((1 - kr) * vs);
  k.v[1] = fx(-kg * vs);
  k.v[2] = fx(-kb * vs);
  // Limited-range white becomes 219 + 16 = 235.
  k.y_offset = full ? 0 : 16;
  return k;
}

uint8_t clamp255(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

int RGBToYUVMatrix(const uint8_t* src, int src_stride, RGBLayout in, uint8_t* dst_y,
                   int dst_stride_y, uint8_t* dst_u, int dst_stride_u, uint8_t* dst_v,
                   int dst_stride_v, YUVLayout out, uint32_t matrix_index, bool full, int width,
                   int height) {
  // dst_v is required only for planar output; interleaved output puts V in dst_u's plane.
  if (width < 1 || height == 0 || !src || !dst_y || !dst_u || (!out.interleaved && !dst_v))
    return -1;
  if (height < 0) {
    height = -height;
    flip_src(src, src_stride, height);
  }
  // Luma and chroma are computed in separate passes over the source, with the same coefficients,
  // so the chroma block size does not affect luma.
  const yuv_coefficients k = make_coefficients(matrix_index, full);
  constexpr int32_t kHalf = 1 << 15;
  for (int y = 0; y < height; ++y) {
    const uint8_t* p = src + static_cast<ptrdiff_t>(y) * src_stride;
    uint8_t* yr = dst_y + static_cast<ptrdiff_t>(y) * dst_stride_y;
    for (int x = 0; x < width; ++x, p += in.bytes)
      yr[x] = clamp255(((k.y[0] * p[in.r] + k.y[1] * p[in.g] + k.y[2] * p[in.b] + kHalf) >> 16) +
                       k.y_offset);
  }
  const int bw = 1 << out.x_shift, bh = 1 << out.y_shift;
  // Rounds up so a partial block at the right or bottom edge still gets a sample: a width of 5
  // with a shift of 1 gives 3.
  const int cw = (width + bw - 1) >> out.x_shift, ch = (height + bh - 1) >> out.y_shift;
  const int step = out.interleaved ? 2 : 1;
  for (int cy = 0; cy < ch; ++cy) {
    // If the block's last row lies outside the image, r0 is used alone. With height 5 and two-row
    // blocks, the third block has r0 = 4 and r1 = 4.
    const int r0 = cy * bh, r1 = r0 + bh - 1 < height ? r0 + bh - 1 : r0;
    const uint8_t* row0 = src + static_cast<ptrdiff_t>(r0) * src_stride;
    const uint8_t* row1 = src + static_cast<ptrdiff_t>(r1) * src_stride;
    uint8_t* ur = dst_u + static_cast<ptrdiff_t>(cy) * dst_stride_u;
    uint8_t* vr = out.interleaved ? ur + 1 : dst_v + static_cast<ptrdiff_t>(cy) * dst_stride_v;
    const int rows = r1 != r0 ? 2 : 1;
    for (int cx = 0; cx < cw; ++cx) {
      // Same rule for columns; x1 equals x0 at an odd right edge and also when chroma is not
      // subsampled horizontally.
      const int x0 = cx * bw, x1 = x0 + bw - 1 < width ? x0 + bw - 1 : x0;
      const uint8_t* a = row0 + static_cast<ptrdiff_t>(x0) * in.bytes;
      const uint8_t* b = row0 + static_cast<ptrdiff_t>(x1) * in.bytes;
      // Collects the sum, not the average, of the block's distinct samples, which keeps full
      // precision until the final shift.
      int32_t r = a[in.r], g = a[in.g], bl = a[in.b];
      if (x1 != x0) r += b[in.r], g += b[in.g], bl += b[in.b];
      if (rows == 2) {
        const uint8_t* c = row1 + static_cast<ptrdiff_t>(x0) * in.bytes;
        const uint8_t* d = row1 + static_cast<ptrdiff_t>(x1) * in.bytes;
        r += c[in.r], g += c[in.g], bl += c[in.b];
        if (x1 != x0) r += d[in.r], g += d[in.g], bl += d[in.b];
      }
      // The block's average folded into the shift: 1, 2 or 4 samples.
      const int shift = 16 + (rows == 2) + (x1 != x0);
      // Adds the chroma centre of 128 and half a unit for rounding, both scaled to the same shift
      // as the sum. For a 2x2 block the shift is 18, so the centre is 128 << 18.
      const int32_t bias = (128 << shift) + (1 << (shift - 1));
      // The clamp is needed even at full range: one pure blue pixel gives (32768 * 255 + bias) >>
      // 16 = 256, which must become 255.
      ur[cx * step] = clamp255((k.u[0] * r + k.u[1] * g + k.u[2] * bl + bias) >> shift);
      vr[cx * step] = clamp255((k.v[0] * r + k.v[1] * g + k.v[2] * bl + bias) >> shift);
    }
  }
  return 0;
}

}  // namespace zv_yuv
