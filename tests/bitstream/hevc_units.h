// Hand-made HEVC parameter sets and slice headers for tests, written with the library's
// bit writer. Each builder holds a small valid unit's fields; a test changes one field to
// make the case it needs.
#ifndef CARVO_TEST_HEVC_UNITS_H
#define CARVO_TEST_HEVC_UNITS_H

#include <cstdint>
#include <vector>

#include "bitstream/h2645_util.h"

namespace hevc_test {

using Bytes = std::vector<uint8_t>;

// Builds HEVC payloads bit by bit. Each unit builder's rbsp() makes a BitWriter, writes its fields
// in syntax order, closes with trailing() and returns bytes(); start code, NAL header and escaping
// are left to the caller. Ptl and StRps are fragments that write into a builder's BitWriter.
// Values go out unchecked, so a test can build invalid units. Nothing links the builders: when an
// Sps or Pps field changes what a slice header contains, the matching Slice field has to be set as
// well.
class BitWriter {
 public:
  BitWriter() : buf_(8192, 0) { bit_reader_init(&bw_, buf_.data(), buf_.size()); }
  void u(int n, uint64_t v) {
    // The library call takes a 32-bit value, so wider fields go out in two parts, high bits first:
    // u(44, 0) writes 12 bits and then 32.
    if (n > 32) {
      bit_write_bits(&bw_, n - 32, static_cast<uint32_t>(v >> 32));
      n = 32;
    }
    bit_write_bits(&bw_, n, static_cast<uint32_t>(v));
  }
  void ue(uint32_t v) { bit_write_ue(&bw_, v); }
  void se(int32_t v) { bit_write_se(&bw_, v); }
  // Writes the stop bit and then zeros up to the byte boundary. bits_left is 8 when the current
  // byte is untouched, so on an aligned position this adds a whole 0x80 byte.
  void trailing() {
    u(1, 1);
    while (bw_.bits_left != 8) u(1, 0);
  }
  void align_zero() {
    while (bw_.bits_left != 8) u(1, 0);
  }
  Bytes bytes() const {
    // A partly filled byte counts as one: after 12 bits cur has moved by 1 and bits_left is 4, so
    // n is 2.
    size_t n = static_cast<size_t>(bw_.cur - buf_.data()) + (bw_.bits_left != 8 ? 1 : 0);
    return Bytes(buf_.begin(), buf_.begin() + static_cast<long>(n));
  }

 private:
  Bytes buf_;
  // Points into buf_, which is why the fragments take the writer by reference.
  bit_reader bw_;
};

// The general part of profile_tier_level, 96 bits in all. Sub-layer flags are not included; Vps
// writes them itself.
struct Ptl {
  uint32_t profile_idc = 1;
  uint32_t compat = 1;  // index of the compatibility flag set (32 for none)
  uint32_t level_idc = 93;
  void write(BitWriter& w) const {
    w.u(2, 0);
    w.u(1, 0);
    w.u(5, profile_idc);
    // At most one flag is set, and a compat of 32 matches no index. The level default of 93 is 30
    // times 3.1.
    for (uint32_t j = 0; j < 32; ++j) w.u(1, j == compat ? 1 : 0);
    w.u(4, 0b1001);  // progressive, frame only
    w.u(44, 0);
    w.u(8, level_idc);
  }
};

struct Vps {
  uint32_t id = 0, reserved3 = 3, max_sub_layers_minus1 = 0, ffff = 0xFFFF;
  Ptl ptl;
  uint32_t dpb_minus1 = 4, reorder = 2;
  uint32_t max_layer_id = 0, num_layer_sets_minus1 = 0;
  bool timing = false;
  uint32_t num_hrd = 0;
  // Per HRD: common part present with both HRD kinds absent.
  Bytes rbsp() const {
    BitWriter w;
    w.u(4, id);
    w.u(2, reserved3);
    w.u(6, 0);
    w.u(3, max_sub_layers_minus1);
    w.u(1, 1);
    w.u(16, ffff);
    ptl.write(w);
    // sub-layer flags for max_sub_layers_minus1 > 0
    for (uint32_t i = 0; i < max_sub_layers_minus1 && i < 7; ++i) w.u(2, 0);
    // Pads the flags to eight sub-layer slots. With max_sub_layers_minus1 = 2 the loop writes 4
    // bits and this writes 12, 16 in total. The flags are zero, so no sub-layer profile data
    // follows.
    if (max_sub_layers_minus1 > 0 && max_sub_layers_minus1 < 8) w.u(2 * (8 - max_sub_layers_minus1), 0);
    w.u(1, 0);  // ordering info for the top layer only
    w.ue(dpb_minus1);
    w.ue(reorder);
    w.ue(0);
    w.u(6, max_layer_id);
    w.ue(num_layer_sets_minus1);
    // Layer set 0 is implied, so writing starts at 1. The cap lets a test declare a huge count
    // without writing that many sets.
    for (uint32_t i = 1; i <= num_layer_sets_minus1 && i < 4; ++i) w.u(max_layer_id + 1, 0);
    w.u(1, timing);
    if (timing) {
      w.u(32, 1);
      w.u(32, 30);
      w.u(1, 0);
      w.ue(num_hrd);
      for (uint32_t i = 0; i < num_hrd; ++i) {
        w.ue(0);
        // The first HRD has no such flag because its common part is always present.
        if (i > 0) w.u(1, 1);  // cprms_present_flag
        w.u(1, 0);             // nal hrd
        w.u(1, 0);             // vcl hrd
        for (uint32_t s = 0; s <= max_sub_layers_minus1; ++s) {
          w.u(1, 1);  // fixed_pic_rate_general_flag
          w.ue(i);    // elemental_duration_in_tc_minus1 marks which HRD this is
          w.ue(0);    // cpb_cnt_minus1
        }
      }
    }
    w.u(1, 0);
    w.trailing();
    return w.bytes();
  }
};

// One short-term reference picture set, used by both Sps and Slice. Entries are distances from the
// previous entry minus one, so neg_minus1 {0, 0} means -1 and -2.
struct StRps {
  std::vector<uint32_t> neg_minus1;  // delta_poc_s0_minus1
  std::vector<uint32_t> pos_minus1;
  uint32_t used = 1;
  // Predicted form (when predicted is true).
  bool predicted = false;
  uint32_t delta_idx_minus1 = 0, sign = 0, abs_minus1 = 0;
  std::vector<uint32_t> used_flags;  // used_by_curr_pic_flag per reference entry (+1)
  // UINT32_MAX writes the real list size; another value makes the declared count differ from the
  // entries that follow.
  uint32_t neg_count_override = UINT32_MAX, pos_count_override = UINT32_MAX;
  void write(BitWriter& w, bool first, bool slice) const {
    // The first set of an SPS has nothing to predict from and carries no flag, so predicted must
    // stay false there.
    if (!first) w.u(1, predicted);
    if (predicted) {
      // Only a slice header names its reference set; inside an SPS the preceding set is used.
      if (slice) w.ue(delta_idx_minus1);
      w.u(1, sign);
      w.ue(abs_minus1);
      for (uint32_t f : used_flags) {
        w.u(1, f);
        // A zero use_delta_flag drops the entry altogether, instead of keeping it as unused by the
        // current picture.
        if (!f) w.u(1, 0);
      }
      return;
    }
    w.ue(neg_count_override != UINT32_MAX ? neg_count_override : static_cast<uint32_t>(neg_minus1.size()));
    w.ue(pos_count_override != UINT32_MAX ? pos_count_override : static_cast<uint32_t>(pos_minus1.size()));
    for (uint32_t v : neg_minus1) {
      w.ue(v);
      w.u(1, used);
    }
    for (uint32_t v : pos_minus1) {
      w.ue(v);
      w.u(1, used);
    }
  }
};

// The defaults give a 64x64 8-bit 4:2:0 picture with 8x8 minimum coding blocks and 16x16 CTBs
// (diff_cb = 1).
struct Sps {
  uint32_t vps_id = 0, max_sub_layers_minus1 = 0;
  Ptl ptl;
  uint32_t id = 0, chroma = 1, separate_planes = 0;
  uint32_t width = 64, height = 64;
  bool conf = false;
  uint32_t conf_l = 0, conf_r = 0, conf_t = 0, conf_b = 0;
  uint32_t bd_luma_minus8 = 0, bd_chroma_minus8 = 0;
  // Gives 8-bit POC values. Slice writes its POC fields with a fixed 8 bits, so changing this
  // breaks the match between the two.
  uint32_t poc_minus4 = 4;
  uint32_t dpb_minus1 = 4, reorder = 0;
  uint32_t min_cb_minus3 = 0, diff_cb = 1, min_tb_minus2 = 0, diff_tb = 2;
  uint32_t depth_inter = 0, depth_intra = 0;
  bool pcm = false;
  uint32_t pcm_luma_minus1 = 7, pcm_chroma_minus1 = 7;
  bool sao = true;
  uint32_t num_st_rps_override = UINT32_MAX;
  std::vector<StRps> st_rps = {StRps{{0, 0}, {}}};  // one set: -1, -2
  bool long_term = false;
  uint32_t num_lt = 0;
  bool tmvp = false;
  bool vui = false;
  bool colour = false;
  uint32_t primaries = 1, transfer = 1, matrix = 1, full_range = 0;
  bool timing = false;
  uint32_t units = 1, scale = 60;
  bool def_disp = false;
  bool alt_timing = false;  // timing written where the display window flag belongs
  uint32_t dd_l = 0, dd_r = 0, dd_t = 0, dd_b = 0;
  bool ext = false;
  uint32_t ext_4bits = 0;
  Bytes rbsp() const {
    BitWriter w;
    w.u(4, vps_id);
    w.u(3, max_sub_layers_minus1);
    w.u(1, 1);
    ptl.write(w);
    w.ue(id);
    w.ue(chroma);
    if (chroma == 3) w.u(1, separate_planes);
    w.ue(width);
    w.ue(height);
    w.u(1, conf);
    if (conf) {
      w.ue(conf_l);
      w.ue(conf_r);
      w.ue(conf_t);
      w.ue(conf_b);
    }
    w.ue(bd_luma_minus8);
    w.ue(bd_chroma_minus8);
    w.ue(poc_minus4);
    w.u(1, 1);
    // One set of ordering values is written, which suits the default of a single sub-layer.
    w.ue(dpb_minus1);
    w.ue(reorder);
    w.ue(0);
    w.ue(min_cb_minus3);
    w.ue(diff_cb);
    w.ue(min_tb_minus2);
    w.ue(diff_tb);
    w.ue(depth_inter);
    w.ue(depth_intra);
    w.u(1, 0);  // scaling lists
    w.u(1, 0);  // amp
    w.u(1, sao);
    w.u(1, pcm);
    if (pcm) {
      w.u(4, pcm_luma_minus1);
      w.u(4, pcm_chroma_minus1);
      w.ue(0);
      w.ue(0);
      w.u(1, 0);
    }
    w.ue(num_st_rps_override != UINT32_MAX ? num_st_rps_override : static_cast<uint32_t>(st_rps.size()));
    for (size_t i = 0; i < st_rps.size(); ++i) st_rps[i].write(w, i == 0, false);
    w.u(1, long_term);
    if (long_term) {
      w.ue(num_lt);
      for (uint32_t i = 0; i < num_lt && i < 32; ++i) {
        // These entries are as wide as the POC LSB: 4 + 4 = 8 bits by default.
        w.u(static_cast<int>(poc_minus4 + 4), i);
        w.u(1, 1);
      }
    }
    w.u(1, tmvp);
    w.u(1, 0);  // strong intra smoothing
    w.u(1, vui);
    if (vui) {
      w.u(1, 0);  // aspect ratio
      w.u(1, 0);  // overscan
      w.u(1, colour);
      if (colour) {
        w.u(3, 5);
        w.u(1, full_range);
        w.u(1, 1);
        w.u(8, primaries);
        w.u(8, transfer);
        w.u(8, matrix);
      }
      w.u(1, 0);  // chroma loc
      w.u(3, 0);  // neutral, field_seq, frame_field_info
      // With alt_timing the window flag is left out and the timing flag takes its bit. def_disp
      // has to stay false then, or the offsets would follow without their flag.
      if (!alt_timing) w.u(1, def_disp);
      if (def_disp) {
        w.ue(dd_l);
        w.ue(dd_r);
        w.ue(dd_t);
        w.ue(dd_b);
      }
      w.u(1, timing);
      if (timing) {
        w.u(32, units);
        w.u(32, scale);
        w.u(1, 0);
        w.u(1, 0);
      }
      w.u(1, 0);  // bitstream restriction
    }
    w.u(1, ext);
    if (ext) {
      w.u(4, 0);
      // The four named extension flags before this are zero, so a nonzero value here announces
      // only the generic data byte below.
      w.u(4, ext_4bits);
      if (ext_4bits) w.u(8, 0xA5);  // extension data
    }
    w.trailing();
    return w.bytes();
  }
};

// The defaults switch the optional tools off, so a slice using them needs no extra fields. Turning
// on tiles, wpp, dependent or ext_header adds fields that the slice must mirror.
struct Pps {
  uint32_t id = 0, sps_id = 0;
  uint32_t dependent = 0, output_flag = 0, extra_bits = 0, cabac_init_present = 0;
  uint32_t l0_minus1 = 0, l1_minus1 = 0;
  int32_t init_qp_minus26 = 0;
  bool cu_qp_delta = false;
  uint32_t cu_qp_depth = 0;
  int32_t cb = 0, cr = 0;
  bool weighted_pred = false, weighted_bipred = false;
  bool tiles = false, wpp = false;
  uint32_t tile_cols_minus1 = 0, tile_rows_minus1 = 0;
  bool uniform = true;
  std::vector<uint32_t> col_minus1, row_minus1;
  bool deblock_ctrl = false, deblock_override = false, deblock_disabled = false;
  int32_t beta = 0, tc = 0;
  bool scaling = false;
  uint32_t scaling_delta_size0_m1 = 0;  // scaling_list_pred_matrix_id_delta for sizeId 0 matrixId 1
  bool lists_mod = false;
  uint32_t merge_minus2 = 0;
  bool ext_header = false;
  bool ext = false, range_ext = false;
  uint32_t chroma_qp_list_len_minus1 = UINT32_MAX;  // UINT32_MAX: list disabled
  int32_t cb_list0 = 0;
  Bytes rbsp() const {
    BitWriter w;
    w.ue(id);
    w.ue(sps_id);
    w.u(1, dependent);
    w.u(1, output_flag);
    w.u(3, extra_bits);
    w.u(1, 0);
    w.u(1, cabac_init_present);
    w.ue(l0_minus1);
    w.ue(l1_minus1);
    w.se(init_qp_minus26);
    w.u(1, 0);
    w.u(1, 0);
    w.u(1, cu_qp_delta);
    if (cu_qp_delta) w.ue(cu_qp_depth);
    w.se(cb);
    w.se(cr);
    w.u(1, 0);
    w.u(1, weighted_pred);
    w.u(1, weighted_bipred);
    w.u(1, 0);
    w.u(1, tiles);
    w.u(1, wpp);
    if (tiles) {
      w.ue(tile_cols_minus1);
      w.ue(tile_rows_minus1);
      w.u(1, uniform);
      // Sizes are listed for all but the last column and row, which follow from the picture size.
      // The vectors should therefore hold tile_cols_minus1 and tile_rows_minus1 values.
      if (!uniform) {
        for (uint32_t v : col_minus1) w.ue(v);
        for (uint32_t v : row_minus1) w.ue(v);
      }
      w.u(1, 1);
    }
    w.u(1, 0);  // loop filter across slices
    w.u(1, deblock_ctrl);
    if (deblock_ctrl) {
      w.u(1, deblock_override);
      w.u(1, deblock_disabled);
      if (!deblock_disabled) {
        w.se(beta);
        w.se(tc);
      }
    }
    w.u(1, scaling);
    if (scaling) {
      for (int size_id = 0; size_id < 4; ++size_id)
        for (int m = 0; m < 6; m += size_id == 3 ? 3 : 1) {
          w.u(1, 0);
          w.ue(size_id == 0 && m == 1 ? scaling_delta_size0_m1 : 0);
        }
    }
    w.u(1, lists_mod);
    w.ue(merge_minus2);
    w.u(1, ext_header);
    w.u(1, ext);
    if (ext) {
      w.u(1, range_ext);
      w.u(7, 0);
      if (range_ext) {
        w.u(1, 0);  // cross component
        w.u(1, chroma_qp_list_len_minus1 != UINT32_MAX);
        if (chroma_qp_list_len_minus1 != UINT32_MAX) {
          w.ue(0);
          w.ue(chroma_qp_list_len_minus1);
          // Writes at most six pairs, the most a valid list can have, even when a larger length
          // was declared.
          for (uint32_t i = 0; i <= chroma_qp_list_len_minus1 && i < 6; ++i) {
            w.se(i == 0 ? cb_list0 : 0);
            w.se(0);
          }
        }
        w.ue(0);
        w.ue(0);
      }
    }
    w.trailing();
    return w.bytes();
  }
};

// A slice segment header for the Sps/Pps defaults above (SAO on, no temporal MVP).
struct Slice {
  uint32_t nal_type = 19;
  uint32_t first = 1;
  uint32_t pps_id = 0;
  bool dep_present = false;  // the PPS enables dependent slice segments
  uint32_t dependent = 0, address = 0, address_bits = 4;  // 64x64 in 16x16 CTBs: 16 CTBs
  uint32_t slice_type = 2;
  uint32_t poc_lsb = 0;
  bool rps_from_sps = true;
  uint32_t rps_idx = 0, rps_idx_bits = 0;
  StRps own_rps;
  bool lt = false;  // SPS has long_term_ref_pics_present_flag
  uint32_t lt_sps = 0, lt_pics = 0;
  bool lt_sps_field = false;  // SPS has long-term pictures of its own
  uint32_t msb_cycle = UINT32_MAX;  // UINT32_MAX: no delta_poc_msb_present_flag
  bool sao = true;
  bool override_refs = false;
  uint32_t l0_minus1 = 0, l1_minus1 = 0;
  uint32_t five_minus = 0;
  int32_t qp_delta = 0;
  bool entry_points = false;  // PPS has tiles or WPP
  uint32_t num_entry = 0, offset_len_minus1 = 0;
  bool ext_header = false;
  uint32_t ext_len = 0;
  Bytes rbsp() const {
    BitWriter w;
    w.u(1, first);
    // Types 16 to 23 are the random access range, whose headers carry
    // no_output_of_prior_pics_flag.
    if (nal_type >= 16 && nal_type <= 23) w.u(1, 0);
    w.ue(pps_id);
    if (!first) {
      if (dep_present) w.u(1, dependent);
      w.u(static_cast<int>(address_bits), address);
    }
    // A dependent segment takes these fields from the slice before it, so it goes straight on to
    // the entry points.
    if (!dependent) {
      w.ue(slice_type);
      // IDR pictures have neither POC bits nor a reference picture set.
      if (nal_type != 19 && nal_type != 20) {
        w.u(8, poc_lsb);
        w.u(1, rps_from_sps);
        if (rps_from_sps) {
          // The index needs no bits when the SPS has a single set, which is the default; with more
          // sets rps_idx_bits has to be set to match their number.
          if (rps_idx_bits) w.u(static_cast<int>(rps_idx_bits), rps_idx);
        } else {
          own_rps.write(w, false, true);
        }
        if (lt) {
          if (lt_sps_field) w.ue(lt_sps);
          w.ue(lt_pics);
          for (uint32_t i = 0; i < lt_pics && i < 32; ++i) {
            w.u(8, 1);
            w.u(1, 1);
            w.u(1, msb_cycle != UINT32_MAX);
            if (msb_cycle != UINT32_MAX) w.ue(msb_cycle);
          }
        }
      }
      // One flag for luma and one for chroma, both off.
      if (sao) w.u(2, 0);
      // Type 0 is B, 1 is P and 2 is I; only B has a second reference list.
      if (slice_type < 2) {
        w.u(1, override_refs);
        if (override_refs) {
          w.ue(l0_minus1);
          if (slice_type == 0) w.ue(l1_minus1);
        }
        if (slice_type == 0) w.u(1, 0);  // mvd_l1_zero_flag
        w.ue(five_minus);
      }
      w.se(qp_delta);
    }
    if (entry_points) {
      w.ue(num_entry);
      if (num_entry) {
        w.ue(offset_len_minus1);
        // The offset value itself is arbitrary. At most 3000 are written, so a larger num_entry
        // declares more than the header holds.
        for (uint32_t i = 0; i < num_entry && i < 3000; ++i) w.u(static_cast<int>(offset_len_minus1 + 1), 5);
      }
    }
    if (ext_header) {
      w.ue(ext_len);
      for (uint32_t i = 0; i < ext_len; ++i) w.u(8, 0x11);
    }
    // The same bit pattern serves as the header's byte alignment, so slice data can be appended
    // directly behind the returned bytes.
    w.trailing();
    return w.bytes();
  }
};

}  // namespace hevc_test

#endif
