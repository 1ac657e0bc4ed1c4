#include "modules/libcarvo/common.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/zv_alloc.h"
#include "base/zv_string.h"
#include "base/zv_time.h"
#include "bitstream/h2645_util.h"
#include "modules/libcarvo/ffcompat.h"
#include "modules/libcarvo/libcarvo_input.h"

extern "C" {

int64_t carvo_ts_to_ms(int64_t ts, AVRational time_base) {
  return av_rescale_q(ts, time_base, AVRational{1, 1000});
}

uint32_t carvo_codec_fourcc(int codec_id) {
  switch (codec_id) {
    case AV_CODEC_ID_H264: return CARVO_FOURCC('h', '2', '6', '4');
    case AV_CODEC_ID_PNG: return CARVO_FOURCC('p', 'n', 'g', ' ');
    case AV_CODEC_ID_HEVC: return CARVO_FOURCC('h', 'e', 'v', 'c');
    case AV_CODEC_ID_AV1: return CARVO_FOURCC('a', 'v', '1', ' ');
    default: return CARVO_FOURCC('n', 'o', 'n', 'e');
  }
}

char* carvo_strndup(const char* bytes, uint32_t n) {
  if (!bytes) return nullptr;
  char* p = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
  if (!p) return nullptr;
  std::memcpy(p, bytes, n);
  p[n] = '\0';
  return p;
}

void carvo_packet_fill_pts(AVRational time_base, AVRational frame_rate, AVPacket* pkt,
                           int64_t index) {
  if (!pkt) return;
  if (frame_rate.num <= 0 || frame_rate.den <= 0) frame_rate = AVRational{25, 1};
  // In floating point: 30000/1001 must not collapse to 29 frames per second.
  const double frame_us = 1000000.0 * frame_rate.den / frame_rate.num;
  const AVRational us{1, 1000000};
  pkt->pts = pkt->dts = av_rescale_q(static_cast<int64_t>(index * frame_us), us, time_base);
  pkt->duration = av_rescale_q(static_cast<int64_t>(frame_us), us, time_base);
}

int64_t carvo_utf8_invalid_pos(const char* s) {
  if (!s) return -1;
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  for (int64_t i = 0; p[i];) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int follow;
    if (c >= 0xC0 && c <= 0xDF) follow = 1;
    else if (c >= 0xE0 && c <= 0xEF) follow = 2;
    else if (c >= 0xF0 && c <= 0xF7) follow = 3;
    else return i;  // a continuation byte or 0xF8-0xFF cannot start a sequence
    if (c == 0xC0 || c == 0xC1) return i;
    for (int k = 1; k <= follow; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return i;
    }
    if (c == 0xE0 && p[i + 1] < 0xA0) return i;
    if (c == 0xF0 && p[i + 1] < 0x90) return i;
    if ((p[i + follow + 1] & 0xC0) == 0x80) return i;  // one continuation byte too many
    i += follow + 1;
  }
  return -1;
}

int carvo_is_utf8(const char* s) { return carvo_utf8_invalid_pos(s) < 0 ? 1 : 0; }

char* carvo_creation_time(char* buf, size_t size) {
  if (!buf || size == 0) return buf;
  uint16_t t[8] = {};
  zv_local_time(t);
  // zv_local_time: year, month, day of week, day, hour, minute, second, millisecond.
  snprintf(buf, size, "%02u-%02u-%02u %02u:%02u:%02u.%03u", t[0], t[1], t[3], t[4], t[5], t[6],
           t[7]);
  return buf;
}

zv_string* carvo_file_url(const char* path) {
  if (!path) return nullptr;
  return zv_string_new_format("file:%s", path);
}

char* carvo_av_err_text(int err, char* buf, size_t size) {
  if (!buf || size == 0) return buf;
  if (av_strerror(err, buf, size) < 0) snprintf(buf, size, "error %d", err);
  return buf;
}

int carvo_av_is_enospc(int err) { return err == AVERROR(ENOSPC) ? 1 : 0; }

int carvo_dump_video_packet(FILE* f, carvo_input* in, const carvo_packet* pkt) {
  if (!f || !pkt || !pkt->data) return 0;
  if ((pkt->flags & CARVO_PACKET_FLAG_KEY) && in && in->get_extradata) {
    uint8_t* extra = nullptr;
    uint32_t extra_size = 0;
    if (in->get_extradata(in, AVMEDIA_TYPE_VIDEO, &extra, &extra_size) == 0 && extra &&
        extra_size > 0) {
      const bool differs = pkt->size < extra_size || std::memcmp(pkt->data, extra, extra_size) != 0;
      if (differs && fwrite(extra, 1, extra_size, f) != extra_size) {
        zv_free(extra);
        return -2;
      }
    }
    zv_free(extra);
  }
  return fwrite(pkt->data, 1, pkt->size, f) == pkt->size ? 0 : -2;
}

int carvo_h264_has_idr(const uint8_t* data, uint32_t size) {
  if (!data || size == 0) return 0;
  zv_nalu_finder finder;
  zv_nalu_finder_init_h264(&finder);
  zv_nalu_finder_reset(&finder, data, size);
  int idr = 0;
  for (int i = zv_nalu_find_next(&finder, -1, 0); i >= 0; i = zv_nalu_find_next(&finder, i, 0)) {
    uint8_t type = zv_nalu_type(&finder, i);
    if (type == 5) idr = 1;
    if (type == 1) break;
  }
  zv_nalu_finder_release(&finder);
  return idr;
}

}  // extern "C"
