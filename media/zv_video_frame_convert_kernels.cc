// The conversion kernels: one thin adapter per supported pair of base formats over one
// libyuv call or one extension conversion, and the YUV constant sets they choose from.
#include <array>

#include "base/zv_errors.h"
#include "media/convert_ext.h"
#include "media/yuvcompat.h"
#include "media/zv_pixel_format.h"
#include "media/zv_video_frame_convert.h"

namespace {

using libyuv::YuvConstants;
using F = zv_pixel_format;
using B = zv_frame_buffer;

// Indexed by matrix index + 3 for full range.
const YuvConstants* const kYuv[6] = {&libyuv::kYuvI601Constants, &libyuv::kYuvH709Constants,
                                     &libyuv::kYuv2020Constants, &libyuv::kYuvJPEGConstants,
                                     &libyuv::kYuvF709Constants, &libyuv::kYuvV2020Constants};
// Same order as kYuv, so one index serves both tables; an entry changed in one needs its mirror
// changed in the other.
const YuvConstants* const kYvu[6] = {&libyuv::kYvuI601Constants, &libyuv::kYvuH709Constants,
                                     &libyuv::kYvu2020Constants, &libyuv::kYvuJPEGConstants,
                                     &libyuv::kYvuF709Constants, &libyuv::kYvuV2020Constants};

// Yields 0 to 5, the exact bounds of both tables. Matrix 9 at full range gives 2 + 3 = 5, the full
// BT.2020 set; matrix 1 at limited range gives 1, the limited BT.709 set.
uint32_t set_index(uint32_t range, uint32_t matrix) {
  return zv_yuv_matrix_index(matrix) + 3 * zv_yuv_range_index(range);
}
const YuvConstants* yuv(F f) {
  return kYuv[set_index(zv_pixel_format_get_color_range(f), zv_pixel_format_get_color_matrix(f))];
}
const YuvConstants* yvu(F f) {
  return kYvu[set_index(zv_pixel_format_get_color_range(f), zv_pixel_format_get_color_matrix(f))];
}
bool range_full(F f) { return zv_pixel_format_get_color_range(f) == ZV_COLOR_RANGE_FULL; }
// The I420 and NV12 same-format kernels only expand limited range into full range.
bool expands(F s, F d) { return !range_full(s) && range_full(d); }

// Folds every nonzero library result into -1, so a library code is never mistaken for one of the
// codes callers test for.
int ok(int rc) { return rc == 0 ? 0 : -1; }

const uint8_t* p8(const B* b, int i) { return b->data[i]; }
uint8_t* w8(B* b, int i) { return b->data[i]; }
int s8(const B* b, int i) { return static_cast<int>(b->linesize[i]); }
const uint16_t* p16(const B* b, int i) { return reinterpret_cast<const uint16_t*>(b->data[i]); }
// libyuv's 16-bit functions step through uint16_t pointers, so a byte line size has to become an
// element count: 3840 bytes are 1920 elements. Passing bytes would skip every other row and run
// past the plane.
int s16(const B* b, int i) { return zv_yuv::stride16(b->linesize[i]); }

#define ZV_KERNEL(name) int name(const B* s, B* d, F sf, F df, int w, int h)

// ---- packed to packed: (src, stride, dst, stride, w, h) ----
template <int (*Fn)(const uint8_t*, int, uint8_t*, int, int, int)>
ZV_KERNEL(packed) {
  // Fn is a template argument, so each instantiation is a plain function with the table's
  // signature. The format values are not consulted: matrix and range have no influence on these
  // pairs.
  return ok(Fn(p8(s, 0), s8(s, 0), w8(d, 0), s8(d, 0), w, h));
}

// ---- packed to 3 or 2 planes, a full-range variant when the destination is full range ----
using to3_fn = int (*)(const uint8_t*, int, uint8_t*, int, uint8_t*, int, uint8_t*, int, int,
                       int);
// The variant is chosen at run time from the destination's range alone. An entry that names one
// function twice has no such choice.
template <to3_fn Limited, to3_fn Full>
ZV_KERNEL(to3) {
  const to3_fn fn = zv_pixel_format_is_full_range(df) ? Full : Limited;
  return ok(fn(p8(s, 0), s8(s, 0), w8(d, 0), s8(d, 0), w8(d, 1), s8(d, 1), w8(d, 2), s8(d, 2), w,
               h));
}
using to2_fn = int (*)(const uint8_t*, int, uint8_t*, int, uint8_t*, int, int, int);
// As to3, but U and V share plane 1, so only two destination planes are touched.
template <to2_fn Limited, to2_fn Full>
ZV_KERNEL(to2) {
  const to2_fn fn = zv_pixel_format_is_full_range(df) ? Full : Limited;
  return ok(fn(p8(s, 0), s8(s, 0), w8(d, 0), s8(d, 0), w8(d, 1), s8(d, 1), w, h));
}

// RGB sources: libyuv's rows are BT.601 only, so a destination that names another matrix
// gets the extension's matrix conversion; a BT.601 destination keeps libyuv's functions.
constexpr zv_yuv::RGBLayout kArgb{4, 2, 1, 0}, kBgra{4, 1, 2, 3}, kAbgr{4, 0, 1, 2},
    kRgba{4, 3, 2, 1}, kRgb24{3, 2, 1, 0};
// YUV layouts are {horizontal chroma shift, vertical chroma shift, interleaved}. The RGB layouts
// above are {bytes per pixel, offset of R, of G, of B}: libyuv's ARGB lies in memory as B, G, R,
// A, hence 4, 2, 1, 0.
constexpr zv_yuv::YUVLayout k420{1, 1, 0}, k422{1, 0, 0}, k444{0, 0, 0}, kNv12{1, 1, 1};

// Matrix codes 0, 5 and 6 give index 0 and stay with libyuv. Any other code, 2 for instance,
// counts as BT.709 or BT.2020 and needs the matrix conversion.
bool needs_matrix(F df) { return zv_yuv_matrix_index(zv_pixel_format_get_color_matrix(df)) != 0; }
int matrix_convert(const B* s, B* d, F df, int w, int h, zv_yuv::RGBLayout in,
                   zv_yuv::YUVLayout out) {
  // An interleaved destination has its chroma in plane 1. Its plane 2 is either unused or the
  // extra alpha plane, so null and 0 are passed instead of that entry.
  return ok(zv_yuv::RGBToYUVMatrix(
      p8(s, 0), s8(s, 0), in, w8(d, 0), s8(d, 0), w8(d, 1), s8(d, 1), out.interleaved ? nullptr : w8(d, 2),
      out.interleaved ? 0 : s8(d, 2), out, zv_yuv_matrix_index(zv_pixel_format_get_color_matrix(df)),
      range_full(df), w, h));
}
// The destination's matrix decides first, its range second. ARGB to I420 with matrix 1 goes
// through matrix_convert for either range; with matrix 6 it runs ARGBToI420, or ARGBToJ420 when
// the destination is full range.
template <to3_fn Limited, to3_fn Full, zv_yuv::RGBLayout In, zv_yuv::YUVLayout Out>
ZV_KERNEL(rgb_to3) {
  if (needs_matrix(df)) return matrix_convert(s, d, df, w, h, In, Out);
  return to3<Limited, Full>(s, d, sf, df, w, h);
}
// The output layout is fixed to kNv12, so this adapter suits only 4:2:0 destinations with U before
// V.
template <to2_fn Limited, to2_fn Full, zv_yuv::RGBLayout In>
ZV_KERNEL(rgb_to2) {
  if (needs_matrix(df)) return matrix_convert(s, d, df, w, h, In, kNv12);
  return to2<Limited, Full>(s, d, sf, df, w, h);
}

// ---- 3 planes to packed with the source's matrix; Swap feeds V as U with the YVU set ----
using p3_matrix_fn = int (*)(const uint8_t*, int, const uint8_t*, int, const uint8_t*, int,
                             uint8_t*, int, const YuvConstants*, int, int);
// Exchanging U and V together with the mirrored constants makes the function write red where it
// would write blue. So I420ToARGBMatrix also produces ABGR, and I420ToRGBAMatrix produces BGRA.
// Both halves belong together: swapping the planes without the YVU set gives wrong colours. The
// constants come from the source, whose samples they describe.
template <p3_matrix_fn Fn, bool Swap>
ZV_KERNEL(p3_matrix) {
  const int u = Swap ? 2 : 1, v = Swap ? 1 : 2;
  return ok(Fn(p8(s, 0), s8(s, 0), p8(s, u), s8(s, u), p8(s, v), s8(s, v), w8(d, 0), s8(d, 0),
               Swap ? yvu(sf) : yuv(sf), w, h));
}
using p16_matrix_fn = int (*)(const uint16_t*, int, const uint16_t*, int, const uint16_t*, int,
                              uint8_t*, int, const YuvConstants*, int, int);
// The same exchange for 16-bit samples. Only the source uses element strides; the destination,
// AR30 and AB30 included, is addressed in bytes.
template <p16_matrix_fn Fn, bool Swap>
ZV_KERNEL(p16_matrix) {
  const int u = Swap ? 2 : 1, v = Swap ? 1 : 2;
  return ok(Fn(p16(s, 0), s16(s, 0), p16(s, u), s16(s, u), p16(s, v), s16(s, v), w8(d, 0),
               s8(d, 0), Swap ? yvu(sf) : yuv(sf), w, h));
}
// ---- 2 planes to packed ----
using p2_matrix_fn = int (*)(const uint8_t*, int, const uint8_t*, int, uint8_t*, int,
                             const YuvConstants*, int, int);
// U and V share a plane here and cannot be exchanged by pointer. With Yvu set, the entry must
// therefore name the function of the opposite chroma order: NV12 to ABGR uses NV21ToARGBMatrix
// with the mirrored constants.
template <p2_matrix_fn Fn, bool Yvu>
ZV_KERNEL(p2_matrix) {
  return ok(Fn(p8(s, 0), s8(s, 0), p8(s, 1), s8(s, 1), w8(d, 0), s8(d, 0),
               Yvu ? yvu(sf) : yuv(sf), w, h));
}

// ---- planar to planar; Swap exchanges the source's U and V ----
using p3p3_fn = int (*)(const uint8_t*, int, const uint8_t*, int, const uint8_t*, int, uint8_t*,
                        int, uint8_t*, int, uint8_t*, int, int, int);
// Swap serves sources that store V in plane 1, such as YV12; the destination is written as Y, U,
// V. No constants are involved, as no colour is computed.
template <p3p3_fn Fn, bool Swap>
ZV_KERNEL(p3p3) {
  const int u = Swap ? 2 : 1, v = Swap ? 1 : 2;
  return ok(Fn(p8(s, 0), s8(s, 0), p8(s, u), s8(s, u), p8(s, v), s8(s, v), w8(d, 0), s8(d, 0),
               w8(d, 1), s8(d, 1), w8(d, 2), s8(d, 2), w, h));
}
using p3p2_fn = int (*)(const uint8_t*, int, const uint8_t*, int, const uint8_t*, int, uint8_t*,
                        int, uint8_t*, int, int, int);
// Swap has two uses: it reads YV12's planes in U, V order for I420ToNV12, and it turns a function
// that writes V first into one that writes U first.
template <p3p2_fn Fn, bool Swap>
ZV_KERNEL(p3p2) {
  const int u = Swap ? 2 : 1, v = Swap ? 1 : 2;
  return ok(Fn(p8(s, 0), s8(s, 0), p8(s, u), s8(s, u), p8(s, v), s8(s, v), w8(d, 0), s8(d, 0),
               w8(d, 1), s8(d, 1), w, h));
}
using p2p3_fn = int (*)(const uint8_t*, int, const uint8_t*, int, uint8_t*, int, uint8_t*, int,
                        uint8_t*, int, int, int);
// Fn decides which byte of the source's chroma pair is U, so NV12 and NV21 sources need different
// functions, not a swap flag.
template <p2p3_fn Fn>
ZV_KERNEL(p2p3) {
  return ok(Fn(p8(s, 0), s8(s, 0), p8(s, 1), s8(s, 1), w8(d, 0), s8(d, 0), w8(d, 1), s8(d, 1),
               w8(d, 2), s8(d, 2), w, h));
}
using p2p2_fn = int (*)(const uint8_t*, int, const uint8_t*, int, uint8_t*, int, uint8_t*, int,
                        int, int);
template <p2p2_fn Fn>
ZV_KERNEL(p2p2) {
  return ok(Fn(p8(s, 0), s8(s, 0), p8(s, 1), s8(s, 1), w8(d, 0), s8(d, 0), w8(d, 1), s8(d, 1), w,
               h));
}

// ---- kernels with a choice of their own ----
ZV_KERNEL(i420_to_i420) {
  // A pair with equal bases but different format values arrives here, for example two I420 formats
  // that differ only in matrix. Anything but limited to full is refused instead of being copied
  // with a wrong label.
  if (!expands(sf, df)) return ZV_EUNSUPPORTED;
  return p3p3<zv_yuv::I420ToJ420, false>(s, d, sf, df, w, h);
}
// Without an expansion the chroma is only split into two planes and sample values stay as they
// are, so full to limited is not rescaled here.
ZV_KERNEL(nv12_to_i420) {
  return expands(sf, df) ? p2p3<zv_yuv::NV12ToJ420>(s, d, sf, df, w, h)
                         : p2p3<libyuv::NV12ToI420>(s, d, sf, df, w, h);
}
ZV_KERNEL(nv12_to_nv12) {
  // Same rule as i420_to_i420: there is no layout change to perform, so only the range expansion
  // is left to do.
  if (!expands(sf, df)) return ZV_EUNSUPPORTED;
  return p2p2<zv_yuv::NV12ToJNV12>(s, d, sf, df, w, h);
}
ZV_KERNEL(i400_to_argb) {
  // Full-range grey is used directly as R, G and B. Limited-range grey has to be stretched, black
  // from 16 to 0, which the constants do; on that path yuv(sf) can only return a limited set.
  if (range_full(sf)) return ok(libyuv::J400ToARGB(p8(s, 0), s8(s, 0), w8(d, 0), s8(d, 0), w, h));
  return ok(libyuv::I400ToARGBMatrix(p8(s, 0), s8(s, 0), w8(d, 0), s8(d, 0), yuv(sf), w, h));
}
// The fixed BT.601 limited set, V and U planes read in YV12's order.
ZV_KERNEL(yv12_to_argb) {
  return ok(libyuv::I420ToARGB(p8(s, 0), s8(s, 0), p8(s, 2), s8(s, 2), p8(s, 1), s8(s, 1),
                               w8(d, 0), s8(d, 0), w, h));
}
// I422ToNV21 writes V before U. Given V as its U input, it writes U first, which is NV12.
ZV_KERNEL(i422_to_nv12) { return p3p2<libyuv::I422ToNV21, true>(s, d, sf, df, w, h); }

#undef ZV_KERNEL

// One supported conversion: the base formats that index the table and the adapter stored there.
struct entry {
  uint32_t src, dst;
  zv_video_convert_kernel fn;
};

using namespace libyuv;
namespace x = zv_yuv;

// A pair missing here has no kernel and its conversion returns -114. Some functions serve both
// directions because they are their own inverse: ARGBToBGRA reverses four bytes and ARGBToABGR
// exchanges R and B. Likewise AB30 to ARGB uses AR30ToABGR, since starting from exchanged R and B
// also exchanges them in the result.
constexpr entry kEntries[] = {
    {ZV_PIX_FMT_ARGB, ZV_PIX_FMT_BGRA, packed<ARGBToBGRA>},
    {ZV_PIX_FMT_ARGB, ZV_PIX_FMT_ABGR, packed<ARGBToABGR>},
    {ZV_PIX_FMT_ARGB, ZV_PIX_FMT_I420, rgb_to3<ARGBToI420, ARGBToJ420, kArgb, k420>},
    {ZV_PIX_FMT_ARGB, ZV_PIX_FMT_I422, rgb_to3<ARGBToI422, ARGBToJ422, kArgb, k422>},
    {ZV_PIX_FMT_ARGB, ZV_PIX_FMT_I444, rgb_to3<ARGBToI444, x::ARGBToJ444, kArgb, k444>},
    {ZV_PIX_FMT_ARGB, ZV_PIX_FMT_NV12, rgb_to2<ARGBToNV12, x::ARGBToJNV12, kArgb>},
    {ZV_PIX_FMT_BGRA, ZV_PIX_FMT_ARGB, packed<ARGBToBGRA>},
    {ZV_PIX_FMT_BGRA, ZV_PIX_FMT_I420, rgb_to3<BGRAToI420, BGRAToI420, kBgra, k420>},
    {ZV_PIX_FMT_ABGR, ZV_PIX_FMT_ARGB, packed<ARGBToABGR>},
    {ZV_PIX_FMT_ABGR, ZV_PIX_FMT_I420, rgb_to3<ABGRToI420, ABGRToJ420, kAbgr, k420>},
    {ZV_PIX_FMT_ABGR, ZV_PIX_FMT_NV12, rgb_to2<ABGRToNV12, ABGRToNV12, kAbgr>},
    {ZV_PIX_FMT_RGBA, ZV_PIX_FMT_ARGB, packed<RGBAToARGB>},
    {ZV_PIX_FMT_RGBA, ZV_PIX_FMT_I420, rgb_to3<RGBAToI420, RGBAToI420, kRgba, k420>},
    {ZV_PIX_FMT_RGB24, ZV_PIX_FMT_ARGB, packed<RGB24ToARGB>},
    {ZV_PIX_FMT_RGB24, ZV_PIX_FMT_I420, rgb_to3<RGB24ToI420, RGB24ToJ420, kRgb24, k420>},
    {ZV_PIX_FMT_RGB24, ZV_PIX_FMT_NV12, rgb_to2<x::RGB24ToNV12, x::RGB24ToNV12, kRgb24>},
    {ZV_PIX_FMT_I420, ZV_PIX_FMT_ARGB, p3_matrix<I420ToARGBMatrix, false>},
    {ZV_PIX_FMT_I420, ZV_PIX_FMT_BGRA, p3_matrix<I420ToRGBAMatrix, true>},
    {ZV_PIX_FMT_I420, ZV_PIX_FMT_ABGR, p3_matrix<I420ToARGBMatrix, true>},
    {ZV_PIX_FMT_I420, ZV_PIX_FMT_RGBA, p3_matrix<I420ToRGBAMatrix, false>},
    {ZV_PIX_FMT_I420, ZV_PIX_FMT_RGB24, p3_matrix<I420ToRGB24Matrix, false>},
    {ZV_PIX_FMT_I420, ZV_PIX_FMT_RAW, p3_matrix<I420ToRGB24Matrix, true>},
    {ZV_PIX_FMT_I420, ZV_PIX_FMT_I420, i420_to_i420},
    {ZV_PIX_FMT_I420, ZV_PIX_FMT_I422, p3p3<I420ToI422, false>},
    {ZV_PIX_FMT_I420, ZV_PIX_FMT_I444, p3p3<I420ToI444, false>},
    {ZV_PIX_FMT_I420, ZV_PIX_FMT_NV12, p3p2<I420ToNV12, false>},
    {ZV_PIX_FMT_I422, ZV_PIX_FMT_ARGB, p3_matrix<I422ToARGBMatrix, false>},
    {ZV_PIX_FMT_I422, ZV_PIX_FMT_BGRA, p3_matrix<I422ToRGBAMatrix, true>},
    {ZV_PIX_FMT_I422, ZV_PIX_FMT_ABGR, p3_matrix<I422ToARGBMatrix, true>},
    {ZV_PIX_FMT_I422, ZV_PIX_FMT_RGBA, p3_matrix<I422ToRGBAMatrix, false>},
    {ZV_PIX_FMT_I422, ZV_PIX_FMT_I420, p3p3<I422ToI420, false>},
    {ZV_PIX_FMT_I422, ZV_PIX_FMT_NV12, i422_to_nv12},
    {ZV_PIX_FMT_I444, ZV_PIX_FMT_ARGB, p3_matrix<I444ToARGBMatrix, false>},
    {ZV_PIX_FMT_I444, ZV_PIX_FMT_ABGR, p3_matrix<I444ToARGBMatrix, true>},
    {ZV_PIX_FMT_I444, ZV_PIX_FMT_I420, p3p3<I444ToI420, false>},
    {ZV_PIX_FMT_I444, ZV_PIX_FMT_NV12, p3p2<I444ToNV12, false>},
    {ZV_PIX_FMT_NV12, ZV_PIX_FMT_ARGB, p2_matrix<NV12ToARGBMatrix, false>},
    {ZV_PIX_FMT_NV12, ZV_PIX_FMT_ABGR, p2_matrix<NV21ToARGBMatrix, true>},
    {ZV_PIX_FMT_NV12, ZV_PIX_FMT_RGB24, p2_matrix<NV12ToRGB24Matrix, false>},
    {ZV_PIX_FMT_NV12, ZV_PIX_FMT_RAW, p2_matrix<NV21ToRGB24Matrix, true>},
    {ZV_PIX_FMT_NV12, ZV_PIX_FMT_I420, nv12_to_i420},
    {ZV_PIX_FMT_NV12, ZV_PIX_FMT_NV12, nv12_to_nv12},
    {ZV_PIX_FMT_NV21, ZV_PIX_FMT_ARGB, p2_matrix<NV21ToARGBMatrix, false>},
    {ZV_PIX_FMT_NV21, ZV_PIX_FMT_ABGR, p2_matrix<NV12ToARGBMatrix, true>},
    {ZV_PIX_FMT_NV21, ZV_PIX_FMT_I420, p2p3<NV21ToI420>},
    {ZV_PIX_FMT_NV21, ZV_PIX_FMT_NV12, p2p2<NV21ToNV12>},
    {ZV_PIX_FMT_NV24, ZV_PIX_FMT_I444, p2p3<x::NV24ToI444>},
    {ZV_PIX_FMT_NV24, ZV_PIX_FMT_NV12, p2p2<x::NV24ToNV12>},
    {ZV_PIX_FMT_YV12, ZV_PIX_FMT_ARGB, yv12_to_argb},
    {ZV_PIX_FMT_YV12, ZV_PIX_FMT_I420, p3p3<I420Copy, true>},
    {ZV_PIX_FMT_YV12, ZV_PIX_FMT_NV12, p3p2<I420ToNV12, true>},
    {ZV_PIX_FMT_YUY2, ZV_PIX_FMT_ARGB, packed<YUY2ToARGB>},
    {ZV_PIX_FMT_YUY2, ZV_PIX_FMT_I420, to3<YUY2ToI420, YUY2ToI420>},
    {ZV_PIX_FMT_YUY2, ZV_PIX_FMT_NV12, to2<YUY2ToNV12, YUY2ToNV12>},
    {ZV_PIX_FMT_UYVY, ZV_PIX_FMT_ARGB, packed<UYVYToARGB>},
    {ZV_PIX_FMT_UYVY, ZV_PIX_FMT_I420, to3<UYVYToI420, UYVYToI420>},
    {ZV_PIX_FMT_UYVY, ZV_PIX_FMT_NV12, to2<UYVYToNV12, UYVYToNV12>},
    {ZV_PIX_FMT_I400, ZV_PIX_FMT_ARGB, i400_to_argb},
    {ZV_PIX_FMT_AR30, ZV_PIX_FMT_ARGB, packed<AR30ToARGB>},
    {ZV_PIX_FMT_AR30, ZV_PIX_FMT_ABGR, packed<AR30ToABGR>},
    {ZV_PIX_FMT_AR30, ZV_PIX_FMT_AB30, packed<AR30ToAB30>},
    {ZV_PIX_FMT_AB30, ZV_PIX_FMT_ARGB, packed<AR30ToABGR>},
    {ZV_PIX_FMT_AB30, ZV_PIX_FMT_ABGR, packed<AR30ToARGB>},
    {ZV_PIX_FMT_AB30, ZV_PIX_FMT_AR30, packed<AR30ToAB30>},
    {ZV_PIX_FMT_I010, ZV_PIX_FMT_ARGB, p16_matrix<I010ToARGBMatrix, false>},
    {ZV_PIX_FMT_I010, ZV_PIX_FMT_ABGR, p16_matrix<I010ToARGBMatrix, true>},
    {ZV_PIX_FMT_I010, ZV_PIX_FMT_AR30, p16_matrix<I010ToAR30Matrix, false>},
    {ZV_PIX_FMT_I010, ZV_PIX_FMT_AB30, p16_matrix<I010ToAR30Matrix, true>},
    {ZV_PIX_FMT_I210, ZV_PIX_FMT_ARGB, p16_matrix<I210ToARGBMatrix, false>},
    {ZV_PIX_FMT_I210, ZV_PIX_FMT_ABGR, p16_matrix<I210ToARGBMatrix, true>},
    {ZV_PIX_FMT_I210, ZV_PIX_FMT_AR30, p16_matrix<I210ToAR30Matrix, false>},
    {ZV_PIX_FMT_I210, ZV_PIX_FMT_AB30, p16_matrix<I210ToAR30Matrix, true>},
    {ZV_PIX_FMT_I410, ZV_PIX_FMT_ARGB, p16_matrix<I410ToARGBMatrix, false>},
    {ZV_PIX_FMT_I410, ZV_PIX_FMT_ABGR, p16_matrix<I410ToARGBMatrix, true>},
    {ZV_PIX_FMT_I410, ZV_PIX_FMT_AR30, p16_matrix<I410ToAR30Matrix, false>},
    {ZV_PIX_FMT_I410, ZV_PIX_FMT_AB30, p16_matrix<I410ToAR30Matrix, true>},
    {ZV_PIX_FMT_I012, ZV_PIX_FMT_ARGB, p16_matrix<I012ToARGBMatrix, false>},
    {ZV_PIX_FMT_I012, ZV_PIX_FMT_ABGR, p16_matrix<I012ToARGBMatrix, true>},
    {ZV_PIX_FMT_I012, ZV_PIX_FMT_AR30, p16_matrix<I012ToAR30Matrix, false>},
    {ZV_PIX_FMT_I012, ZV_PIX_FMT_AB30, p16_matrix<I012ToAR30Matrix, true>},
};

using kernel_table = std::array<std::array<zv_video_convert_kernel, ZV_PIX_FMT_COUNT>,
                                ZV_PIX_FMT_COUNT>;
// Value initialisation leaves unlisted pairs null, which the lookup relies on. If a pair were
// listed twice, the later entry would win silently. Evaluated at compile time, so a base outside
// the table stops the build.
constexpr kernel_table make_table() {
  kernel_table t{};
  for (const entry& e : kEntries) t[e.src][e.dst] = e.fn;
  return t;
}
// Constant data, so lookups need no lock and work even during static initialisation.
constexpr kernel_table kTable = make_table();

}  // namespace

extern "C" {

// Takes base formats, not full format values; colour bits left in an argument would fail the bound
// check or select another cell. A null result means the pair is unsupported, and the caller must
// test for it.
zv_video_convert_kernel zv_video_convert_kernel_for(uint32_t src_base, uint32_t dst_base) {
  if (src_base >= ZV_PIX_FMT_COUNT || dst_base >= ZV_PIX_FMT_COUNT) return nullptr;
  return kTable[src_base][dst_base];
}

// Counts filled cells of the table, not rows of kEntries, so a pair listed twice would count once.
uint32_t zv_video_convert_kernel_count(void) {
  uint32_t n = 0;
  for (const auto& row : kTable)
    for (zv_video_convert_kernel k : row) n += k != nullptr;
  return n;
}

// The result is always 0, 1 or 2, which set_index needs to stay inside its tables. Unlisted codes
// are accepted and treated as BT.709.
uint32_t zv_yuv_matrix_index(uint32_t matrix) {
  switch (matrix) {
    case 0:
    case 5:
    case 6:
      return 0;
    case 9:
    case 10:
      return 2;
    default:
      return 1;
  }
}

uint32_t zv_yuv_range_index(uint32_t range) { return range == ZV_COLOR_RANGE_FULL ? 1 : 0; }

// Points to libyuv's own constant object; the caller must not free it.
const zv_yuv_constants* zv_yuv_constants_for(uint32_t range, uint32_t matrix) {
  return kYuv[set_index(range, matrix)];
}
// Pair this set with exchanged chroma only; with U and V in normal order, use the YUV form.
const zv_yuv_constants* zv_yvu_constants_for(uint32_t range, uint32_t matrix) {
  return kYvu[set_index(range, matrix)];
}

}  // extern "C"
