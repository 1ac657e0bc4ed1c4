/*
 * Walks the NAL units of one input buffer and turns them into a stream description, a frame
 * description and a set of unescaped SEI payloads. do_parse finds each unit and hands it by type
 * to a decode function, in stream order, so a slice is read against the parameter sets that came
 * before it. The parameter set store, the slice record and the rbsp scratch buffer live in the
 * parser state and outlast a call, while the changed flags and the SEI slots are reset on each
 * one. h264_open must succeed before h264_parse, and h264_close releases what it allocated.
 */
#include "bitstream/h264_stream_parser.h"

#include <cstring>

#include "base/zv_alloc.h"
#include "base/zv_errors.h"
#include "base/zv_hex.h"
#include "base/zv_log.h"
#include "base/zv_string.h"
#include "bitstream/h2645_util.h"
#include "bitstream/h2645_util_names.h"
#include "bitstream/h264_ps.h"
#include "bitstream/h264_slice.h"
#include "bitstream/media_stream_parser_state.h"

namespace {

// A slice header needs only the first bytes of its slice: unescape this much first and
// more only when the header reader reaches the end of what was unescaped.
constexpr uint64_t kSlicePrefix = 256;

media_stream_parser_state* state_of(media_stream_parser* p) {
  return static_cast<media_stream_parser_state*>(p->priv);
}

int rbsp_of(const zv_nalu_entry* e, h2645_buffer* out) {
  return static_cast<int>(nalu_to_rbsp(e, 1, out));
}

// Colour fields go back to 2, which H.264 defines as unspecified, and range to 1 before the VUI is
// looked at, so an SPS without colour data does not inherit values from the one before it. The old
// values are kept only for the log line.
void describe_stream(media_stream_parser* p, const sps_t* sps) {
  media_stream_info* info = &p->info;
  const int32_t old_matrix = info->matrix;
  const int32_t old_primaries = info->primaries;
  const int32_t old_transfer = info->transfer;
  info->matrix = 2;
  info->primaries = 2;
  info->transfer = 2;
  info->range = 1;
  if (sps->vui_parameters_present_flag && sps->video_signal_type_present_flag) {
    info->range = sps->video_full_range_flag == 1 ? 2 : 1;
    if (sps->colour_description_present_flag) {
      info->matrix = static_cast<int32_t>(sps->matrix_coefficients);
      info->primaries = static_cast<int32_t>(sps->colour_primaries);
      info->transfer = static_cast<int32_t>(sps->transfer_characteristics);
      ZV_LOGI("'%s' matrix %d->%d primaries %d->%d transfer %d->%d", p->name, old_matrix,
              info->matrix, old_primaries, info->primaries, old_transfer, info->transfer);
    }
  }
  info->width = static_cast<int32_t>(sps->width);
  info->height = static_cast<int32_t>(sps->height);
  info->crop_left = static_cast<int32_t>(sps->crop_left);
  info->crop_top = static_cast<int32_t>(sps->crop_top);
  info->crop_right = static_cast<int32_t>(sps->crop_right);
  info->crop_bottom = static_cast<int32_t>(sps->crop_bottom);
  info->coded_width = static_cast<int32_t>(sps->mb_width);
  info->coded_height = static_cast<int32_t>(sps->mb_height);
  info->luma_bit_depth = static_cast<uint8_t>(sps->bit_depth_luma);
  info->chroma_bit_depth = static_cast<uint8_t>(sps->bit_depth_chroma);
  info->chroma_format_idc = static_cast<int32_t>(sps->chroma_format_idc);
  info->profile = static_cast<int32_t>(sps->profile_idc);
  info->level = static_cast<int32_t>(sps->level_idc);
  // An H.264 tick counts fields, hence two ticks per frame: time_scale 50 with num_units_in_tick 1
  // gives 50 / 2 = 25. Without timing info the rate fields keep their earlier values.
  if (sps->timing_info_present_flag) {
    // Integer frames per second on purpose (30000/1001 gives 29); 64 bits so that a
    // large num_units_in_tick neither wraps nor divides by zero.
    const uint64_t ticks = 2 * uint64_t{sps->num_units_in_tick};
    info->framerate_num = ticks ? static_cast<int32_t>(sps->time_scale / ticks) : 0;
    info->framerate_den = 1;
  }
}

using avc_ps_parser = int (*)(avc_ps_context*, bit_reader*);

// Tells the stream from a freshly parsed SPS; null for kinds that describe nothing.
using avc_ps_parsed = void (*)(media_stream_parser*, const avc_ps_context*);

void describe_from_sps(media_stream_parser* p, const avc_ps_context* ps) {
  if (ps->current_sps) describe_stream(p, ps->current_sps);
}

// The one step behind SPS and PPS: skip unchanged bytes, unescape, parse. Its lines carry
// the calling kind's function name, so a log reads as if each kind had its own step.
int decode_parameter_set(media_stream_parser* p, media_stream_parser_state* s,
                         const zv_nalu_entry* e, h2645_param_set_cache* cache, uint8_t* changed,
                         avc_ps_parser parse, avc_ps_parsed parsed, int type, const char* func) {
  *changed = static_cast<uint8_t>(h2645_param_set_update(e, cache));
  // An unchanged unit ends here with success, so the store and the stream description stay as the
  // earlier copy left them.
  if (!*changed) return ZV_OK;
  int n = rbsp_of(e, &s->rbsp);
  if (n < 1) {
    zv_log_write(__FILE__, __LINE__, func, ZV_LOG_ERROR, 1, "'%s' extract rbsp failed", p->name);
    return ZV_EDATA;
  }
  // The reader works on s->rbsp, the scratch buffer the slice path fills too, so it must not be
  // used after this unit.
  bit_reader br;
  bit_reader_init(&br, s->rbsp.data, static_cast<size_t>(n));
  if (parse(s->ps.avc, &br) < 0) {
    zv_log_write(__FILE__, __LINE__, func, ZV_LOG_ERROR, 1, "'%s' %d parsed failed", p->name,
                 type);
    return ZV_EFAIL;
  }
  // Runs only after a successful parse, so a rejected SPS does not touch p->info.
  if (parsed) parsed(p, s->ps.avc);
  zv_log_write(__FILE__, __LINE__, func, ZV_LOG_DEBUG, 1, "'%s' %d parsed successed", p->name,
               type);
  return ZV_OK;
}

int decode_sps(media_stream_parser* p, media_stream_parser_state* s, const zv_nalu_entry* e) {
  return decode_parameter_set(p, s, e, &s->last_sps, &s->sps_changed, avc_decode_nal_sps,
                              describe_from_sps, 7, __func__);
}

// A PPS passes no parsed hook, since the stream description is built from the SPS alone.
int decode_pps(media_stream_parser* p, media_stream_parser_state* s, const zv_nalu_entry* e) {
  return decode_parameter_set(p, s, e, &s->last_pps, &s->pps_changed, avc_decode_nal_pps, nullptr,
                              8, __func__);
}

int decode_sei(media_stream_parser* p, media_stream_parser_state* s, const zv_nalu_entry* e) {
  // With all slots taken, further SEI units are dropped and still count as success.
  if (s->sei_count >= MEDIA_STREAM_PARSER_SEI_SLOTS) {
    ZV_LOGE("'%s' sei rsbp buffer overflow", p->name);
    return ZV_OK;
  }
  // The slot is claimed only after conversion succeeds, so the next SEI unit reuses the slot of a
  // failed one.
  if (nalu_to_rbsp(e, 1, &s->sei[s->sei_count]) <= 0) return ZV_EDATA;
  ++s->sei_count;
  return ZV_OK;
}

// Unescapes a growing prefix of the slice until the header reader stops short of its end.
// *no_rbsp tells an empty or unconvertible slice from a header that did not parse.
int parse_slice_header(media_stream_parser_state* s, const zv_nalu_entry* e, bit_reader* br,
                       bool* no_rbsp) {
  *no_rbsp = true;
  const uint8_t* payload = e->start + e->start_code_length + 1;
  // Signed arithmetic lets an entry with nothing after its NAL header byte come out as zero or
  // negative, which the next check rejects, instead of wrapping to a huge size.
  const int64_t payload_size =
      static_cast<int64_t>(e->size) - static_cast<int64_t>(e->start_code_length) - 1;
  if (payload_size < 1) return ZV_EDATA;
  int64_t want = payload_size < static_cast<int64_t>(kSlicePrefix)
                     ? payload_size
                     : static_cast<int64_t>(kSlicePrefix);
  for (;;) {
    // Reserving may move the buffer, so the reader is set up again in each round. A failure in a
    // later round leaves *no_rbsp false, and the caller then treats it as a header failure.
    if (!h2645_buffer_reserve(&s->rbsp, static_cast<uint64_t>(want))) return ZV_EDATA;
    int64_t src_len = want;
    int64_t dst_len = 0;
    avc_nal_to_rbsp(payload, &src_len, s->rbsp.data, &dst_len);
    s->rbsp.length = static_cast<uint64_t>(dst_len);
    if (dst_len < 1) return ZV_EDATA;
    *no_rbsp = false;
    // Clears fields left by the previous round, which may have parsed a cut-off header.
    h264_slice_header_reset(s->slice.h264);
    bit_reader_init(br, s->rbsp.data, static_cast<size_t>(dst_len));
    int r = zv_h264_decode_slice_header_raw(s->ps.avc, s->slice.h264,
                                            e->start[e->start_code_length], br);
    // A reader at its end may have run out of bits, so even a success is retried with more data.
    // The result stands once the whole payload was offered, or when the converter consumed less
    // than it was given.
    if (!bit_reader_at_end(br) || want >= payload_size || src_len < want) return r;
    // A payload of 5000 bytes is tried at 256, 1024, 4096 and then 5000. Each retry is larger than
    // the last, so the loop ends.
    want = want * 4 < payload_size ? want * 4 : payload_size;
  }
}

int decode_slice(media_stream_parser* p, media_stream_parser_state* s, const zv_nalu_entry* e,
                 media_stream_frame* frame) {
  const uint8_t type = e->header.bytes[0];
  // Set before the header is parsed, so an IDR slice marks the frame even when its header is
  // rejected.
  if (type == 5) frame->frame_type = MEDIA_FRAME_TYPE_IDR;
  bit_reader br;
  bool no_rbsp = false;
  int r = parse_slice_header(s, e, &br, &no_rbsp);
  if (no_rbsp) {
    ZV_LOGD("'%s' extract rbsp failed", p->name);
    return ZV_EDATA;
  }
  const h264_slice_header* sh = s->slice.h264;
  if (r == ZV_OK) {
    frame->poc = sh->pic_order_cnt_lsb;
    frame->frame_num = sh->frame_num;
    // Once an IDR slice has been seen, a later slice that parses does not replace the frame type.
    if (frame->frame_type != MEDIA_FRAME_TYPE_IDR)
      frame->frame_type = static_cast<uint32_t>(h264_slice_type_to_frame_type(sh->slice_type));
    ZV_LOGD("'%s' index %llu poc %u frame num %u %s ref %u", p->name,
            static_cast<unsigned long long>(frame->index), frame->poc, frame->frame_num,
            frame_type_name(frame->frame_type), static_cast<unsigned>(e->header.bytes[2]));
    return ZV_OK;
  }
  // A rejected header still holds what was read before the error, so slice_type can give the frame
  // type. A result of 0 leaves the type as it was; poc and frame_num are not updated.
  if (type == 1) {
    int ft = h264_slice_type_to_frame_type(sh->slice_type);
    if (ft != 0) frame->frame_type = static_cast<uint32_t>(ft);
  }
  ZV_LOGE("'%s' decode slice header failed", p->name);
  return ZV_EDATA;
}

int do_parse(media_stream_parser* p, media_stream_frame* frame) {
  media_stream_parser_state* s = state_of(p);
  // Stays null unless debug logging is on, so each later use is guarded.
  zv_string* list = zv_log_level_enabled(ZV_LOG_DEBUG) ? zv_string_new("[") : nullptr;
  s->sps_changed = 0;
  s->pps_changed = 0;
  frame->frame_type = MEDIA_FRAME_TYPE_UNKNOWN;
  // Must run before sei_count is cleared, as the count bounds the loop. Only the lengths are
  // reset; the buffers are kept for reuse.
  for (int i = 0; i < s->sei_count; ++i) s->sei[i].length = 0;
  s->sei_count = 0;

  // Null data is searched as zero bytes, so the walk finds no units and the result is ZV_OK.
  zv_nalu_finder_reset(&s->finder, frame->data, frame->data ? frame->size : 0);
  int result = ZV_OK;
  int count = 0;
  for (int i = zv_nalu_find_next(&s->finder, -1, ZV_NALU_FIND_SIZED); i >= 0;
       i = zv_nalu_find_next(&s->finder, i, ZV_NALU_FIND_SIZED)) {
    const zv_nalu_entry* e = zv_nalu_get(&s->finder, i);
    ++count;
    const uint8_t type = e->header.bytes[0];
    if (list) zv_string_append_format(list, "%s,", h264_nal_type_name(type));
    switch (type) {
      case 1:
      case 5: result = decode_slice(p, s, e, frame); break;
      case 6: result = decode_sei(p, s, e); break;
      case 7: result = decode_sps(p, s, e); break;
      case 8: result = decode_pps(p, s, e); break;
      default: ZV_LOGD("'%s' Skipping NAL unit %d", p->name, type); break;
    }
  }
  ZV_LOGD("'%s' nalu find end, nalu count:%d", p->name, count);
  // Data without a single NAL unit is probably not Annex B, so at most its first 128 bytes are
  // logged for diagnosis.
  if (count == 0 && frame->data) {
    int32_t n = frame->size < 128 ? static_cast<int32_t>(frame->size) : 128;
    zv_string* hex = zv_hex_encode_string(frame->data, n);
    ZV_LOGE("'%s' stream bytes:%s", p->name, hex && hex->data ? hex->data : "");
    zv_string_free(hex);
  }
  if (list) {
    // Drops the trailing comma. The length check protects the opening bracket, so an empty walk
    // logs "[]".
    if (list->length > 1) zv_string_truncate(list, list->length - 1);
    zv_string_append(list, "]");
    ZV_LOGD("'%s' nalus:%s", p->name, list->data);
    zv_string_free(list);
  }
  return result;
}

int h264_open(media_stream_parser* p, void* arg) {
  (void)arg;
  media_stream_parser_state* s = state_of(p);
  int r = stream_parser_init_nalu(p, s);
  if (r < 0) return r;
  // Zeroed memory makes the store start with a null current_sps, the state describe_from_sps
  // checks for.
  s->ps.avc = static_cast<avc_ps_context*>(zv_mallocz(sizeof(avc_ps_context)));
  s->slice.h264 = static_cast<h264_slice_header*>(zv_mallocz(sizeof(h264_slice_header)));
  if (!s->ps.avc || !s->slice.h264) {
    zv_free(s->ps.avc);
    zv_free(s->slice.h264);
    s->ps.avc = nullptr;
    s->slice.h264 = nullptr;
    return ZV_ENOMEM;
  }
  return ZV_OK;
}

int h264_parse(media_stream_parser* p, media_stream_frame* frame) { return do_parse(p, frame); }

void h264_close(media_stream_parser* p) {
  media_stream_parser_state* s = state_of(p);
  stream_parser_release(s);
  // The store's contents are released before the store itself, because avc_ps_uninit still needs
  // it.
  avc_ps_uninit(s->ps.avc);
  zv_free(s->ps.avc);
  zv_free(s->slice.h264);
  s->ps.avc = nullptr;
  s->slice.h264 = nullptr;
}

}  // namespace

// priv_size has to match the type state_of casts p->priv to.
const media_stream_parser_desc h264_stream_parser_desc = {
    .name = "h264 parser",
    .media_kind = 2,
    .fourcc = MEDIA_FOURCC_H264,
    .priv_size = sizeof(media_stream_parser_state),
    .open = h264_open,
    .parse = h264_parse,
    .close = h264_close,
};
