// Access-unit inspection on the codec path and the annotation of video outputs.
#include <atomic>
#include <cstring>

#include "base/zv_log.h"
#include "bitstream/h2645_util_names.h"
#include "codec/media_codec_color.h"
#include "codec/media_codec_context_internal.h"
#include "codec/media_codec_video.h"

namespace {

// Expected temporal id by layer count (rows 1..3) and cycle position.
constexpr int32_t kExpectTemporalId[4][4] = {
    {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 1, 0, 1}, {0, 2, 1, 2}};

bool is_h2645(const media_codec_context* ctx) {
  uint32_t s = ctx->entry->standard;
  return s == MEDIA_CODEC_STANDARD_H264 || s == MEDIA_CODEC_STANDARD_HEVC;
}

// Looks only at the very first bytes, for 00 00 01 or 00 00 00 01. The length is tested before any
// byte is read, so an empty packet gives false.
bool has_start_code(zv_media_packet* p) {
  const uint8_t* d = zv_media_packet_data(p);
  uint32_t n = zv_media_packet_size(p);
  if (n >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1) return true;
  return n >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1;
}

// Puts the scene into the record, from where encode_sei_if_needed can carry it. last_scene is
// updated only after the variant was created, so a failed allocation is tried again on a later
// output.
void write_scene(media_codec_context* ctx, media_codec_attach_data* attach) {
  int32_t scene = ctx->params.video.scene;
  zv_variant* v = zv_variant_new_int32(scene);
  if (!v) return;
  media_codec_attach_data_set_param(attach, "scene", v);
  zv_variant_unref(v);
  ctx->internal->last_scene = scene;
}

int annotate_encoded(media_codec_context* ctx, zv_media_packet* packet, media_codec_attach_data* attach) {
  media_codec_internal* in = ctx->internal;
  const media_codec_video_params& vp = ctx->params.video;
  if (is_h2645(ctx)) {
    // A record with frame type 0 is parsed first, since the cycle position and the key flag below
    // depend on the type. Parse failures are logged and the packet is still delivered.
    if (attach && attach->video.frame_type == 0 &&
        media_codec_decode_video_stream(ctx, packet, attach) != 0)
      ZV_LOGW("'%s' decode video stream failed", ctx->name);
    if (attach) {
      // A key frame restarts the cycle of four and other frames step through it. With three layers
      // the positions 0, 1, 2, 3 expect ids 0, 2, 1, 2, and the mask then leads back to 0; below
      // two layers the position stays 0.
      in->temporal_position =
          (attach->video.frame_type == 1 || vp.temporal_layers < 2) ? 0 : (in->temporal_position + 1) & 3;
      if (vp.temporal_layers >= 1 && vp.temporal_layers <= 3)
        attach->video.expect_temporal_id = kExpectTemporalId[vp.temporal_layers][in->temporal_position];
    }
    if (vp.stream_decode_enabled) {
      bool color_valid = media_codec_color_info_valid(ctx);
      // Parsing is left out only when output_qp is set, the temporal id is either not needed or
      // covered by output_temporal_id, and there is no colour description to check. With two
      // layers, output_qp set and output_temporal_id clear, the packet is still parsed.
      bool skip = in->output_qp && (vp.temporal_layers < 1 || in->output_temporal_id) && !color_valid;
      if (!skip) {
        if (media_codec_decode_video_stream(ctx, packet, attach) != 0)
          ZV_LOGW("'%s' decode video stream failed", ctx->name);
        if (zv_log_level_enabled(ZV_LOG_DEBUG) || !in->output_qp || color_valid) {
          int rc = ctx->entry->standard == MEDIA_CODEC_STANDARD_H264 ? check_avc_video_stream(ctx, packet)
                                                                      : check_hevc_video_stream(ctx, packet);
          if (rc != 0) ZV_LOGE("'%s' check video stream failed", ctx->name);
        }
      }
    }
  }
  if (attach) {
    // A changed scene is written once, even a negative one; a key frame repeats a scene of 0 or
    // more, so a reader that starts there receives it too.
    if (in->last_scene != vp.scene) write_scene(ctx, attach);
    if (attach->video.frame_type == 1) {
      packet->flags |= MEDIA_CODEC_PACKET_FLAG_KEY;
      if (vp.scene >= 0) write_scene(ctx, attach);
    }
    if (attach->video.qp_rc == 0) attach->video.qp_rc = attach->video.qp;
    // Zero counts as unset, so the record's pts fills it in before encode_sei_if_needed copies the
    // timestamp.
    if (packet->timestamp == 0) packet->timestamp = attach->pts;
  }
  return 0;
}

}  // namespace

// In the internal state -1 means that the stream gave no value, while 0 in the frame means unset.
// For matrix, primaries and transfer the frame's own value wins and a difference is only logged:
// with stream matrix 1, a frame matrix of 0 becomes 1 and one of 6 stays 6.
void media_codec_check_decoded_frame(media_codec_context* ctx, zv_media_frame* frame) {
  media_codec_internal* in = ctx->internal;
  media_codec_check_frame_base_info(ctx, frame);
  zv_pixel_format f = frame->desc.video.format;
  const zv_pixel_format_desc* pd = zv_pixel_format_get_desc(f);
  bool yuv = pd && (pd->flags & ZV_PIX_FLAG_YUV);
  zv_pixel_format out = f;
  int32_t m = static_cast<int32_t>(zv_pixel_format_get_color_matrix(f));
  if (in->matrix != -1) {
    if (m != 0) {
      // Both values pass through the defaults first, so two codes that map to the same one raise
      // no message.
      if (color_matrix_or_default(m, yuv) != color_matrix_or_default(in->matrix, yuv))
        ZV_LOGD("'%s' decoder color matrix %d not equal stream matrix %d", ctx->name, m, in->matrix);
    } else {
      out = zv_pixel_format_set_color_matrix(out, static_cast<uint32_t>(in->matrix));
    }
  }
  int32_t p = static_cast<int32_t>(zv_pixel_format_get_color_primaries(f));
  if (in->primaries != -1) {
    if (p != 0) {
      if (color_primaries_or_default(p) != color_primaries_or_default(in->primaries))
        ZV_LOGD("'%s' decoder color color_primaries %d not equal stream color_primaries %d", ctx->name,
                p, in->primaries);
    } else {
      out = zv_pixel_format_set_color_primaries(out, static_cast<uint32_t>(in->primaries));
    }
  }
  int32_t t = static_cast<int32_t>(zv_pixel_format_get_color_transfer(f));
  if (in->transfer != -1) {
    if (t != 0) {
      if (color_transfer_or_default(t) != color_transfer_or_default(in->transfer))
        ZV_LOGD("'%s' decoder color transfer %d not equal stream transfer %d", ctx->name, t, in->transfer);
    } else {
      out = zv_pixel_format_set_color_transfer(out, static_cast<uint32_t>(in->transfer));
    }
  }
  uint32_t r = zv_pixel_format_get_color_range(f);
  // Range follows the opposite rule: on a hardware entry the stream's range replaces a differing
  // one from the decoder. An unset range on either side changes nothing.
  if ((ctx->entry->flags & MEDIA_CODEC_FLAG_HARDWARE) && in->range != 0 && r != 0 && r != in->range) {
    ZV_LOGD("'%s' decoder color range %d not equal stream range %d", ctx->name, static_cast<int>(r),
            static_cast<int>(in->range));
    out = zv_pixel_format_set_color_range(out, in->range);
  }
  if (out != f) frame->desc.video.format = out;
}

namespace {

// A work packet of the pipeline, reset to hold size bytes: reused while large enough,
// except that a copy the codec still holds from an earlier send is left to it.
zv_media_packet* work_packet(media_codec_context* ctx, zv_media_packet** slot, uint32_t size) {
  zv_media_packet* out = *slot;
  // A count above one means that someone besides the slot still holds the packet. It is read
  // atomically because another thread may drop its reference meanwhile.
  bool busy = out && std::atomic_ref<int32_t>(out->refcount).load() > 1;
  if (!out || busy || !out->buffer || out->buffer->capacity < size + MEDIA_CODEC_PACKET_HEADROOM) {
    if (out) zv_media_packet_unref(out);
    out = media_codec_alloc_packet(ctx, size);
    *slot = out;
    if (!out) return nullptr;
  }
  media_codec_packet_reset(out);
  return out;
}

}  // namespace

int media_codec_decode_video_stream(media_codec_context* ctx, zv_media_packet* packet,
                                    media_codec_attach_data* attach) {
  // A missing start code is reported but does not stop the parse.
  if (!has_start_code(packet)) {
    ZV_LOGW("'%s' no startcode found", ctx->name);
    media_codec_notify_event(ctx, MEDIA_CODEC_EVENT_NO_STARTCODE);
  }
  int rc = 0;
  if (ctx->entry->standard == MEDIA_CODEC_STANDARD_H264)
    rc = decode_avc_video_stream(ctx, packet, attach);
  else if (ctx->entry->standard == MEDIA_CODEC_STANDARD_HEVC)
    rc = decode_hevc_video_stream(ctx, packet, attach);
  else
    return 0;
  if (ctx->internal->finder.count > 10) {
    ZV_LOGW("'%s' too many nalus %d", ctx->name, ctx->internal->finder.count);
    media_codec_notify_event(ctx, MEDIA_CODEC_EVENT_TOO_MANY_NALUS);
  }
  // Runs even when the parse failed, so SEI collected until then can still reach the record.
  media_codec_video_store_sei(ctx, attach);
  return rc;
}

// Relies on the finder entries and SEI count left by the last media_codec_decode_video_stream, so
// it must be given that same packet. Units are copied with their start codes. The copy stays in
// the sei_free slot and may be reused by a later call once no one else holds it.
zv_media_packet* media_codec_filter_sei_nalus(media_codec_context* ctx, zv_media_packet* packet) {
  media_codec_internal* in = ctx->internal;
  if (!in->sei_filtering || in->sei_count == 0) return packet;
  uint32_t standard = ctx->entry->standard;
  uint32_t size = zv_media_packet_size(packet);
  zv_media_packet* out = work_packet(ctx, &in->sei_free, size);
  if (!out) return packet;
  uint8_t* dst = zv_media_packet_data(out);
  uint32_t used = 0;
  for (int i = 0; i < in->finder.count; ++i) {
    const zv_nalu_entry* e = zv_nalu_get(&in->finder, i);
    if (!e || e->size == 0 || codec_nal_is_sei(standard, e->header.bytes[0])) continue;
    std::memcpy(dst + used, e->start, e->size);
    used += static_cast<uint32_t>(e->size);
  }
  zv_media_packet_set_size(out, used);
  out->timestamp = packet->timestamp;
  out->flags = packet->flags;
  return out;
}

namespace {

// The size test drops units that are only a start code and keeps the later subtraction from
// wrapping; 9 and 35 are the access unit delimiter types of H.264 and HEVC.
bool keeps_unit_in_havcc(uint32_t standard, const zv_nalu_entry* e) {
  uint8_t type = e->header.bytes[0];
  uint8_t aud = standard == MEDIA_CODEC_STANDARD_H264 ? 9 : 35;
  return e->size > e->start_code_length && type != aud && !codec_nal_is_sei(standard, type);
}

}  // namespace

zv_media_packet* media_codec_convert_havcc(media_codec_context* ctx, zv_media_packet* packet) {
  media_codec_internal* in = ctx->internal;
  if (!in || !in->has_finder) return packet;
  uint32_t standard = ctx->entry->standard;
  // The packet is parsed again, as it may be a filtered copy whose bytes lie elsewhere. This
  // overwrites the shared finder entries, so media_codec_filter_sei_nalus, which reads them,
  // belongs before this step.
  zv_nalu_finder_reset(&in->finder, zv_media_packet_data(packet), zv_media_packet_size(packet));
  // With no unit found this stays -1, both copy loops do nothing and the result is an empty
  // packet.
  int last = -1;
  for (int i = zv_nalu_find_next(&in->finder, -1, ZV_NALU_FIND_SIZED); i >= 0;
       i = zv_nalu_find_next(&in->finder, i, ZV_NALU_FIND_SIZED))
    last = i;
  ZV_LOGD("'%s' nalu find end", ctx->name);
  // Three-byte start codes become four-byte lengths, so the copy can outgrow its input.
  uint64_t need = 0;
  for (int i = 0; i <= last; ++i) {
    const zv_nalu_entry* e = zv_nalu_get(&in->finder, i);
    // A 103-byte unit with a three-byte start code takes 4 + 103 - 3 = 104 bytes, one more than
    // before.
    if (e && keeps_unit_in_havcc(standard, e)) need += 4 + e->size - e->start_code_length;
  }
  // The sum is tested in 64 bits before it is narrowed, with the headroom that work_packet adds
  // already counted.
  if (need > ZV_BUFFER_MAX_SIZE - MEDIA_CODEC_PACKET_HEADROOM) return packet;
  uint32_t size = static_cast<uint32_t>(need);
  zv_media_packet* out = work_packet(ctx, &in->havcc, size);
  if (!out) return packet;
  uint8_t* dst = zv_media_packet_data(out);
  uint32_t used = 0;
  for (int i = 0; i <= last; ++i) {
    const zv_nalu_entry* e = zv_nalu_get(&in->finder, i);
    if (!e || !keeps_unit_in_havcc(standard, e)) continue;
    uint32_t n = static_cast<uint32_t>(e->size - e->start_code_length);
    dst[used] = static_cast<uint8_t>(n >> 24);
    dst[used + 1] = static_cast<uint8_t>(n >> 16);
    dst[used + 2] = static_cast<uint8_t>(n >> 8);
    dst[used + 3] = static_cast<uint8_t>(n);
    std::memcpy(dst + used + 4, e->start + e->start_code_length, n);
    used += 4 + n;
  }
  zv_media_packet_set_size(out, used);
  out->timestamp = packet->timestamp;
  return out;
}

int media_codec_video_annotate(media_codec_context* ctx, void** data, media_codec_attach_data* attach,
                               bool* replaced) {
  *replaced = false;
  if (media_codec_is_encoder_ctx(ctx)) {
    zv_media_packet* packet = static_cast<zv_media_packet*>(*data);
    int rc = annotate_encoded(ctx, packet, attach);
    if (rc != 0) return rc;
    zv_media_packet* with_sei = nullptr;
    // Comes after annotate_encoded, which may add the scene to the record and set the key flag and
    // timestamp that the new packet copies.
    rc = encode_sei_if_needed(ctx, packet, attach, &with_sei);
    if (rc != 0) return rc;
    if (with_sei) {
      *data = with_sei;
      *replaced = true;
    }
    return 0;
  }
  if (!is_h2645(ctx)) return 0;
  zv_media_frame* frame = static_cast<zv_media_frame*>(*data);
  // Uses the SEI stored in the record when the access unit was parsed; the result is always 0, so
  // it is not tested.
  decode_sei_if_needed(ctx, frame, attach);
  if (frame->timestamp == 0 && attach) frame->timestamp = attach->pts;
  if (frame->type == ZV_MEDIA_TYPE_VIDEO) media_codec_check_decoded_frame(ctx, frame);
  return 0;
}
