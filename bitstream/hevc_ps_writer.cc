// HEVC SPS writer: an hevc_sps_t record back to seq_parameter_set_rbsp().
#include "bitstream/hevc_ps.h"
#include "bitstream/hevc_ps_internal.h"

namespace {

// Serialises an SPS record into HEVC bitstream syntax, ending with the stop bit and byte
// alignment. hevc_write_sps drives the order and calls the helpers for profile, scaling lists,
// reference picture sets, VUI with its HRD, and extensions, all appending to one bit writer. Each
// presence flag is written just before the fields it governs, and the same record field decides
// whether those follow, so flag and data must be changed together. The functions with a status
// return ZV_OK throughout, and results from the helpers are not examined.
void put1(bit_reader* bw, uint32_t bit) { bit_write_bit(bw, bit & 1u); }

// Maps signed values to Exp-Golomb code numbers: 0 gives 0, 3 gives 2 * 3 - 1 = 5 and -3 gives 6.
// Doubling in 64 bits avoids signed overflow.
void put_se(bit_reader* bw, int32_t v) {
  int64_t x = v;
  hevc_write_ue(bw, static_cast<uint32_t>(x <= 0 ? -2 * x : 2 * x - 1));
}

void write_scaling_list_syntax(bit_reader* bw, const hevc_scaling_list_syntax_t* sl) {
  for (int size_id = 0; size_id < 4; ++size_id) {
    // The largest size has lists only for matrix 0 and 3, so the step becomes 3 and idx takes 18
    // and 21. Smaller sizes use all six.
    for (int m = 0; m < 6; m += size_id == 3 ? 3 : 1) {
      int idx = 6 * size_id + m;
      put1(bw, sl->scaling_list_pred_mode_flag[idx]);
      // A clear flag means the list is copied from a reference or default list, so the delta is
      // its entire data.
      if (!sl->scaling_list_pred_mode_flag[idx]) {
        hevc_write_ue(bw, sl->scaling_list_pred_matrix_id_delta[idx]);
        continue;
      }
      // Sizes 0 to 3 give 16, 64, 256 and 1024, capped at 64 because larger matrices are upsampled
      // from 64 coded values.
      int coef_num = 1 << (4 + 2 * size_id);
      if (coef_num > 64) coef_num = 64;
      // Only the two largest sizes carry a separate DC value, so that array starts at size 2. It
      // must precede the coefficients.
      if (size_id > 1) put_se(bw, sl->scaling_list_dc_coef_minus8[size_id - 2][m]);
      for (int i = 0; i < coef_num; ++i) put_se(bw, sl->delta_coef[idx][i]);
    }
  }
}

}  // namespace

// Zero or negative widths write nothing and widths above 32 are cut to 32, so longer fields have
// to be split over several calls.
void hevc_write_bits(bit_reader* bw, int n, uint32_t value) {
  if (n <= 0) return;
  bit_write_bits(bw, n > 32 ? 32 : n, value);
}

void hevc_write_ue(bit_reader* bw, uint32_t value) { bit_write_ue(bw, value); }

// Mirrors decode_profile_tier_level bit for bit, 88 in total, and likewise leaves level_idc to the
// caller. If the reader inferred profile_idc from the compatibility flags, the inferred value is
// written instead of the original 0.
int hevc_write_profile_tier_level(bit_reader* bw, const hevc_ptl_entry_t* e) {
  hevc_write_bits(bw, 2, e->profile_space);
  hevc_write_bits(bw, 1, e->tier_flag);
  hevc_write_bits(bw, 5, e->profile_idc);
  for (int j = 0; j < 32; ++j) put1(bw, e->profile_compatibility_flag[j]);
  put1(bw, e->progressive_source_flag);
  put1(bw, e->interlaced_source_flag);
  put1(bw, e->non_packed_constraint_flag);
  put1(bw, e->frame_only_constraint_flag);
  // The 44 bits that the reader skips are not kept in the record, so they go out as zeros, split
  // 32 + 12 to fit the width limit.
  hevc_write_bits(bw, 32, 0);
  hevc_write_bits(bw, 12, 0);
  return ZV_OK;
}

int hevc_write_sublayer_hrd(const hevc_hrd_t* hrd, bit_reader* bw, int which, int sub_layer) {
  const hevc_sublayer_hrd_t* s = which == 0 ? &hrd->nal[sub_layer] : &hrd->vcl[sub_layer];
  // The count is minus one, hence <=; the second test keeps j inside the fixed arrays whatever
  // count the record holds.
  for (uint32_t j = 0; j <= hrd->cpb_cnt_minus1[sub_layer] && j < HEVC_MAX_CPB_CNT; ++j) {
    hevc_write_ue(bw, s->bit_rate_value_minus1[j]);
    hevc_write_ue(bw, s->cpb_size_value_minus1[j]);
    if (hrd->sub_pic_hrd_params_present_flag) {
      hevc_write_ue(bw, s->cpb_size_du_value_minus1[j]);
      hevc_write_ue(bw, s->bit_rate_du_value_minus1[j]);
    }
    put1(bw, s->cbr_flag[j]);
  }
  return ZV_OK;
}

// Must stay in step with hevc_decode_hrd. The lengths of 23 which that function infers when
// neither NAL nor VCL parameters exist are not written, as a reader infers them again.
int hevc_write_hrd(bit_reader* bw, const hevc_hrd_t* hrd, int common_inf_present,
                   int max_sub_layers_minus1) {
  if (common_inf_present) {
    put1(bw, hrd->nal_hrd_parameters_present_flag);
    put1(bw, hrd->vcl_hrd_parameters_present_flag);
    if (hrd->nal_hrd_parameters_present_flag || hrd->vcl_hrd_parameters_present_flag) {
      put1(bw, hrd->sub_pic_hrd_params_present_flag);
      if (hrd->sub_pic_hrd_params_present_flag) {
        hevc_write_bits(bw, 8, hrd->tick_divisor_minus2);
        hevc_write_bits(bw, 5, hrd->du_cpb_removal_delay_increment_length_minus1);
        put1(bw, hrd->sub_pic_cpb_params_in_pic_timing_sei_flag);
        hevc_write_bits(bw, 5, hrd->dpb_output_delay_du_length_minus1);
      }
      hevc_write_bits(bw, 4, hrd->bit_rate_scale);
      hevc_write_bits(bw, 4, hrd->cpb_size_scale);
      if (hrd->sub_pic_hrd_params_present_flag) hevc_write_bits(bw, 4, hrd->cpb_size_du_scale);
      hevc_write_bits(bw, 5, hrd->initial_cpb_removal_delay_length_minus1);
      hevc_write_bits(bw, 5, hrd->au_cpb_removal_delay_length_minus1);
      hevc_write_bits(bw, 5, hrd->dpb_output_delay_length_minus1);
    }
  }
  for (int i = 0; i <= max_sub_layers_minus1 && i < HEVC_MAX_SUB_LAYERS; ++i) {
    put1(bw, hrd->fixed_pic_rate_general_flag[i]);
    // A set general flag implies this one, so it is omitted. The record must then hold
    // fixed_pic_rate_within_cvs_flag = 1, as the decoder stores it; otherwise the next test would
    // write a low-delay bit where a reader expects the duration.
    if (!hrd->fixed_pic_rate_general_flag[i]) put1(bw, hrd->fixed_pic_rate_within_cvs_flag[i]);
    if (hrd->fixed_pic_rate_within_cvs_flag[i])
      hevc_write_ue(bw, hrd->elemental_duration_in_tc_minus1[i]);
    else
      put1(bw, hrd->low_delay_hrd_flag[i]);
    // The low-delay flag must be 0 whenever the duration was written, because a reader then
    // assumes 0 and expects a count here.
    if (!hrd->low_delay_hrd_flag[i]) hevc_write_ue(bw, hrd->cpb_cnt_minus1[i]);
    if (hrd->nal_hrd_parameters_present_flag) hevc_write_sublayer_hrd(hrd, bw, 0, i);
    if (hrd->vcl_hrd_parameters_present_flag) hevc_write_sublayer_hrd(hrd, bw, 1, i);
  }
  return ZV_OK;
}

// Always explicit: a predicted set's derived entries say the same as its coded form.
int hevc_write_short_term_rps(const hevc_short_term_rps_t* rps, bit_reader* bw,
                              const hevc_sps_t* sps, int index) {
  // Clears the inter-set prediction flag. The first set has nothing to be predicted from, so the
  // syntax has no such flag at index 0.
  if (index != 0) put1(bw, 0);
  hevc_write_ue(bw, rps->num_negative_pics);
  hevc_write_ue(bw, rps->num_positive_pics);
  int32_t prev = 0;
  for (uint32_t i = 0; i < rps->num_negative_pics && i < 32; ++i) {
    // Negative entries come first in delta_poc, nearest picture first, and each is coded as its
    // distance from the previous one minus one. For -1 and -3 this writes 0 - (-1) - 1 = 0, then
    // -1 - (-3) - 1 = 1. An entry not below its predecessor would wrap to a huge value.
    hevc_write_ue(bw, static_cast<uint32_t>(prev - rps->delta_poc[i] - 1));
    prev = rps->delta_poc[i];
    put1(bw, rps->used[i]);
  }
  // Positive distances are again measured from the current picture, so the running value restarts.
  // Deltas 2 and 5 are written as 1 and 2.
  prev = 0;
  for (uint32_t i = rps->num_negative_pics; i < rps->num_delta_pocs && i < 32; ++i) {
    hevc_write_ue(bw, static_cast<uint32_t>(rps->delta_poc[i] - prev - 1));
    prev = rps->delta_poc[i];
    put1(bw, rps->used[i]);
  }
  (void)sps;
  return ZV_OK;
}

// Writes nine flags in syntax order. The warnings only log; the flag goes out as stored and the
// rest of the extension follows.
int write_sps_range_extension(const hevc_sps_t* sps, bit_reader* bw) {
  put1(bw, sps->transform_skip_rotation_enabled_flag);
  put1(bw, sps->transform_skip_context_enabled_flag);
  put1(bw, sps->implicit_rdpcm_enabled_flag);
  put1(bw, sps->explicit_rdpcm_enabled_flag);
  put1(bw, sps->extended_precision_processing_flag);
  if (sps->extended_precision_processing_flag)
    ZV_LOGW("extended_precision_processing_flag not yet implemented");
  put1(bw, sps->intra_smoothing_disabled_flag);
  put1(bw, sps->high_precision_offsets_enabled_flag);
  if (sps->high_precision_offsets_enabled_flag)
    ZV_LOGW("high_precision_offsets_enabled_flag not yet implemented");
  put1(bw, sps->persistent_rice_adaptation_enabled_flag);
  put1(bw, sps->cabac_bypass_alignment_enabled_flag);
  if (sps->cabac_bypass_alignment_enabled_flag)
    ZV_LOGW("cabac_bypass_alignment_enabled_flag not yet implemented");
  return ZV_OK;
}

int hevc_write_sps_scc_extension(const hevc_sps_t* sps, bit_reader* bw) {
  put1(bw, sps->sps_curr_pic_ref_enabled_flag);
  put1(bw, sps->palette_mode_enabled_flag);
  if (sps->palette_mode_enabled_flag) {
    hevc_write_ue(bw, sps->palette_max_size);
    hevc_write_ue(bw, sps->delta_palette_max_predictor_size);
    put1(bw, sps->sps_palette_predictor_initializers_present_flag);
    if (sps->sps_palette_predictor_initializers_present_flag) {
      hevc_write_ue(bw, sps->sps_num_palette_predictor_initializers_minus1);
      // Monochrome has just the luma palette component. Chroma initializers use their own bit
      // depth, which a reader needs to find where each value ends.
      int comps = sps->chroma_format_idc == 0 ? 1 : 3;
      for (int c = 0; c < comps; ++c) {
        int bits = static_cast<int>(c == 0 ? sps->bit_depth : sps->bit_depth_chroma);
        // The count is stored minus one, so a present list has at least one entry per component;
        // the 128 bound limits indexing into the initializer array.
        for (uint32_t i = 0; i <= sps->sps_num_palette_predictor_initializers_minus1 && i < 128; ++i)
          hevc_write_bits(bw, bits, sps->sps_palette_predictor_initializer[c][i]);
      }
    }
  }
  hevc_write_bits(bw, 2, sps->motion_vector_resolution_control_idc);
  put1(bw, sps->intra_boundary_filtering_disabled_flag);
  return ZV_OK;
}

int write_vui(bit_reader* bw, const hevc_sps_t* sps) {
  const hevc_vui_t* v = &sps->vui;
  ZV_LOGD("write hevc_vui_t");
  put1(bw, v->aspect_ratio_info_present_flag);
  if (v->aspect_ratio_info_present_flag) {
    hevc_write_bits(bw, 8, v->aspect_ratio_idc);
    // 255 is the standard's code for an explicitly stated sample aspect ratio. Other codes refer
    // to a predefined ratio, so sar_num and sar_den are left out.
    if (v->aspect_ratio_idc == 255) {
      hevc_write_bits(bw, 16, v->sar_num);
      hevc_write_bits(bw, 16, v->sar_den);
    }
  }
  put1(bw, v->overscan_info_present_flag);
  if (v->overscan_info_present_flag) put1(bw, v->overscan_appropriate_flag);
  put1(bw, v->video_signal_type_present_flag);
  if (v->video_signal_type_present_flag) {
    hevc_write_bits(bw, 3, v->video_format);
    put1(bw, v->video_full_range_flag);
    put1(bw, v->colour_description_present_flag);
    if (v->colour_description_present_flag) {
      hevc_write_bits(bw, 8, v->colour_primaries);
      hevc_write_bits(bw, 8, v->transfer_characteristics);
      hevc_write_bits(bw, 8, v->matrix_coeffs);
    }
  }
  put1(bw, v->chroma_loc_info_present_flag);
  if (v->chroma_loc_info_present_flag) {
    hevc_write_ue(bw, v->chroma_sample_loc_type_top_field);
    hevc_write_ue(bw, v->chroma_sample_loc_type_bottom_field);
  }
  put1(bw, v->neutral_chroma_indication_flag);
  put1(bw, v->field_seq_flag);
  put1(bw, v->frame_field_info_present_flag);
  put1(bw, v->default_display_window_flag);
  if (v->default_display_window_flag) {
    hevc_write_ue(bw, v->def_disp_win_left_offset);
    hevc_write_ue(bw, v->def_disp_win_right_offset);
    hevc_write_ue(bw, v->def_disp_win_top_offset);
    hevc_write_ue(bw, v->def_disp_win_bottom_offset);
  }
  put1(bw, v->vui_timing_info_present_flag);
  if (v->vui_timing_info_present_flag) {
    hevc_write_bits(bw, 32, v->vui_num_units_in_tick);
    hevc_write_bits(bw, 32, v->vui_time_scale);
    put1(bw, v->vui_poc_proportional_to_timing_flag);
    // This field is already in minus-one form and is written unchanged, unlike the VPS
    // counterpart, which is stored with one added.
    if (v->vui_poc_proportional_to_timing_flag) hevc_write_ue(bw, v->vui_num_ticks_poc_diff_one_minus1);
    put1(bw, v->vui_hrd_parameters_present_flag);
    // A VUI has a single HRD, so the common part is always included. The HRD is nested in the
    // timing block and is dropped when timing info is absent.
    if (v->vui_hrd_parameters_present_flag)
      hevc_write_hrd(bw, &v->hrd, 1, static_cast<int>(sps->sps_max_sub_layers_minus1));
  }
  put1(bw, v->bitstream_restriction_flag);
  if (v->bitstream_restriction_flag) {
    put1(bw, v->tiles_fixed_structure_flag);
    put1(bw, v->motion_vectors_over_pic_boundaries_flag);
    put1(bw, v->restricted_ref_pic_lists_flag);
    hevc_write_ue(bw, v->min_spatial_segmentation_idc);
    hevc_write_ue(bw, v->max_bytes_per_pic_denom);
    hevc_write_ue(bw, v->max_bits_per_min_cu_denom);
    hevc_write_ue(bw, v->log2_max_mv_length_horizontal);
    hevc_write_ue(bw, v->log2_max_mv_length_vertical);
  }
  return ZV_OK;
}

// A null record or writer produces no output and still returns ZV_OK. Otherwise the fields must be
// in decoding order, since many later widths and conditions depend on earlier values.
int hevc_write_sps(const hevc_sps_t* sps, bit_reader* bw) {
  if (!sps || !bw) return ZV_OK;
  uint32_t subs = sps->sps_max_sub_layers_minus1;
  // The clamped value is used for the coded count and for the loops over sub-layers below, so the
  // header agrees with the number of entries that follow.
  if (subs > HEVC_MAX_SUB_LAYERS - 1) subs = HEVC_MAX_SUB_LAYERS - 1;
  hevc_write_bits(bw, 4, sps->sps_video_parameter_set_id);
  hevc_write_bits(bw, 3, subs);
  put1(bw, sps->sps_temporal_id_nesting_flag);
  hevc_write_profile_tier_level(bw, &sps->ptl.general);
  hevc_write_bits(bw, 8, sps->ptl.general.level_idc);
  for (uint32_t i = 0; i < subs; ++i) {
    put1(bw, sps->ptl.sub_layer_profile_present_flag[i]);
    put1(bw, sps->ptl.sub_layer_level_present_flag[i]);
  }
  // Fills the flag area to 16 bits, as parse_ptl expects. With subs = 2, four flag bits are
  // followed by 2 * (8 - 2) = 12 zeros; a single-layer stream has no such area.
  if (subs >= 1) hevc_write_bits(bw, static_cast<int>(2 * (8 - subs)), 0);
  for (uint32_t i = 0; i < subs; ++i) {
    if (sps->ptl.sub_layer_profile_present_flag[i])
      hevc_write_profile_tier_level(bw, &sps->ptl.sub_layer[i]);
    if (sps->ptl.sub_layer_level_present_flag[i]) hevc_write_bits(bw, 8, sps->ptl.sub_layer[i].level_idc);
  }
  hevc_write_ue(bw, sps->sps_seq_parameter_set_id);
  // Separate colour planes keep chroma_format_idc 0 and are written as plain 4:0:0.
  hevc_write_ue(bw, sps->chroma_format_idc);
  if (sps->chroma_format_idc == 3) put1(bw, sps->separate_colour_plane_flag);
  hevc_write_ue(bw, sps->pic_width_in_luma_samples);
  hevc_write_ue(bw, sps->pic_height_in_luma_samples);
  put1(bw, sps->conformance_window_flag);
  if (sps->conformance_window_flag) {
    hevc_write_ue(bw, sps->conf_win_left_offset);
    hevc_write_ue(bw, sps->conf_win_right_offset);
    hevc_write_ue(bw, sps->conf_win_top_offset);
    hevc_write_ue(bw, sps->conf_win_bottom_offset);
  }
  hevc_write_ue(bw, sps->bit_depth_luma_minus8);
  hevc_write_ue(bw, sps->bit_depth_chroma_minus8);
  hevc_write_ue(bw, sps->log2_max_pic_order_cnt_lsb_minus4);
  put1(bw, sps->sps_sub_layer_ordering_info_present_flag);
  // With the flag clear, only the highest sub-layer's values are coded, so the loop starts at subs
  // and runs once.
  for (uint32_t i = sps->sps_sub_layer_ordering_info_present_flag ? 0 : subs; i <= subs; ++i) {
    hevc_write_ue(bw, sps->sub_layer[i].sps_max_dec_pic_buffering_minus1);
    hevc_write_ue(bw, sps->sub_layer[i].sps_max_num_reorder_pics);
    hevc_write_ue(bw, sps->sub_layer[i].sps_max_latency_increase_plus1);
  }
  hevc_write_ue(bw, sps->log2_min_luma_coding_block_size_minus3);
  hevc_write_ue(bw, sps->log2_diff_max_min_luma_coding_block_size);
  hevc_write_ue(bw, sps->log2_min_luma_transform_block_size_minus2);
  hevc_write_ue(bw, sps->log2_diff_max_min_luma_transform_block_size);
  hevc_write_ue(bw, sps->max_transform_hierarchy_depth_inter);
  hevc_write_ue(bw, sps->max_transform_hierarchy_depth_intra);
  put1(bw, sps->scaling_list_enabled_flag);
  if (sps->scaling_list_enabled_flag) {
    put1(bw, sps->sps_scaling_list_data_present_flag);
    if (sps->sps_scaling_list_data_present_flag) write_scaling_list_syntax(bw, &sps->scaling_list);
  }
  put1(bw, sps->amp_enabled_flag);
  put1(bw, sps->sample_adaptive_offset_enabled_flag);
  put1(bw, sps->pcm_enabled_flag);
  if (sps->pcm_enabled_flag) {
    hevc_write_bits(bw, 4, sps->pcm_sample_bit_depth_luma_minus1);
    hevc_write_bits(bw, 4, sps->pcm_sample_bit_depth_chroma_minus1);
    hevc_write_ue(bw, sps->log2_min_pcm_luma_coding_block_size_minus3);
    hevc_write_ue(bw, sps->log2_diff_max_min_pcm_luma_coding_block_size);
    put1(bw, sps->pcm_loop_filter_disabled_flag);
  }
  uint32_t num_sets = sps->num_short_term_ref_pic_sets;
  // Clamped before the count is written, so the count matches the sets emitted and the index stays
  // within st_rps.
  if (num_sets > HEVC_MAX_SHORT_TERM_RPS) num_sets = HEVC_MAX_SHORT_TERM_RPS;
  hevc_write_ue(bw, num_sets);
  for (uint32_t i = 0; i < num_sets; ++i)
    hevc_write_short_term_rps(&sps->st_rps[i], bw, sps, static_cast<int>(i));
  put1(bw, sps->long_term_ref_pics_present_flag);
  if (sps->long_term_ref_pics_present_flag) {
    uint32_t n = sps->num_long_term_ref_pics_sps;
    if (n > HEVC_MAX_LONG_TERM_REF_PICS) n = HEVC_MAX_LONG_TERM_REF_PICS;
    hevc_write_ue(bw, n);
    for (uint32_t i = 0; i < n; ++i) {
      // The width has to equal log2_max_pic_order_cnt_lsb_minus4 + 4, because that is what a
      // reader derives from the value written earlier. A minus4 value of 4 requires 8 bits here.
      hevc_write_bits(bw, static_cast<int>(sps->log2_max_poc_lsb), sps->lt_ref_pic_poc_lsb_sps[i]);
      put1(bw, sps->used_by_curr_pic_lt_sps_flag[i]);
    }
  }
  put1(bw, sps->sps_temporal_mvp_enabled_flag);
  put1(bw, sps->strong_intra_smoothing_enabled_flag);
  put1(bw, sps->vui_parameters_present_flag);
  if (sps->vui_parameters_present_flag) write_vui(bw, sps);
  put1(bw, sps->sps_extension_present_flag);
  if (sps->sps_extension_present_flag) {
    // No multi-layer or 3D data is kept, so their flags go out as 0 and no extension
    // data follows.
    put1(bw, sps->sps_range_extension_flag);
    put1(bw, 0);
    put1(bw, 0);
    put1(bw, sps->sps_scc_extension_flag);
    // The remaining four extension bits are zero, so after the flags a reader expects just the
    // range and SCC data, in that order.
    hevc_write_bits(bw, 4, 0);
    if (sps->sps_range_extension_flag) write_sps_range_extension(sps, bw);
    if (sps->sps_scc_extension_flag) hevc_write_sps_scc_extension(sps, bw);
  }
  // The stop bit is mandatory even when the data already ends on a byte boundary. Zeros then fill
  // the byte: with bits_left at 5, five are written; at 8 the writer is aligned and none are. The
  // loop also ends when the buffer is full.
  put1(bw, 1);
  while (bw->cur < bw->end && bw->bits_left != 8) put1(bw, 0);
  return ZV_OK;
}
