// HEVC short-term reference picture sets: st_ref_pic_set() with prediction from another
// set, and the sorted delta POCs the rest of the system reads.
#include "bitstream/hevc_ps.h"

#include "bitstream/hevc_ps_internal.h"

using namespace hevc_ps_detail;

// Decodes one short-term reference picture set, coded either as distances or as an edit of an
// earlier set, and leaves both forms in one layout: negative delta POCs first, nearest picture
// first, then the others in rising order. hevc_decode_short_term_rps picks the form. The SPS
// parser calls it in index order with the set count already stored, since a predicted set reads
// the one before it. The arrays are not cleared, so only the first num_delta_pocs entries count.
static int decode_explicit(hevc_short_term_rps_t* rps, bit_reader* br) {
  uint32_t neg = hevc_read_ue(br);
  uint32_t pos = hevc_read_ue(br);
  // A set never holds more pictures than the largest decoded picture buffer (16).
  if (neg >= 16 || pos >= 16 || neg + pos > 16) {
    ZV_LOGE("Too many refs in a short term RPS");
    return ZV_EDATA;
  }
  rps->num_negative_pics = neg;
  rps->num_positive_pics = pos;
  rps->num_delta_pocs = neg + pos;
  if (rps->num_delta_pocs == 0) return ZV_OK;
  int32_t poc = 0;
  for (uint32_t i = 0; i < neg; ++i) {
    uint16_t v = static_cast<uint16_t>(hevc_read_ue(br));
    if (v > 32767) {
      ZV_LOGE("Invalid value of delta_poc %d", v + 1);
      return ZV_EDATA;
    }
    rps->delta_poc_s0_minus1[i] = v;
    // Each distance is coded from the previous picture, less one: values 0 and 2 give -1 and -4. A
    // positive value of 1 then lands at index 2 as 2.
    poc -= v + 1;
    rps->delta_poc[i] = poc;
    rps->used_by_curr_pic_s0_flag[i] = static_cast<uint8_t>(rd1(br));
    rps->used[i] = rps->used_by_curr_pic_s0_flag[i];
  }
  poc = 0;
  for (uint32_t i = 0; i < pos; ++i) {
    uint16_t v = static_cast<uint16_t>(hevc_read_ue(br));
    if (v > 32767) {
      ZV_LOGE("Invalid value of delta_poc %d", v + 1);
      return ZV_EDATA;
    }
    rps->delta_poc_s1_minus1[i] = v;
    poc += v + 1;
    rps->delta_poc[neg + i] = poc;
    rps->used_by_curr_pic_s1_flag[i] = static_cast<uint8_t>(rd1(br));
    rps->used[neg + i] = rps->used_by_curr_pic_s1_flag[i];
  }
  return ZV_OK;
}

static int decode_predicted(hevc_short_term_rps_t* rps, bit_reader* br, const hevc_sps_t* sps,
                            int is_slice_header) {
  const hevc_short_term_rps_t* ref;
  if (is_slice_header) {
    rps->delta_idx_minus1 = hevc_read_ue(br);
    // Unsigned and 64-bit: a wrapped delta_idx must not select a set outside the SPS's.
    uint64_t delta_idx = uint64_t{rps->delta_idx_minus1} + 1;
    if (delta_idx > sps->num_short_term_ref_pic_sets) {
      ZV_LOGE("Invalid value of delta_idx in slice header RPS %d > %d",
              static_cast<int>(delta_idx), static_cast<int>(sps->num_short_term_ref_pic_sets));
      return ZV_EDATA;
    }
    // Counts back from the end of the SPS's sets: with 4 sets, a delta_idx of 1 selects st_rps[3].
    ref = &sps->st_rps[sps->num_short_term_ref_pic_sets - delta_idx];
    rps->rps_idx_num_delta_pocs = ref->num_delta_pocs;
  } else {
    // Needs rps to be an element of st_rps after the first. The caller never reads the prediction
    // flag for st_rps[0], so this cannot step before the array.
    ref = rps - 1;
  }
  rps->delta_rps_sign = rd1(br);
  rps->abs_delta_rps_minus1 = hevc_read_ue(br);
  if (rps->abs_delta_rps_minus1 > 32767) {
    ZV_LOGE("Invalid value of abs_delta_rps %d", static_cast<int>(rps->abs_delta_rps_minus1 + 1));
    return ZV_EDATA;
  }
  int32_t delta_rps = (1 - 2 * static_cast<int32_t>(rps->delta_rps_sign)) *
                      static_cast<int32_t>(rps->abs_delta_rps_minus1 + 1);
  uint32_t k = 0, neg = 0;
  // Runs one step past the reference set's entries. The extra step stands for the picture that set
  // belonged to, whose distance is delta_rps alone.
  for (uint32_t j = 0; j <= ref->num_delta_pocs; ++j) {
    uint32_t used = rd1(br);
    uint32_t use_delta = used;
    // A clear first bit is followed by a second one that tells whether the picture stays in the
    // set unused or is dropped.
    if (!used) {
      rps->use_delta_flag[j] = rd1(br);
      use_delta = rps->use_delta_flag[j];
    }
    if (used || use_delta) {
      // Checked before writing, so a long reference set cannot run past the arrays.
      if (k + 1 >= 16) {
        ZV_LOGE("Invalid num_delta_pocs %d", static_cast<int>(k + 1));
        return ZV_EDATA;
      }
      int32_t d = delta_rps + (j < ref->num_delta_pocs ? ref->delta_poc[j] : 0);
      rps->delta_poc[k] = d;
      rps->used[k] = used;
      if (d < 0) ++neg;
      ++k;
    }
  }
  rps->num_delta_pocs = k;
  rps->num_negative_pics = neg;
  rps->num_positive_pics = k - neg;
  // Insertion sort into rising order, with used moving along. A reference of -1, -4, 2 shifted by
  // -1 with nothing dropped gives -2, -5, 1, -1, sorted to -5, -2, -1, 1.
  for (uint32_t i = 1; i < k; ++i) {
    int32_t d = rps->delta_poc[i];
    uint32_t u = rps->used[i];
    uint32_t j = i;
    while (j > 0 && rps->delta_poc[j - 1] > d) {
      rps->delta_poc[j] = rps->delta_poc[j - 1];
      rps->used[j] = rps->used[j - 1];
      --j;
    }
    rps->delta_poc[j] = d;
    rps->used[j] = u;
  }
  // Sorting put the farthest negative picture first; turning that part round gives -1, -2, -5, 1,
  // the order decode_explicit produces.
  if (neg >= 2) {
    for (uint32_t i = 0, j = neg - 1; i < j; ++i, --j) {
      int32_t d = rps->delta_poc[i];
      rps->delta_poc[i] = rps->delta_poc[j];
      rps->delta_poc[j] = d;
      uint32_t u = rps->used[i];
      rps->used[i] = rps->used[j];
      rps->used[j] = u;
    }
  }
  return ZV_OK;
}

int hevc_decode_short_term_rps(hevc_short_term_rps_t* rps, bit_reader* br, const hevc_sps_t* sps,
                               int is_slice_header) {
  if (!rps || !br || !sps) return ZV_EINVAL;
  rps->inter_ref_pic_set_prediction_flag = 0;
  // The flag is in the stream only when an earlier set exists, so reading it for the first set
  // would shift the bits that follow.
  if (rps != &sps->st_rps[0] && sps->num_short_term_ref_pic_sets != 0)
    rps->inter_ref_pic_set_prediction_flag = rd1(br);
  if (rps->inter_ref_pic_set_prediction_flag) return decode_predicted(rps, br, sps, is_slice_header);
  return decode_explicit(rps, br);
}
