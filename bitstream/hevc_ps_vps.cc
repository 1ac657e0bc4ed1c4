// HEVC parameter-set store, VPS, profile-tier-level and HRD.
#include "bitstream/hevc_ps.h"

#include "bitstream/hevc_ps_internal.h"

using namespace hevc_ps_detail;

// Parses the HEVC video parameter set into records kept in an hevc_ps_context, and holds the
// lookup and teardown for the VPS, SPS and PPS slots. hevc_decode_nal_vps compares the raw payload
// with the stored record, parses a changed one into a fresh record and installs it only once the
// parse succeeds. The profile-tier-level and HRD readers advance the caller's bit reader through
// syntax whose field order is fixed, so a read added, dropped or moved shifts the meaning of all
// later fields.
uint32_t hevc_read_ue(bit_reader* br) { return bit_read_ue(br); }

// A null context, an id past the table or an empty slot gives nullptr, so callers need one check.
// The record still belongs to the context, and hevc_ps_uninit frees it.
hevc_sps_t* hevc_ps_get_sps(hevc_ps_context* ctx, uint32_t id) {
  return ctx && id < HEVC_MAX_SPS ? ctx->sps[id] : nullptr;
}

hevc_pps_t* hevc_ps_get_pps(hevc_ps_context* ctx, uint32_t id) {
  return ctx && id < HEVC_MAX_PPS ? ctx->pps[id] : nullptr;
}

// Frees the records but not the context itself. Each loop variable is a reference to the slot
// pointer, so the slot itself is nulled and a second call finds nothing left to free.
void hevc_ps_uninit(hevc_ps_context* ctx) {
  if (!ctx) return;
  for (auto*& v : ctx->vps) {
    zv_free(v);
    v = nullptr;
  }
  for (auto*& s : ctx->sps) {
    zv_free(s);
    s = nullptr;
  }
  for (auto*& p : ctx->pps) {
    zv_free(p);
    p = nullptr;
  }
  // These pointers are only cleared, not freed: they refer to records owned by the tables, and
  // would dangle once the loops above have run.
  ctx->current_vps = nullptr;
  ctx->current_sps = nullptr;
  ctx->current_pps = nullptr;
}

// ---------------------------------------------------------------------------------------
// profile_tier_level()

static const char* profile_line(uint8_t idc, uint32_t* level) {
  *level = ZV_LOG_DEBUG;
  // Profiles 1 to 4 keep the debug level set above; 9 and unlisted values raise it to warning. A
  // nullptr result tells the caller to print the number instead.
  switch (idc) {
    case 1: return "Main profile bitstream";
    case 2: return "Main 10 profile bitstream";
    case 3: return "Main Still Picture profile bitstream";
    case 4: return "Range Extension profile bitstream";
    case 9: *level = ZV_LOG_WARNING; return "Scc profile bitstream";
    default: *level = ZV_LOG_WARNING; return nullptr;
  }
}

// Reads the 88 bits shared by general and sub-layer entries: 2+1+5 for the header, 32
// compatibility flags, 4 source flags and 44 skipped bits. The length check up front covers all of
// them. level_idc is not part of this block and is read by parse_ptl.
int decode_profile_tier_level(bit_reader* br, hevc_ptl_entry_t* e) {
  if (!br || !e || bit_reader_bits_available(br) < 88) return ZV_EFAIL;
  e->profile_space = static_cast<uint8_t>(rd(br, 2));
  e->tier_flag = static_cast<uint8_t>(rd1(br));
  e->profile_idc = static_cast<uint8_t>(rd(br, 5));
  uint32_t level = 0;
  const char* line = profile_line(e->profile_idc, &level);
  if (line)
    zv_log_write(__FILE__, __LINE__, __func__, level, 0, "%s", line);
  else
    zv_log_write(__FILE__, __LINE__, __func__, level, 0, "Unknown HEVC profile %d", e->profile_idc);
  for (int j = 0; j < 32; ++j) {
    e->profile_compatibility_flag[j] = static_cast<uint8_t>(rd1(br));
    // With profile_idc 0, the lowest compatibility flag set from index 1 up supplies the profile.
    // If flags 2 and 3 are set, j = 2 stores 2, and the nonzero value then stops flag 3 from
    // replacing it.
    if (e->profile_idc == 0 && j >= 1 && e->profile_compatibility_flag[j])
      e->profile_idc = static_cast<uint8_t>(j);
  }
  e->progressive_source_flag = static_cast<uint8_t>(rd1(br));
  e->interlaced_source_flag = static_cast<uint8_t>(rd1(br));
  e->non_packed_constraint_flag = static_cast<uint8_t>(rd1(br));
  e->frame_only_constraint_flag = static_cast<uint8_t>(rd1(br));
  bit_skip_bits(br, 44);
  return ZV_OK;
}

// The general entry and its level come first, then the presence flags of all sub-layers, and only
// then the sub-layer data. Hence two loops: the second depends on flags the first has stored.
// max_sub_layers counts the highest layer too, which the general entry describes, so one fewer is
// read.
int parse_ptl(bit_reader* br, hevc_plt_t* ptl, int max_sub_layers) {
  if (decode_profile_tier_level(br, &ptl->general) < 0) {
    ZV_LOGE("hevc_plt_t information too short");
    return ZV_EFAIL;
  }
  // One sub-layer needs just the 8-bit level. With more, a fixed 16-bit block of flags and padding
  // follows, making 24.
  if (bit_reader_bits_available(br) < (max_sub_layers > 1 ? 24 : 8)) {
    ZV_LOGE("hevc_plt_t information too short");
    return ZV_EFAIL;
  }
  ptl->general.level_idc = static_cast<uint8_t>(rd(br, 8));
  int subs = max_sub_layers - 1;
  if (subs > HEVC_MAX_SUB_LAYERS) subs = HEVC_MAX_SUB_LAYERS;
  for (int i = 0; i < subs; ++i) {
    ptl->sub_layer_profile_present_flag[i] = static_cast<uint8_t>(rd1(br));
    ptl->sub_layer_level_present_flag[i] = static_cast<uint8_t>(rd1(br));
  }
  // Pads the flag pairs to 16 bits. For max_sub_layers = 3, two pairs take 4 bits and 2 * (9 - 3)
  // = 12 are skipped.
  if (max_sub_layers > 1) bit_skip_bits(br, 2 * (9 - max_sub_layers));
  for (int i = 0; i < subs; ++i) {
    if (ptl->sub_layer_profile_present_flag[i] &&
        decode_profile_tier_level(br, &ptl->sub_layer[i]) < 0) {
      ZV_LOGE("hevc_plt_t information for sublayer %i too short", i);
      return ZV_EFAIL;
    }
    if (ptl->sub_layer_level_present_flag[i]) {
      if (bit_reader_bits_available(br) < 8) {
        ZV_LOGE("Not enough data for sublayer %i level_idc", i);
        return ZV_EFAIL;
      }
      ptl->sub_layer[i].level_idc = static_cast<uint8_t>(rd(br, 8));
    }
  }
  return ZV_OK;
}

// ---------------------------------------------------------------------------------------
// hrd_parameters()

int hevc_decode_sublayer_hrd(hevc_hrd_t* hrd, bit_reader* br, int which, int sub_layer) {
  hevc_sublayer_hrd_t* s = which == 0 ? &hrd->nal[sub_layer] : &hrd->vcl[sub_layer];
  // The count is stored minus one, so at least one schedule is read. hevc_decode_hrd must have
  // range-checked and stored cpb_cnt_minus1 for this sub-layer first, since it bounds the array
  // writes here.
  for (uint32_t j = 0; j <= hrd->cpb_cnt_minus1[sub_layer]; ++j) {
    s->bit_rate_value_minus1[j] = hevc_read_ue(br);
    s->cpb_size_value_minus1[j] = hevc_read_ue(br);
    if (hrd->sub_pic_hrd_params_present_flag) {
      s->cpb_size_du_value_minus1[j] = hevc_read_ue(br);
      s->bit_rate_du_value_minus1[j] = hevc_read_ue(br);
    }
    s->cbr_flag[j] = static_cast<uint8_t>(rd1(br));
  }
  return ZV_OK;
}

int hevc_decode_hrd(bit_reader* br, hevc_hrd_t* hrd, int common_inf_present,
                    int max_sub_layers_minus1) {
  // When the common part is absent, the NAL, VCL and sub-picture flags already in the record are
  // used as they are. They decide below which schedules are read.
  if (common_inf_present) {
    hrd->nal_hrd_parameters_present_flag = static_cast<uint8_t>(rd1(br));
    hrd->vcl_hrd_parameters_present_flag = static_cast<uint8_t>(rd1(br));
    if (hrd->nal_hrd_parameters_present_flag || hrd->vcl_hrd_parameters_present_flag) {
      hrd->sub_pic_hrd_params_present_flag = static_cast<uint8_t>(rd1(br));
      if (hrd->sub_pic_hrd_params_present_flag) {
        hrd->tick_divisor_minus2 = static_cast<uint8_t>(rd(br, 8));
        hrd->du_cpb_removal_delay_increment_length_minus1 = static_cast<uint8_t>(rd(br, 5));
        hrd->sub_pic_cpb_params_in_pic_timing_sei_flag = static_cast<uint8_t>(rd1(br));
        hrd->dpb_output_delay_du_length_minus1 = static_cast<uint8_t>(rd(br, 5));
      }
      hrd->bit_rate_scale = static_cast<uint8_t>(rd(br, 4));
      hrd->cpb_size_scale = static_cast<uint8_t>(rd(br, 4));
      if (hrd->sub_pic_hrd_params_present_flag)
        hrd->cpb_size_du_scale = static_cast<uint8_t>(rd(br, 4));
      hrd->initial_cpb_removal_delay_length_minus1 = static_cast<uint8_t>(rd(br, 5));
      hrd->au_cpb_removal_delay_length_minus1 = static_cast<uint8_t>(rd(br, 5));
      hrd->dpb_output_delay_length_minus1 = static_cast<uint8_t>(rd(br, 5));
    } else {
      // With neither NAL nor VCL parameters, the lengths are not coded and take the standard's
      // inferred value of 23, meaning 24-bit delay fields.
      hrd->sub_pic_hrd_params_present_flag = 0;
      hrd->initial_cpb_removal_delay_length_minus1 = 23;
      hrd->au_cpb_removal_delay_length_minus1 = 23;
      hrd->dpb_output_delay_length_minus1 = 23;
    }
  }
  for (int i = 0; i <= max_sub_layers_minus1 && i < HEVC_MAX_SUB_LAYERS; ++i) {
    hrd->fixed_pic_rate_general_flag[i] = static_cast<uint8_t>(rd1(br));
    // A rate fixed in general is also fixed within the sequence, so the second flag is then
    // inferred as 1 and no bit is consumed.
    hrd->fixed_pic_rate_within_cvs_flag[i] =
        hrd->fixed_pic_rate_general_flag[i] ? 1 : static_cast<uint8_t>(rd1(br));
    hrd->low_delay_hrd_flag[i] = 0;
    if (hrd->fixed_pic_rate_within_cvs_flag[i])
      hrd->elemental_duration_in_tc_minus1[i] = static_cast<uint16_t>(hevc_read_ue(br));
    else
      hrd->low_delay_hrd_flag[i] = static_cast<uint8_t>(rd1(br));
    uint32_t cpb_cnt_minus1 = 0;
    // A low-delay sub-layer has no coded count, and the zero default gives it a single schedule.
    if (!hrd->low_delay_hrd_flag[i]) cpb_cnt_minus1 = hevc_read_ue(br);
    // The record holds 32 schedules per sub-layer, the standard's limit.
    if (cpb_cnt_minus1 >= HEVC_MAX_CPB_CNT) {
      ZV_LOGE("cpb_cnt_minus1 %u is invalid", cpb_cnt_minus1);
      return ZV_EDATA;
    }
    hrd->cpb_cnt_minus1[i] = static_cast<uint8_t>(cpb_cnt_minus1);
    if (hrd->nal_hrd_parameters_present_flag) hevc_decode_sublayer_hrd(hrd, br, 0, i);
    if (hrd->vcl_hrd_parameters_present_flag) hevc_decode_sublayer_hrd(hrd, br, 1, i);
  }
  return ZV_OK;
}

// ---------------------------------------------------------------------------------------
// video_parameter_set_rbsp()

static int parse_vps_body(hevc_vps_t* vps, bit_reader* br) {
  vps->vps_reserved_three_2bits = rd(br, 2);
  if (vps->vps_reserved_three_2bits != 3) {
    ZV_LOGE("vps_reserved_three_2bits is not three");
    return ZV_EDATA;
  }
  vps->vps_max_layers_minus1 = rd(br, 6);
  vps->vps_max_sub_layers_minus1 = rd(br, 3);
  vps->vps_max_layers = vps->vps_max_layers_minus1 + 1;
  vps->vps_max_sub_layers = vps->vps_max_sub_layers_minus1 + 1;
  // The 3-bit field can hold 7, which would mean 8 sub-layers. Only 1 to 7 pass.
  if (vps->vps_max_sub_layers >= 8) {
    ZV_LOGE("vps_max_sub_layers out of range %d", static_cast<int>(vps->vps_max_sub_layers));
    return ZV_EDATA;
  }
  vps->vps_temporal_id_nesting_flag = rd1(br);
  if (rd(br, 16) != 0xFFFF) {
    ZV_LOGE("vps_reserved_ffff_16bits is not 0xffff");
    return ZV_EDATA;
  }
  if (parse_ptl(br, &vps->ptl, static_cast<int>(vps->vps_max_sub_layers)) < 0) return ZV_EDATA;
  vps->vps_sub_layer_ordering_info_present_flag = rd1(br);
  // Without per-layer ordering info only one set of values is coded, and it goes into the highest
  // sub-layer's entry; the lower entries are not filled in here.
  for (uint32_t i = vps->vps_sub_layer_ordering_info_present_flag ? 0 : vps->vps_max_sub_layers - 1;
       i < vps->vps_max_sub_layers; ++i) {
    uint32_t dpb_minus1 = hevc_read_ue(br);
    uint32_t reorder = hevc_read_ue(br);
    uint32_t latency_plus1 = hevc_read_ue(br);
    // Unsigned: a wrapped minus1 is out of range, not a small buffer.
    if (dpb_minus1 >= 16) {
      ZV_LOGE("vps_max_dec_pic_buffering_minus1 out of range %d", static_cast<int>(dpb_minus1));
      return ZV_EDATA;
    }
    vps->vps_max_dec_pic_buffering[i] = dpb_minus1 + 1;
    vps->vps_num_reorder_pics[i] = reorder;
    // A coded 0 means no latency limit in HEVC; the unsigned subtraction turns it into 0xFFFFFFFF.
    vps->vps_max_latency_increase[i] = latency_plus1 - 1;
    // Reordering cannot hold more pictures than the buffer has beyond the current one. With
    // dpb_minus1 = 4, a reorder of 4 passes and 5 is rejected.
    if (reorder > dpb_minus1) {
      ZV_LOGW("vps_max_num_reorder_pics out of range %d", static_cast<int>(reorder));
      return ZV_EDATA;
    }
  }
  vps->vps_max_layer_id = rd(br, 6);
  uint32_t num_layer_sets_minus1 = hevc_read_ue(br);
  if (num_layer_sets_minus1 > 1023) {
    ZV_LOGE("too many layer_id_included_flags");
    return ZV_EDATA;
  }
  vps->vps_num_layer_sets = num_layer_sets_minus1 + 1;
  // Layer set 0 has no flags in the stream, hence the minus one. The bounds above cap the product
  // at 64 * 1023 = 65472 bits, and it is compared with what remains before the skip.
  int64_t flag_bits = int64_t{vps->vps_max_layer_id + 1} * (vps->vps_num_layer_sets - 1);
  if (flag_bits > bit_reader_bits_available(br)) {
    ZV_LOGE("too many layer_id_included_flags");
    return ZV_EDATA;
  }
  bit_skip_bits(br, flag_bits);
  vps->vps_timing_info_present_flag = rd1(br);
  if (vps->vps_timing_info_present_flag) {
    vps->vps_num_units_in_tick = rd(br, 32);
    vps->vps_time_scale = rd(br, 32);
    vps->vps_poc_proportional_to_timing_flag = rd1(br);
    if (vps->vps_poc_proportional_to_timing_flag)
      vps->vps_num_ticks_poc_diff_one = hevc_read_ue(br) + 1;
    vps->vps_num_hrd_parameters = hevc_read_ue(br);
    if (vps->vps_num_hrd_parameters > vps->vps_num_layer_sets) {
      ZV_LOGE("vps_num_hrd_parameters %d is invalid", static_cast<int>(vps->vps_num_hrd_parameters));
      return ZV_EDATA;
    }
    for (uint32_t i = 0; i < vps->vps_num_hrd_parameters; ++i) {
      hevc_read_ue(br);  // hrd_layer_set_idx
      // The first HRD must carry the common part, so no flag is coded for it; later ones say
      // whether they do.
      int cprms_present = i == 0 ? 1 : static_cast<int>(rd1(br));
      // All HRDs are decoded into the same record. One without a common part therefore inherits
      // that of its predecessor, and its per-sub-layer values overwrite the earlier ones.
      if (hevc_decode_hrd(br, &vps->hrd, cprms_present,
                          static_cast<int>(vps->vps_max_sub_layers_minus1)) < 0)
        return ZV_EDATA;
    }
  }
  rd1(br);  // vps_extension_flag; extension data is not read
  return ZV_OK;
}

// Returns ZV_OK for both a newly installed and an unchanged VPS; a failed allocation or parse
// leaves the stored one in place.
int hevc_decode_nal_vps(hevc_ps_context* ctx, bit_reader* br) {
  if (!ctx || !br) return ZV_EINVAL;
  uint64_t len = raw_length(br, "Truncating likely oversized VPS (%zd > %u)");
  // Copied before the id is read, so the raw bytes compared and stored start at the beginning of
  // the payload.
  bit_reader start = *br;
  uint32_t id = rd(br, 4);
  // The 4-bit id is at most 15. A repeated VPS returns here, so its record and pointers to it stay
  // valid.
  if (unchanged(ctx->vps[id], &start, len)) {
    ZV_LOGI("vps not changed");
    return ZV_OK;
  }
  hevc_vps_t* vps = new_record<hevc_vps_t>(&start, len);
  if (!vps) return ZV_ENOMEM;
  vps->vps_video_parameter_set_id = id;
  int r = parse_vps_body(vps, br);
  // The new record is not yet in the table, so it is freed here and the slot keeps its earlier
  // VPS.
  if (r < 0) {
    zv_free(vps);
    return r;
  }
  install(&ctx->vps[id], &ctx->current_vps, vps);
  return ZV_OK;
}
