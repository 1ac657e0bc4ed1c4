// HEVC parameter sets: a store of VPS, SPS and PPS records by id, their parsers, the
// short-term reference picture sets and the SPS writer.
//
// Records keep the syntax elements as coded, a few derived values, and a raw copy of
// the RBSP they were parsed from (at most 4096 bytes). A parameter set whose raw bytes
// equal the stored copy of its id is not parsed again ("... not changed").
//
// Parsers share one signature (store, reader over the RBSP after the 2-byte NAL header)
// and return 0 (stored or unchanged), -3 (rejected: the store is left as it was) or
// -113 (no memory); the SPS parser gives -1 when its profile-tier-level is too short.
// Reads past the end of the RBSP give zero bits, so truncated sets are judged by the
// range checks. Counts read as ue(v) are compared unsigned, so a wrapped value is
// rejected rather than used as a negative index.
#ifndef HEVC_PS_H
#define HEVC_PS_H

#include <stddef.h>
#include <stdint.h>

#include "bitstream/h2645_util.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HEVC_MAX_VPS 16
#define HEVC_MAX_SPS 16
#define HEVC_MAX_PPS 64
#define HEVC_MAX_SUB_LAYERS 7
#define HEVC_MAX_SHORT_TERM_RPS 64
#define HEVC_MAX_LONG_TERM_REF_PICS 32
#define HEVC_RAW_MAX 4096
#define HEVC_MAX_CPB_CNT 32
#define HEVC_MAX_TILE_COLUMNS 20
#define HEVC_MAX_TILE_ROWS 22
// Largest side a stream may code: the biggest picture any level allows, with room for
// CTB padding; larger values would overflow the CTB and sample arithmetic.
#define HEVC_MAX_PIC_SIDE 16888

typedef struct hevc_ptl_entry_t {
  uint8_t profile_space;
  uint8_t tier_flag;
  uint8_t profile_idc;
  uint8_t profile_compatibility_flag[32];
  uint8_t level_idc;
  uint8_t progressive_source_flag;
  uint8_t interlaced_source_flag;
  uint8_t non_packed_constraint_flag;
  uint8_t frame_only_constraint_flag;
} hevc_ptl_entry_t;

typedef struct hevc_plt_t {
  hevc_ptl_entry_t general;
  hevc_ptl_entry_t sub_layer[HEVC_MAX_SUB_LAYERS];
  uint8_t sub_layer_profile_present_flag[HEVC_MAX_SUB_LAYERS];
  uint8_t sub_layer_level_present_flag[HEVC_MAX_SUB_LAYERS];
} hevc_plt_t;

typedef struct hevc_sublayer_hrd_t {
  uint32_t bit_rate_value_minus1[HEVC_MAX_CPB_CNT];
  uint32_t cpb_size_value_minus1[HEVC_MAX_CPB_CNT];
  uint32_t cpb_size_du_value_minus1[HEVC_MAX_CPB_CNT];
  uint32_t bit_rate_du_value_minus1[HEVC_MAX_CPB_CNT];
  uint8_t cbr_flag[HEVC_MAX_CPB_CNT];
} hevc_sublayer_hrd_t;

typedef struct hevc_hrd_t {
  uint8_t nal_hrd_parameters_present_flag;
  uint8_t vcl_hrd_parameters_present_flag;
  uint8_t sub_pic_hrd_params_present_flag;
  uint8_t tick_divisor_minus2;
  uint8_t du_cpb_removal_delay_increment_length_minus1;
  uint8_t sub_pic_cpb_params_in_pic_timing_sei_flag;
  uint8_t dpb_output_delay_du_length_minus1;
  uint8_t bit_rate_scale;
  uint8_t cpb_size_scale;
  uint8_t cpb_size_du_scale;
  uint8_t initial_cpb_removal_delay_length_minus1;
  uint8_t au_cpb_removal_delay_length_minus1;
  uint8_t dpb_output_delay_length_minus1;
  uint8_t fixed_pic_rate_general_flag[HEVC_MAX_SUB_LAYERS];
  uint8_t fixed_pic_rate_within_cvs_flag[HEVC_MAX_SUB_LAYERS];
  uint16_t elemental_duration_in_tc_minus1[HEVC_MAX_SUB_LAYERS];
  uint8_t low_delay_hrd_flag[HEVC_MAX_SUB_LAYERS];
  uint8_t cpb_cnt_minus1[HEVC_MAX_SUB_LAYERS];
  hevc_sublayer_hrd_t vcl[HEVC_MAX_SUB_LAYERS];
  hevc_sublayer_hrd_t nal[HEVC_MAX_SUB_LAYERS];
} hevc_hrd_t;

typedef struct hevc_vps_t {
  uint32_t vps_video_parameter_set_id;
  uint32_t vps_reserved_three_2bits;
  uint32_t vps_max_layers_minus1;
  uint32_t vps_max_sub_layers_minus1;
  uint32_t vps_temporal_id_nesting_flag;
  uint32_t vps_max_layers;
  uint32_t vps_max_sub_layers;
  hevc_plt_t ptl;
  uint32_t vps_sub_layer_ordering_info_present_flag;
  uint32_t vps_max_dec_pic_buffering[HEVC_MAX_SUB_LAYERS];
  uint32_t vps_num_reorder_pics[HEVC_MAX_SUB_LAYERS];
  uint32_t vps_max_latency_increase[HEVC_MAX_SUB_LAYERS];
  uint32_t vps_max_layer_id;
  uint32_t vps_num_layer_sets;
  uint32_t vps_timing_info_present_flag;
  uint32_t vps_num_units_in_tick;
  uint32_t vps_time_scale;
  uint32_t vps_poc_proportional_to_timing_flag;
  uint32_t vps_num_ticks_poc_diff_one;
  uint32_t vps_num_hrd_parameters;
  hevc_hrd_t hrd;
  uint8_t raw[HEVC_RAW_MAX];
  uint64_t raw_length;
} hevc_vps_t;

// used and use_delta_flag hold 32 entries like delta_poc: an explicit set may reach
// index 29 and a predicted one indexes the reference set's entries up to 30.
typedef struct hevc_short_term_rps_t {
  uint32_t inter_ref_pic_set_prediction_flag;
  uint32_t delta_idx_minus1;
  uint32_t delta_rps_sign;
  uint32_t abs_delta_rps_minus1;
  uint32_t used[32];
  uint32_t use_delta_flag[32];
  uint32_t num_negative_pics;
  uint32_t num_positive_pics;
  uint16_t delta_poc_s0_minus1[16];
  uint8_t used_by_curr_pic_s0_flag[16];
  uint16_t delta_poc_s1_minus1[16];
  uint8_t used_by_curr_pic_s1_flag[16];
  uint32_t num_delta_pocs;
  uint32_t rps_idx_num_delta_pocs;
  int32_t delta_poc[32];
} hevc_short_term_rps_t;

typedef struct hevc_sps_sub_layer_t {
  uint32_t sps_max_dec_pic_buffering_minus1;
  uint32_t sps_max_num_reorder_pics;
  uint32_t sps_max_latency_increase_plus1;
  uint32_t max_dec_pic_buffering;
  uint32_t max_latency_increase;
} hevc_sps_sub_layer_t;

// scaling_list_data() as coded, index 6 * sizeId + matrixId.
typedef struct hevc_scaling_list_syntax_t {
  uint8_t scaling_list_pred_mode_flag[24];
  uint32_t scaling_list_pred_matrix_id_delta[24];
  int32_t scaling_list_dc_coef_minus8[2][6];
  uint8_t coef[24][64];
  int32_t delta_coef[24][64];
  uint32_t coef_num;
} hevc_scaling_list_syntax_t;

typedef struct hevc_vui_t {
  uint32_t sar_num;
  uint32_t sar_den;
  uint8_t aspect_ratio_info_present_flag;
  uint8_t aspect_ratio_idc;
  uint8_t overscan_info_present_flag;
  uint8_t overscan_appropriate_flag;
  uint8_t video_signal_type_present_flag;
  uint8_t video_format;
  uint8_t video_full_range_flag;
  uint8_t colour_description_present_flag;
  uint8_t colour_primaries;
  uint8_t transfer_characteristics;
  uint8_t matrix_coeffs;
  uint8_t chroma_loc_info_present_flag;
  uint32_t chroma_sample_loc_type_top_field;
  uint32_t chroma_sample_loc_type_bottom_field;
  uint8_t neutral_chroma_indication_flag;
  uint8_t field_seq_flag;
  uint8_t frame_field_info_present_flag;
  uint8_t default_display_window_flag;
  uint16_t def_disp_win_left_offset;
  uint16_t def_disp_win_right_offset;
  uint16_t def_disp_win_top_offset;
  uint16_t def_disp_win_bottom_offset;
  uint32_t def_disp_win_left;
  uint32_t def_disp_win_right;
  uint32_t def_disp_win_top;
  uint32_t def_disp_win_bottom;
  uint8_t vui_timing_info_present_flag;
  uint32_t vui_num_units_in_tick;
  uint32_t vui_time_scale;
  uint8_t vui_poc_proportional_to_timing_flag;
  uint32_t vui_num_ticks_poc_diff_one_minus1;
  uint8_t vui_hrd_parameters_present_flag;
  hevc_hrd_t hrd;
  uint8_t bitstream_restriction_flag;
  uint8_t tiles_fixed_structure_flag;
  uint8_t motion_vectors_over_pic_boundaries_flag;
  uint8_t restricted_ref_pic_lists_flag;
  uint32_t min_spatial_segmentation_idc;
  uint32_t max_bytes_per_pic_denom;
  uint32_t max_bits_per_min_cu_denom;
  uint32_t log2_max_mv_length_horizontal;
  uint32_t log2_max_mv_length_vertical;
} hevc_vui_t;

typedef struct hevc_sps_t {
  uint32_t sps_video_parameter_set_id;
  uint32_t sps_max_sub_layers_minus1;
  uint32_t sps_seq_parameter_set_id;
  uint32_t chroma_format_idc;  // 0 when separate_colour_plane_flag is set
  uint8_t separate_colour_plane_flag;
  uint32_t pic_width_in_luma_samples;
  uint32_t pic_height_in_luma_samples;
  uint32_t conformance_window_flag;
  uint32_t conf_win_left_offset;
  uint32_t conf_win_right_offset;
  uint32_t conf_win_top_offset;
  uint32_t conf_win_bottom_offset;
  uint32_t bit_depth_luma_minus8;
  uint32_t bit_depth_chroma_minus8;
  uint32_t log2_max_pic_order_cnt_lsb_minus4;
  uint32_t sps_sub_layer_ordering_info_present_flag;
  hevc_sps_sub_layer_t sub_layer[HEVC_MAX_SUB_LAYERS];
  uint8_t scaling_list_enabled_flag;
  uint32_t sps_scaling_list_data_present_flag;
  hevc_scaling_list_syntax_t scaling_list;
  uint8_t sps_temporal_id_nesting_flag;
  hevc_plt_t ptl;
  uint32_t num_short_term_ref_pic_sets;
  hevc_short_term_rps_t st_rps[HEVC_MAX_SHORT_TERM_RPS];
  uint8_t amp_enabled_flag;
  uint8_t sample_adaptive_offset_enabled_flag;
  uint32_t pcm_enabled_flag;
  uint8_t long_term_ref_pics_present_flag;
  uint16_t lt_ref_pic_poc_lsb_sps[HEVC_MAX_LONG_TERM_REF_PICS];
  uint8_t used_by_curr_pic_lt_sps_flag[HEVC_MAX_LONG_TERM_REF_PICS];
  uint8_t num_long_term_ref_pics_sps;
  uint32_t pcm_sample_bit_depth_luma_minus1;
  uint32_t pcm_sample_bit_depth_chroma_minus1;
  uint32_t log2_min_pcm_luma_coding_block_size_minus3;
  uint32_t log2_diff_max_min_pcm_luma_coding_block_size;
  uint32_t pcm_loop_filter_disabled_flag;
  uint32_t log2_min_luma_coding_block_size_minus3;
  uint32_t log2_diff_max_min_luma_coding_block_size;
  uint32_t log2_min_luma_transform_block_size_minus2;
  uint32_t log2_diff_max_min_luma_transform_block_size;
  uint32_t max_transform_hierarchy_depth_inter;
  uint32_t max_transform_hierarchy_depth_intra;
  uint8_t sps_temporal_mvp_enabled_flag;
  uint8_t strong_intra_smoothing_enabled_flag;
  uint32_t vui_parameters_present_flag;
  hevc_vui_t vui;
  uint32_t sps_extension_present_flag;
  uint8_t sps_range_extension_flag;
  uint8_t sps_multilayer_extension_flag;
  uint8_t sps_3d_extension_flag;
  uint8_t sps_scc_extension_flag;
  uint8_t sps_extension_4bits;
  uint8_t transform_skip_rotation_enabled_flag;
  uint8_t transform_skip_context_enabled_flag;
  uint8_t implicit_rdpcm_enabled_flag;
  uint8_t explicit_rdpcm_enabled_flag;
  uint8_t extended_precision_processing_flag;
  uint8_t intra_smoothing_disabled_flag;
  uint8_t high_precision_offsets_enabled_flag;
  uint8_t persistent_rice_adaptation_enabled_flag;
  uint8_t cabac_bypass_alignment_enabled_flag;
  uint8_t sps_curr_pic_ref_enabled_flag;
  uint8_t palette_mode_enabled_flag;
  uint8_t palette_max_size;
  uint8_t delta_palette_max_predictor_size;
  uint8_t sps_palette_predictor_initializers_present_flag;
  uint8_t sps_num_palette_predictor_initializers_minus1;
  uint16_t sps_palette_predictor_initializer[3][128];
  uint8_t motion_vector_resolution_control_idc;
  uint8_t intra_boundary_filtering_disabled_flag;
  // Derived.
  uint32_t ctb_width;
  uint32_t ctb_height;
  uint32_t ctb_count;
  uint32_t min_cb_width;
  uint32_t min_cb_height;
  uint32_t min_tb_width;
  uint32_t min_tb_height;
  uint32_t min_pu_width;
  uint32_t min_pu_height;
  uint32_t tb_mask;
  uint32_t qp_bd_offset;
  uint32_t crop_left;
  uint32_t crop_right;
  uint32_t crop_top;
  uint32_t crop_bottom;
  uint32_t cropped_width;
  uint32_t cropped_height;
  uint32_t bit_depth;
  uint32_t bit_depth_chroma;
  uint32_t log2_max_poc_lsb;
  uint32_t log2_min_cb_size;
  uint32_t log2_min_tb_size;
  uint32_t log2_max_trafo_size;
  uint32_t log2_ctb_size;
  uint32_t log2_min_pu_size;
  uint8_t pcm_bit_depth;
  uint8_t pcm_bit_depth_chroma;
  uint32_t log2_min_pcm_cb_size;
  uint32_t log2_max_pcm_cb_size;
  uint8_t raw[HEVC_RAW_MAX];
  uint64_t raw_length;
} hevc_sps_t;

typedef struct hevc_scaling_list_t {
  uint8_t sl[4][6][64];  // raster order; sizeId 0 uses the first 16 values
  uint8_t sl_dc[2][6];
} hevc_scaling_list_t;

typedef struct hevc_pps_t {
  uint32_t pps_pic_parameter_set_id;
  uint32_t pps_seq_parameter_set_id;
  uint8_t sign_data_hiding_enabled_flag;
  uint8_t cabac_init_present_flag;
  uint32_t num_ref_idx_l0_default_active;
  uint32_t num_ref_idx_l1_default_active;
  int32_t init_qp_minus26;
  uint8_t constrained_intra_pred_flag;
  uint8_t transform_skip_enabled_flag;
  uint8_t cu_qp_delta_enabled_flag;
  uint32_t diff_cu_qp_delta_depth;
  int32_t pps_cb_qp_offset;
  int32_t pps_cr_qp_offset;
  uint8_t pps_slice_chroma_qp_offsets_present_flag;
  uint8_t weighted_pred_flag;
  uint8_t weighted_bipred_flag;
  uint8_t output_flag_present_flag;
  uint8_t transquant_bypass_enabled_flag;
  uint8_t dependent_slice_segments_enabled_flag;
  uint8_t tiles_enabled_flag;
  uint8_t entropy_coding_sync_enabled_flag;
  uint32_t num_tile_columns_minus1;
  uint32_t num_tile_rows_minus1;
  uint8_t uniform_spacing_flag;
  uint16_t column_width_minus1[HEVC_MAX_TILE_COLUMNS];
  uint16_t row_height_minus1[HEVC_MAX_TILE_ROWS];
  uint8_t loop_filter_across_tiles_enabled_flag;
  uint8_t pps_loop_filter_across_slices_enabled_flag;
  uint8_t deblocking_filter_control_present_flag;
  uint8_t deblocking_filter_override_enabled_flag;
  uint8_t pps_deblocking_filter_disabled_flag;
  int32_t beta_offset;
  int32_t tc_offset;
  uint8_t pps_scaling_list_data_present_flag;
  hevc_scaling_list_t scaling_list;
  uint8_t lists_modification_present_flag;
  uint32_t log2_parallel_merge_level;
  uint32_t num_extra_slice_header_bits;
  uint8_t slice_segment_header_extension_present_flag;
  uint8_t log2_max_transform_skip_block_size;
  uint8_t cross_component_prediction_enabled_flag;
  uint8_t chroma_qp_offset_list_enabled_flag;
  uint8_t diff_cu_chroma_qp_offset_depth;
  uint8_t chroma_qp_offset_list_len_minus1;
  int8_t cb_qp_offset_list[6];
  int8_t cr_qp_offset_list[6];
  uint8_t log2_sao_offset_scale_luma;
  uint8_t log2_sao_offset_scale_chroma;
  uint32_t num_tile_columns;
  uint32_t num_tile_rows;
  uint16_t column_width[HEVC_MAX_TILE_COLUMNS];  // in CTBs
  uint16_t row_height[HEVC_MAX_TILE_ROWS];
  uint8_t raw[HEVC_RAW_MAX];
  uint64_t raw_length;
} hevc_pps_t;

// The store; allocated zeroed by its owner, which owns every record in it.
typedef struct hevc_ps_context {
  hevc_vps_t* vps[HEVC_MAX_VPS];
  hevc_sps_t* sps[HEVC_MAX_SPS];
  hevc_pps_t* pps[HEVC_MAX_PPS];
  hevc_vps_t* current_vps;
  hevc_sps_t* current_sps;
  hevc_pps_t* current_pps;
} hevc_ps_context;

typedef int (*hevc_ps_parser)(hevc_ps_context* ctx, bit_reader* br);

int hevc_decode_nal_vps(hevc_ps_context* ctx, bit_reader* br);
int hevc_decode_nal_sps(hevc_ps_context* ctx, bit_reader* br);
int hevc_decode_nal_pps(hevc_ps_context* ctx, bit_reader* br);
int hevc_parse_sps(hevc_ps_context* ctx, bit_reader* br);
hevc_sps_t* hevc_ps_get_sps(hevc_ps_context* ctx, uint32_t id);
hevc_pps_t* hevc_ps_get_pps(hevc_ps_context* ctx, uint32_t id);
void hevc_ps_uninit(hevc_ps_context* ctx);

int parse_ptl(bit_reader* br, hevc_plt_t* ptl, int max_sub_layers);
int decode_profile_tier_level(bit_reader* br, hevc_ptl_entry_t* entry);
// 0, or -3 for a cpb_cnt_minus1 above 31 (the record holds 32 entries per sub-layer).
int hevc_decode_hrd(bit_reader* br, hevc_hrd_t* hrd, int common_inf_present,
                    int max_sub_layers_minus1);
int hevc_decode_sublayer_hrd(hevc_hrd_t* hrd, bit_reader* br, int which, int sub_layer);
uint32_t hevc_read_ue(bit_reader* br);

void decode_vui(bit_reader* br, hevc_sps_t* sps);
int decode_sps_range_extension(hevc_sps_t* sps, bit_reader* br);
int hevc_decode_sps_scc_extension(hevc_sps_t* sps, bit_reader* br);
void hevc_read_scaling_list_syntax(hevc_scaling_list_syntax_t* sl, bit_reader* br);
void hevc_read_rbsp_trailing_bits(bit_reader* br);
int hevc_skip_extension_data(bit_reader* br);

int pps_range_extensions(bit_reader* br, hevc_pps_t* pps, const hevc_sps_t* sps);
int scaling_list_data(bit_reader* br, hevc_scaling_list_t* sl, const hevc_sps_t* sps);
void hevc_set_default_scaling_list(hevc_scaling_list_t* sl);

// st_ref_pic_set(): 0, or -3 with a level-2 line.
int hevc_decode_short_term_rps(hevc_short_term_rps_t* rps, bit_reader* br, const hevc_sps_t* sps,
                               int is_slice_header);

// SPS writer: an SPS RBSP (no NAL header, no emulation prevention) over a bit writer.
// Bits beyond the writer's end are dropped; the result is always 0. Multi-layer and 3D
// extension flags are written as 0 and every short-term set explicitly, so what it
// writes is always a valid SPS.
int hevc_write_sps(const hevc_sps_t* sps, bit_reader* bw);
void hevc_write_bits(bit_reader* bw, int n, uint32_t value);
void hevc_write_ue(bit_reader* bw, uint32_t value);
int hevc_write_profile_tier_level(bit_reader* bw, const hevc_ptl_entry_t* entry);
int hevc_write_hrd(bit_reader* bw, const hevc_hrd_t* hrd, int common_inf_present,
                   int max_sub_layers_minus1);
int hevc_write_sublayer_hrd(const hevc_hrd_t* hrd, bit_reader* bw, int which, int sub_layer);
int hevc_write_short_term_rps(const hevc_short_term_rps_t* rps, bit_reader* bw,
                              const hevc_sps_t* sps, int index);
int write_sps_range_extension(const hevc_sps_t* sps, bit_reader* bw);
int hevc_write_sps_scc_extension(const hevc_sps_t* sps, bit_reader* bw);
int write_vui(bit_reader* bw, const hevc_sps_t* sps);

#ifdef __cplusplus
}
#endif

#endif
