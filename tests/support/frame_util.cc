/*
 * Fills in video descriptors and probes a frame's lock by trying its write side.
 */
#include "support/frame_util.h"

#include <string.h>

#include "base/zv_errors.h"
#include "media/zv_frame_lock.h"

namespace carvo_test {

zv_video_frame_desc video_desc(zv_pixel_format format, uint32_t width, uint32_t height,
                               uint8_t transparent) {
  // Zeroing first gives a defined value to fields not set below.
  zv_video_frame_desc d;
  memset(&d, 0, sizeof(d));
  d.format = format;
  d.width = width;
  d.height = height;
  d.transparent = transparent;
  return d;
}

bool frame_unlocked(zv_media_frame* f) {
  // The answer describes only this moment.
  if (zv_frame_lock_trywrlock(f->lock) != ZV_OK) return false;
  zv_frame_lock_wrunlock(f->lock);
  return true;
}

}  // namespace carvo_test
