/*
 * Turns sps_t and pps_t records back into H.264 parameter set syntax. Fields go out in the order
 * the standard fixes, and each flag or type is written before the fields that depend on it,
 * because a decoder uses it to know what follows. The two avc_write functions emit a bare payload
 * into a bit_reader used as a write cursor and finish with the trailing bits. avc_sps_to_nal runs
 * the SPS writer over scratch buffers of growing size, then converts the result into a newly
 * allocated buffer for its caller.
 */
#include "base/zv_alloc.h"
#include "base/zv_errors.h"
#include "bitstream/h2645_util_rbsp.h"
#include "bitstream/h264_ps.h"
#include "bitstream/h264_ps_internal.h"

using namespace h264_ps_internal;

namespace {

void write_hrd(bit_reader* bw, const sps_t* sps) {
  bit_write_ue(bw, sps->cpb_cnt_minus1);
  bit_write_bits(bw, 4, sps->bit_rate_scale);
  bit_write_bits(bw, 4, sps->cpb_size_scale);
  // The count is stored minus one, hence <=. The second test stops the loop at H264_MAX_CPB_COUNT
  // entries even when the record holds a larger count.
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

void write_vui(bit_reader* bw, const sps_t* sps) {
  bit_write_bits(bw, 1, sps->aspect_ratio_info_present_flag);
  if (sps->aspect_ratio_info_present_flag) {
    bit_write_bits(bw, 8, sps->aspect_ratio_idc);
    // Value 255 is Extended_SAR in H.264: only then is the ratio spelled out as two 16-bit
    // numbers, while other values refer to a predefined table.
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
    // Only an exact 1 is written as full range; any other value in the record becomes 0.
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
  if (sps->timing_info_present_flag) {
    bit_write_bits(bw, 32, sps->num_units_in_tick);
    bit_write_bits(bw, 32, sps->time_scale);
    bit_write_bits(bw, 1, sps->fixed_frame_rate_flag);
  }
  bit_write_bits(bw, 1, sps->nal_hrd_parameters_present_flag);
  if (sps->nal_hrd_parameters_present_flag) write_hrd(bw, sps);
  bit_write_bits(bw, 1, sps->vcl_hrd_parameters_present_flag);
  if (sps->vcl_hrd_parameters_present_flag) write_hrd(bw, sps);
  // The low delay flag is shared by the NAL and VCL blocks, so it is written once, after both, if
  // at least one is present.
  if (sps->nal_hrd_parameters_present_flag || sps->vcl_hrd_parameters_present_flag)
    bit_write_bits(bw, 1, sps->low_delay_hrd_flag);
  bit_write_bits(bw, 1, sps->pic_struct_present_flag);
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

int avc_write_sps(const sps_t* sps, bit_reader* bw) {
  if (!sps || !bw) return ZV_EINVAL;
  bit_write_bits(bw, 8, sps->profile_idc);
  for (uint8_t f : sps->constraint_set_flag) bit_write_bits(bw, 1, f);
  // These are the two reserved zero bits that H.264 places between the constraint flags and the
  // level.
  bit_write_bits(bw, 2, 0);
  bit_write_bits(bw, 8, sps->level_idc);
  bit_write_ue(bw, sps->seq_parameter_set_id);
  // Other profiles carry none of these fields, so writing them there would shift everything a
  // decoder reads afterwards.
  if (has_chroma_syntax(sps->profile_idc)) {
    bit_write_ue(bw, sps->chroma_format_idc);
    if (sps->chroma_format_idc == 3) bit_write_bits(bw, 1, sps->separate_colour_plane_flag);
    bit_write_ue(bw, sps->bit_depth_luma_minus8);
    bit_write_ue(bw, sps->bit_depth_chroma_minus8);
    bit_write_bits(bw, 1, sps->qpprime_y_zero_transform_bypass_flag);
    bit_write_bits(bw, 1, sps->seq_scaling_matrix_present_flag);
    if (sps->seq_scaling_matrix_present_flag) {
      // There are six 4x4 lists followed by two 8x8 lists, or by six 8x8 lists when
      // chroma_format_idc is 3 (4:4:4), which makes 12.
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
    // The loop stops at 256 offsets whatever count the record holds.
    for (uint32_t i = 0; i < sps->num_ref_frames_in_pic_order_cnt_cycle && i < 256; ++i)
      bit_write_se(bw, sps->offset_for_ref_frame[i]);
  }
  bit_write_ue(bw, sps->max_num_ref_frames);
  bit_write_bits(bw, 1, sps->gaps_in_frame_num_value_allowed_flag);
  bit_write_ue(bw, sps->pic_width_in_mbs_minus1);
  bit_write_ue(bw, sps->pic_height_in_map_units_minus1);
  bit_write_bits(bw, 1, sps->frame_mbs_only_flag);
  // Macroblock-adaptive coding exists only where field macroblocks are allowed, so the flag is
  // absent from frame-only streams.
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

int avc_write_pps(const pps_t* pps, bit_reader* bw) {
  if (!pps || !bw) return ZV_EINVAL;
  bit_write_ue(bw, pps->pic_parameter_set_id);
  bit_write_ue(bw, pps->seq_parameter_set_id);
  bit_write_bits(bw, 1, pps->entropy_coding_mode_flag);
  bit_write_bits(bw, 1, pps->bottom_field_pic_order_in_frame_present_flag);
  bit_write_ue(bw, pps->num_slice_groups_minus1);
  // Zero means a single slice group, which needs no map. A count at or above H264_MAX_SLICE_GROUPS
  // also skips the map, which keeps the loop indexes below that limit.
  if (pps->num_slice_groups_minus1 > 0 && pps->num_slice_groups_minus1 < H264_MAX_SLICE_GROUPS) {
    bit_write_ue(bw, pps->slice_group_map_type);
    switch (pps->slice_group_map_type) {
      case 0:
        // Type 0 writes a run length for every group, including the last, so two groups (minus1 =
        // 1) give two values.
        for (uint32_t i = 0; i <= pps->num_slice_groups_minus1; ++i)
          bit_write_ue(bw, pps->run_length_minus1[i]);
        break;
      case 2:
        // Type 2 writes rectangles for all groups but the last, which takes the map units left
        // over; hence < here and <= in type 0.
        for (uint32_t i = 0; i < pps->num_slice_groups_minus1; ++i) {
          bit_write_ue(bw, pps->top_left[i]);
          bit_write_ue(bw, pps->bottom_right[i]);
        }
        break;
      case 3:
      case 4:
      case 5:
        bit_write_bits(bw, 1, pps->slice_group_change_direction_flag);
        bit_write_ue(bw, pps->slice_group_change_rate_minus1);
        break;
      case 6:
        bit_write_ue(bw, pps->pic_size_in_map_units_minus1);
        // The 64-bit index can pass even the largest 32-bit size, where a 32-bit index would wrap
        // and never end the loop. Without a slice_group_id array no ids are written.
        for (uint64_t i = 0; pps->slice_group_id && i <= pps->pic_size_in_map_units_minus1; ++i)
          bit_write_bits(bw, static_cast<int>(pps->slice_group_id_bits),
                         static_cast<uint32_t>(pps->slice_group_id[i]));
        break;
      default: break;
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
  // This tail is optional in H.264 and has no flag of its own in the stream: a decoder finds out
  // by looking for data before the stop bit. With more_data clear, the trailing bits follow
  // directly.
  if (pps->more_data) {
    bit_write_bits(bw, 1, pps->transform_8x8_mode_flag);
    bit_write_bits(bw, 1, pps->pic_scaling_matrix_present_flag);
    if (pps->pic_scaling_matrix_present_flag) {
      // As many lists as the parse read (it knew the SPS's chroma format); a record made by
      // hand without the count gets 6, or 8 with the 8x8 transform.
      int count = static_cast<int>(pps->scaling_list_count);
      // The upper bound matters for indexing: write_scaling_matrices uses i - 6 for the 8x8 lists,
      // so 12 lists reach index 5 at most.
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

// On success the caller owns *out, which was allocated with zv_malloc. On failure neither *out nor
// *out_size is touched.
int avc_sps_to_nal(const sps_t* sps, uint8_t** out, int* out_size) {
  if (!sps || !out || !out_size) return ZV_EFAIL;
  // The usual SPS fits 1024 bytes; one with large scaling lists, POC cycles, HRD or many
  // trailing bits is written again into a larger scratch rather than cut.
  for (size_t cap = 1024; cap <= 65536; cap *= 4) {
    auto* scratch = static_cast<uint8_t*>(zv_mallocz(cap));
    if (!scratch) return ZV_EFAIL;
    bit_reader bw;
    bit_reader_init(&bw, scratch, cap);
    // Null arguments are the only error avc_write_sps reports, and both are ruled out here.
    // Running out of room shows in the cursor instead.
    avc_write_sps(sps, &bw);
    // A full buffer cannot be told from a cut one, so an SPS of exactly 1024 bytes is also written
    // again at 4096.
    if (bw.cur >= bw.end) {  // reached the end: possibly cut
      zv_free(scratch);
      continue;
    }
    // bits_left is 8 on a byte boundary; otherwise the byte in progress counts too. Ten full bytes
    // and three more bits give 11.
    int64_t written = bw.cur - bw.start + (bw.bits_left != 8 ? 1 : 0);
    // Emulation prevention in H.264 adds about one byte for every two of payload at worst, so
    // double the size leaves room for it.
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
  // Reached only when even the 65536-byte scratch was filled.
  return ZV_EFAIL;
}
