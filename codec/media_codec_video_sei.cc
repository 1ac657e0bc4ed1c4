// Per-frame metadata carried as SEI on the codec path: written into an encoder's access
// units from the record's parameters, read back from a decoder's into frame attachments.
#include <cstring>

#include "base/zv_json.h"
#include "base/zv_log.h"
#include "bitstream/h2645_util_names.h"
#include "bitstream/media_stream_parser.h"
#include "bitstream/sei_codec.h"
#include "codec/media_codec_context_internal.h"
#include "codec/media_codec_video.h"
#include "media/zv_buffer.h"

namespace {

// Moves per-frame metadata through the coded stream with an SEI codec that the internal state
// holds between open and close; without it the merge, store, encode and decode steps do nothing.
// On an encoder, frame attachments are merged into the record's params, and encode_sei_if_needed
// turns those into a message and builds a new packet with the SEI and the original units. On a
// decoder, media_codec_video_store_sei puts the raw SEI of the parsed access unit into the record,
// and decode_sei_if_needed later reads it back and attaches the result to the frame.
constexpr uint8_t kH264SeiPrefix[5] = {0, 0, 0, 1, 0x06};
constexpr uint8_t kHevcSeiPrefix[6] = {0, 0, 0, 1, 0x4E, 0x01};
constexpr int kMaxCollected = 8;

sei_codec* codec_of(const media_codec_context* ctx) {
  return static_cast<sei_codec*>(ctx->internal->sei_codec);
}

// The owner is the context that media_codec_sei_codec_open passes to sei_codec_create; codes other
// than these two are dropped.
void media_codec_sei_codec_event(void* owner, int code) {
  media_codec_context* ctx = static_cast<media_codec_context*>(owner);
  if (code == MEDIA_CODEC_EOPEN) media_codec_notify_event(ctx, MEDIA_CODEC_EVENT_SEI_OPEN);
  if (code == MEDIA_CODEC_EENCODE) media_codec_notify_event(ctx, MEDIA_CODEC_EVENT_SEI_ENCODE);
}

void log_json(bool sending, media_codec_context* ctx, const zv_variant* v) {
  // Tested first so that no JSON text is built for each message while debug logging is off.
  if (!zv_log_level_enabled(ZV_LOG_DEBUG)) return;
  zv_string* text = zv_json_from_variant(v, true);
  const char* json = text && text->data ? text->data : "";
  if (sending)
    ZV_LOGD("'%s' send to sei:%s", ctx->name, json);
  else
    ZV_LOGD("'%s' recv from sei:%s", ctx->name, json);
  zv_string_free(text);
}

// A view into the source packet, not a copy, so it holds only while that packet's bytes stay in
// place. The size counts the start code, so copying size bytes from start keeps the unit complete.
struct Unit {
  const uint8_t* start;
  uint64_t size;
  uint8_t type;
};

}  // namespace

int codec_write_sei_prefix(zv_buffer* buf, uint32_t fourcc) {
  static const uint8_t kH264[] = {0x00, 0x00, 0x00, 0x01, 0x06};
  static const uint8_t kHevc[] = {0x00, 0x00, 0x00, 0x01, 0x4E, 0x01};
  const uint8_t* prefix = fourcc == MEDIA_FOURCC_H264 ? kH264 : fourcc == MEDIA_FOURCC_HEVC ? kHevc : nullptr;
  // This length must agree with the tables above, 5 bytes for H.264 and 6 for HEVC, as that many
  // bytes are read from them.
  const int n = codec_sei_prefix_size(fourcc);
  if (!prefix || !buf) return 0;
  // zv_buffer_write refuses a write past the size as a whole, so nothing half-written stays.
  return zv_buffer_write(buf, prefix, static_cast<uint32_t>(n)) ? n : 0;
}

// Describes the context to the SEI codec in a temporary dictionary and stores the codec only when
// creation succeeds; a zero result without a codec is reported as out of memory. An earlier codec
// in the slot is not destroyed here, so close has to come before a second open.
int media_codec_sei_codec_open(media_codec_context* ctx, media_codec_internal* in) {
  uint32_t s = ctx->entry->standard;
  zv_variant* params = zv_variant_new_dict();
  if (!params) return MEDIA_CODEC_ENOMEM;
  zv_variant_dict_set_int32(params, "encoder", media_codec_is_encoder_ctx(ctx) ? 1 : 0);
  zv_variant_dict_set_int32(params, "temporal_layer_num", ctx->params.video.temporal_layers);
  zv_variant_dict_set_int32(params, "frame-rate", ctx->params.video.frame_rate);
  zv_variant_dict_set_int32(params, "standard",
                            s == MEDIA_CODEC_STANDARD_H264 ? 1 : s == MEDIA_CODEC_STANDARD_HEVC ? 2 : 0);
  sei_codec* codec = nullptr;
  int rc = sei_codec_create(&codec, "sei-codec", params, ctx);
  zv_variant_unref(params);
  if (rc != 0 || !codec) {
    ZV_LOGE("'%s' sei codec open failed %d", ctx->name, rc);
    return rc != 0 ? rc : MEDIA_CODEC_ENOMEM;
  }
  sei_codec_set_callback(codec, media_codec_sei_codec_event);
  in->sei_codec = codec;
  return 0;
}

void media_codec_sei_codec_close(media_codec_internal* in) {
  if (in->sei_codec) sei_codec_destroy(static_cast<sei_codec*>(in->sei_codec));
  // Clearing the pointer makes a second close do nothing and turns later SEI steps into no-ops.
  in->sei_codec = nullptr;
}

void media_codec_video_store_sei(media_codec_context* ctx, media_codec_attach_data* attach) {
  media_codec_internal* in = ctx->internal;
  if (media_codec_is_encoder_ctx(ctx) || !in->sei_codec || !attach || in->sei_count == 0) return;
  zv_variant* value = nullptr;
  // A single SEI is stored as plain memory and several as an array; decode_sei_if_needed accepts
  // both forms. An element that cannot be allocated is left out and the rest are kept.
  if (in->sei_count == 1) {
    value = zv_variant_new_memory(in->sei[0].data, static_cast<uint32_t>(in->sei[0].length));
  } else {
    value = zv_variant_new_array();
    for (uint32_t i = 0; value && i < in->sei_count; ++i) {
      zv_variant* m = zv_variant_new_memory(in->sei[i].data, static_cast<uint32_t>(in->sei[i].length));
      if (!m) continue;
      zv_variant_array_append(value, m);
      zv_variant_unref(m);
    }
  }
  if (!value) return;
  media_codec_attach_data_set_param(attach, "sei-rbsp", value);
  zv_variant_unref(value);
}

void media_codec_video_merge_frame_params(media_codec_context* ctx, zv_media_frame* frame,
                                          media_codec_attach_data* attach) {
  if (!ctx->internal->sei_codec || !attach) return;
  // A frame that cannot be locked adds nothing to the record, and no error is reported.
  if (zv_media_frame_lock(frame, ZV_FRAME_MAP_READ) != 0) return;
  if (frame->attachments) media_codec_attach_data_merge_params(attach, frame->attachments);
  zv_media_frame_unlock(frame, ZV_FRAME_MAP_READ);
}

// Returns 0 with *out null when there is nothing to carry, so the caller delivers the input packet
// as it is. On failure *out is null too, and the input packet is never written to.
int encode_sei_if_needed(media_codec_context* ctx, zv_media_packet* packet, media_codec_attach_data* attach,
                         zv_media_packet** out) {
  *out = nullptr;
  media_codec_internal* in = ctx->internal;
  sei_codec* codec = codec_of(ctx);
  if (!codec || !attach) return 0;
  zv_variant* message = attach->params ? sei_codec_build_message(attach->params) : nullptr;
  // Free-form pairs have no processor row of their own: they travel as the JSON record.
  zv_variant* keyvalues = attach->params ? zv_variant_dict_get(attach->params, "keyvalues") : nullptr;
  if (keyvalues && keyvalues->type == ZV_VARIANT_DICT && zv_variant_dict_count(keyvalues) > 0) {
    if (!message) message = zv_variant_new_dict();
    if (message) zv_variant_dict_set(message, "keyvalues", keyvalues);
  }
  zv_variant_unref(keyvalues);
  if (!message) {
    in->sei_gap++;
    return 0;
  }
  // Logs only the first metadata and its return after a gap: after three outputs without any, the
  // line reports interval 3, the gap is cleared and the following ones stay silent.
  if (in->sei_frames == 0 || in->sei_gap > 0)
    ZV_LOGI("'%s' reaccepted sei data interval %u total %u fidx %u:%u", ctx->name, in->sei_gap,
            in->sei_frames, static_cast<unsigned>(in->sei_last_index), attach->index);
  in->sei_frames++;
  in->sei_gap = 0;
  in->sei_last_index = attach->index;
  // These values describe the current frame and have to reach the codec before sei_codec_encode.
  // If the dictionary cannot be allocated, encoding still goes ahead without them.
  zv_variant* params = zv_variant_new_dict();
  if (params) {
    zv_variant_dict_set_int32(params, "frame-type", static_cast<int32_t>(attach->video.frame_type));
    zv_variant_dict_set_int32(params, "temporal-id", attach->video.temporal_id);
    zv_variant_dict_set_uint32(params, "frame-index", attach->index);
    sei_codec_set_params(codec, params);
    zv_variant_unref(params);
  }
  log_json(true, ctx, message);
  h2645_buffer* sei = nullptr;
  int rc = sei_codec_encode(codec, message, &sei);
  zv_variant_unref(message);
  if (rc != 0 || !sei) {
    ZV_LOGE("'%s' sei encode failed %d", ctx->name, rc);
    h2645_buffer_destroy(sei);
    return rc != 0 ? rc : MEDIA_CODEC_ENOMEM;
  }
  uint32_t standard = ctx->entry->standard;
  const uint8_t* prefix = standard == MEDIA_CODEC_STANDARD_H264   ? kH264SeiPrefix
                          : standard == MEDIA_CODEC_STANDARD_HEVC ? kHevcSeiPrefix
                                                                  : nullptr;
  uint32_t prefix_size = standard == MEDIA_CODEC_STANDARD_H264   ? 5u
                         : standard == MEDIA_CODEC_STANDARD_HEVC ? 6u
                                                                 : 0u;
  uint32_t sei_size = static_cast<uint32_t>(sei->length);
  uint8_t* src = zv_media_packet_data(packet);
  uint32_t src_size = zv_media_packet_size(packet);
  // The full sum is enough for both layouts below, since the unit-by-unit one can only leave units
  // out: 40 bytes of SEI and 1000 bytes of H.264 input need 5 + 40 + 1000 = 1045 bytes.
  zv_media_packet* np = media_codec_alloc_packet(ctx, prefix_size + sei_size + src_size);
  if (!np) {
    h2645_buffer_destroy(sei);
    return MEDIA_CODEC_ENOMEM;
  }
  attach->video.sei_size = sei_size + prefix_size;
  uint8_t* dst = zv_media_packet_data(np);
  uint32_t used = 0;
  bool placed = false;
  bool hardware = (ctx->entry->flags & MEDIA_CODEC_FLAG_HARDWARE) != 0;
  // Type 1 is a key frame, which may begin with parameter sets, so the SEI goes behind them and
  // ahead of the first slice. Hardware output is walked for every frame because it may hold SEI of
  // its own, which this layout drops. Other frames skip the walk and get the SEI in front.
  if (attach->video.frame_type == 1 || hardware) {
    if (standard != MEDIA_CODEC_STANDARD_H264 && standard != MEDIA_CODEC_STANDARD_HEVC) {
      h2645_buffer_destroy(sei);
      zv_media_packet_unref(np);
      return MEDIA_CODEC_EUNSUPPORTED;
    }
    zv_nalu_finder f;
    if (standard == MEDIA_CODEC_STANDARD_H264)
      zv_nalu_finder_init_h264(&f);
    else
      zv_nalu_finder_init_hevc(&f);
    zv_nalu_finder_reset(&f, src, src_size);
    Unit units[kMaxCollected];
    int collected = 0;
    bool overflow = false;
    for (int i = zv_nalu_find_next(&f, -1, ZV_NALU_FIND_SIZED); i >= 0;
         i = zv_nalu_find_next(&f, i, ZV_NALU_FIND_SIZED)) {
      const zv_nalu_entry* e = zv_nalu_get(&f, i);
      if (!e) break;
      uint8_t type = e->header.bytes[0];
      if (codec_nal_is_sei(standard, type)) {
        if (!hardware) ZV_LOGE("'%s' software encoder should not contain sei nal", ctx->name);
        continue;
      }
      if (collected == kMaxCollected) {
        ZV_LOGE("'%s' invalid nalu count", ctx->name);
        overflow = true;
        break;
      }
      units[collected++] = {e->start, e->size, type};
    }
    ZV_LOGD("'%s' nalu find end", ctx->name);
    // Units past the eighth would be lost: such an access unit keeps its own layout.
    if (!overflow) {
      for (int i = 0; i < collected; ++i) {
        // Only the first slice triggers the insertion: SPS, PPS, slice, slice becomes SPS, PPS,
        // SEI, slice, slice.
        if (!placed && codec_nal_is_slice(standard, units[i].type)) {
          std::memcpy(dst + used, prefix, prefix_size);
          used += prefix_size;
          std::memcpy(dst + used, sei->data, sei_size);
          used += sei_size;
          placed = true;
        }
        std::memcpy(dst + used, units[i].start, units[i].size);
        used += static_cast<uint32_t>(units[i].size);
      }
    }
    zv_nalu_finder_release(&f);
  }
  if (!placed) {
    // Units may already have been copied without a slice among them, so writing starts over at
    // zero and the whole input follows the SEI.
    used = 0;
    if (prefix_size) std::memcpy(dst, prefix, prefix_size);
    used += prefix_size;
    std::memcpy(dst + used, sei->data, sei_size);
    used += sei_size;
    std::memcpy(dst + used, src, src_size);
    used += src_size;
  }
  h2645_buffer_destroy(sei);
  // Dropped SEI units can make the result shorter than the allocation, so the size is set to what
  // was written.
  zv_media_packet_set_size(np, used);
  np->timestamp = packet->timestamp;
  np->flags = packet->flags;
  *out = np;
  return 0;
}

int decode_sei_if_needed(media_codec_context* ctx, zv_media_frame* frame, media_codec_attach_data* attach) {
  sei_codec* codec = codec_of(ctx);
  if (!codec || !attach || !attach->params) return 0;
  zv_variant* rbsp = zv_variant_dict_get(attach->params, "sei-rbsp");
  if (!rbsp) return 0;
  zv_variant* dict = nullptr;
  if (rbsp->type == ZV_VARIANT_MEMORY) {
    sei_codec_decode(codec, rbsp->value.mem, rbsp->length, &dict);
  } else if (rbsp->type == ZV_VARIANT_ARRAY) {
    for (uint32_t i = 0; i < zv_variant_array_count(rbsp); ++i) {
      zv_variant* m = zv_variant_array_get(rbsp, i);
      if (m && m->type == ZV_VARIANT_MEMORY) sei_codec_decode(codec, m->value.mem, m->length, &dict);
      zv_variant_unref(m);
    }
  }
  zv_variant_unref(rbsp);
  // Decode results are not tested above; what counts is whether the dictionary holds anything, and
  // an empty one leaves the frame without an attachment.
  if (dict && zv_variant_dict_count(dict) > 0) {
    log_json(false, ctx, dict);
    zv_media_frame_set_attach_dict(frame, dict, 0);
    // A received scene also replaces the context's own value, besides travelling on the frame.
    zv_variant* scene = zv_variant_dict_get(dict, "scene");
    if (scene) ctx->params.video.scene = static_cast<int32_t>(scene->value.bits);
    zv_variant_unref(scene);
  }
  zv_variant_unref(dict);
  return 0;
}
