// H.264 parameter sets: rejections as a table of hand-made sets written with the library's
// own writer, the derived values, the writer's round trip over ffmpeg encodes, and the
// full-range rewrite checked with ffprobe and frame hashes.
#include "bitstream/h264_ps.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/zv_alloc.h"
#include "base/zv_log.h"
#include "bitstream/h2645_util.h"
#include "support/base_log_capture.h"
#include "support/test_util.h"
#include "tests/bitstream/h264_test_util.h"

using carvo_test::BaseLogCapture;
using carvo_test::Bytes;

namespace {

// Owns one parameter set context for a test. sps() and pps() wrap the bytes in a bit reader and
// pass on the decoder's return code; the records they store stay in the context and are released
// with it, so pointers taken from get() must not outlive the Store.
class Store {
 public:
  // The decoders compare with and replace stored sets, so the context has to start out zeroed.
  Store() { std::memset(&ps_, 0, sizeof(ps_)); }
  ~Store() { avc_ps_uninit(&ps_); }
  avc_ps_context* get() { return &ps_; }
  int sps(const Bytes& rbsp) { return parse(rbsp, avc_decode_nal_sps); }
  int pps(const Bytes& rbsp) { return parse(rbsp, avc_decode_nal_pps); }

 private:
  // Both decoders share one signature. The bytes start after the NAL header, as the RBSP helpers
  // below produce them.
  int parse(const Bytes& rbsp, int (*fn)(avc_ps_context*, bit_reader*)) {
    bit_reader br;
    bit_reader_init(&br, rbsp.data(), rbsp.size());
    return fn(&ps_, &br);
  }
  avc_ps_context ps_;
};

using SpsPtr = std::unique_ptr<sps_t, void (*)(void*)>;
using PpsPtr = std::unique_ptr<pps_t, void (*)(void*)>;

// The record comes zeroed, so a test sets only the fields it cares about. The deleter frees the
// struct alone and not what its pointer fields refer to.
SpsPtr new_sps() { return SpsPtr(static_cast<sps_t*>(zv_mallocz(sizeof(sps_t))), zv_free); }
PpsPtr new_pps() { return PpsPtr(static_cast<pps_t*>(zv_mallocz(sizeof(pps_t))), zv_free); }

// A plain 320x240 High-profile SPS (id 0) with a VUI carrying timing information.
SpsPtr base_sps() {
  SpsPtr s = new_sps();
  s->profile_idc = 100;
  s->level_idc = 30;
  s->chroma_format_idc = 1;
  s->log2_max_frame_num_minus4 = 0;
  s->pic_order_cnt_type = 0;
  s->log2_max_pic_order_cnt_lsb_minus4 = 2;
  s->max_num_ref_frames = 1;
  // The size is coded in macroblocks minus one: (19 + 1) * 16 = 320 and (14 + 1) * 16 = 240.
  s->pic_width_in_mbs_minus1 = 19;
  s->pic_height_in_map_units_minus1 = 14;
  s->frame_mbs_only_flag = 1;
  s->direct_8x8_inference_flag = 1;
  s->vui_parameters_present_flag = 1;
  s->timing_info_present_flag = 1;
  // H.264 counts two ticks per frame, so 50 / (2 * 1) is 25 frames per second.
  s->num_units_in_tick = 1;
  s->time_scale = 50;
  s->fixed_frame_rate_flag = 1;
  s->bitstream_restriction_flag = 1;
  s->motion_vectors_over_pic_boundaries_flag = 1;
  s->log2_max_mv_length_horizontal = 11;
  s->log2_max_mv_length_vertical = 11;
  // With the restriction flag set this 0 is coded in the stream. A test that wants the derived
  // reorder depth must clear the flag.
  s->max_num_reorder_frames = 0;
  s->max_dec_frame_buffering = 1;
  return s;
}

// Both ids stay 0, so this PPS refers to the SPS from base_sps(), which must be stored first for
// it to be accepted.
PpsPtr base_pps() {
  PpsPtr p = new_pps();
  p->deblocking_filter_control_present_flag = 1;
  return p;
}

template <typename Rec>
Bytes write_rbsp(const Rec* r, int (*fn)(const Rec*, bit_reader*), size_t cap = 8192) {
  // The bit writer drops what does not fit, so cap must exceed the largest set a test builds or
  // the result would be cut without an error.
  Bytes buf(cap, 0);
  bit_reader bw;
  bit_reader_init(&bw, buf.data(), buf.size());
  fn(r, &bw);
  // Whole bytes plus one for a started byte. After 10 bits cur is at byte 1 with bits_left 6,
  // which gives 2 bytes; after 16 bits bits_left is 8 and nothing is added.
  buf.resize(static_cast<size_t>(bw.cur - bw.start) + (bw.bits_left != 8 ? 1 : 0));
  return buf;
}

Bytes sps_rbsp(const sps_t* s) { return write_rbsp(s, avc_write_sps); }
Bytes pps_rbsp(const pps_t* p) { return write_rbsp(p, avc_write_pps); }

// Bits written one syntax element at a time with the library's writer.
class Writer {
 public:
  // bw_ keeps pointers into buf_, so the buffer has to be built first; the order of the members
  // below ensures that.
  Writer() : buf_(4096, 0) { bit_reader_init(&bw_, buf_.data(), buf_.size()); }
  // A copy's cursor would still point into the buffer of the object it was copied from.
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  Writer& u(int n, uint32_t v) {
    bit_write_bits(&bw_, n, v);
    return *this;
  }
  Writer& ue(uint32_t v) {
    bit_write_ue(&bw_, v);
    return *this;
  }
  Writer& se(int32_t v) {
    bit_write_se(&bw_, v);
    return *this;
  }
  // rbsp_trailing_bits(), then the RBSP.
  Bytes finish() {
    // A 1 bit and then zeros up to the byte boundary: 13 bits grow to 16. Data that already ends
    // on a boundary gets a whole extra byte, 0x80.
    bit_write_bit(&bw_, 1);
    while (bw_.bits_left != 8) bit_write_bit(&bw_, 0);
    // bits_left is 8 here, so cur stands just past the last byte written and needs no rounding.
    return Bytes(buf_.begin(), buf_.begin() + (bw_.cur - bw_.start));
  }

 private:
  Bytes buf_;
  bit_reader bw_;
};

// Sets the log level for one scope. The destructor restores the old one even when an ASSERT leaves
// the test early, so other tests do not inherit the change.
class LogLevel {
 public:
  explicit LogLevel(uint32_t level) : saved_(zv_log_get_level()) { zv_log_set_level(level); }
  ~LogLevel() { zv_log_set_level(saved_); }

 private:
  uint32_t saved_;
};

// ---------------------------------------------------------------------------------------
// Rejections

struct SpsRejection {
  // Becomes the last part of the test name, so it must be unique in the table and use only
  // letters, digits and underscores.
  const char* name;
  // Applied to a fresh base_sps() before it is written, so a row changes only what it is about.
  std::function<void(sps_t*)> change;
  // A part of the expected log line; the match is by substring.
  const char* log;
};

// Lets GoogleTest print the row's name in a failure where it would otherwise dump the bytes of the
// struct.
std::ostream& operator<<(std::ostream& os, const SpsRejection& r) { return os << r.name; }

// Many rows sit one step past a limit: id 32 after 31, 17 reference frames after 16, 33 buffers
// after 32. Where a field is coded only behind a flag or a type, the row sets that too, or the bad
// value would not reach the bytes.
const SpsRejection kSpsRejections[] = {
    {"sps_id", [](sps_t* s) { s->seq_parameter_set_id = 32; }, "sps_id 32 out of range"},
    {"chroma_format", [](sps_t* s) { s->chroma_format_idc = 4; }, "chroma_format_idc 4"},
    {"separate_planes",
     [](sps_t* s) {
       // The separate plane flag is part of the syntax only for chroma format 3, so both are
       // needed.
       s->chroma_format_idc = 3;
       s->separate_colour_plane_flag = 1;
     },
     "separate color planes are not supported"},
    {"depth_mismatch", [](sps_t* s) { s->bit_depth_luma_minus8 = 2; },
     "Different chroma and luma bit depth"},
    {"depth_15", [](sps_t* s) { s->bit_depth_luma_minus8 = s->bit_depth_chroma_minus8 = 7; },
     "illegal bit depth value (15, 15)"},
    {"frame_num_bits", [](sps_t* s) { s->log2_max_frame_num_minus4 = 13; },
     "log2_max_frame_num_minus4 out of range (0-12) 13"},
    {"poc_lsb_bits", [](sps_t* s) { s->log2_max_pic_order_cnt_lsb_minus4 = 13; },
     "log2_max_pic_order_cnt_lsb_minus4 (13) is out of range"},
    {"poc_cycle",
     [](sps_t* s) {
       // The cycle length is coded only for order count type 1.
       s->pic_order_cnt_type = 1;
       s->num_ref_frames_in_pic_order_cnt_cycle = 256;
     },
     "num_ref_frames_in_pic_order_cnt_cycle overflow 256"},
    {"poc_type", [](sps_t* s) { s->pic_order_cnt_type = 3; }, "illegal POC type 3"},
    {"ref_frames", [](sps_t* s) { s->max_num_ref_frames = 17; }, "too many reference frames 17"},
    {"height", [](sps_t* s) { s->pic_height_in_map_units_minus1 = 0x3FFFFFFE; }, "height overflow"},
    {"mb_width", [](sps_t* s) { s->pic_width_in_mbs_minus1 = 0x7FFFFFE; },
     "mb_width/height overflow"},
    // 65536 x 65536 macroblocks: the 32-bit product would be 0.
    {"mb_65536",
     [](sps_t* s) { s->pic_width_in_mbs_minus1 = s->pic_height_in_map_units_minus1 = 65535; },
     "mb_width/height overflow"},
    {"crop_width",
     [](sps_t* s) {
       s->frame_cropping_flag = 1;
       // 4:2:0 crops in units of 2 luma samples, so 80 + 80 units remove 2 * 160 = 320 samples,
       // the entire width.
       s->frame_crop_left_offset = 80;
       s->frame_crop_right_offset = 80;
     },
     "crop values invalid 80 80 0 0 / 320 240"},
    {"crop_height",
     [](sps_t* s) {
       s->frame_cropping_flag = 1;
       // 120 units of 2 lines remove all 240 lines. The log shows the offsets as coded, beside the
       // size in samples.
       s->frame_crop_bottom_offset = 120;
     },
     "crop values invalid 0 0 0 120 / 320 240"},
    {"aspect_ratio",
     [](sps_t* s) {
       s->aspect_ratio_info_present_flag = 1;
       s->aspect_ratio_idc = 20;
     },
     "illegal aspect ratio"},
    {"cpb_count",
     [](sps_t* s) {
       s->nal_hrd_parameters_present_flag = 1;
       // The field holds the count minus one, so 32 means 33 buffers, as the log line says.
       s->cpb_cnt_minus1 = 32;
     },
     "cpb_count 33 invalid"},
    {"reorder", [](sps_t* s) { s->max_num_reorder_frames = 17; },
     "Clipping illegal num_reorder_frames 17"},
};

class SpsRejected : public ::testing::TestWithParam<SpsRejection> {};

TEST_P(SpsRejected, GivesMinus3AndItsLogLineAndLeavesTheStore) {
  const SpsRejection& row = GetParam();
  Store store;
  SpsPtr good = base_sps();
  // A good set with id 0 goes in first, so that there is something a failed parse could damage.
  ASSERT_EQ(store.sps(sps_rbsp(good.get())), 0);
  sps_t* kept = store.get()->current_sps;
  SpsPtr bad = base_sps();
  row.change(bad.get());
  // Opened only now, so lines from storing the good set cannot count as a match.
  BaseLogCapture log;
  EXPECT_EQ(store.sps(sps_rbsp(bad.get())), -3);
  EXPECT_TRUE(log.contains(row.log)) << row.log;
  // Comparing the pointer shows that the old record was neither replaced nor parsed anew, both as
  // the current set and by its id.
  EXPECT_EQ(store.get()->current_sps, kept);
  EXPECT_EQ(avc_ps_get_sps(store.get(), 0), kept);
}

INSTANTIATE_TEST_SUITE_P(Table, SpsRejected, ::testing::ValuesIn(kSpsRejections),
                         [](const auto& info) { return std::string(info.param.name); });

struct PpsRejection {
  const char* name;
  std::function<void(pps_t*)> change;
  // Checked as a substring, except that an empty string skips the check.
  const char* log;  // empty: rejected without a line of its own
};

std::ostream& operator<<(std::ostream& os, const PpsRejection& r) { return os << r.name; }

// The rows depend on what the test stores beforehand: SPS 0 is the plain set, SPS 1 has 11-bit
// samples, and 5 is not stored at all. The chroma offsets of 13 and -13 are one step outside the
// range of -12 to 12.
const PpsRejection kPpsRejections[] = {
    {"pps_id", [](pps_t* p) { p->pic_parameter_set_id = 256; }, "pps_id 256 out of range"},
    {"unknown_sps", [](pps_t* p) { p->seq_parameter_set_id = 5; }, "sps_id 5 out of range"},
    {"sps_id_range", [](pps_t* p) { p->seq_parameter_set_id = 32; }, "sps_id 32 out of range"},
    {"luma_bit_depth_11", [](pps_t* p) { p->seq_parameter_set_id = 1; },
     "Unimplemented luma bit depth=11"},
    {"ref_l0", [](pps_t* p) { p->num_ref_idx_l0_default_active_minus1 = 32; },
     "reference overflow (pps)"},
    {"ref_l1", [](pps_t* p) { p->num_ref_idx_l1_default_active_minus1 = 32; },
     "reference overflow (pps)"},
    {"chroma_qp", [](pps_t* p) { p->chroma_qp_index_offset = 13; }, ""},
    {"second_chroma_qp",
     [](pps_t* p) {
       // The second offset belongs to the optional tail, which is written only when more_data is
       // set.
       p->more_data = 1;
       p->second_chroma_qp_index_offset = -13;
     },
     ""},
    {"slice_groups_9", [](pps_t* p) { p->num_slice_groups_minus1 = 8; }, "FMO not supported"},
    // Map type 6 sized by a count the SPS does not back (2^32 ids would be written).
    {"fmo_map_size",
     [](pps_t* p) {
       p->num_slice_groups_minus1 = 1;
       p->slice_group_map_type = 6;
       // The count is the field plus one, 2^32, while the SPS has 20 * 15 = 300 map units.
       // Comparing after the addition in 32 bits would see 0.
       p->pic_size_in_map_units_minus1 = 0xFFFFFFFFu;
     },
     "pic_size_in_map_units 4294967296 differs from the sps (300)"},
    // A change rate of 2^32 would be 0 in 32 bits, and the slice header divides by it.
    {"fmo_change_rate",
     [](pps_t* p) {
       p->num_slice_groups_minus1 = 1;
       p->slice_group_map_type = 4;
       p->slice_group_change_rate_minus1 = 0xFFFFFFFFu;
     },
     "slice_group_change_rate 0 out of range"},
    {"fmo_change_rate_picture",
     [](pps_t* p) {
       p->num_slice_groups_minus1 = 1;
       p->slice_group_map_type = 3;
       // 300 + 1 = 301, one more than the 300 map units of the picture.
       p->slice_group_change_rate_minus1 = 300;
     },
     "slice_group_change_rate 301 out of range"},
};

class PpsRejected : public ::testing::TestWithParam<PpsRejection> {};

TEST_P(PpsRejected, GivesMinus3AndLeavesTheStore) {
  const PpsRejection& row = GetParam();
  Store store;
  // The temporary record lives until the end of this statement, long enough for sps_rbsp to copy
  // it into bytes.
  ASSERT_EQ(store.sps(sps_rbsp(base_sps().get())), 0);
  SpsPtr deep = base_sps();
  deep->seq_parameter_set_id = 1;
  // 3 + 8 gives 11 bits. The SPS itself is accepted; only a PPS that refers to it is turned down.
  deep->bit_depth_luma_minus8 = deep->bit_depth_chroma_minus8 = 3;
  ASSERT_EQ(store.sps(sps_rbsp(deep.get())), 0);
  // Stored under id 0, the id most bad rows also use, so a parse that stored its result too early
  // would overwrite it.
  ASSERT_EQ(store.pps(pps_rbsp(base_pps().get())), 0);
  pps_t* kept = store.get()->current_pps;
  PpsPtr bad = base_pps();
  row.change(bad.get());
  BaseLogCapture log;
  EXPECT_EQ(store.pps(pps_rbsp(bad.get())), -3);
  if (*row.log) {
    EXPECT_TRUE(log.contains(row.log)) << row.log;
  }
  // A failed parse changes neither the current PPS nor the one filed under its id.
  EXPECT_EQ(store.get()->current_pps, kept);
  EXPECT_EQ(avc_ps_get_pps(store.get(), 0), kept);
}

INSTANTIATE_TEST_SUITE_P(Table, PpsRejected, ::testing::ValuesIn(kPpsRejections),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Accepted sets and derived values

TEST(H264Sps, SameBytesAreNotParsedAgainAndChangedBytesReplace) {
  // The line about the unchanged set is looked for at debug level, so the level is raised before
  // anything is parsed.
  LogLevel level(ZV_LOG_DEBUG);
  Store store;
  Bytes rbsp = sps_rbsp(base_sps().get());
  ASSERT_EQ(store.sps(rbsp), 0);
  sps_t* first = store.get()->current_sps;
  BaseLogCapture log;
  ASSERT_EQ(store.sps(rbsp), 0);
  EXPECT_TRUE(log.contains("sps not changed"));
  EXPECT_EQ(avc_ps_get_sps(store.get(), 0), first);
  // The comparison covers all bytes, so even a byte behind the stop bit counts as a change. Its 8
  // bits are what the last check finds as trailing bits.
  rbsp.push_back(0x80);  // one trailing byte more: parsed again
  ASSERT_EQ(store.sps(rbsp), 0);
  // The old record has been replaced by now, so first may only be compared and not followed.
  EXPECT_NE(avc_ps_get_sps(store.get(), 0), first);
  EXPECT_EQ(store.get()->current_sps->trailing_bits_count, 8);
}

TEST(H264Sps, ProfilesWithoutChromaSyntaxDefaultTo420And8Bits) {
  for (uint32_t profile : {66u, 77u, 88u, 134u}) {
    SpsPtr s = base_sps();
    s->profile_idc = profile;
    // The writer leaves the chroma fields out for these profiles, so this 3 does not reach the
    // bytes. The decoder has to fill in format 1 and 8 bits by itself.
    s->chroma_format_idc = 3;  // not written for these profiles
    Store store;
    ASSERT_EQ(store.sps(sps_rbsp(s.get())), 0) << profile;
    const sps_t* got = store.get()->current_sps;
    EXPECT_EQ(got->chroma_format_idc, 1u) << profile;
    EXPECT_EQ(got->bit_depth_luma, 8u);
    EXPECT_EQ(got->bit_depth_chroma, 8u);
    EXPECT_EQ(got->width, 320u);
  }
}

TEST(H264Sps, DefaultReorderDepthFollowsTheLevel) {
  struct Row {
    uint32_t level;
    uint32_t mbw_minus1, mbh_minus1;
    // 80 x 45 macroblocks are 3600, and the 18000 that level 3.1 allows hold 5 such frames. 120 x
    // 68 are 8160, and 32768 at level 4 hold 4. A single macroblock at level 1 would allow far
    // more and stops at 15; level 9 gives 15 as well, with the same picture as the first row.
    uint32_t want;
  } rows[] = {{31, 79, 44, 5}, {9, 79, 44, 15}, {40, 119, 67, 4}, {10, 0, 0, 15}};
  for (const Row& r : rows) {
    SpsPtr s = base_sps();
    s->level_idc = r.level;
    s->pic_width_in_mbs_minus1 = r.mbw_minus1;
    s->pic_height_in_map_units_minus1 = r.mbh_minus1;
    // With the restriction fields gone the stream states no reorder depth, so the decoder must
    // derive it. Left in, the coded 0 would be used.
    s->bitstream_restriction_flag = 0;
    Store store;
    ASSERT_EQ(store.sps(sps_rbsp(s.get())), 0);
    EXPECT_EQ(store.get()->current_sps->max_num_reorder_frames, r.want) << "level " << r.level;
  }
}

TEST(H264Sps, CroppedHdSizeAndInterlacedUnits) {
  SpsPtr s = base_sps();
  s->pic_width_in_mbs_minus1 = 119;
  // 68 macroblock rows make 1088 lines. The bottom offset of 4 units of 2 lines removes 8 and
  // leaves 1080.
  s->pic_height_in_map_units_minus1 = 67;
  s->frame_cropping_flag = 1;
  s->frame_crop_bottom_offset = 4;
  Store store;
  ASSERT_EQ(store.sps(sps_rbsp(s.get())), 0);
  const sps_t* got = store.get()->current_sps;
  EXPECT_EQ(got->mb_height, 68u);
  EXPECT_EQ(got->crop_bottom, 8u);
  EXPECT_EQ(got->height, 1080u);
  EXPECT_EQ(got->width, 1920u);

  // Field coding doubles both the height and the vertical crop unit.
  s->frame_mbs_only_flag = 0;
  // 34 map units of two rows each give 68 macroblock rows again. The crop unit is now 4 lines, so
  // an offset of 2 removes the same 8.
  s->pic_height_in_map_units_minus1 = 33;
  s->frame_crop_bottom_offset = 2;
  ASSERT_EQ(store.sps(sps_rbsp(s.get())), 0);
  // The changed bytes replaced the stored record, so the pointer has to be fetched again.
  got = store.get()->current_sps;
  EXPECT_EQ(got->mb_height, 68u);
  EXPECT_EQ(got->crop_bottom, 8u);
  EXPECT_EQ(got->height, 1080u);
}

TEST(H264Sps, VuiAspectRatioTimingAndTruncation) {
  SpsPtr s = base_sps();
  s->aspect_ratio_info_present_flag = 1;
  // 255 means that the ratio itself is in the stream, so 4:3 comes back as written.
  s->aspect_ratio_idc = 255;
  s->sar_num = 4;
  s->sar_den = 3;
  Store store;
  ASSERT_EQ(store.sps(sps_rbsp(s.get())), 0);
  EXPECT_EQ(store.get()->current_sps->sar_num, 4u);
  EXPECT_EQ(store.get()->current_sps->sar_den, 3u);
  // Any other index selects a fixed ratio, 12:11 for 2. The 4 and 3 still in the record are not
  // written.
  s->aspect_ratio_idc = 2;
  ASSERT_EQ(store.sps(sps_rbsp(s.get())), 0);
  EXPECT_EQ(store.get()->current_sps->sar_num, 12u);
  EXPECT_EQ(store.get()->current_sps->sar_den, 11u);

  // Timing of 0 is logged and dropped, the SPS kept.
  s->time_scale = 0;
  BaseLogCapture log;
  ASSERT_EQ(store.sps(sps_rbsp(s.get())), 0);
  EXPECT_TRUE(log.contains("time_scale/num_units_in_tick invalid or unsupported (0/1)"));
  // Clearing the flag tells users of the record that there is no frame rate, so they do not divide
  // by a zero.
  EXPECT_EQ(store.get()->current_sps->timing_info_present_flag, 0u);

  // A VUI that ends right after the chroma location.
  SpsPtr t = base_sps();
  // Both fields carry type 1, and the decoder stores the location as the type plus one, hence the
  // 2 checked at the end.
  t->chroma_loc_info_present_flag = 1;
  t->chroma_sample_loc_type_top_field = 1;
  t->chroma_sample_loc_type_bottom_field = 1;
  t->timing_info_present_flag = 0;
  t->bitstream_restriction_flag = 0;
  Bytes rbsp = sps_rbsp(t.get());
  // Cut after the chroma location: everything after it is a handful of bits.
  rbsp.resize(rbsp.size() - 1);
  // The capture has been open since the timing check, so its older lines are removed first.
  log.clear();
  Store cut;
  // A VUI that stops early is no reason to reject the set: the decoder logs it and keeps what it
  // read up to there.
  ASSERT_EQ(cut.sps(rbsp), 0);
  EXPECT_TRUE(log.contains("Truncated VUI"));
  EXPECT_TRUE(log.contains("chroma_sample_location:2"));
  EXPECT_EQ(cut.get()->current_sps->chroma_location, 2u);
}

TEST(H264Sps, TrailingBitsAreKeptAndWrittenBack) {
  Bytes rbsp = sps_rbsp(base_sps().get());
  // Two bytes behind the set's own stop bit, so 16 bits are left over when parsing is done.
  rbsp.push_back(0x80);
  rbsp.push_back(0x00);
  BaseLogCapture log;
  Store store;
  ASSERT_EQ(store.sps(rbsp), 0);
  const sps_t* got = store.get()->current_sps;
  EXPECT_EQ(got->trailing_bits_count, 16);
  EXPECT_EQ(got->trailing_bits[0], 0x80);
  EXPECT_TRUE(log.contains("bits left 16 val 80"));
  // The leftover bits are stored in the record and written after the stop bit, so even these bytes
  // survive the round trip.
  EXPECT_EQ(sps_rbsp(got), rbsp);
}

TEST(H264Sps, WriterReproducesHandMadeSets) {
  // Each entry turns on a part of the syntax that the base set leaves out: the order count cycle,
  // the scaling lists, and HRD with colour description. The first changes nothing and checks the
  // base set itself.
  std::vector<std::function<void(sps_t*)>> variants = {
      [](sps_t*) {},
      [](sps_t* s) {
        s->pic_order_cnt_type = 1;
        // Negative and positive offsets make both signs go through the signed Exp-Golomb code.
        s->offset_for_non_ref_pic = -3;
        s->num_ref_frames_in_pic_order_cnt_cycle = 3;
        s->offset_for_ref_frame[0] = 1;
        s->offset_for_ref_frame[1] = -2;
        s->offset_for_ref_frame[2] = 3;
      },
      [](sps_t* s) {
        s->seq_scaling_matrix_present_flag = 1;
        s->seq_scaling_list_present_flag[0] = 1;
        s->use_default_scaling_matrix_4x4_flag[0] = 1;
        // Lists 0 to 5 are the 4x4 ones, so flag 6 belongs to scaling_list_8x8[0]. The formula
        // yields 1 to 255 and never 0, since a scale of 0 ends a list early; j = 7 gives 1 + 259 %
        // 255 = 5.
        s->seq_scaling_list_present_flag[6] = 1;
        for (int j = 0; j < 64; ++j)
          s->scaling_list_8x8[0][j] = static_cast<uint8_t>(1 + (j * 37) % 255);
      },
      [](sps_t* s) {
        s->nal_hrd_parameters_present_flag = 1;
        // A count minus one of 1 means two buffers. Each of the two has only some of its values
        // set and keeps zero in the others.
        s->cpb_cnt_minus1 = 1;
        s->bit_rate_value_minus1[0] = 1000;
        s->cpb_size_value_minus1[1] = 5000;
        s->cbr_flag[1] = 1;
        s->initial_cpb_removal_delay_length_minus1 = 23;
        s->time_offset_length = 24;
        s->video_signal_type_present_flag = 1;
        s->video_format = 5;
        s->video_full_range_flag = 1;
        s->colour_description_present_flag = 1;
        s->colour_primaries = 9;
        s->transfer_characteristics = 16;
        s->matrix_coefficients = 9;
      },
  };
  for (size_t i = 0; i < variants.size(); ++i) {
    SpsPtr s = base_sps();
    variants[i](s.get());
    Bytes rbsp = sps_rbsp(s.get());
    Store store;
    ASSERT_EQ(store.sps(rbsp), 0) << i;
    // Comparing bytes covers each coded field at once, including those no check names.
    EXPECT_EQ(sps_rbsp(store.get()->current_sps), rbsp) << "variant " << i;
  }
  // Declared outside the block, so the text is read after the store is gone. That works only
  // because the dump is an allocation of its own, which the caller frees.
  char* dump = nullptr;
  {
    SpsPtr s = base_sps();
    variants[1](s.get());
    Store store;
    ASSERT_EQ(store.sps(sps_rbsp(s.get())), 0);
    dump = avc_sps_dump(store.get()->current_sps);
  }
  ASSERT_NE(dump, nullptr);
  std::string text(dump);
  zv_free(dump);
  // rfind with position 0 can match only at the beginning, so this tests the first line of the
  // dump.
  EXPECT_EQ(text.rfind("sps {\n", 0), 0u);
  EXPECT_NE(text.find("  profile_idc: 100\n"), std::string::npos);
  EXPECT_NE(text.find("offset_for_ref_frame: [1, -2, 3]\n"), std::string::npos);
  EXPECT_NE(text.find("  vui {\n"), std::string::npos);
}

// More than 1024 bytes of SPS come back whole, never cut.
TEST(H264Sps, LargeSpsIsWrittenWhole) {
  SpsPtr s = base_sps();
  s->seq_scaling_matrix_present_flag = 1;
  for (int i = 0; i < 8; ++i) s->seq_scaling_list_present_flag[i] = 1;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 16; ++j) s->scaling_list_4x4[i][j] = (j & 1) ? 1 : 255;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 64; ++j) s->scaling_list_8x8[i][j] = (j & 1) ? 1 : 255;
  s->pic_order_cnt_type = 1;
  // 255 offsets of one million take 41 bits each, about 1300 bytes, enough alone to pass the 1024
  // the test is about.
  s->num_ref_frames_in_pic_order_cnt_cycle = 255;
  for (int i = 0; i < 255; ++i) s->offset_for_ref_frame[i] = (i & 1) ? -1000000 : 1000000;
  s->nal_hrd_parameters_present_flag = s->vcl_hrd_parameters_present_flag = 1;
  // Each of the 32 buffers adds two 63-bit codes and a flag, 127 bits, which also exercises codes
  // longer than 32 bits.
  s->cpb_cnt_minus1 = 31;
  for (int i = 0; i < 32; ++i)
    s->bit_rate_value_minus1[i] = s->cpb_size_value_minus1[i] = 0x7FFFFFFF;
  Bytes rbsp = sps_rbsp(s.get());
  // Keeps the test honest: if the set shrank below this size, the rest would no longer check a
  // large one.
  ASSERT_GT(rbsp.size(), 1024u);
  Store store;
  ASSERT_EQ(store.sps(rbsp), 0);
  uint8_t* nal = nullptr;
  int size = 0;
  // The call allocates the output and the caller frees it with zv_free.
  ASSERT_EQ(avc_sps_to_nal(store.get()->current_sps, &nal, &size), 0);
  ASSERT_NE(nal, nullptr);
  sps_t* back = avc_decode_sps(nal, size);
  // The decoded record does not depend on these bytes, so they can go before it is used.
  zv_free(nal);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(sps_rbsp(back), rbsp);
  zv_free(back);
  // A null record gives -1 and touches no output this test goes on to use.
  EXPECT_EQ(avc_sps_to_nal(nullptr, &nal, &size), -1);
}

TEST(H264Sps, FullRangeFlagAndColourQueries) {
  SpsPtr s = base_sps();
  s->vui_parameters_present_flag = 0;
  EXPECT_FALSE(avc_sps_is_full_range(s.get()));
  // -1 stands for "not stated", as 0 is a value the field itself can hold.
  EXPECT_EQ(avc_sps_get_colour_primaries(s.get()), -1);
  // Returns 0 because there was no video signal type yet and the call had to add one, with format
  // 5, "unspecified". Both later calls find one and return 1, whichever way the flag changes, so
  // the result is not the old flag.
  EXPECT_EQ(avc_sps_set_full_range(s.get(), 1), 0);
  EXPECT_TRUE(avc_sps_is_full_range(s.get()));
  EXPECT_EQ(s->video_format, 5u);
  s->video_format = 2;
  EXPECT_EQ(avc_sps_set_full_range(s.get(), 0), 1);
  EXPECT_FALSE(avc_sps_is_full_range(s.get()));
  EXPECT_EQ(avc_sps_set_full_range(s.get(), 1), 1);
  EXPECT_EQ(s->video_format, 2u);  // an existing signal type keeps its format
  s->colour_description_present_flag = 1;
  s->colour_primaries = 9;
  EXPECT_EQ(avc_sps_get_colour_primaries(s.get()), 9);
}

TEST(H264Sps, DecodeSpsRejectsDamagedBytes) {
  BaseLogCapture log;
  // Null bytes are refused even with a size given.
  EXPECT_EQ(avc_decode_sps(nullptr, 4), nullptr);
  // The first three bytes are profile 100, constraint bits 0 and level 30. 0x88 then starts with a
  // 1, which is sps_id 0, followed by 0001000, a chroma_format_idc of 7, above the limit of 3.
  const uint8_t bad[] = {0x64, 0x00, 0x1E, 0x88};  // sps_id 32 and more
  EXPECT_EQ(avc_decode_sps(bad, sizeof(bad)), nullptr);
  // The caller sees only a null record; the decoder's code goes to the log.
  EXPECT_TRUE(log.contains("decode nal sps failed -3"));
}

// ---------------------------------------------------------------------------------------
// PPS

TEST(H264Pps, DerivedValuesAndTheOptionalTail) {
  Store store;
  SpsPtr s = base_sps();
  // 10-bit samples matter here because they shift the initial QP derived from the PPS below.
  s->bit_depth_luma_minus8 = s->bit_depth_chroma_minus8 = 2;
  ASSERT_EQ(store.sps(sps_rbsp(s.get())), 0);
  PpsPtr p = base_pps();
  p->pic_init_qp_minus26 = -4;
  p->num_ref_idx_l0_default_active_minus1 = 2;
  p->chroma_qp_index_offset = 2;
  p->more_data = 1;
  p->transform_8x8_mode_flag = 1;
  p->second_chroma_qp_index_offset = -2;
  Bytes rbsp = pps_rbsp(p.get());
  ASSERT_EQ(store.pps(rbsp), 0);
  const pps_t* got = store.get()->current_pps;
  EXPECT_EQ(got->more_data, 1u);
  EXPECT_EQ(got->transform_8x8_mode_flag, 1u);
  // 26 - 4 = 22 from the PPS, plus 6 for each of the 2 bits above 8. init_qp therefore depends on
  // the SPS that was stored when the PPS was parsed.
  EXPECT_EQ(got->init_qp, 22 + 12);
  EXPECT_EQ(got->ref_count[0], 3u);
  // The flag is set because the two chroma offsets, 2 and -2, differ.
  EXPECT_EQ(got->chroma_qp_diff, 1u);
  EXPECT_EQ(pps_rbsp(got), rbsp);

  // Without the tail the second offset follows the first.
  p->more_data = 0;
  rbsp = pps_rbsp(p.get());
  ASSERT_EQ(store.pps(rbsp), 0);
  got = store.get()->current_pps;
  EXPECT_EQ(got->more_data, 0u);
  EXPECT_EQ(got->second_chroma_qp_index_offset, 2);
  EXPECT_EQ(got->chroma_qp_diff, 0u);
}

// A 4:4:4 SPS makes the PPS carry twelve list flags; writing the record gives them all back.
TEST(H264Pps, ScalingListsRoundTripForEveryChromaFormat) {
  for (uint32_t chroma : {1u, 3u}) {
    Store store;
    SpsPtr s = base_sps();
    // The number of lists in a PPS comes from the SPS it names, so this SPS has to be stored
    // before the PPS can be parsed.
    s->chroma_format_idc = chroma;
    ASSERT_EQ(store.sps(sps_rbsp(s.get())), 0);
    Bytes rbsp;
    {
      Writer w;
      // Ids 0 and 0, the entropy and field order flags, one slice group, the default reference
      // counts, the weighting fields, then the two QP values and the chroma offset.
      w.ue(0).ue(0).u(1, 1).u(1, 0).ue(0).ue(0).ue(0).u(1, 0).u(2, 0).se(0).se(0).se(0);
      w.u(1, 1).u(1, 0).u(1, 0);
      w.u(1, 1).u(1, 1);  // transform_8x8_mode_flag, pic_scaling_matrix_present_flag
      // Six 4x4 lists for both formats, plus two 8x8 lists, or six for 4:4:4.
      const int lists = chroma == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        w.u(1, i == 1 || i == 7 ? 1 : 0);
        // List 1 is coded in full. The deltas repeat -1, 0, 1 from a start of 8, so the scales run
        // 7, 7, 8 and none becomes 0, which would end the list.
        if (i == 1)
          for (int j = 0; j < 16; ++j) w.se(j % 3 - 1);
        // 8 - 8 = 0 as the first scale means "use the default". List 7 is the second 8x8 list,
        // hence index 1 in the check below.
        if (i == 7) w.se(-8);  // use the default list
      }
      w.se(3);
      rbsp = w.finish();
    }
    ASSERT_EQ(store.pps(rbsp), 0) << chroma;
    const pps_t* got = store.get()->current_pps;
    EXPECT_EQ(got->use_default_scaling_matrix_8x8_flag[1], 1u);
    // The offset comes after the lists, so it is right only if the decoder read the correct number
    // of them.
    EXPECT_EQ(got->second_chroma_qp_index_offset, 3);
    EXPECT_EQ(pps_rbsp(got), rbsp) << chroma;
  }
}

// Zero bytes after the stop bit are not more RBSP data.
TEST(H264Pps, TrailingZeroBytesAreNotReadAsTheTail) {
  Store store;
  ASSERT_EQ(store.sps(sps_rbsp(base_sps().get())), 0);
  Bytes rbsp = pps_rbsp(base_pps().get());
  // The search for the tail has to look for the last 1 bit. Counting the bytes left would take
  // these two for a transform flag and more.
  rbsp.push_back(0);
  rbsp.push_back(0);
  ASSERT_EQ(store.pps(rbsp), 0);
  const pps_t* got = store.get()->current_pps;
  EXPECT_EQ(got->more_data, 0u);
  EXPECT_EQ(got->transform_8x8_mode_flag, 0u);
}

TEST(H264Pps, ConstrainedProfilesNeverReadTheTail) {
  Store store;
  SpsPtr s = base_sps();
  s->profile_idc = 77;
  // Main profile with this constraint has no 8x8 transform. The tail is in the bytes below, yet
  // the decoder leaves it unread and still accepts the PPS.
  s->constraint_set_flag[1] = 1;
  ASSERT_EQ(store.sps(sps_rbsp(s.get())), 0);
  PpsPtr p = base_pps();
  p->more_data = 1;
  p->transform_8x8_mode_flag = 1;
  ASSERT_EQ(store.pps(pps_rbsp(p.get())), 0);
  EXPECT_EQ(store.get()->current_pps->more_data, 0u);
  EXPECT_EQ(store.get()->current_pps->transform_8x8_mode_flag, 0u);
}

TEST(H264Pps, SliceGroupMapOfTheSpsSize) {
  Store store;
  SpsPtr s = base_sps();
  // 2 x 2 macroblocks make 4 map units, the number the PPS must repeat as 3 plus one.
  s->pic_width_in_mbs_minus1 = 1;
  s->pic_height_in_map_units_minus1 = 1;
  ASSERT_EQ(store.sps(sps_rbsp(s.get())), 0);
  PpsPtr p = base_pps();
  p->num_slice_groups_minus1 = 2;
  p->slice_group_map_type = 6;
  p->pic_size_in_map_units_minus1 = 3;
  // Three groups need ids 0 to 2, which take 2 bits each.
  p->slice_group_id_bits = 2;
  // Four ids, one for each map unit. The -1 is not coded: the decoder puts it behind the last id
  // as an end mark, and the fifth comparison checks it.
  int32_t ids[5] = {0, 1, 2, 1, -1};
  p->slice_group_id = ids;
  Bytes rbsp = pps_rbsp(p.get());
  // The record only borrowed the local array for writing and must not keep pointing at it.
  p->slice_group_id = nullptr;
  ASSERT_EQ(store.pps(rbsp), 0);
  const pps_t* got = store.get()->current_pps;
  ASSERT_NE(got->slice_group_id, nullptr);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(got->slice_group_id[i], ids[i]);
  EXPECT_EQ(pps_rbsp(got), rbsp);
}

// ---------------------------------------------------------------------------------------
// Round trip over real encodes

struct EncodeCase {
  // Names both the fixture file and the test. One test also compares it, so renaming rt_hrd would
  // switch off its extra check.
  const char* name;
  const char* args;
};

// Each encode brings in another part of the SPS: colour description, fractional frame rate, high
// bit depth, other chroma formats, field coding, HRD. 1080 and 642x362 are not multiples of 16, so
// those sets also carry cropping.
const EncodeCase kEncodes[] = {
    {"rt_high_bt709",
     "-f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 2 -c:v libx264 "
     "-preset veryfast -profile:v high -colorspace bt709 -color_primaries bt709 "
     "-color_trc bt709 -pix_fmt yuv420p"},
    {"rt_main_ntsc",
     "-f lavfi -i testsrc2=size=1280x720:rate=30000/1001 -frames:v 2 -c:v libx264 "
     "-preset veryfast -profile:v main -pix_fmt yuv420p"},
    {"rt_high10",
     "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 2 -c:v libx264 "
     "-preset veryfast -pix_fmt yuv420p10le"},
    {"rt_high422",
     "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 2 -c:v libx264 "
     "-preset veryfast -pix_fmt yuv422p"},
    {"rt_high444",
     "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 2 -c:v libx264 "
     "-preset veryfast -pix_fmt yuv444p"},
    {"rt_interlaced",
     "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 2 -c:v libx264 "
     "-preset veryfast -pix_fmt yuv420p -flags +ildct+ilme -x264-params interlaced=1"},
    {"rt_odd_baseline",
     "-f lavfi -i testsrc2=size=642x362:rate=25 -frames:v 2 -c:v libx264 "
     "-preset veryfast -profile:v baseline -pix_fmt yuv420p"},
    {"rt_hrd",
     "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 2 -c:v libx264 -preset veryfast "
     "-b:v 500k -maxrate 500k -bufsize 1000k -x264-params nal-hrd=cbr -pix_fmt yuv420p"},
};

// Cuts the SPS units out of an Annex B stream without start code and header byte. Emulation
// prevention bytes stay in, as avc_decode_sps expects the payload as it stands in the stream.
std::vector<Bytes> sps_payloads(const Bytes& stream) {
  std::vector<Bytes> out;
  for (const carvo_test::NalUnit& u : carvo_test::nal_units(stream)) {
    if (u.type != 7) continue;
    // The third byte is 1 in a three-byte start code and 0 in a four-byte one. For 00 00 00 01 67
    // at offset 0 that gives 4 + 1 = 5, the first byte after the header.
    size_t header = u.offset + (stream[u.offset + 2] == 1 ? 3 : 4) + 1;
    out.emplace_back(stream.begin() + static_cast<long>(header),
                     stream.begin() + static_cast<long>(u.offset + u.size));
  }
  return out;
}

class SpsRoundTrip : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(SpsRoundTrip, DecodeThenWriteGivesTheOriginalBytes) {
  std::string path = carvo_test::fixture(std::string(GetParam().name) + ".h264", GetParam().args);
  std::vector<Bytes> spss = sps_payloads(carvo_test::read_bytes(path));
  // Without this a stream with no SPS would pass, because the loop would not run.
  ASSERT_FALSE(spss.empty());
  for (const Bytes& payload : spss) {
    sps_t* sps = avc_decode_sps(payload.data(), static_cast<int>(payload.size()));
    ASSERT_NE(sps, nullptr);
    // Makes sure the encoder really wrote the HRD fields; otherwise this case would only repeat a
    // plain one.
    if (std::string(GetParam().name) == "rt_hrd") {
      EXPECT_TRUE(sps->nal_hrd_parameters_present_flag);
    }
    uint8_t* nal = nullptr;
    int size = 0;
    ASSERT_EQ(avc_sps_to_nal(sps, &nal, &size), 0);
    // The written bytes are compared with the raw payload, so avc_sps_to_nal must put emulation
    // prevention back and leave out the start code and header.
    EXPECT_EQ(Bytes(nal, nal + size), payload);
    zv_free(nal);
    zv_free(sps);
  }
}

INSTANTIATE_TEST_SUITE_P(Encodes, SpsRoundTrip, ::testing::ValuesIn(kEncodes),
                         [](const auto& info) { return std::string(info.param.name); });

// Decodes a file with ffmpeg and returns one hash per line for each frame. Error output is merged
// into the same text, so a failing decode shows up as a difference too.
std::string frame_hashes(const std::string& path) {
  carvo_test::CmdResult r =
      carvo_test::run_cmd("ffmpeg -nostdin -hide_banner -loglevel error -i " +
                          carvo_test::shell_quote(path) + " -f framemd5 - 2>&1");
  std::string out;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    // Lines with # carry stream properties and not frames, and these may differ between files
    // whose pictures are equal.
    if (line.empty() || line[0] == '#') continue;
    // The hash is the last comma-separated field, so timestamps and sizes are left out of the
    // comparison. A line without a comma is kept whole, because npos + 1 is 0.
    out += line.substr(line.rfind(',') + 1) + "\n";
  }
  return out;
}

TEST(H264Sps, FullRangeSplicedOverEverySpsKeepsThePictures) {
  // 20 frames with a key frame at least every 5 give four or more, and the encoder repeats the SPS
  // at each. The count of 4 checked below rests on this.
  std::string path =
      carvo_test::fixture("splice_src.h264",
                          "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 20 -c:v libx264 "
                          "-preset veryfast -g 5 -pix_fmt yuv420p");
  Bytes in = carvo_test::read_bytes(path);
  Bytes out;
  // Offset in the input up to which everything has been copied or replaced.
  size_t done = 0;
  int spliced = 0;
  for (const carvo_test::NalUnit& u : carvo_test::nal_units(in)) {
    if (u.type != 7) continue;
    // Start code and header byte stay as they are; only the payload after them is decoded and
    // rewritten.
    size_t header_end = u.offset + (in[u.offset + 2] == 1 ? 3 : 4) + 1;
    sps_t* sps =
        avc_decode_sps(in.data() + header_end, static_cast<int>(u.offset + u.size - header_end));
    ASSERT_NE(sps, nullptr);
    avc_sps_set_full_range(sps, 1);
    uint8_t* nal = nullptr;
    int size = 0;
    ASSERT_EQ(avc_sps_to_nal(sps, &nal, &size), 0);
    zv_free(sps);
    // Copies everything since the previous SPS, including this one's start code and header. The
    // new payload may be longer than the old, so out and in drift apart and done counts only in
    // input offsets.
    out.insert(out.end(), in.begin() + static_cast<long>(done),
               in.begin() + static_cast<long>(header_end));
    out.insert(out.end(), nal, nal + size);
    zv_free(nal);
    // Skips the old payload, so the next copy begins right after this unit.
    done = u.offset + u.size;
    ++spliced;
  }
  // Whatever follows the last SPS, including the last pictures.
  out.insert(out.end(), in.begin() + static_cast<long>(done), in.end());
  EXPECT_GE(spliced, 4);
  carvo_test::TempDir dir;
  std::string spliced_path = dir.file("full.h264");
  carvo_test::write_file(spliced_path, std::string(out.begin(), out.end()));
  auto streams = carvo_test::probe_streams(spliced_path, false);
  ASSERT_EQ(streams.size(), 1u);
  // ffprobe's name for full range.
  EXPECT_EQ(streams[0]["color_range"], "pc");
  EXPECT_EQ(carvo_test::decode_errors(spliced_path), "");
  std::string before = frame_hashes(path);
  // If ffmpeg produced nothing for either file, two empty strings would compare equal.
  EXPECT_FALSE(before.empty());
  // The range flag only describes the samples and does not change how they are decoded, so the
  // frames must be identical. A mistake in another SPS field would show here.
  EXPECT_EQ(frame_hashes(spliced_path), before);
}

}  // namespace
