// HEVC picture parameter set: pic_parameter_set_rbsp() checked against its SPS, the
// range extension and the scaling lists.
#include <cstring>
#include <initializer_list>

#include "bitstream/hevc_ps.h"
#include "bitstream/hevc_ps_internal.h"

using namespace hevc_ps_detail;

namespace {

// Parses a picture parameter set into a zeroed record and stores it under its id.
// hevc_decode_nal_pps reads the two ids, looks up the SPS and hands over to parse_pps_body, which
// follows the bitstream order and calls the tile, scaling-list and range-extension parsers where
// flags ask for them. The SPS must already be stored, because its CTB dimensions, bit depths,
// chroma format and profile bound or steer the parse. The helpers fill the same unfinished record
// and return a negative code on bad input; the record is then freed, so the context changes only
// after a complete parse.
constexpr uint8_t kDefaultIntra[64] = {
    16, 16, 16, 16, 17, 18, 21, 24, 16, 16, 16, 16, 17, 19, 22, 25, 16, 16, 17, 18, 20, 22,
    25, 29, 16, 16, 18, 21, 24, 27, 31, 36, 17, 17, 20, 24, 30, 35, 41, 47, 18, 19, 22, 27,
    35, 44, 54, 65, 21, 22, 25, 31, 41, 54, 70, 88, 24, 25, 29, 36, 47, 65, 88, 115};
// Like the intra table this is in raster order, the layout scaling_list_data produces through its
// scan, so defaults are copied in without reordering.
constexpr uint8_t kDefaultInter[64] = {
    16, 16, 16, 16, 17, 18, 20, 24, 16, 16, 16, 17, 18, 20, 24, 25, 16, 16, 17, 18, 20, 24,
    25, 28, 16, 17, 18, 20, 24, 25, 28, 33, 17, 18, 20, 24, 25, 28, 33, 41, 18, 20, 24, 25,
    28, 33, 41, 54, 20, 24, 25, 28, 33, 41, 54, 71, 24, 25, 28, 33, 41, 54, 71, 91};

// Up-right diagonal scan of an n x n block: position i -> raster index.
struct DiagScan {
  // Entries are x + y * n, at most 63 for the 8x8 block, so a byte each is enough.
  uint8_t s4[16];
  uint8_t s8[64];
  constexpr DiagScan() : s4(), s8() {
    fill(s4, 4);
    fill(s8, 8);
  }
  // Walks each diagonal from its lower left end to its upper right end. For n = 4 the output
  // starts 0, then 4, 1, then 8, 5, 2.
  static constexpr void fill(uint8_t* out, int n) {
    int i = 0, x = 0, y = 0;
    bool stop = false;
    while (!stop) {
      while (y >= 0) {
        // Past the middle of the block a diagonal starts below the last row and ends beyond the
        // last column. Those positions are stepped over without using up an output index.
        if (x < n && y < n) out[i++] = static_cast<uint8_t>(x + y * n);
        --y;
        ++x;
      }
      // x has stopped one past the row this diagonal began on, which is the starting row of the
      // next one.
      y = x;
      x = 0;
      if (i >= n * n) stop = true;
    }
  }
};
constexpr DiagScan kScan;

// For ids that fail before parse_pps_body runs. The record is not in the context yet, so freeing
// it leaves no stale pointer there.
int reject(hevc_pps_t* pps) {
  zv_free(pps);
  return ZV_EDATA;
}

}  // namespace

// Fills a complete set: flat 16 for size_id 0, the intra table for matrices 0 to 2 of the larger
// sizes and the inter table for 3 to 5. A null pointer is ignored.
void hevc_set_default_scaling_list(hevc_scaling_list_t* sl) {
  if (!sl) return;
  for (int m = 0; m < 6; ++m) {
    std::memset(sl->sl[0][m], 16, 16);
    // DC values exist only for size_id 2 and 3 and sit at index size_id - 2.
    sl->sl_dc[0][m] = 16;
    sl->sl_dc[1][m] = 16;
  }
  for (int size_id = 1; size_id < 4; ++size_id) {
    for (int m = 0; m < 6; ++m)
      std::memcpy(sl->sl[size_id][m], m < 3 ? kDefaultIntra : kDefaultInter, 64);
  }
}

// sl must already hold the defaults: a matrix predicted with delta 0 is skipped and so keeps them.
// On ZV_EDATA the matrices before the bad one are already replaced, so the caller has to discard
// the set.
int scaling_list_data(bit_reader* br, hevc_scaling_list_t* sl, const hevc_sps_t* sps) {
  for (int size_id = 0; size_id < 4; ++size_id) {
    // At size_id 3 only matrices 0 and 3 are coded.
    for (int m = 0; m < 6; m += size_id == 3 ? 3 : 1) {
      if (!rd1(br)) {
        uint32_t delta = hevc_read_ue(br);
        // At size_id 3 the delta counts coded matrices, not slots: at m = 3 a delta of 1 becomes 3
        // and copies matrix 0.
        if (size_id == 3) delta *= 3;
        if (delta == 0) continue;
        // A reference can only point back to a lower matrix of the same size, which this pass has
        // already settled. At m = 0 nothing but delta 0 is possible.
        if (delta > static_cast<uint32_t>(m)) {
          ZV_LOGE("Invalid delta in scaling list data: %d", static_cast<int>(delta));
          return ZV_EDATA;
        }
        int from = m - static_cast<int>(delta);
        std::memcpy(sl->sl[size_id][m], sl->sl[size_id][from], size_id ? 64 : 16);
        if (size_id > 1) sl->sl_dc[size_id - 2][m] = sl->sl_dc[size_id - 2][from];
        continue;
      }
      int coef_num = 1 << (4 + 2 * size_id);
      // The formula gives 16, 64, 256 and 1024. The two largest sizes still send 64 values, an 8x8
      // grid, with the DC value sent separately.
      if (coef_num > 64) coef_num = 64;
      uint8_t next = 8;
      if (size_id > 1) {
        // The DC value also seeds the prediction below: a coded 8 gives a DC of 16, and the first
        // coefficient is 16 plus its own delta.
        next = static_cast<uint8_t>(static_cast<uint32_t>(rdse(br)) + 8u);  // kept in 8 bits
        sl->sl_dc[size_id - 2][m] = next;
      }
      const uint8_t* scan = size_id == 0 ? kScan.s4 : kScan.s8;
      for (int i = 0; i < coef_num; ++i) {
        // A running sum modulo 256: from 8, a delta of -10 gives 254.
        next = static_cast<uint8_t>(next + static_cast<uint32_t>(rdse(br)));
        sl->sl[size_id][m][scan[i]] = next;
      }
    }
  }
  // 4:4:4 video needs 32x32 chroma matrices, but the stream has none. They come from the 16x16
  // ones, so this has to wait until the loop has finished those.
  if (sps->chroma_format_idc == 3) {
    for (int m : {1, 2, 4, 5}) {
      std::memcpy(sl->sl[3][m], sl->sl[2][m], 64);
      sl->sl_dc[1][m] = sl->sl_dc[0][m];
    }
  }
  return ZV_OK;
}

int pps_range_extensions(bit_reader* br, hevc_pps_t* pps, const hevc_sps_t* sps) {
  if (pps->transform_skip_enabled_flag)
    pps->log2_max_transform_skip_block_size = static_cast<uint8_t>(hevc_read_ue(br) + 2);
  pps->cross_component_prediction_enabled_flag = static_cast<uint8_t>(rd1(br));
  pps->chroma_qp_offset_list_enabled_flag = static_cast<uint8_t>(rd1(br));
  if (pps->chroma_qp_offset_list_enabled_flag) {
    pps->diff_cu_chroma_qp_offset_depth = static_cast<uint8_t>(hevc_read_ue(br));
    uint32_t len_minus1 = hevc_read_ue(br);
    if (len_minus1 > 5) {
      ZV_LOGE("chroma_qp_offset_list_len_minus1 shall be in the range [0, 5]");
      return ZV_EDATA;
    }
    pps->chroma_qp_offset_list_len_minus1 = static_cast<uint8_t>(len_minus1);
    // Reads len_minus1 + 1 pairs, at most 6, cb before cr.
    for (uint32_t i = 0; i <= len_minus1; ++i) {
      pps->cb_qp_offset_list[i] = static_cast<int8_t>(rdse(br));
      if (pps->cb_qp_offset_list[i]) ZV_LOGW("cb_qp_offset_list not tested yet");
      pps->cr_qp_offset_list[i] = static_cast<int8_t>(rdse(br));
      if (pps->cr_qp_offset_list[i]) ZV_LOGW("cr_qp_offset_list not tested yet");
    }
  }
  pps->log2_sao_offset_scale_luma = static_cast<uint8_t>(hevc_read_ue(br));
  pps->log2_sao_offset_scale_chroma = static_cast<uint8_t>(hevc_read_ue(br));
  // The largest scale is the bit depth minus 10, floored at 0: 8-bit video admits only 0, 12-bit
  // video up to 2.
  int max_luma = static_cast<int>(sps->bit_depth) - 10, max_chroma = static_cast<int>(sps->bit_depth_chroma) - 10;
  if (max_luma < 0) max_luma = 0;
  if (max_chroma < 0) max_chroma = 0;
  if (pps->log2_sao_offset_scale_luma > max_luma || pps->log2_sao_offset_scale_chroma > max_chroma)
    return ZV_EDATA;
  return ZV_OK;
}

// Called only when tiles_enabled_flag is set; otherwise the tile counts stay 0 from the zeroed
// record. Widths and heights are in CTBs.
static int parse_tiles(hevc_pps_t* pps, bit_reader* br, const hevc_sps_t* sps) {
  pps->num_tile_columns_minus1 = hevc_read_ue(br);
  if (pps->num_tile_columns_minus1 >= HEVC_MAX_TILE_COLUMNS) {
    ZV_LOGE("num_tile_columns_minus1 out of range %d", static_cast<int>(pps->num_tile_columns_minus1));
    return ZV_EDATA;
  }
  pps->num_tile_rows_minus1 = hevc_read_ue(br);
  if (pps->num_tile_rows_minus1 >= HEVC_MAX_TILE_ROWS) {
    ZV_LOGE("num_tile_rows_minus1 out of range %d", static_cast<int>(pps->num_tile_rows_minus1));
    return ZV_EDATA;
  }
  pps->num_tile_columns = pps->num_tile_columns_minus1 + 1;
  pps->num_tile_rows = pps->num_tile_rows_minus1 + 1;
  pps->uniform_spacing_flag = static_cast<uint8_t>(rd1(br));
  // Each size is the difference of two rounded-down boundaries, so the sizes add up to the picture
  // exactly. 10 CTBs in 3 columns have boundaries 0, 3, 6, 10 and widths 3, 3, 4.
  if (pps->uniform_spacing_flag) {
    for (uint32_t i = 0; i < pps->num_tile_columns; ++i)
      pps->column_width[i] = static_cast<uint16_t>((i + 1) * sps->ctb_width / pps->num_tile_columns -
                                                   i * sps->ctb_width / pps->num_tile_columns);
    for (uint32_t i = 0; i < pps->num_tile_rows; ++i)
      pps->row_height[i] = static_cast<uint16_t>((i + 1) * sps->ctb_height / pps->num_tile_rows -
                                                 i * sps->ctb_height / pps->num_tile_rows);
  } else {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < pps->num_tile_columns_minus1; ++i) {
      uint32_t v = hevc_read_ue(br);
      pps->column_width_minus1[i] = static_cast<uint16_t>(v);
      pps->column_width[i] = static_cast<uint16_t>(v + 1);
      sum += pps->column_width[i];
    }
    // The last column is not coded and takes the remainder, so the others must leave it at least
    // one CTB. With ctb_width 10 and coded values 2 and 3 the sum is 7 and the last column is 3
    // wide.
    if (sum >= sps->ctb_width) {
      ZV_LOGE("Invalid tile widths");
      return ZV_EDATA;
    }
    pps->column_width[pps->num_tile_columns_minus1] = static_cast<uint16_t>(sps->ctb_width - sum);
    sum = 0;
    for (uint32_t i = 0; i < pps->num_tile_rows_minus1; ++i) {
      uint32_t v = hevc_read_ue(br);
      pps->row_height_minus1[i] = static_cast<uint16_t>(v);
      pps->row_height[i] = static_cast<uint16_t>(v + 1);
      sum += pps->row_height[i];
    }
    if (sum >= sps->ctb_height) {
      ZV_LOGE("Invalid tile heights");
      return ZV_EDATA;
    }
    pps->row_height[pps->num_tile_rows_minus1] = static_cast<uint16_t>(sps->ctb_height - sum);
  }
  pps->loop_filter_across_tiles_enabled_flag = static_cast<uint8_t>(rd1(br));
  return ZV_OK;
}

// The reads follow the syntax order, so adding, moving or dropping one shifts each later field. On
// failure the record is left for the caller to free.
static int parse_pps_body(hevc_pps_t* pps, bit_reader* br, const hevc_sps_t* sps) {
  pps->dependent_slice_segments_enabled_flag = static_cast<uint8_t>(rd1(br));
  pps->output_flag_present_flag = static_cast<uint8_t>(rd1(br));
  pps->num_extra_slice_header_bits = rd(br, 3);
  pps->sign_data_hiding_enabled_flag = static_cast<uint8_t>(rd1(br));
  pps->cabac_init_present_flag = static_cast<uint8_t>(rd1(br));
  pps->num_ref_idx_l0_default_active = hevc_read_ue(br) + 1;
  pps->num_ref_idx_l1_default_active = hevc_read_ue(br) + 1;
  pps->init_qp_minus26 = rdse(br);
  pps->constrained_intra_pred_flag = static_cast<uint8_t>(rd1(br));
  pps->transform_skip_enabled_flag = static_cast<uint8_t>(rd1(br));
  pps->cu_qp_delta_enabled_flag = static_cast<uint8_t>(rd1(br));
  if (pps->cu_qp_delta_enabled_flag) {
    pps->diff_cu_qp_delta_depth = hevc_read_ue(br);
    // The depth may not go below the smallest coding block: with 64x64 CTBs and 8x8 blocks the
    // limit is 3.
    if (static_cast<int32_t>(pps->diff_cu_qp_delta_depth) < 0 ||
        pps->diff_cu_qp_delta_depth > sps->log2_diff_max_min_luma_coding_block_size) {
      ZV_LOGE("diff_cu_qp_delta_depth %d is invalid", static_cast<int>(pps->diff_cu_qp_delta_depth));
      return ZV_EDATA;
    }
  }
  pps->pps_cb_qp_offset = rdse(br);
  if (pps->pps_cb_qp_offset < -12 || pps->pps_cb_qp_offset > 12) {
    ZV_LOGE("pps_cb_qp_offset out of range %d", pps->pps_cb_qp_offset);
    return ZV_EDATA;
  }
  pps->pps_cr_qp_offset = rdse(br);
  if (pps->pps_cr_qp_offset < -12 || pps->pps_cr_qp_offset > 12) {
    ZV_LOGE("pps_cr_qp_offset out of range %d", pps->pps_cr_qp_offset);
    return ZV_EDATA;
  }
  pps->pps_slice_chroma_qp_offsets_present_flag = static_cast<uint8_t>(rd1(br));
  pps->weighted_pred_flag = static_cast<uint8_t>(rd1(br));
  pps->weighted_bipred_flag = static_cast<uint8_t>(rd1(br));
  pps->transquant_bypass_enabled_flag = static_cast<uint8_t>(rd1(br));
  pps->tiles_enabled_flag = static_cast<uint8_t>(rd1(br));
  pps->entropy_coding_sync_enabled_flag = static_cast<uint8_t>(rd1(br));
  if (pps->tiles_enabled_flag && parse_tiles(pps, br, sps) < 0) return ZV_EDATA;
  pps->pps_loop_filter_across_slices_enabled_flag = static_cast<uint8_t>(rd1(br));
  pps->deblocking_filter_control_present_flag = static_cast<uint8_t>(rd1(br));
  if (pps->deblocking_filter_control_present_flag) {
    pps->deblocking_filter_override_enabled_flag = static_cast<uint8_t>(rd1(br));
    pps->pps_deblocking_filter_disabled_flag = static_cast<uint8_t>(rd1(br));
    if (!pps->pps_deblocking_filter_disabled_flag) {
      int32_t beta = rdse(br);
      if (beta < -6 || beta > 6) {
        ZV_LOGE("pps_beta_offset_div2 out of range %d", beta);
        return ZV_EDATA;
      }
      int32_t tc = rdse(br);
      if (tc < -6 || tc > 6) {
        ZV_LOGE("pps_tc_offset_div2 out of range %d", tc);
        return ZV_EDATA;
      }
      // The stream codes half the offset, so -3 is stored as -6 and the stored range is -12 to 12.
      // Both stay 0 when the syntax is absent or the filter is disabled.
      pps->beta_offset = 2 * beta;
      pps->tc_offset = 2 * tc;
    }
  }
  pps->pps_scaling_list_data_present_flag = static_cast<uint8_t>(rd1(br));
  if (pps->pps_scaling_list_data_present_flag) {
    hevc_set_default_scaling_list(&pps->scaling_list);
    int r = scaling_list_data(br, &pps->scaling_list, sps);
    if (r < 0) return r;
  }
  pps->lists_modification_present_flag = static_cast<uint8_t>(rd1(br));
  uint32_t merge_minus2 = hevc_read_ue(br);
  // A stored SPS has log2_ctb_size from 4 to 6, so the subtraction cannot wrap. For 64x64 CTBs the
  // largest coded value is 4, a merge level of 6.
  if (merge_minus2 > sps->log2_ctb_size - 2) {
    ZV_LOGE("log2_parallel_merge_level_minus2 out of range %d", static_cast<int>(merge_minus2));
    return ZV_EDATA;
  }
  pps->log2_parallel_merge_level = merge_minus2 + 2;
  pps->slice_segment_header_extension_present_flag = static_cast<uint8_t>(rd1(br));
  if (rd1(br)) {  // pps_extension_present_flag
    uint32_t range = rd1(br);
    bit_skip_bits(br, 7);
    // With another profile the range fields keep the values set before the parse, and the
    // remaining bits are left unread.
    if (range && sps->ptl.general.profile_idc == 4) {
      int r = pps_range_extensions(br, pps, sps);
      if (r < 0) return r;
    }
  }
  return ZV_OK;
}

int hevc_decode_nal_pps(hevc_ps_context* ctx, bit_reader* br) {
  if (!ctx || !br) return ZV_EINVAL;
  uint64_t len = raw_length(br, "Truncating likely oversized PPS (%zd > %u)");
  // Comparison and raw copy must begin at the first payload byte, while br moves on as the ids are
  // read.
  bit_reader start = *br;
  uint32_t id = hevc_read_ue(br);
  if (id >= HEVC_MAX_PPS) {
    ZV_LOGE("PPS id out of range %d", static_cast<int>(id));
    return ZV_EDATA;
  }
  // An identical repeat allocates nothing and leaves current_pps as it was.
  if (unchanged(ctx->pps[id], &start, len)) {
    ZV_LOGI("pps not changed");
    return ZV_OK;
  }
  hevc_pps_t* pps = new_record<hevc_pps_t>(&start, len);
  if (!pps) return ZV_ENOMEM;
  pps->pps_pic_parameter_set_id = id;
  // These three have a nonzero value when their syntax is absent, which the zeroed record would
  // get wrong.
  pps->loop_filter_across_tiles_enabled_flag = 1;
  pps->uniform_spacing_flag = 1;
  pps->log2_max_transform_skip_block_size = 2;
  uint32_t sps_id = hevc_read_ue(br);
  if (sps_id >= HEVC_MAX_SPS) {
    ZV_LOGE("SPS id out of range %d", static_cast<int>(sps_id));
    return reject(pps);
  }
  const hevc_sps_t* sps = ctx->sps[sps_id];
  if (!sps) {
    ZV_LOGE("SPS %u does not exist", sps_id);
    return reject(pps);
  }
  pps->pps_seq_parameter_set_id = sps_id;
  int r = parse_pps_body(pps, br, sps);
  if (r < 0) {
    zv_free(pps);
    return r;
  }
  // Comes last so that a failed parse leaves the earlier PPS of this id usable. On success that
  // record is freed, so pointers to it must not be kept across this call.
  install(&ctx->pps[id], &ctx->current_pps, pps);
  return ZV_OK;
}
