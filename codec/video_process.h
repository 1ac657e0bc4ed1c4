// Brings video frames of any size to one output size: picks the source and output
// rectangles by a fit mode and scales on the CPU into frames of its own pool. One caller
// at a time; there is no lock.
//
// Fit modes: 0 centre without scaling, 1 fill with a centred crop, 2 fit inside with even
// borders, 3 stretch. Scale quality: 0 box, 1 nearest, 2 bilinear, 3 box. The area outside
// the output rectangle is black in the output's format.
//
// Codes: 0; -104 a null argument or a source without visible pixels; -113 no pool; the
// map's code; the scaler's (-114 for formats it cannot scale).
#ifndef CARVO_CODEC_VIDEO_PROCESS_H
#define CARVO_CODEC_VIDEO_PROCESS_H

#include <stdint.h>

#include "base/zv_hex.h"
#include "media/zv_media_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct video_process video_process;

video_process* video_process_create(uint32_t width, uint32_t height);
void video_process_destroy(video_process* vp);
void video_process_set_mode(video_process* vp, uint32_t mode);
void video_process_set_scale_quality(video_process* vp, uint32_t quality);
// 0xFFFFFFFF keeps the source's format.
void video_process_set_color_space(video_process* vp, uint32_t format);
// A new frame of the output size (the caller owns its reference), or a code and null.
int video_process_convert(video_process* vp, zv_media_frame* src, zv_media_frame** out);
int video_process_fit_rect(zv_size src, zv_size dst, uint32_t mode, zv_rect* src_rect,
                           zv_rect* dst_rect);

// Aspect helpers: keep size's width (or height) and compute the other side from src's
// aspect; a fractional result is rounded up to even. The _f twins do not round.
zv_size video_process_fit_size(zv_size src, zv_size size);
zv_size video_process_fit_size_by_height(zv_size src, zv_size size);
double video_process_fit_height_f(zv_size src, zv_size size);
double video_process_fit_width_f(zv_size src, zv_size size);

#ifdef __cplusplus
}
#endif

#endif
