// CPU conversion of video pictures. A frame conversion maps the source (cropped, for
// reading) and then the destination (cropped, for writing) and runs one kernel of a
// 47 x 47 table between the mapped planes: each kernel is one libyuv call or one of the
// library's own extension conversions, with the YUV matrix and range taken from the
// source's colour description. Equal format values are copied plane by plane. No
// intermediate frame is ever allocated.
//
// Kernels read plane pointers and line sizes (bytes) as mapped and write the whole
// width x |height| destination area; a negative height reads the source bottom-up. The
// 10- and 12-bit kernels pass their line sizes to libyuv as 16-bit element counts.
//
// Colour rules: matrix code points 0, 5 and 6 are BT.601, 1 BT.709, 9 and 10 BT.2020,
// anything else BT.709; range 2 is full, anything else limited. RGB sources into YUV use
// BT.601 whatever the destination's matrix says, full range when the destination is. The
// same-format kernels only expand limited range into full range.
//
// Codes: 0; -1 libyuv (or an extension conversion) failed; -114 no kernel for the pair, a
// refused pair of ranges, frames that are not two distinct video frames, unequal visible
// sizes, or a map that failed (its own code is not passed on); -104 a view with more planes
// than a frame buffer holds.
//
// Locking: the source's read lock is taken before the destination's write lock and both
// are held for the whole conversion (see zv_media_frame.h for what that order means).
// The destination's primaries and transfer are taken from the source even when the
// conversion then fails. Kernels are pure; any thread.
#ifndef ZV_VIDEO_FRAME_CONVERT_H
#define ZV_VIDEO_FRAME_CONVERT_H

#include <stdbool.h>
#include <stdint.h>

#include "media/zv_media_frame.h"

#ifdef __cplusplus
namespace libyuv {
struct YuvConstants;
}
typedef libyuv::YuvConstants zv_yuv_constants;
extern "C" {
#else
typedef struct YuvConstants zv_yuv_constants;
#endif

typedef int (*zv_video_convert_kernel)(const zv_frame_buffer* src, zv_frame_buffer* dst,
                                       zv_pixel_format src_format, zv_pixel_format dst_format,
                                       int width, int height);

// The kernel of a pair of base formats, or null (also for a base of 47 or more).
zv_video_convert_kernel zv_video_convert_kernel_for(uint32_t src_base, uint32_t dst_base);
// Filled entries of the table.
uint32_t zv_video_convert_kernel_count(void);

// 0 BT.601, 1 BT.709, 2 BT.2020.
uint32_t zv_yuv_matrix_index(uint32_t matrix);
// 1 for range 2 (full), 0 for every other value.
uint32_t zv_yuv_range_index(uint32_t range);
// libyuv's constant set for a range field and a matrix code point; the YVU form is the
// mirrored set used when U and V are fed exchanged.
const zv_yuv_constants* zv_yuv_constants_for(uint32_t range, uint32_t matrix);
const zv_yuv_constants* zv_yvu_constants_for(uint32_t range, uint32_t matrix);

// Converts src's visible picture into dst (same visible size).
int zv_video_frame_convert(zv_media_frame* src, zv_media_frame* dst);
// Moves only the alpha between two video frames of equal visible size.
int zv_video_frame_copy_alpha(zv_media_frame* src, zv_media_frame* dst);

// The kernel of the pair with the height negated when flip is set; then, with alpha set,
// the alpha step (its result does not change the call's). -114 without a kernel.
int zv_video_convert_planes(const zv_frame_buffer* src, zv_frame_buffer* dst,
                            zv_pixel_format src_format, zv_pixel_format dst_format, int width,
                            int height, bool flip, bool alpha);
// Plane-by-plane copy of one format, the extra alpha plane included when both views have
// it. 0, or -104 for a view with too many planes.
int zv_video_copy_planes(const zv_frame_buffer* src, zv_frame_buffer* dst, zv_pixel_format format,
                         int width, int height, bool flip);
// Copies when the two format values are equal, else converts.
int zv_video_convert_or_copy_planes(const zv_frame_buffer* src, zv_frame_buffer* dst,
                                    zv_pixel_format src_format, zv_pixel_format dst_format,
                                    int width, int height, bool flip, bool alpha);
// The alpha step between an alpha channel (ARGB, ABGR, AYUV), an extra alpha plane (a view
// with more planes than its format) and an I400 plane. height < 0 flips. 0, -1 or -114.
int zv_video_copy_alpha_planes(const zv_frame_buffer* src, zv_frame_buffer* dst,
                               uint32_t src_base, uint32_t dst_base, int width, int height);

#ifdef __cplusplus
}
#endif

#endif
