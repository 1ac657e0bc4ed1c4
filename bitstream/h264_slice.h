// H.264 slice header: read against the parameter sets of a store into a record; the slice
// data is not parsed. Codes: 0, ZV_EINVAL missing argument, ZV_EDATA rejected header (the
// record then holds what was read up to that point, slice_type included).
#ifndef H264_SLICE_H
#define H264_SLICE_H

#include <stdint.h>

#include "bitstream/h2645_util_bits.h"
#include "bitstream/h264_ps.h"

#ifdef __cplusplus
extern "C" {
#endif

#define H264_MAX_REF_LIST_OPS 64
#define H264_MAX_MMCO 64

typedef struct h264_slice_header {
  uint32_t first_mb_in_slice;
  uint32_t slice_type;
  uint32_t pic_parameter_set_id;
  uint32_t colour_plane_id;
  uint32_t frame_num;
  uint32_t field_pic_flag;
  uint32_t bottom_field_flag;
  uint32_t idr_pic_id;
  uint32_t pic_order_cnt_lsb;
  int32_t delta_pic_order_cnt_bottom;
  int32_t delta_pic_order_cnt[2];
  uint32_t redundant_pic_cnt;
  uint32_t direct_spatial_mv_pred_flag;
  uint32_t num_ref_idx_active_override_flag;
  uint32_t num_ref_idx_l0_active_minus1;
  uint32_t num_ref_idx_l1_active_minus1;
  uint32_t cabac_init_idc;
  int32_t slice_qp_delta;
  uint32_t sp_for_switch_flag;
  int32_t slice_qs_delta;
  uint32_t disable_deblocking_filter_idc;
  int32_t slice_alpha_c0_offset_div2;
  int32_t slice_beta_offset_div2;
  uint32_t slice_group_change_cycle;
  uint32_t luma_log2_weight_denom;
  uint32_t chroma_log2_weight_denom;
  struct {
    uint32_t luma_weight_flag[32];
    int32_t luma_weight[32];
    int32_t luma_offset[32];
    uint32_t chroma_weight_flag[32];
    int32_t chroma_weight[32][2];
    int32_t chroma_offset[32][2];
  } weights[2];
  uint32_t ref_pic_list_modification_flag[2];
  struct {
    uint32_t modification_of_pic_nums_idc[H264_MAX_REF_LIST_OPS];
    uint32_t abs_diff_pic_num_minus1[H264_MAX_REF_LIST_OPS];
    uint32_t long_term_pic_num[H264_MAX_REF_LIST_OPS];
  } ref_list[2];
  uint32_t no_output_of_prior_pics_flag;
  uint32_t long_term_reference_flag;
  uint32_t adaptive_ref_pic_marking_mode_flag;
  uint32_t memory_management_control_operation[H264_MAX_MMCO];
  uint32_t difference_of_pic_nums_minus1[H264_MAX_MMCO];
  uint32_t long_term_pic_num[H264_MAX_MMCO];
  uint32_t long_term_frame_idx[H264_MAX_MMCO];
  uint32_t max_long_term_frame_idx_plus1[H264_MAX_MMCO];
  // Derived
  uint32_t ref_count[2];
  uint32_t list_count;
  uint32_t qp;  // includes the bit-depth offset of the PPS's init_qp
} h264_slice_header;

int zv_h264_decode_slice_header(avc_ps_context* ps, h264_slice_header* sh, uint8_t nal_header,
                                const uint8_t* rbsp, int64_t size);
int zv_h264_decode_slice_header_raw(avc_ps_context* ps, h264_slice_header* sh, uint8_t nal_header,
                                    bit_reader* br);
int zv_h264_parse_ref_count(h264_slice_header* sh, bit_reader* br, const pps_t* pps);
int read_ref_pic_list_reordering(h264_slice_header* sh, bit_reader* br);
void read_pred_weight_table(const sps_t* sps, const pps_t* pps, h264_slice_header* sh,
                            bit_reader* br);
void h264_read_dec_ref_pic_marking(h264_slice_header* sh, uint32_t nal_unit_type, bit_reader* br);
void h264_slice_header_reset(h264_slice_header* sh);
int h264_slice_bits_remain(const bit_reader* br);
// Consumes one bit, then skips to the next byte boundary.
void h264_slice_byte_align(bit_reader* br);
// Byte-aligns, then with CABAC moves the reader to the end of its data.
void h264_slice_data_skip(const pps_t* pps, bit_reader* br);

#ifdef __cplusplus
}
#endif

#endif
