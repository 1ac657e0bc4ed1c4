// Conversions between FFmpeg frames and packets and the library's own records, kept beside
// the frame-rate processor's FFmpeg-frame mode.
#include <string.h>

#include "media/zv_media_packet.h"
#include "media/zv_video_frame.h"
#include "modules/libcarvo/frame_rate_processor.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace {

// Bridges FFmpeg records and the library's own in both directions. An AVFrame is wrapped without
// copying: the media frame takes it over and reaches its planes through the map, unmap and free
// callbacks defined first. Packets go by pointer towards FFmpeg and by copy the other way. One
// format function serves both the wrapping and each later map, so the two agree on what is
// accepted.
constexpr zv_pixel_format kNoFormat = (zv_pixel_format)4095;
constexpr uint32_t kMatrixBt709 = 5;

// av_frame_free wants the address of a pointer and nulls it; here that is the local copy, so the
// media frame's own buffer pointer is not changed.
void free_avframe(void* buffer) {
  auto* f = static_cast<AVFrame*>(buffer);
  av_frame_free(&f);
}

// Fills out with pointers into the AVFrame, so they hold only as long as that frame lives.
// Refusals before the memset leave out untouched; a bad plane found in the loop leaves it partly
// filled, so use it only on 0.
int map_avframe(void* buffer, zv_frame_buffer* out, uint32_t flags) {
  (void)flags;
  auto* f = static_cast<AVFrame*>(buffer);
  zv_pixel_format format =
      carvo_pixel_format_from_av_range(f->format, f->color_range);
  uint32_t rows[ZV_PIXEL_FORMAT_MAX_PLANES] = {};
  if (format == kNoFormat || f->width <= 0 || f->height <= 0 || f->linesize[0] < f->width ||
      zv_pixel_format_plane_layout(format, (uint32_t)f->width, (uint32_t)f->height, 1, nullptr,
                                   rows) == 0)
    return -104;
  memset(out, 0, sizeof *out);
  uint32_t planes = zv_pixel_format_plane_count(format);
  for (uint32_t i = 0; i < planes; i++) {
    // A negative line size (FFmpeg's bottom-up layout) stops here, before the cast to unsigned
    // would turn it into a huge stride.
    if (!f->data[i] || f->linesize[i] <= 0) return -104;
    out->data[i] = f->data[i];
    out->linesize[i] = (uint32_t)f->linesize[i];
    out->rows[i] = rows[i];
  }
  out->planes = (uint8_t)planes;
  return 0;
}

// Nothing to undo: mapping only handed out pointers and took no lock or reference.
int unmap_avframe(void* buffer, uint32_t flags) {
  (void)buffer;
  (void)flags;
  return 0;
}

}  // namespace

extern "C" {

zv_pixel_format carvo_pixel_format_from_av_range(int av_format, int av_range) {
  uint32_t base;
  // An unspecified range counts as limited; only the YUVJ cases below override it, since those
  // formats are full range whatever av_range says.
  uint32_t range = av_range == AVCOL_RANGE_JPEG ? ZV_COLOR_RANGE_FULL : ZV_COLOR_RANGE_LIMITED;
  switch (av_format) {
    case AV_PIX_FMT_YUV420P: base = ZV_PIX_FMT_I420; break;
    case AV_PIX_FMT_YUV422P: base = ZV_PIX_FMT_I422; break;
    case AV_PIX_FMT_YUV444P: base = ZV_PIX_FMT_I444; break;
    case AV_PIX_FMT_YUVJ420P: base = ZV_PIX_FMT_I420; range = ZV_COLOR_RANGE_FULL; break;
    case AV_PIX_FMT_YUVJ422P: base = ZV_PIX_FMT_I422; range = ZV_COLOR_RANGE_FULL; break;
    case AV_PIX_FMT_YUVJ444P: base = ZV_PIX_FMT_I444; range = ZV_COLOR_RANGE_FULL; break;
    default: return kNoFormat;
  }
  zv_pixel_format f = zv_pixel_format_set_base((zv_pixel_format)0, base);
  f = zv_pixel_format_set_color_range(f, range);
  return zv_pixel_format_set_color_matrix(f, kMatrixBt709);
}

// Takes frame over on every path, failures included, so the caller must not touch its pointer
// afterwards; only the local copy is nulled here.
zv_media_frame* carvo_avframe_to_media_frame(AVFrame* frame) {
  if (!frame) return nullptr;
  zv_video_frame_desc d = {};
  d.format = carvo_pixel_format_from_av_range(frame->format, frame->color_range);
  if (d.format == kNoFormat || frame->width <= 0 || frame->height <= 0) {
    av_frame_free(&frame);
    return nullptr;
  }
  d.width = (uint32_t)frame->width;
  d.height = (uint32_t)frame->height;
  // Read before the wrap, because the frame belongs to the media frame afterwards. The value is
  // passed on as it is, with no change of time base.
  int64_t pts = frame->pts;
  zv_media_frame* mf =
      zv_video_frame_create_custom(d, frame, free_avframe, map_avframe, unmap_avframe);
  if (!mf) {
    av_frame_free(&frame);
    return nullptr;
  }
  mf->timestamp = pts;
  return mf;
}

// Only data and size are set; the timestamps keep av_packet_alloc's defaults. With no buf set,
// freeing the packet leaves the payload alone.
AVPacket* carvo_avpacket_from_media_packet(const zv_media_packet* packet) {
  if (!packet) return nullptr;
  AVPacket* pkt = av_packet_alloc();
  if (!pkt) return nullptr;
  pkt->data = zv_media_packet_data(packet);
  pkt->size = (int)zv_media_packet_size(packet);
  return pkt;
}

zv_media_packet* carvo_media_packet_from_avpacket(const AVPacket* packet) {
  // A negative size is refused before the cast: -1 would ask for 4294967295 bytes.
  if (!packet || packet->size < 0) return nullptr;
  zv_media_packet* p = zv_media_packet_alloc((uint32_t)packet->size);
  if (!p) return nullptr;
  // An empty packet may have null data, which memcpy must not be given even for zero bytes.
  if (packet->size > 0) memcpy(zv_media_packet_data(p), packet->data, (size_t)packet->size);
  return p;
}

}  // extern "C"
