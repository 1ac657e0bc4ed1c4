/*
 * Walks the NAL units of one buffer in order and hands each, by type, to a handler working on the
 * parser's private state. Parameter sets land in the store at ps.hevc and refresh the stream
 * information; slices are decoded against that store, so the sets they use must have come earlier,
 * in this buffer or a previous one. Slice fields go to the frame, and SEI units stay unescaped in
 * slots until the next parse. Parameter sets and slices share one conversion buffer, so its bytes
 * last only until the next of them.
 */
#include "bitstream/hevc_stream_parser.h"

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "base/zv_alloc.h"
#include "base/zv_errors.h"
#include "base/zv_hex.h"
#include "base/zv_log.h"
#include "base/zv_string.h"
#include "bitstream/h2645_util.h"
#include "bitstream/hevc_ps.h"
#include "bitstream/hevc_slice.h"
#include "bitstream/media_stream_parser_state.h"
#include "bitstream/h2645_util_names.h"

namespace {

struct NalName {
  uint32_t type;
  const char* name;
};

// hevc_nal_type_name indexes this table by the type itself, so position i must hold type i without
// gaps, and the bound of 40 must move with the size.
constexpr NalName kNalNames[41] = {
    {0, "TRAIL_N"},      {1, "TRAIL_R"},      {2, "TSA_N"},       {3, "TSA_R"},
    {4, "STSA_N"},       {5, "STSA_R"},       {6, "RADL_N"},      {7, "RADL_R"},
    {8, "RASL_N"},       {9, "RASL_R"},       {10, "VCL_N10"},    {11, "VCL_R11"},
    {12, "VCL_N12"},     {13, "VCL_R13"},     {14, "VCL_N14"},    {15, "VCL_R15"},
    {16, "BLA_W_LP"},    {17, "BLA_W_RADL"},  {18, "BLA_N_LP"},   {19, "IDR_W_RADL"},
    {20, "IDR_N_LP"},    {21, "CRA_NUT"},     {22, "IRAP_VCL22"}, {23, "IRAP_VCL23"},
    {24, "RSV_VCL24"},   {25, "RSV_VCL25"},   {26, "RSV_VCL26"},  {27, "RSV_VCL27"},
    {28, "RSV_VCL28"},   {29, "RSV_VCL29"},   {30, "RSV_VCL30"},  {31, "RSV_VCL31"},
    {32, "VPS"},         {33, "SPS"},         {34, "PPS"},        {35, "AUD"},
    {36, "EOS_NUT"},     {37, "EOB_NUT"},     {38, "FD_NUT"},     {39, "SEI_PREFIX"},
    {40, "SEI_SUFFIX"},
};

enum : uint32_t {
  kNalVps = 32,
  kNalSps = 33,
  kNalPps = 34,
  kNalAud = 35,
  kNalEos = 36,
  kNalEob = 37,
  kNalFd = 38,
  kNalSeiPrefix = 39,
  kNalSeiSuffix = 40,
};

constexpr int kHeaderLen = 2;

// The list of unit names a parse logs at level 5, without allocating.
class NameList {
 public:
  explicit NameList(bool on) : on_(on) {
    if (on_) append("[");
  }
  void add(const char* name) {
    if (!on_) return;
    append(name);
    append(",");
  }
  // Call once, after the last add. "[VPS,SPS," becomes "[VPS,SPS]", the bracket overwriting the
  // comma; with no names the length is 1, nothing is dropped and the result is "[]".
  const char* finish() {
    if (len_ > 1) --len_;  // the final comma
    append("]");
    return buf_;
  }
  bool on() const { return on_; }

 private:
  void append(const char* s) {
    size_t n = std::strlen(s);
    // A piece that does not fit is dropped whole; the extra 1 is room for the terminator, so the
    // text stays terminated.
    if (len_ + n + 1 > sizeof(buf_)) return;
    std::memcpy(buf_ + len_, s, n + 1);
    len_ += n;
  }
  bool on_;
  char buf_[2048] = {0};
  size_t len_ = 0;
};

media_stream_parser_state* state_of(media_stream_parser* p) {
  return static_cast<media_stream_parser_state*>(p->priv);
}

// Shared path of VPS, SPS and PPS: only a unit that differs from the last of its kind is unescaped
// and given to parse. An unchanged one returns ZV_OK and leaves the store as it is; changed is set
// even without a store.
int decode_parameter_set(media_stream_parser* p, zv_nalu_entry* e, h2645_param_set_cache* cache,
                         hevc_ps_parser parse, uint8_t* changed) {
  media_stream_parser_state* st = state_of(p);
  *changed = static_cast<uint8_t>(h2645_param_set_update(e, cache) ? 1 : 0);
  const char* name = hevc_nal_type_name(e->header.bytes[0]);
  if (!st->ps.hevc) return ZV_OK;
  if (!*changed) {
    ZV_LOGD("'%s' %s not changed", p->name, name);
    return ZV_OK;
  }
  int64_t len = nalu_to_rbsp(e, kHeaderLen, &st->rbsp);
  if (len < 1) {
    ZV_LOGE("'%s' extract rbsp failed", p->name);
    return ZV_EDATA;
  }
  bit_reader br;
  bit_reader_init(&br, st->rbsp.data, static_cast<size_t>(len));
  int r = parse(st->ps.hevc, &br);
  if (r < 0) {
    ZV_LOGE("'%s' %s parsed failed", p->name, name);
    return ZV_EFAIL;
  }
  ZV_LOGD("'%s' %s parsed successed", p->name, name);
  return r;
}

// Describes the stream from the store's current SPS, also when the unit was unchanged and not
// parsed again. On failure only the display size, cropping and colour fields are reset; coded
// size, bit depths, profile and frame rate keep their earlier values.
int decode_sps(media_stream_parser* p, zv_nalu_entry* e) {
  media_stream_parser_state* st = state_of(p);
  int r = decode_parameter_set(p, e, &st->last_sps, hevc_decode_nal_sps, &st->sps_changed);
  media_stream_info* info = &p->info;
  const hevc_sps_t* sps = st->ps.hevc ? st->ps.hevc->current_sps : nullptr;
  if (r != 0 || !sps) {
    info->width = info->height = 0;
    info->crop_left = info->crop_top = info->crop_right = info->crop_bottom = 0;
    info->matrix = info->transfer = info->primaries = -1;
    info->range = 0;
    return r;
  }
  // Values for an SPS silent about colour. Range can be coded without a colour description, so it
  // is read separately below: flag 1 gives 2, flag 0 gives 1.
  int32_t matrix = 2, primaries = 2, transfer = 2, range = 1;
  const hevc_vui_t* vui = &sps->vui;
  if (sps->vui_parameters_present_flag && vui->video_signal_type_present_flag) {
    range = vui->video_full_range_flag ? 2 : 1;
    if (vui->colour_description_present_flag) {
      matrix = vui->matrix_coeffs;
      primaries = vui->colour_primaries;
      transfer = vui->transfer_characteristics;
      ZV_LOGI("'%s' matrix %d->%d primaries %d->%d transfer %d->%d", p->name, info->matrix, matrix,
              info->primaries, primaries, info->transfer, transfer);
    }
  }
  info->matrix = matrix;
  info->primaries = primaries;
  info->transfer = transfer;
  info->range = range;
  info->width = static_cast<int32_t>(sps->cropped_width);
  info->height = static_cast<int32_t>(sps->cropped_height);
  info->crop_left = static_cast<int32_t>(sps->crop_left);
  info->crop_top = static_cast<int32_t>(sps->crop_top);
  info->crop_right = static_cast<int32_t>(sps->crop_right);
  info->crop_bottom = static_cast<int32_t>(sps->crop_bottom);
  info->coded_width = static_cast<int32_t>(sps->pic_width_in_luma_samples);
  info->coded_height = static_cast<int32_t>(sps->pic_height_in_luma_samples);
  info->luma_bit_depth = static_cast<uint8_t>(sps->bit_depth);
  info->chroma_bit_depth = static_cast<uint8_t>(sps->bit_depth_chroma);
  info->chroma_format_idc = static_cast<int32_t>(sps->chroma_format_idc);
  info->profile = sps->ptl.general.profile_idc;
  info->level = sps->ptl.general.level_idc;
  // A tick of 0 gives no rate rather than a division by zero.
  if (vui->vui_timing_info_present_flag && vui->vui_num_units_in_tick != 0) {
    // Integer division: 50 over 1 gives 50, and 60000 over 1001 gives 59 with the fraction
    // dropped. Without timing information the earlier rate stays.
    info->framerate_num = static_cast<int32_t>(vui->vui_time_scale / vui->vui_num_units_in_tick);
    info->framerate_den = 1;
  }
  return r;
}

// Turns one slice segment header into frame fields. Each slice overwrites the type, QP and flags
// of the one before, so the last one decoded decides them.
int decode_slice(media_stream_parser* p, zv_nalu_entry* e, media_stream_frame* frame) {
  media_stream_parser_state* st = state_of(p);
  hevc_slice_header_t* sh = st->slice.hevc;
  if (!sh) return ZV_OK;
  // Both fields must be set before the header is parsed. The bitstream carries the temporal id
  // plus one, so a stored 1 becomes 0.
  sh->nal_unit_type = e->header.bytes[0];
  sh->temporal_id = static_cast<int32_t>(e->header.bytes[4]) - 1;
  uint8_t no_rbsp = 0;
  int r = hevc_decode_slice_header_prefix(sh, st->ps.hevc, &st->rbsp, e, &no_rbsp);
  // Tested before r, because a failed conversion and a bad header can both give -3 and only this
  // flag tells them apart.
  if (no_rbsp) {
    ZV_LOGE("'%s' extract rbsp failed", p->name);
    return ZV_EDATA;
  }
  if (r != 0) {
    ZV_LOGE("'%s' hevc decode slice failed %d", p->name, r);
    return r;
  }
  frame->slice_qp = sh->slice_qp;
  uint32_t t = 0;
  uint8_t gpb = 0, ibc = 0;
  const hevc_short_term_rps_t* rps = sh->short_term_rps;
  // The unit type decides first: 19 and 20 are the two IDR kinds, which slice_type alone cannot
  // show.
  if (sh->nal_unit_type == 19 || sh->nal_unit_type == 20) {
    t = MEDIA_FRAME_TYPE_IDR;
  } else if (sh->slice_type == 0) {
    t = MEDIA_FRAME_TYPE_B;
    // Set for a B slice whose short-term set holds no picture later in output order, for example 2
    // negative and 0 positive. A null set gives 0.
    gpb = rps && rps->num_positive_pics == 0 ? 1 : 0;
  } else if (sh->slice_type == 1) {
    t = MEDIA_FRAME_TYPE_P;
    // Needs a set that is present but empty in both directions.
    ibc = rps && rps->num_negative_pics == 0 && rps->num_positive_pics == 0 ? 1 : 0;
  } else {
    t = MEDIA_FRAME_TYPE_I;
  }
  // do_parse clears frame_type, so a non-zero value means an earlier slice of this buffer was
  // decoded. A first slice with ibc set stays P; a second one makes the frame IDR.
  if (frame->frame_type != 0 && t == MEDIA_FRAME_TYPE_P && ibc) t = MEDIA_FRAME_TYPE_IDR;
  frame->frame_type = t;
  frame->gpb = gpb;
  frame->ibc = ibc;
  if (t == MEDIA_FRAME_TYPE_B)
    ZV_LOGD("%s got frame type %s GPB:%d", p->name, frame_type_name(t), gpb);
  else
    ZV_LOGD("%s got frame type %s", p->name, frame_type_name(t));
  return ZV_OK;
}

int decode_sei(media_stream_parser* p, zv_nalu_entry* e) {
  media_stream_parser_state* st = state_of(p);
  // With all eight slots taken, a further unit is logged and dropped with ZV_OK, so it does not
  // fail the access unit.
  if (st->sei_count >= MEDIA_STREAM_PARSER_SEI_SLOTS) {
    ZV_LOGE("'%s' sei rsbp buffer overflow", p->name);
    return ZV_OK;
  }
  int64_t len = nalu_to_rbsp(e, kHeaderLen, &st->sei[st->sei_count]);
  if (len < 1) {
    ZV_LOGE("'%s' extract rbsp failed", p->name);
    return ZV_EDATA;
  }
  // Counted only after a successful conversion, so the slot of a failed unit is used again by the
  // next one.
  st->sei_count++;
  return ZV_OK;
}

int do_parse(media_stream_parser* p, media_stream_frame* frame) {
  media_stream_parser_state* st = state_of(p);
  NameList names(zv_log_level_enabled(ZV_LOG_DEBUG) != 0);
  // The change flags and SEI slots describe a single call, so they are cleared first. Only the
  // slot lengths go to 0; stream_parser_release frees the memory.
  st->vps_changed = st->sps_changed = st->pps_changed = 0;
  frame->frame_type = 0;
  for (int i = 0; i < st->sei_count && i < MEDIA_STREAM_PARSER_SEI_SLOTS; ++i) st->sei[i].length = 0;
  st->sei_count = 0;

  int result = 0;
  int count = 0;
  zv_nalu_finder_reset(&st->finder, frame->data, frame->size);
  for (int i = zv_nalu_find_next(&st->finder, -1, ZV_NALU_FIND_SIZED); i >= 0;
       i = zv_nalu_find_next(&st->finder, i, ZV_NALU_FIND_SIZED)) {
    zv_nalu_entry* e = zv_nalu_get(&st->finder, i);
    if (!e) break;
    // Counted before the layer test, so a buffer holding only enhancement-layer units is not
    // dumped below as one without units.
    ++count;
    uint32_t type = e->header.bytes[0];
    uint32_t layer = e->header.bytes[3];
    ZV_LOGD("'%s' nalu_type=%d nuh_reserved_zero_6bits=%d temporal_id=%d", p->name,
            static_cast<int>(type), static_cast<int>(layer), static_cast<int>(e->header.bytes[4]));
    names.add(hevc_nal_type_name(type));
    // Enhancement layers carry their own parameter sets and slices; only the base
    // layer describes this stream.
    if (layer > 0) {
      ZV_LOGD("'%s' Skipping NAL unit %d of layer %d", p->name, static_cast<int>(type),
              static_cast<int>(layer));
      continue;
    }
    // Slice types without the reserved ranges 10 to 15 and 22 to 31, which end in the log-only
    // branch.
    if (type <= 9 || (type >= 16 && type <= 21)) {
      result = decode_slice(p, e, frame);
    } else if (type == kNalVps) {
      result = decode_parameter_set(p, e, &st->last_vps, hevc_decode_nal_vps, &st->vps_changed);
      if (result == 0 && st->ps.hevc && st->ps.hevc->current_vps)
        p->info.profile = st->ps.hevc->current_vps->ptl.general.profile_idc;
    } else if (type == kNalSps) {
      result = decode_sps(p, e);
    } else if (type == kNalPps) {
      result = decode_parameter_set(p, e, &st->last_pps, hevc_decode_nal_pps, &st->pps_changed);
    } else if (type == kNalSeiPrefix || type == kNalSeiSuffix) {
      result = decode_sei(p, e);
    } else if (type == kNalAud || type == kNalFd) {
      // passed over
    } else if (type == kNalEos || type == kNalEob) {
      // The next picture starts a new coded video sequence: the counter moves on modulo 256, so
      // 255 goes to 0, and the bound returns to its unset value.
      if (st->slice.hevc) {
        st->slice.hevc->seq_counter = static_cast<uint16_t>((st->slice.hevc->seq_counter + 1) % 256);
        st->slice.hevc->rasl_bound = INT_MAX;
      }
    } else {
      ZV_LOGD("'%s' Skipping NAL unit %d", p->name, static_cast<int>(type));
    }
  }
  ZV_LOGD("'%s' nalu find end, nalu count:%d", p->name, count);
  if (count == 0) {
    // At most 128 bytes are dumped, which bounds the log line and keeps the cast to int32_t in
    // range.
    uint64_t n = frame->size < 128 ? frame->size : 128;
    zv_string* hex = zv_hex_encode_string(frame->data, static_cast<int32_t>(n));
    ZV_LOGE("'%s' stream bytes:%s", p->name, hex && hex->data ? hex->data : "");
    zv_string_free(hex);
  }
  if (names.on()) ZV_LOGD("'%s' nalus:%s", p->name, names.finish());
  return result;
}

}  // namespace

const char* hevc_nal_type_name(uint32_t type) { return type <= 40 ? kNalNames[type].name : "UNKNOWN"; }

int hevc_nal_type_valid(uint32_t type) { return type < 41; }

namespace {

int hevc_stream_parser_open(media_stream_parser* parser, void* arg) {
  (void)arg;
  media_stream_parser_state* st = state_of(parser);
  int r = stream_parser_init_nalu(parser, st);
  if (r < 0) return r;
  st->ps.hevc = static_cast<hevc_ps_context*>(zv_mallocz(sizeof(hevc_ps_context)));
  if (!st->ps.hevc) return ZV_ENOMEM;
  // Zeroed because part of this record is carried from slice to slice and needs a defined start.
  st->slice.hevc = static_cast<hevc_slice_header_t*>(zv_mallocz(sizeof(hevc_slice_header_t)));
  if (!st->slice.hevc) return ZV_ENOMEM;
  return ZV_OK;
}

int hevc_stream_parser_parse(media_stream_parser* parser, media_stream_frame* frame) {
  return do_parse(parser, frame);
}

void hevc_stream_parser_close(media_stream_parser* parser) {
  media_stream_parser_state* st = state_of(parser);
  stream_parser_release(st);
  if (st->ps.hevc) {
    hevc_ps_uninit(st->ps.hevc);
    zv_free(st->ps.hevc);
    st->ps.hevc = nullptr;
  }
  if (st->slice.hevc) {
    hevc_slice_header_free(st->slice.hevc);
    st->slice.hevc = nullptr;
  }
}

}  // namespace

const media_stream_parser_desc hevc_stream_parser_desc = {
    .name = "hevc parser",
    .media_kind = 2,
    .fourcc = MEDIA_FOURCC_HEVC,
    .priv_size = sizeof(media_stream_parser_state),
    .open = hevc_stream_parser_open,
    .parse = hevc_stream_parser_parse,
    .close = hevc_stream_parser_close,
};
