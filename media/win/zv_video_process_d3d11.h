// The GPU video processor: converts a Direct3D 11 frame (ARGB or NV12) into ARGB, I420,
// I422, I444, NV12 or NV21 with crop, optional scaling and optional rotation, drawing one
// textured quad per destination plane, and reads the planes back into a system-memory
// frame. RGB <-> YUV uses BT.601 (matrix coefficients 5), limited or full range.
//
// A processor is a conversion context of a device context (see
// zv_create_convert_context_if_needed); it builds its pipeline on the first action and
// reuses it while device, destination size and format, output size and pre-pass stay.
// Threads: none; one thread at a time per device context.
#ifndef ZV_VIDEO_PROCESS_D3D11_H
#define ZV_VIDEO_PROCESS_D3D11_H

#include <stdbool.h>
#include <stdint.h>

#include "media/zv_media_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zv_video_process_d3d11 zv_video_process_d3d11;

zv_video_process_d3d11* zv_video_process_d3d11_create(void);  // "create video process"
void zv_video_process_d3d11_destroy(zv_video_process_d3d11* vp);  // null accepted
// Formats the shaders handle: source base 0 or 9, destination base 0 or 6..10, BT.601 on
// the YUV side of an RGB <-> YUV pair, and, YUV to YUV, one range on both sides (the
// shaders only copy samples).
bool zv_video_process_d3d11_supported(zv_pixel_format src, zv_pixel_format dst);
// As above, for a source descriptor: a transparent source is refused too (its alpha would
// be lost), so the CPU path handles it.
bool zv_video_process_d3d11_supported_desc(const zv_video_frame_desc* src, zv_pixel_format dst);
// The result as a new system-memory frame of the destination descriptor (even size), or
// null. scale: draw at out_width x out_height; rotate: apply the source's rotation.
zv_media_frame* zv_video_process_d3d11_action(zv_video_process_d3d11* vp, zv_media_frame* src,
                                              zv_video_frame_desc dst_desc, uint32_t out_width,
                                              uint32_t out_height, bool scale, bool rotate);
// GPU path of the frame converter: 0 when dst was filled, else -114.
int zv_video_frame_convert_d3d11(zv_media_frame* src, zv_media_frame* dst);

#ifdef __cplusplus
}
#endif

#endif
