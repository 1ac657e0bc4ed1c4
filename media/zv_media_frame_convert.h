// Conversion and cloning of media frames of either kind.
//
// zv_media_frame_convert: both audio frames go to zv_audio_frame_convert, both video
// frames to zv_video_frame_convert; anything else gives -114 and touches neither.
//
// zv_media_frame_clone: a frame that owns its memory is shared (the same pointer, one more
// reference). Any other frame is copied into a new frame of library memory with the same
// descriptor and colour description, and its label, value, timestamp and attachments; null
// for null, another kind, or a failed allocation or conversion. The caller owns the
// returned reference.
#ifndef ZV_MEDIA_FRAME_CONVERT_H
#define ZV_MEDIA_FRAME_CONVERT_H

#include "media/zv_media_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

int zv_media_frame_convert(zv_media_frame* src, zv_media_frame* dst);
zv_media_frame* zv_media_frame_clone(zv_media_frame* frame);

#ifdef __cplusplus
}
#endif

#endif
