// Coded video from outside through a decoder context: the access-unit walk, the SEI-free
// and length-prefixed copies and the metadata SEI reader run on arbitrary bytes, and AV1
// temporal units go through the context's stream parser. The first byte picks the
// standard (bit 0 HEVC, else bit 1 AV1, else H.264); the rest is sent as one access unit,
// then cut in two as a stream would arrive.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/zv_log.h"
#include "codec/media_codec_context.h"
#include "codec/media_codec_video.h"
#include "media/zv_video_frame.h"

namespace {

void quiet_log(uint32_t, const char*, const void*, uint32_t, const char*, int) {}

int frame_back(media_codec_context* ctx, zv_media_packet* p, media_codec_attach_data* a) {
  if (!p) return 0;
  zv_video_frame_desc d{};
  d.format = ZV_PIX_FMT_I420;
  d.width = 16;
  d.height = 16;
  zv_media_frame* f = zv_video_frame_alloc(d, nullptr);
  if (!f) return 0;
  int rc = media_codec_done(ctx, f, a);
  zv_media_frame_unref(f);
  return rc;
}

media_codec_entry entry(uint32_t standard) {
  media_codec_entry e{};
  e.name = "fuzz-decoder";
  e.media_kind = MEDIA_CODEC_KIND_VIDEO;
  e.standard = standard;
  e.send_packet = frame_back;
  return e;
}

void send(media_codec_context* ctx, const uint8_t* data, size_t size, bool annex_b) {
  zv_media_packet* p = media_codec_alloc_packet(ctx, static_cast<uint32_t>(size ? size : 1));
  if (!p) return;
  if (size) memcpy(zv_media_packet_data(p), data, size);
  zv_media_packet_set_size(p, static_cast<uint32_t>(size));
  media_codec_send_packet(ctx, p, nullptr);
  if (annex_b) {
    zv_media_packet* copy = media_codec_convert_havcc(ctx, p);
    // Every length must stay inside the copy.
    const uint8_t* b = zv_media_packet_data(copy);
    uint32_t n = zv_media_packet_size(copy);
    for (uint32_t at = 0; copy != p && at < n;) {
      if (n - at < 4) abort();
      uint32_t len = static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
      if (len == 0 || len > n - at - 4) abort();
      at += 4 + len;
    }
  }
  zv_media_packet_unref(p);
  zv_media_frame* f = nullptr;
  while (media_codec_receive_frame(ctx, &f, nullptr) == 0) zv_media_frame_unref(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    zv_log_set_hook(quiet_log);
    return true;
  }();
  (void)once;
  if (size < 1 || size > (1u << 20)) return 0;
  uint32_t standard = data[0] & 1   ? MEDIA_CODEC_STANDARD_HEVC
                      : data[0] & 2 ? MEDIA_CODEC_STANDARD_AV1
                                    : MEDIA_CODEC_STANDARD_H264;
  bool annex_b = standard != MEDIA_CODEC_STANDARD_AV1;
  media_codec_entry e = entry(standard);
  media_codec_context* ctx = media_codec_context_alloc("fuzz", &e, false);
  if (!ctx) return 0;
  if (media_codec_open(ctx, nullptr) == 0) {
    send(ctx, data + 1, size - 1, annex_b);
    size_t cut = size > 2 ? 1 + data[0] % (size - 1) : 1;
    send(ctx, data + 1, cut - 1, annex_b);
    send(ctx, data + cut, size - cut, annex_b);
  }
  media_codec_context_free(ctx);
  return 0;
}
