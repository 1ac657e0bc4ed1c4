// HEVC parameter sets, reference picture sets and slice headers over hand-made units.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

#include "base/zv_log.h"
#include "bitstream/hevc_ps.h"
#include "bitstream/hevc_slice.h"
#include "hevc_units.h"
#include "support/base_log_capture.h"

using namespace hevc_test;
using carvo_test::BaseLogCapture;

namespace {

// The reader is given the pointer and length of b, so a caller keeps the bytes in a named object
// until the decode call has returned, as the methods of Store do.
bit_reader reader(const Bytes& b) {
  bit_reader br;
  bit_reader_init(&br, b.data(), b.size());
  return br;
}

// One decoder's worth of state, zeroed at the start. Both ctx and sh last from call to call, so a
// later slice is decoded against the fields an earlier one left behind. The destructor frees sh,
// and a copy would hold the same pointer, so keep a Store as a single local.
struct Store {
  hevc_ps_context ctx{};
  hevc_slice_header_t* sh = static_cast<hevc_slice_header_t*>(calloc(1, sizeof(hevc_slice_header_t)));
  ~Store() {
    hevc_ps_uninit(&ctx);
    free(sh);
  }
  int vps(const Bytes& b) {
    bit_reader br = reader(b);
    return hevc_decode_nal_vps(&ctx, &br);
  }
  int sps(const Bytes& b) {
    bit_reader br = reader(b);
    return hevc_decode_nal_sps(&ctx, &br);
  }
  int pps(const Bytes& b) {
    bit_reader br = reader(b);
    return hevc_decode_nal_pps(&ctx, &br);
  }
  // The NAL type and temporal id are not passed to the decoder as arguments, so they are put into
  // sh before the call. The rest of sh is left alone: that is how a second slice of a picture, or
  // a dependent segment, finds what came before it.
  int slice(const Slice& s, int temporal_id = 0) {
    Bytes b = s.rbsp();
    bit_reader br = reader(b);
    sh->nal_unit_type = s.nal_type;
    sh->temporal_id = temporal_id;
    return hevc_decode_slice_header(sh, &ctx, &br);
  }
};

// The unit a row expects to be refused. The order is that of dependency: an SPS names a VPS, a PPS
// names an SPS and a slice names a PPS, so everything before the stage has to be accepted first.
enum Stage { kVps, kSps, kPps, kSlice };

// With no field changed, these four units form a chain that decodes without error, so a row only
// has to alter what it is about.
struct Units {
  Vps vps;
  Sps sps;
  Pps pps;
  Slice slice;
  // It applies to parameter sets only. The slice stage ignores it.
  size_t cut = 0;  // keep only this many bytes of the unit under test (0: all)
};

// One row of the table. make edits the units before any of them is encoded, code is the exact
// return value, and log is text the captured output has to contain, which may be just the fixed
// part of a longer line.
struct Rejection {
  const char* name;
  Stage stage;
  std::function<void(Units&)> make;
  int code;
  const char* log;
};

// GoogleTest accepts only letters, digits and underscores in these names and needs them to be
// unique, which binds the name of each row.
std::string row_name(const testing::TestParamInfo<Rejection>& info) { return info.param.name; }

class HevcRejection : public testing::TestWithParam<Rejection> {};

// Decodes the chain up to the stage under test, with only the last unit expected to fail. The
// earlier units are checked with ASSERT, so a row whose edit breaks one of them stops there
// instead of passing for the wrong reason.
TEST_P(HevcRejection, GivesItsCodeAndLineAndLeavesTheStoreAsItWas) {
  const Rejection& c = GetParam();
  Units u;
  c.make(u);
  zv_log_set_level(ZV_LOG_INFO);
  BaseLogCapture log;
  Store st;
  // Only ever shortens: a cut of 0, or one at least as long as the unit, leaves the bytes as they
  // are, so resize never pads with zeros. A cut of 8 keeps the first eight bytes.
  auto cut = [&](Bytes b) {
    if (u.cut && u.cut < b.size()) b.resize(u.cut);
    return b;
  };
  int r = 0;
  if (c.stage == kVps) {
    r = st.vps(cut(u.vps.rbsp()));
    // The store began empty, so null here means that the refused unit was not made current.
    EXPECT_EQ(st.ctx.current_vps, nullptr);
  } else {
    ASSERT_EQ(st.vps(u.vps.rbsp()), 0);
    if (c.stage == kSps) {
      r = st.sps(cut(u.sps.rbsp()));
      EXPECT_EQ(st.ctx.current_sps, nullptr);
      // All the slots are looked at, not just the one the unit names, because its id may itself be
      // the bad value, as with SPS id 16.
      for (auto* s : st.ctx.sps) EXPECT_EQ(s, nullptr);
    } else {
      ASSERT_EQ(st.sps(u.sps.rbsp()), 0);
      if (c.stage == kPps) {
        r = st.pps(cut(u.pps.rbsp()));
        EXPECT_EQ(st.ctx.current_pps, nullptr);
        for (auto* p : st.ctx.pps) EXPECT_EQ(p, nullptr);
      } else {
        ASSERT_EQ(st.pps(u.pps.rbsp()), 0);
        // A slice adds nothing to the parameter set slots, so this stage checks only the code and
        // the log line.
        r = st.slice(u.slice);
      }
    }
  }
  EXPECT_EQ(r, c.code);
  EXPECT_TRUE(log.contains(c.log)) << "missing line: " << c.log;
}

// Many values are coded as an offset from the one that is checked, so the number in the log
// differs from the field: min_cb_minus3 of 28 gives 31, five_minus of 5 leaves 0 candidates, and a
// qp_delta of 26 on a base of 26 gives 52. The rows with values near 0xFFFFFFFF make sure that a
// wrapped or negative number does not slip under an upper bound. Where two limits could apply, the
// row has to reach the one in its log text, since the return code is nearly the same throughout.
const Rejection kRejections[] = {
    // VPS
    {"VpsReservedThree", kVps, [](Units& u) { u.vps.reserved3 = 1; }, -3, "vps_reserved_three_2bits is not three"},
    {"VpsSubLayers8", kVps, [](Units& u) { u.vps.max_sub_layers_minus1 = 7; }, -3, "vps_max_sub_layers out of range 8"},
    {"VpsReservedFfff", kVps, [](Units& u) { u.vps.ffff = 0x1234; }, -3, "vps_reserved_ffff_16bits is not 0xffff"},
    {"VpsDpb17", kVps, [](Units& u) { u.vps.dpb_minus1 = 16; }, -3, "vps_max_dec_pic_buffering_minus1 out of range 16"},
    {"VpsDpbWrapped", kVps, [](Units& u) { u.vps.dpb_minus1 = 0xFFFFFFFF; }, -3, "vps_max_dec_pic_buffering_minus1 out of range -1"},
    {"VpsReorderAboveDpb", kVps, [](Units& u) { u.vps.reorder = 5; }, -3, "vps_max_num_reorder_pics out of range 5"},
    {"VpsLayerSets1025", kVps, [](Units& u) { u.vps.num_layer_sets_minus1 = 1024; }, -3, "too many layer_id_included_flags"},
    {"VpsTwoHrdsOneLayerSet", kVps, [](Units& u) { u.vps.timing = true; u.vps.num_hrd = 2; }, -3, "vps_num_hrd_parameters 2 is invalid"},
    {"VpsPtlTooShort", kVps, [](Units& u) { u.cut = 8; }, -3, "hevc_plt_t information too short"},
    // SPS
    {"SpsVpsMissing", kSps, [](Units& u) { u.sps.vps_id = 3; }, -3, "VPS 3 does not exist"},
    {"SpsSubLayers8", kSps, [](Units& u) { u.sps.max_sub_layers_minus1 = 7; }, -3, "sps_max_sub_layers out of range 8"},
    {"SpsPtlTooShort", kSps, [](Units& u) { u.cut = 6; }, -1, "hevc_plt_t information too short"},
    {"SpsId16", kSps, [](Units& u) { u.sps.id = 16; }, -3, "SPS id out of range 16"},
    {"SpsChroma4", kSps, [](Units& u) { u.sps.chroma = 4; }, -3, "chroma_format_idc 4 is invalid"},
    {"SpsWidth0", kSps, [](Units& u) { u.sps.width = 0; }, -3, "Invalid picture size 0x64"},
    {"SpsHeightHuge", kSps, [](Units& u) { u.sps.height = 0xFFFFFFF0; }, -3, "Invalid picture size 64x4294967280"},
    {"SpsConformanceWindowCoversWidth", kSps, [](Units& u) { u.sps.conf = true; u.sps.conf_l = 16; u.sps.conf_r = 16; }, -3, "Invalid conformance window 16/16/0/0"},
    {"SpsConformanceWindowWraps", kSps, [](Units& u) { u.sps.conf = true; u.sps.conf_t = 0x80000000; }, -3, "Invalid conformance window"},
    {"SpsDepthsDiffer", kSps, [](Units& u) { u.sps.bd_chroma_minus8 = 2; }, -3, "Luma bit depth (8) is different from chroma bit depth (10), this is unsupported"},
    {"SpsPocLsb17", kSps, [](Units& u) { u.sps.poc_minus4 = 13; }, -3, "log2_max_pic_order_cnt_lsb_minus4 out range 13"},
    {"SpsDpb17", kSps, [](Units& u) { u.sps.dpb_minus1 = 16; }, -3, "sps_max_dec_pic_buffering_minus1 out of range 16"},
    {"SpsDpbWrapped", kSps, [](Units& u) { u.sps.dpb_minus1 = 0xFFFFFFFF; }, -3, "sps_max_dec_pic_buffering_minus1 out of range -1"},
    {"SpsReorder16", kSps, [](Units& u) { u.sps.dpb_minus1 = 0; u.sps.reorder = 16; }, -3, "sps_max_num_reorder_pics out of range 16"},
    {"SpsMinCb31", kSps, [](Units& u) { u.sps.min_cb_minus3 = 28; }, -3, "Invalid value 31 for log2_min_cb_size"},
    {"SpsMinTbNotBelowMinCb", kSps, [](Units& u) { u.sps.min_tb_minus2 = 1; }, -3, "Invalid value for log2_min_tb_size"},
    {"SpsPcmDeeper", kSps, [](Units& u) { u.sps.pcm = true; u.sps.pcm_luma_minus1 = 8; }, -3, "PCM bit depth (9, 8) is greater than normal bit depth (8)"},
    {"SpsShortTermSets65", kSps, [](Units& u) { u.sps.num_st_rps_override = 65; }, -3, "Too many short term RPS 65"},
    {"SpsShortTermSetsWrapped", kSps, [](Units& u) { u.sps.num_st_rps_override = 0xFFFFFFFE; }, -3, "Too many short term RPS -2"},
    {"RpsSixteenNegative", kSps, [](Units& u) { u.sps.st_rps[0].neg_minus1.assign(16, 0); }, -3, "Too many refs in a short term RPS"},
    {"RpsSumAbove16", kSps, [](Units& u) { u.sps.st_rps[0].neg_minus1.assign(10, 0); u.sps.st_rps[0].pos_minus1.assign(10, 0); }, -3, "Too many refs in a short term RPS"},
    {"RpsDeltaPoc", kSps, [](Units& u) { u.sps.st_rps[0].neg_minus1 = {40000}; }, -3, "Invalid value of delta_poc 40001"},
    {"RpsPredictedSixteen", kSps, [](Units& u) {
       // The source set has 8 + 7 = 15 deltas and is accepted. A predicted set has one flag for
       // each of them and one more for the source picture itself, so with all 16 flags set it
       // grows to 16 entries, which is one too many.
       StRps big;
       big.neg_minus1.assign(8, 0);
       big.pos_minus1.assign(7, 0);
       StRps pred;
       pred.predicted = true;
       pred.used_flags.assign(16, 1);
       u.sps.dpb_minus1 = 15;
       u.sps.st_rps = {big, pred};
     }, -3, "Invalid num_delta_pocs 16"},
    {"RpsAbsDelta", kSps, [](Units& u) {
       // The distance is coded minus one, so 40000 becomes the 40001 of the log line, beyond what
       // a signed 16-bit value holds.
       StRps pred;
       pred.predicted = true;
       pred.abs_minus1 = 40000;
       pred.used_flags = {1, 1, 1};
       u.sps.st_rps.push_back(pred);
     }, -3, "Invalid value of abs_delta_rps 40001"},
    {"SpsLongTerm33", kSps, [](Units& u) { u.sps.long_term = true; u.sps.num_lt = 33; }, -3, "Too many long term ref pics 33"},
    {"SpsDefaultDisplayWindow", kSps, [](Units& u) { u.sps.vui = true; u.sps.def_disp = true; u.sps.dd_l = 32; }, -3, "Invalid cropping offsets 64/0/0/0"},
    {"SpsCtb128", kSps, [](Units& u) { u.sps.diff_cb = 4; u.sps.width = u.sps.height = 128; }, -3, "CTB size out of range 2^7"},
    {"SpsCtb8", kSps, [](Units& u) { u.sps.diff_cb = 0; u.sps.diff_tb = 1; }, -3, "log2_ctb_size 3 differs from the bounds of any known profile"},
    {"SpsWidthNotMinCbMultiple", kSps, [](Units& u) { u.sps.width = 60; }, -3, "Invalid coded frame dimensions"},
    {"SpsDepthInter", kSps, [](Units& u) { u.sps.depth_inter = 3; }, -3, "max_transform_hierarchy_depth_inter out of range 3"},
    {"SpsDepthIntra", kSps, [](Units& u) { u.sps.depth_intra = 3; }, -3, "max_transform_hierarchy_depth_intra out of range 3"},
    {"SpsTrafo", kSps, [](Units& u) { u.sps.diff_tb = 3; }, -3, "max transform block size out of range 5"},
    // PPS
    {"PpsId64", kPps, [](Units& u) { u.pps.id = 64; }, -3, "PPS id out of range 64"},
    {"PpsSpsId16", kPps, [](Units& u) { u.pps.sps_id = 16; }, -3, "SPS id out of range 16"},
    {"PpsSpsMissing", kPps, [](Units& u) { u.pps.sps_id = 3; }, -3, "SPS 3 does not exist"},
    {"PpsCuQpDepth", kPps, [](Units& u) { u.pps.cu_qp_delta = true; u.pps.cu_qp_depth = 2; }, -3, "diff_cu_qp_delta_depth 2 is invalid"},
    {"PpsCb13", kPps, [](Units& u) { u.pps.cb = 13; }, -3, "pps_cb_qp_offset out of range 13"},
    {"PpsCrMinus13", kPps, [](Units& u) { u.pps.cr = -13; }, -3, "pps_cr_qp_offset out of range -13"},
    {"PpsTileColumns20", kPps, [](Units& u) { u.pps.tiles = true; u.pps.tile_cols_minus1 = 20; }, -3, "num_tile_columns_minus1 out of range 20"},
    {"PpsTileRows22", kPps, [](Units& u) { u.pps.tiles = true; u.pps.tile_rows_minus1 = 22; }, -3, "num_tile_rows_minus1 out of range 22"},
    {"PpsTileWidths", kPps, [](Units& u) { u.pps.tiles = true; u.pps.uniform = false; u.pps.tile_cols_minus1 = 1; u.pps.col_minus1 = {3}; }, -3, "Invalid tile widths"},
    {"PpsTileHeights", kPps, [](Units& u) { u.pps.tiles = true; u.pps.uniform = false; u.pps.tile_rows_minus1 = 1; u.pps.row_minus1 = {3}; }, -3, "Invalid tile heights"},
    {"PpsBeta", kPps, [](Units& u) { u.pps.deblock_ctrl = true; u.pps.beta = -7; }, -3, "pps_beta_offset_div2 out of range -7"},
    {"PpsTc", kPps, [](Units& u) { u.pps.deblock_ctrl = true; u.pps.tc = 7; }, -3, "pps_tc_offset_div2 out of range 7"},
    {"PpsScalingDelta", kPps, [](Units& u) { u.pps.scaling = true; u.pps.scaling_delta_size0_m1 = 2; }, -3, "Invalid delta in scaling list data: 2"},
    {"PpsMergeLevel", kPps, [](Units& u) { u.pps.merge_minus2 = 3; }, -3, "log2_parallel_merge_level_minus2 out of range 3"},
    {"PpsChromaQpList", kPps, [](Units& u) {
       // This row edits the SPS as well as the PPS: the profile is set to 4 along with the two PPS
       // extension flags that lead to the list. A length of 6 is the first above the allowed 5.
       u.sps.ptl.profile_idc = 4;
       u.sps.ptl.compat = 4;
       u.pps.ext = u.pps.range_ext = true;
       u.pps.chroma_qp_list_len_minus1 = 6;
     }, -3, "chroma_qp_offset_list_len_minus1 shall be in the range [0, 5]"},
    // Slice segment header
    {"SlicePpsMissing", kSlice, [](Units& u) { u.slice.pps_id = 5; }, -3, "PPS id out of range 5"},
    {"SliceType3", kSlice, [](Units& u) { u.slice.slice_type = 3; }, -3, "Unknown slice type 3"},
    {"SliceAddress", kSlice, [](Units& u) { u.sps.width = 80; u.slice.first = 0; u.slice.address_bits = 5; u.slice.address = 20; }, -3, "Invalid slice segment address 20"},
    {"SliceNoSpsSets", kSlice, [](Units& u) { u.sps.st_rps.clear(); u.slice.nal_type = 1; u.slice.slice_type = 1; }, -3, "No ref lists in the SPS"},
    {"SliceDeltaIdx", kSlice, [](Units& u) {
       // NAL type 1 is used because an IDR slice carries no reference picture set. The index is
       // coded minus one, so 1 means two sets back, while the SPS has just one.
       u.slice.nal_type = 1;
       u.slice.rps_from_sps = false;
       u.slice.own_rps.predicted = true;
       u.slice.own_rps.delta_idx_minus1 = 1;
       u.slice.own_rps.used_flags = {1, 1, 1};
     }, -3, "Invalid value of delta_idx in slice header RPS 2 > 1"},
    {"SliceDeltaIdxWrapped", kSlice, [](Units& u) {
       // Adding one to 0xFFFFFFFF wraps to 0 in 32 bits, which a bare upper bound would let
       // through.
       u.slice.nal_type = 1;
       u.slice.rps_from_sps = false;
       u.slice.own_rps.predicted = true;
       u.slice.own_rps.delta_idx_minus1 = 0xFFFFFFFF;
     }, -3, "Invalid value of delta_idx in slice header RPS"},
    {"SliceLongTerm33", kSlice, [](Units& u) {
       // Both the SPS flag and the slice fields are needed, since the slice carries long-term
       // entries only when its SPS allows them.
       u.sps.long_term = u.slice.lt = true;
       u.slice.nal_type = 1;
       u.slice.lt_pics = 33;
     }, -3, "Invalid long term RPS"},
    {"SliceLongTermSumWraps", kSlice, [](Units& u) {
       // One entry from the SPS plus 0xFFFFFFFF from the slice is 0 in 32 bits, so a limit tested
       // on the wrapped sum would pass.
       u.sps.long_term = u.slice.lt = u.slice.lt_sps_field = true;
       u.sps.num_lt = 1;
       u.slice.nal_type = 1;
       u.slice.lt_sps = 1;
       u.slice.lt_pics = 0xFFFFFFFF;
     }, -3, "Invalid long term RPS"},
    {"SliceLongTermMsbOverflow", kSlice, [](Units& u) {
       // The count is valid here. It is the cycle that is too large: multiplied by the range of
       // the POC low bits it no longer fits in 32 bits.
       u.sps.long_term = u.slice.lt = true;
       u.slice.nal_type = 1;
       u.slice.lt_pics = 1;
       u.slice.msb_cycle = 0xFFFFFFF0;
     }, -3, "Invalid long term RPS"},
    {"SliceTooManyRefs", kSlice, [](Units& u) { u.slice.nal_type = 1; u.slice.slice_type = 1; u.slice.override_refs = true; u.slice.l0_minus1 = 16; }, -3, "Too many refs 17/0"},
    {"SliceMergeCandidates", kSlice, [](Units& u) { u.slice.nal_type = 1; u.slice.slice_type = 1; u.slice.five_minus = 5; }, -3, "Invalid number of merging MVP candidates 0"},
    {"SliceQp52", kSlice, [](Units& u) { u.slice.qp_delta = 26; }, -3, "The slice_qp 52 is outside the valid range [0, 51]"},
    {"SliceQpBelowRange", kSlice, [](Units& u) { u.slice.qp_delta = -27; }, -3, "The slice_qp -1 is outside the valid range [0, 51]"},
    {"SliceEntryPoints2701", kSlice, [](Units& u) { u.pps.wpp = u.slice.entry_points = true; u.slice.num_entry = 2701; }, -3, "Too many entry points 2701"},
    {"SliceOffsetLen", kSlice, [](Units& u) { u.pps.wpp = u.slice.entry_points = true; u.slice.num_entry = 1; u.slice.offset_len_minus1 = 32; }, -3, "offset_len 33 is invalid"},
    {"SliceExtension300", kSlice, [](Units& u) { u.pps.ext_header = u.slice.ext_header = true; u.slice.ext_len = 300; }, -3, "too many slice_header_extension_data_bytes"},
    {"SliceDependentFirst", kSlice, [](Units& u) { u.pps.dependent = 1; u.slice.first = 0; u.slice.dep_present = true; u.slice.dependent = 1; u.slice.address = 1; }, -3, "Independent slice segment missing"},
};

INSTANTIATE_TEST_SUITE_P(Units, HevcRejection, testing::ValuesIn(kRejections), row_name);

// A count of 2000 is below the 2701 that the table shows to be too many, so here it is the length
// of the data that has to refuse it.
TEST(HevcSliceEntryPoints, CountAboveTheRemainingBitsIsRejected) {
  Units u;
  u.pps.wpp = u.slice.entry_points = true;
  u.slice.num_entry = 2000;
  Store st;
  ASSERT_EQ(st.vps(u.vps.rbsp()), 0);
  ASSERT_EQ(st.sps(u.sps.rbsp()), 0);
  ASSERT_EQ(st.pps(u.pps.rbsp()), 0);
  Bytes b = u.slice.rbsp();
  // Four bytes are enough for the decoder to read the count, as the log line proves, but 32 bits
  // cannot hold 2000 offsets.
  b.resize(4);
  bit_reader br = reader(b);
  // Store::slice would encode the whole unit again, so this test calls the decoder itself and has
  // to set the NAL type that slice would have set.
  st.sh->nal_unit_type = 19;
  BaseLogCapture log;
  EXPECT_EQ(hevc_decode_slice_header(st.sh, &st.ctx, &br), -3);
  EXPECT_TRUE(log.contains("num_entry_point_offsets 2000 is invalid"));
}

// ---------------------------------------------------------------------------------------
// Store rules

TEST(HevcStore, SameVpsTwiceIsNotParsedAgainAndKeepsTheCurrentPointer) {
  zv_log_set_level(ZV_LOG_INFO);
  BaseLogCapture log;
  Store st;
  Vps v0, v1;
  v1.id = 1;
  ASSERT_EQ(st.vps(v0.rbsp()), 0);
  // Kept to show that the repeated VPS leaves the stored object in place instead of putting a new
  // one in the slot.
  hevc_vps_t* first = st.ctx.vps[0];
  ASSERT_EQ(st.vps(v1.rbsp()), 0);
  EXPECT_EQ(st.ctx.current_vps, st.ctx.vps[1]);
  // VPS 1 is current by now. Repeating VPS 0 succeeds but does not select it, so the current
  // pointer stays on VPS 1.
  EXPECT_EQ(st.vps(v0.rbsp()), 0);
  EXPECT_TRUE(log.contains("vps not changed"));
  EXPECT_EQ(st.ctx.vps[0], first);
  EXPECT_EQ(st.ctx.current_vps, st.ctx.vps[1]);
}

// Only the first 4096 bytes are stored, so a change at byte 4500 cannot be seen and the second
// unit counts as a repeat.
TEST(HevcStore, OversizedVpsIsComparedOnItsFirst4096Bytes) {
  zv_log_set_level(ZV_LOG_INFO);
  BaseLogCapture log;
  Store st;
  Bytes b = Vps{}.rbsp();
  b.resize(5000, 0x5A);
  ASSERT_EQ(st.vps(b), 0);
  EXPECT_TRUE(log.contains("Truncating likely oversized VPS (5000 > 4096)"));
  EXPECT_EQ(st.ctx.vps[0]->raw_length, 4096u);
  b[4500] = 0x11;
  // Without this, a line from the first decode could satisfy the check below.
  log.clear();
  EXPECT_EQ(st.vps(b), 0);
  EXPECT_TRUE(log.contains("vps not changed"));
}

// The two units share an id and differ in one colour field. The set is read through the slot again
// after the second decode, because a pointer taken earlier need not outlive the replacement.
TEST(HevcStore, SecondSpsOfAnIdReplacesTheFirstAndBecomesCurrent) {
  Store st;
  ASSERT_EQ(st.vps(Vps{}.rbsp()), 0);
  Sps a;
  a.vui = a.colour = true;
  a.primaries = 1;
  Sps b = a;
  b.primaries = 9;
  ASSERT_EQ(st.sps(a.rbsp()), 0);
  EXPECT_EQ(st.ctx.sps[0]->vui.colour_primaries, 1);
  ASSERT_EQ(st.sps(b.rbsp()), 0);
  EXPECT_EQ(st.ctx.sps[0]->vui.colour_primaries, 9);
  EXPECT_EQ(st.ctx.current_sps, st.ctx.sps[0]);
}

// The log names the 0 that was sent, while the stored profile is the 1 found among the
// compatibility flags.
TEST(HevcStore, ProfileZeroTakesTheFirstCompatibleProfile) {
  zv_log_set_level(ZV_LOG_INFO);
  BaseLogCapture log;
  Store st;
  Vps v;
  v.ptl.profile_idc = 0;
  v.ptl.compat = 1;
  ASSERT_EQ(st.vps(v.rbsp()), 0);
  EXPECT_TRUE(log.contains("Unknown HEVC profile 0"));
  EXPECT_EQ(st.ctx.vps[0]->ptl.general.profile_idc, 1);
}

TEST(HevcStore, VpsHrdWithoutKindsHasDefaultLengthsAndKeepsTheLast) {
  Store st;
  Vps v;
  v.timing = true;
  // Two HRDs need two layer sets. With just one, the same count is refused, as the row
  // VpsTwoHrdsOneLayerSet shows.
  v.num_layer_sets_minus1 = 1;
  v.num_hrd = 2;
  ASSERT_EQ(st.vps(v.rbsp()), 0);
  // The VPS has a single hrd member that both structures are decoded into, so what remains is the
  // second.
  const hevc_hrd_t& h = st.ctx.vps[0]->hrd;
  EXPECT_EQ(h.initial_cpb_removal_delay_length_minus1, 23);
  EXPECT_EQ(h.au_cpb_removal_delay_length_minus1, 23);
  EXPECT_EQ(h.dpb_output_delay_length_minus1, 23);
  EXPECT_EQ(h.elemental_duration_in_tc_minus1[0], 1);  // the second HRD's mark
}

// ---------------------------------------------------------------------------------------
// SPS

TEST(HevcSps, ConformanceWindowInLumaSamples) {
  // The first group is what the SPS codes, in chroma units, and the second is what the decoder
  // should store, in luma samples. Format 1 doubles both directions, 2 only the horizontal one,
  // and 0 and 3 neither. In the first row a bottom offset of 4 becomes 8 lines, and 1088 - 8 =
  // 1080.
  struct Row {
    uint32_t chroma, w, h, l, r, t, b;
    uint32_t crop_l, crop_r, crop_t, crop_b, out_w, out_h;
  } rows[] = {
      {1, 1920, 1088, 0, 0, 0, 4, 0, 0, 0, 8, 1920, 1080},
      {0, 64, 64, 0, 3, 0, 0, 0, 3, 0, 0, 61, 64},
      {2, 64, 64, 1, 1, 1, 1, 2, 2, 1, 1, 60, 62},
      {3, 64, 64, 1, 2, 3, 4, 1, 2, 3, 4, 61, 57},
  };
  for (const Row& row : rows) {
    // A new store for each row, so slot 0 cannot hold the SPS of the row before.
    Store st;
    ASSERT_EQ(st.vps(Vps{}.rbsp()), 0);
    Sps s;
    s.chroma = row.chroma;
    s.width = row.w;
    s.height = row.h;
    s.conf = true;
    s.conf_l = row.l, s.conf_r = row.r, s.conf_t = row.t, s.conf_b = row.b;
    ASSERT_EQ(st.sps(s.rbsp()), 0) << "chroma " << row.chroma;
    const hevc_sps_t* p = st.ctx.sps[0];
    EXPECT_EQ(p->crop_left, row.crop_l);
    EXPECT_EQ(p->crop_right, row.crop_r);
    EXPECT_EQ(p->crop_top, row.crop_t);
    EXPECT_EQ(p->crop_bottom, row.crop_b);
    EXPECT_EQ(p->cropped_width, row.out_w);
    EXPECT_EQ(p->cropped_height, row.out_h);
  }
}

// Three planes coded separately are each handled like monochrome, so the coded format 3 is stored
// as 0 and the flag alone tells the two cases apart.
TEST(HevcSps, SeparateColourPlanesKeepChromaFormatZero) {
  Store st;
  ASSERT_EQ(st.vps(Vps{}.rbsp()), 0);
  Sps s;
  s.chroma = 3;
  s.separate_planes = 1;
  ASSERT_EQ(st.sps(s.rbsp()), 0);
  EXPECT_EQ(st.ctx.sps[0]->chroma_format_idc, 0u);
  EXPECT_EQ(st.ctx.sps[0]->separate_colour_plane_flag, 1);
}

// A buffer of one picture cannot reorder two, but this is repaired and not refused: the buffer is
// raised to 2 + 1 = 3. With a reorder count of 16 the same step would need 17 pictures, and
// SpsReorder16 expects a rejection.
TEST(HevcSps, ReorderAboveBufferRaisesTheBuffer) {
  zv_log_set_level(ZV_LOG_INFO);
  BaseLogCapture log;
  Store st;
  ASSERT_EQ(st.vps(Vps{}.rbsp()), 0);
  Sps s;
  s.dpb_minus1 = 0;
  s.reorder = 2;
  ASSERT_EQ(st.sps(s.rbsp()), 0);
  EXPECT_TRUE(log.contains("sps_max_num_reorder_pics out of range 2"));
  EXPECT_EQ(st.ctx.sps[0]->sub_layer[0].max_dec_pic_buffering, 3u);
}

// The count is cut to eight bits before it is checked, so 256 turns into 0 and is accepted, while
// 33 is refused in the table.
TEST(HevcSps, LongTermCountKeepsItsLowByte) {
  Store st;
  ASSERT_EQ(st.vps(Vps{}.rbsp()), 0);
  Sps s;
  s.long_term = true;
  s.num_lt = 256;
  ASSERT_EQ(st.sps(s.rbsp()), 0);
  EXPECT_EQ(st.ctx.sps[0]->num_long_term_ref_pics_sps, 0);
}

// Extension data has no length of its own and is read until the data runs out, so the loop has to
// end there with success even when the closing byte is gone.
TEST(HevcSps, ExtensionDataWithoutStopBitEndsAtTheData) {
  Store st;
  ASSERT_EQ(st.vps(Vps{}.rbsp()), 0);
  Sps s;
  s.ext = true;
  s.ext_4bits = 1;
  Bytes b = s.rbsp();
  b.pop_back();  // the stop bit's byte
  EXPECT_EQ(st.sps(b), 0);
}

TEST(HevcSps, FrameRateFieldsAndColourFromTheVui) {
  Store st;
  ASSERT_EQ(st.vps(Vps{}.rbsp()), 0);
  Sps s;
  s.vui = s.colour = s.timing = true;
  s.full_range = 1;
  s.primaries = 9, s.transfer = 16, s.matrix = 9;
  // A time scale of 30000 over 1001 units is about 29.97 ticks a second. The two numbers differ,
  // so swapped fields would show.
  s.units = 1001, s.scale = 30000;
  ASSERT_EQ(st.sps(s.rbsp()), 0);
  const hevc_vui_t& v = st.ctx.sps[0]->vui;
  EXPECT_EQ(v.video_full_range_flag, 1);
  EXPECT_EQ(v.colour_primaries, 9);
  EXPECT_EQ(v.transfer_characteristics, 16);
  EXPECT_EQ(v.matrix_coeffs, 9);
  EXPECT_EQ(v.vui_num_units_in_tick, 1001u);
  EXPECT_EQ(v.vui_time_scale, 30000u);
}

// The decoder first takes these bits for a display window and finds it impossible. Instead of
// failing, as it does for a plain bad window, it drops the window and reads the same bits as
// timing.
TEST(HevcSps, TimingWrittenInPlaceOfTheDisplayWindowIsRecognised) {
  zv_log_set_level(ZV_LOG_INFO);
  BaseLogCapture log;
  Store st;
  ASSERT_EQ(st.vps(Vps{}.rbsp()), 0);
  Sps s;
  s.vui = s.timing = s.alt_timing = true;
  s.units = 1001, s.scale = 30000;
  ASSERT_EQ(st.sps(s.rbsp()), 0);
  EXPECT_TRUE(log.contains("Invalid default display window"));
  EXPECT_EQ(st.ctx.sps[0]->vui.default_display_window_flag, 0);
  EXPECT_EQ(st.ctx.sps[0]->vui.vui_num_units_in_tick, 1001u);
  EXPECT_EQ(st.ctx.sps[0]->vui.vui_time_scale, 30000u);
}

// ---------------------------------------------------------------------------------------
// Short-term reference picture sets

TEST(HevcRps, ExplicitAndPredictedSetsDeriveSortedDeltas) {
  struct Row {
    const char* name;
    std::vector<StRps> sets;
    std::vector<int32_t> deltas;  // of the last set
    uint32_t neg, pos;
  };
  // Each number is the distance from the entry before it, minus one: 0 gives -1, and 1 then gives
  // -1 - 2 = -3.
  StRps two_neg{{0, 1}, {}};
  // The source here is {-1, -2}. Sign 1 makes the shift -1, so its entries move to -2 and -3, and
  // the source picture itself adds -1. The result is ordered outwards from zero.
  StRps pred_all;
  pred_all.predicted = true;
  pred_all.sign = 1;
  pred_all.used_flags = {1, 1, 1};
  // This source is {-2, 1} and the shift is +1, giving -1 and 2. The last flag is 0, so the entry
  // for the source picture, which would be 1, is left out.
  StRps mixed_ref{{1}, {0}};
  StRps pred_mixed;
  pred_mixed.predicted = true;
  pred_mixed.used_flags = {1, 1, 0};
  // The distance 65537 is 1 in its low 16 bits, so the set is accepted with -1, whereas 40001
  // stays out of range after the same cut and is refused.
  StRps wrapped{{65536}, {}};
  Row rows[] = {
      {"two negatives", {two_neg}, {-1, -3}, 2, 0},
      {"empty", {StRps{}}, {}, 0, 0},
      {"delta kept in 16 bits", {wrapped}, {-1}, 1, 0},
      {"predicted, all used", {StRps{{0, 0}, {}}, pred_all}, {-1, -2, -3}, 3, 0},
      {"predicted, one each side", {mixed_ref, pred_mixed}, {-1, 2}, 1, 1},
  };
  for (const Row& row : rows) {
    Store st;
    ASSERT_EQ(st.vps(Vps{}.rbsp()), 0);
    Sps s;
    s.st_rps = row.sets;
    ASSERT_EQ(st.sps(s.rbsp()), 0) << row.name;
    const hevc_short_term_rps_t& r = st.ctx.sps[0]->st_rps[row.sets.size() - 1];
    EXPECT_EQ(r.num_negative_pics, row.neg) << row.name;
    EXPECT_EQ(r.num_positive_pics, row.pos) << row.name;
    // This has to stop the test on a mismatch, since the loop below reads as many entries as the
    // row lists.
    ASSERT_EQ(r.num_delta_pocs, row.deltas.size()) << row.name;
    for (size_t i = 0; i < row.deltas.size(); ++i) EXPECT_EQ(r.delta_poc[i], row.deltas[i]) << row.name;
  }
}

// ---------------------------------------------------------------------------------------
// Slice segment header and POC

TEST(HevcPoc, ComputedFromThePreviousTid0Picture) {
  // The function needs only the width of the low bits, so a bare SPS will do. Eight bits give a
  // range of 256 and a half range of 128.
  hevc_sps_t sps{};
  sps.log2_max_poc_lsb = 8;
  // The low bits fell from 250 to 2, by more than half the range, so they have wrapped upwards:
  // 256 + 2 = 258.
  EXPECT_EQ(hevc_compute_poc(&sps, 250, 2, 1), 258);
  // The opposite case: a jump from 5 up to 250 means a picture from before the wrap, 250 - 256 =
  // -6.
  EXPECT_EQ(hevc_compute_poc(&sps, 5, 250, 1), -6);
  // NAL type 16 is a BLA picture, which drops the high part, so the previous 1000 has no effect.
  EXPECT_EQ(hevc_compute_poc(&sps, 1000, 40, 16), 40);
  // A negative previous POC has to be split correctly too: -6 is -256 + 250, and low bits of 252
  // then give -4.
  EXPECT_EQ(hevc_compute_poc(&sps, -6, 252, 1), -4);
}

struct SliceStore : Store {
  Units u;
  void setup() {
    ASSERT_EQ(vps(u.vps.rbsp()), 0);
    ASSERT_EQ(sps(u.sps.rbsp()), 0);
    ASSERT_EQ(pps(u.pps.rbsp()), 0);
  }
};

// An IDR header codes neither POC low bits nor a reference set, so both results come from the NAL
// type. The QP of 26 is the base value with a delta of zero.
TEST(HevcSlice, IdrHasPocZeroAndNoSet) {
  SliceStore s;
  s.setup();
  ASSERT_EQ(s.slice(s.u.slice), 0);
  EXPECT_EQ(s.sh->poc, 0);
  EXPECT_EQ(s.sh->short_term_rps, nullptr);
  EXPECT_EQ(s.sh->slice_type, 2u);
  EXPECT_EQ(s.sh->slice_qp, 26);
}

// A P slice in an IDR picture has nothing to refer to, yet it is logged and accepted, not refused.
TEST(HevcSlice, InterSliceInAnIdrParsesWithAnEmptySet) {
  zv_log_set_level(ZV_LOG_INFO);
  BaseLogCapture log;
  SliceStore s;
  s.setup();
  s.u.slice.slice_type = 1;
  EXPECT_EQ(s.slice(s.u.slice), 0);
  EXPECT_TRUE(log.contains("Inter slices in an IRAP frame"));
  EXPECT_TRUE(log.contains("Zero refs for a frame with P or B slices"));
}

TEST(HevcSlice, PocChangeBetweenSlicesKeepsTheFirst) {
  zv_log_set_level(ZV_LOG_INFO);
  BaseLogCapture log;
  SliceStore s;
  s.setup();
  Slice a = s.u.slice;
  a.nal_type = 1;
  a.slice_type = 1;
  a.poc_lsb = 4;
  ASSERT_EQ(s.slice(a), 0);
  Slice b = a;
  // With the first-slice flag cleared, the unit continues the picture that slice a opened in the
  // same header, so its own POC is compared with 4 and discarded.
  b.first = 0;
  b.address = 8;
  b.poc_lsb = 6;
  ASSERT_EQ(s.slice(b), 0);
  EXPECT_TRUE(log.contains("Ignoring POC change between slices 4 -> 6"));
  EXPECT_EQ(s.sh->poc, 4);
  EXPECT_EQ(s.sh->slice_idx, 1u);
}

// The second PPS is a copy with another id, and both are in the store, so the refusal comes from
// changing the PPS inside a picture and not from a missing one.
TEST(HevcSlice, SecondSliceNamingAnotherPpsIsRejected) {
  BaseLogCapture log;
  SliceStore s;
  s.setup();
  Pps other = s.u.pps;
  other.id = 1;
  ASSERT_EQ(s.pps(other.rbsp()), 0);
  ASSERT_EQ(s.slice(s.u.slice), 0);
  Slice b = s.u.slice;
  b.first = 0;
  b.address = 3;
  b.pps_id = 1;
  EXPECT_EQ(s.slice(b), -3);
  EXPECT_TRUE(log.contains("PPS changed between slices"));
}

// A dependent segment codes few fields and takes the others from the header already in sh. The
// type, the set pointer and the QP of 26 + 5 = 31 must survive, while the address is its own.
TEST(HevcSlice, DependentSegmentKeepsTheIndependentFields) {
  SliceStore s;
  s.u.pps.dependent = 1;
  s.setup();
  Slice a = s.u.slice;
  a.nal_type = 1;
  a.slice_type = 1;
  a.poc_lsb = 2;
  a.qp_delta = 5;
  ASSERT_EQ(s.slice(a), 0);
  const hevc_short_term_rps_t* set = s.sh->short_term_rps;
  ASSERT_NE(set, nullptr);
  Slice d = a;
  d.first = 0;
  d.dep_present = true;
  d.dependent = 1;
  d.address = 5;
  ASSERT_EQ(s.slice(d), 0);
  EXPECT_EQ(s.sh->slice_type, 1u);
  EXPECT_EQ(s.sh->short_term_rps, set);
  EXPECT_EQ(s.sh->slice_qp, 31);
  EXPECT_EQ(s.sh->slice_segment_address, 5u);
  // Address 0 is the start of the picture, where no segment comes before it to depend on.
  d.address = 0;
  BaseLogCapture log;
  EXPECT_EQ(s.slice(d), -3);
  EXPECT_TRUE(log.contains("Impossible slice segment"));
}

// Each bit above eight lowers the minimum QP by six, so ten bits allow -12. From the base of 26, a
// delta of -38 lands on that limit and -39 falls one below. Both depths are raised together
// because the decoder refuses an SPS in which they differ.
TEST(HevcSlice, QpRangeFollowsTheBitDepth) {
  SliceStore s;
  s.u.sps.bd_luma_minus8 = s.u.sps.bd_chroma_minus8 = 2;
  s.setup();
  Slice a = s.u.slice;
  a.qp_delta = -38;
  EXPECT_EQ(s.slice(a), 0);
  EXPECT_EQ(s.sh->slice_qp, -12);
  a.qp_delta = -39;
  BaseLogCapture log;
  EXPECT_EQ(s.slice(a), -3);
  EXPECT_TRUE(log.contains("The slice_qp -13 is outside the valid range [-12, 51]"));
}

// 256 + 1 = 257 keeps only its low byte and becomes one reference, while the 17 of
// SliceTooManyRefs fits in a byte and is refused.
TEST(HevcSlice, ActiveReferenceCountKeepsItsLowByte) {
  SliceStore s;
  s.setup();
  Slice a = s.u.slice;
  a.nal_type = 1;
  a.slice_type = 1;
  a.override_refs = true;
  a.l0_minus1 = 256;
  ASSERT_EQ(s.slice(a), 0);
  EXPECT_EQ(s.sh->num_ref_idx[0], 1u);
}

TEST(HevcSlice, RaslPicturesAtOrBelowTheCraAreSkipped) {
  SliceStore s;
  s.setup();
  // With this value the next CRA counts as the start of a sequence, so its own POC, 16, becomes
  // the bound.
  s.sh->rasl_bound = INT_MAX;  // as after an end-of-sequence unit
  Slice cra = s.u.slice;
  cra.nal_type = 21;
  cra.poc_lsb = 16;
  ASSERT_EQ(s.slice(cra), 0);
  EXPECT_EQ(s.sh->rasl_bound, 16);
  // Set by hand so that the 0 expected below must have been written by the decode.
  s.sh->decodable = 1;
  Slice rasl = cra;
  rasl.nal_type = 8;
  rasl.slice_type = 0;
  rasl.poc_lsb = 12;
  ASSERT_EQ(s.slice(rasl, 1), 0);
  EXPECT_EQ(s.sh->decodable, 0);
  // A RASL picture at POC 20 lies past the bound of 16, which ends the skipping: the bound goes
  // back to INT_MIN, below any POC.
  rasl.nal_type = 9;
  rasl.poc_lsb = 20;
  ASSERT_EQ(s.slice(rasl, 1), 0);
  EXPECT_EQ(s.sh->rasl_bound, INT_MIN);
}

TEST(HevcSlice, IdrStartsASequenceAndLeavesNoRaslBound) {
  SliceStore s;
  s.setup();
  uint16_t before = s.sh->seq_counter;
  ASSERT_EQ(s.slice(s.u.slice), 0);
  // The cast makes the sum wrap as the 16-bit counter does, so the check would hold at 65535 too.
  EXPECT_EQ(s.sh->seq_counter, static_cast<uint16_t>(before + 1));
  // The header starts zeroed, so INT_MIN shows that the IDR wrote the bound itself.
  EXPECT_EQ(s.sh->rasl_bound, INT_MIN);
}

}  // namespace
