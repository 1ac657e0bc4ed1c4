// Outside bytes through the FFmpeg decoder entries: the first byte picks H.264 or PNG and
// how the rest is cut into packets; every picture that comes out is mapped and read whole,
// so a frame described larger than its planes shows as a read out of bounds.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "base/zv_log.h"
#include "codec/ff_h264decoder.h"
#include "codec/media_codec_context.h"
#include "media/zv_video_frame.h"

namespace {

void quiet_log(uint32_t, const char*, const void*, uint32_t, const char*, int) {}

volatile uint8_t g_sink;

void read_frame(zv_media_frame* f) {
  zv_frame_buffer buf{};
  if (zv_media_frame_map(f, &buf, ZV_FRAME_MAP_READ) != 0) return;
  const zv_video_frame_desc& d = f->desc.video;
  const zv_pixel_format_desc* pd = zv_pixel_format_get_desc(d.format);
  uint8_t acc = 0;
  for (uint32_t i = 0; i < buf.planes; i++) {
    uint32_t xs = i ? pd->x_shift : 0;
    uint32_t row = ((d.width + (1u << xs) - 1) >> xs) * pd->bytes[i];
    for (uint32_t y = 0; y < buf.rows[i]; y++)
      for (uint32_t x = 0; x < row; x++) acc ^= buf.data[i][y * buf.linesize[i] + x];
  }
  g_sink = acc;
  zv_media_frame_unmap(f, ZV_FRAME_MAP_READ);
}

void drain(media_codec_context* ctx) {
  zv_media_frame* f = nullptr;
  while (media_codec_receive_frame(ctx, &f, nullptr) == 0) {
    read_frame(f);
    zv_media_frame_unref(f);
  }
}

void send(media_codec_context* ctx, const uint8_t* data, size_t size, int64_t ts) {
  if (size == 0) return;
  zv_media_packet* p = zv_media_packet_alloc(static_cast<uint32_t>(size));
  if (!p) return;
  memcpy(zv_media_packet_data(p), data, size);
  p->timestamp = ts;
  media_codec_send_packet(ctx, p, nullptr);
  zv_media_packet_unref(p);
  drain(ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    zv_log_set_hook(quiet_log);
    media_codec_register(&ff_h264decoder_entry);
    media_codec_register(&ff_png_decoder_entry);
    return true;
  }();
  (void)once;
  if (size < 2 || size > (1u << 18)) return 0;
  const media_codec_entry* e = data[0] & 1 ? &ff_png_decoder_entry : &ff_h264decoder_entry;
  media_codec_context* ctx = media_codec_context_alloc("fuzz", e, false);
  if (!ctx) return 0;
  if (media_codec_open(ctx, nullptr) == 0) {
    // Packets of a size the first byte sets (whole input when 0), as a demuxer would cut.
    size_t chunk = (data[0] >> 1) ? static_cast<size_t>(data[0] >> 1) * 64 : size;
    int64_t ts = 0;
    for (size_t at = 1; at < size; at += chunk, ts += 33)
      send(ctx, data + at, chunk < size - at ? chunk : size - at, ts);
    media_codec_set_eof(ctx);
    drain(ctx);
  }
  media_codec_context_free(ctx);
  return 0;
}
