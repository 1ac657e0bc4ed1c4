/*
 * Parses sequence parameter sets into the store, parses a single escaped payload without a
 * caller's store, and reads or changes the colour range of a record. avc_decode_nal_sps reads the
 * fixed header and id, skips a set whose bytes match the stored one, sets the non-zero defaults
 * and calls decode_sps_body, which goes on to the VUI and HRD parsers. All of them advance one bit
 * reader, so the order of reads is the bitstream's order and earlier fields decide which later
 * ones exist. Only a record parsed to the end reaches the store.
 */
#include <cstring>

#include "base/zv_alloc.h"
#include "base/zv_errors.h"
#include "base/zv_log.h"
#include "bitstream/h2645_util_rbsp.h"
#include "bitstream/h264_ps.h"
#include "bitstream/h264_ps_internal.h"

using namespace h264_ps_internal;

namespace {

// Sample aspect ratios as width and height, indexed by aspect_ratio_idc 0 to 16. Entry 0 means
// unspecified; entry 14 is 4:3.
constexpr uint32_t kSarTable[17][2] = {
    {0, 1},   {1, 1},   {12, 11}, {10, 11}, {16, 11},  {40, 33}, {24, 11}, {20, 11}, {32, 11},
    {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1},
};

// Decoded picture buffer capacity of a level, in macroblocks. level_idc is ten times the level
// number, so 41 is level 4.1.
struct MaxDpbRow {
  uint32_t level_idc;
  uint32_t max_dpb_mbs;
};
constexpr MaxDpbRow kMaxDpbMbs[] = {
    {10, 396},   {11, 900},    {12, 2376},   {13, 2376},   {20, 2376},  {21, 4752},
    {22, 8100},  {30, 8100},   {31, 18000},  {32, 20480},  {40, 32768}, {41, 32768},
    {42, 34816}, {50, 110400}, {51, 184320}, {52, 184320},
};

// Reads one HRD block. The count is checked before anything is stored, so a bad count leaves the
// HRD fields as they were.
int decode_hrd_parameters(bit_reader* br, sps_t* sps) {
  // The addition can wrap to 0 for the largest code, hence the test for 0. The upper bound keeps
  // the three per-CPB arrays of 32 in range.
  uint32_t cpb_count = bit_read_ue(br) + 1;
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
  // Coded as the length itself, without a minus1, and replaces the default of 24.
  sps->time_offset_length = u(br, 5);
  sps->cpb_cnt = cpb_count;
  sps->initial_cpb_removal_delay_length = sps->initial_cpb_removal_delay_length_minus1 + 1;
  sps->cpb_removal_delay_length = sps->cpb_removal_delay_length_minus1 + 1;
  sps->dpb_output_delay_length = sps->dpb_output_delay_length_minus1 + 1;
  return ZV_OK;
}

// Fields the stream does not signal keep the defaults set before the parse. A VUI that ends early
// is accepted with what was read so far, while an illegal value rejects the whole SPS.
int decode_vui_parameters(bit_reader* br, sps_t* sps) {
  sps->aspect_ratio_info_present_flag = u(br, 1);
  if (sps->aspect_ratio_info_present_flag) {
    sps->aspect_ratio_idc = u(br, 8);
    // 255 announces an explicit ratio in two 16-bit fields; 17 to 254 have no table entry and are
    // refused.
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
    // Shifted by one so that 0 can mean not signalled: a coded type of 0 is stored as 1.
    sps->chroma_location = sps->chroma_sample_loc_type_top_field + 1;
    ZV_LOGI("chroma_sample_location:%d", static_cast<int>(sps->chroma_location));
  }
  // Too few bits are left for the rest of a VUI, so it stops here with success and the timing, HRD
  // and restriction flags stay 0.
  if (bit_reader_bits_available(br) < 10) {
    ZV_LOGW("Truncated VUI");
    return ZV_OK;
  }
  sps->timing_info_present_flag = u(br, 1);
  if (sps->timing_info_present_flag) {
    sps->num_units_in_tick = u(br, 32);
    sps->time_scale = u(br, 32);
    // A zero in either field gives no usable frame rate, so the timing is marked absent.
    // fixed_frame_rate_flag is still read because its bit is in the stream either way.
    if (!sps->num_units_in_tick || !sps->time_scale) {
      ZV_LOGE("time_scale/num_units_in_tick invalid or unsupported (%u/%u)", sps->time_scale,
              sps->num_units_in_tick);
      sps->timing_info_present_flag = 0;
    }
    sps->fixed_frame_rate_flag = u(br, 1);
  }
  sps->nal_hrd_parameters_present_flag = u(br, 1);
  if (sps->nal_hrd_parameters_present_flag && decode_hrd_parameters(br, sps) < 0) return ZV_EDATA;
  sps->vcl_hrd_parameters_present_flag = u(br, 1);
  if (sps->vcl_hrd_parameters_present_flag && decode_hrd_parameters(br, sps) < 0) return ZV_EDATA;
  // A single bit that serves both HRD blocks, present when at least one of them is.
  if (sps->nal_hrd_parameters_present_flag || sps->vcl_hrd_parameters_present_flag)
    sps->low_delay_hrd_flag = u(br, 1);
  sps->pic_struct_present_flag = u(br, 1);
  // Ending here leaves bitstream_restriction_flag at 0, which makes decode_sps_body derive the
  // reorder depth itself.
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
  if (has_chroma_syntax(sps->profile_idc)) {
    sps->chroma_format_idc = bit_read_ue(br);
    if (sps->chroma_format_idc > 3) {
      ZV_LOGW("chroma_format_idc %u", sps->chroma_format_idc);
      return ZV_EDATA;
    }
    if (sps->chroma_format_idc == 3) {
      // This bit exists only for 4:4:4; reading it for other formats would shift every later
      // field.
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
    int64_t luma = int64_t{sps->bit_depth_luma_minus8} + 8;
    int64_t chroma = int64_t{sps->bit_depth_chroma_minus8} + 8;
    if (luma < 8 || luma > 14 || chroma < 8 || chroma > 14) {
      ZV_LOGE("illegal bit depth value (%d, %d)", static_cast<int>(luma), static_cast<int>(chroma));
      return ZV_EDATA;
    }
    sps->qpprime_y_zero_transform_bypass_flag = u(br, 1);
    sps->seq_scaling_matrix_present_flag = u(br, 1);
    if (sps->seq_scaling_matrix_present_flag) {
      // Six 4x4 lists plus two 8x8 lists, or plus six for 4:4:4.
      read_scaling_matrices(br, sps->chroma_format_idc != 3 ? 8 : 12,
                            sps->seq_scaling_list_present_flag, sps->scaling_list_4x4,
                            sps->use_default_scaling_matrix_4x4_flag, sps->scaling_list_8x8,
                            sps->use_default_scaling_matrix_8x8_flag);
    }
  } else {
    // Profiles without these fields are 4:2:0, and the zeroed minus8 fields make them 8 bits deep.
    sps->chroma_format_idc = 1;
  }
  sps->bit_depth_luma = sps->bit_depth_luma_minus8 + 8;
  sps->bit_depth_chroma = sps->bit_depth_chroma_minus8 + 8;

  sps->log2_max_frame_num_minus4 = bit_read_ue(br);
  // Allows 0 to 12, so log2_max_frame_num ends up between 4 and 16.
  if (sps->log2_max_frame_num_minus4 > 12) {
    ZV_LOGE("log2_max_frame_num_minus4 out of range (0-12) %d",
            static_cast<int>(sps->log2_max_frame_num_minus4));
    return ZV_EDATA;
  }
  sps->log2_max_frame_num = sps->log2_max_frame_num_minus4 + 4;
  // Type 0 codes the size of the order count's low bits, type 1 a cycle of offsets, and type 2
  // nothing more.
  sps->pic_order_cnt_type = bit_read_ue(br);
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
    // Keeps the loop below inside offset_for_ref_frame, which has 256 entries.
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
  // With frame_mbs_only_flag at 0 a map unit covers two frame macroblock rows, so 34 map units
  // give 68 rows, the same as 68 units of a progressive stream.
  sps->mb_height = map_height * (2 - sps->frame_mbs_only_flag);
  // The picture must also be one a frame buffer can hold: 16 x mb in both directions, with
  // the decoder's usual margin, within INT_MAX / 8 samples.
  uint64_t w = 16 * uint64_t{sps->mb_width};
  uint64_t h = 16 * uint64_t{sps->mb_height};
  // The two bounds are tested first so that the 64-bit product cannot wrap. A zero mb_width comes
  // from a coded minus1 of 0xFFFFFFFF.
  if (sps->mb_width >= 0x7FFFFFFu || sps->mb_height >= 0x7FFFFFFu || sps->mb_width == 0 ||
      sps->mb_height == 0 || (w + 128) * (h + 128) >= 0x7FFFFFFFu / 8) {
    ZV_LOGE("mb_width/height overflow");
    return ZV_EDATA;
  }
  // Coded only when field macroblocks are possible; otherwise it stays 0.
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
    // Offsets count chroma-aligned units, doubled vertically when fields are allowed. For
    // progressive 4:2:0 both units are 2, so a bottom offset of 4 removes 8 lines and 1088 becomes
    // 1080.
    uint32_t hunit = (sps->chroma_format_idc == 1 || sps->chroma_format_idc == 2) ? 2 : 1;
    uint32_t vunit = (2 - sps->frame_mbs_only_flag) * (sps->chroma_format_idc == 1 ? 2 : 1);
    uint64_t l = sps->frame_crop_left_offset, r = sps->frame_crop_right_offset;
    uint64_t t = sps->frame_crop_top_offset, b = sps->frame_crop_bottom_offset;
    // Bounding each offset keeps the scaled values within 32 bits. Cropping that would leave no
    // column or no row is refused, so width and height below are at least 1.
    if (l > 0x1FFFFFFFu / hunit || r > 0x1FFFFFFFu / hunit || t > 0x1FFFFFFFu / vunit ||
        b > 0x1FFFFFFFu / vunit || (l + r) * hunit >= w || (t + b) * vunit >= h) {
      ZV_LOGE("crop values invalid %d %d %d %d / %d %d", static_cast<int>(l), static_cast<int>(r),
              static_cast<int>(t), static_cast<int>(b), static_cast<int>(w), static_cast<int>(h));
      return ZV_EDATA;
    }
    sps->crop_left = static_cast<uint32_t>(l * hunit);
    sps->crop_right = static_cast<uint32_t>(r * hunit);
    sps->crop_top = static_cast<uint32_t>(t * vunit);
    sps->crop_bottom = static_cast<uint32_t>(b * vunit);
  }
  // The crop fields are 0 when no cropping was coded, which leaves the full macroblock size.
  sps->width = static_cast<uint32_t>(w) - sps->crop_left - sps->crop_right;
  sps->height = static_cast<uint32_t>(h) - sps->crop_top - sps->crop_bottom;
  sps->vui_parameters_present_flag = u(br, 1);
  if (sps->vui_parameters_present_flag && decode_vui_parameters(br, sps) < 0) return ZV_EDATA;

  read_trailing_bits(br, &sps->trailing_bits_count, sps->trailing_bits);
  if (sps->trailing_bits_count > 0) {
    uint64_t le = 0;
    // Puts the first byte lowest, for the log only: bytes 01 02 followed by zeros print as 201.
    for (int i = 7; i >= 0; --i) le = (le << 8) | sps->trailing_bits[i];
    ZV_LOGW("bits left %u val %llX", static_cast<unsigned>(sps->trailing_bits_count),
            static_cast<unsigned long long>(le));
  }

  // Without a signalled value the reorder depth is estimated as the number of frames the level's
  // buffer holds. It stays 0 when there are no reference frames.
  if (!sps->bitstream_restriction_flag && sps->max_num_ref_frames) {
    // Kept for a level that the table does not list.
    sps->max_num_reorder_frames = 15;
    uint64_t mbs = uint64_t{sps->mb_width} * sps->mb_height;
    for (const MaxDpbRow& row : kMaxDpbMbs) {
      if (row.level_idc != sps->level_idc || mbs == 0) continue;
      // At level_idc 41 a 120 x 68 picture has 8160 macroblocks, and 32768 / 8160 gives 4. Small
      // pictures would give far more, so the result is capped at 15.
      uint64_t depth = row.max_dpb_mbs / mbs;
      sps->max_num_reorder_frames = static_cast<uint32_t>(depth < 15 ? depth : 15);
    }
  }
  // Runs after the VUI so that it covers both a missing ratio and a coded zero, and the ratio can
  // always be divided.
  if (sps->sar_den == 0) sps->sar_den = 1;
  return ZV_OK;
}

}  // namespace

// Expects the reader at profile_idc, just after the NAL header. The header fields stay in locals
// until the id is known and the set is found to have changed.
int avc_decode_nal_sps(avc_ps_context* ps, bit_reader* br) {
  if (!ps || !br || !br->start) return ZV_EINVAL;
  uint32_t profile_idc = u(br, 8);
  uint8_t flags[6];
  for (uint8_t& f : flags) f = static_cast<uint8_t>(u(br, 1));
  uint32_t reserved = u(br, 2);
  uint32_t level_idc = u(br, 8);
  uint32_t id = bit_read_ue(br);
  if (id >= H264_MAX_SPS_COUNT) {
    ZV_LOGE("sps_id %u out of range", id);
    return ZV_EDATA;
  }
  uint32_t raw_length = raw_length_of(br);
  if (raw_length > H264_PS_RAW_MAX) {
    ZV_LOGD("Truncating likely oversized sps_t");
    // Limits the stored copy only; the parse goes on over the full input.
    raw_length = H264_PS_RAW_MAX;
  }
  const sps_t* old = ps->sps[id];
  // An unchanged set keeps its record, so pointers to it held elsewhere stay good and current_sps
  // does not move.
  if (old && old->raw_length == raw_length && std::memcmp(old->raw, br->start, raw_length) == 0) {
    ZV_LOGD("sps not changed");
    return ZV_OK;
  }
  auto* sps = static_cast<sps_t*>(zv_mallocz(sizeof(sps_t)));
  if (!sps) return ZV_ENOMEM;
  std::memcpy(sps->raw, br->start, raw_length);
  sps->raw_length = raw_length;
  sps->profile_idc = profile_idc;
  for (int i = 0; i < 6; ++i) {
    sps->constraint_set_flag[i] = flags[i];
    sps->constraint_set_flags |= uint32_t{flags[i]} << i;
  }
  sps->reserved_zero_2bits = reserved;
  sps->level_idc = level_idc;
  sps->seq_parameter_set_id = id;
  // These three defaults are not zero and must be in place before decode_sps_body, which
  // overwrites them only when the stream signals a value.
  sps->video_full_range_flag = -1;
  sps->matrix_coefficients = 2;
  sps->time_offset_length = 24;
  if (decode_sps_body(br, sps) < 0) {
    zv_free(sps);
    return ZV_EDATA;
  }
  // The old record is freed here, so pointers obtained earlier for this id end with it.
  // current_sps is cleared first if it was that record.
  if (ps->current_sps == ps->sps[id]) ps->current_sps = nullptr;
  zv_free(ps->sps[id]);
  ps->sps[id] = sps;
  ps->current_sps = sps;
  return ZV_OK;
}

// Unescapes the payload, parses it through a store on the stack, then takes the record out of that
// store for the caller.
sps_t* avc_decode_sps(const uint8_t* data, int size) {
  if (!data || size <= 0) return nullptr;
  // Unescaping only removes bytes, so the input size is enough for the result.
  auto* rbsp = static_cast<uint8_t*>(zv_malloc(static_cast<size_t>(size)));
  if (!rbsp) return nullptr;
  int64_t src_len = size;
  int64_t dst_len = 0;
  if (avc_nal_to_rbsp(data, &src_len, rbsp, &dst_len) < 0 || dst_len <= 0) {
    ZV_LOGE("nal to rbsp failed");
    zv_free(rbsp);
    return nullptr;
  }
  avc_ps_context ps;
  // The slots must be null, because the parse compares with and frees whatever its slot holds.
  std::memset(&ps, 0, sizeof(ps));
  bit_reader br;
  bit_reader_init(&br, rbsp, static_cast<size_t>(dst_len));
  int r = avc_decode_nal_sps(&ps, &br);
  // The record keeps its own copy of the bytes and no pointer into this buffer, so it can go
  // before the result is looked at.
  zv_free(rbsp);
  if (r < 0 || !ps.current_sps) {
    ZV_LOGE("decode nal sps failed %d", r);
    avc_ps_uninit(&ps);
    return nullptr;
  }
  sps_t* sps = ps.current_sps;
  // Emptying the slot passes ownership to the caller; otherwise avc_ps_uninit would free the
  // record being returned.
  ps.sps[sps->seq_parameter_set_id] = nullptr;
  avc_ps_uninit(&ps);
  return sps;
}

// True only for a signalled 1: both presence flags must be set, and the unsignalled value -1 does
// not count.
int avc_sps_is_full_range(const sps_t* sps) {
  return sps && sps->vui_parameters_present_flag && sps->video_signal_type_present_flag &&
         sps->video_full_range_flag == 1;
}

int avc_sps_get_colour_primaries(const sps_t* sps) {
  // All three presence flags are needed, since the record holds 0 both for an unsignalled value
  // and for a coded 0.
  if (!sps || !sps->vui_parameters_present_flag || !sps->video_signal_type_present_flag ||
      !sps->colour_description_present_flag)
    return -1;
  return static_cast<int>(sps->colour_primaries);
}

// Changes the parsed fields only; raw keeps the bytes that were received. Switching on adds the
// signal-type fields if they are missing, while switching off touches only a flag that is already
// signalled, because an absent one means limited range.
int avc_sps_set_full_range(sps_t* sps, int full_range) {
  if (!sps) return 0;
  int old = static_cast<int>(sps->vui_parameters_present_flag);
  if (full_range) {
    if (!sps->vui_parameters_present_flag || !sps->video_signal_type_present_flag) {
      sps->vui_parameters_present_flag = 1;
      sps->video_signal_type_present_flag = 1;
      // 5 is the unspecified video format, the same meaning as when the field is absent, so adding
      // the block says nothing new about the format.
      sps->video_format = 5;
    }
    sps->video_full_range_flag = 1;
  } else if (sps->vui_parameters_present_flag && sps->video_signal_type_present_flag) {
    sps->video_full_range_flag = 0;
  }
  return old;
}
