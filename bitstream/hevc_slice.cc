/*
 * Turns the bits after an HEVC NAL header into a filled hevc_slice_header_t and moves the
 * parameter-set context on to the PPS, SPS and VPS that the slice uses.
 * hevc_decode_slice_header_prefix unescapes a short prefix and hands it to
 * hevc_decode_slice_header, which runs parse_slice_header and then settles whether leading
 * pictures can be decoded. An independent segment goes through parse_independent and parse_tail, a
 * dependent one through parse_tail alone, reusing the fields already in the header. The same
 * header object must therefore be passed for successive segments, in stream order, with
 * nal_unit_type and temporal_id set beforehand. The POC, sequence counter and leading-picture
 * bound carry over between calls.
 */
#include "bitstream/hevc_slice.h"

#include <climits>
#include <cstddef>
#include <cstring>

#include "base/zv_alloc.h"
#include "base/zv_errors.h"
#include "base/zv_log.h"

namespace {

// Fixed-width fields of up to 32 bits and ue(v), with the bit reader's rules.
uint32_t hevc_slice_read_bits(bit_reader* br, int n) { return bit_read_bits(br, n); }
uint32_t hevc_slice_read_ue(bit_reader* br) { return bit_read_ue(br); }

// Ceil(Log2(n)); 0 bits for n up to 1.
int ceil_log2(uint64_t n) {
  // Gives the width of a fixed-length index into n choices: 5 choices need 3 bits, since 4 < 5 <=
  // 8, and 8 choices also need 3. With a single choice nothing is coded, so callers skip the read
  // and take index 0.
  int bits = 0;
  while (bits < 64 && (uint64_t{1} << bits) < n) ++bits;
  return bits;
}

bool is_irap(uint32_t t) { return t >= 16 && t <= 23; }
bool is_idr(uint32_t t) { return t == 19 || t == 20; }
bool is_bla(uint32_t t) { return t >= 16 && t <= 18; }

enum { kSliceB = 0, kSliceP = 1, kSliceI = 2 };

// Bytes ahead of temporal_id belong to one slice and are cleared for each independent segment;
// temporal_id and what follows it outlive the slice. Moving a field across that boundary changes
// its lifetime.
constexpr size_t kFirstPartSize = offsetof(hevc_slice_header_t, temporal_id);

int64_t bits_read(const bit_reader* br) { return bit_reader_position(br); }

// Builds the long-term list in two groups: the first nb_sps entries pick candidates out of the SPS
// by index, the rest carry their LSBs and used flag in the slice. It needs sh->poc and
// slice_pic_order_cnt_lsb, so the caller sets both first.
int parse_long_term(hevc_slice_header_t* sh, const hevc_sps_t* sps, bit_reader* br) {
  int64_t start = bits_read(br);
  uint64_t nb_sps = 0;
  if (sps->num_long_term_ref_pics_sps > 0) nb_sps = hevc_slice_read_ue(br);
  uint64_t nb_pics = hevc_slice_read_ue(br);
  // Summed in 64 bits and refused before the loop, so the count cannot wrap past 32.
  if (nb_sps > sps->num_long_term_ref_pics_sps || nb_sps + nb_pics > 32) {
    ZV_LOGW("Invalid long term RPS");
    return ZV_EDATA;
  }
  hevc_long_term_rps_t* lt = &sh->long_term_rps;
  // The sum is at most 32 here, so the narrowing loses nothing.
  lt->nb_refs = static_cast<uint8_t>(nb_sps + nb_pics);
  int lt_idx_bits = ceil_log2(sps->num_long_term_ref_pics_sps);
  int64_t max_lsb = int64_t{1} << sps->log2_max_poc_lsb;
  int64_t prev_delta = 0;
  for (uint32_t i = 0; i < lt->nb_refs; ++i) {
    int64_t lsb;
    if (i < nb_sps) {
      uint32_t idx = lt_idx_bits ? hevc_slice_read_bits(br, lt_idx_bits) : 0;
      lsb = sps->lt_ref_pic_poc_lsb_sps[idx];
      lt->used[i] = sps->used_by_curr_pic_lt_sps_flag[idx];
    } else {
      lsb = hevc_slice_read_bits(br, static_cast<int>(sps->log2_max_poc_lsb));
      lt->used[i] = static_cast<uint8_t>(bit_read_bit(br));
    }
    // Without the MSB flag the entry holds only the POC's low bits, not a full POC.
    int64_t poc = lsb;
    if (bit_read_bit(br)) {  // delta_poc_msb_present_flag
      int64_t delta = hevc_slice_read_ue(br);
      // Deltas are coded as differences from the preceding one, except for the first entry of
      // either group. Explicit entries with coded deltas 1 and 2 thus end up at 1 and 3.
      if (i != 0 && i != nb_sps) delta += prev_delta;
      // Removing the current LSBs from sh->poc leaves its MSB part, from which delta whole LSB
      // cycles are taken. With max_lsb 16, current POC 100 (LSB 4), lsb 12 and delta 1, this gives
      // 12 + 100 - 16 - 4 = 92. The sum is held in 64 bits so the range test sees the true value
      // before the cast.
      poc += sh->poc - delta * max_lsb - int64_t{sh->slice_pic_order_cnt_lsb};
      if (poc < INT32_MIN || poc > INT32_MAX) {
        ZV_LOGW("Invalid long term RPS");
        return ZV_EDATA;
      }
      prev_delta = delta;
    }
    lt->poc[i] = static_cast<int32_t>(poc);
  }
  sh->long_term_ref_pic_set_size = static_cast<uint32_t>(bits_read(br) - start);
  return ZV_OK;
}

// Reads the POC LSBs, then the short-term set, then the long-term set. The new POC has to be
// stored in sh before the long-term part, which computes full POCs from it.
int parse_ref_pic_sets(hevc_slice_header_t* sh, hevc_ps_context* ctx, const hevc_sps_t* sps,
                       bit_reader* br) {
  sh->slice_pic_order_cnt_lsb = hevc_slice_read_bits(br, static_cast<int>(sps->log2_max_poc_lsb));
  int32_t poc = hevc_compute_poc(sps, sh->prev_tid0_poc, sh->slice_pic_order_cnt_lsb, sh->nal_unit_type);
  // All slices of a picture share one POC, so a differing value in a later slice is logged and the
  // first slice's value is kept.
  if (!sh->first_slice_segment_in_pic_flag && poc != sh->poc) {
    ZV_LOGW("Ignoring POC change between slices %d -> %d", sh->poc, poc);
    poc = sh->poc;
  }
  sh->poc = poc;
  sh->short_term_ref_pic_set_sps_flag = bit_read_bit(br);
  // Taken after the flag has been read, so the recorded size covers only the index or the explicit
  // set.
  int64_t start = bits_read(br);
  if (sh->short_term_ref_pic_set_sps_flag) {
    if (sps->num_short_term_ref_pic_sets == 0) {
      ZV_LOGE("No ref lists in the SPS");
      return ZV_EDATA;
    }
    int bits = ceil_log2(sps->num_short_term_ref_pic_sets);
    uint32_t idx = bits ? hevc_slice_read_bits(br, bits) : 0;
    // The header only borrows this set from the SPS. In the other branch the pointer leads to
    // slice_rps inside the header itself, so a bytewise copy of the header would still refer to
    // the original object.
    sh->short_term_rps = &sps->st_rps[idx];
  } else {
    int r = hevc_decode_short_term_rps(&sh->slice_rps, br, sps, 1);
    if (r < 0) return r;
    sh->short_term_rps = &sh->slice_rps;
  }
  sh->short_term_ref_pic_set_size = static_cast<uint32_t>(bits_read(br) - start);
  if (sps->long_term_ref_pics_present_flag && parse_long_term(sh, sps, br) < 0) return ZV_EDATA;
  if (sps->sps_temporal_mvp_enabled_flag) sh->slice_temporal_mvp_enabled_flag = static_cast<uint8_t>(bit_read_bit(br));
  (void)ctx;
  return ZV_OK;
}

// Settles the active reference counts first, because the list entries, the collocated index and
// the weight table are all sized or checked by them. The remaining fields are read in bitstream
// order, and each optional one shifts everything after it.
int parse_inter(hevc_slice_header_t* sh, const hevc_pps_t* pps, const hevc_sps_t* sps, bit_reader* br) {
  bool is_b = sh->slice_type == kSliceB;
  sh->num_ref_idx[0] = pps->num_ref_idx_l0_default_active;
  sh->num_ref_idx[1] = is_b ? pps->num_ref_idx_l1_default_active : 0;
  sh->num_ref_idx_active_override_flag = static_cast<uint8_t>(bit_read_bit(br));
  if (sh->num_ref_idx_active_override_flag) {
    sh->num_ref_idx_l0_active_minus1 = static_cast<uint8_t>(hevc_slice_read_ue(br));
    sh->num_ref_idx[0] = sh->num_ref_idx_l0_active_minus1 + 1u;
    if (is_b) {
      sh->num_ref_idx_l1_active_minus1 = static_cast<uint8_t>(hevc_slice_read_ue(br));
      sh->num_ref_idx[1] = sh->num_ref_idx_l1_active_minus1 + 1u;
    }
  }
  // This bound must hold before the loops below write list entries, and pred_weight_table relies
  // on it for its 16-element flag arrays.
  if (sh->num_ref_idx[0] > 16 || sh->num_ref_idx[1] > 16) {
    ZV_LOGE("Too many refs %d/%d", static_cast<int>(sh->num_ref_idx[0]), static_cast<int>(sh->num_ref_idx[1]));
    return ZV_EDATA;
  }
  // A P or B slice in an IDR picture has no set in use: it counts as empty.
  uint32_t total = 0;
  if (sh->short_term_rps) {
    for (uint32_t i = 0; i < sh->short_term_rps->num_delta_pocs && i < 32; ++i)
      total += sh->short_term_rps->used[i] ? 1 : 0;
  }
  for (uint32_t i = 0; i < sh->long_term_rps.nb_refs; ++i) total += sh->long_term_rps.used[i] ? 1 : 0;
  // Only logged: parsing goes on, and the zero total also skips the list modification syntax.
  if (total == 0) ZV_LOGE("Zero refs for a frame with P or B slices");
  // With one usable picture there is nothing to reorder, so no flags are coded. With a total of 5,
  // each list entry takes 3 bits.
  if (pps->lists_modification_present_flag && total > 1) {
    int bits = ceil_log2(total);
    sh->ref_pic_list_modification_flag_l0 = static_cast<uint8_t>(bit_read_bit(br));
    if (sh->ref_pic_list_modification_flag_l0) {
      for (uint32_t i = 0; i < sh->num_ref_idx[0]; ++i) sh->list_entry_l0[i] = hevc_slice_read_bits(br, bits);
    }
    if (is_b) {
      sh->ref_pic_list_modification_flag_l1 = static_cast<uint8_t>(bit_read_bit(br));
      if (sh->ref_pic_list_modification_flag_l1) {
        for (uint32_t i = 0; i < sh->num_ref_idx[1]; ++i) sh->list_entry_l1[i] = hevc_slice_read_bits(br, bits);
      }
    }
  }
  if (is_b) sh->mvd_l1_zero_flag = static_cast<uint8_t>(bit_read_bit(br));
  if (pps->cabac_init_present_flag) sh->cabac_init_flag = static_cast<uint8_t>(bit_read_bit(br));
  if (sh->slice_temporal_mvp_enabled_flag) {
    if (is_b) {
      sh->collocated_from_l0_flag = static_cast<uint8_t>(bit_read_bit(br));
      // A flag of 1 selects list 0 and a flag of 0 selects list 1. P slices have only list 0, so
      // no flag is coded for them.
      sh->collocated_list = static_cast<uint8_t>(1 - sh->collocated_from_l0_flag);
    } else {
      sh->collocated_list = 0;
    }
    // The index is coded only when the chosen list has more than one entry.
    if (sh->num_ref_idx[sh->collocated_list] > 1) {
      sh->collocated_ref_idx = hevc_slice_read_ue(br);
      if (sh->collocated_ref_idx >= sh->num_ref_idx[sh->collocated_list]) {
        ZV_LOGE("Invalid collocated_ref_idx %d", static_cast<int>(sh->collocated_ref_idx));
        return ZV_EDATA;
      }
    }
  }
  if ((pps->weighted_pred_flag && sh->slice_type == kSliceP) || (pps->weighted_bipred_flag && is_b)) {
    int r = pred_weight_table(sh, sps, br);
    if (r < 0) return r;
  }
  sh->five_minus_max_num_merge_cand = static_cast<uint8_t>(hevc_slice_read_ue(br));
  if (sh->five_minus_max_num_merge_cand > 4) {
    ZV_LOGE("Invalid number of merging MVP candidates %d", 5 - sh->five_minus_max_num_merge_cand);
    return ZV_EDATA;
  }
  // The check above keeps the result between 1 and 5; a coded 2 gives 3 candidates.
  sh->max_num_merge_cand = 5u - sh->five_minus_max_num_merge_cand;
  return ZV_OK;
}

int parse_independent(hevc_slice_header_t* sh, hevc_ps_context* ctx, const hevc_pps_t* pps,
                      const hevc_sps_t* sps, bit_reader* br) {
  // Cleared first and set again only at the end of parse_tail, so if parsing fails in between,
  // dependent segments that follow are refused instead of inheriting a half-filled header.
  sh->independent_seen = 0;
  for (uint32_t i = 0; i < pps->num_extra_slice_header_bits && i < 8; ++i)
    sh->slice_reserved_flag[i] = static_cast<uint8_t>(bit_read_bit(br));
  sh->slice_type = hevc_slice_read_ue(br);
  if (sh->slice_type > 2) {
    ZV_LOGE("Unknown slice type %d", static_cast<int>(sh->slice_type));
    return ZV_EDATA;
  }
  if (sh->slice_type != kSliceI && is_irap(sh->nal_unit_type)) ZV_LOGE("Inter slices in an IRAP frame");
  // A picture is output unless the PPS enables the flag and the slice codes it as 0.
  sh->pic_output_flag = pps->output_flag_present_flag ? static_cast<uint8_t>(bit_read_bit(br)) : 1;
  if (sps->separate_colour_plane_flag) sh->colour_plane_id = static_cast<uint8_t>(hevc_slice_read_bits(br, 2));
  if (is_idr(sh->nal_unit_type)) {
    // An IDR slice codes neither a POC nor reference sets. The null pointer makes parse_inter
    // count no short-term references.
    sh->short_term_rps = nullptr;
    sh->poc = 0;
  } else {
    int r = parse_ref_pic_sets(sh, ctx, sps, br);
    if (r < 0) return r;
  }
  uint32_t t = sh->nal_unit_type;
  // The anchor for later POCs moves only on the first segment of a temporal layer 0 picture,
  // excluding types 0, 2, 4 and the leading types 6 to 9. It must come after parse_ref_pic_sets,
  // which still needs the previous anchor.
  if (sh->first_slice_segment_in_pic_flag && sh->temporal_id == 0 && t != 0 && t != 2 && t != 4 &&
      !(t >= 6 && t <= 9))
    sh->prev_tid0_poc = sh->poc;
  if (sps->sample_adaptive_offset_enabled_flag) {
    sh->slice_sao_luma_flag = static_cast<uint8_t>(bit_read_bit(br));
    if (sps->chroma_format_idc != 0) sh->slice_sao_chroma_flag = static_cast<uint8_t>(bit_read_bit(br));
  }
  if (sh->slice_type == kSliceP || sh->slice_type == kSliceB) {
    int r = parse_inter(sh, pps, sps, br);
    if (r < 0) return r;
  }
  sh->slice_qp_delta = bit_read_se(br);
  if (pps->pps_slice_chroma_qp_offsets_present_flag) {
    sh->slice_cb_qp_offset = bit_read_se(br);
    sh->slice_cr_qp_offset = bit_read_se(br);
  }
  if (pps->chroma_qp_offset_list_enabled_flag)
    sh->cu_chroma_qp_offset_enabled_flag = static_cast<uint8_t>(bit_read_bit(br));
  bool override = false;
  if (pps->deblocking_filter_control_present_flag && pps->deblocking_filter_override_enabled_flag)
    override = bit_read_bit(br) != 0;
  // Values coded in the slice win; otherwise the PPS values are copied in, provided the PPS
  // carries deblocking control at all.
  if (override) {
    sh->slice_deblocking_filter_disabled_flag = static_cast<uint8_t>(bit_read_bit(br));
    if (!sh->slice_deblocking_filter_disabled_flag) {
      // Declarators are initialised from left to right, so beta is read before tc, as the
      // bitstream orders them.
      int32_t beta = bit_read_se(br), tc = bit_read_se(br);
      if (beta < -6 || beta > 6 || tc < -6 || tc > 6) {
        ZV_LOGE("Invalid deblock filter offsets %d, %d", beta, tc);
        return ZV_EDATA;
      }
      // The offsets are coded in halves: a coded -3 is stored as -6, and the stored range is -12
      // to 12.
      sh->beta_offset = 2 * beta;
      sh->tc_offset = 2 * tc;
    }
  } else if (pps->deblocking_filter_control_present_flag) {
    sh->slice_deblocking_filter_disabled_flag = pps->pps_deblocking_filter_disabled_flag;
    sh->beta_offset = pps->beta_offset;
    sh->tc_offset = pps->tc_offset;
  }
  sh->slice_loop_filter_across_slices_enabled_flag = pps->pps_loop_filter_across_slices_enabled_flag;
  // The flag is present only if the PPS permits filtering across slices and SAO or deblocking is
  // active in this slice. Otherwise the PPS value assigned above stands.
  if (pps->pps_loop_filter_across_slices_enabled_flag &&
      (sh->slice_sao_luma_flag || sh->slice_sao_chroma_flag || !sh->slice_deblocking_filter_disabled_flag))
    sh->slice_loop_filter_across_slices_enabled_flag = static_cast<uint8_t>(bit_read_bit(br));
  return ZV_OK;
}

// Reads what every segment codes for itself, dependent ones included: entry points and the header
// extension. It then derives the QP and, as the last step, marks the header as usable by dependent
// segments.
int parse_tail(hevc_slice_header_t* sh, const hevc_pps_t* pps, const hevc_sps_t* sps, bit_reader* br) {
  sh->num_entry_point_offsets = 0;
  sh->offset_len_minus1 = 0;
  if (pps->tiles_enabled_flag || pps->entropy_coding_sync_enabled_flag) {
    uint32_t n = hevc_slice_read_ue(br);
    if (n > HEVC_MAX_ENTRY_POINTS) {
      ZV_LOGE("Too many entry points %u", n);
      return ZV_EDATA;
    }
    // Each offset takes at least one bit, so a count above the bits left cannot be genuine. This
    // is also a failure that a truncated prefix can cause, which hevc_decode_slice_header_prefix
    // handles by retrying.
    if (n > bit_reader_bits_available(br)) {
      ZV_LOGE("num_entry_point_offsets %d is invalid", static_cast<int>(n));
      return ZV_EDATA;
    }
    sh->num_entry_point_offsets = n;
    if (n) {
      sh->offset_len_minus1 = hevc_slice_read_ue(br);
      if (sh->offset_len_minus1 > 31) {
        ZV_LOGE("offset_len %d is invalid", static_cast<int>(sh->offset_len_minus1 + 1));
        // The count was already stored, so it is taken back rather than left announcing offsets
        // that were not read.
        sh->num_entry_point_offsets = 0;
        return ZV_EDATA;
      }
      for (uint32_t i = 0; i < n; ++i)
        sh->entry_point_offset[i] = hevc_slice_read_bits(br, static_cast<int>(sh->offset_len_minus1 + 1)) + 1;
    }
  }
  sh->slice_segment_header_extension_length = 0;
  if (pps->slice_segment_header_extension_present_flag) {
    uint32_t len = hevc_slice_read_ue(br);
    // The product is formed in 64 bits so a large length cannot wrap below the number of bits
    // left.
    if (len > HEVC_MAX_SLICE_EXT_BYTES || int64_t{len} * 8 > bit_reader_bits_available(br)) {
      ZV_LOGE("too many slice_header_extension_data_bytes");
      return ZV_EDATA;
    }
    sh->slice_segment_header_extension_length = len;
    for (uint32_t i = 0; i < len; ++i)
      sh->slice_segment_header_extension_data_byte[i] = static_cast<uint8_t>(hevc_slice_read_bits(br, 8));
  }
  sh->slice_qp = static_cast<int8_t>(static_cast<uint8_t>(int64_t{26} + pps->init_qp_minus26 + sh->slice_qp_delta));
  // High bit depths allow negative QPs. With qp_bd_offset 12, init_qp_minus26 of 4 and a delta of
  // -40 give -10, which lies inside [-12, 51].
  if (sh->slice_qp >= 52 || sh->slice_qp < -static_cast<int32_t>(sps->qp_bd_offset)) {
    ZV_LOGE("The slice_qp %d is outside the valid range [%d, 51]", sh->slice_qp,
            -static_cast<int32_t>(sps->qp_bd_offset));
    return ZV_EDATA;
  }
  sh->slice_ctb_addr_rs = sh->slice_segment_address;
  // Address 0 is where a picture starts, so no earlier segment exists for a dependent one to
  // inherit from.
  if (sh->slice_ctb_addr_rs == 0 && sh->dependent_slice_segment_flag) {
    ZV_LOGE("Impossible slice segment");
    return ZV_EDATA;
  }
  sh->independent_seen = 1;
  return ZV_OK;
}

}  // namespace

// Rebuilds a full POC from its LSBs by picking the MSB cycle closest to the previous anchor. With
// max 16 and anchor 30 (MSB 16, LSB 14), LSB 2 is 12 behind, so the cycle moves up and gives 34.
// With anchor 34 and LSB 14 it moves down and gives 30.
int32_t hevc_compute_poc(const hevc_sps_t* sps, int32_t prev_tid0_poc, uint32_t poc_lsb,
                         uint32_t nal_unit_type) {
  int64_t max = int64_t{1} << sps->log2_max_poc_lsb;
  // A negative anchor still works: -3 with max 16 splits into LSB -3 and MSB 0. LSB 13 is then 16
  // ahead, the cycle drops to -16, and the result is -3 again.
  int64_t prev_lsb = prev_tid0_poc % max;  // sign of the dividend
  int64_t prev_msb = prev_tid0_poc - prev_lsb;
  int64_t lsb = poc_lsb;
  int64_t msb;
  if (lsb < prev_lsb && prev_lsb - lsb >= max / 2)
    msb = prev_msb + max;
  else if (lsb > prev_lsb && lsb - prev_lsb > max / 2)
    msb = prev_msb - max;
  else
    msb = prev_msb;
  // A BLA picture starts a new sequence, so its POC is just the LSBs.
  if (is_bla(nal_unit_type)) msb = 0;
  return static_cast<int32_t>(msb + lsb);
}

// Resolves the parameter sets, locates the segment in the picture, then either clears the header
// or keeps it for inheritance before parsing the rest. The context and sequence counter are
// updated along the way and not rolled back on an error; the prefix decoder takes a snapshot for
// that reason.
int parse_slice_header(hevc_slice_header_t* sh, hevc_ps_context* ctx, bit_reader* br) {
  if (!sh || !ctx || !br) return ZV_EINVAL;
  uint32_t t = sh->nal_unit_type;
  uint8_t first = static_cast<uint8_t>(bit_read_bit(br));
  // BLA and IDR pictures open a new sequence. INT_MAX marks the leading-picture bound as not yet
  // set, for hevc_decode_slice_header to fill in once the POC is known.
  if (first && t >= 16 && t <= 20) {
    sh->seq_counter = static_cast<uint16_t>((sh->seq_counter + 1) % 256);
    sh->rasl_bound = INT_MAX;
  }
  uint8_t no_output = 0;
  if (is_irap(t)) no_output = static_cast<uint8_t>(bit_read_bit(br));
  uint32_t pps_id = hevc_slice_read_ue(br);
  hevc_pps_t* pps = hevc_ps_get_pps(ctx, pps_id);
  if (!pps) {
    ZV_LOGE("PPS id out of range %d", static_cast<int>(pps_id));
    return ZV_EDATA;
  }
  // Compared by pointer, so a PPS object replaced under the same id in mid-picture is refused too.
  if (!first && pps != ctx->current_pps) {
    ZV_LOGE("PPS changed between slices");
    return ZV_EDATA;
  }
  ctx->current_pps = pps;
  hevc_sps_t* sps = hevc_ps_get_sps(ctx, pps->pps_seq_parameter_set_id);
  if (!sps) {
    ZV_LOGE("no sps found %d", static_cast<int>(pps->pps_seq_parameter_set_id));
    return ZV_EDATA;
  }
  if (sps != ctx->current_sps) {
    const hevc_sps_t* last = ctx->current_sps;
    // When a random access picture other than CRA (type 21) brings a new picture size or buffer
    // depth, the coded flag is overridden with 0.
    if (last && is_irap(t) && t != 21) {
      if (sps->cropped_width != last->cropped_width || sps->cropped_height != last->cropped_height ||
          sps->sub_layer[sps->sps_max_sub_layers_minus1].max_dec_pic_buffering !=
              last->sub_layer[last->sps_max_sub_layers_minus1].max_dec_pic_buffering)
        no_output = 0;
    }
    ctx->current_sps = sps;
    ctx->current_vps = ctx->vps[sps->sps_video_parameter_set_id];
    sh->seq_counter = static_cast<uint16_t>((sh->seq_counter + 1) % 256);
    sh->rasl_bound = INT_MAX;
  }
  uint8_t dependent = 0;
  uint32_t address = 0;
  if (!first) {
    if (pps->dependent_slice_segments_enabled_flag) dependent = static_cast<uint8_t>(bit_read_bit(br));
    // A count of 510 blocks gives 9 address bits, which can also express 510 and 511; the check
    // below rejects those.
    int bits = ceil_log2(sps->ctb_count);
    address = bits ? hevc_slice_read_bits(br, bits) : 0;
    if (address >= sps->ctb_count) {
      ZV_LOGE("Invalid slice segment address %u", address);
      return ZV_EDATA;
    }
  }
  // A dependent segment inherits everything its independent segment coded.
  if (!dependent) std::memset(sh, 0, kFirstPartSize);
  // These values were held in locals until now because the clearing above would have erased them.
  sh->first_slice_segment_in_pic_flag = first;
  sh->no_output_of_prior_pics_flag = no_output;
  sh->slice_pic_parameter_set_id = pps_id;
  sh->dependent_slice_segment_flag = dependent;
  sh->slice_segment_address = address;
  if (first) {
    sh->slice_addr = 0;
    sh->slice_idx = 0;
    sh->independent_seen = 0;
  } else if (!dependent) {
    // A dependent segment changes neither field, so both keep describing the independent segment
    // it belongs to.
    sh->slice_addr = address;
    sh->slice_idx++;
  }
  if (!dependent) {
    int r = parse_independent(sh, ctx, pps, sps, br);
    if (r < 0) return r;
  } else if (!sh->independent_seen) {
    ZV_LOGE("Independent slice segment missing");
    return ZV_EDATA;
  }
  return parse_tail(sh, pps, sps, br);
}

// Reads explicit prediction weights for one list (P) or two (B). Within a list all luma flags come
// first, then all chroma flags, then the values, so the flags are buffered before any weight is
// read. num_ref_idx must already be final.
int pred_weight_table(hevc_slice_header_t* sh, const hevc_sps_t* sps, bit_reader* br) {
  uint32_t luma_denom = hevc_slice_read_ue(br);
  if (luma_denom > 7) {
    ZV_LOGE("luma_log2_weight_denom %d is invalid", static_cast<int>(luma_denom));
    return ZV_EDATA;
  }
  sh->luma_log2_weight_denom = static_cast<uint8_t>(luma_denom);
  bool chroma = sps->chroma_format_idc != 0;
  if (chroma) {
    // The chroma denominator is coded as a difference from luma; adding in 64 bits keeps an
    // extreme difference from overflowing before the check.
    int64_t c = int64_t{luma_denom} + bit_read_se(br);
    if (c < 0 || c > 7) {
      ZV_LOGE("chroma_log2_weight_denom %lld is invalid", static_cast<long long>(c));
      return ZV_EDATA;
    }
    sh->chroma_log2_weight_denom = static_cast<uint8_t>(c);
  }
  int lists = sh->slice_type == kSliceB ? 2 : 1;
  for (int l = 0; l < lists; ++l) {
    int16_t* lw = l == 0 ? sh->luma_weight_l0 : sh->luma_weight_l1;
    int16_t* lo = l == 0 ? sh->luma_offset_l0 : sh->luma_offset_l1;
    int16_t(*cw)[2] = l == 0 ? sh->chroma_weight_l0 : sh->chroma_weight_l1;
    int16_t(*co)[2] = l == 0 ? sh->chroma_offset_l0 : sh->chroma_offset_l1;
    uint32_t n = sh->num_ref_idx[l];
    // Zeroed so that monochrome streams, which code no chroma flags, take the default branch
    // below.
    uint8_t luma_flag[16] = {0}, chroma_flag[16] = {0};
    for (uint32_t i = 0; i < n; ++i) luma_flag[i] = static_cast<uint8_t>(bit_read_bit(br));
    if (chroma)
      for (uint32_t i = 0; i < n; ++i) chroma_flag[i] = static_cast<uint8_t>(bit_read_bit(br));
    int32_t cden = sh->chroma_log2_weight_denom;
    for (uint32_t i = 0; i < n; ++i) {
      // One shifted by the denominator is a weight of 1.0: a denominator of 6 gives 64.
      lw[i] = static_cast<int16_t>(1 << luma_denom);
      lo[i] = 0;
      if (luma_flag[i]) {
        lw[i] = static_cast<int16_t>((int64_t{1} << luma_denom) + bit_read_se(br));
        lo[i] = static_cast<int16_t>(bit_read_se(br));
      }
      for (int j = 0; j < 2; ++j) {
        cw[i][j] = static_cast<int16_t>(1 << cden);
        co[i][j] = 0;
        if (!chroma_flag[i]) continue;
        int32_t dw = bit_read_se(br), doff = bit_read_se(br);
        // These bounds keep the weight between -127 and 255, which fits int16_t, and the offset
        // arithmetic well inside 32 bits.
        if (dw < -128 || dw > 127 || doff < -(1 << 17) || doff > (1 << 17)) return ZV_EDATA;
        int32_t w = (1 << cden) + dw;
        // The offset is coded against a prediction that keeps mid-grey 128 in place. With cden 6
        // and dw 10, w is 74 and the shifted product is 148; a doff of 30 yields 30 - 148 + 128 =
        // 10.
        int32_t o = doff - ((128 * w) >> cden) + 128;
        if (o < -128) o = -128;
        if (o > 127) o = 127;
        cw[i][j] = static_cast<int16_t>(w);
        co[i][j] = static_cast<int16_t>(o);
      }
    }
  }
  return ZV_OK;
}

// Adds the leading-picture decision to the parsed header, once per picture on its first segment.
// If decoding starts at a CRA with POC 32, the bound becomes 32 and a RASL picture at 28 is marked
// undecodable. A later CRA at 64 leaves the bound alone, so its RASL picture at 60 passes.
int hevc_decode_slice_header(hevc_slice_header_t* sh, hevc_ps_context* ctx, bit_reader* br) {
  int r = parse_slice_header(sh, ctx, br);
  if (r != 0 || !sh->first_slice_segment_in_pic_flag) return r;
  uint32_t t = sh->nal_unit_type;
  // INT_MAX means no random access picture has been seen since the sequence began. An IDR sets
  // INT_MIN so that later leading pictures are not held back by the bound.
  if (sh->rasl_bound == INT_MAX) {
    if (t == 21 || is_bla(t))
      sh->rasl_bound = sh->poc;
    else if (is_idr(t))
      sh->rasl_bound = INT_MIN;
  }
  if (t == 8 || t == 9) {
    if (sh->poc <= sh->rasl_bound)
      sh->decodable = 0;
    else if (t == 9)
      sh->rasl_bound = INT_MIN;
  }
  return ZV_OK;
}

// Frees only the header block; the set behind short_term_rps lies in the SPS or in the block
// itself.
int hevc_slice_header_free(hevc_slice_header_t* sh) {
  zv_free(sh);
  return ZV_OK;
}

namespace {

constexpr int64_t kSlicePrefixBytes = 256;
constexpr int64_t kNalHeaderBytes = 2;

// What a slice header parse changes besides the current segment: restored before a parse
// is run again over a longer prefix.
struct SliceSnapshot {
  // Covers temporal_id up to the end of the struct, the part that parse_slice_header does not
  // clear. The array size must stay in step with kFirstPartSize.
  uint8_t kept[sizeof(hevc_slice_header_t) - offsetof(hevc_slice_header_t, temporal_id)];
  hevc_vps_t* vps;
  hevc_sps_t* sps;
  hevc_pps_t* pps;
  void save(const hevc_slice_header_t* sh, const hevc_ps_context* ctx) {
    std::memcpy(kept, &sh->temporal_id, sizeof(kept));
    vps = ctx->current_vps;
    sps = ctx->current_sps;
    pps = ctx->current_pps;
  }
  void restore(hevc_slice_header_t* sh, hevc_ps_context* ctx) const {
    std::memcpy(&sh->temporal_id, kept, sizeof(kept));
    ctx->current_vps = vps;
    ctx->current_sps = sps;
    ctx->current_pps = pps;
  }
};

}  // namespace

// Avoids unescaping a whole slice just to read its header, by parsing a prefix and widening it
// when needed. no_rbsp stays 1 if the call fails before any payload was converted, and is 0 once
// rbsp holds data, even if the header is then rejected.
int hevc_decode_slice_header_prefix(hevc_slice_header_t* sh, hevc_ps_context* ctx,
                                    h2645_buffer* rbsp, const zv_nalu_entry* e, uint8_t* no_rbsp) {
  *no_rbsp = 1;
  const uint8_t* payload = e->start + e->start_code_length + kNalHeaderBytes;
  // The entry's size includes the start code and NAL header: 1000 bytes with a 4-byte start code
  // leave 994 of payload.
  const int64_t payload_size =
      static_cast<int64_t>(e->size) - static_cast<int64_t>(e->start_code_length) - kNalHeaderBytes;
  if (payload_size < 1) return ZV_EDATA;
  int64_t want = payload_size < kSlicePrefixBytes ? payload_size : kSlicePrefixBytes;
  SliceSnapshot snap;
  snap.save(sh, ctx);
  for (;;) {
    if (!h2645_buffer_reserve(rbsp, static_cast<uint64_t>(want))) return ZV_EDATA;
    int64_t src_len = want;
    int64_t dst_len = 0;
    avc_nal_to_rbsp(payload, &src_len, rbsp->data, &dst_len);
    rbsp->length = static_cast<uint64_t>(dst_len);
    if (dst_len < 1) return ZV_EDATA;
    *no_rbsp = 0;
    bit_reader br;
    bit_reader_init(&br, rbsp->data, static_cast<size_t>(dst_len));
    int r = hevc_decode_slice_header(sh, ctx, &br);
    // The result is final once the whole payload was offered, or when src_len comes back below
    // want.
    if (want >= payload_size || src_len < want) return r;
    // A header that ran into the end of the prefix grows it; one that failed inside it
    // (a count checked against the bits left, for one) gets the whole unit once.
    if (r == 0 && !bit_reader_at_end(&br)) return r;
    // Without this the second parse would advance seq_counter and slice_idx again, and would miss
    // an SPS change because current_sps already points to the new one.
    snap.restore(sh, ctx);
    // A successful parse that used up the prefix grows it fourfold: a 5000-byte payload is tried
    // at 256, 1024, 4096 and then 5000. A failed parse goes straight to the full size. Since want
    // rises on every pass up to payload_size, the loop ends.
    want = r == 0 && want * 4 < payload_size ? want * 4 : payload_size;
  }
}
