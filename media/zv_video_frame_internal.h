// Helpers shared by the files of the video-frame module.
#ifndef ZV_VIDEO_FRAME_INTERNAL_H
#define ZV_VIDEO_FRAME_INTERNAL_H

#include "media/zv_media_frame.h"

// True when the crop leaves a visible pixel on each axis (or is zero there).
bool zv_video_desc_crop_valid(const zv_video_frame_desc* d);

#endif
