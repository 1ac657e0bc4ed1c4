// Name tables for log lines and the NAL-type predicates per codec.
#include "bitstream/h2645_util_names.h"

#include <gtest/gtest.h>

#include <vector>

#include "bitstream/media_stream_parser.h"

namespace {

// Checks the name lookups and the per-codec NAL type predicates against fixed tables. The cases
// sit at the edges of the known ranges, because the numbers passed in may be outside every table
// and must still give a usable answer.
TEST(H264Names, NalTypesSliceTypesAndFrameTypes) {
  EXPECT_STREQ(h264_nal_type_name(0), "None");
  EXPECT_STREQ(h264_nal_type_name(5), "IDR_SLICE");
  EXPECT_STREQ(h264_nal_type_name(13), "SPS_EXT");
  EXPECT_STREQ(h264_nal_type_name(19), "AUXILIARY_SLICE");
  // 14 is a gap between the named types 13 and 19; the others lie above 19.
  for (uint32_t t : {14u, 20u, 255u, 1000u}) EXPECT_STREQ(h264_nal_type_name(t), "UNKNOWN") << t;
  EXPECT_TRUE(h264_nal_type_valid(13));
  EXPECT_TRUE(h264_nal_type_valid(19));
  EXPECT_FALSE(h264_nal_type_valid(14));
  EXPECT_STREQ(h264_slice_type_name(0), "SLICE_P");
  EXPECT_STREQ(h264_slice_type_name(9), "SLICE_SI_ONLY");
  EXPECT_STREQ(h264_slice_type_name(10), "UNKNOWN");
  // Frame type 7 falls back to "NONE", the name of 0, and not to "UNKNOWN" as in the other two
  // tables.
  const char* frames[] = {"NONE", "IDR", "I", "P", "B", "SP", "SI", "NONE"};
  for (uint32_t t = 0; t < 8; ++t) EXPECT_STREQ(frame_type_name(t), frames[t]) << t;
}

// The expected answers for one type number; a row of all false is a type in none of the five
// classes.
struct Predicate {
  uint32_t fourcc;
  uint32_t type;
  bool slice, sei, sps, pps, vps;
};

TEST(CodecNal, PredicatesPerFourcc) {
  const uint32_t h264 = MEDIA_FOURCC_H264, hevc = MEDIA_FOURCC_HEVC, av1 = MEDIA_FOURCC_AV1;
  // The first character is in the lowest byte: 'h' is 0x68, '2' is 0x32.
  EXPECT_EQ(h264, 0x34363268u);
  EXPECT_EQ(hevc, 0x63766568u);
  // A number counts only together with its codec: 32 is a VPS in HEVC and nothing in H.264. HEVC
  // 10 and 22 come right after the accepted slice types 9 and 21.
  const Predicate rows[] = {
      {h264, 1, true, false, false, false, false},   {h264, 5, true, false, false, false, false},
      {h264, 6, false, true, false, false, false},   {h264, 7, false, false, true, false, false},
      {h264, 8, false, false, false, true, false},   {h264, 32, false, false, false, false, false},
      {hevc, 0, true, false, false, false, false},   {hevc, 9, true, false, false, false, false},
      {hevc, 10, false, false, false, false, false}, {hevc, 21, true, false, false, false, false},
      {hevc, 22, false, false, false, false, false}, {hevc, 32, false, false, false, false, true},
      {hevc, 33, false, false, true, false, false},  {hevc, 34, false, false, false, true, false},
      {hevc, 39, false, true, false, false, false},  {hevc, 40, false, true, false, false, false},
      {av1, 1, false, false, false, false, false},   {av1, 6, false, false, false, false, false},
      {av1, 33, false, false, false, false, false},
  };
  for (const Predicate& r : rows) {
    // The double negation turns any non-zero result into true before the comparison.
    EXPECT_EQ(!!codec_nal_is_slice(r.fourcc, r.type), r.slice) << r.fourcc << " " << r.type;
    EXPECT_EQ(!!codec_nal_is_sei(r.fourcc, r.type), r.sei) << r.fourcc << " " << r.type;
    EXPECT_EQ(!!codec_nal_is_sps(r.fourcc, r.type), r.sps) << r.fourcc << " " << r.type;
    EXPECT_EQ(!!codec_nal_is_pps(r.fourcc, r.type), r.pps) << r.fourcc << " " << r.type;
    EXPECT_EQ(!!codec_nal_is_vps(r.fourcc, r.type), r.vps) << r.fourcc << " " << r.type;
  }
  // 5 and 6 equal a four-byte start code plus the NAL header of one or two bytes; AV1 has no NAL
  // units.
  EXPECT_EQ(codec_sei_prefix_size(h264), 5);
  EXPECT_EQ(codec_sei_prefix_size(hevc), 6);
  EXPECT_EQ(codec_sei_prefix_size(av1), 0);
}

}  // namespace
