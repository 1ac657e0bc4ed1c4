/*
 * Parses picture parameter sets into the store, and holds the lookups and the teardown for both
 * kinds of set. avc_decode_nal_pps reads the id, compares the bytes with the stored record, and
 * only for a changed set fills a new record through decode_pps_body. The SPS that a PPS names must
 * be stored first, because its size, profile, chroma format and bit depth steer the PPS parse. The
 * old record is replaced only after the whole parse has succeeded.
 */
#include <cstring>

#include "base/zv_alloc.h"
#include "base/zv_errors.h"
#include "base/zv_log.h"
#include "bitstream/h264_ps.h"
#include "bitstream/h264_ps_internal.h"

using namespace h264_ps_internal;

namespace {

// Smallest n with 2^n >= v: 5 gives 3, 1 gives 0. The 64-bit shift lets n reach 32 for values
// above 2^31.
uint32_t ceil_log2(uint32_t v) {
  uint32_t n = 0;
  while ((uint64_t{1} << n) < v) ++n;
  return n;
}

// Expects the reader just past the PPS id and a zeroed record. On failure the record stays half
// filled, possibly with slice_group_id allocated, and the caller frees it.
int decode_pps_body(bit_reader* br, avc_ps_context* ps, pps_t* pps) {
  pps->seq_parameter_set_id = bit_read_ue(br);
  // The id is checked before it indexes the store; out of range and not stored end in the same
  // rejection.
  const sps_t* sps =
      pps->seq_parameter_set_id < H264_MAX_SPS_COUNT ? ps->sps[pps->seq_parameter_set_id] : nullptr;
  if (!sps) {
    ZV_LOGE("sps_id %u out of range", pps->seq_parameter_set_id);
    return ZV_EDATA;
  }
  if (sps->bit_depth_luma == 11 || sps->bit_depth_luma == 13) {
    ZV_LOGW("Unimplemented luma bit depth=%d", static_cast<int>(sps->bit_depth_luma));
    return ZV_EDATA;
  }
  pps->entropy_coding_mode_flag = u(br, 1);
  pps->bottom_field_pic_order_in_frame_present_flag = u(br, 1);
  pps->num_slice_groups_minus1 = bit_read_ue(br);
  // Widened before multiplying so the product cannot wrap. A 1920x1088 progressive picture has 120
  // x 68 = 8160 map units.
  const uint64_t map_units =
      uint64_t{sps->mb_width} * (uint64_t{sps->pic_height_in_map_units_minus1} + 1);
  if (pps->num_slice_groups_minus1 > 0) {
    pps->slice_group_map_type = bit_read_ue(br);
    // Only logged: the fields are still read, since everything after them depends on the bit
    // position.
    ZV_LOGE("FMO not supported");
    // Keeps the per-group arrays of 8 in range; the type 0 loop below runs up to
    // num_slice_groups_minus1 inclusive.
    if (pps->num_slice_groups_minus1 >= H264_MAX_SLICE_GROUPS) {
      ZV_LOGE("num_slice_groups %u out of range", pps->num_slice_groups_minus1 + 1);
      return ZV_EDATA;
    }
    switch (pps->slice_group_map_type) {
      case 0:
        for (uint32_t i = 0; i <= pps->num_slice_groups_minus1; ++i)
          pps->run_length_minus1[i] = bit_read_ue(br);
        break;
      case 2:
        // One rectangle fewer than there are groups: the last group is the background that takes
        // what is left.
        for (uint32_t i = 0; i < pps->num_slice_groups_minus1; ++i) {
          pps->top_left[i] = bit_read_ue(br);
          pps->bottom_right[i] = bit_read_ue(br);
        }
        break;
      case 3:
      case 4:
      case 5:
        pps->slice_group_change_direction_flag = u(br, 1);
        pps->slice_group_change_rate_minus1 = bit_read_ue(br);
        // The slice header divides the picture size by this rate.
        if (pps->slice_group_change_rate_minus1 >= map_units) {
          ZV_LOGE("slice_group_change_rate %u out of range",
                  pps->slice_group_change_rate_minus1 + 1);
          return ZV_EDATA;
        }
        break;
      case 6: {
        pps->pic_size_in_map_units_minus1 = bit_read_ue(br);
        // One id per map unit of the referenced SPS: the array is sized from the picture,
        // never from the stream's count alone.
        if (uint64_t{pps->pic_size_in_map_units_minus1} + 1 != map_units) {
          ZV_LOGE("pic_size_in_map_units %llu differs from the sps (%llu)",
                  static_cast<unsigned long long>(pps->pic_size_in_map_units_minus1) + 1,
                  static_cast<unsigned long long>(map_units));
          return ZV_EDATA;
        }
        // Three groups need 2 bits per id, eight need 3.
        pps->slice_group_id_bits = ceil_log2(pps->num_slice_groups_minus1 + 1);
        const uint64_t n = map_units + 1;
        pps->slice_group_id = static_cast<int32_t*>(zv_malloc(static_cast<size_t>(n) * 4));
        if (!pps->slice_group_id) return ZV_ENOMEM;
        for (uint64_t i = 0; i < map_units; ++i)
          pps->slice_group_id[i] = static_cast<int32_t>(u(br, pps->slice_group_id_bits));
        // The extra entry ends the list with a value no id can take, as ids are unsigned and at
        // most 3 bits wide.
        pps->slice_group_id[map_units] = -1;
        break;
      }
      default: break;
    }
  }
  pps->num_ref_idx_l0_default_active_minus1 = bit_read_ue(br);
  pps->num_ref_idx_l1_default_active_minus1 = bit_read_ue(br);
  if (pps->num_ref_idx_l0_default_active_minus1 > 31 ||
      pps->num_ref_idx_l1_default_active_minus1 > 31) {
    ZV_LOGE("reference overflow (pps)");
    return ZV_EDATA;
  }
  pps->weighted_pred_flag = u(br, 1);
  pps->weighted_bipred_idc = u(br, 2);
  pps->pic_init_qp_minus26 = bit_read_se(br);
  pps->pic_init_qs_minus26 = bit_read_se(br);
  pps->chroma_qp_index_offset = bit_read_se(br);
  if (pps->chroma_qp_index_offset < -12 || pps->chroma_qp_index_offset > 12) return ZV_EDATA;
  pps->deblocking_filter_control_present_flag = u(br, 1);
  pps->constrained_intra_pred_flag = u(br, 1);
  pps->redundant_pic_cnt_present_flag = u(br, 1);

  // Mask 7 selects constraint_set0 to constraint_set2. With profile 66 and only constraint_set1
  // set, flags & 7 is 2, so the optional tail is not read even if bits remain.
  const bool constrained_profile =
      (sps->profile_idc == 66 || sps->profile_idc == 77 || sps->profile_idc == 88) &&
      (sps->constraint_set_flags & 7);
  if (!bit_reader_at_end(br) && more_rbsp_data(br) && !constrained_profile) {
    pps->more_data = 1;
    pps->transform_8x8_mode_flag = u(br, 1);
    pps->pic_scaling_matrix_present_flag = u(br, 1);
    if (pps->pic_scaling_matrix_present_flag) {
      // Six 4x4 lists, then 8x8 lists only with the 8x8 transform: two, or six for 4:4:4. The
      // count is thus 6, 8 or 12.
      int count = 6 + (pps->transform_8x8_mode_flag ? (sps->chroma_format_idc == 3 ? 6 : 2) : 0);
      pps->scaling_list_count = static_cast<uint32_t>(count);
      read_scaling_matrices(br, count, pps->pic_scaling_list_present_flag, pps->scaling_list_4x4,
                            pps->use_default_scaling_matrix_4x4_flag, pps->scaling_list_8x8,
                            pps->use_default_scaling_matrix_8x8_flag);
    }
    pps->second_chroma_qp_index_offset = bit_read_se(br);
    if (pps->second_chroma_qp_index_offset < -12 || pps->second_chroma_qp_index_offset > 12)
      return ZV_EDATA;
  } else {
    // Without the tail both chroma planes share one offset, which makes chroma_qp_diff 0.
    pps->second_chroma_qp_index_offset = pps->chroma_qp_index_offset;
  }
  read_trailing_bits(br, &pps->trailing_bits_count, pps->trailing_bits);

  pps->slice_group_count = pps->num_slice_groups_minus1 + 1;
  pps->ref_count[0] = pps->num_ref_idx_l0_default_active_minus1 + 1;
  pps->ref_count[1] = pps->num_ref_idx_l1_default_active_minus1 + 1;
  // Wrapping arithmetic: the slice header rejects a QP out of range, whatever these hold.
  const uint32_t offset = 6 * sps->bit_depth_luma_minus8;
  pps->init_qp =
      static_cast<int32_t>(26u + static_cast<uint32_t>(pps->pic_init_qp_minus26) + offset);
  pps->init_qs =
      static_cast<int32_t>(26u + static_cast<uint32_t>(pps->pic_init_qs_minus26) + offset);
  pps->chroma_qp_diff = pps->second_chroma_qp_index_offset != pps->chroma_qp_index_offset;
  return ZV_OK;
}

}  // namespace

int avc_decode_nal_pps(avc_ps_context* ps, bit_reader* br) {
  if (!ps || !br || !br->start) return ZV_EINVAL;
  // The id is read ahead of the comparison because it picks the stored record to compare with.
  uint32_t id = bit_read_ue(br);
  if (id >= H264_MAX_PPS_COUNT) {
    ZV_LOGE("pps_id %u out of range", id);
    return ZV_EDATA;
  }
  uint32_t raw_length = raw_length_of(br);
  if (raw_length > H264_PS_RAW_MAX) {
    ZV_LOGD("Truncating likely oversized pps_t (%zd > %d)", static_cast<ptrdiff_t>(raw_length),
            H264_PS_RAW_MAX);
    // Only the kept copy is cut; the parse still reads the whole RBSP.
    raw_length = H264_PS_RAW_MAX;
  }
  const pps_t* old = ps->pps[id];
  if (old && old->raw_length == raw_length && std::memcmp(old->raw, br->start, raw_length) == 0) {
    ZV_LOGD("pps not changed");
    return ZV_OK;
  }
  // Zeroed, so fields the stream leaves out read as 0 and slice_group_id is null until it is
  // allocated.
  auto* pps = static_cast<pps_t*>(zv_mallocz(sizeof(pps_t)));
  if (!pps) return ZV_ENOMEM;
  std::memcpy(pps->raw, br->start, raw_length);
  pps->raw_length = raw_length;
  pps->pic_parameter_set_id = id;
  int r = decode_pps_body(br, ps, pps);
  if (r < 0) {
    free_pps(pps);
    return r == ZV_ENOMEM ? ZV_ENOMEM : ZV_EDATA;
  }
  // Cleared before the free so that current_pps does not point at a freed record.
  if (ps->current_pps == ps->pps[id]) ps->current_pps = nullptr;
  free_pps(ps->pps[id]);
  ps->pps[id] = pps;
  ps->current_pps = pps;
  return ZV_OK;
}

// The store keeps ownership: the pointer is good until a changed set with the same id replaces it
// or avc_ps_uninit runs. Null for an empty slot.
sps_t* avc_ps_get_sps(avc_ps_context* ps, uint32_t id) {
  return ps && id < H264_MAX_SPS_COUNT ? ps->sps[id] : nullptr;
}

pps_t* avc_ps_get_pps(avc_ps_context* ps, uint32_t id) {
  return ps && id < H264_MAX_PPS_COUNT ? ps->pps[id] : nullptr;
}

// Frees the records but not the store itself, and nulls every pointer, so the store is empty and
// can be filled again. A PPS goes through free_pps because it owns a second block; an SPS is one
// flat block.
void avc_ps_uninit(avc_ps_context* ps) {
  if (!ps) return;
  for (sps_t*& s : ps->sps) {
    zv_free(s);
    s = nullptr;
  }
  for (pps_t*& p : ps->pps) {
    free_pps(p);
    p = nullptr;
  }
  ps->current_sps = nullptr;
  ps->current_pps = nullptr;
}
