// The "av1 parser" row: hand-made OBUs for the walk's rules, and libaom streams against
// trace_headers for the sequence header fields and key-frame marking.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bitstream/av1_obu.h"
#include "bitstream/av1_stream_parser.h"
#include "bitstream/media_stream_parser.h"
#include "hevc_units.h"
#include "support/test_util.h"
#include "trace_headers.h"

using hevc_test::BitWriter;
using Bytes = std::vector<uint8_t>;

namespace {

// Builds AV1 temporal units bit by bit, runs them through the stream parser and checks the frame
// type, the stream description and the parser's private state. A SeqHeader becomes a payload,
// obu() adds header and size, cat() joins the units and Av1::parse submits the result. State lives
// on between parses of one Av1, so tests use a new one unless carrying over is the point. The last
// part splits libaom streams into temporal units and compares the parser with FFmpeg's header
// trace.
void leb128(Bytes& out, uint64_t v, int min_bytes = 1) {
  int n = 0;
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    ++n;
    // The continuation bit is also set to pad up to min_bytes: 300 in 8 bytes is AC 82 80 80 80 80
    // 80 00.
    if (v || n < min_bytes) b |= 0x80;
    out.push_back(b);
  } while (v || n < min_bytes);
}

Bytes obu(int type, const Bytes& payload) {
  // Bit 0x02 says that a size field follows; the forbidden, extension and reserved bits stay
  // clear. Type 2 gives 0x12.
  Bytes out{static_cast<uint8_t>((type << 3) | 0x02)};
  leb128(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Writes as many zeros as there are bits below the top bit of v + 1, then a one, then those bits.
// For v = 3, x is 4 and bits is 2, giving 00 1 00. x is 64 bits wide so that the largest v does
// not wrap.
void uvlc(BitWriter& w, uint32_t v) {
  uint64_t x = uint64_t{v} + 1;
  int bits = 0;
  while ((x >> bits) > 1) ++bits;
  w.u(bits, 0);
  w.u(1, 1);
  w.u(bits, x & ((uint64_t{1} << bits) - 1));
}

// The fields to vary in a sequence header; payload() writes them in bitstream order. A conditional
// field shifts all bits after it, so each condition must match what a parser expects at that
// point.
struct SeqHeader {
  uint32_t profile = 0, level = 8;
  bool timing = false;
  uint32_t units = 1001, scale = 60000, ticks = 1;
  bool equal = true;
  uint32_t width = 640, height = 360;
  int size_bits = 16;
  uint32_t primaries = 1, transfer = 1, matrix = 1, range = 0;
  bool high_bitdepth = false;
  bool bad_trailing = false;
  Bytes payload() const {
    BitWriter w;
    w.u(3, profile);
    w.u(2, 0);  // still_picture, reduced_still_picture_header
    w.u(1, timing);
    if (timing) {
      w.u(32, units);
      w.u(32, scale);
      // With units or scale at zero, neither the flag nor the tick count is written.
      // TimingOfAnEarlierHeaderIsNotReused depends on that layout.
      if (units && scale) {
        w.u(1, equal);
        // The count is coded minus one, so ticks must be at least 1.
        if (equal) uvlc(w, ticks - 1);
      }
      w.u(1, 0);  // decoder model info
    }
    w.u(1, 0);  // initial display delay
    w.u(5, 0);  // one operating point
    w.u(12, 0);
    w.u(5, level);
    // The tier bit exists only for levels above 7; the default level 8 has it.
    if (level > 7) w.u(1, 0);
    // The field widths are coded minus one in 4 bits, so size_bits may run from 1 to 16.
    w.u(4, size_bits - 1);
    w.u(4, size_bits - 1);
    w.u(size_bits, width - 1);
    w.u(size_bits, height - 1);
    w.u(1, 0);     // frame ids
    w.u(3, 0);     // sb128, filter intra, intra edge
    w.u(4, 0);     // interintra, masked, warped, dual filter
    // With order hints on, the two flags on the next line and the order hint bits further down
    // must be present.
    w.u(1, 1);     // order hint
    w.u(2, 0);     // jnt comp, ref frame mvs
    w.u(1, 1);     // choose screen content tools
    w.u(1, 1);     // choose integer mv
    w.u(3, 6);     // order hint bits
    w.u(3, 0);     // superres, cdef, restoration
    w.u(1, high_bitdepth);
    if (profile != 1) w.u(1, 0);  // mono_chrome
    // Colour description present, so the three colour bytes must follow.
    w.u(1, 1);
    w.u(8, primaries);
    w.u(8, transfer);
    w.u(8, matrix);
    w.u(1, range);
    if (profile == 0) w.u(2, 0);  // chroma sample position
    w.u(1, 0);  // separate uv delta q
    w.u(1, 0);  // film grain
    // A zero byte in place of the trailing one bit makes the header end wrongly.
    if (bad_trailing)
      w.u(8, 0);
    else
      w.trailing();
    return w.bytes();
  }
};

const Bytes kTd = obu(2, {});
const Bytes kKeyFrame = obu(6, {0x10, 0x00, 0x00});  // shown key frame
// The same leading bits in a frame header OBU, which needs a separate tile group: 0x10 is
// show_existing_frame 0, frame type 00, show_frame 1.
const Bytes kKeyFrameHeader = obu(3, {0x10, 0x00});

struct Av1 {
  media_stream_parser* p = media_stream_parser_create("av1-test", MEDIA_FOURCC_AV1);
  Av1() { EXPECT_EQ(media_stream_parser_open(p, nullptr), 0); }
  ~Av1() { media_stream_parser_free(p); }
  // Expects a return of 0 even for broken units, so a failure shows only as frame type 0 and an
  // unfilled description. The type is read before the frame is released.
  uint32_t parse(const Bytes& tu) {
    media_stream_frame* f = media_stream_frame_create(nullptr, tu.data(), tu.size(), nullptr);
    EXPECT_EQ(media_stream_parser_parse(p, f), 0);
    uint32_t t = f->frame_type;
    media_stream_frame_unref(f);
    return t;
  }
  const media_stream_info& info() { return *media_stream_parser_get_info(p); }
  av1_stream_parser_state* state() { return static_cast<av1_stream_parser_state*>(media_stream_parser_get_priv(p)); }
};

TEST(Av1Parser, SequenceHeaderTemporalUnitIsAKeyFrameAndDescribesTheStream) {
  Av1 a;
  SeqHeader s;
  s.primaries = 9, s.transfer = 16, s.matrix = 9, s.range = 1;
  EXPECT_EQ(a.parse(cat({kTd, obu(1, s.payload()), kKeyFrame})), 1u);
  EXPECT_EQ(a.info().width, 640);
  EXPECT_EQ(a.info().height, 360);
  EXPECT_EQ(a.info().primaries, 9);
  EXPECT_EQ(a.info().transfer, 16);
  EXPECT_EQ(a.info().matrix, 9);
  // The coded range flag 1 is reported as 2.
  EXPECT_EQ(a.info().range, 2);
  EXPECT_EQ(a.info().chroma_format_idc, 1);
  EXPECT_EQ(a.info().luma_bit_depth, 8);
  EXPECT_EQ(a.info().framerate_num, 0);
}

TEST(Av1Parser, TemporalUnitWithoutSequenceHeaderReportsNothing) {
  Av1 a;
  // A key frame alone is not marked: without a sequence header in the unit the type stays 0.
  EXPECT_EQ(a.parse(cat({kTd, kKeyFrame})), 0u);
  EXPECT_EQ(a.info().width, 0);
}

TEST(Av1Parser, FailingTemporalUnitsReportNothing) {
  Bytes seq = obu(1, SeqHeader{}.payload());
  Bytes too_long = obu(6, {0x10});
  // Byte 1 is the size field; it now claims 9 bytes where one follows.
  too_long[1] = 9;  // size beyond the data
  Bytes big_leb{static_cast<uint8_t>((6 << 3) | 0x02)};
  // One more than a 32-bit size can hold, coded as 80 80 80 80 10.
  leb128(big_leb, uint64_t{1} << 32);
  SeqHeader bad_tail;
  bad_tail.bad_trailing = true;
  SeqHeader bad_level;
  bad_level.level = 24;
  // Six rows begin with a good sequence header, so a width of 0 shows that a later failure also
  // keeps that header from being reported. The other two spoil the header itself.
  struct Row {
    const char* name;
    Bytes tu;
  } rows[] = {
      {"tile list OBU", cat({kTd, seq, obu(8, {0x00}), kKeyFrame})},
      {"tile group before any frame header", cat({kTd, seq, obu(4, {0x00})})},
      {"OBU larger than the data", cat({kTd, seq, too_long})},
      {"leb128 of 2^32", cat({kTd, seq, big_leb})},
      {"trailing bits", cat({kTd, obu(1, bad_tail.payload()), kKeyFrame})},
      {"reserved level", cat({kTd, obu(1, bad_level.payload()), kKeyFrame})},
      {"forbidden bit", cat({kTd, seq, Bytes{0x80 | 0x32, 0x00}})},
      {"reserved bit", cat({kTd, seq, Bytes{0x33, 0x00}})},
  };
  for (const Row& r : rows) {
    Av1 a;
    EXPECT_EQ(a.parse(r.tu), 0u) << r.name;
    EXPECT_EQ(a.info().width, 0) << r.name;
  }
}

TEST(Av1Parser, FrameHeaderThenTileGroupParses) {
  Av1 a;
  EXPECT_EQ(a.parse(cat({kTd, obu(1, SeqHeader{}.payload()), kKeyFrameHeader, obu(4, {0x00})})), 1u);
  EXPECT_EQ(a.state()->frame.show_frame, 1);
  EXPECT_EQ(a.state()->frame.frame_type, 0);
  // The payload bits after show_frame are zero, so this 1 is not read but implied by a shown key
  // frame.
  EXPECT_EQ(a.state()->frame.error_resilient_mode, 1);
}

TEST(Av1Parser, Leb128Limits) {
  Bytes eight;
  leb128(eight, 300, 8);
  bit_reader br;
  bit_reader_init(&br, eight.data(), eight.size());
  uint64_t v = 0;
  size_t n = 0;
  EXPECT_EQ(av1_read_leb128(&br, eight.size(), &v, &n), 0u);
  EXPECT_EQ(v, 300u);
  EXPECT_EQ(n, 8u);
  Bytes big;
  leb128(big, uint64_t{1} << 32);
  bit_reader_init(&br, big.data(), big.size());
  EXPECT_EQ(av1_read_leb128(&br, big.size(), &v, &n), AV1_RESULT_INVALID);
  // Both bytes announce another one, and the data ends.
  Bytes cut{0x80, 0x80};
  bit_reader_init(&br, cut.data(), cut.size());
  EXPECT_EQ(av1_read_leb128(&br, cut.size(), &v, &n), AV1_RESULT_INVALID);
}

TEST(Av1Parser, FrameRateFromTimingInfo) {
  // The rate is scale / (units * ticks) in whole numbers: 60000 / 1001 gives 59 and 30 / (1 * 2)
  // gives 15. In the last row the product is 2^32, so the quotient is 0.
  struct Row {
    uint32_t units, scale, ticks;
    int32_t num;
  } rows[] = {
      {1001, 60000, 1, 59},
      {1, 30, 2, 15},
      {0x10000, 90000, 0x10000, 0},  // 32-bit product would be 0
  };
  for (const Row& r : rows) {
    Av1 a;
    SeqHeader s;
    s.timing = true;
    s.units = r.units, s.scale = r.scale, s.ticks = r.ticks;
    EXPECT_EQ(a.parse(cat({kTd, obu(1, s.payload()), kKeyFrame})), 1u);
    EXPECT_EQ(a.info().framerate_num, r.num) << r.units << "/" << r.scale << "/" << r.ticks;
    EXPECT_EQ(a.info().framerate_den, 1);
  }
}

TEST(Av1Parser, TimingOfAnEarlierHeaderIsNotReused) {
  Av1 a;
  SeqHeader s;
  s.timing = true;
  s.ticks = 4;
  ASSERT_EQ(a.parse(cat({kTd, obu(1, s.payload()), kKeyFrame})), 1u);
  SeqHeader z = s;
  // The same parser still has 4 ticks from the first header, and this one codes no count, so the
  // field must be cleared rather than left.
  z.units = 0;  // equal_picture_interval and num_ticks_per_picture are not coded
  ASSERT_EQ(a.parse(cat({kTd, obu(1, z.payload()), kKeyFrame})), 1u);
  EXPECT_EQ(a.state()->seq.timing_info.num_ticks_per_picture, 0u);
}

TEST(Av1Parser, LargestFrameSizeDoesNotWrap) {
  Av1 a;
  SeqHeader s;
  // Coded as 65535, which just fills 16 bits; adding the one back in 16 bits would give 0.
  s.width = s.height = 65536;
  ASSERT_EQ(a.parse(cat({kTd, obu(1, s.payload()), kKeyFrame})), 1u);
  EXPECT_EQ(a.info().width, 65536);
  EXPECT_EQ(a.info().height, 65536);
}

// ---------------------------------------------------------------------------------------
// libaom streams

std::vector<Bytes> temporal_units(const std::string& d) {
  // Expects whole OBUs that each carry a size field, and copies them with their headers into the
  // current unit.
  std::vector<Bytes> out;
  size_t i = 0;
  while (i < d.size()) {
    uint8_t h = static_cast<uint8_t>(d[i]);
    int type = (h >> 3) & 0xF;
    // The extension flag puts one more header byte before the size.
    size_t p = i + 1 + ((h & 0x04) ? 1 : 0);
    uint64_t size = 0;
    for (int k = 0; k < 8 && p < d.size(); ++k) {
      uint8_t b = static_cast<uint8_t>(d[p++]);
      size |= uint64_t{b & 0x7Fu} << (7 * k);
      if (!(b & 0x80)) break;
    }
    // A temporal delimiter starts a new unit. The empty check gives back() a target if the stream
    // begins with something else.
    if (type == 2 || out.empty()) out.emplace_back();
    out.back().insert(out.back().end(), d.begin() + static_cast<long>(i), d.begin() + static_cast<long>(p + size));
    i = p + size;
  }
  return out;
}

struct Av1Case {
  const char* name;
  const char* ffmpeg;
};

class Av1StreamDescription : public testing::TestWithParam<Av1Case> {};

TEST_P(Av1StreamDescription, AgreesWithTraceHeaders) {
  const Av1Case& c = GetParam();
  std::string path = carvo_test::fixture(std::string("av1_desc_") + c.name + ".obu", std::string(c.ffmpeg) + " -f obu");
  ASSERT_TRUE(carvo_test::file_exists(path));
  trace_test::Trace t = trace_test::trace_headers(path);
  std::vector<Bytes> tus = temporal_units(carvo_test::read_file(path));
  // The loop indexes both lists by the same number, so a different split must stop the test here.
  ASSERT_EQ(tus.size(), t.packets.size());
  Av1 a;
  int keys = 0;
  for (size_t i = 0; i < tus.size(); ++i) {
    // A negative value means that the packet's trace has no such field.
    bool has_seq = t.packets[i].last("seq_profile") >= 0;
    uint32_t type = a.parse(tus[i]);
    EXPECT_EQ(type, has_seq ? 1u : 0u) << "temporal unit " << i;
    EXPECT_EQ(type == 1, t.packets[i].key) << "temporal unit " << i;
    keys += type == 1;
  }
  // At least two, so that a repeated sequence header within a stream is covered.
  EXPECT_GE(keys, 2);
  const media_stream_info& info = a.info();
  EXPECT_EQ(info.width, t.last("max_frame_width_minus_1") + 1);
  EXPECT_EQ(info.height, t.last("max_frame_height_minus_1") + 1);
  long long profile = t.last("seq_profile");
  int depth = t.last("high_bitdepth") ? (profile == 2 && t.last("twelve_bit", 0) ? 12 : 10) : 8;
  EXPECT_EQ(info.luma_bit_depth, depth);
  EXPECT_EQ(info.chroma_bit_depth, depth);
  // 2 is the unspecified code, expected when the stream carries no colour description.
  EXPECT_EQ(info.primaries, t.last("color_primaries", 2));
  EXPECT_EQ(info.transfer, t.last("transfer_characteristics", 2));
  EXPECT_EQ(info.matrix, t.last("matrix_coefficients", 2));
  EXPECT_EQ(info.range, t.last("color_range") == 1 ? 2 : 1);
  // Holds for profiles 0 and 1, which the cases use; profile 2 also allows 4:2:2.
  EXPECT_EQ(info.chroma_format_idc, profile == 1 ? 3 : 1);
  bool timing = t.last("timing_info_present_flag", 0) == 1;
  EXPECT_EQ(info.framerate_den, timing ? 1 : 0);
  // A missing field gives -1 + 1 = 0, which leads to the expected rate of 0 and avoids a division
  // by zero.
  long long ticks = t.last("num_ticks_per_picture_minus_1", -1) + 1;
  if (timing && ticks > 0)
    EXPECT_EQ(info.framerate_num, t.last("time_scale") / (t.last("num_units_in_display_tick") * ticks));
  else
    EXPECT_EQ(info.framerate_num, 0);
}

// The cases differ in timing info, bit depth, range and chroma format. The -g value is half the
// frame count in each, which yields the two key frames the test asks for.
const Av1Case kAv1Cases[] = {
    {"Timing8Bit",
     "-f lavfi -i testsrc2=size=128x96:rate=30 -frames:v 6 -pix_fmt yuv420p -c:v libaom-av1 -cpu-used 8 "
     "-g 3 -aom-params timing-info=model -color_primaries bt709 -color_trc bt709 -colorspace bt709"},
    {"NoTiming10Bit",
     "-f lavfi -i testsrc2=size=130x74:rate=25 -frames:v 6 -pix_fmt yuv420p10le -c:v libaom-av1 -cpu-used 8 "
     "-g 3 -color_range pc"},
    {"Chroma444",
     "-f lavfi -i testsrc2=size=96x64:rate=24 -frames:v 4 -pix_fmt yuv444p -c:v libaom-av1 -cpu-used 8 -g 2"},
};

INSTANTIATE_TEST_SUITE_P(Libaom, Av1StreamDescription, testing::ValuesIn(kAv1Cases),
                         [](const testing::TestParamInfo<Av1Case>& i) { return std::string(i.param.name); });

}  // namespace
