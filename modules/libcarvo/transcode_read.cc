// The transcoder's read_packet: a pull loop over the encoder, fed from the frame reader.
#include <string.h>

#include <atomic>

#include "base/zv_log.h"
#include "base/zv_logger.h"
#include "bitstream/h2645_util_nalu.h"
#include "codec/media_codec_context.h"
#include "codec/video_process.h"
#include "media/zv_pixel_format.h"
#include "media/zv_video_frame.h"
#include "media/zv_video_frame_convert.h"
#include "modules/libcarvo/common.h"
#include "modules/libcarvo/frame_reader.h"
#include "modules/libcarvo/libcarvo.h"
#include "modules/libcarvo/transcode.h"

namespace {

// Receives after the end that give neither a packet nor the end itself: an encoder that
// keeps answering so has nothing more to give, and read_packet must not spin on it.
constexpr int kMaxIdleReceives = 2;

constexpr uint8_t kNalSlice = 1;
constexpr uint8_t kNalIdr = 5;
constexpr uint8_t kNalSei = 6;

// The counters are written by the worker and read by cancel, which may come from the
// thread that stops the session.
std::atomic_ref<uint32_t> counter(uint32_t& c) { return std::atomic_ref<uint32_t>(c); }
std::atomic_ref<int> rate_term(int& v) { return std::atomic_ref<int>(v); }

void unref_packet(void* owner) { zv_media_packet_unref(static_cast<zv_media_packet*>(owner)); }

// A new I420 frame with the picture of a frame in another format (4:2:2, 4:4:4, luma
// only), or null with a clear line: the encoder is set up for I420 and must never read
// another layout as if it were one.
zv_media_frame* to_i420(zv_media_frame* frame) {
  zv_video_frame_desc desc = frame->desc.video;
  zv_size visible = zv_video_frame_get_size(frame, true);
  desc.format = zv_pixel_format_set_base(desc.format, ZV_PIX_FMT_I420);
  desc.width = (uint32_t)(visible & 0xffffffffu);
  desc.height = (uint32_t)(visible >> 32);
  desc.crop_left = desc.crop_top = desc.crop_right = desc.crop_bottom = 0;
  desc.transparent = desc.ext_alpha = 0;
  zv_media_frame* dst = zv_video_frame_alloc(desc, nullptr);
  if (!dst) return nullptr;
  int r = zv_video_frame_convert(frame, dst);
  if (r != 0) {
    ZV_LOGGER_E("pixel format %u cannot be converted to I420 %d",
           zv_pixel_format_get_base(frame->desc.video.format), r);
    zv_media_frame_unref(dst);
    return nullptr;
  }
  dst->timestamp = frame->timestamp;
  return dst;
}

// Brings one decoded frame to the encoder's size and format and sends it. Takes over the
// caller's reference. 0 to go on, or the code to return.
int send_frame(carvo_transcoder_input* t, zv_media_frame* frame) {
  const zv_video_frame_desc& d = frame->desc.video;
  if (d.width > t->output_width || d.height > t->output_height) {
    ZV_LOGGER_W("resolution %ux%u > %ux%u", d.width, d.height, t->output_width,
           t->output_height);
    zv_media_frame_unref(frame);
    return CARVO_ETOOLARGE;
  }
  if (zv_pixel_format_get_base(d.format) != ZV_PIX_FMT_I420) {
    zv_media_frame* converted = to_i420(frame);
    zv_media_frame_unref(frame);
    if (!converted) return CARVO_ECODEC;
    frame = converted;
  }
  const bool at_size =
      frame->desc.video.width == t->output_width && frame->desc.video.height == t->output_height;
  zv_media_frame* send = frame;
  if (!at_size) {
    if (!t->process) {
      ZV_LOGGER_E("Video process NULL");
      zv_media_frame_unref(frame);
      return CARVO_EFAIL;
    }
    // Scaled uncropped: the crops apply once, to the output, through the encoder.
    int r = video_process_convert(t->process, frame, &send);
    zv_media_frame_unref(frame);
    if (r != 0) {
      ZV_LOGGER_E("Video process convert failed %d", r);
      return CARVO_EFAIL;
    }
  }
  transcoder_apply_crops(t, send);
  int r = media_codec_send_frame(t->encoder, send, nullptr);
  zv_media_frame_unref(send);
  if (r != 0 && r != MEDIA_CODEC_EAGAIN) {
    ZV_LOGGER_E("Send frame failed %d", r);
    return CARVO_ECODEC;
  }
  return 0;
}

int hand_out(carvo_transcoder_input* t, zv_media_packet* pkt, media_codec_attach_data* attach,
             carvo_packet* out) {
  uint32_t size = zv_media_packet_size(pkt);
  uint32_t flags = 0;
  if (pkt->flags & MEDIA_CODEC_PACKET_FLAG_KEY) {
    transcoder_remove_sei(t, zv_media_packet_data(pkt), &size);
    zv_media_packet_set_size(pkt, size);
    flags |= CARVO_PACKET_FLAG_KEY;
    uint32_t since = counter(t->packets_since_key).load(std::memory_order_relaxed);
    uint32_t distance = since - t->packets_at_last_key;
    counter(t->key_packets).fetch_add(1, std::memory_order_relaxed);
    ZV_LOGGER_D("found keyframe distance %u", distance);
    t->packets_at_last_key = since;
  } else {
    counter(t->packets_since_key).fetch_add(1, std::memory_order_relaxed);
  }
  carvo_packet_set(out, zv_media_packet_data(pkt), size, pkt, unref_packet);
  out->flags = flags;
  if (attach) {
    out->pts = attach->pts;
    out->dts = attach->dts;
    out->duration = (int64_t)attach->spare64;
    media_codec_attach_data_unref(attach);
  } else {
    // Without a record the packet's own stamp is all there is.
    out->pts = out->dts = pkt->timestamp;
    out->duration = 0;
  }
  ZV_LOGGER_D("Receive encoded pkt pts:%lli dts:%lli duration:%lli", (long long)out->pts,
         (long long)out->dts, (long long)out->duration);
  return 0;
}

}  // namespace

extern "C" {

void transcoder_remove_sei(carvo_transcoder_input* t, uint8_t* data, uint32_t* size) {
  (void)t;
  if (!data || !size || *size == 0) return;
  zv_nalu_finder finder;
  zv_nalu_finder_init_h264(&finder);
  zv_nalu_finder_reset(&finder, data, *size);
  int count = 0;
  bool done = false;
  for (int i = zv_nalu_find_next(&finder, -1, ZV_NALU_FIND_SIZED); i >= 0;
       i = zv_nalu_find_next(&finder, i, ZV_NALU_FIND_SIZED)) {
    count++;
    uint8_t type = zv_nalu_type(&finder, i);
    if (type == kNalSlice || type == kNalIdr) {
      done = true;
      break;
    }
    if (type == kNalSei) {
      const zv_nalu_entry* e = zv_nalu_get(&finder, i);
      size_t offset = (size_t)(e->start - data);
      size_t unit = (size_t)e->size;
      if (unit > *size - offset) unit = *size - offset;
      ZV_LOGGER_I("remove sei");
      memmove(data + offset, data + offset + unit, *size - offset - unit);
      *size -= (uint32_t)unit;
      done = true;
      break;
    }
  }
  if (!done) ZV_LOGGER_E("avc|nalu find end, nalu count:%d", count);
  zv_nalu_finder_release(&finder);
}

int transcoder_read_packet(carvo_transcoder_input* t, int media_type, carvo_packet* out,
                           int64_t* pts_out) {
  (void)media_type;
  if (!t || !out) return CARVO_EINVAL;
  if (!t->encoder || !t->frame_reader) return CARVO_ENOTOPEN;
  int idle = 0;
  for (;;) {
    zv_media_packet* pkt = nullptr;
    media_codec_attach_data* attach = nullptr;
    int r = media_codec_receive_packet(t->encoder, &pkt, &attach);
    if (r >= 0 && pkt) return hand_out(t, pkt, attach, out);
    if (attach) media_codec_attach_data_unref(attach);
    bool read_frame = !t->input_eof;
    if (r == MEDIA_CODEC_EQUEUEEMPTY || r == MEDIA_CODEC_EOS) {
      if (t->input_eof) {
        ZV_LOGGER_I("Encoder receive packet eof");
        return CARVO_EEND;
      }
    } else if (r < 0 && r != CARVO_EFAIL) {
      ZV_LOGGER_E("Error during encoding %d:%s", r, carvo_ff::err_text(r).text);
      return CARVO_EFAIL;
    }
    if (!read_frame) {
      // After the end an answer without a packet is retried, a few times only.
      if (++idle > kMaxIdleReceives) {
        ZV_LOGGER_I("Encoder receive packet eof");
        return CARVO_EEND;
      }
      continue;
    }
    zv_media_frame* frame = nullptr;
    r = carvo_frame_reader_read(t->frame_reader, &frame);
    if (r == CARVO_EEND) {
      t->input_eof = 1;
      ZV_LOGGER_I("encoder send frame eof");
      media_codec_set_eof(t->encoder);
      continue;
    }
    if (r < 0 || !frame) {
      ZV_LOGGER_E("read frame failed:%d", r);
      return r < 0 ? r : CARVO_EFAIL;
    }
    if (pts_out) *pts_out = frame->timestamp;
    ZV_LOGGER_D("send frame pts:%lli", (long long)frame->timestamp);
    r = send_frame(t, frame);
    if (r != 0) return r;
  }
}

void transcoder_cancel(carvo_transcoder_input* t) {
  if (!t) return;
  const uint32_t others = counter(t->packets_since_key).load(std::memory_order_relaxed);
  const uint32_t keys = counter(t->key_packets).load(std::memory_order_relaxed);
  const int num = rate_term(t->frame_rate.num).load(std::memory_order_relaxed);
  const int den = rate_term(t->frame_rate.den).load(std::memory_order_relaxed);
  double avg = keys >= 2 ? (double)others / (keys - 1) : 0.0;
  double seconds = den != 0 && num != 0 ? avg / ((double)num / den) : 0.0;
  ZV_LOGGER_I("num frames %u keyframes %u avg_distance %.2f:%.2f", others + keys, keys, avg,
         seconds);
  carvo_input_cancel(t->source);
}

}  // extern "C"
