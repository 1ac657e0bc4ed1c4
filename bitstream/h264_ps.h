// H.264 sequence and picture parameter sets: parsed into records kept by id in a store,
// skipped when their bytes have not changed, and an SPS written back from its record.
//
// The store owns every record; a record replaced by one of the same id is freed. The
// current SPS/PPS are the ones stored last, not those the last slice referenced.
// Parses return 0 (stored or unchanged), ZV_EDATA (rejected; the store is left as it
// was) or ZV_ENOMEM. Reads past the end of an RBSP yield zeros, so a truncated set is
// parsed as if zeros followed.
#ifndef H264_PS_H
#define H264_PS_H

#include <stdint.h>

#include "bitstream/h2645_util_bits.h"

#ifdef __cplusplus
extern "C" {
#endif

#define H264_MAX_SPS_COUNT 32
#define H264_MAX_PPS_COUNT 256
#define H264_PS_RAW_MAX 4096
#define H264_MAX_CPB_COUNT 32
#define H264_MAX_SLICE_GROUPS 8

typedef struct sps_t {
  uint32_t profile_idc;
  uint8_t constraint_set_flag[6];
  uint32_t reserved_zero_2bits;
  uint32_t level_idc;
  uint32_t seq_parameter_set_id;
  uint32_t chroma_format_idc;  // 1 when absent
  uint32_t separate_colour_plane_flag;
  uint32_t bit_depth_luma_minus8;
  uint32_t bit_depth_chroma_minus8;
  uint32_t qpprime_y_zero_transform_bypass_flag;
  uint32_t seq_scaling_matrix_present_flag;
  uint8_t seq_scaling_list_present_flag[12];
  uint8_t scaling_list_4x4[6][16];  // scan order, as coded
  uint8_t use_default_scaling_matrix_4x4_flag[6];
  uint8_t scaling_list_8x8[6][64];
  uint8_t use_default_scaling_matrix_8x8_flag[6];
  uint32_t log2_max_frame_num_minus4;
  uint32_t pic_order_cnt_type;
  uint32_t log2_max_pic_order_cnt_lsb_minus4;
  uint32_t delta_pic_order_always_zero_flag;
  int32_t offset_for_non_ref_pic;
  int32_t offset_for_top_to_bottom_field;
  uint32_t num_ref_frames_in_pic_order_cnt_cycle;
  int32_t offset_for_ref_frame[256];
  uint32_t max_num_ref_frames;
  uint32_t gaps_in_frame_num_value_allowed_flag;
  uint32_t pic_width_in_mbs_minus1;
  uint32_t pic_height_in_map_units_minus1;
  uint32_t frame_mbs_only_flag;
  uint32_t mb_adaptive_frame_field_flag;
  uint32_t direct_8x8_inference_flag;
  uint32_t frame_cropping_flag;
  uint32_t frame_crop_left_offset;
  uint32_t frame_crop_right_offset;
  uint32_t frame_crop_top_offset;
  uint32_t frame_crop_bottom_offset;
  uint32_t vui_parameters_present_flag;

  // VUI
  uint32_t aspect_ratio_info_present_flag;
  uint32_t aspect_ratio_idc;
  uint32_t sar_num;
  uint32_t sar_den;
  uint32_t overscan_info_present_flag;
  uint32_t overscan_appropriate_flag;
  uint32_t video_signal_type_present_flag;
  uint32_t video_format;
  int32_t video_full_range_flag;  // -1 when not signalled
  uint32_t colour_description_present_flag;
  uint32_t colour_primaries;          // 0 when not signalled
  uint32_t transfer_characteristics;  // 0 when not signalled
  uint32_t matrix_coefficients;       // 2 when not signalled
  uint32_t chroma_loc_info_present_flag;
  uint32_t chroma_sample_loc_type_top_field;
  uint32_t chroma_sample_loc_type_bottom_field;
  uint32_t timing_info_present_flag;
  uint32_t num_units_in_tick;
  uint32_t time_scale;
  uint32_t fixed_frame_rate_flag;
  uint32_t nal_hrd_parameters_present_flag;
  uint32_t vcl_hrd_parameters_present_flag;
  uint32_t low_delay_hrd_flag;
  uint32_t pic_struct_present_flag;
  uint32_t bitstream_restriction_flag;
  uint32_t motion_vectors_over_pic_boundaries_flag;
  uint32_t max_bytes_per_pic_denom;
  uint32_t max_bits_per_mb_denom;
  uint32_t log2_max_mv_length_horizontal;
  uint32_t log2_max_mv_length_vertical;
  uint32_t max_num_reorder_frames;
  uint32_t max_dec_frame_buffering;

  // One HRD block for the NAL and the VCL HRD: a second one overwrites the first.
  uint32_t cpb_cnt_minus1;
  uint32_t bit_rate_scale;
  uint32_t cpb_size_scale;
  uint32_t bit_rate_value_minus1[H264_MAX_CPB_COUNT];
  uint32_t cpb_size_value_minus1[H264_MAX_CPB_COUNT];
  uint32_t cbr_flag[H264_MAX_CPB_COUNT];
  uint32_t initial_cpb_removal_delay_length_minus1;
  uint32_t cpb_removal_delay_length_minus1;
  uint32_t dpb_output_delay_length_minus1;
  uint32_t time_offset_length;  // 24 without HRD

  // Derived
  uint32_t constraint_set_flags;  // flag i in bit i
  uint32_t bit_depth_luma;
  uint32_t bit_depth_chroma;
  uint32_t log2_max_frame_num;
  uint32_t log2_max_pic_order_cnt_lsb;
  uint32_t mb_width;
  uint32_t mb_height;  // frame macroblocks
  uint32_t width;      // luma samples after cropping
  uint32_t height;
  uint32_t crop_left;
  uint32_t crop_right;
  uint32_t crop_top;
  uint32_t crop_bottom;
  uint32_t chroma_location;  // chroma_sample_loc_type_top_field + 1 when signalled
  uint32_t cpb_cnt;
  uint32_t initial_cpb_removal_delay_length;
  uint32_t cpb_removal_delay_length;
  uint32_t dpb_output_delay_length;

  // The RBSP the parse was given (after the NAL header), at most 4096 bytes.
  uint8_t raw[H264_PS_RAW_MAX];
  uint32_t raw_length;
  // Bits after rbsp_trailing_bits(): their count and the first 64, MSB first.
  int32_t trailing_bits_count;
  uint8_t trailing_bits[8];
} sps_t;

typedef struct pps_t {
  uint32_t pic_parameter_set_id;
  uint32_t seq_parameter_set_id;
  uint32_t entropy_coding_mode_flag;
  uint32_t bottom_field_pic_order_in_frame_present_flag;
  uint32_t num_slice_groups_minus1;
  uint32_t slice_group_map_type;
  uint32_t run_length_minus1[H264_MAX_SLICE_GROUPS];
  uint32_t top_left[H264_MAX_SLICE_GROUPS];
  uint32_t bottom_right[H264_MAX_SLICE_GROUPS];
  uint32_t slice_group_change_direction_flag;
  uint32_t slice_group_change_rate_minus1;
  uint32_t pic_size_in_map_units_minus1;
  uint32_t slice_group_id_bits;  // Ceil(Log2(num_slice_groups_minus1 + 1))
  int32_t* slice_group_id;       // owned; pic_size_in_map_units_minus1 + 2 entries, last -1
  uint32_t num_ref_idx_l0_default_active_minus1;
  uint32_t num_ref_idx_l1_default_active_minus1;
  uint32_t weighted_pred_flag;
  uint32_t weighted_bipred_idc;
  int32_t pic_init_qp_minus26;
  int32_t pic_init_qs_minus26;
  int32_t chroma_qp_index_offset;
  uint32_t deblocking_filter_control_present_flag;
  uint32_t constrained_intra_pred_flag;
  uint32_t redundant_pic_cnt_present_flag;
  uint32_t more_data;  // whether the optional tail was read
  uint32_t transform_8x8_mode_flag;
  uint32_t pic_scaling_matrix_present_flag;
  uint8_t pic_scaling_list_present_flag[12];
  uint8_t scaling_list_4x4[6][16];
  uint8_t use_default_scaling_matrix_4x4_flag[6];
  uint8_t scaling_list_8x8[6][64];
  uint8_t use_default_scaling_matrix_8x8_flag[6];
  int32_t second_chroma_qp_index_offset;
  uint8_t raw[H264_PS_RAW_MAX];
  uint32_t raw_length;
  int32_t trailing_bits_count;
  uint8_t trailing_bits[8];
  // Derived
  uint32_t slice_group_count;
  uint32_t ref_count[2];
  int32_t init_qp;  // includes 6 x bit_depth_luma_minus8 of its SPS
  int32_t init_qs;
  uint32_t chroma_qp_diff;
  uint32_t scaling_list_count;  // pic_scaling_list_present_flag entries the parse read
} pps_t;

typedef struct avc_ps_context {
  sps_t* sps[H264_MAX_SPS_COUNT];
  pps_t* pps[H264_MAX_PPS_COUNT];
  pps_t* current_pps;
  sps_t* current_sps;
} avc_ps_context;

int avc_decode_nal_sps(avc_ps_context* ps, bit_reader* br);
int avc_decode_nal_pps(avc_ps_context* ps, bit_reader* br);
sps_t* avc_ps_get_sps(avc_ps_context* ps, uint32_t id);
pps_t* avc_ps_get_pps(avc_ps_context* ps, uint32_t id);
void avc_ps_uninit(avc_ps_context* ps);
// Bits past the writer's end are dropped; 0.
int avc_write_sps(const sps_t* sps, bit_reader* bw);
int avc_write_pps(const pps_t* pps, bit_reader* bw);
// The escaped SPS payload that follows the NAL header, in a new buffer freed with zv_free;
// 0, or ZV_EFAIL when no memory or the SPS does not fit the writer (never a cut SPS).
int avc_sps_to_nal(const sps_t* sps, uint8_t** out, int* out_size);
// Parses the bytes after an SPS NAL header into a new record that the caller frees with
// zv_free; null on failure.
sps_t* avc_decode_sps(const uint8_t* data, int size);
int avc_sps_is_full_range(const sps_t* sps);
int avc_sps_get_colour_primaries(const sps_t* sps);  // -1 when not described
// Returns the old vui_parameters_present_flag.
int avc_sps_set_full_range(sps_t* sps, int full_range);
// A new text block (zv_free).
char* avc_sps_dump(const sps_t* sps);

#ifdef __cplusplus
}
#endif

#endif
