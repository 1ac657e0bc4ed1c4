// The codec-side H.264 access-unit walk: parameter sets describe the stream, slices
// annotate the attach record, and an encoder's SPS can be rewritten with the colour
// description the context asks for.
#include <cstring>

#include "base/zv_alloc.h"
#include "base/zv_log.h"
#include "bitstream/h2645_util_names.h"
#include "bitstream/h2645_util_rbsp.h"
#include "codec/media_codec_color.h"
#include "codec/media_codec_context_internal.h"
#include "codec/media_codec_internal_walk.h"

namespace {

// Bytes of slice payload unescaped on the first attempt. parse_slice_header multiplies this by
// four for each retry, so it sets how much work a typical slice costs, not how long a header may
// be.
constexpr int64_t kSlicePrefix = 256;

// Passes the SPS's picture size, format and colour fields on through a neutral view. decode_sps
// calls it only after an SPS whose bytes changed, so repeated parameter sets cause no new
// description.
void describe(media_codec_context* ctx, media_codec_internal* in, const sps_t* sps) {
  media_codec_sps_view view{};
  view.vui_present = sps->vui_parameters_present_flag;
  view.signal_present = sps->video_signal_type_present_flag;
  view.full_range = sps->video_full_range_flag == 1;
  view.description_present = sps->colour_description_present_flag;
  view.matrix = static_cast<int32_t>(sps->matrix_coefficients);
  view.primaries = static_cast<int32_t>(sps->colour_primaries);
  view.transfer = static_cast<int32_t>(sps->transfer_characteristics);
  view.width = sps->width;
  view.height = sps->height;
  view.chroma_format_idc = sps->chroma_format_idc;
  view.luma_depth = sps->bit_depth_luma;
  view.chroma_depth = sps->bit_depth_chroma;
  media_codec_describe_stream(ctx, in, view);
  // A decoder learns its picture size from the stream. An encoder's size was configured by its
  // user, so the SPS it emits must not overwrite it.
  if (!media_codec_is_encoder_ctx(ctx)) {
    ctx->params.video.width = static_cast<int32_t>(sps->width);
    ctx->params.video.height = static_cast<int32_t>(sps->height);
  }
}

// SPS and PPS alike: an unchanged unit is not parsed again.
int decode_parameter_set(media_codec_context* ctx, media_codec_internal* in, const zv_nalu_entry* e,
                         h2645_param_set_cache* cache, uint8_t* changed,
                         int (*parse)(avc_ps_context*, bit_reader*)) {
  *changed = static_cast<uint8_t>(h2645_param_set_update(e, cache) ? 1 : 0);
  // A return of 0 covers both "same as before" and "parsed now"; callers read `*changed` to tell
  // them apart.
  if (!*changed) return 0;
  // The parser needs the payload without its emulation prevention bytes. The result goes into
  // `in->rbsp`, a scratch buffer that slices use too, so it holds good only until the next unit is
  // unescaped.
  int64_t n = nalu_to_rbsp(e, 1, &in->rbsp);
  if (n < 1) {
    ZV_LOGE("'%s' extract rbsp failed", ctx->name);
    return MEDIA_CODEC_EARG;
  }
  bit_reader br;
  bit_reader_init(&br, in->rbsp.data, static_cast<size_t>(n));
  if (parse(in->avc, &br) < 0) {
    ZV_LOGE("'%s' %d parsed failed", ctx->name, e->header.bytes[0]);
    return MEDIA_CODEC_EFAIL;
  }
  return 0;
}

int decode_sps(media_codec_context* ctx, media_codec_internal* in, const zv_nalu_entry* e) {
  int r = decode_parameter_set(ctx, in, e, &in->last_sps, &in->sps_changed, avc_decode_nal_sps);
  // With an unchanged SPS the earlier description still stands, so neither the lookup of the
  // current SPS nor describe() is repeated.
  if (r != 0 || !in->sps_changed) return r;
  if (!in->avc->current_sps) {
    ZV_LOGE("'%s' %d parsed failed", ctx->name, 7);
    return MEDIA_CODEC_EARG;
  }
  describe(ctx, in, in->avc->current_sps);
  ZV_LOGD("'%s' %d parsed successed", ctx->name, 7);
  return 0;
}

// Only a prefix of the slice is unescaped, grown while the header runs into its end.
// The caller has made sure the unit holds bytes past its header.
int parse_slice_header(media_codec_internal* in, const zv_nalu_entry* e, bool* no_rbsp) {
  *no_rbsp = true;
  // Skips the start code and the single H.264 NAL header byte; the header byte is handed to the
  // slice parser separately.
  const uint8_t* payload = e->start + e->start_code_length + 1;
  int64_t payload_size = static_cast<int64_t>(e->size) - static_cast<int64_t>(e->start_code_length) - 1;
  // Starts with 256 bytes or the whole payload if shorter. A 3000-byte payload is tried at 256,
  // then 1024, then 3000, because 4096 would pass its end.
  int64_t want = payload_size < kSlicePrefix ? payload_size : kSlicePrefix;
  for (;;) {
    if (!h2645_buffer_reserve(&in->rbsp, static_cast<uint64_t>(want))) return MEDIA_CODEC_EARG;
    // `src_len` goes in as the bytes offered and is read back below as the bytes consumed.
    int64_t src_len = want;
    int64_t dst_len = 0;
    avc_nal_to_rbsp(payload, &src_len, in->rbsp.data, &dst_len);
    in->rbsp.length = static_cast<uint64_t>(dst_len);
    // `no_rbsp` is still true if the first attempt ends here, which tells decode_slice that no
    // header was parsed and the slice fields must not be read.
    if (dst_len < 1) return MEDIA_CODEC_EARG;
    *no_rbsp = false;
    // Each attempt parses from the first bit again, so fields left by a truncated attempt have to
    // be cleared first.
    h264_slice_header_reset(in->h264_slice);
    bit_reader br;
    bit_reader_init(&br, in->rbsp.data, static_cast<size_t>(dst_len));
    int r = zv_h264_decode_slice_header_raw(in->avc, in->h264_slice, e->start[e->start_code_length], &br);
    // The result is final if the reader stopped before the end of the prefix, if the whole payload
    // was already offered, or if unescaping stopped early. In the last two cases a larger prefix
    // would bring no new bits.
    if (!bit_reader_at_end(&br) || want >= payload_size || src_len < want) return r;
    want = want * 4 < payload_size ? want * 4 : payload_size;
  }
}

// Derives the temporal layer from how the slice reorders its first reference list, for streams
// whose codec reports no layer. Frame types other than 3, and contexts with fewer than two or more
// than three layers, get layer 0.
int32_t get_temporal_id(media_codec_context* ctx, const h264_slice_header* sh, uint32_t frame_type) {
  if (frame_type != 3) return 0;
  int32_t layers = ctx->params.video.temporal_layers;
  uint32_t rplr = sh->ref_pic_list_modification_flag[0];
  // -1 stands for "no reordering command", since 0 is itself a valid command: a short-term
  // reference given by subtracting a distance.
  int32_t idc = rplr ? static_cast<int32_t>(sh->ref_list[0].modification_of_pic_nums_idc[0]) : -1;
  // The stream stores the distance minus one, so a coded 1 means 2. For the other commands the
  // distance stays 0 and matches no test below.
  uint32_t dist = idc == 0 ? sh->ref_list[0].abs_diff_pic_num_minus1[0] + 1 : 0;
  if (layers == 3) {
    // Default reference order marks the top layer. With three layers, a distance of 2 gives layer
    // 1 and 4, 6 or 8 gives layer 0; a long-term reference (command 2) gives layer 1, or 0 when
    // the slice also carries adaptive marking commands.
    if (!rplr) return 2;
    if (idc == 2) return sh->adaptive_ref_pic_marking_mode_flag ? 0 : 1;
    if (idc == 1 || idc == 3) return 0;
    if (idc == 0 && (dist == 4 || dist == 6 || dist == 8)) return 0;
    if (idc == 0 && dist == 2) return 1;
  } else if (layers == 2) {
    // With two layers, default order is layer 1, and any recognised reordering is layer 0.
    if (!rplr) return 1;
    if (idc == 1 || idc == 2 || idc == 3) return 0;
    if (idc == 0 && dist == 2) return 0;
  } else {
    return 0;
  }
  // Reached only by a pattern that neither scheme knows, such as a distance of 3. The frame is
  // then put in the base layer.
  ZV_LOGE("'%s' check h264-svc layerid fail, rplr:%d abs_diff:%d", ctx->name, static_cast<int>(rplr),
          static_cast<int>(dist));
  return 0;
}

int decode_slice(media_codec_context* ctx, media_codec_internal* in, const zv_nalu_entry* e,
                 media_codec_attach_data* attach) {
  const uint8_t type = e->header.bytes[0];
  // Set before any early return, so an IDR slice marks the picture as a key frame even if its
  // header is never parsed.
  if (type == 5) in->frame_type = 1;
  if (!in->h264_slice) return 0;
  bool encoder = media_codec_is_encoder_ctx(ctx);
  // An encoder's slice is parsed only to fill the attach record. Without a record, or when the
  // codec already gave both QP and temporal layer, the parse is skipped.
  if (encoder && (!attach || (attach->video.qp != 0 && in->output_temporal_id))) return 0;
  // The size counts start code and header byte. With a 4-byte start code, 5 bytes is an empty unit
  // and 6 is the smallest that meets parse_slice_header's precondition.
  if (e->size <= e->start_code_length + 1) {
    ZV_LOGD("'%s' nalu failed", ctx->name);
    return MEDIA_CODEC_EARG;
  }
  bool no_rbsp = false;
  int r = parse_slice_header(in, e, &no_rbsp);
  if (no_rbsp) {
    ZV_LOGD("'%s' extract rbsp failed", ctx->name);
    return MEDIA_CODEC_EARG;
  }
  const h264_slice_header* sh = in->h264_slice;
  if (r != 0) {
    // A header that failed later on may still have given its slice type, so the frame type is kept
    // from it where it maps to one. An IDR slice already has its type from the NAL unit. The call
    // still reports an error.
    if (type != 5) {
      int ft = h264_slice_type_to_frame_type(sh->slice_type);
      if (ft != 0) {
        in->frame_type = static_cast<uint32_t>(ft);
        if (attach) attach->video.frame_type = static_cast<uint32_t>(ft);
      }
    }
    ZV_LOGE("'%s' decode slice header failed", ctx->name);
    return MEDIA_CODEC_EARG;
  }
  if (attach) {
    attach->video.poc = sh->pic_order_cnt_lsb;
    attach->video.frame_num = sh->frame_num;
    // Only a QP the codec reported can disagree with the stream.
    if (encoder) {
      if (attach->video.qp != 0 && attach->video.qp != sh->qp)
        ZV_LOGD("'%s' frame %u qp is not equal(%u,%u)", ctx->name, sh->frame_num, attach->video.qp, sh->qp);
    } else
      ZV_LOGD("'%s' poc %u qp is %u", ctx->name, sh->pic_order_cnt_lsb, sh->qp);
    // Zero means that no QP was reported. A QP from the codec is kept even where it differs from
    // the stream's.
    if (attach->video.qp == 0) attach->video.qp = sh->qp;
  }
  // Frame type 1 sticks once set, so no slice type can downgrade a key frame. Otherwise a later
  // slice replaces the type set by an earlier one.
  if (in->frame_type != 1) in->frame_type = static_cast<uint32_t>(h264_slice_type_to_frame_type(sh->slice_type));
  if (attach) {
    attach->video.frame_type = in->frame_type;
    if (in->frame_type == 1)
      ZV_LOGD("'%s' index %u poc %u frame num %u %s ref %u idr_pic_id %u", ctx->name, attach->index,
              sh->pic_order_cnt_lsb, sh->frame_num, frame_type_name(in->frame_type),
              static_cast<unsigned>(e->header.bytes[2]), sh->idr_pic_id);
    else
      ZV_LOGD("'%s' index %u poc %u frame num %u %s ref %u", ctx->name, attach->index,
              sh->pic_order_cnt_lsb, sh->frame_num, frame_type_name(in->frame_type),
              static_cast<unsigned>(e->header.bytes[2]));
    if (ctx->params.video.temporal_layers >= 2 && !in->output_temporal_id)
      attach->video.temporal_id = get_temporal_id(ctx, sh, in->frame_type);
  }
  ZV_LOGD("%s frame type %s", ctx->name, frame_type_name(in->frame_type));
  return 0;
}

// Callback for media_codec_walk_units, run on a unit of the packet. Unit types without a case
// leave `*result` untouched, so skipping one does not erase an earlier outcome.
void avc_unit(media_codec_context* ctx, media_codec_internal* in, const zv_nalu_entry* e,
              media_codec_attach_data* attach, int* result) {
  switch (e->header.bytes[0]) {
    case 1:
    case 5:
      *result = decode_slice(ctx, in, e, attach);
      if (*result != 0) media_codec_notify_event(ctx, MEDIA_CODEC_EVENT_SLICE_FAILED);
      break;
    case 6: *result = media_codec_walk_sei(ctx, in, e, 1, attach); break;
    case 7:
      *result = decode_sps(ctx, in, e);
      if (*result != 0) media_codec_notify_event(ctx, MEDIA_CODEC_EVENT_SPS_FAILED);
      break;
    case 8:
      *result = decode_parameter_set(ctx, in, e, &in->last_pps, &in->pps_changed, avc_decode_nal_pps);
      if (*result != 0)
        media_codec_notify_event(ctx, MEDIA_CODEC_EVENT_PPS_FAILED);
      else if (in->pps_changed)
        ZV_LOGD("'%s' %d parsed successed", ctx->name, 8);
      break;
    default: ZV_LOGD("'%s' Skipping NAL unit %d", ctx->name, e->header.bytes[0]); break;
  }
}

}  // namespace

int decode_avc_video_stream(media_codec_context* ctx, zv_media_packet* packet,
                            media_codec_attach_data* attach) {
  int result = 0;
  // A walk that finds no units is reported as not found, distinct from a unit that failed to
  // decode, whose code arrives in `result`.
  if (media_codec_walk_units(ctx, packet, attach, avc_unit, &result) == 0) {
    media_codec_walk_no_units(ctx, packet);
    return MEDIA_CODEC_ENOTFOUND;
  }
  return result;
}

// Compares the colour description in the stream's SPS with the one the context asks for, and on a
// difference replaces the packet's SPS in place. It relies on decode_avc_video_stream having set
// the frame type and current SPS first.
int check_avc_video_stream(media_codec_context* ctx, zv_media_packet* packet) {
  media_codec_internal* in = ctx->internal;
  if (in->frame_type != 1) return 0;
  const sps_t* cur = in->avc ? in->avc->current_sps : nullptr;
  if (!cur) return MEDIA_CODEC_EFAIL;
  bool signal = cur->vui_parameters_present_flag && cur->video_signal_type_present_flag;
  bool described = signal && cur->colour_description_present_flag;
  // Range codes: 0 is unspecified, 1 limited, 2 full.
  int32_t s_range = signal ? (cur->video_full_range_flag == 1 ? 2 : 1) : 0;
  // In H.264, 2 is the code for "unspecified" in matrix, primaries and transfer alike, so an SPS
  // without a description reads as that.
  int32_t s_matrix = described ? static_cast<int32_t>(cur->matrix_coefficients) : 2;
  int32_t s_prim = described ? static_cast<int32_t>(cur->colour_primaries) : 2;
  int32_t s_trc = described ? static_cast<int32_t>(cur->transfer_characteristics) : 2;
  const media_codec_video_params& vp = ctx->params.video;
  const zv_pixel_format_desc* pd = zv_pixel_format_get_desc(static_cast<zv_pixel_format>(vp.pixel_format));
  bool yuv = pd && (pd->flags & ZV_PIX_FLAG_YUV);
  // Both sides go through the same normalising helpers, so an unset value and its default do not
  // count as a difference.
  s_range = color_range_or_default(s_range);
  s_matrix = color_matrix_or_unspecified(s_matrix, yuv);
  s_prim = color_primaries_or_unspecified(s_prim);
  s_trc = color_transfer_or_unspecified(s_trc);
  int32_t w_range = color_range_or_default(vp.color_range);
  int32_t w_matrix = color_matrix_or_unspecified(vp.color_matrix, yuv);
  int32_t w_prim = color_primaries_or_unspecified(vp.color_primaries);
  int32_t w_trc = color_transfer_or_unspecified(vp.color_transfer);
  if (s_range == w_range && s_matrix == w_matrix && s_prim == w_prim && s_trc == w_trc) {
    ZV_LOGD("'%s' color info equal", ctx->name);
    return 0;
  }
  ZV_LOGW("'%s' stream color matrix %d primaries %d transfer %d range %d dst color matrix %d "
          "primaries %d transfer %d range %d",
          ctx->name, s_matrix, s_prim, s_trc, s_range, w_matrix, w_prim, w_trc, w_range);
  uint8_t* base = zv_media_packet_data(packet);
  uint32_t size = zv_media_packet_size(packet);
  zv_nalu_finder_reset(&in->finder, base, size);
  const zv_nalu_entry* sps_unit = nullptr;
  for (int i = zv_nalu_find_next(&in->finder, -1, ZV_NALU_FIND_SIZED); i >= 0;
       i = zv_nalu_find_next(&in->finder, i, ZV_NALU_FIND_SIZED)) {
    const zv_nalu_entry* e = zv_nalu_get(&in->finder, i);
    if (e && e->header.bytes[0] == 7) {
      sps_unit = e;
      break;
    }
  }
  if (!sps_unit) return MEDIA_CODEC_EARG;
  // The edits are made on a copy because `cur` belongs to the parser, which needs the SPS as the
  // stream sent it to read later slices.
  sps_t* copy = static_cast<sps_t*>(zv_malloc(sizeof(sps_t)));
  if (!copy) return MEDIA_CODEC_ENOMEM;
  std::memcpy(copy, cur, sizeof(sps_t));
  // 5 is H.264's "unspecified video format", the value implied when the field is absent.
  copy->video_format = signal ? cur->video_format : 5;
  copy->vui_parameters_present_flag = 1;
  // H.264 takes a missing signal type as limited range, so range alone needs these fields only
  // when it is full.
  copy->video_signal_type_present_flag = w_range == 2 ? 1 : 0;
  copy->video_full_range_flag = w_range == 2 ? 1 : 0;
  copy->colour_description_present_flag = color_description_present(w_matrix, w_prim, w_trc) ? 1 : 0;
  if (copy->colour_description_present_flag) {
    // The colour description is nested inside the signal type in the syntax, so it can't be
    // written without this flag. For limited range with a description, the full-range flag stays
    // 0.
    copy->video_signal_type_present_flag = 1;
    copy->colour_primaries = static_cast<uint32_t>(w_prim);
    copy->transfer_characteristics = static_cast<uint32_t>(w_trc);
    copy->matrix_coefficients = static_cast<uint32_t>(w_matrix);
  }
  uint8_t* payload = nullptr;
  int payload_size = 0;
  int r = avc_sps_to_nal(copy, &payload, &payload_size);
  zv_free(copy);
  if (r != 0 || !payload) {
    ZV_LOGE("'%s' avc sps to nal failed", ctx->name);
    zv_free(payload);
    return MEDIA_CODEC_EFAIL;
  }
  // Start code and NAL header byte are copied from the old unit, which keeps its start code length
  // and reference bits; only the payload is new.
  uint64_t head = sps_unit->start_code_length + 1;
  uint64_t new_size = head + static_cast<uint64_t>(payload_size);
  if (!h2645_buffer_reserve(&in->work, new_size)) {
    zv_free(payload);
    return MEDIA_CODEC_ENOMEM;
  }
  std::memcpy(in->work.data, sps_unit->start, head);
  std::memcpy(in->work.data + head, payload, static_cast<size_t>(payload_size));
  in->work.length = new_size;
  zv_free(payload);
  ZV_LOGI("'%s' rewrite sps success", ctx->name);

  // Example: offset 64, 6 bytes before the SPS, old unit 20 bytes, new one 28. Growth is 8, so the
  // prefix moves back 8 bytes, the new unit ends where the old one did, and the offset becomes 56.
  // A unit 4 bytes shorter would instead raise the offset to 68.
  uint64_t old_size = sps_unit->size;
  uint64_t prefix = static_cast<uint64_t>(sps_unit->start - base);
  int64_t growth = static_cast<int64_t>(new_size) - static_cast<int64_t>(old_size);
  // The unit keeps its end: the bytes before it move back into the headroom when it
  // grows, forward when it shrinks, and the payload start moves with them.
  if (growth > 0 && static_cast<uint64_t>(growth) > packet->offset) return 0;
  // A codec's read-only bytes are never written; its packet goes out as it came.
  if (packet->buffer->read_only) return 0;
  uint8_t* new_base = base - growth;
  // The prefix moves first, because a grown unit is written over the place it held. Source and
  // destination can overlap, hence memmove.
  std::memmove(new_base, base, prefix);
  std::memcpy(new_base + prefix, in->work.data, new_size);
  packet->offset = static_cast<uint32_t>(static_cast<int64_t>(packet->offset) - growth);
  return 0;
}

// Sets up the unit finder and parser state for H.264 or HEVC; other standards need none and
// succeed. On an allocation failure, whatever was obtained stays on `in` for
// media_codec_stream_state_free to release.
int media_codec_stream_state_init(media_codec_context* ctx, media_codec_internal* in) {
  uint32_t standard = ctx->entry->standard;
  if (standard == MEDIA_CODEC_STANDARD_H264) {
    zv_nalu_finder_init_h264(&in->finder);
    in->has_finder = 1;
    in->avc = static_cast<avc_ps_context*>(zv_calloc(1, sizeof(avc_ps_context)));
    in->h264_slice = static_cast<h264_slice_header*>(zv_calloc(1, sizeof(h264_slice_header)));
    if (!in->avc || !in->h264_slice) return MEDIA_CODEC_ENOMEM;
  } else if (standard == MEDIA_CODEC_STANDARD_HEVC) {
    zv_nalu_finder_init_hevc(&in->finder);
    in->has_finder = 1;
    in->hevc = static_cast<hevc_ps_context*>(zv_calloc(1, sizeof(hevc_ps_context)));
    in->hevc_slice = static_cast<hevc_slice_header_t*>(zv_calloc(1, sizeof(hevc_slice_header_t)));
    if (!in->hevc || !in->hevc_slice) return MEDIA_CODEC_ENOMEM;
  }
  return 0;
}

// Releases the parsing state and clears pointers and flags as it goes, so a second call does not
// release them again.
void media_codec_stream_state_free(media_codec_internal* in) {
  if (in->has_finder) zv_nalu_finder_release(&in->finder);
  in->has_finder = 0;
  h2645_param_set_cache_release(&in->last_sps);
  h2645_param_set_cache_release(&in->last_pps);
  h2645_param_set_cache_release(&in->last_vps);
  for (h2645_buffer& slot : in->sei) h2645_buffer_free(&slot);
  in->sei_count = 0;
  h2645_buffer_free(&in->rbsp);
  h2645_buffer_free(&in->work);
  // Packets are reference counted, so this drops only the reference held here.
  if (in->sei_free) zv_media_packet_unref(in->sei_free);
  in->sei_free = nullptr;
  if (in->havcc) zv_media_packet_unref(in->havcc);
  in->havcc = nullptr;
  if (in->avc) {
    // The parameter sets held inside the context go first, since freeing the struct would lose the
    // pointers to them.
    avc_ps_uninit(in->avc);
    zv_free(in->avc);
    in->avc = nullptr;
  }
  zv_free(in->h264_slice);
  in->h264_slice = nullptr;
  if (in->hevc) {
    hevc_ps_uninit(in->hevc);
    zv_free(in->hevc);
    in->hevc = nullptr;
  }
  if (in->hevc_slice) hevc_slice_header_free(in->hevc_slice);
  in->hevc_slice = nullptr;
}
