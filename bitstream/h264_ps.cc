/*
 * Parses H.264 sequence and picture parameter sets from an RBSP into records, and writes such
 * records back as bits. A context keeps one record per id; a PPS is parsed against the SPS it
 * names, so that SPS must have been decoded before. A new set is parsed into a zeroed record and
 * replaces the stored one only when the whole parse succeeds. The writers walk the same syntax in
 * the same order as the parsers, so a change to one side needs the matching change on the other.
 * Helpers turn a single SPS into a standalone record, escaped bytes or readable text.
 */
#include "bitstream/h264_ps.h"

#include <cstring>

#include "base/zv_alloc.h"
#include "base/zv_errors.h"
#include "base/zv_log.h"
#include "base/zv_string.h"
#include "bitstream/h2645_util_rbsp.h"

namespace {

// Sample aspect ratios indexed by aspect_ratio_idc 0 to 16; idc 2 is 12:11 and idc 0, unspecified,
// is 0:1.
constexpr uint32_t kSarTable[17][2] = {
    {0, 1},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11}, {20, 11}, {32, 11},
    {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1},
};

// Decoded picture buffer size of a level, in macroblocks. level_idc is ten times the level number,
// so 41 is level 4.1.
struct MaxDpbRow {
  uint32_t level_idc;
  uint32_t max_dpb_mbs;
};
// Used by decode_sps_body to bound the reorder depth when the stream does not state it. A level
// without a row falls back to 15.
constexpr MaxDpbRow kMaxDpbMbs[] = {
    {10, 396},    {11, 900},    {12, 2376},   {13, 2376},   {20, 2376},   {21, 4752},
    {22, 8100},   {30, 8100},   {31, 18000},  {32, 20480},  {40, 32768},  {41, 32768},
    {42, 34816},  {50, 110400}, {51, 184320}, {52, 184320},
};

// Profiles whose SPS carries the chroma format, bit depths and scaling matrices.
bool has_chroma_syntax(uint32_t profile_idc) {
  switch (profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83:
    case 86: case 118: case 128: case 138: case 144:
      return true;
    default:
      return false;
  }
}

uint32_t u(bit_reader* br, int n) { return bit_read_bits(br, n); }

// Each entry is coded as a difference from the one before, modulo 256. Once next becomes 0 no more
// bits are read and the remaining entries repeat the last value, so a stored entry is never 0.
void read_scaling_list(bit_reader* br, uint8_t* list, int size, uint8_t* use_default) {
  uint32_t last = 8;
  uint32_t next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      int32_t delta = bit_read_se(br);
      // The sum is made in 64 bits so that an extreme delta cannot overflow. A first delta of -8
      // gives (8 - 8 + 256) & 0xFF = 0, which selects the default matrix and leaves the list
      // filled with 8.
      next = static_cast<uint32_t>((static_cast<int64_t>(last) + delta + 256) & 0xFF);
      if (j == 0 && next == 0) *use_default = 1;
    }
    list[j] = static_cast<uint8_t>(next == 0 ? last : next);
    last = list[j];
  }
}

void write_scaling_list(bit_reader* bw, const uint8_t* list, int size, uint8_t use_default) {
  // A single -8 is the code that read_scaling_list turns back into use_default.
  if (use_default) {
    bit_write_se(bw, -8);
    return;
  }
  int last = 8;
  for (int j = 0; j < size; ++j) {
    // The difference is wrapped into -128..127: going from 10 to 250 writes -16, and the reader
    // gets (10 - 16 + 256) & 0xFF = 250. Every entry is written, so a list that was cut short in
    // the source comes out longer but with the same values.
    bit_write_se(bw, static_cast<int8_t>(static_cast<uint8_t>(list[j] - last)));
    last = list[j];
  }
}

// present[] holds count flags: the first six select 4x4 lists, the rest 8x8 lists.
void read_scaling_matrices(bit_reader* br, int count, uint8_t* present, uint8_t (*l4)[16],
                           uint8_t* d4, uint8_t (*l8)[64], uint8_t* d8) {
  for (int i = 0; i < count; ++i) {
    present[i] = static_cast<uint8_t>(u(br, 1));
    // An absent list keeps the zeros of the fresh record; the flag in present[] tells it from a
    // list that was sent.
    if (!present[i]) continue;
    if (i < 6)
      read_scaling_list(br, l4[i], 16, &d4[i]);
    else
      read_scaling_list(br, l8[i - 6], 64, &d8[i - 6]);
  }
}

// count must equal the one used for reading, otherwise every field after the matrices shifts.
void write_scaling_matrices(bit_reader* bw, int count, const uint8_t* present,
                            const uint8_t (*l4)[16], const uint8_t* d4, const uint8_t (*l8)[64],
                            const uint8_t* d8) {
  for (int i = 0; i < count; ++i) {
    bit_write_bits(bw, 1, present[i]);
    if (!present[i]) continue;
    if (i < 6)
      write_scaling_list(bw, l4[i], 16, d4[i]);
    else
      write_scaling_list(bw, l8[i - 6], 64, d8[i - 6]);
  }
}

// Consumes the stop bit and the rest of its byte; every remaining whole byte is kept as
// trailing bits (count, and the first 64 of them).
void read_trailing_bits(bit_reader* br, int32_t* count, uint8_t* store) {
  bit_read_bit(br);
  bit_reader_align(br);
  // The cursor is on a byte boundary here, so left is a multiple of 8.
  int64_t left = bit_reader_bits_available(br);
  *count = static_cast<int32_t>(left);
  uint64_t kept = 0;
  int64_t pos = 0;
  while (left > 0) {
    int n = left < 32 ? static_cast<int>(left) : 32;
    uint32_t v = bit_read_bits(br, n);
    for (int b = n - 1; b >= 0; --b, ++pos) {
      // Bit 0 of the trailing data goes to the top bit of kept. Bits from position 64 on are
      // counted but not stored.
      if (pos < 64 && ((v >> b) & 1u)) kept |= uint64_t{1} << (63 - pos);
    }
    left -= n;
  }
  // The top byte goes first: trailing bytes 80 01 give a count of 16 and store[0] = 0x80, store[1]
  // = 0x01.
  for (int i = 0; i < 8; ++i) store[i] = static_cast<uint8_t>(kept >> (56 - 8 * i));
}

void write_trailing_bits(bit_reader* bw, int32_t count, const uint8_t* store) {
  // Stop bit, then zeros up to the byte boundary. The test against end is needed because a write
  // into a full buffer is dropped and could not bring the cursor any further.
  bit_write_bit(bw, 1);
  while (bw->bits_left != 8 && bw->cur < bw->end) bit_write_bit(bw, 0);
  for (int32_t pos = 0; pos < count; ++pos) {
    // Positions beyond the 64 stored bits are written as 0, which keeps the length but not the
    // content.
    uint32_t bit = pos < 64 ? (store[pos / 8] >> (7 - pos % 8)) & 1u : 0;
    bit_write_bit(bw, bit);
  }
}

// True while the read position lies before the last 1 bit of the RBSP (the stop bit);
// trailing zero bytes are ignored.
bool more_rbsp_data(const bit_reader* br) {
  const uint8_t* last = br->end;
  while (last > br->start && last[-1] == 0) --last;
  // Nothing but zeros means there is no stop bit and so no more data. It also makes sure the loop
  // below meets a 1 bit.
  if (last == br->start) return false;
  uint8_t b = last[-1];
  int lowest = 0;
  while (!((b >> lowest) & 1)) ++lowest;
  // Position of the stop bit counted from start. If the only byte is 0x90, its lowest set bit is
  // bit 4, so the stop bit is at position 3 and positions 0 to 2 still count as data.
  int64_t stop_bit = 8 * (last - 1 - br->start) + (7 - lowest);
  return bit_reader_position(br) < stop_bit;
}

// One set of fields serves both the NAL and the VCL parameters, so when both are present the
// record ends up with the VCL values, which are parsed second.
int decode_hrd_parameters(bit_reader* br, sps_t* sps) {
  uint32_t cpb_count = bit_read_ue(br) + 1;
  // The count bounds the writes into the per-CPB arrays below. Zero can arise when the ue(v) value
  // is 0xFFFFFFFF and the + 1 wraps.
  if (cpb_count > H264_MAX_CPB_COUNT || cpb_count == 0) {
    ZV_LOGE("cpb_count %d invalid", static_cast<int>(cpb_count));
    return ZV_EDATA;
  }
  sps->cpb_cnt_minus1 = cpb_count - 1;
  sps->bit_rate_scale = u(br, 4);
  sps->cpb_size_scale = u(br, 4);
  for (uint32_t i = 0; i < cpb_count; ++i) {
    sps->bit_rate_value_minus1[i] = bit_read_ue(br);
    sps->cpb_size_value_minus1[i] = bit_read_ue(br);
    sps->cbr_flag[i] = u(br, 1);
  }
  sps->initial_cpb_removal_delay_length_minus1 = u(br, 5);
  sps->cpb_removal_delay_length_minus1 = u(br, 5);
  sps->dpb_output_delay_length_minus1 = u(br, 5);
  sps->time_offset_length = u(br, 5);
  // The fields without minus1 are ready-to-use lengths in bits; a coded 23 means 24 bits. The
  // writer uses the minus1 forms.
  sps->cpb_cnt = cpb_count;
  sps->initial_cpb_removal_delay_length = sps->initial_cpb_removal_delay_length_minus1 + 1;
  sps->cpb_removal_delay_length = sps->cpb_removal_delay_length_minus1 + 1;
  sps->dpb_output_delay_length = sps->dpb_output_delay_length_minus1 + 1;
  return ZV_OK;
}

// Fields whose presence flag is 0 keep what avc_decode_nal_sps put there before the parse. A
// negative return makes the caller discard the whole SPS.
int decode_vui_parameters(bit_reader* br, sps_t* sps) {
  sps->aspect_ratio_info_present_flag = u(br, 1);
  if (sps->aspect_ratio_info_present_flag) {
    sps->aspect_ratio_idc = u(br, 8);
    // 255 means that the ratio is sent explicitly. Values from 17 to 254 have no table row and are
    // refused, which also keeps the index inside kSarTable.
    if (sps->aspect_ratio_idc == 255) {
      sps->sar_num = u(br, 16);
      sps->sar_den = u(br, 16);
    } else if (sps->aspect_ratio_idc < 17) {
      sps->sar_num = kSarTable[sps->aspect_ratio_idc][0];
      sps->sar_den = kSarTable[sps->aspect_ratio_idc][1];
    } else {
      ZV_LOGE("illegal aspect ratio");
      return ZV_EDATA;
    }
  }
  sps->overscan_info_present_flag = u(br, 1);
  if (sps->overscan_info_present_flag) sps->overscan_appropriate_flag = u(br, 1);
  sps->video_signal_type_present_flag = u(br, 1);
  if (sps->video_signal_type_present_flag) {
    sps->video_format = u(br, 3);
    sps->video_full_range_flag = static_cast<int32_t>(u(br, 1));
    sps->colour_description_present_flag = u(br, 1);
    if (sps->colour_description_present_flag) {
      sps->colour_primaries = u(br, 8);
      sps->transfer_characteristics = u(br, 8);
      sps->matrix_coefficients = u(br, 8);
    }
  }
  sps->chroma_loc_info_present_flag = u(br, 1);
  if (sps->chroma_loc_info_present_flag) {
    sps->chroma_sample_loc_type_top_field = bit_read_ue(br);
    sps->chroma_sample_loc_type_bottom_field = bit_read_ue(br);
    // Shifted by one, so 0 is left to mean that no location was sent.
    sps->chroma_location = sps->chroma_sample_loc_type_top_field + 1;
    ZV_LOGI("chroma_sample_location:%d", static_cast<int>(sps->chroma_location));
  }
  // Too few bits for the rest of the VUI is accepted: the remaining flags stay 0 and the SPS is
  // kept.
  if (bit_reader_bits_available(br) < 10) {
    ZV_LOGW("Truncated VUI");
    return ZV_OK;
  }
  sps->timing_info_present_flag = u(br, 1);
  if (sps->timing_info_present_flag) {
    sps->num_units_in_tick = u(br, 32);
    sps->time_scale = u(br, 32);
    // Zero in either field would make the frame rate a division by zero or meaningless, so the
    // timing is marked absent. Parsing goes on, because the bits that follow still have to be read
    // in step.
    if (!sps->num_units_in_tick || !sps->time_scale) {
      ZV_LOGE("time_scale/num_units_in_tick invalid or unsupported (%u/%u)", sps->time_scale,
              sps->num_units_in_tick);
      sps->timing_info_present_flag = 0;
    }
    sps->fixed_frame_rate_flag = u(br, 1);
  }
  sps->nal_hrd_parameters_present_flag = u(br, 1);
  if (sps->nal_hrd_parameters_present_flag && decode_hrd_parameters(br, sps) < 0)
    return ZV_EDATA;
  sps->vcl_hrd_parameters_present_flag = u(br, 1);
  if (sps->vcl_hrd_parameters_present_flag && decode_hrd_parameters(br, sps) < 0)
    return ZV_EDATA;
  // This flag is in the stream only if at least one of the two HRD blocks is.
  if (sps->nal_hrd_parameters_present_flag || sps->vcl_hrd_parameters_present_flag)
    sps->low_delay_hrd_flag = u(br, 1);
  sps->pic_struct_present_flag = u(br, 1);
  // A VUI that ends here is accepted too. bitstream_restriction_flag stays 0, and decode_sps_body
  // then derives the reorder depth from the level.
  if (bit_reader_at_end(br)) return ZV_OK;
  sps->bitstream_restriction_flag = u(br, 1);
  if (sps->bitstream_restriction_flag) {
    sps->motion_vectors_over_pic_boundaries_flag = u(br, 1);
    sps->max_bytes_per_pic_denom = bit_read_ue(br);
    sps->max_bits_per_mb_denom = bit_read_ue(br);
    sps->log2_max_mv_length_horizontal = bit_read_ue(br);
    sps->log2_max_mv_length_vertical = bit_read_ue(br);
    sps->max_num_reorder_frames = bit_read_ue(br);
    sps->max_dec_frame_buffering = bit_read_ue(br);
    if (sps->max_num_reorder_frames > 16) {
      ZV_LOGE("Clipping illegal num_reorder_frames %d",
              static_cast<int>(sps->max_num_reorder_frames));
      sps->max_num_reorder_frames = 16;
      return ZV_EDATA;
    }
  }
  return ZV_OK;
}

// Everything after seq_parameter_set_id; the record is freed by the caller on failure.
int decode_sps_body(bit_reader* br, sps_t* sps) {
  // For other profiles these fields are not in the stream; reading them anyway would misplace
  // everything behind them.
  if (has_chroma_syntax(sps->profile_idc)) {
    sps->chroma_format_idc = bit_read_ue(br);
    if (sps->chroma_format_idc > 3) {
      ZV_LOGW("chroma_format_idc %u", sps->chroma_format_idc);
      return ZV_EDATA;
    }
    // separate_colour_plane_flag is coded for 4:4:4 only.
    if (sps->chroma_format_idc == 3) {
      sps->separate_colour_plane_flag = u(br, 1);
      if (sps->separate_colour_plane_flag) {
        ZV_LOGE("separate color planes are not supported");
        return ZV_EDATA;
      }
    }
    sps->bit_depth_luma_minus8 = bit_read_ue(br);
    sps->bit_depth_chroma_minus8 = bit_read_ue(br);
    if (sps->bit_depth_luma_minus8 != sps->bit_depth_chroma_minus8) {
      ZV_LOGW("Different chroma and luma bit depth");
      return ZV_EDATA;
    }
    // Widened before adding 8, so that a huge ue(v) value cannot wrap round into the accepted
    // range 8 to 14.
    int64_t luma = int64_t{sps->bit_depth_luma_minus8} + 8;
    int64_t chroma = int64_t{sps->bit_depth_chroma_minus8} + 8;
    if (luma < 8 || luma > 14 || chroma < 8 || chroma > 14) {
      ZV_LOGE("illegal bit depth value (%d, %d)", static_cast<int>(luma),
              static_cast<int>(chroma));
      return ZV_EDATA;
    }
    sps->qpprime_y_zero_transform_bypass_flag = u(br, 1);
    sps->seq_scaling_matrix_present_flag = u(br, 1);
    if (sps->seq_scaling_matrix_present_flag) {
      // Six 4x4 lists, then two 8x8 lists, or six of them for 4:4:4.
      read_scaling_matrices(br, sps->chroma_format_idc != 3 ? 8 : 12,
                            sps->seq_scaling_list_present_flag, sps->scaling_list_4x4,
                            sps->use_default_scaling_matrix_4x4_flag, sps->scaling_list_8x8,
                            sps->use_default_scaling_matrix_8x8_flag);
    }
  } else {
    // Profiles without the chroma syntax are 4:2:0; their bit depths come out as 8 below because
    // the minus8 fields are still 0.
    sps->chroma_format_idc = 1;
  }
  sps->bit_depth_luma = sps->bit_depth_luma_minus8 + 8;
  sps->bit_depth_chroma = sps->bit_depth_chroma_minus8 + 8;

  sps->log2_max_frame_num_minus4 = bit_read_ue(br);
  // The accepted range makes log2_max_frame_num 4 to 16, which is also the number of bits
  // frame_num takes in a slice header.
  if (sps->log2_max_frame_num_minus4 > 12) {
    ZV_LOGE("log2_max_frame_num_minus4 out of range (0-12) %d",
            static_cast<int>(sps->log2_max_frame_num_minus4));
    return ZV_EDATA;
  }
  sps->log2_max_frame_num = sps->log2_max_frame_num_minus4 + 4;
  sps->pic_order_cnt_type = bit_read_ue(br);
  // Type 0 sends the low bits of the picture order count, type 1 a cycle of offsets, and type 2
  // needs no further fields.
  if (sps->pic_order_cnt_type == 0) {
    sps->log2_max_pic_order_cnt_lsb_minus4 = bit_read_ue(br);
    if (sps->log2_max_pic_order_cnt_lsb_minus4 > 12) {
      ZV_LOGE("log2_max_pic_order_cnt_lsb_minus4 (%d) is out of range",
              static_cast<int>(sps->log2_max_pic_order_cnt_lsb_minus4));
      return ZV_EDATA;
    }
    sps->log2_max_pic_order_cnt_lsb = sps->log2_max_pic_order_cnt_lsb_minus4 + 4;
  } else if (sps->pic_order_cnt_type == 1) {
    sps->delta_pic_order_always_zero_flag = u(br, 1);
    sps->offset_for_non_ref_pic = bit_read_se(br);
    sps->offset_for_top_to_bottom_field = bit_read_se(br);
    sps->num_ref_frames_in_pic_order_cnt_cycle = bit_read_ue(br);
    // Checked before the loop, as the count drives the writes into offset_for_ref_frame.
    if (sps->num_ref_frames_in_pic_order_cnt_cycle > 255) {
      ZV_LOGE("num_ref_frames_in_pic_order_cnt_cycle overflow %d",
              static_cast<int>(sps->num_ref_frames_in_pic_order_cnt_cycle));
      return ZV_EDATA;
    }
    for (uint32_t i = 0; i < sps->num_ref_frames_in_pic_order_cnt_cycle; ++i)
      sps->offset_for_ref_frame[i] = bit_read_se(br);
  } else if (sps->pic_order_cnt_type != 2) {
    ZV_LOGE("illegal POC type %d", static_cast<int>(sps->pic_order_cnt_type));
    return ZV_EDATA;
  }
  sps->max_num_ref_frames = bit_read_ue(br);
  if (sps->max_num_ref_frames > 16) {
    ZV_LOGE("too many reference frames %d", static_cast<int>(sps->max_num_ref_frames));
    return ZV_EDATA;
  }
  sps->gaps_in_frame_num_value_allowed_flag = u(br, 1);
  sps->pic_width_in_mbs_minus1 = bit_read_ue(br);
  sps->pic_height_in_map_units_minus1 = bit_read_ue(br);
  sps->frame_mbs_only_flag = u(br, 1);
  uint32_t map_height = sps->pic_height_in_map_units_minus1 + 1;
  if (map_height >= 0x3FFFFFFFu && map_height <= 0x7FFFFFFFu) {
    ZV_LOGE("height overflow");
    return ZV_EDATA;
  }
  sps->mb_width = sps->pic_width_in_mbs_minus1 + 1;
  // A map unit covers two macroblock rows when field coding is possible. With 34 map units and
  // frame_mbs_only_flag 0 the frame has 68 rows, or 1088 lines.
  sps->mb_height = map_height * (2 - sps->frame_mbs_only_flag);
  // The picture must also be one a frame buffer can hold: 16 x mb in both directions, with
  // the decoder's usual margin, within INT_MAX / 8 samples.
  uint64_t w = 16 * uint64_t{sps->mb_width};
  uint64_t h = 16 * uint64_t{sps->mb_height};
  // The limit is 0x7FFFFFFF / 8 = 268435455. 1920x1088 gives 2048 * 1216 = 2490368 and passes,
  // while 16384x16384 gives 16512 * 16512 = 272646144 and is refused. A width field of 0xFFFFFFFF
  // wraps to mb_width 0 and is caught as well.
  if (sps->mb_width >= 0x7FFFFFFu || sps->mb_height >= 0x7FFFFFFu || sps->mb_width == 0 ||
      sps->mb_height == 0 || (w + 128) * (h + 128) >= 0x7FFFFFFFu / 8) {
    ZV_LOGE("mb_width/height overflow");
    return ZV_EDATA;
  }
  // Coded only when the stream may contain field macroblocks; otherwise it stays 0.
  if (!sps->frame_mbs_only_flag) sps->mb_adaptive_frame_field_flag = u(br, 1);
  if (sps->mb_adaptive_frame_field_flag)
    ZV_LOGE("MBAFF support not included; enable it at compile-time");
  sps->direct_8x8_inference_flag = u(br, 1);
  sps->frame_cropping_flag = u(br, 1);
  if (sps->frame_cropping_flag) {
    sps->frame_crop_left_offset = bit_read_ue(br);
    sps->frame_crop_right_offset = bit_read_ue(br);
    sps->frame_crop_top_offset = bit_read_ue(br);
    sps->frame_crop_bottom_offset = bit_read_ue(br);
    // Crop offsets are coded in chroma sample steps. With 4:2:0 a step is 2 samples each way, and
    // the vertical step doubles again when frame_mbs_only_flag is 0. Monochrome and 4:4:4 use
    // single samples.
    uint32_t hunit = (sps->chroma_format_idc == 1 || sps->chroma_format_idc == 2) ? 2 : 1;
    uint32_t vunit = (2 - sps->frame_mbs_only_flag) * (sps->chroma_format_idc == 1 ? 2 : 1);
    uint64_t l = sps->frame_crop_left_offset, r = sps->frame_crop_right_offset;
    uint64_t t = sps->frame_crop_top_offset, b = sps->frame_crop_bottom_offset;
    // The single offsets are limited first so that the scaled values stay within 0x1FFFFFFF. The
    // sums must then be smaller than the picture, so at least one column and one row remain.
    if (l > 0x1FFFFFFFu / hunit || r > 0x1FFFFFFFu / hunit || t > 0x1FFFFFFFu / vunit ||
        b > 0x1FFFFFFFu / vunit || (l + r) * hunit >= w || (t + b) * vunit >= h) {
      ZV_LOGE("crop values invalid %d %d %d %d / %d %d", static_cast<int>(l),
              static_cast<int>(r), static_cast<int>(t), static_cast<int>(b),
              static_cast<int>(w), static_cast<int>(h));
      return ZV_EDATA;
    }
    // crop_* are in luma samples, while the frame_crop_* fields keep the coded units for the
    // writer.
    sps->crop_left = static_cast<uint32_t>(l * hunit);
    sps->crop_right = static_cast<uint32_t>(r * hunit);
    sps->crop_top = static_cast<uint32_t>(t * vunit);
    sps->crop_bottom = static_cast<uint32_t>(b * vunit);
  }
  // Progressive 4:2:0 with 68 macroblock rows and a bottom offset of 4 gives 1088 - 4 * 2 = 1080
  // lines.
  sps->width = static_cast<uint32_t>(w) - sps->crop_left - sps->crop_right;
  sps->height = static_cast<uint32_t>(h) - sps->crop_top - sps->crop_bottom;
  sps->vui_parameters_present_flag = u(br, 1);
  if (sps->vui_parameters_present_flag && decode_vui_parameters(br, sps) < 0) return ZV_EDATA;

  // Whatever follows the stop bit's byte is kept, so that avc_write_sps can put it back.
  read_trailing_bits(br, &sps->trailing_bits_count, sps->trailing_bits);
  if (sps->trailing_bits_count > 0) {
    uint64_t le = 0;
    // Packs the stored bytes with store index 0 lowest, for the log line alone.
    for (int i = 7; i >= 0; --i) le = (le << 8) | sps->trailing_bits[i];
    ZV_LOGW("bits left %u val %llX", static_cast<unsigned>(sps->trailing_bits_count),
            static_cast<unsigned long long>(le));
  }

  // Without a stated reorder depth, assume as many frames as the level's picture buffer holds, at
  // most 15. With no reference frames the depth stays 0. The writer does not emit this derived
  // value, because bitstream_restriction_flag is 0.
  if (!sps->bitstream_restriction_flag && sps->max_num_ref_frames) {
    sps->max_num_reorder_frames = 15;
    uint64_t mbs = uint64_t{sps->mb_width} * sps->mb_height;
    for (const MaxDpbRow& row : kMaxDpbMbs) {
      if (row.level_idc != sps->level_idc || mbs == 0) continue;
      // Level 4.0 at 1920x1088 has 120 * 68 = 8160 macroblocks, and 32768 / 8160 gives a depth of
      // 4.
      uint64_t depth = row.max_dpb_mbs / mbs;
      sps->max_num_reorder_frames = static_cast<uint32_t>(depth < 15 ? depth : 15);
    }
  }
  // Keeps the ratio usable as a divisor; an SPS without aspect ratio data ends up with 0:1, the
  // same as idc 0.
  if (sps->sar_den == 0) sps->sar_den = 1;
  return ZV_OK;
}

// Length of the whole buffer from its start, wherever the cursor stands.
uint32_t raw_length_of(const bit_reader* br) {
  return static_cast<uint32_t>(br->end - br->start);
}

}  // namespace

// Expects the cursor on profile_idc, behind the NAL header, and emulation prevention already
// removed. On failure the record stored under this id and current_sps are left as they were.
int avc_decode_nal_sps(avc_ps_context* ps, bit_reader* br) {
  if (!ps || !br || !br->start) return ZV_EINVAL;
  uint32_t profile_idc = u(br, 8);
  uint8_t flags[6];
  for (uint8_t& f : flags) f = static_cast<uint8_t>(u(br, 1));
  uint32_t reserved = u(br, 2);
  uint32_t level_idc = u(br, 8);
  uint32_t id = bit_read_ue(br);
  // The id indexes ps->sps, so it is checked before any lookup.
  if (id >= H264_MAX_SPS_COUNT) {
    ZV_LOGE("sps_id %u out of range", id);
    return ZV_EDATA;
  }
  uint32_t raw_length = raw_length_of(br);
  // Limits the copy below to H264_PS_RAW_MAX bytes.
  if (raw_length > H264_PS_RAW_MAX) {
    ZV_LOGD("Truncating likely oversized sps_t");
    raw_length = H264_PS_RAW_MAX;
  }
  const sps_t* old = ps->sps[id];
  // Repeated parameter sets are common in streams. Returning here keeps the stored record, and
  // with it pointers handed out by avc_ps_get_sps; current_sps is not switched to this id.
  if (old && old->raw_length == raw_length && std::memcmp(old->raw, br->start, raw_length) == 0) {
    ZV_LOGD("sps not changed");
    return ZV_OK;
  }
  // Zeroed memory matters: fields that the syntax skips must read as 0.
  auto* sps = static_cast<sps_t*>(zv_mallocz(sizeof(sps_t)));
  if (!sps) return ZV_ENOMEM;
  std::memcpy(sps->raw, br->start, raw_length);
  sps->raw_length = raw_length;
  sps->profile_idc = profile_idc;
  for (int i = 0; i < 6; ++i) {
    sps->constraint_set_flag[i] = flags[i];
    // Flag i becomes bit i, so the mask 7 in decode_pps_body covers flags 0 to 2.
    sps->constraint_set_flags |= uint32_t{flags[i]} << i;
  }
  sps->reserved_zero_2bits = reserved;
  sps->level_idc = level_idc;
  sps->seq_parameter_set_id = id;
  // Values for fields that may be absent from the stream: -1 marks an unknown range, and 2 is the
  // standard's code for unspecified matrix coefficients.
  sps->video_full_range_flag = -1;
  sps->matrix_coefficients = 2;
  sps->time_offset_length = 24;
  if (decode_sps_body(br, sps) < 0) {
    zv_free(sps);
    return ZV_EDATA;
  }
  if (ps->current_sps == ps->sps[id]) ps->current_sps = nullptr;
  // The old record is freed, so a pointer obtained earlier for this id is no longer usable once a
  // changed SPS has arrived.
  zv_free(ps->sps[id]);
  ps->sps[id] = sps;
  ps->current_sps = sps;
  return ZV_OK;
}

namespace {

// The slice group map is a separate block owned by the PPS and has to go with it.
void free_pps(pps_t* pps) {
  if (!pps) return;
  zv_free(pps->slice_group_id);
  zv_free(pps);
}

// Bits needed to number v values: 1 gives 0, 3 gives 2, 8 gives 3. The shift is 64 bits wide so
// that the loop also ends for v above 2^31.
uint32_t ceil_log2(uint32_t v) {
  uint32_t n = 0;
  while ((uint64_t{1} << n) < v) ++n;
  return n;
}

// Fills pps with the help of its SPS, which supplies picture size, chroma format, bit depth and
// profile. On failure the caller frees pps, including a slice group map allocated here.
int decode_pps_body(bit_reader* br, avc_ps_context* ps, pps_t* pps) {
  pps->seq_parameter_set_id = bit_read_ue(br);
  // The id comes from the stream, so it is range-checked before it indexes the table; an SPS that
  // was never received is refused in the same way.
  const sps_t* sps = pps->seq_parameter_set_id < H264_MAX_SPS_COUNT
                         ? ps->sps[pps->seq_parameter_set_id]
                         : nullptr;
  if (!sps) {
    ZV_LOGE("sps_id %u out of range", pps->seq_parameter_set_id);
    return ZV_EDATA;
  }
  if (sps->bit_depth_luma == 11 || sps->bit_depth_luma == 13) {
    ZV_LOGW("Unimplemented luma bit depth=%d", static_cast<int>(sps->bit_depth_luma));
    return ZV_EDATA;
  }
  pps->entropy_coding_mode_flag = u(br, 1);
  pps->bottom_field_pic_order_in_frame_present_flag = u(br, 1);
  pps->num_slice_groups_minus1 = bit_read_ue(br);
  // Computed in 64 bits because both factors come from 32-bit fields.
  const uint64_t map_units =
      uint64_t{sps->mb_width} * (uint64_t{sps->pic_height_in_map_units_minus1} + 1);
  if (pps->num_slice_groups_minus1 > 0) {
    pps->slice_group_map_type = bit_read_ue(br);
    ZV_LOGE("FMO not supported");
    // The group count drives the writes into the arrays below. The message above does not end the
    // parse: slice groups are still read so that the later fields are found.
    if (pps->num_slice_groups_minus1 >= H264_MAX_SLICE_GROUPS) {
      ZV_LOGE("num_slice_groups %u out of range", pps->num_slice_groups_minus1 + 1);
      return ZV_EDATA;
    }
    switch (pps->slice_group_map_type) {
      case 0:
        for (uint32_t i = 0; i <= pps->num_slice_groups_minus1; ++i)
          pps->run_length_minus1[i] = bit_read_ue(br);
        break;
      case 2:
        // One rectangle fewer than there are groups, as the last group takes what the rectangles
        // leave.
        for (uint32_t i = 0; i < pps->num_slice_groups_minus1; ++i) {
          pps->top_left[i] = bit_read_ue(br);
          pps->bottom_right[i] = bit_read_ue(br);
        }
        break;
      case 3: case 4: case 5:
        pps->slice_group_change_direction_flag = u(br, 1);
        pps->slice_group_change_rate_minus1 = bit_read_ue(br);
        // The slice header divides the picture size by this rate.
        if (pps->slice_group_change_rate_minus1 >= map_units) {
          ZV_LOGE("slice_group_change_rate %u out of range",
                  pps->slice_group_change_rate_minus1 + 1);
          return ZV_EDATA;
        }
        break;
      case 6: {
        pps->pic_size_in_map_units_minus1 = bit_read_ue(br);
        // One id per map unit of the referenced SPS: the array is sized from the picture,
        // never from the stream's count alone.
        if (uint64_t{pps->pic_size_in_map_units_minus1} + 1 != map_units) {
          ZV_LOGE("pic_size_in_map_units %llu differs from the sps (%llu)",
                  static_cast<unsigned long long>(pps->pic_size_in_map_units_minus1) + 1,
                  static_cast<unsigned long long>(map_units));
          return ZV_EDATA;
        }
        // Three groups need 2 bits per id, and eight need 3.
        pps->slice_group_id_bits = ceil_log2(pps->num_slice_groups_minus1 + 1);
        // One slot more than there are map units, for the -1 that ends the list.
        const uint64_t n = map_units + 1;
        pps->slice_group_id = static_cast<int32_t*>(zv_malloc(static_cast<size_t>(n) * 4));
        if (!pps->slice_group_id) return ZV_ENOMEM;
        for (uint64_t i = 0; i < map_units; ++i)
          pps->slice_group_id[i] = static_cast<int32_t>(u(br, pps->slice_group_id_bits));
        pps->slice_group_id[map_units] = -1;
        break;
      }
      // Type 1 has no extra fields.
      default:
        break;
    }
  }
  pps->num_ref_idx_l0_default_active_minus1 = bit_read_ue(br);
  pps->num_ref_idx_l1_default_active_minus1 = bit_read_ue(br);
  // The coded value is one less than the count, so up to 32 references are accepted per list.
  if (pps->num_ref_idx_l0_default_active_minus1 > 31 ||
      pps->num_ref_idx_l1_default_active_minus1 > 31) {
    ZV_LOGE("reference overflow (pps)");
    return ZV_EDATA;
  }
  pps->weighted_pred_flag = u(br, 1);
  pps->weighted_bipred_idc = u(br, 2);
  pps->pic_init_qp_minus26 = bit_read_se(br);
  pps->pic_init_qs_minus26 = bit_read_se(br);
  pps->chroma_qp_index_offset = bit_read_se(br);
  if (pps->chroma_qp_index_offset < -12 || pps->chroma_qp_index_offset > 12) return ZV_EDATA;
  pps->deblocking_filter_control_present_flag = u(br, 1);
  pps->constrained_intra_pred_flag = u(br, 1);
  pps->redundant_pic_cnt_present_flag = u(br, 1);

  // Baseline, Main and Extended (66, 77, 88) with any of constraint flags 0 to 2 set do not have
  // the optional tail, so bits that look like one are not parsed as such.
  const bool constrained_profile =
      (sps->profile_idc == 66 || sps->profile_idc == 77 || sps->profile_idc == 88) &&
      (sps->constraint_set_flags & 7);
  if (!bit_reader_at_end(br) && more_rbsp_data(br) && !constrained_profile) {
    // Remembered so that avc_write_pps writes the tail exactly when it was read.
    pps->more_data = 1;
    pps->transform_8x8_mode_flag = u(br, 1);
    pps->pic_scaling_matrix_present_flag = u(br, 1);
    if (pps->pic_scaling_matrix_present_flag) {
      // With the 8x8 transform there are 6 + 2 = 8 lists, or 6 + 6 = 12 for 4:4:4; without it
      // there are 6.
      int count = 6 + (pps->transform_8x8_mode_flag ? (sps->chroma_format_idc == 3 ? 6 : 2) : 0);
      // The writer has no SPS at hand to work this out again.
      pps->scaling_list_count = static_cast<uint32_t>(count);
      read_scaling_matrices(br, count, pps->pic_scaling_list_present_flag,
                            pps->scaling_list_4x4, pps->use_default_scaling_matrix_4x4_flag,
                            pps->scaling_list_8x8, pps->use_default_scaling_matrix_8x8_flag);
    }
    pps->second_chroma_qp_index_offset = bit_read_se(br);
    if (pps->second_chroma_qp_index_offset < -12 || pps->second_chroma_qp_index_offset > 12)
      return ZV_EDATA;
  } else {
    // Without the tail, Cr uses the same offset as Cb.
    pps->second_chroma_qp_index_offset = pps->chroma_qp_index_offset;
  }
  read_trailing_bits(br, &pps->trailing_bits_count, pps->trailing_bits);

  pps->slice_group_count = pps->num_slice_groups_minus1 + 1;
  pps->ref_count[0] = pps->num_ref_idx_l0_default_active_minus1 + 1;
  pps->ref_count[1] = pps->num_ref_idx_l1_default_active_minus1 + 1;
  // Wrapping arithmetic: the slice header rejects a QP out of range, whatever these hold.
  const uint32_t offset = 6 * sps->bit_depth_luma_minus8;
  // Each bit of depth above 8 adds 6 to the QP range: for 10-bit video with pic_init_qp_minus26 of
  // 0 the result is 26 + 0 + 12 = 38.
  pps->init_qp = static_cast<int32_t>(26u + static_cast<uint32_t>(pps->pic_init_qp_minus26) + offset);
  pps->init_qs = static_cast<int32_t>(26u + static_cast<uint32_t>(pps->pic_init_qs_minus26) + offset);
  // Set when the two chroma planes need different QP values.
  pps->chroma_qp_diff = pps->second_chroma_qp_index_offset != pps->chroma_qp_index_offset;
  return ZV_OK;
}

}  // namespace

// Expects the cursor on pic_parameter_set_id, behind the NAL header. The SPS it refers to must
// already be in ps. On failure the stored PPS stays in place.
int avc_decode_nal_pps(avc_ps_context* ps, bit_reader* br) {
  if (!ps || !br || !br->start) return ZV_EINVAL;
  uint32_t id = bit_read_ue(br);
  if (id >= H264_MAX_PPS_COUNT) {
    ZV_LOGE("pps_id %u out of range", id);
    return ZV_EDATA;
  }
  uint32_t raw_length = raw_length_of(br);
  if (raw_length > H264_PS_RAW_MAX) {
    ZV_LOGD("Truncating likely oversized pps_t (%zd > %d)", static_cast<ptrdiff_t>(raw_length),
            H264_PS_RAW_MAX);
    raw_length = H264_PS_RAW_MAX;
  }
  const pps_t* old = ps->pps[id];
  // Same bytes as before: the stored record and current_pps stay as they are, and nothing is
  // parsed.
  if (old && old->raw_length == raw_length && std::memcmp(old->raw, br->start, raw_length) == 0) {
    ZV_LOGD("pps not changed");
    return ZV_OK;
  }
  auto* pps = static_cast<pps_t*>(zv_mallocz(sizeof(pps_t)));
  if (!pps) return ZV_ENOMEM;
  std::memcpy(pps->raw, br->start, raw_length);
  pps->raw_length = raw_length;
  pps->pic_parameter_set_id = id;
  int r = decode_pps_body(br, ps, pps);
  if (r < 0) {
    free_pps(pps);
    // Out of memory is passed on as such; any other failure is reported as bad data.
    return r == ZV_ENOMEM ? ZV_ENOMEM : ZV_EDATA;
  }
  // current_pps may be the record about to be freed, so it is cleared first.
  if (ps->current_pps == ps->pps[id]) ps->current_pps = nullptr;
  free_pps(ps->pps[id]);
  ps->pps[id] = pps;
  ps->current_pps = pps;
  return ZV_OK;
}

// The record still belongs to the context and may be freed by the next SPS with this id. Null for
// an id that is out of range or was not received.
sps_t* avc_ps_get_sps(avc_ps_context* ps, uint32_t id) {
  return ps && id < H264_MAX_SPS_COUNT ? ps->sps[id] : nullptr;
}

pps_t* avc_ps_get_pps(avc_ps_context* ps, uint32_t id) {
  return ps && id < H264_MAX_PPS_COUNT ? ps->pps[id] : nullptr;
}

// Frees the records but not the context itself, which can be filled again afterwards.
void avc_ps_uninit(avc_ps_context* ps) {
  if (!ps) return;
  for (sps_t*& s : ps->sps) {
    zv_free(s);
    s = nullptr;
  }
  for (pps_t*& p : ps->pps) {
    free_pps(p);
    p = nullptr;
  }
  // These two point at records from the tables, so they are cleared and not freed a second time.
  ps->current_sps = nullptr;
  ps->current_pps = nullptr;
}

namespace {

// Mirror of decode_hrd_parameters, using the coded fields and not the derived lengths.
void write_hrd(bit_reader* bw, const sps_t* sps) {
  bit_write_ue(bw, sps->cpb_cnt_minus1);
  bit_write_bits(bw, 4, sps->bit_rate_scale);
  bit_write_bits(bw, 4, sps->cpb_size_scale);
  // The second condition guards the arrays when a record was not filled by the parser.
  for (uint32_t i = 0; i <= sps->cpb_cnt_minus1 && i < H264_MAX_CPB_COUNT; ++i) {
    bit_write_ue(bw, sps->bit_rate_value_minus1[i]);
    bit_write_ue(bw, sps->cpb_size_value_minus1[i]);
    bit_write_bits(bw, 1, sps->cbr_flag[i]);
  }
  bit_write_bits(bw, 5, sps->initial_cpb_removal_delay_length_minus1);
  bit_write_bits(bw, 5, sps->cpb_removal_delay_length_minus1);
  bit_write_bits(bw, 5, sps->dpb_output_delay_length_minus1);
  bit_write_bits(bw, 5, sps->time_offset_length);
}

// Mirror of decode_vui_parameters. Each presence flag is written first and decides whether its
// fields follow, so a caller who changes a field must also have its flag set.
void write_vui(bit_reader* bw, const sps_t* sps) {
  bit_write_bits(bw, 1, sps->aspect_ratio_info_present_flag);
  if (sps->aspect_ratio_info_present_flag) {
    bit_write_bits(bw, 8, sps->aspect_ratio_idc);
    // For other values idc alone is enough, since the reader takes the ratio from kSarTable.
    if (sps->aspect_ratio_idc == 255) {
      bit_write_bits(bw, 16, sps->sar_num);
      bit_write_bits(bw, 16, sps->sar_den);
    }
  }
  bit_write_bits(bw, 1, sps->overscan_info_present_flag);
  if (sps->overscan_info_present_flag) bit_write_bits(bw, 1, sps->overscan_appropriate_flag);
  bit_write_bits(bw, 1, sps->video_signal_type_present_flag);
  if (sps->video_signal_type_present_flag) {
    bit_write_bits(bw, 3, sps->video_format);
    // An unknown range (-1) is written as 0, limited range.
    bit_write_bits(bw, 1, sps->video_full_range_flag == 1 ? 1 : 0);
    bit_write_bits(bw, 1, sps->colour_description_present_flag);
    if (sps->colour_description_present_flag) {
      bit_write_bits(bw, 8, sps->colour_primaries);
      bit_write_bits(bw, 8, sps->transfer_characteristics);
      bit_write_bits(bw, 8, sps->matrix_coefficients);
    }
  }
  bit_write_bits(bw, 1, sps->chroma_loc_info_present_flag);
  if (sps->chroma_loc_info_present_flag) {
    bit_write_ue(bw, sps->chroma_sample_loc_type_top_field);
    bit_write_ue(bw, sps->chroma_sample_loc_type_bottom_field);
  }
  bit_write_bits(bw, 1, sps->timing_info_present_flag);
  // Timing that the parser rejected has its flag cleared and is therefore left out here.
  if (sps->timing_info_present_flag) {
    bit_write_bits(bw, 32, sps->num_units_in_tick);
    bit_write_bits(bw, 32, sps->time_scale);
    bit_write_bits(bw, 1, sps->fixed_frame_rate_flag);
  }
  bit_write_bits(bw, 1, sps->nal_hrd_parameters_present_flag);
  if (sps->nal_hrd_parameters_present_flag) write_hrd(bw, sps);
  bit_write_bits(bw, 1, sps->vcl_hrd_parameters_present_flag);
  if (sps->vcl_hrd_parameters_present_flag) write_hrd(bw, sps);
  if (sps->nal_hrd_parameters_present_flag || sps->vcl_hrd_parameters_present_flag)
    bit_write_bits(bw, 1, sps->low_delay_hrd_flag);
  bit_write_bits(bw, 1, sps->pic_struct_present_flag);
  // Written even when the parsed VUI ended before this flag, so such a VUI grows when it is
  // written again.
  bit_write_bits(bw, 1, sps->bitstream_restriction_flag);
  if (sps->bitstream_restriction_flag) {
    bit_write_bits(bw, 1, sps->motion_vectors_over_pic_boundaries_flag);
    bit_write_ue(bw, sps->max_bytes_per_pic_denom);
    bit_write_ue(bw, sps->max_bits_per_mb_denom);
    bit_write_ue(bw, sps->log2_max_mv_length_horizontal);
    bit_write_ue(bw, sps->log2_max_mv_length_vertical);
    bit_write_ue(bw, sps->max_num_reorder_frames);
    bit_write_ue(bw, sps->max_dec_frame_buffering);
  }
}

}  // namespace

// Writes the RBSP from profile_idc on, with no start code, NAL header or emulation prevention.
// Derived fields such as width, mb_width and crop_left are not consulted; to change the picture,
// change the coded fields. Writes past the end are dropped and ZV_OK is still returned, so the
// caller must check the cursor.
int avc_write_sps(const sps_t* sps, bit_reader* bw) {
  if (!sps || !bw) return ZV_EINVAL;
  bit_write_bits(bw, 8, sps->profile_idc);
  for (uint8_t f : sps->constraint_set_flag) bit_write_bits(bw, 1, f);
  // The reserved bits go out as 0, whatever the record holds in reserved_zero_2bits.
  bit_write_bits(bw, 2, 0);
  bit_write_bits(bw, 8, sps->level_idc);
  bit_write_ue(bw, sps->seq_parameter_set_id);
  // The same profile test as in the parser, so both sides agree on whether this block exists.
  if (has_chroma_syntax(sps->profile_idc)) {
    bit_write_ue(bw, sps->chroma_format_idc);
    if (sps->chroma_format_idc == 3) bit_write_bits(bw, 1, sps->separate_colour_plane_flag);
    bit_write_ue(bw, sps->bit_depth_luma_minus8);
    bit_write_ue(bw, sps->bit_depth_chroma_minus8);
    bit_write_bits(bw, 1, sps->qpprime_y_zero_transform_bypass_flag);
    bit_write_bits(bw, 1, sps->seq_scaling_matrix_present_flag);
    if (sps->seq_scaling_matrix_present_flag) {
      write_scaling_matrices(bw, sps->chroma_format_idc != 3 ? 8 : 12,
                             sps->seq_scaling_list_present_flag, sps->scaling_list_4x4,
                             sps->use_default_scaling_matrix_4x4_flag, sps->scaling_list_8x8,
                             sps->use_default_scaling_matrix_8x8_flag);
    }
  }
  bit_write_ue(bw, sps->log2_max_frame_num_minus4);
  bit_write_ue(bw, sps->pic_order_cnt_type);
  if (sps->pic_order_cnt_type == 0) {
    bit_write_ue(bw, sps->log2_max_pic_order_cnt_lsb_minus4);
  } else if (sps->pic_order_cnt_type == 1) {
    bit_write_bits(bw, 1, sps->delta_pic_order_always_zero_flag);
    bit_write_se(bw, sps->offset_for_non_ref_pic);
    bit_write_se(bw, sps->offset_for_top_to_bottom_field);
    bit_write_ue(bw, sps->num_ref_frames_in_pic_order_cnt_cycle);
    // The limit of 256 guards the array for records not made by the parser.
    for (uint32_t i = 0; i < sps->num_ref_frames_in_pic_order_cnt_cycle && i < 256; ++i)
      bit_write_se(bw, sps->offset_for_ref_frame[i]);
  }
  bit_write_ue(bw, sps->max_num_ref_frames);
  bit_write_bits(bw, 1, sps->gaps_in_frame_num_value_allowed_flag);
  bit_write_ue(bw, sps->pic_width_in_mbs_minus1);
  bit_write_ue(bw, sps->pic_height_in_map_units_minus1);
  bit_write_bits(bw, 1, sps->frame_mbs_only_flag);
  if (!sps->frame_mbs_only_flag) bit_write_bits(bw, 1, sps->mb_adaptive_frame_field_flag);
  bit_write_bits(bw, 1, sps->direct_8x8_inference_flag);
  bit_write_bits(bw, 1, sps->frame_cropping_flag);
  if (sps->frame_cropping_flag) {
    bit_write_ue(bw, sps->frame_crop_left_offset);
    bit_write_ue(bw, sps->frame_crop_right_offset);
    bit_write_ue(bw, sps->frame_crop_top_offset);
    bit_write_ue(bw, sps->frame_crop_bottom_offset);
  }
  bit_write_bits(bw, 1, sps->vui_parameters_present_flag);
  if (sps->vui_parameters_present_flag) write_vui(bw, sps);
  write_trailing_bits(bw, sps->trailing_bits_count, sps->trailing_bits);
  return ZV_OK;
}

// Writes the RBSP from pic_parameter_set_id on and works without the SPS, because the parser left
// the facts it needs in the record. As with avc_write_sps, running out of room is not reported.
int avc_write_pps(const pps_t* pps, bit_reader* bw) {
  if (!pps || !bw) return ZV_EINVAL;
  bit_write_ue(bw, pps->pic_parameter_set_id);
  bit_write_ue(bw, pps->seq_parameter_set_id);
  bit_write_bits(bw, 1, pps->entropy_coding_mode_flag);
  bit_write_bits(bw, 1, pps->bottom_field_pic_order_in_frame_present_flag);
  bit_write_ue(bw, pps->num_slice_groups_minus1);
  if (pps->num_slice_groups_minus1 > 0 && pps->num_slice_groups_minus1 < H264_MAX_SLICE_GROUPS) {
    bit_write_ue(bw, pps->slice_group_map_type);
    switch (pps->slice_group_map_type) {
      case 0:
        for (uint32_t i = 0; i <= pps->num_slice_groups_minus1; ++i)
          bit_write_ue(bw, pps->run_length_minus1[i]);
        break;
      case 2:
        for (uint32_t i = 0; i < pps->num_slice_groups_minus1; ++i) {
          bit_write_ue(bw, pps->top_left[i]);
          bit_write_ue(bw, pps->bottom_right[i]);
        }
        break;
      case 3: case 4: case 5:
        bit_write_bits(bw, 1, pps->slice_group_change_direction_flag);
        bit_write_ue(bw, pps->slice_group_change_rate_minus1);
        break;
      case 6:
        bit_write_ue(bw, pps->pic_size_in_map_units_minus1);
        // The counter is 64 bits wide, since pic_size_in_map_units_minus1 could be the largest
        // 32-bit value and i <= it would then never fail. The closing -1 is not written.
        for (uint64_t i = 0; pps->slice_group_id && i <= pps->pic_size_in_map_units_minus1; ++i)
          bit_write_bits(bw, static_cast<int>(pps->slice_group_id_bits),
                         static_cast<uint32_t>(pps->slice_group_id[i]));
        break;
      default:
        break;
    }
  }
  bit_write_ue(bw, pps->num_ref_idx_l0_default_active_minus1);
  bit_write_ue(bw, pps->num_ref_idx_l1_default_active_minus1);
  bit_write_bits(bw, 1, pps->weighted_pred_flag);
  bit_write_bits(bw, 2, pps->weighted_bipred_idc);
  bit_write_se(bw, pps->pic_init_qp_minus26);
  bit_write_se(bw, pps->pic_init_qs_minus26);
  bit_write_se(bw, pps->chroma_qp_index_offset);
  bit_write_bits(bw, 1, pps->deblocking_filter_control_present_flag);
  bit_write_bits(bw, 1, pps->constrained_intra_pred_flag);
  bit_write_bits(bw, 1, pps->redundant_pic_cnt_present_flag);
  // Without the tail, the reader sets the second chroma offset equal to the first by itself.
  if (pps->more_data) {
    bit_write_bits(bw, 1, pps->transform_8x8_mode_flag);
    bit_write_bits(bw, 1, pps->pic_scaling_matrix_present_flag);
    if (pps->pic_scaling_matrix_present_flag) {
      // As many lists as the parse read (it knew the SPS's chroma format); a record made by
      // hand without the count gets 6, or 8 with the 8x8 transform.
      int count = static_cast<int>(pps->scaling_list_count);
      if (count <= 0 || count > 12) count = pps->transform_8x8_mode_flag ? 8 : 6;
      write_scaling_matrices(bw, count, pps->pic_scaling_list_present_flag, pps->scaling_list_4x4,
                             pps->use_default_scaling_matrix_4x4_flag, pps->scaling_list_8x8,
                             pps->use_default_scaling_matrix_8x8_flag);
    }
    bit_write_se(bw, pps->second_chroma_qp_index_offset);
  }
  write_trailing_bits(bw, pps->trailing_bits_count, pps->trailing_bits);
  return ZV_OK;
}

// Gives the escaped payload without start code and NAL header. On success *out is a new block that
// the caller frees with zv_free; on failure *out and *out_size are untouched.
int avc_sps_to_nal(const sps_t* sps, uint8_t** out, int* out_size) {
  if (!sps || !out || !out_size) return ZV_EFAIL;
  // The usual SPS fits 1024 bytes; one with large scaling lists, POC cycles, HRD or many
  // trailing bits is written again into a larger scratch rather than cut.
  for (size_t cap = 1024; cap <= 65536; cap *= 4) {
    auto* scratch = static_cast<uint8_t*>(zv_mallocz(cap));
    if (!scratch) return ZV_EFAIL;
    bit_reader bw;
    bit_reader_init(&bw, scratch, cap);
    avc_write_sps(sps, &bw);
    // An exact fit looks the same as a cut one, so it is also tried again with four times the
    // room.
    if (bw.cur >= bw.end) {  // reached the end: possibly cut
      zv_free(scratch);
      continue;
    }
    // A partly filled last byte counts as a whole one.
    int64_t written = bw.cur - bw.start + (bw.bits_left != 8 ? 1 : 0);
    // Escaping adds at most (written - 1) / 2 bytes, so twice the size is enough: 5 bytes can
    // become 7, and 10 are reserved.
    auto* nal = static_cast<uint8_t*>(zv_malloc(static_cast<size_t>(2 * written)));
    if (!nal) {
      zv_free(scratch);
      return ZV_EFAIL;
    }
    *out_size = static_cast<int>(avc_rbsp_to_nal(nal, scratch, written));
    *out = nal;
    zv_free(scratch);
    return ZV_OK;
  }
  return ZV_EFAIL;
}

// Parses one SPS on its own from data that starts at profile_idc, behind the NAL header, with
// emulation prevention still in place. The caller owns the result and frees it with zv_free; null
// on any failure.
sps_t* avc_decode_sps(const uint8_t* data, int size) {
  if (!data || size <= 0) return nullptr;
  auto* rbsp = static_cast<uint8_t*>(zv_malloc(static_cast<size_t>(size)));
  if (!rbsp) return nullptr;
  int64_t src_len = size;
  int64_t dst_len = 0;
  // The output is never longer than the input, so size bytes suffice. Conversion ends at a
  // following start code, so units behind the SPS are not parsed.
  if (avc_nal_to_rbsp(data, &src_len, rbsp, &dst_len) < 0 || dst_len <= 0) {
    ZV_LOGE("nal to rbsp failed");
    zv_free(rbsp);
    return nullptr;
  }
  avc_ps_context ps;
  // A zeroed context has no stored sets, so the unchanged-SPS shortcut cannot apply.
  std::memset(&ps, 0, sizeof(ps));
  bit_reader br;
  bit_reader_init(&br, rbsp, static_cast<size_t>(dst_len));
  int r = avc_decode_nal_sps(&ps, &br);
  // The record holds its own copy of the raw bytes and does not refer to this buffer.
  zv_free(rbsp);
  if (r < 0 || !ps.current_sps) {
    ZV_LOGE("decode nal sps failed %d", r);
    avc_ps_uninit(&ps);
    return nullptr;
  }
  sps_t* sps = ps.current_sps;
  // Takes the record out of the temporary context, because avc_ps_uninit would otherwise free what
  // is about to be returned.
  ps.sps[sps->seq_parameter_set_id] = nullptr;
  avc_ps_uninit(&ps);
  return sps;
}

// True only if the stream really states full range; an absent VUI or an unknown -1 gives 0.
int avc_sps_is_full_range(const sps_t* sps) {
  return sps && sps->vui_parameters_present_flag && sps->video_signal_type_present_flag &&
         sps->video_full_range_flag == 1;
}

// -1 tells "not signalled" apart from the code values, which are 0 to 255.
int avc_sps_get_colour_primaries(const sps_t* sps) {
  if (!sps || !sps->vui_parameters_present_flag || !sps->video_signal_type_present_flag ||
      !sps->colour_description_present_flag)
    return -1;
  return static_cast<int>(sps->colour_primaries);
}

// Returns the earlier vui_parameters_present_flag and not the earlier range. Only the record's
// fields change: raw keeps the received bytes, so the new range takes effect in a stream through
// avc_write_sps or avc_sps_to_nal.
int avc_sps_set_full_range(sps_t* sps, int full_range) {
  if (!sps) return 0;
  int old = static_cast<int>(sps->vui_parameters_present_flag);
  if (full_range) {
    if (!sps->vui_parameters_present_flag || !sps->video_signal_type_present_flag) {
      sps->vui_parameters_present_flag = 1;
      sps->video_signal_type_present_flag = 1;
      // The signal type block is new here, so the format gets 5, the standard's code for
      // unspecified.
      sps->video_format = 5;
    }
    sps->video_full_range_flag = 1;
  } else if (sps->vui_parameters_present_flag && sps->video_signal_type_present_flag) {
    sps->video_full_range_flag = 0;
  }
  return old;
}

namespace {

// Writes an indented text tree into a string. open and close must be paired, as depth alone
// decides the indentation of each line.
struct Dump {
  zv_string* s;
  int depth;
  void indent() {
    for (int i = 0; i < depth; ++i) zv_string_append(s, "  ");
  }
  void open(const char* name) {
    indent();
    zv_string_append_format(s, "%s {\n", name);
    ++depth;
  }
  void close() {
    --depth;
    indent();
    zv_string_append(s, "}\n");
  }
  void field(const char* name, int64_t v) {
    indent();
    // Values are printed as int, so an unsigned field of 2^31 or more shows up negative.
    zv_string_append_format(s, "%s: %d\n", name, static_cast<int>(v));
  }
};

}  // namespace

// Builds a text form of the SPS from the record without changing it. Blocks appear only when their
// flag or type calls for them, whereas inside the VUI block fields are printed even if their own
// presence flag is 0.
char* avc_sps_dump(const sps_t* sps) {
  if (!sps) return nullptr;
  Dump d{zv_string_new(""), 0};
  if (!d.s) return nullptr;
// The printed label is the member's name itself, so renaming a member of sps_t changes the output.
#define F(x) d.field(#x, sps->x)
  d.open("sps");
  F(profile_idc);
  d.field("constraint_set0_flag", sps->constraint_set_flag[0]);
  d.field("constraint_set1_flag", sps->constraint_set_flag[1]);
  d.field("constraint_set2_flag", sps->constraint_set_flag[2]);
  d.field("constraint_set3_flag", sps->constraint_set_flag[3]);
  d.field("constraint_set4_flag", sps->constraint_set_flag[4]);
  d.field("constraint_set5_flag", sps->constraint_set_flag[5]);
  F(level_idc);
  F(seq_parameter_set_id);
  F(chroma_format_idc);
  F(separate_colour_plane_flag);
  F(bit_depth_luma_minus8);
  F(bit_depth_chroma_minus8);
  F(qpprime_y_zero_transform_bypass_flag);
  F(seq_scaling_matrix_present_flag);
  F(log2_max_frame_num_minus4);
  F(pic_order_cnt_type);
  if (sps->pic_order_cnt_type == 0) F(log2_max_pic_order_cnt_lsb_minus4);
  if (sps->pic_order_cnt_type == 1) {
    // An unnamed block for the fields of POC type 1.
    d.open("");
    F(delta_pic_order_always_zero_flag);
    F(offset_for_non_ref_pic);
    F(offset_for_top_to_bottom_field);
    F(num_ref_frames_in_pic_order_cnt_cycle);
    d.indent();
    zv_string_append_format(d.s, "%s: ", "offset_for_ref_frame");
    zv_string_append(d.s, "[");
    uint32_t n = sps->num_ref_frames_in_pic_order_cnt_cycle;
    for (uint32_t i = 0; i < n && i < 256; ++i)
      zv_string_append_format(d.s, i + 1 < n ? "%d, " : "%d", sps->offset_for_ref_frame[i]);
    zv_string_append(d.s, "]\n");
    d.close();
  }
  F(max_num_ref_frames);
  F(gaps_in_frame_num_value_allowed_flag);
  F(pic_width_in_mbs_minus1);
  F(pic_height_in_map_units_minus1);
  F(frame_mbs_only_flag);
  F(mb_adaptive_frame_field_flag);
  F(direct_8x8_inference_flag);
  F(frame_cropping_flag);
  if (sps->frame_cropping_flag) {
    d.open("cropping");
    F(frame_crop_left_offset);
    F(frame_crop_right_offset);
    F(frame_crop_top_offset);
    F(frame_crop_bottom_offset);
    d.close();
  }
  F(vui_parameters_present_flag);
  if (sps->vui_parameters_present_flag) {
    d.open("vui");
    F(aspect_ratio_info_present_flag);
    F(aspect_ratio_idc);
    // Labels differ from the member names here, so the F macro cannot be used.
    d.field("sar_width", sps->sar_num);
    d.field("sar_height", sps->sar_den);
    F(overscan_info_present_flag);
    F(overscan_appropriate_flag);
    F(video_signal_type_present_flag);
    F(video_format);
    F(video_full_range_flag);
    F(colour_description_present_flag);
    F(colour_primaries);
    F(transfer_characteristics);
    F(matrix_coefficients);
    F(chroma_loc_info_present_flag);
    F(chroma_sample_loc_type_top_field);
    F(chroma_sample_loc_type_bottom_field);
    F(timing_info_present_flag);
    F(num_units_in_tick);
    F(time_scale);
    F(fixed_frame_rate_flag);
    F(nal_hrd_parameters_present_flag);
    F(vcl_hrd_parameters_present_flag);
    if (sps->nal_hrd_parameters_present_flag || sps->vcl_hrd_parameters_present_flag) {
      d.open("hrd");
      F(cpb_cnt_minus1);
      F(bit_rate_scale);
      F(cpb_size_scale);
      F(initial_cpb_removal_delay_length_minus1);
      F(cpb_removal_delay_length_minus1);
      F(dpb_output_delay_length_minus1);
      F(time_offset_length);
      d.close();
      F(low_delay_hrd_flag);
    }
    F(pic_struct_present_flag);
    F(bitstream_restriction_flag);
    F(motion_vectors_over_pic_boundaries_flag);
    F(max_bytes_per_pic_denom);
    F(max_bits_per_mb_denom);
    F(log2_max_mv_length_horizontal);
    F(log2_max_mv_length_vertical);
    // Without bitstream_restriction_flag this may be the value derived from the level and not one
    // read from the stream.
    F(max_num_reorder_frames);
    F(max_dec_frame_buffering);
    d.close();
  }
  d.close();
#undef F
  return zv_string_detach(d.s);
}
