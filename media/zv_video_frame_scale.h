// Scaling of video pictures into another picture of the same pixel format with libyuv's
// scalers, plane by plane on the CPU.
//
// Quality: 0 no filtering, 1 bilinear, 2 box; any other value is refused with -104.
// A negative source height reads the source bottom-up. The 10-, 12- and 16-bit scalers get
// their line sizes as 16-bit element counts.
//
// Codes: 0; -1 libyuv refused the scale (the destination is then unwritten); -104 a
// quality outside the table or a view with more planes than a frame buffer holds; -114 a
// format without a scaler, format values that differ, frames that are not two distinct
// video frames, or a map that failed.
//
// Locking: as for conversion, the source is read-mapped and then the destination
// write-mapped for the whole call.
#ifndef ZV_VIDEO_FRAME_SCALE_H
#define ZV_VIDEO_FRAME_SCALE_H

#include <stdbool.h>
#include <stdint.h>

#include "media/zv_media_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

int zv_video_scale_planes(const zv_frame_buffer* src, zv_frame_buffer* dst, zv_pixel_format format,
                          int src_width, int src_height, int dst_width, int dst_height,
                          uint32_t quality);
int zv_video_scale_planes_same_format(const zv_frame_buffer* src, zv_frame_buffer* dst,
                                      zv_pixel_format src_format, zv_pixel_format dst_format,
                                      int src_width, int src_height, int dst_width,
                                      int dst_height, uint32_t quality);
// Scales src's visible picture into dst's visible area; the extra alpha plane too when both
// frames have one.
int zv_video_frame_scale(zv_media_frame* src, zv_media_frame* dst, uint32_t quality);
// The bases the frame-level scaler is declared for (NV12 and NV21 scale without being
// listed here).
bool zv_video_scale_supported(zv_pixel_format format);

#ifdef __cplusplus
}
#endif

#endif
