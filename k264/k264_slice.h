/* Inside libk264 only: the slice QP of the pictures libk264 writes. x264 reports no
 * per-picture QP, so it is read back from the first slice header, with what that header
 * needs from the stream's own SPS and PPS. */
#ifndef K264_SLICE_H
#define K264_SLICE_H

#include <cstddef>
#include <cstdint>

struct k264_stream_state {
  // From the SPS.
  bool sps_valid = false;
  uint32_t chroma_format_idc = 1;
  uint32_t log2_max_frame_num = 4;
  uint32_t poc_type = 0;
  uint32_t log2_max_poc_lsb = 4;
  bool delta_pic_order_always_zero = false;
  bool frame_mbs_only = true;
  // From the PPS.
  bool pps_valid = false;
  bool cabac = false;
  bool bottom_field_pic_order = false;
  uint32_t num_ref_idx_l0_default = 1;
  bool weighted_pred = false;
  bool redundant_pic_cnt_present = false;
  int32_t pic_init_qp = 26;
};

/* Reads an SPS (nal type 7) or PPS (8) unit, start code included; false when it cannot. */
bool k264_stream_read_parameter_set(k264_stream_state* s, const uint8_t* unit, size_t size);
/* The QP of a slice unit (type 1 or 5, start code included), or -1 when unknown. */
int k264_stream_slice_qp(const k264_stream_state* s, const uint8_t* unit, size_t size);

#endif
