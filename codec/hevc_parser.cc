// The codec-side HEVC access-unit walk: parameter sets describe the stream, slices
// annotate the attach record with frame type, POC, QP, GPB/IBC and the temporal layer.
#include <climits>
#include <cstring>

#include "base/zv_log.h"
#include "bitstream/h2645_util_names.h"
#include "bitstream/h2645_util_rbsp.h"
#include "bitstream/hevc_stream_parser.h"
#include "codec/media_codec_context_internal.h"
#include "codec/media_codec_internal_walk.h"

namespace {

// Walks the NAL units of one packet through hevc_unit, which picks a decoder by the type in the
// unit header and stores its return code in the shared result. Parameter sets go through one
// common routine that parses a set only when the cache reports a change. The parser state in
// in->hevc is what slice headers are read against, so sets have to arrive before the slices that
// use them. in->rbsp is a scratch buffer shared by the parameter-set and slice paths, so its bytes
// last only until the next unit.
constexpr int kHeaderLen = 2;

// Returns 0 for an unchanged set and when there is no parser, so 0 does not prove that a parse
// took place. *changed is written before any return, so it is valid on every path.
int decode_parameter_set(media_codec_context* ctx, media_codec_internal* in, const zv_nalu_entry* e,
                         h2645_param_set_cache* cache, hevc_ps_parser parse, uint8_t* changed) {
  *changed = static_cast<uint8_t>(h2645_param_set_update(e, cache) ? 1 : 0);
  const char* name = hevc_nal_type_name(e->header.bytes[0]);
  // The cache is already updated here, so change tracking works even without a parser.
  if (!in->hevc) return 0;
  if (!*changed) {
    ZV_LOGD("'%s' %s not changed", ctx->name, name);
    return 0;
  }
  int64_t len = nalu_to_rbsp(e, kHeaderLen, &in->rbsp);
  // An empty payload fails too, since a parameter set needs at least one byte after the header.
  if (len < 1) {
    ZV_LOGE("'%s' extract rbsp failed", ctx->name);
    return MEDIA_CODEC_EARG;
  }
  bit_reader br;
  bit_reader_init(&br, in->rbsp.data, static_cast<size_t>(len));
  if (parse(in->hevc, &br) < 0) {
    ZV_LOGE("'%s' %s parsed failed", ctx->name, name);
    return MEDIA_CODEC_EFAIL;
  }
  ZV_LOGD("'%s' %s parsed successed", ctx->name, name);
  return 0;
}

// An unchanged SPS also returns 0 from decode_parameter_set and leaves current_sps in place, so
// the stream is described again for a repeated SPS.
int decode_sps(media_codec_context* ctx, media_codec_internal* in, const zv_nalu_entry* e) {
  int r = decode_parameter_set(ctx, in, e, &in->last_sps, hevc_decode_nal_sps, &in->sps_changed);
  const hevc_sps_t* sps = in->hevc ? in->hevc->current_sps : nullptr;
  // Without a usable SPS the fields are reset, so the size and colour of an earlier one do not
  // linger. With no parser at all r is 0, and the reset still counts as success.
  if (r != 0 || !sps) {
    in->width = in->height = 0;
    in->range = 0;
    in->matrix = in->primaries = in->transfer = -1;
    return r;
  }
  const hevc_vui_t* vui = &sps->vui;
  media_codec_sps_view view{};
  view.vui_present = sps->vui_parameters_present_flag;
  view.signal_present = vui->video_signal_type_present_flag;
  view.full_range = vui->video_full_range_flag != 0;
  view.description_present = vui->colour_description_present_flag;
  view.matrix = vui->matrix_coeffs;
  view.primaries = vui->colour_primaries;
  view.transfer = vui->transfer_characteristics;
  view.width = sps->cropped_width;
  view.height = sps->cropped_height;
  view.chroma_format_idc = sps->chroma_format_idc;
  view.luma_depth = sps->bit_depth;
  view.chroma_depth = sps->bit_depth_chroma;
  media_codec_describe_stream(ctx, in, view);
  return 0;
}

int decode_sei(media_codec_context* ctx, media_codec_internal* in, const zv_nalu_entry* e,
               media_codec_attach_data* attach) {
  int r = media_codec_walk_sei(ctx, in, e, kHeaderLen, attach);
  if (r != 0) ZV_LOGE("'%s' extract rbsp failed", ctx->name);
  return r;
}

// Infers the layer from the distance to the first earlier picture in the set. With 3 layers,
// picture 2 refers to picture 0, so delta_poc_s0_minus1 is 1, dist is 2 and the layer is 1.
// Picture 3 refers to 2, giving dist 1 and layer 2; picture 4 refers to 0, giving dist 4 and layer
// 0.
int32_t get_temporal_id(media_codec_context* ctx, const hevc_short_term_rps_t* rps) {
  if (!rps) return 0;
  int32_t layers = ctx->params.video.temporal_layers;
  if (layers != 2 && layers != 3) return 0;
  uint32_t used = rps->num_negative_pics > 0 ? rps->used_by_curr_pic_s0_flag[0] : 0;
  // The stream stores the distance less one. Adding it back keeps 0 free to mean no usable
  // reference, which matches none of the cases below.
  uint32_t dist = used ? static_cast<uint32_t>(rps->delta_poc_s0_minus1[0]) + 1 : 0;
  if (layers == 3) {
    if (dist == 4) return 0;
    if (dist == 2) return 1;
    if (dist == 1) return 2;
  } else {
    if (dist == 2) return 0;
    if (dist == 1) return 1;
  }
  ZV_LOGE("'%s' check hevc-svc layerid fail, use_flag:%d delta_poc:%d", ctx->name,
          static_cast<int>(used), static_cast<int>(dist));
  return 0;
}

// Each slice overwrites the POC, frame type and GPB/IBC bits in the record, while the QP keeps its
// first nonzero value.
int decode_slice(media_codec_context* ctx, media_codec_internal* in, const zv_nalu_entry* e,
                 media_codec_attach_data* attach) {
  hevc_slice_header_t* sh = in->hevc_slice;
  if (!sh) return 0;
  sh->nal_unit_type = e->header.bytes[0];
  // The header carries the temporal id plus one, so a stored 1 means layer 0.
  sh->temporal_id = static_cast<int32_t>(e->header.bytes[4]) - 1;
  uint8_t no_rbsp = 0;
  int r = hevc_decode_slice_header_prefix(sh, in->hevc, &in->rbsp, e, &no_rbsp);
  if (no_rbsp) {
    ZV_LOGE("'%s' extract rbsp failed", ctx->name);
    return MEDIA_CODEC_EARG;
  }
  if (r != 0) {
    ZV_LOGE("'%s' hevc decode slice failed %d", ctx->name, r);
    return r;
  }
  bool encoder = media_codec_is_encoder_ctx(ctx);
  uint32_t qp = static_cast<uint32_t>(static_cast<int32_t>(sh->slice_qp));
  if (attach) {
    attach->video.poc = static_cast<uint32_t>(sh->poc);
    // Only a QP the codec reported can disagree with the stream.
    if (encoder) {
      if (attach->video.qp != 0 && attach->video.qp != qp)
        ZV_LOGD("'%s' poc %u qp is not equal(%u,%u)", ctx->name, attach->video.poc, attach->video.qp, qp);
    } else
      ZV_LOGD("'%s' poc %u qp is %u", ctx->name, attach->video.poc, qp);
    // 0 means that no QP was reported, so the slice QP only fills a gap and never replaces the
    // codec's own value.
    if (attach->video.qp == 0) attach->video.qp = qp;
  }
  const hevc_short_term_rps_t* rps = sh->short_term_rps;
  uint32_t t;
  uint8_t gpb = 0, ibc = 0;
  if (sh->nal_unit_type == 19 || sh->nal_unit_type == 20) {
    t = 1;
  } else if (sh->slice_type == 0) {
    t = 4;
    gpb = rps && rps->num_positive_pics == 0 ? 1 : 0;
  } else if (sh->slice_type == 1) {
    t = 3;
    // A P slice has to predict from something, so a set that is empty in both directions is taken
    // as the picture referring to itself.
    ibc = rps && rps->num_negative_pics == 0 && rps->num_positive_pics == 0 ? 1 : 0;
  } else {
    t = 2;
  }
  in->frame_type = t;
  if (attach) {
    attach->video.frame_type = t;
    // Both bits are cleared first, because the record may still hold those of an earlier slice.
    attach->video.bits &= ~(MEDIA_CODEC_ATTACH_HEVC_GPB | MEDIA_CODEC_ATTACH_HEVC_IBC);
    if (gpb) attach->video.bits |= MEDIA_CODEC_ATTACH_HEVC_GPB;
    if (ibc) attach->video.bits |= MEDIA_CODEC_ATTACH_HEVC_IBC;
    if (ctx->params.video.temporal_layers > 1 && !in->output_temporal_id) {
      // A B slice that only looks back is coded like a P slice.
      bool as_p = t == 3 || (t == 4 && gpb);
      attach->video.temporal_id = as_p ? get_temporal_id(ctx, rps) : 0;
    }
  }
  if (t == 4)
    ZV_LOGD("%s got frame type %s GPB:%d", ctx->name, frame_type_name(t), gpb);
  else if (ibc)
    ZV_LOGD("%s got frame type %s IBC:%d", ctx->name, frame_type_name(t), ibc);
  else
    ZV_LOGD("%s got frame type %s", ctx->name, frame_type_name(t));
  return 0;
}

// Units that are skipped, belong to a higher layer or only touch the slice state leave *result as
// it was.
void hevc_unit(media_codec_context* ctx, media_codec_internal* in, const zv_nalu_entry* e,
               media_codec_attach_data* attach, int* result) {
  uint32_t type = e->header.bytes[0];
  uint32_t layer = e->header.bytes[3];
  ZV_LOGD("'%s' %s nalu_type=%d nuh_reserved_zero_6bits=%d temporal_id=%d", ctx->name,
          ctx->entry->name ? ctx->entry->name : "", static_cast<int>(type), static_cast<int>(layer),
          static_cast<int>(e->header.bytes[4]));
  // Enhancement layers describe themselves, not this stream.
  if (layer > 0) return;
  // Types 0 to 9 are trailing and leading pictures and 16 to 21 are random-access ones; the
  // reserved types in between end in the skip branch.
  if (type <= 9 || (type >= 16 && type <= 21)) {
    *result = decode_slice(ctx, in, e, attach);
    if (*result != 0) media_codec_notify_event(ctx, MEDIA_CODEC_EVENT_SLICE_FAILED);
  } else if (type == 32) {
    *result = decode_parameter_set(ctx, in, e, &in->last_vps, hevc_decode_nal_vps, &in->vps_changed);
    if (*result != 0) media_codec_notify_event(ctx, MEDIA_CODEC_EVENT_VPS_FAILED);
  } else if (type == 33) {
    *result = decode_sps(ctx, in, e);
    if (*result != 0) media_codec_notify_event(ctx, MEDIA_CODEC_EVENT_SPS_FAILED);
  } else if (type == 34) {
    *result = decode_parameter_set(ctx, in, e, &in->last_pps, hevc_decode_nal_pps, &in->pps_changed);
    if (*result != 0) media_codec_notify_event(ctx, MEDIA_CODEC_EVENT_PPS_FAILED);
  } else if (type == 36 || type == 37) {
    // After an end of sequence or end of bitstream the next picture starts a new sequence. The
    // counter wraps from 255 to 0.
    if (in->hevc_slice) {
      in->hevc_slice->seq_counter = static_cast<uint16_t>((in->hevc_slice->seq_counter + 1) % 256);
      in->hevc_slice->rasl_bound = INT_MAX;
    }
  } else if (type == 35 || type == 38) {
    // passed over
  } else if (type == 39 || type == 40) {
    *result = decode_sei(ctx, in, e, attach);
  } else {
    ZV_LOGD("'%s' Skipping NAL unit %d", ctx->name, static_cast<int>(type));
  }
}

}  // namespace

int decode_hevc_video_stream(media_codec_context* ctx, zv_media_packet* packet,
                             media_codec_attach_data* attach) {
  // Starts at 0, so a packet in which no unit sets it counts as success.
  int result = 0;
  if (media_codec_walk_units(ctx, packet, attach, hevc_unit, &result) == 0)
    media_codec_walk_no_units(ctx, packet);
  return result;
}

int check_hevc_video_stream(media_codec_context* ctx, zv_media_packet* packet) {
  (void)ctx;
  (void)packet;
  return 0;
}
