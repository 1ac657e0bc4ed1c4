/*
 * Walks a packet's NAL units once and gathers what they say into the codec's internal state. Each
 * walk first clears the flags, frame type and SEI slots left by the previous access unit, then
 * passes unit after unit to the handler it was given. The remaining functions do work for single
 * cases: filling an SEI slot, storing an SPS's picture and colour values, and logging a packet in
 * which the walk counted nothing.
 */
#include "codec/media_codec_internal_walk.h"

#include "base/zv_hex.h"
#include "base/zv_log.h"
#include "base/zv_string.h"
#include "bitstream/h2645_util_names.h"
#include "bitstream/h2645_util_rbsp.h"
#include "bitstream/hevc_stream_parser.h"

int media_codec_walk_units(media_codec_context* ctx, zv_media_packet* packet,
                           media_codec_attach_data* attach, media_codec_unit_fn handle,
                           int* result) {
  media_codec_internal* in = ctx->internal;
  in->vps_changed = in->sps_changed = in->pps_changed = 0;
  in->frame_type = 0;
  // The old count bounds this loop, so it may be reset only afterwards. Just the lengths are
  // zeroed; whatever else a slot holds stays for the next conversion into it.
  for (uint32_t i = 0; i < in->sei_count; ++i) in->sei[i].length = 0;
  in->sei_count = 0;
  // The SEI bytes are the access unit's: an encoder's output inspected again counts them once.
  if (attach) attach->video.sei_size = 0;
  zv_nalu_finder_reset(&in->finder, zv_media_packet_data(packet), zv_media_packet_size(packet));
  // The list of unit types is only made when it will be written.
  zv_string* list = zv_log_level_enabled(ZV_LOG_DEBUG) ? zv_string_new("[") : nullptr;
  bool hevc = ctx->entry->standard == MEDIA_CODEC_STANDARD_HEVC;
  int count = 0;
  for (int i = zv_nalu_find_next(&in->finder, -1, ZV_NALU_FIND_SIZED); i >= 0;
       i = zv_nalu_find_next(&in->finder, i, ZV_NALU_FIND_SIZED)) {
    const zv_nalu_entry* e = zv_nalu_get(&in->finder, i);
    if (!e) break;
    ++count;
    uint8_t type = e->header.bytes[0];
    if (list)
      zv_string_append_format(list, "%s,", hevc ? hevc_nal_type_name(type) : h264_nal_type_name(type));
    handle(ctx, in, e, attach, result);
  }
  ZV_LOGD("'%s' nalu find end, nalu count:%d", ctx->name, count);
  if (list) {
    // Each name brings its own comma, so "[a,b," is cut to "[a,b" before the bracket closes. A
    // length of 1 is the bare "[" of a walk without units, which must stay to give "[]".
    if (list->length > 1) zv_string_truncate(list, list->length - 1);
    zv_string_append(list, "]");
    ZV_LOGD("'%s' nalus:%s", ctx->name, list->data);
    zv_string_free(list);
  }
  return count;
}

void media_codec_walk_no_units(media_codec_context* ctx, zv_media_packet* packet) {
  media_codec_notify_event(ctx, MEDIA_CODEC_EVENT_NO_NALU);
  uint32_t size = zv_media_packet_size(packet);
  // The comparison is made unsigned, before the cast, so even a size above INT32_MAX yields 128
  // and not a negative count.
  int32_t n = size < 128 ? static_cast<int32_t>(size) : 128;
  zv_string* hex = zv_hex_encode_string(zv_media_packet_data(packet), n);
  ZV_LOGE("'%s' stream bytes:%s", ctx->name, hex && hex->data ? hex->data : "");
  zv_string_free(hex);
}

void media_codec_describe_stream(media_codec_context* ctx, media_codec_internal* in,
                                 const media_codec_sps_view& sps) {
  int32_t range = 1, matrix = 2, primaries = 2, transfer = 2;
  // A signal without a colour description sets the range alone, and the three colour codes stay at
  // 2.
  if (sps.vui_present && sps.signal_present) {
    range = sps.full_range ? 2 : 1;
    if (sps.description_present) {
      matrix = sps.matrix;
      primaries = sps.primaries;
      transfer = sps.transfer;
    }
  }
  const media_codec_video_params& vp = ctx->params.video;
  // Must run before the assignments below, since the left side of the matrix, primaries and
  // transfer arrows is the previous description.
  ZV_LOGI("'%s' flags %d:%d:%d range %d->%d w %d->%d h %d->%d matrix %d->%d primaries %d->%d "
          "transfer %d->%d",
          ctx->name, sps.vui_present, sps.signal_present, sps.description_present, vp.color_range,
          range, vp.width, sps.width, vp.height, sps.height, in->matrix, matrix, in->primaries,
          primaries, in->transfer, transfer);
  in->width = sps.width;
  in->height = sps.height;
  in->chroma_format_idc = sps.chroma_format_idc;
  in->luma_depth = sps.luma_depth;
  in->chroma_depth = sps.chroma_depth;
  in->range = static_cast<uint32_t>(range);
  in->matrix = matrix;
  in->primaries = primaries;
  in->transfer = transfer;
}

int media_codec_walk_sei(media_codec_context* ctx, media_codec_internal* in, const zv_nalu_entry* e,
                         int header_len, media_codec_attach_data* attach) {
  if (attach) attach->video.sei_size += static_cast<uint32_t>(e->size);
  if (in->sei_count >= MEDIA_CODEC_SEI_SLOTS) {
    ZV_LOGE("'%s' sei rsbp buffer overflow", ctx->name);
    return 0;
  }
  if (nalu_to_rbsp(e, header_len, &in->sei[in->sei_count]) < 1) return MEDIA_CODEC_EARG;
  // The count moves on only after a successful conversion, so a failed unit's slot is taken by the
  // next one.
  in->sei_count++;
  return 0;
}
