/*
 * Renders an SPS record as indented text, one "name: value" line per field, with nested blocks in
 * braces. avc_sps_dump walks the record in coding order and writes through a Dump, which carries
 * the string and the current nesting depth. Each open needs its matching close, because the depth
 * alone sets the indentation of what follows. Optional blocks are printed only when the record's
 * own flags or types say they were coded.
 */
#include "base/zv_alloc.h"
#include "base/zv_string.h"
#include "bitstream/h264_ps.h"

namespace {

// Borrows the string and has no destructor, so the code that builds a Dump must detach the text
// itself.
struct Dump {
  zv_string* s;
  int depth;
  void indent() {
    for (int i = 0; i < depth; ++i) zv_string_append(s, "  ");
  }
  // The name goes out at the outer depth and only then does the depth grow, so close(), which
  // shrinks it first, puts its brace under the name.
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
  // int64_t takes the signed and the unsigned 32-bit fields alike, so an unsignalled
  // video_full_range_flag shows as -1.
  void field(const char* name, int64_t v) {
    indent();
    zv_string_append_format(s, "%s: %d\n", name, static_cast<int>(v));
  }
};

}  // namespace

// Returns null for a null record and when the string cannot be created.
char* avc_sps_dump(const sps_t* sps) {
  if (!sps) return nullptr;
  Dump d{zv_string_new(""), 0};
  if (!d.s) return nullptr;
// Label and value come from the same token, so they cannot drift apart. Array elements and renamed
// fields call d.field directly.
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
    d.open("");
    F(delta_pic_order_always_zero_flag);
    F(offset_for_non_ref_pic);
    F(offset_for_top_to_bottom_field);
    F(num_ref_frames_in_pic_order_cnt_cycle);
    d.indent();
    zv_string_append_format(d.s, "%s: ", "offset_for_ref_frame");
    zv_string_append(d.s, "[");
    uint32_t n = sps->num_ref_frames_in_pic_order_cnt_cycle;
    // 256 is the size of offset_for_ref_frame and bounds the read whatever count the record holds.
    // Three offsets print as "[1, 2, 3]", none as "[]".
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
    // The resolved ratio, not only the coded one: aspect_ratio_idc 2 prints 12 and 11 here.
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
      // Coded once after the HRD blocks, hence outside the braces but under the same condition.
      F(low_delay_hrd_flag);
    }
    F(pic_struct_present_flag);
    F(bitstream_restriction_flag);
    F(motion_vectors_over_pic_boundaries_flag);
    F(max_bytes_per_pic_denom);
    F(max_bits_per_mb_denom);
    F(log2_max_mv_length_horizontal);
    F(log2_max_mv_length_vertical);
    F(max_num_reorder_frames);
    F(max_dec_frame_buffering);
    d.close();
  }
  d.close();
#undef F
  return zv_string_detach(d.s);
}
