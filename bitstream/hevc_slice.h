// HEVC slice segment header against the parameter-set store, picture order count and
// the bookkeeping of coded video sequences and skipped leading pictures.
//
// One record per stream, allocated zeroed by its owner. The first part holds the current
// slice segment and is cleared at each independent segment; a dependent segment keeps
// what its independent segment set. The second part (from temporal_id on) lasts from
// slice to slice. The caller sets nal_unit_type and temporal_id before each parse.
// Results: 0, or -3 with a level-2 line (level 3 where stated); the store's current
// pointers move with the slice's PPS and SPS.
#ifndef HEVC_SLICE_H
#define HEVC_SLICE_H

#include <stdint.h>

#include "bitstream/h2645_util.h"
#include "bitstream/hevc_ps.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HEVC_MAX_ENTRY_POINTS 2700
#define HEVC_MAX_SLICE_EXT_BYTES 256

typedef struct hevc_long_term_rps_t {
  int32_t poc[32];
  uint8_t used[32];
  uint8_t nb_refs;
} hevc_long_term_rps_t;

typedef struct hevc_slice_header_t {
  // Current slice segment.
  uint32_t slice_pic_parameter_set_id;
  uint32_t slice_segment_address;
  uint32_t slice_addr;
  uint8_t slice_reserved_flag[8];
  uint32_t slice_type;  // 0 B, 1 P, 2 I
  uint32_t slice_pic_order_cnt_lsb;
  uint8_t first_slice_segment_in_pic_flag;
  uint8_t dependent_slice_segment_flag;
  uint8_t pic_output_flag;
  uint8_t colour_plane_id;
  uint32_t short_term_ref_pic_set_sps_flag;
  uint32_t short_term_ref_pic_set_size;
  hevc_short_term_rps_t slice_rps;
  const hevc_short_term_rps_t* short_term_rps;  // the set in use; null for IDR pictures
  uint32_t long_term_ref_pic_set_size;
  hevc_long_term_rps_t long_term_rps;
  uint32_t list_entry_l0[32];
  uint32_t list_entry_l1[32];
  uint8_t ref_pic_list_modification_flag_l0;
  uint8_t ref_pic_list_modification_flag_l1;
  uint8_t no_output_of_prior_pics_flag;
  uint8_t slice_temporal_mvp_enabled_flag;
  uint8_t slice_sao_luma_flag;
  uint8_t slice_sao_chroma_flag;
  uint8_t num_ref_idx_active_override_flag;
  uint8_t num_ref_idx_l0_active_minus1;
  uint8_t num_ref_idx_l1_active_minus1;
  uint32_t num_ref_idx[2];
  uint8_t mvd_l1_zero_flag;
  uint8_t cabac_init_flag;
  uint8_t collocated_from_l0_flag;
  uint32_t collocated_ref_idx;
  uint8_t slice_deblocking_filter_disabled_flag;
  uint8_t slice_loop_filter_across_slices_enabled_flag;
  uint8_t collocated_list;
  uint8_t five_minus_max_num_merge_cand;
  int32_t slice_qp_delta;
  int32_t slice_cb_qp_offset;
  int32_t slice_cr_qp_offset;
  uint8_t cu_chroma_qp_offset_enabled_flag;
  int32_t beta_offset;
  int32_t tc_offset;
  uint32_t max_num_merge_cand;
  uint32_t num_entry_point_offsets;
  uint32_t offset_len_minus1;
  uint32_t entry_point_offset[HEVC_MAX_ENTRY_POINTS];
  uint32_t slice_segment_header_extension_length;
  uint8_t slice_segment_header_extension_data_byte[HEVC_MAX_SLICE_EXT_BYTES];
  int8_t slice_qp;
  uint8_t luma_log2_weight_denom;
  uint8_t chroma_log2_weight_denom;
  int16_t luma_weight_l0[16];
  int16_t chroma_weight_l0[16][2];
  int16_t chroma_weight_l1[16][2];
  int16_t luma_weight_l1[16];
  int16_t luma_offset_l0[16];
  int16_t chroma_offset_l0[16][2];
  int16_t luma_offset_l1[16];
  int16_t chroma_offset_l1[16][2];
  uint32_t slice_ctb_addr_rs;

  // Kept from slice to slice.
  int32_t temporal_id;
  int32_t poc;
  int32_t prev_tid0_poc;
  uint32_t slice_idx;
  int32_t rasl_bound;  // INT_MAX when not set
  uint8_t decodable;
  uint16_t seq_counter;
  uint32_t nal_unit_type;
  uint32_t independent_seen;
} hevc_slice_header_t;

// parse_slice_header, then (first slice of a picture only) the random-access rule.
int hevc_decode_slice_header(hevc_slice_header_t* sh, hevc_ps_context* ctx, bit_reader* br);
int parse_slice_header(hevc_slice_header_t* sh, hevc_ps_context* ctx, bit_reader* br);
int pred_weight_table(hevc_slice_header_t* sh, const hevc_sps_t* sps, bit_reader* br);
int32_t hevc_compute_poc(const hevc_sps_t* sps, int32_t prev_tid0_poc, uint32_t poc_lsb,
                         uint32_t nal_unit_type);
int hevc_slice_header_free(hevc_slice_header_t* sh);

// hevc_decode_slice_header over one slice unit (an Annex B entry with its 2-byte header),
// unescaping only a prefix of it into rbsp: the header is a few bytes of a unit that can
// hold megabytes. The prefix grows x4 only when the header reads to its end, and a header
// that fails inside it gets the whole unit once; what a parse changed is restored before
// the next. *no_rbsp is set when nothing could be unescaped. The header's result, or -3.
int hevc_decode_slice_header_prefix(hevc_slice_header_t* sh, hevc_ps_context* ctx,
                                    h2645_buffer* rbsp, const zv_nalu_entry* e, uint8_t* no_rbsp);

#ifdef __cplusplus
}
#endif

#endif
