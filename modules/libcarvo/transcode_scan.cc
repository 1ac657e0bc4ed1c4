// The size and frame-rate scan of a complete source.
#include <limits.h>

#include "base/zv_log.h"
#include "base/zv_logger.h"
#include "bitstream/media_stream_parser.h"
#include "modules/libcarvo/libcarvo.h"
#include "modules/libcarvo/transcode.h"

extern "C" {

// A zv_size carries the width in its low 32 bits and the height in its high 32 bits.
int32_t transcoder_size_width(zv_size s) { return (int32_t)(uint32_t)(s & 0xffffffffu); }
int32_t transcoder_size_height(zv_size s) { return (int32_t)(uint32_t)(s >> 32); }

// Reads the source to its end through a stream parser, keeps the extremes of size and frame rate,
// then rewinds so that transcoding can start at the beginning.
int transcoder_scan_input(carvo_transcoder_input* t) {
  if (!t || !t->source) return CARVO_EINVAL;
  media_stream_parser* parser = media_stream_parser_create("mspc", t->source_fourcc);
  if (!parser) return CARVO_EKIND;
  if (media_stream_parser_open(parser, nullptr) != 0) {
    media_stream_parser_free(parser);
    ZV_LOGGER_I("Stream parser open failed");
    return CARVO_EFAIL;
  }
  // Each minimum starts at the top and each maximum at 0, so the first real value replaces both.
  // If nothing parses, they stay that way.
  int32_t min_w = INT_MAX, min_h = INT_MAX, max_w = 0, max_h = 0;
  int32_t min_fps = INT_MAX, max_fps = 0;
  carvo_input* src = t->source;
  for (;;) {
    carvo_packet pkt = {};
    int r = src->read_packet(src, 0, &pkt, nullptr);
    if (r == CARVO_EEND) {
      ZV_LOGGER_I("Parse input info read packet eof %d", r);
      break;
    }
    if (r < 0) {
      // What was seen so far still counts.
      ZV_LOGGER_E("Parse input info read packet failed %d", r);
      break;
    }
    // Empty packets and packets the parser rejects add nothing, but are still released below.
    if (carvo_packet_size(&pkt) > 0 &&
        media_stream_parser_parse_data(parser, carvo_packet_data(&pkt), carvo_packet_size(&pkt)) ==
            0) {
      const media_stream_info* info = media_stream_parser_get_info(parser);
      if (info->width > 0 && info->height > 0) {
        // Width and height are tracked apart: 1280x720 and 640x960 give a minimum of 640x720, a
        // size no packet had.
        if (info->width < min_w) min_w = info->width;
        if (info->height < min_h) min_h = info->height;
        if (info->width > max_w) max_w = info->width;
        if (info->height > max_h) max_h = info->height;
      }
      // Whole frames only, so 30000/1001 counts as 29.
      int32_t fps = info->framerate_den != 0 ? info->framerate_num / info->framerate_den : 0;
      if (fps < min_fps) min_fps = fps;
      if (fps > max_fps) max_fps = fps;
    }
    carvo_packet_release(&pkt);
  }
  media_stream_parser_close(parser);
  media_stream_parser_free(parser);
  if (src->rewind) {
    int r = src->rewind(src);
    if (r < 0) {
      ZV_LOGGER_I("rewind failed %d", r);
      return r;
    }
  }
  // Stored only once the rewind has succeeded; an earlier return leaves the old values in t.
  t->min_size = zv_size_make(min_w, min_h);
  t->max_size = zv_size_make(max_w, max_h);
  t->min_fps = min_fps;
  t->max_fps = max_fps;
  ZV_LOGGER_I("Resolution min %dx%d max %dx%d frame rate min %d max %d", min_w, min_h,
           max_w, max_h, min_fps, max_fps);
  return 0;
}

}  // extern "C"
