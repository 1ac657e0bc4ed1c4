// The one place where libyuv releases differ for this library. Written against libyuv 1857
// (Debian 12); row.h is an internal header whose signatures move between releases, so
// every row function the extension conversions reuse is reached through this header.
//
// Trap kept in mind everywhere: the 10-, 12- and 16-bit functions take uint16_t planes
// with strides counted in 16-bit elements, not bytes.
#ifndef ZV_YUVCOMPAT_H
#define ZV_YUVCOMPAT_H

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/cpu_id.h>
#include <libyuv/planar_functions.h>
#include <libyuv/row.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>
#include <libyuv/scale_uv.h>
#include <libyuv/version.h>

#include <type_traits>

#if LIBYUV_VERSION < 1857
#error "libyuv 1857 or later is required"
#endif

namespace zv_yuv {

// ScalePlane returns void up to 1857 and an int in later releases: take whichever it is.
template <typename... A>
inline int scale_plane_call(A... a) {
  if constexpr (std::is_void_v<decltype(libyuv::ScalePlane(a...))>) {
    libyuv::ScalePlane(a...);
    return 0;
  } else {
    return libyuv::ScalePlane(a...);
  }
}

inline int scale_plane(const uint8_t* src, int src_stride, int src_width, int src_height,
                       uint8_t* dst, int dst_stride, int dst_width, int dst_height,
                       libyuv::FilterMode filter) {
  return scale_plane_call(src, src_stride, src_width, src_height, dst, dst_stride, dst_width,
                          dst_height, filter);
}

// Line size in bytes to the element stride of a 16-bit plane.
inline int stride16(uint32_t linesize) { return static_cast<int>(linesize / 2); }

}  // namespace zv_yuv

#endif
