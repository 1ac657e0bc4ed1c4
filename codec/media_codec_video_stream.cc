// Access-unit inspection and output annotation of coded video.
#include "base/zv_log.h"
#include "codec/media_codec_context_internal.h"
#include "codec/media_codec_video.h"

int media_codec_decode_video_stream(media_codec_context* ctx, zv_media_packet* packet,
                                    media_codec_attach_data* attach) {
  (void)ctx;
  (void)packet;
  (void)attach;
  return 0;
}

zv_media_packet* media_codec_filter_sei_nalus(media_codec_context* ctx, zv_media_packet* packet) {
  (void)ctx;
  return packet;
}

void media_codec_video_merge_frame_params(media_codec_context* ctx, zv_media_frame* frame,
                                          media_codec_attach_data* attach) {
  (void)ctx;
  (void)frame;
  (void)attach;
}

int media_codec_video_annotate(media_codec_context* ctx, void** data,
                               media_codec_attach_data* attach, bool* replaced) {
  (void)ctx;
  (void)data;
  (void)attach;
  *replaced = false;
  return 0;
}
