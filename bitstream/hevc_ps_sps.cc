// HEVC sequence parameter set: seq_parameter_set_rbsp() with the VUI, the range and
// screen-content extensions, and the derived picture geometry.
#include <cstring>

#include "bitstream/hevc_ps.h"
#include "bitstream/hevc_ps_internal.h"

using namespace hevc_ps_detail;

// ---------------------------------------------------------------------------------------
// vui_parameters()

namespace {

// Parses a sequence parameter set, checks it and derives the picture geometry that PPS parsing
// relies on. hevc_parse_sps reads the header into locals, compares the raw bytes with the stored
// SPS of that id, and only then allocates a record for parse_sps_body. The body calls the section
// parsers in bitstream order, and later sections use fields of earlier ones, such as the chroma
// format, bit depths and POC length. Range checks on the block sizes come before the geometry is
// computed from them. A failure frees the record; success installs it as current. The VPS it names
// must be stored first.
struct Sar {
  uint16_t num, den;
};
// Indexed by aspect_ratio_idc, so its length must match the test against 17. Entry 0 is the same
// 0/1 that parse_sps_body sets before the VUI is read.
constexpr Sar kSarTable[17] = {{0, 1},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},
                               {24, 11}, {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11},
                               {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1}};

// Luma samples per chroma sample across: 2 for 4:2:0 and 4:2:2, otherwise 1. Window offsets are
// coded in chroma units and multiplied by this.
uint32_t sub_width_c(uint32_t chroma_format_idc) {
  return chroma_format_idc == 1 || chroma_format_idc == 2 ? 2 : 1;
}
// Only 4:2:0 halves the chroma height, so 4:2:2 gives 1 here but 2 for the width.
uint32_t sub_height_c(uint32_t chroma_format_idc) { return chroma_format_idc == 1 ? 2 : 1; }

// Reads from a copy of the reader, so the caller's position does not move.
uint32_t peek_bits(const bit_reader* br, int n) {
  bit_reader copy = *br;
  return bit_read_bits(&copy, n);
}

// Fills sps->vui and may read its second half twice, because some streams only make sense when the
// timing information is taken to start at the display window. chroma_format_idc must be set before
// the call. ZV_EDATA comes only from the HRD parameters.
int decode_vui_checked(bit_reader* br, hevc_sps_t* sps) {
  hevc_vui_t* vui = &sps->vui;
  ZV_LOGD("Decoding hevc_vui_t");
  vui->aspect_ratio_info_present_flag = static_cast<uint8_t>(rd1(br));
  if (vui->aspect_ratio_info_present_flag) {
    vui->aspect_ratio_idc = static_cast<uint8_t>(rd(br, 8));
    if (vui->aspect_ratio_idc < 17) {
      vui->sar_num = kSarTable[vui->aspect_ratio_idc].num;
      vui->sar_den = kSarTable[vui->aspect_ratio_idc].den;
    } else if (vui->aspect_ratio_idc == 255) {
      vui->sar_num = rd(br, 16);
      vui->sar_den = rd(br, 16);
    } else {
      // The ratio keeps its earlier value, 0/1 when called from parse_sps_body, and parsing goes
      // on.
      ZV_LOGW("Unknown SAR index %u", vui->aspect_ratio_idc);
    }
  }
  vui->overscan_info_present_flag = static_cast<uint8_t>(rd1(br));
  if (vui->overscan_info_present_flag) vui->overscan_appropriate_flag = static_cast<uint8_t>(rd1(br));
  vui->video_signal_type_present_flag = static_cast<uint8_t>(rd1(br));
  if (vui->video_signal_type_present_flag) {
    vui->video_format = static_cast<uint8_t>(rd(br, 3));
    vui->video_full_range_flag = static_cast<uint8_t>(rd1(br));
    vui->colour_description_present_flag = static_cast<uint8_t>(rd1(br));
    if (vui->colour_description_present_flag) {
      vui->colour_primaries = static_cast<uint8_t>(rd(br, 8));
      vui->transfer_characteristics = static_cast<uint8_t>(rd(br, 8));
      vui->matrix_coeffs = static_cast<uint8_t>(rd(br, 8));
    }
  }
  vui->chroma_loc_info_present_flag = static_cast<uint8_t>(rd1(br));
  if (vui->chroma_loc_info_present_flag) {
    vui->chroma_sample_loc_type_top_field = hevc_read_ue(br);
    vui->chroma_sample_loc_type_bottom_field = hevc_read_ue(br);
  }
  vui->neutral_chroma_indication_flag = static_cast<uint8_t>(rd1(br));
  vui->field_seq_flag = static_cast<uint8_t>(rd1(br));
  vui->frame_field_info_present_flag = static_cast<uint8_t>(rd1(br));

  // Some encoders wrote timing information where the display window belongs; the saved
  // state lets the timing be read again from there.
  hevc_vui_t saved = *vui;
  bit_reader saved_br = *br;
  // The pattern is a 1 followed by 20 zeros. Taken as a display window it would mean a first
  // offset of at least 2^20 - 1; taken as timing it is the present flag and the high bits of a
  // small tick count. No bit is consumed here, so the 1 is read below as
  // vui_timing_info_present_flag.
  if (bit_reader_bits_available(br) >= 68 && peek_bits(br, 21) == 0x100000) {
    vui->default_display_window_flag = 0;
    ZV_LOGW("Invalid default display window");
  } else {
    vui->default_display_window_flag = static_cast<uint8_t>(rd1(br));
  }
  if (vui->default_display_window_flag) {
    uint32_t cw = sub_width_c(sps->chroma_format_idc), ch = sub_height_c(sps->chroma_format_idc);
    // Each declarator is evaluated before the next, so the four reads are sure to happen in the
    // order left, right, top, bottom.
    uint32_t l = hevc_read_ue(br), r = hevc_read_ue(br), t = hevc_read_ue(br), b = hevc_read_ue(br);
    vui->def_disp_win_left_offset = static_cast<uint16_t>(l);
    vui->def_disp_win_right_offset = static_cast<uint16_t>(r);
    vui->def_disp_win_top_offset = static_cast<uint16_t>(t);
    vui->def_disp_win_bottom_offset = static_cast<uint16_t>(b);
    // Converted to luma samples: with 4:2:0 a coded 4 becomes 8. parse_sps_body compares these
    // values with the picture size.
    vui->def_disp_win_left = l * cw;
    vui->def_disp_win_right = r * cw;
    vui->def_disp_win_top = t * ch;
    vui->def_disp_win_bottom = b * ch;
  }

  // Allows a single restart. The second pass accepts what it reads, so the loop cannot run for
  // ever.
  bool retried = false;
  for (;;) {
    vui->vui_timing_info_present_flag = static_cast<uint8_t>(rd1(br));
    if (vui->vui_timing_info_present_flag) {
      // The timing block needs at least 66 bits: two 32-bit numbers and two flags. With fewer left
      // the display window was probably misread, so its fields and the position are rolled back
      // and the same bits are read as timing.
      if (bit_reader_bits_available(br) < 66 && !retried) {
        ZV_LOGW("Strange hevc_vui_t timing information, retrying");
        *vui = saved;
        *br = saved_br;
        retried = true;
        continue;
      }
      vui->vui_num_units_in_tick = rd(br, 32);
      vui->vui_time_scale = rd(br, 32);
      if (retried) ZV_LOGI("Retry got %u/%u fps", vui->vui_time_scale, vui->vui_num_units_in_tick);
      vui->vui_poc_proportional_to_timing_flag = static_cast<uint8_t>(rd1(br));
      if (vui->vui_poc_proportional_to_timing_flag)
        vui->vui_num_ticks_poc_diff_one_minus1 = hevc_read_ue(br);
      vui->vui_hrd_parameters_present_flag = static_cast<uint8_t>(rd1(br));
      if (vui->vui_hrd_parameters_present_flag &&
          hevc_decode_hrd(br, &vui->hrd, 1, static_cast<int>(sps->sps_max_sub_layers_minus1)) < 0)
        return ZV_EDATA;
    }
    vui->bitstream_restriction_flag = static_cast<uint8_t>(rd1(br));
    if (vui->bitstream_restriction_flag) {
      // Three flags and five Exp-Golomb values of at least one bit each make 8 bits the least this
      // block can take.
      if (bit_reader_bits_available(br) < 8 && !retried) {
        ZV_LOGW("Strange hevc_vui_t bitstream restriction information, retrying from timing information");
        *vui = saved;
        *br = saved_br;
        retried = true;
        continue;
      }
      vui->tiles_fixed_structure_flag = static_cast<uint8_t>(rd1(br));
      vui->motion_vectors_over_pic_boundaries_flag = static_cast<uint8_t>(rd1(br));
      vui->restricted_ref_pic_lists_flag = static_cast<uint8_t>(rd1(br));
      vui->min_spatial_segmentation_idc = hevc_read_ue(br);
      vui->max_bytes_per_pic_denom = hevc_read_ue(br);
      vui->max_bits_per_min_cu_denom = hevc_read_ue(br);
      vui->log2_max_mv_length_horizontal = hevc_read_ue(br);
      vui->log2_max_mv_length_vertical = hevc_read_ue(br);
    }
    // The extension flag and the stop bit still have to follow the VUI, so an exhausted reader
    // means that too much was consumed.
    if (bit_reader_bits_available(br) == 0 && !retried) {
      ZV_LOGW("Overread in hevc_vui_t, retrying from timing information");
      *vui = saved;
      *br = saved_br;
      retried = true;
      continue;
    }
    return ZV_OK;
  }
}

}  // namespace

// Entry point without a result: a null argument does nothing and an HRD failure is not reported.
// parse_sps_body calls decode_vui_checked itself because it needs that result.
void decode_vui(bit_reader* br, hevc_sps_t* sps) {
  if (br && sps) decode_vui_checked(br, sps);
}

// ---------------------------------------------------------------------------------------
// Extensions, scaling-list syntax, trailing bits

int decode_sps_range_extension(hevc_sps_t* sps, bit_reader* br) {
  // The flags are read in syntax order, one bit each, and nothing here can fail.
  sps->transform_skip_rotation_enabled_flag = static_cast<uint8_t>(rd1(br));
  sps->transform_skip_context_enabled_flag = static_cast<uint8_t>(rd1(br));
  sps->implicit_rdpcm_enabled_flag = static_cast<uint8_t>(rd1(br));
  sps->explicit_rdpcm_enabled_flag = static_cast<uint8_t>(rd1(br));
  sps->extended_precision_processing_flag = static_cast<uint8_t>(rd1(br));
  // As with the other two warnings below, the flag stays set in the record and the SPS is still
  // accepted.
  if (sps->extended_precision_processing_flag)
    ZV_LOGW("extended_precision_processing_flag not yet implemented");
  sps->intra_smoothing_disabled_flag = static_cast<uint8_t>(rd1(br));
  sps->high_precision_offsets_enabled_flag = static_cast<uint8_t>(rd1(br));
  if (sps->high_precision_offsets_enabled_flag)
    ZV_LOGW("high_precision_offsets_enabled_flag not yet implemented");
  sps->persistent_rice_adaptation_enabled_flag = static_cast<uint8_t>(rd1(br));
  sps->cabac_bypass_alignment_enabled_flag = static_cast<uint8_t>(rd1(br));
  if (sps->cabac_bypass_alignment_enabled_flag)
    ZV_LOGW("cabac_bypass_alignment_enabled_flag not yet implemented");
  return ZV_OK;
}

// Needs chroma_format_idc and both bit depths from earlier in the SPS, since they decide how many
// palette components follow and how wide each entry is.
int hevc_decode_sps_scc_extension(hevc_sps_t* sps, bit_reader* br) {
  sps->sps_curr_pic_ref_enabled_flag = static_cast<uint8_t>(rd1(br));
  sps->palette_mode_enabled_flag = static_cast<uint8_t>(rd1(br));
  if (sps->palette_mode_enabled_flag) {
    sps->palette_max_size = static_cast<uint8_t>(hevc_read_ue(br));
    sps->delta_palette_max_predictor_size = static_cast<uint8_t>(hevc_read_ue(br));
    sps->sps_palette_predictor_initializers_present_flag = static_cast<uint8_t>(rd1(br));
    if (sps->sps_palette_predictor_initializers_present_flag) {
      uint32_t minus1 = hevc_read_ue(br);
      // The record holds 128 initialisers per component, the largest predictor size.
      if (minus1 > 127) {
        ZV_LOGE("sps_num_palette_predictor_initializers_minus1 %u is invalid", minus1);
        return ZV_EDATA;
      }
      sps->sps_num_palette_predictor_initializers_minus1 = static_cast<uint8_t>(minus1);
      // Monochrome video, and separately coded colour planes, which are stored as format 0, have a
      // single component.
      int comps = sps->chroma_format_idc == 0 ? 1 : 3;
      for (int c = 0; c < comps; ++c) {
        // Component 0 is luma; the other two use the chroma depth.
        int bits = static_cast<int>(c == 0 ? sps->bit_depth : sps->bit_depth_chroma);
        for (uint32_t i = 0; i <= minus1; ++i)
          sps->sps_palette_predictor_initializer[c][i] = static_cast<uint16_t>(rd(br, bits));
      }
    }
  }
  sps->motion_vector_resolution_control_idc = static_cast<uint8_t>(rd(br, 2));
  sps->intra_boundary_filtering_disabled_flag = static_cast<uint8_t>(rd1(br));
  return ZV_OK;
}

// Keeps the lists as they were coded and adds running coefficient values. Unlike scaling_list_data
// for the PPS it resolves no prediction: a predicted matrix gets only its delta, and the
// coefficients stay in scan order rather than raster order.
void hevc_read_scaling_list_syntax(hevc_scaling_list_syntax_t* sl, bit_reader* br) {
  for (int size_id = 0; size_id < 4; ++size_id) {
    for (int matrix_id = 0; matrix_id < 6; matrix_id += size_id == 3 ? 3 : 1) {
      // Six slots per size even where only two are coded: size_id 3 with matrix_id 3 lands at 21.
      int idx = 6 * size_id + matrix_id;
      sl->scaling_list_pred_mode_flag[idx] = static_cast<uint8_t>(rd1(br));
      if (!sl->scaling_list_pred_mode_flag[idx]) {
        sl->scaling_list_pred_matrix_id_delta[idx] = hevc_read_ue(br);
        continue;
      }
      int coef_num = 1 << (4 + 2 * size_id);
      if (coef_num > 64) coef_num = 64;
      // 64 bits wide, because a coded delta can lie near the 32-bit limits and the sum must not
      // overflow before it is reduced.
      int64_t next = 8;
      if (size_id > 1) {
        sl->scaling_list_dc_coef_minus8[size_id - 2][matrix_id] = rdse(br);
        next = int64_t{sl->scaling_list_dc_coef_minus8[size_id - 2][matrix_id]} + 8;
      }
      for (int i = 0; i < coef_num; ++i) {
        int32_t delta = rdse(br);
        sl->delta_coef[idx][i] = delta;
        // Adding 256 keeps the result positive for ordinary negative deltas: 8 - 10 + 256 gives
        // 254.
        next = (next + delta + 256) % 256;
        sl->coef[idx][i] = static_cast<uint8_t>(next);
      }
      sl->coef_num = static_cast<uint32_t>(coef_num);
    }
  }
}

// Expects a 1 and then zeros up to the next byte boundary, where bits_left is 8 again. Wrong bits
// are only logged, so a damaged tail does not reject the SPS.
void hevc_read_rbsp_trailing_bits(bit_reader* br) {
  if (rd1(br) != 1) ZV_LOGE("rsbp stop bits not equal to 1");
  while (!bit_reader_at_end(br) && br->bits_left != 8) {
    if (rd1(br)) ZV_LOGE("rsbp alignment zero bits not equal to 0");
  }
}

// Drops unknown extension bits but stops in front of the trailing bits, so that
// hevc_read_rbsp_trailing_bits still finds the stop bit.
int hevc_skip_extension_data(bit_reader* br) {
  for (;;) {
    int64_t left = bit_reader_bits_available(br);
    if (left <= 0) return ZV_OK;
    // The trailing bits take at most 8 bits: a 1 followed by zeros. With 5 bits left they read
    // 10000, which equals 1 << 4. A last byte of 10110000 fails this test at 8, 7 and 6 bits left
    // and matches at 5.
    if (left <= 8 && peek_bits(br, static_cast<int>(left)) == (1u << (left - 1))) return ZV_OK;
    bit_skip_bits(br, 1);
  }
}

// ---------------------------------------------------------------------------------------
// seq_parameter_set_rbsp()

namespace {

// The exit for a failure in parse_sps_body. The record has not been installed, so nothing else
// points to it.
int reject(hevc_sps_t* sps) {
  zv_free(sps);
  return ZV_EDATA;
}

// Reads the buffer limits per temporal sub-layer. The caller has limited sps_max_sub_layers_minus1
// to 6, which bounds the index.
int parse_sub_layer_ordering(hevc_sps_t* sps, bit_reader* br) {
  sps->sps_sub_layer_ordering_info_present_flag = rd1(br);
  uint32_t top = sps->sps_max_sub_layers_minus1;
  // Without the flag only the highest sub-layer is coded, and its values are copied down after the
  // loop.
  for (uint32_t i = sps->sps_sub_layer_ordering_info_present_flag ? 0 : top; i <= top; ++i) {
    hevc_sps_sub_layer_t* sl = &sps->sub_layer[i];
    sl->sps_max_dec_pic_buffering_minus1 = hevc_read_ue(br);
    sl->sps_max_num_reorder_pics = hevc_read_ue(br);
    sl->sps_max_latency_increase_plus1 = hevc_read_ue(br);
    // Unsigned: a wrapped minus1 is out of range, not a buffer of 0.
    if (sl->sps_max_dec_pic_buffering_minus1 >= 16) {
      ZV_LOGE("sps_max_dec_pic_buffering_minus1 out of range %d",
              static_cast<int>(sl->sps_max_dec_pic_buffering_minus1));
      return ZV_EDATA;
    }
    sl->max_dec_pic_buffering = sl->sps_max_dec_pic_buffering_minus1 + 1;
    sl->max_latency_increase = sl->sps_max_latency_increase_plus1 - 1;
    // A reorder depth larger than the buffer is tolerated up to 15 by enlarging the buffer: a
    // coded size minus one of 2 with 4 reordered pictures gives a buffer of 5.
    if (sl->sps_max_dec_pic_buffering_minus1 < sl->sps_max_num_reorder_pics) {
      ZV_LOGW("sps_max_num_reorder_pics out of range %d",
              static_cast<int>(sl->sps_max_num_reorder_pics));
      if (sl->sps_max_num_reorder_pics > 15) return ZV_EDATA;
      sl->max_dec_pic_buffering = sl->sps_max_num_reorder_pics + 1;
    }
  }
  if (!sps->sps_sub_layer_ordering_info_present_flag) {
    // Only the values meant for use are copied; the other coded fields of the lower sub-layers
    // stay 0.
    for (uint32_t i = 0; i < top; ++i) {
      sps->sub_layer[i].max_dec_pic_buffering = sps->sub_layer[top].max_dec_pic_buffering;
      sps->sub_layer[i].sps_max_num_reorder_pics = sps->sub_layer[top].sps_max_num_reorder_pics;
      sps->sub_layer[i].max_latency_increase = sps->sub_layer[top].max_latency_increase;
    }
  }
  return ZV_OK;
}

// Turns the coded block sizes into log2 sizes. Coded values 0, 3, 0, 3 give coding blocks from 8
// to 64 samples (log2 3 to 6) and transform blocks from 4 to 32 (log2 2 to 5).
int parse_block_sizes(hevc_sps_t* sps, bit_reader* br) {
  sps->log2_min_luma_coding_block_size_minus3 = hevc_read_ue(br);
  sps->log2_diff_max_min_luma_coding_block_size = hevc_read_ue(br);
  sps->log2_min_luma_transform_block_size_minus2 = hevc_read_ue(br);
  sps->log2_diff_max_min_luma_transform_block_size = hevc_read_ue(br);
  // The limits in this method are loose and serve to keep the sums from wrapping: the CTB size can
  // reach at most log2 60 here. parse_sps_body narrows it to 4 to 6 before it is used as a shift.
  if (sps->log2_min_luma_coding_block_size_minus3 > 27) {
    ZV_LOGE("Invalid value %d for log2_min_cb_size",
            static_cast<int>(sps->log2_min_luma_coding_block_size_minus3 + 3));
    return ZV_EDATA;
  }
  sps->log2_min_cb_size = sps->log2_min_luma_coding_block_size_minus3 + 3;
  if (sps->log2_diff_max_min_luma_coding_block_size > 30) {
    ZV_LOGE("Invalid value %d for log2_diff_max_min_luma_coding_block_size",
            static_cast<int>(sps->log2_diff_max_min_luma_coding_block_size));
    return ZV_EDATA;
  }
  // 64 bits wide, so a huge coded value stays huge instead of wrapping to a small size that would
  // pass.
  uint64_t min_tb = uint64_t{sps->log2_min_luma_transform_block_size_minus2} + 2;
  // The smallest transform block must be smaller than the smallest coding block, which also keeps
  // the later subtraction from the CTB size positive.
  if (min_tb >= sps->log2_min_cb_size || min_tb < 2) {
    ZV_LOGE("Invalid value for log2_min_tb_size");
    return ZV_EDATA;
  }
  sps->log2_min_tb_size = static_cast<uint32_t>(min_tb);
  if (sps->log2_diff_max_min_luma_transform_block_size > 30) {
    ZV_LOGE("Invalid value %d for log2_diff_max_min_luma_transform_block_size",
            static_cast<int>(sps->log2_diff_max_min_luma_transform_block_size));
    return ZV_EDATA;
  }
  sps->log2_max_trafo_size = sps->log2_min_tb_size + sps->log2_diff_max_min_luma_transform_block_size;
  sps->log2_ctb_size = sps->log2_min_cb_size + sps->log2_diff_max_min_luma_coding_block_size;
  return ZV_OK;
}

// Needs sps->bit_depth to be set. The coded depths are 4-bit values plus one, so they run from 1
// to 16.
int parse_pcm(hevc_sps_t* sps, bit_reader* br) {
  sps->pcm_sample_bit_depth_luma_minus1 = rd(br, 4);
  sps->pcm_sample_bit_depth_chroma_minus1 = rd(br, 4);
  sps->log2_min_pcm_luma_coding_block_size_minus3 = hevc_read_ue(br);
  sps->log2_diff_max_min_pcm_luma_coding_block_size = hevc_read_ue(br);
  sps->pcm_bit_depth = static_cast<uint8_t>(sps->pcm_sample_bit_depth_luma_minus1 + 1);
  sps->pcm_bit_depth_chroma = static_cast<uint8_t>(sps->pcm_sample_bit_depth_chroma_minus1 + 1);
  sps->log2_min_pcm_cb_size = sps->log2_min_pcm_luma_coding_block_size_minus3 + 3;
  sps->log2_max_pcm_cb_size = sps->log2_min_pcm_cb_size + sps->log2_diff_max_min_pcm_luma_coding_block_size;
  uint32_t larger = sps->pcm_bit_depth > sps->pcm_bit_depth_chroma ? sps->pcm_bit_depth
                                                                    : sps->pcm_bit_depth_chroma;
  // One comparison covers both components, because parse_sps_body requires equal luma and chroma
  // depths unless the format is monochrome.
  if (larger > sps->bit_depth) {
    ZV_LOGE("PCM bit depth (%d, %d) is greater than normal bit depth (%d)", sps->pcm_bit_depth,
            sps->pcm_bit_depth_chroma, static_cast<int>(sps->bit_depth));
    return ZV_EDATA;
  }
  sps->pcm_loop_filter_disabled_flag = rd1(br);
  return ZV_OK;
}

// Must follow the POC length in parse_sps_body, since each entry is log2_max_poc_lsb bits wide.
int parse_long_term(hevc_sps_t* sps, bit_reader* br) {
  sps->long_term_ref_pics_present_flag = static_cast<uint8_t>(rd1(br));
  if (!sps->long_term_ref_pics_present_flag) return ZV_OK;
  sps->num_long_term_ref_pics_sps = static_cast<uint8_t>(hevc_read_ue(br));
  if (sps->num_long_term_ref_pics_sps > HEVC_MAX_LONG_TERM_REF_PICS) {
    ZV_LOGE("Too many long term ref pics %d", sps->num_long_term_ref_pics_sps);
    return ZV_EDATA;
  }
  for (uint32_t i = 0; i < sps->num_long_term_ref_pics_sps; ++i) {
    // log2_max_poc_lsb is between 4 and 16, so the value fits the 16-bit field.
    sps->lt_ref_pic_poc_lsb_sps[i] = static_cast<uint16_t>(rd(br, static_cast<int>(sps->log2_max_poc_lsb)));
    sps->used_by_curr_pic_lt_sps_flag[i] = static_cast<uint8_t>(rd1(br));
  }
  return ZV_OK;
}

// Called after the VUI and before the trailing bits. With no extension flag set in the stream the
// extension fields stay 0.
int parse_extensions(hevc_sps_t* sps, bit_reader* br) {
  sps->sps_extension_present_flag = rd1(br);
  if (!sps->sps_extension_present_flag) return ZV_OK;
  sps->sps_range_extension_flag = static_cast<uint8_t>(rd1(br));
  sps->sps_multilayer_extension_flag = static_cast<uint8_t>(rd1(br));
  sps->sps_3d_extension_flag = static_cast<uint8_t>(rd1(br));
  sps->sps_scc_extension_flag = static_cast<uint8_t>(rd1(br));
  sps->sps_extension_4bits = static_cast<uint8_t>(rd(br, 4));
  if (sps->sps_range_extension_flag) decode_sps_range_extension(sps, br);
  if (sps->sps_multilayer_extension_flag || sps->sps_3d_extension_flag) ZV_LOGW("not implement");
  if (sps->sps_scc_extension_flag && hevc_decode_sps_scc_extension(sps, br) < 0) return ZV_EDATA;
  // Leaves the reader at the trailing bits, which parse_sps_body reads next.
  if (sps->sps_extension_4bits) hevc_skip_extension_data(br);
  return ZV_OK;
}

// Expects log2_ctb_size to be checked already, because a shift of 32 or more would be undefined.
// It stores the sizes in units of the various blocks.
void derive_geometry(hevc_sps_t* sps) {
  uint32_t w = sps->pic_width_in_luma_samples, h = sps->pic_height_in_luma_samples;
  uint32_t ctb = 1u << sps->log2_ctb_size;
  // Rounded up, so a partial CTB at the right or bottom edge counts. 1920x1080 with 64x64 CTBs
  // gives 30 by 17, 510 in total.
  sps->ctb_width = (w + ctb - 1) >> sps->log2_ctb_size;
  sps->ctb_height = (h + ctb - 1) >> sps->log2_ctb_size;
  sps->ctb_count = sps->ctb_width * sps->ctb_height;
  // Rounded down, which is exact for an accepted SPS: the caller rejects sides that are not
  // multiples of the smallest coding block. The smaller units divide those sides too.
  sps->min_cb_width = w >> sps->log2_min_cb_size;
  sps->min_cb_height = h >> sps->log2_min_cb_size;
  sps->min_tb_width = w >> sps->log2_min_tb_size;
  sps->min_tb_height = h >> sps->log2_min_tb_size;
  // Half the side of the smallest coding block: with 8x8 blocks this is log2 2, or 480 units
  // across a width of 1920.
  sps->log2_min_pu_size = sps->log2_min_cb_size - 1;
  sps->min_pu_width = w >> sps->log2_min_pu_size;
  sps->min_pu_height = h >> sps->log2_min_pu_size;
  // Masks a transform-block coordinate down to its place inside the CTB. With log2 sizes 6 and 2
  // the mask is 15, for 16 blocks per side.
  sps->tb_mask = (1u << (sps->log2_ctb_size - sps->log2_min_tb_size)) - 1;
}

// Everything after sps_seq_parameter_set_id; the record is the new, not yet stored one.
int parse_sps_body(hevc_sps_t* sps, bit_reader* br) {
  uint32_t chroma = hevc_read_ue(br);
  if (chroma > 3) {
    ZV_LOGE("chroma_format_idc %d is invalid", static_cast<int>(chroma));
    return ZV_EDATA;
  }
  sps->chroma_format_idc = chroma;
  if (chroma == 3) {
    sps->separate_colour_plane_flag = static_cast<uint8_t>(rd1(br));
    // Separate planes are handled as monochrome from here on, so the window scaling uses 1 and the
    // depth comparison is skipped.
    if (sps->separate_colour_plane_flag) sps->chroma_format_idc = 0;
  }
  sps->pic_width_in_luma_samples = hevc_read_ue(br);
  sps->pic_height_in_luma_samples = hevc_read_ue(br);
  // 0 leaves no CTB to address; larger sides than any level allows overflow the sizes.
  if (sps->pic_width_in_luma_samples == 0 || sps->pic_height_in_luma_samples == 0 ||
      sps->pic_width_in_luma_samples > HEVC_MAX_PIC_SIDE ||
      sps->pic_height_in_luma_samples > HEVC_MAX_PIC_SIDE) {
    ZV_LOGE("Invalid picture size %ux%u", sps->pic_width_in_luma_samples,
            sps->pic_height_in_luma_samples);
    return ZV_EDATA;
  }
  sps->conformance_window_flag = rd1(br);
  if (sps->conformance_window_flag) {
    sps->conf_win_left_offset = hevc_read_ue(br);
    sps->conf_win_right_offset = hevc_read_ue(br);
    sps->conf_win_top_offset = hevc_read_ue(br);
    sps->conf_win_bottom_offset = hevc_read_ue(br);
    // 64 bits wide, because a 32-bit offset times 2, and the sum of two such products, would not
    // fit in 32 bits.
    uint64_t cw = sub_width_c(sps->chroma_format_idc), ch = sub_height_c(sps->chroma_format_idc);
    uint64_t l = sps->conf_win_left_offset * cw, r = sps->conf_win_right_offset * cw;
    uint64_t t = sps->conf_win_top_offset * ch, b = sps->conf_win_bottom_offset * ch;
    // A window that reaches the coded size leaves no picture (and would wrap the size).
    if (l + r >= sps->pic_width_in_luma_samples || t + b >= sps->pic_height_in_luma_samples) {
      ZV_LOGE("Invalid conformance window %u/%u/%u/%u", sps->conf_win_left_offset,
              sps->conf_win_right_offset, sps->conf_win_top_offset, sps->conf_win_bottom_offset);
      return ZV_EDATA;
    }
    sps->crop_left = static_cast<uint32_t>(l);
    sps->crop_right = static_cast<uint32_t>(r);
    sps->crop_top = static_cast<uint32_t>(t);
    sps->crop_bottom = static_cast<uint32_t>(b);
  }
  // Without a window the crop fields are 0 and the cropped size equals the coded size. A 4:2:0
  // picture 1088 high with a bottom offset of 4 loses 8 rows and becomes 1080.
  sps->cropped_width = sps->pic_width_in_luma_samples - sps->crop_left - sps->crop_right;
  sps->cropped_height = sps->pic_height_in_luma_samples - sps->crop_top - sps->crop_bottom;

  sps->bit_depth_luma_minus8 = hevc_read_ue(br);
  sps->bit_depth_chroma_minus8 = hevc_read_ue(br);
  // Depths past 16 bits exist in no profile and would overflow the QP offset arithmetic.
  if (sps->bit_depth_luma_minus8 > 8 || sps->bit_depth_chroma_minus8 > 8) {
    ZV_LOGE("bit depth %u/%u is invalid", sps->bit_depth_luma_minus8 + 8,
            sps->bit_depth_chroma_minus8 + 8);
    return ZV_EDATA;
  }
  sps->bit_depth = sps->bit_depth_luma_minus8 + 8;
  sps->bit_depth_chroma = sps->bit_depth_chroma_minus8 + 8;
  // Chroma is held to the luma depth, so code after this can work from one depth. Monochrome is
  // exempt.
  if (sps->chroma_format_idc != 0 && sps->bit_depth != sps->bit_depth_chroma) {
    ZV_LOGE("Luma bit depth (%d) is different from chroma bit depth (%d), this is unsupported",
            static_cast<int>(sps->bit_depth), static_cast<int>(sps->bit_depth_chroma));
    return ZV_EDATA;
  }
  // Six QP steps per extra bit: 10-bit video gives 12.
  sps->qp_bd_offset = 6 * (sps->bit_depth - 8);
  sps->log2_max_pic_order_cnt_lsb_minus4 = hevc_read_ue(br);
  // Limits the POC length to 16 bits, which parse_long_term relies on.
  if (sps->log2_max_pic_order_cnt_lsb_minus4 > 12) {
    ZV_LOGE("log2_max_pic_order_cnt_lsb_minus4 out range %d",
            static_cast<int>(sps->log2_max_pic_order_cnt_lsb_minus4));
    return ZV_EDATA;
  }
  sps->log2_max_poc_lsb = sps->log2_max_pic_order_cnt_lsb_minus4 + 4;
  if (parse_sub_layer_ordering(sps, br) < 0) return ZV_EDATA;
  if (parse_block_sizes(sps, br) < 0) return ZV_EDATA;
  sps->max_transform_hierarchy_depth_inter = hevc_read_ue(br);
  sps->max_transform_hierarchy_depth_intra = hevc_read_ue(br);
  sps->scaling_list_enabled_flag = static_cast<uint8_t>(rd1(br));
  if (sps->scaling_list_enabled_flag) {
    sps->sps_scaling_list_data_present_flag = rd1(br);
    if (sps->sps_scaling_list_data_present_flag) hevc_read_scaling_list_syntax(&sps->scaling_list, br);
  }
  sps->amp_enabled_flag = static_cast<uint8_t>(rd1(br));
  sps->sample_adaptive_offset_enabled_flag = static_cast<uint8_t>(rd1(br));
  sps->pcm_enabled_flag = rd1(br);
  if (sps->pcm_enabled_flag && parse_pcm(sps, br) < 0) return ZV_EDATA;

  uint32_t num_sets = hevc_read_ue(br);
  if (num_sets > HEVC_MAX_SHORT_TERM_RPS) {
    ZV_LOGE("Too many short term RPS %d", static_cast<int>(num_sets));
    return ZV_EDATA;
  }
  // Stored before the loop because hevc_decode_short_term_rps tests it before it reads a set's
  // prediction flag.
  sps->num_short_term_ref_pic_sets = num_sets;
  // The order matters: a predicted set is built from the entry just before it.
  for (uint32_t i = 0; i < num_sets; ++i) {
    if (hevc_decode_short_term_rps(&sps->st_rps[i], br, sps, 0) < 0) return ZV_EDATA;
  }
  if (parse_long_term(sps, br) < 0) return ZV_EDATA;
  sps->sps_temporal_mvp_enabled_flag = static_cast<uint8_t>(rd1(br));
  sps->strong_intra_smoothing_enabled_flag = static_cast<uint8_t>(rd1(br));
  // Set before the VUI is parsed, so the ratio is 0/1 both when there is no VUI and when its index
  // is unknown.
  sps->vui.sar_num = 0;
  sps->vui.sar_den = 1;
  sps->vui_parameters_present_flag = rd1(br);
  if (sps->vui_parameters_present_flag && decode_vui_checked(br, sps) < 0) return ZV_EDATA;
  if (parse_extensions(sps, br) < 0) return ZV_EDATA;
  hevc_read_rbsp_trailing_bits(br);

  const hevc_vui_t* v = &sps->vui;
  // This runs without a VUI as well; the offsets are then 0 and pass.
  if (v->def_disp_win_left >= 0x7FFFFFFFu - v->def_disp_win_right ||
      v->def_disp_win_top >= 0x7FFFFFFFu - v->def_disp_win_bottom ||
      v->def_disp_win_left + v->def_disp_win_right >= sps->pic_width_in_luma_samples ||
      v->def_disp_win_top + v->def_disp_win_bottom >= sps->pic_height_in_luma_samples) {
    ZV_LOGW("Invalid cropping offsets %u/%u/%u/%u", v->def_disp_win_left, v->def_disp_win_right,
            v->def_disp_win_top, v->def_disp_win_bottom);
    return ZV_EDATA;
  }
  // Together with the next test this admits CTBs of 16, 32 and 64 samples. Both must stay ahead of
  // derive_geometry, which shifts by this value.
  if (sps->log2_ctb_size > 6) {
    ZV_LOGE("CTB size out of range 2^%d", static_cast<int>(sps->log2_ctb_size));
    return ZV_EDATA;
  }
  if (sps->log2_ctb_size < 4) {
    ZV_LOGE("log2_ctb_size %d differs from the bounds of any known profile",
            static_cast<int>(sps->log2_ctb_size));
    return ZV_EDATA;
  }
  derive_geometry(sps);
  // Joining both sides with OR lets one mask test them: a low bit set in either means a partial
  // coding block. With 8x8 blocks the mask is 7, so 1080 passes and 1084 does not.
  if ((sps->pic_width_in_luma_samples | sps->pic_height_in_luma_samples) &
      ((1u << sps->log2_min_cb_size) - 1)) {
    ZV_LOGE("Invalid coded frame dimensions");
    return ZV_EDATA;
  }
  // A transform tree can split no more often than there are halvings from the CTB to the smallest
  // transform block: 4 for log2 sizes 6 and 2.
  if (sps->max_transform_hierarchy_depth_inter > sps->log2_ctb_size - sps->log2_min_tb_size) {
    ZV_LOGE("max_transform_hierarchy_depth_inter out of range %d",
            static_cast<int>(sps->max_transform_hierarchy_depth_inter));
    return ZV_EDATA;
  }
  if (sps->max_transform_hierarchy_depth_intra > sps->log2_ctb_size - sps->log2_min_tb_size) {
    ZV_LOGE("max_transform_hierarchy_depth_intra out of range %d",
            static_cast<int>(sps->max_transform_hierarchy_depth_intra));
    return ZV_EDATA;
  }
  // Transform blocks end at 32x32, and at 16x16 when the CTB itself is that small.
  uint32_t max_trafo = sps->log2_ctb_size < 5 ? sps->log2_ctb_size : 5;
  if (sps->log2_max_trafo_size > max_trafo) {
    ZV_LOGE("max transform block size out of range %d", static_cast<int>(sps->log2_max_trafo_size));
    return ZV_EDATA;
  }
  return ZV_OK;
}

}  // namespace

// Returns ZV_OK for a new SPS and also for an identical repeat. The id comes after the profile and
// level data, so those fields wait in locals until the repeat check is done.
int hevc_parse_sps(hevc_ps_context* ctx, bit_reader* br) {
  if (!ctx || !br) return ZV_EINVAL;
  uint64_t len = raw_length(br, "Truncating likely oversized SPS (%zd > %u)");
  // Kept so that the comparison and the stored raw bytes begin at the start of the payload,
  // although br has moved well past it by then.
  bit_reader start = *br;
  uint32_t vps_id = rd(br, 4);
  if (!ctx->vps[vps_id]) {
    ZV_LOGE("VPS %d does not exist", static_cast<int>(vps_id));
    return ZV_EDATA;
  }
  uint32_t max_sub_layers_minus1 = rd(br, 3);
  // The 3-bit field can hold 7, which would mean 8 sub-layers. Refusing it keeps the sub-layer
  // index at 6 or below.
  if (max_sub_layers_minus1 + 1 > 7) {
    ZV_LOGE("sps_max_sub_layers out of range %d", static_cast<int>(max_sub_layers_minus1 + 1));
    return ZV_EDATA;
  }
  uint8_t nesting = static_cast<uint8_t>(rd1(br));
  hevc_plt_t ptl;
  // Cleared first, so that fields parse_ptl does not set enter the record as 0 and not as stack
  // contents.
  std::memset(&ptl, 0, sizeof(ptl));
  int r = parse_ptl(br, &ptl, static_cast<int>(max_sub_layers_minus1 + 1));
  if (r < 0) return r;
  uint32_t id = hevc_read_ue(br);
  if (id > 15) {
    ZV_LOGE("SPS id out of range %d", static_cast<int>(id));
    return ZV_EDATA;
  }
  // A repeat keeps the stored record, so pointers to it stay valid, and current_sps does not
  // change.
  if (unchanged(ctx->sps[id], &start, len)) {
    ZV_LOGI("sps not changed");
    return ZV_OK;
  }
  hevc_sps_t* sps = new_record<hevc_sps_t>(&start, len);
  if (!sps) return ZV_ENOMEM;
  sps->sps_video_parameter_set_id = vps_id;
  sps->sps_max_sub_layers_minus1 = max_sub_layers_minus1;
  sps->sps_temporal_id_nesting_flag = nesting;
  sps->ptl = ptl;
  sps->sps_seq_parameter_set_id = id;
  // Each failure in the body ends here as ZV_EDATA, and the earlier SPS of this id stays in place.
  if (parse_sps_body(sps, br) < 0) return reject(sps);
  // Frees the SPS that held this id, so pointers to it must not be used after a successful call.
  install(&ctx->sps[id], &ctx->current_sps, sps);
  return ZV_OK;
}

// Adds a debug summary to hevc_parse_sps and passes its result through. ctx is not touched when
// the parse failed, which covers a null ctx.
int hevc_decode_nal_sps(hevc_ps_context* ctx, bit_reader* br) {
  int r = hevc_parse_sps(ctx, br);
  if (r >= 0 && zv_log_level_enabled(ZV_LOG_DEBUG) && ctx->current_sps) {
    // This is the last installed SPS. After an unchanged repeat it can have another id than the
    // one just read.
    const hevc_sps_t* s = ctx->current_sps;
    ZV_LOGD("Parsed SPS id %d coded wxh %dx%d; cropped wxh %dx%d chroma fmt %d",
            static_cast<int>(s->sps_seq_parameter_set_id), static_cast<int>(s->pic_width_in_luma_samples),
            static_cast<int>(s->pic_height_in_luma_samples), static_cast<int>(s->cropped_width),
            static_cast<int>(s->cropped_height), static_cast<int>(s->chroma_format_idc));
  }
  return r;
}
