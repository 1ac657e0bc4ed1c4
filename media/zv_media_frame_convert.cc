#include "media/zv_media_frame_convert.h"

#include "base/zv_errors.h"
#include "base/zv_log.h"
#include "media/zv_audio_frame.h"
#include "media/zv_video_frame.h"
#include "media/zv_video_frame_convert.h"

extern "C" {

int zv_media_frame_convert(zv_media_frame* src, zv_media_frame* dst) {
  if (!src || !dst || src->type != dst->type) return ZV_EUNSUPPORTED;
  if (src->type == ZV_MEDIA_TYPE_AUDIO) return zv_audio_frame_convert(src, dst);
  if (src->type == ZV_MEDIA_TYPE_VIDEO) return zv_video_frame_convert(src, dst);
  return ZV_EUNSUPPORTED;
}

zv_media_frame* zv_media_frame_clone(zv_media_frame* frame) {
  if (!frame) return nullptr;
  if (frame->owns_memory) return zv_media_frame_ref(frame);
  // The descriptor read under the frame's read lock.
  if (zv_media_frame_lock(frame, ZV_FRAME_MAP_READ) != ZV_OK) return nullptr;
  const zv_media_frame_desc desc = frame->desc;
  zv_media_frame_unlock(frame, ZV_FRAME_MAP_READ);
  zv_media_frame* copy = nullptr;
  if (frame->type == ZV_MEDIA_TYPE_VIDEO) {
    const zv_video_frame_desc d = desc.video;
    copy = zv_video_frame_alloc(d, nullptr);
    // A new frame's format is normalised; keep the source's own colour description so the
    // content is copied as it is rather than converted (the layout depends on the base only).
    if (copy) copy->desc.video.format = d.format;
  } else if (frame->type == ZV_MEDIA_TYPE_AUDIO) {
    copy = zv_audio_frame_alloc(desc.audio, nullptr);
  }
  if (!copy) return nullptr;
  if (zv_media_frame_convert(frame, copy) != ZV_OK ||
      zv_media_frame_copy_props(frame, copy, 1) != ZV_OK) {
    ZV_LOGE("frame clone failed");
    zv_media_frame_unref(copy);
    return nullptr;
  }
  return copy;
}

}  // extern "C"
