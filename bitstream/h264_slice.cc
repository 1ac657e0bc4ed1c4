/*
 * Parses an H.264 slice header from a bit cursor into an h264_slice_header. The header names a PPS
 * and that PPS names an SPS; their fields decide which syntax elements are present and how wide
 * some of them are, so both must already be in the avc_ps_context. Reading is strictly sequential:
 * reference counts come first, then list modifications and prediction weights, which use those
 * counts, then reference marking, QP and deblocking. Fields absent from the stream are mostly left
 * as they were, so the record should be cleared with h264_slice_header_reset before a parse.
 */
#include "bitstream/h264_slice.h"

#include <cstring>

#include "base/zv_errors.h"
#include "base/zv_log.h"

namespace {

// These are slice_type values modulo 5. Types 5 to 9 repeat 0 to 4 and add the promise that all
// slices of the picture share the type.
enum SliceKind : uint32_t { kP = 0, kB = 1, kI = 2, kSP = 3, kSI = 4 };

uint32_t u(bit_reader* br, int n) { return bit_read_bits(br, n); }

// Finds the smallest n with 2^n >= v: 5 gives 3, while 0 and 1 give 0. The n < 64 test keeps the
// shift within the width of the type.
uint32_t ceil_log2_u64(uint64_t v) {
  uint32_t n = 0;
  while (n < 64 && (uint64_t{1} << n) < v) ++n;
  return n;
}

}  // namespace

void h264_slice_header_reset(h264_slice_header* sh) {
  if (sh) std::memset(sh, 0, sizeof(*sh));
}

int h264_slice_bits_remain(const bit_reader* br) { return br && !bit_reader_at_end(br); }

// One bit is consumed before aligning, so a call made on a byte boundary moves on by a whole byte.
void h264_slice_byte_align(bit_reader* br) {
  bit_read_bit(br);
  bit_reader_align(br);
}

void h264_slice_data_skip(const pps_t* pps, bit_reader* br) {
  h264_slice_byte_align(br);
  if (pps && pps->entropy_coding_mode_flag && br) {
    // With CABAC the rest of the payload is treated as consumed: the cursor goes to the end, on a
    // byte boundary. With CAVLC it stays at the aligned position.
    br->cur = br->end;
    br->bits_left = 8;
  }
}

int zv_h264_parse_ref_count(h264_slice_header* sh, bit_reader* br, const pps_t* pps) {
  const uint32_t kind = sh->slice_type % 5;
  sh->ref_count[0] = pps->ref_count[0];
  sh->ref_count[1] = pps->ref_count[1];
  if (kind != kP && kind != kSP && kind != kB) {
    sh->ref_count[0] = sh->ref_count[1] = 0;
    sh->list_count = 0;
    return ZV_OK;
  }
  // A field slice may use up to 32 reference fields, a frame slice up to 16 frames; both limits
  // are held minus one.
  const uint32_t max = sh->field_pic_flag ? 31 : 15;
  sh->num_ref_idx_active_override_flag = u(br, 1);
  if (sh->num_ref_idx_active_override_flag) {
    sh->num_ref_idx_l0_active_minus1 = bit_read_ue(br);
    sh->ref_count[0] = sh->num_ref_idx_l0_active_minus1 + 1;
    if (kind == kB) {
      sh->num_ref_idx_l1_active_minus1 = bit_read_ue(br);
      sh->ref_count[1] = sh->num_ref_idx_l1_active_minus1 + 1;
    } else {
      // P and SP slices have no list 1; the value 1 lets the shared range check below pass.
      sh->ref_count[1] = 1;
    }
  } else {
    // The defaults are copied as well because read_pred_weight_table sizes its loops from these
    // fields, not from ref_count.
    sh->num_ref_idx_l0_active_minus1 = pps->num_ref_idx_l0_default_active_minus1;
    sh->num_ref_idx_l1_active_minus1 = pps->num_ref_idx_l1_default_active_minus1;
  }
  // The subtraction is unsigned, so a count of 0 wraps to 4294967295 and is rejected along with
  // counts that are too large.
  if (sh->ref_count[0] - 1 > max || sh->ref_count[1] - 1 > max) {
    ZV_LOGE("reference overflow %u > %u or %u > %u", sh->ref_count[0] - 1, max,
            sh->ref_count[1] - 1, max);
    sh->ref_count[0] = sh->ref_count[1] = 0;
    sh->list_count = 0;
    return ZV_EDATA;
  }
  sh->list_count = kind == kB ? 2 : 1;
  return ZV_OK;
}

int read_ref_pic_list_reordering(h264_slice_header* sh, bit_reader* br) {
  for (uint32_t list = 0; list < sh->list_count && list < 2; ++list) {
    sh->ref_pic_list_modification_flag[list] = u(br, 1);
    if (!sh->ref_pic_list_modification_flag[list]) continue;
    for (uint32_t index = 0; !bit_reader_at_end(br); ++index) {
      uint32_t idc = bit_read_ue(br);
      if (index < H264_MAX_REF_LIST_OPS)
        sh->ref_list[list].modification_of_pic_nums_idc[index] = idc;
      // The terminator is tested before the count. With two references, operations at index 0 and
      // 1 followed by a 3 at index 2 are accepted, but a third operation is an error.
      if (idc == 3) break;
      if (index >= sh->ref_count[list] || index >= H264_MAX_REF_LIST_OPS) {
        ZV_LOGE("reference count overflow");
        return ZV_EDATA;
      }
      if (idc > 3) {
        ZV_LOGE("illegal reordering_of_pic_nums_idc %u", idc);
        return ZV_EDATA;
      }
      // Values 0 and 1 subtract or add a picture number difference; 2 names a long-term picture.
      if (idc < 2)
        sh->ref_list[list].abs_diff_pic_num_minus1[index] = bit_read_ue(br);
      else
        sh->ref_list[list].long_term_pic_num[index] = bit_read_ue(br);
    }
  }
  return ZV_OK;
}

void read_pred_weight_table(const sps_t* sps, const pps_t* pps, h264_slice_header* sh,
                            bit_reader* br) {
  (void)pps;
  sh->luma_log2_weight_denom = bit_read_ue(br);
  // An out-of-range denominator is logged and replaced by 0, and parsing goes on; it does not fail
  // the slice.
  if (sh->luma_log2_weight_denom > 7) {
    ZV_LOGE("luma_log2_weight_denom %d is out of range",
            static_cast<int>(sh->luma_log2_weight_denom));
    sh->luma_log2_weight_denom = 0;
  }
  const bool chroma = sps->chroma_format_idc != 0;
  if (chroma) {
    sh->chroma_log2_weight_denom = bit_read_ue(br);
    if (sh->chroma_log2_weight_denom > 7) {
      ZV_LOGE("chroma_log2_weight_denom %d is out of range",
              static_cast<int>(sh->chroma_log2_weight_denom));
      sh->chroma_log2_weight_denom = 0;
    }
  }
  const uint32_t lists = sh->slice_type % 5 == kB ? 2 : 1;
  for (uint32_t l = 0; l < lists; ++l) {
    uint32_t n = (l == 0 ? sh->num_ref_idx_l0_active_minus1 : sh->num_ref_idx_l1_active_minus1) + 1;
    // Caps the loop at 32 entries; n is 0 only when the minus1 field holds 4294967295.
    if (n > 32 || n == 0) n = 32;
    auto& w = sh->weights[l];
    for (uint32_t i = 0; i < n; ++i) {
      w.luma_weight_flag[i] = u(br, 1);
      // With the flag clear, weight and offset are not written. H.264 then infers a weight of
      // 2^denom (32 for a denominator of 5), so users of the table must look at the flag first.
      if (w.luma_weight_flag[i]) {
        w.luma_weight[i] = bit_read_se(br);
        w.luma_offset[i] = bit_read_se(br);
      }
      if (!chroma) continue;
      w.chroma_weight_flag[i] = u(br, 1);
      if (!w.chroma_weight_flag[i]) continue;
      // Index 0 is Cb and index 1 is Cr.
      for (int j = 0; j < 2; ++j) {
        w.chroma_weight[i][j] = bit_read_se(br);
        w.chroma_offset[i][j] = bit_read_se(br);
      }
    }
  }
}

void h264_read_dec_ref_pic_marking(h264_slice_header* sh, uint32_t nal_unit_type, bit_reader* br) {
  // An IDR picture has just these two flags, since it discards all earlier references and has no
  // operations to list.
  if (nal_unit_type == 5) {
    sh->no_output_of_prior_pics_flag = u(br, 1);
    sh->long_term_reference_flag = u(br, 1);
    return;
  }
  sh->adaptive_ref_pic_marking_mode_flag = u(br, 1);
  if (!sh->adaptive_ref_pic_marking_mode_flag) return;
  // Operations past the record's 64 are read (so later fields stay in step) but not kept.
  for (uint32_t i = 0; !bit_reader_at_end(br); ++i) {
    uint32_t op = bit_read_ue(br);
    // Starting from zero means operands an operation does not have are stored as 0.
    uint32_t diff = 0, lt_num = 0, lt_idx = 0, max_plus1 = 0;
    // Operation 3 has two operands, the difference and then the long-term index, so the order of
    // these tests must match the stream.
    if (op == 1 || op == 3) diff = bit_read_ue(br);
    if (op == 2) lt_num = bit_read_ue(br);
    if (op == 3 || op == 6) lt_idx = bit_read_ue(br);
    if (op == 4) max_plus1 = bit_read_ue(br);
    if (i < H264_MAX_MMCO) {
      sh->memory_management_control_operation[i] = op;
      sh->difference_of_pic_nums_minus1[i] = diff;
      sh->long_term_pic_num[i] = lt_num;
      sh->long_term_frame_idx[i] = lt_idx;
      sh->max_long_term_frame_idx_plus1[i] = max_plus1;
    }
    // The closing 0 is stored before the loop ends, so it marks the end of the list when it falls
    // within the first H264_MAX_MMCO entries.
    if (op == 0) break;
  }
}

// On success the cursor is left on the first bit after the header, ready for the slice data. On an
// error, the fields read so far stay in sh.
int zv_h264_decode_slice_header_raw(avc_ps_context* ps, h264_slice_header* sh, uint8_t nal_header,
                                    bit_reader* br) {
  if (!ps || !sh || !br) return ZV_EINVAL;
  // A header byte of 0x65 gives nal_ref_idc 3 and nal_unit_type 5, an IDR slice.
  const uint32_t nal_ref_idc = (nal_header >> 5) & 3u;
  const uint32_t nal_unit_type = nal_header & 0x1Fu;
  sh->first_mb_in_slice = bit_read_ue(br);
  sh->slice_type = bit_read_ue(br);
  if (sh->slice_type > 9 || (nal_unit_type == 5 && sh->slice_type % 5 != kI)) {
    ZV_LOGE("invalid slice type %d", static_cast<int>(sh->slice_type));
    return ZV_EDATA;
  }
  const uint32_t kind = sh->slice_type % 5;
  sh->pic_parameter_set_id = bit_read_ue(br);
  // The lookup has to happen here, because the widths of the fields that follow, such as
  // frame_num, come from the SPS.
  const pps_t* pps = avc_ps_get_pps(ps, sh->pic_parameter_set_id);
  if (!pps) {
    ZV_LOGE("no pps found %d", static_cast<int>(sh->pic_parameter_set_id));
    return ZV_EDATA;
  }
  const sps_t* sps = avc_ps_get_sps(ps, pps->seq_parameter_set_id);
  if (!sps) {
    ZV_LOGE("sps %d not found", static_cast<int>(pps->seq_parameter_set_id));
    return ZV_EDATA;
  }
  if (sps->separate_colour_plane_flag) sh->colour_plane_id = u(br, 2);
  sh->frame_num = u(br, static_cast<int>(sps->log2_max_frame_num));
  if (!sps->frame_mbs_only_flag) {
    if (kind == kB && !sps->direct_8x8_inference_flag) {
      ZV_LOGE("invalid 8x8 inference");
      return ZV_EDATA;
    }
    sh->field_pic_flag = u(br, 1);
    if (sh->field_pic_flag) sh->bottom_field_flag = u(br, 1);
  }
  if (nal_unit_type == 5) sh->idr_pic_id = bit_read_ue(br);
  // A bottom field delta makes sense only when the slice covers both fields of a frame.
  const bool bottom_present =
      pps->bottom_field_pic_order_in_frame_present_flag && !sh->field_pic_flag;
  if (sps->pic_order_cnt_type == 0) {
    sh->pic_order_cnt_lsb = u(br, static_cast<int>(sps->log2_max_pic_order_cnt_lsb));
    if (bottom_present) sh->delta_pic_order_cnt_bottom = bit_read_se(br);
  } else if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
    sh->delta_pic_order_cnt[0] = bit_read_se(br);
    if (bottom_present) sh->delta_pic_order_cnt[1] = bit_read_se(br);
  }
  if (pps->redundant_pic_cnt_present_flag) sh->redundant_pic_cnt = bit_read_ue(br);
  if (kind == kB) sh->direct_spatial_mv_pred_flag = u(br, 1);

  int r = zv_h264_parse_ref_count(sh, br, pps);
  if (r < 0) {
    ZV_LOGE("parse ref count failed %d", r);
    return r;
  }
  // SI slices get in here too, but their list_count is 0, so nothing is read for them.
  if (kind != kI) {
    r = read_ref_pic_list_reordering(sh, br);
    if (r < 0) {
      sh->ref_count[0] = sh->ref_count[1] = 0;
      ZV_LOGE("read ref pic list %d", r);
      return r;
    }
  }
  // Bipred mode 1 sends explicit weights; mode 2 derives them from picture distances and has no
  // table in the stream.
  if ((pps->weighted_pred_flag && (kind == kP || kind == kSP)) ||
      (pps->weighted_bipred_idc == 1 && kind == kB))
    read_pred_weight_table(sps, pps, sh, br);
  // A nal_ref_idc of 0 means the picture is not used for reference, so it carries no marking
  // syntax.
  if (nal_ref_idc != 0) h264_read_dec_ref_pic_marking(sh, nal_unit_type, br);
  if (pps->entropy_coding_mode_flag && kind != kI && kind != kSI) {
    sh->cabac_init_idc = bit_read_ue(br);
    if (sh->cabac_init_idc > 2) {
      ZV_LOGE("cabac_init_idc %u overflow", sh->cabac_init_idc);
      return ZV_EDATA;
    }
  }
  sh->slice_qp_delta = bit_read_se(br);
  // Unsigned arithmetic lets one comparison catch both ends: 26 with a delta of -30 wraps to
  // 4294967292 and fails. The limit is 51 for 8-bit luma and 63 for 10-bit.
  const uint32_t qp =
      static_cast<uint32_t>(pps->init_qp) + static_cast<uint32_t>(sh->slice_qp_delta);
  if (qp > 51 + 6 * sps->bit_depth_luma_minus8) {
    ZV_LOGE("QP %u out of range", qp);
    return ZV_EDATA;
  }
  sh->qp = qp;
  if (kind == kSP) sh->sp_for_switch_flag = u(br, 1);
  if (kind == kSP || kind == kSI) sh->slice_qs_delta = bit_read_se(br);
  if (pps->deblocking_filter_control_present_flag) {
    sh->disable_deblocking_filter_idc = bit_read_ue(br);
    if (sh->disable_deblocking_filter_idc > 2) {
      ZV_LOGE("deblocking_filter_idc %u out of range", sh->disable_deblocking_filter_idc);
      return ZV_EDATA;
    }
    // Value 1 turns the filter off, so no offsets follow it. The offsets are coded as halves,
    // which makes -6..6 stand for -12..12.
    if (sh->disable_deblocking_filter_idc != 1) {
      sh->slice_alpha_c0_offset_div2 = bit_read_se(br);
      sh->slice_beta_offset_div2 = bit_read_se(br);
      if (sh->slice_alpha_c0_offset_div2 < -6 || sh->slice_alpha_c0_offset_div2 > 6 ||
          sh->slice_beta_offset_div2 < -6 || sh->slice_beta_offset_div2 > 6) {
        ZV_LOGE("deblocking filter parameters %d %d out of range", sh->slice_alpha_c0_offset_div2,
                sh->slice_beta_offset_div2);
        return ZV_EDATA;
      }
    }
  }
  if (pps->num_slice_groups_minus1 > 0 && pps->slice_group_map_type >= 3 &&
      pps->slice_group_map_type <= 5) {
    const uint64_t size =
        uint64_t{sps->mb_width} * (uint64_t{sps->pic_height_in_map_units_minus1} + 1);
    const uint64_t rate = uint64_t{pps->slice_group_change_rate_minus1} + 1;
    // The field width depends on how many change steps cover the map, rounded up. For 99 map units
    // and a rate of 10, that is 10 steps, plus one is 11, which needs 4 bits.
    const uint32_t bits = ceil_log2_u64((size + rate - 1) / rate + 1);
    sh->slice_group_change_cycle = bits ? u(br, static_cast<int>(bits > 32 ? 32 : bits)) : 0;
  }
  return ZV_OK;
}

// rbsp must start right after the NAL header byte, which is passed separately, and must have its
// emulation prevention bytes already removed. The raw parser checks ps and sh for null.
int zv_h264_decode_slice_header(avc_ps_context* ps, h264_slice_header* sh, uint8_t nal_header,
                                const uint8_t* rbsp, int64_t size) {
  if (!rbsp || size < 0) return ZV_EINVAL;
  bit_reader br;
  bit_reader_init(&br, rbsp, static_cast<size_t>(size));
  return zv_h264_decode_slice_header_raw(ps, sh, nal_header, &br);
}
