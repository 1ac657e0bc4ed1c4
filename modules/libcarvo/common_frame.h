// FFmpeg pixel formats and colour descriptions against the library's zv_pixel_format, and
// decoded FFmpeg frames into library video frames. Used by transcoding and frame reading.
#ifndef CARVO_COMMON_FRAME_H
#define CARVO_COMMON_FRAME_H

#include <stdint.h>

#include "media/zv_media_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

struct AVCodecParameters;
struct AVFrame;

// I420, I422, I444 and NV12 to FFmpeg's pixel format; -1 for any other base.
int carvo_pix_fmt_to_av(uint32_t base);
// FFmpeg's planar 8-bit 4:2:0, 4:2:2 and 4:4:4 formats (the full-range J forms too) to a
// base format; -1 for any other.
int carvo_pix_fmt_from_av(int av_format);
// The base with the parameters' colour description: range 2 for FFmpeg's full (JPEG)
// range, else 1; matrix = the colour space, with 3 (reserved) written as 2, and 0 as 5
// for a YUV base; primaries and transfer as given.
zv_pixel_format carvo_color_space_from_par(uint32_t base, const struct AVCodecParameters* par);
// A new frame of width x height in the base format (I420, I422, I444 or NV12; matrix 2,
// range 0) holding the decoded frame scaled bicubically; null on failure, with a line on
// the default logger. The caller owns the returned reference.
zv_media_frame* carvo_avframe_to_video_frame(const struct AVFrame* frame, uint32_t width,
                                             uint32_t height, uint32_t base);

#ifdef __cplusplus
}
#endif

#endif
