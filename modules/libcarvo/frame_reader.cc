// The frame reader (frame_reader.h): not decoding yet.
#include "modules/libcarvo/frame_reader.h"

extern "C" {

int carvo_frame_reader_open(carvo_frame_reader** reader, carvo_input* input, zv_variant* params) {
  (void)params;
  if (reader) *reader = nullptr;
  if (!reader || !input) return CARVO_EINVAL;
  return CARVO_EDECODER;
}

zv_variant* carvo_frame_reader_get_info(carvo_frame_reader* reader) {
  (void)reader;
  return nullptr;
}

int carvo_frame_reader_read(carvo_frame_reader* reader, zv_media_frame** frame) {
  if (frame) *frame = nullptr;
  if (!reader || !frame) return CARVO_EINVAL;
  return CARVO_EEND;
}

void carvo_frame_reader_close(carvo_frame_reader** reader) {
  if (reader) *reader = nullptr;
}

int carvo_frame_map(zv_media_frame* frame, carvo_frame_view* view) {
  (void)frame;
  (void)view;
  return CARVO_EINVAL;
}

void carvo_frame_unmap(zv_media_frame* frame) { (void)frame; }

void carvo_frame_release(zv_media_frame** frame) {
  if (!frame || !*frame) return;
  zv_media_frame_unref(*frame);
  *frame = nullptr;
}

int frame_reader_set_cover(carvo_frame_reader* reader, zv_media_frame* frame) {
  (void)reader;
  (void)frame;
  return CARVO_EFAIL;
}

void frame_reader_set_sync_pts_min(carvo_frame_reader* reader, int64_t pts, AVRational time_base) {
  (void)reader;
  (void)pts;
  (void)time_base;
}

void frame_reader_set_sync_pts_max(carvo_frame_reader* reader, int64_t pts, AVRational time_base) {
  (void)reader;
  (void)pts;
  (void)time_base;
}

}  // extern "C"
