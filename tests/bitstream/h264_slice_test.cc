// H.264 slice headers written bit by bit with the library's writer against a small store of
// parameter sets: one row per rejection and per rule the header parser adds.
#include "bitstream/h264_slice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/zv_alloc.h"
#include "bitstream/h2645_util.h"
#include "bitstream/h264_ps.h"
#include "support/base_log_capture.h"

using carvo_test::BaseLogCapture;

namespace {

// Builds one bitstream in a zeroed buffer of 4096 bytes. The put calls return the writer itself,
// so a header is written as one chain in syntax order, and finish() closes the chain.
class Writer {
 public:
  Writer() : buf_(4096, 0) { bit_reader_init(&bw_, buf_.data(), buf_.size()); }
  // The cursor moves with the copied buffer.
  Writer(const Writer& o) : buf_(o.buf_), bw_(o.bw_) {
    // Table rows return the Writer& at the end of a chain, so their result is made by this copy.
    // Without the rebase its pointers would lead into the buffer of the temporary, which is gone
    // once the row returns. The bit position inside the byte comes over with bw_.
    bw_.start = buf_.data();
    bw_.cur = buf_.data() + (o.bw_.cur - o.bw_.start);
    bw_.end = buf_.data() + buf_.size();
  }
  // A memberwise assignment would leave the cursor pointing into the other writer's buffer.
  Writer& operator=(const Writer&) = delete;
  Writer& u(int n, uint32_t v) {
    bit_write_bits(&bw_, n, v);
    return *this;
  }
  // Exp-Golomb: 0 is written as 1, and 3 as 00100.
  Writer& ue(uint32_t v) {
    bit_write_ue(&bw_, v);
    return *this;
  }
  // Signed values are folded into ue codes, v > 0 to 2v - 1 and the others to -2v, so -4 becomes
  // code 8, written 0001001.
  Writer& se(int32_t v) {
    bit_write_se(&bw_, v);
    return *this;
  }
  // Adds the stop bit and gives the RBSP.
  std::vector<uint8_t> finish() {
    bit_write_bit(&bw_, 1);
    // Whole bytes up to the cursor, plus one if a byte is begun. Three bits and the stop bit leave
    // cur at the start with bits_left 4, which gives one byte; a stop bit that fills its byte adds
    // none.
    std::vector<uint8_t> out(buf_.begin(),
                             buf_.begin() + (bw_.cur - bw_.start) + (bw_.bits_left != 8));
    return out;
  }

 private:
  std::vector<uint8_t> buf_;
  bit_reader bw_;
};

// Passes a record through the library's writer and parser, so the tests use parameter sets in the
// form the parser stores them. A failed ASSERT leaves only this helper; SetUp goes on.
template <typename Rec>
void store(avc_ps_context* ps, const Rec& rec, int (*write)(const Rec*, bit_reader*),
           int (*parse)(avc_ps_context*, bit_reader*)) {
  std::vector<uint8_t> buf(2048, 0);
  bit_reader bw;
  bit_reader_init(&bw, buf.data(), buf.size());
  write(&rec, &bw);
  bit_reader br;
  // The reader ends at the writer's cursor, so the set has to end on a byte boundary for its last
  // bits to be seen.
  bit_reader_init(&br, buf.data(), static_cast<size_t>(bw.cur - bw.start));
  ASSERT_EQ(parse(ps, &br), 0);
}

// SPS 0: 320x240 frames, 4-bit frame_num, 6-bit POC lsb. SPS 1: field coding without 8x8
// inference. PPS 0 CAVLC with deblocking control; 1 CABAC with weighted prediction; 2 an l1
// default of 21; 3 CABAC; 4 on SPS 1; 6 slice groups of map type 4; 7 on SPS 2 (removed).
class SliceHeader : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&ps_, 0, sizeof(ps_));
    sps_t s{};
    s.profile_idc = 100;
    s.level_idc = 30;
    s.chroma_format_idc = 1;
    // 2 + 4 gives the 6 bits that head() writes for the POC lsb; log2_max_frame_num_minus4 stays
    // 0, hence its 4-bit frame_num.
    s.log2_max_pic_order_cnt_lsb_minus4 = 2;
    s.max_num_ref_frames = 2;
    s.pic_width_in_mbs_minus1 = 19;
    s.pic_height_in_map_units_minus1 = 14;
    s.frame_mbs_only_flag = 1;
    s.direct_8x8_inference_flag = 1;
    store(&ps_, s, avc_write_sps, avc_decode_nal_sps);
    sps_t f = s;
    f.seq_parameter_set_id = 1;
    f.frame_mbs_only_flag = 0;
    // Map units cover two macroblock rows once frame_mbs_only_flag is 0, so 7 gives 2 * (7 + 1) =
    // 16 rows.
    f.pic_height_in_map_units_minus1 = 7;
    f.direct_8x8_inference_flag = 0;
    store(&ps_, f, avc_write_sps, avc_decode_nal_sps);
    sps_t gone = s;
    gone.seq_parameter_set_id = 2;
    store(&ps_, gone, avc_write_sps, avc_decode_nal_sps);

    pps_t p{};
    p.deblocking_filter_control_present_flag = 1;
    store(&ps_, p, avc_write_pps, avc_decode_nal_pps);
    pps_t w = p;
    w.pic_parameter_set_id = 1;
    w.entropy_coding_mode_flag = 1;
    w.weighted_pred_flag = 1;
    w.weighted_bipred_idc = 1;
    store(&ps_, w, avc_write_pps, avc_decode_nal_pps);
    pps_t l1 = p;
    l1.pic_parameter_set_id = 2;
    // The PPS parser accepts 20, so it is the slice header parser that meets the limit of 15 for
    // frames.
    l1.num_ref_idx_l1_default_active_minus1 = 20;
    store(&ps_, l1, avc_write_pps, avc_decode_nal_pps);
    pps_t c = p;
    c.pic_parameter_set_id = 3;
    c.entropy_coding_mode_flag = 1;
    store(&ps_, c, avc_write_pps, avc_decode_nal_pps);
    pps_t fp = p;
    fp.pic_parameter_set_id = 4;
    fp.seq_parameter_set_id = 1;
    store(&ps_, fp, avc_write_pps, avc_decode_nal_pps);
    pps_t g = p;
    g.pic_parameter_set_id = 6;
    g.num_slice_groups_minus1 = 1;
    g.slice_group_map_type = 4;
    g.slice_group_change_rate_minus1 = 9;
    store(&ps_, g, avc_write_pps, avc_decode_nal_pps);
    pps_t orphan = p;
    orphan.pic_parameter_set_id = 7;
    orphan.seq_parameter_set_id = 2;
    store(&ps_, orphan, avc_write_pps, avc_decode_nal_pps);
    // SPS 2 had to exist while PPS 7 was stored; now the PPS refers to nothing. Clearing the slot
    // keeps avc_ps_uninit from meeting a freed pointer.
    zv_free(ps_.sps[2]);
    ps_.sps[2] = nullptr;
    // No SPS may stay selected from the storing above, or a test could start from one that no
    // slice chose.
    ps_.current_sps = nullptr;
    std::memset(&sh_, 0, sizeof(sh_));
  }
  void TearDown() override { avc_ps_uninit(&ps_); }

  // The reset comes first so that a test which parses several headers sees no field left from the
  // one before.
  int parse(uint8_t nal_header, const std::vector<uint8_t>& rbsp) {
    h264_slice_header_reset(&sh_);
    return zv_h264_decode_slice_header(&ps_, &sh_, nal_header, rbsp.data(),
                                       static_cast<int64_t>(rbsp.size()));
  }

  avc_ps_context ps_;
  h264_slice_header sh_;
};

constexpr uint8_t kIdr = 0x65;     // nal_ref_idc 3, type 5
constexpr uint8_t kRef = 0x41;     // nal_ref_idc 2, type 1
// With nal_ref_idc 0 a header has no reference marking, so these rows go from reordering or
// weights straight to cabac_init_idc or the QP delta.
constexpr uint8_t kNonRef = 0x01;  // nal_ref_idc 0, type 1

// first_mb_in_slice, slice_type, pps id, frame_num (4 bits), idr_pic_id, POC lsb (6 bits).
Writer head(uint32_t slice_type, uint32_t pps = 0, bool idr = false) {
  // Fits the PPSs on SPS 0 only. Under SPS 1 a field_pic_flag follows frame_num, so the row on PPS
  // 4 writes its own bits.
  Writer w;
  w.ue(0).ue(slice_type).ue(pps).u(4, idr ? 0 : 3);
  if (idr) w.ue(0);
  w.u(6, 10);
  return w;
}

struct Rejection {
  const char* name;
  uint8_t nal;
  std::function<Writer()> bits;
  // Part of the expected message; it may be shorter than the line logged.
  const char* log;
};

// Lets gtest print a failing row by name instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const Rejection& r) { return os << r.name; }

// Rows stop at the value that is to be refused. QP starts at 26: a delta of -30 gives -4, logged
// unsigned as 4294967292, and 26 gives 52. The l1 value 0xFFFFFFFF becomes 0 when one is added in
// 32 bits. reordering_past_ref_count sends two entries for a list of one reference.
// p_with_large_l1_default fails although a P slice has no l1 list.
const Rejection kRejections[] = {
    {"idr_with_p", kIdr, [] { return Writer().ue(0).ue(0); }, "invalid slice type 0"},
    {"slice_type_10", kRef, [] { return Writer().ue(0).ue(10); }, "invalid slice type 10"},
    {"no_pps", kRef, [] { return Writer().ue(0).ue(0).ue(5); }, "no pps found 5"},
    {"no_sps", kRef, [] { return Writer().ue(0).ue(0).ue(7); }, "sps 2 not found"},
    {"field_b_without_8x8_inference", kNonRef, [] { return Writer().ue(0).ue(1).ue(4).u(4, 1); },
     "invalid 8x8 inference"},
    {"p_with_large_l1_default", kNonRef, [] { return head(0, 2).u(1, 0); },
     "reference overflow 0 > 15 or 20 > 15"},
    {"override_l0_16", kNonRef, [] { return head(0).u(1, 1).ue(16); },
     "reference overflow 16 > 15 or 0 > 15"},
    {"override_zero_l1_in_b", kNonRef, [] { return head(1).u(1, 1).u(1, 1).ue(0).ue(0xFFFFFFFFu); },
     "reference overflow"},
    {"reordering_idc_4", kNonRef, [] { return head(0).u(1, 0).u(1, 1).ue(4); },
     "illegal reordering_of_pic_nums_idc 4"},
    {"reordering_past_ref_count", kNonRef,
     [] { return head(0).u(1, 0).u(1, 1).ue(0).ue(0).ue(0).ue(0).ue(3); },
     "reference count overflow"},
    {"cabac_init_idc_3", kNonRef, [] { return head(0, 3).u(1, 0).u(1, 0).ue(3); },
     "cabac_init_idc 3 overflow"},
    {"qp_below_zero", kIdr, [] { return head(2, 0, true).u(1, 0).u(1, 0).se(-30); },
     "QP 4294967292 out of range"},
    {"qp_above_51", kIdr, [] { return head(7, 0, true).u(1, 0).u(1, 0).se(26); },
     "QP 52 out of range"},
    {"deblocking_idc_3", kIdr, [] { return head(2, 0, true).u(1, 0).u(1, 0).se(0).ue(3); },
     "deblocking_filter_idc 3 out of range"},
    {"deblocking_alpha_7", kIdr,
     [] { return head(2, 0, true).u(1, 0).u(1, 0).se(0).ue(0).se(7).se(0); },
     "deblocking filter parameters 7 0 out of range"},
};

// SliceHeader already derives from ::testing::Test, so only the parameter interface is mixed in;
// TestWithParam would bring a second Test base.
class SliceRejected : public SliceHeader, public ::testing::WithParamInterface<Rejection> {};

TEST_P(SliceRejected, GivesMinus3WithItsLogLine) {
  const Rejection& row = GetParam();
  BaseLogCapture log;
  // The rows share the code -3, so only the log line tells which check refused the header.
  EXPECT_EQ(parse(row.nal, row.bits().finish()), -3);
  EXPECT_TRUE(log.contains(row.log)) << row.log;
}

// gtest accepts only letters, digits and underscores in these names, and no duplicates.
INSTANTIATE_TEST_SUITE_P(Table, SliceRejected, ::testing::ValuesIn(kRejections),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SliceHeader, AFailedHeaderKeepsWhatItRead) {
  BaseLogCapture log;
  // A B slice on PPS 2 without an override takes the defaults 1 and 21. The second is refused, and
  // neither count reaches the header, while slice_type, read earlier, stays.
  EXPECT_EQ(parse(kNonRef, head(1, 2).u(1, 0).u(1, 0).finish()), -3);
  EXPECT_EQ(sh_.slice_type, 1u);
  EXPECT_EQ(sh_.ref_count[0], 0u);
  EXPECT_EQ(sh_.list_count, 0u);
  EXPECT_TRUE(log.contains("parse ref count failed -3"));
  EXPECT_EQ(zv_h264_decode_slice_header(nullptr, &sh_, kRef, nullptr, 0), -104);
  bit_reader br{};
  EXPECT_EQ(zv_h264_decode_slice_header_raw(&ps_, nullptr, kRef, &br), -104);
}

TEST_F(SliceHeader, IdrFieldsAndQpWithTheBitDepthOffset) {
  // The two flags after the head are the IDR marking bits. QP is 26 + 0 - 4 = 22, since at 8 bits
  // the depth offset adds 0. Slice type 7 is stored as read, not reduced to 2.
  ASSERT_EQ(parse(kIdr, head(7, 0, true).u(1, 1).u(1, 0).se(-4).ue(1).finish()), 0);
  EXPECT_EQ(sh_.slice_type, 7u);
  EXPECT_EQ(sh_.pic_order_cnt_lsb, 10u);
  EXPECT_EQ(sh_.no_output_of_prior_pics_flag, 1u);
  EXPECT_EQ(sh_.qp, 22u);
  EXPECT_EQ(sh_.disable_deblocking_filter_idc, 1u);
  EXPECT_EQ(sh_.list_count, 0u);
}

TEST_F(SliceHeader, OutOfRangeWeightDenominatorIsZeroed) {
  BaseLogCapture log;
  // P slice on PPS 1: no override, no reordering, weights with luma denominator 9, one
  // entry without weights, no marking, cabac_init_idc 0, qp delta 0, deblocking off.
  Writer w = head(5, 1);
  w.u(1, 0).u(1, 0).ue(9).ue(2).u(1, 0).u(1, 0).ue(0).se(0).ue(1);
  // The bad denominator does not fail the header, and the chroma value 2 right behind it shows
  // that the reader kept its place.
  ASSERT_EQ(parse(kNonRef, w.finish()), 0);
  EXPECT_EQ(sh_.luma_log2_weight_denom, 0u);
  EXPECT_EQ(sh_.chroma_log2_weight_denom, 2u);
  EXPECT_TRUE(log.contains("luma_log2_weight_denom 9 is out of range"));
}

TEST_F(SliceHeader, SpSliceReadsLikeSliceType3) {
  for (uint32_t type : {3u, 8u}) {
    Writer w = head(type);
    // One extra l0 reference, no reordering, no marking commands, QP 26 + 2 = 28, then the two SP
    // fields sp_for_switch_flag and slice_qs_delta, and deblocking off. The override covers l0
    // only, so ref_count[1] keeps the PPS default of 1.
    w.u(1, 1).ue(1).u(1, 0).u(1, 0).se(2).u(1, 1).se(-2).ue(1);
    ASSERT_EQ(parse(kRef, w.finish()), 0) << type;
    EXPECT_EQ(sh_.num_ref_idx_active_override_flag, 1u);
    EXPECT_EQ(sh_.ref_count[0], 2u);
    EXPECT_EQ(sh_.ref_count[1], 1u);
    EXPECT_EQ(sh_.sp_for_switch_flag, 1u);
    EXPECT_EQ(sh_.slice_qs_delta, -2);
    EXPECT_EQ(sh_.qp, 28u);
  }
}

TEST_F(SliceHeader, ReorderingAndMarkingAreStoredWithinTheirBounds) {
  // P slice with two reordering entries and 70 marking operations: the first 64 are kept,
  // the rest read so that the QP after them is still in step.
  Writer w = head(0);
  w.u(1, 1).ue(1);  // override: two references
  // Entry (0, 4), entry (2, 1), then the end code 3. Two entries are just allowed for two
  // references, and the end code is stored behind them at index 2.
  w.u(1, 1).ue(0).ue(4).ue(2).ue(1).ue(3);
  w.u(1, 1);
  for (int i = 0; i < 70; ++i) w.ue(1).ue(static_cast<uint32_t>(i));
  // The 0 ends the marking list. A parser that stopped reading at 64 operations would take the
  // remaining ones for the QP delta.
  w.ue(0).se(3).ue(1);
  ASSERT_EQ(parse(kRef, w.finish()), 0);
  EXPECT_EQ(sh_.ref_list[0].modification_of_pic_nums_idc[0], 0u);
  EXPECT_EQ(sh_.ref_list[0].abs_diff_pic_num_minus1[0], 4u);
  EXPECT_EQ(sh_.ref_list[0].long_term_pic_num[1], 1u);
  EXPECT_EQ(sh_.ref_list[0].modification_of_pic_nums_idc[2], 3u);
  EXPECT_EQ(sh_.memory_management_control_operation[63], 1u);
  EXPECT_EQ(sh_.difference_of_pic_nums_minus1[63], 63u);
  EXPECT_EQ(sh_.slice_qp_delta, 3);
}

TEST_F(SliceHeader, SliceGroupChangeCycleWidthFollowsThePicture) {
  // 300 map units at a rate of 10: Ceil(Log2(30 + 1)) = 5 bits.
  Writer w = head(2, 6, true);
  // 17 is 10001 and the stop bit follows it, so a wrong width shows at once: 4 bits would give 8,
  // and 6 bits 35.
  w.u(1, 0).u(1, 0).se(0).ue(1).u(5, 17);
  ASSERT_EQ(parse(kIdr, w.finish()), 0);
  EXPECT_EQ(sh_.slice_group_change_cycle, 17u);
}

TEST(SliceHelpers, BitsRemainAlignAndSkip) {
  uint8_t data[4] = {0xFF, 0x00, 0x00, 0x00};
  bit_reader br;
  bit_reader_init(&br, data, sizeof(data));
  bit_read_bits(&br, 3);
  h264_slice_byte_align(&br);
  EXPECT_EQ(br.cur, data + 1);
  // The bytes left are all zero and still count as remaining.
  EXPECT_TRUE(h264_slice_bits_remain(&br));
  pps_t cabac{};
  cabac.entropy_coding_mode_flag = 1;
  // For a CABAC PPS the skip goes to the end of the data.
  h264_slice_data_skip(&cabac, &br);
  EXPECT_FALSE(h264_slice_bits_remain(&br));
}

}  // namespace
