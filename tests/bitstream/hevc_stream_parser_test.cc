// The "hevc parser" row over streams made with libx265, against ffprobe and trace_headers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/zv_log.h"
#include "bitstream/hevc_stream_parser.h"
#include "bitstream/media_stream_parser.h"
#include "support/base_log_capture.h"
#include "support/test_util.h"
#include "hevc_units.h"
#include "trace_headers.h"

using carvo_test::BaseLogCapture;

namespace {

using Bytes = std::vector<uint8_t>;

// Access units of an x265 stream made with aud=1: each begins at an AUD unit.
std::vector<Bytes> access_units(const std::string& data) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 5 <= data.size(); ++i) {
    // 0x46 is type 35 (AUD) shifted left by one, and the following 1 means layer 0 with temporal
    // id 0. The loop bound keeps data[i + 4] in range.
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && static_cast<uint8_t>(data[i + 3]) == 0x46 &&
        data[i + 4] == 1)
      starts.push_back(i > 0 && data[i - 1] == 0 ? i - 1 : i);
  }
  std::vector<Bytes> aus;
  for (size_t k = 0; k < starts.size(); ++k) {
    // A unit runs up to the next AUD and the last one to the end of the data. Bytes before the
    // first AUD belong to no access unit, and a stream without AUDs gives an empty list.
    size_t end = k + 1 < starts.size() ? starts[k + 1] : data.size();
    aus.emplace_back(data.begin() + static_cast<long>(starts[k]), data.begin() + static_cast<long>(end));
  }
  return aus;
}

struct Expected {
  uint32_t frame_type;
  int32_t slice_qp;
  uint8_t gpb;
};

// Frame fields the row must report, derived from the trace of each packet.
std::vector<Expected> expected_frames(const trace_test::Trace& t) {
  // The PPS value lives outside the packet loop because a PPS applies to later packets too. It
  // starts from the extradata and is replaced whenever a packet carries a new one.
  long long init_qp = t.extradata.last("init_qp_minus26", 0);
  std::vector<Expected> out;
  for (const trace_test::TraceSection& p : t.packets) {
    // -1 means the element was not seen. Keeping that apart from 0 matters for pos and neg, since
    // a slice that picks a set from the SPS has no counts of its own and must not look like one
    // with zero references.
    long long nal = -1, slice_type = -1, qp_delta = 0, pos = -1, neg = -1;
    Expected e{0, 0, 0};
    // Evaluation waits until the unit has ended, because the reference counts and the QP delta
    // come after slice_type in the header. Units without a slice_type, such as parameter sets or
    // dependent slice segments, return early and leave the result alone.
    auto finish_slice = [&]() {
      if (slice_type < 0) return;
      uint32_t type;
      uint8_t gpb = 0, ibc = 0;
      if (nal == 19 || nal == 20) {
        type = 1;
      } else if (slice_type == 0) {
        type = 4;
        // A B slice whose own set lists no positive pictures refers only to earlier ones, and that
        // is what gpb reports.
        gpb = pos == 0;
      } else if (slice_type == 1) {
        type = 3;
        ibc = pos == 0 && neg == 0;
      } else {
        type = 2;
      }
      // Applies from the second slice of a packet on: a P slice with an explicitly empty reference
      // set then counts as type 1. In the first slice it stays type 3.
      if (e.frame_type != 0 && type == 3 && ibc) type = 1;
      // Later slices overwrite earlier ones, so a packet with four slices reports the values of
      // its last independent slice.
      e.frame_type = type;
      e.gpb = gpb;
      e.slice_qp = static_cast<int32_t>(26 + init_qp + qp_delta);
      slice_type = -1;
    };
    for (const trace_test::Element& el : p.elements) {
      if (el.name == "nal_unit_type") {
        // Has to run before nal, pos and neg change, since it judges the unit that just ended by
        // them.
        finish_slice();
        nal = el.value;
        pos = neg = -1;
      } else if (el.name == "init_qp_minus26") {
        init_qp = el.value;
      } else if (el.name == "slice_type") {
        slice_type = el.value;
      } else if (el.name == "slice_qp_delta") {
        qp_delta = el.value;
      } else if (el.name == "num_positive_pics") {
        pos = el.value;
      } else if (el.name == "num_negative_pics") {
        neg = el.value;
      }
    }
    // No further nal_unit_type follows the last unit of a packet, so its slice is settled here.
    finish_slice();
    out.push_back(e);
  }
  return out;
}

// Owns one library parser for the length of a test. parse() wraps the bytes in a temporary frame,
// copies the result out and drops its own reference, so tests read plain values from the copy and
// not its pointers.
struct Parser {
  media_stream_parser* p = media_stream_parser_create("hevc-test", MEDIA_FOURCC_HEVC);
  Parser() { EXPECT_EQ(media_stream_parser_open(p, nullptr), 0); }
  ~Parser() { media_stream_parser_free(p); }
  int parse(const Bytes& au, media_stream_frame* out) {
    media_stream_frame* f = media_stream_frame_create(nullptr, au.data(), au.size(), nullptr);
    int r = media_stream_parser_parse(p, f);
    *out = *f;
    media_stream_frame_unref(f);
    return r;
  }
  const media_stream_info& info() { return *media_stream_parser_get_info(p); }
};

struct Case {
  const char* name;
  const char* ffmpeg;  // input and encoder arguments
  const char* must_have;  // trace element that must be present with a value (name=value)
};

// The name becomes part of the gtest name and of the fixture file name, so it has to be unique and
// made of letters, digits or underscores.
std::string row_name(const testing::TestParamInfo<Case>& info) { return info.param.name; }

class HevcStreamDescription : public testing::TestWithParam<Case> {};

// Runs a whole stream through one parser, then compares per-frame values with expected_frames and
// the stream description with the trace and ffprobe.
TEST_P(HevcStreamDescription, AgreesWithFfprobeAndTraceHeaders) {
  const Case& c = GetParam();
  std::string path = carvo_test::fixture(std::string("hevc_desc_") + c.name + ".hevc", c.ffmpeg);
  ASSERT_TRUE(carvo_test::file_exists(path));
  trace_test::Trace t = trace_test::trace_headers(path);
  std::vector<carvo_test::Props> probe = carvo_test::probe_streams(path, false);
  ASSERT_EQ(probe.size(), 1u);
  std::string must = c.must_have;
  // Splits a requirement such as "nal_unit_type=8" into an element name and a number. The search
  // covers packets and not the extradata, and it makes the test fail if the encoder did not
  // produce the feature the row is for.
  size_t eq = must.find('=');
  bool found = false;
  for (const auto& p : t.packets)
    for (const auto& e : p.elements)
      if (e.name == must.substr(0, eq) && e.value == std::stoll(must.substr(eq + 1))) found = true;
  ASSERT_TRUE(found) << "the fixture lacks " << must;

  std::vector<Bytes> aus = access_units(carvo_test::read_file(path));
  std::vector<Expected> want = expected_frames(t);
  // The AUD split and FFmpeg's packets must pair up one to one, because the loop uses the same
  // index for both.
  ASSERT_EQ(aus.size(), want.size());
  Parser parser;
  // The same parser takes the units in stream order, so parameter sets carry over to units without
  // them, and index has to count up from 0.
  for (size_t i = 0; i < aus.size(); ++i) {
    media_stream_frame f;
    ASSERT_EQ(parser.parse(aus[i], &f), 0) << "access unit " << i;
    EXPECT_EQ(f.frame_type, want[i].frame_type) << "access unit " << i;
    EXPECT_EQ(f.slice_qp, want[i].slice_qp) << "access unit " << i;
    EXPECT_EQ(f.gpb, want[i].gpb) << "access unit " << i;
    EXPECT_EQ(f.status, static_cast<uint32_t>(MEDIA_STREAM_FRAME_PARSED));
    EXPECT_EQ(f.index, i);
  }

  const media_stream_info& info = parser.info();
  EXPECT_EQ(info.width, std::stoi(probe[0]["width"]));
  EXPECT_EQ(info.height, std::stoi(probe[0]["height"]));
  EXPECT_EQ(info.coded_width, t.last("pic_width_in_luma_samples"));
  EXPECT_EQ(info.coded_height, t.last("pic_height_in_luma_samples"));
  long long chroma = t.last("chroma_format_idc");
  // Window offsets count chroma samples: 2x2 luma samples in 4:2:0, 2x1 in 4:2:2 and 1x1
  // otherwise. For the 318x178 row a bottom offset of 3 means 6 luma rows, so 178 visible rows
  // come from 184 coded ones.
  int sw = chroma == 1 || chroma == 2 ? 2 : 1, sh = chroma == 1 ? 2 : 1;
  EXPECT_EQ(info.crop_left, sw * t.last("conf_win_left_offset", 0));
  EXPECT_EQ(info.crop_right, sw * t.last("conf_win_right_offset", 0));
  EXPECT_EQ(info.crop_top, sh * t.last("conf_win_top_offset", 0));
  EXPECT_EQ(info.crop_bottom, sh * t.last("conf_win_bottom_offset", 0));
  EXPECT_EQ(info.chroma_format_idc, chroma);
  EXPECT_EQ(info.luma_bit_depth, 8 + t.last("bit_depth_luma_minus8"));
  EXPECT_EQ(info.chroma_bit_depth, 8 + t.last("bit_depth_chroma_minus8"));
  EXPECT_EQ(info.profile, t.last("general_profile_idc"));
  EXPECT_EQ(info.level, t.last("general_level_idc"));
  EXPECT_EQ(info.level, std::stoi(probe[0]["level"]));
  // 2 is the code for unspecified, expected when the stream carries no colour description.
  EXPECT_EQ(info.primaries, t.last("colour_primaries", 2));
  EXPECT_EQ(info.transfer, t.last("transfer_characteristics", 2));
  EXPECT_EQ(info.matrix, t.last("matrix_coefficients", 2));
  EXPECT_EQ(info.range, t.last("video_full_range_flag", 0) ? 2 : 1);
  // ffprobe may give no range at all; whatever is not "pc" counts as limited here.
  EXPECT_EQ(info.range == 2 ? "pc" : "tv", probe[0]["color_range"] == "pc" ? std::string("pc") : std::string("tv"));
  std::string rate = probe[0]["r_frame_rate"];
  long long num = std::stoll(rate.substr(0, rate.find('/'))), den = std::stoll(rate.substr(rate.find('/') + 1));
  // ffprobe prints a fraction such as 25/1. The rows use whole frame rates, so the integer
  // division is exact and a denominator of 1 fits.
  EXPECT_EQ(info.framerate_num, num / den);
  EXPECT_EQ(info.framerate_den, 1);
}

// Each row aims at one stream feature, and its last string proves that the feature is there. aud=1
// is required in new rows too, as access_units splits at AUDs.
const Case kCases[] = {
    {"Hdr10BitOddSize",
     "-f lavfi -i testsrc2=size=318x178:rate=25 -frames:v 6 -pix_fmt yuv420p10le -c:v libx265 "
     "-x265-params aud=1:keyint=4:bframes=2:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:"
     "range=full:log-level=error",
     "conf_win_bottom_offset=3"},
    {"OpenGopCraRasl",
     "-f lavfi -i testsrc2=size=192x128:rate=30 -frames:v 20 -pix_fmt yuv420p -c:v libx265 "
     "-x265-params aud=1:keyint=8:min-keyint=8:open-gop=1:bframes=3:b-adapt=0:radl=0:"
     "colorprim=bt709:transfer=bt709:colormatrix=bt709:log-level=error",
     "nal_unit_type=8"},
    {"Rext444",
     "-f lavfi -i testsrc2=size=160x96:rate=24 -frames:v 4 -pix_fmt yuv444p -c:v libx265 "
     "-x265-params aud=1:keyint=2:log-level=error",
     "chroma_format_idc=3"},
    {"WppEntryPoints",
     "-f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 4 -pix_fmt yuv420p -c:v libx265 "
     "-x265-params aud=1:wpp=1:keyint=3:log-level=error",
     "entropy_coding_sync_enabled_flag=1"},
    {"FourSlices",
     "-f lavfi -i testsrc2=size=320x240:rate=50 -frames:v 4 -pix_fmt yuv420p -c:v libx265 "
     "-x265-params aud=1:slices=4:wpp=1:keyint=3:bframes=1:log-level=error",
     "first_slice_segment_in_pic_flag=0"},
};

INSTANTIATE_TEST_SUITE_P(X265, HevcStreamDescription, testing::ValuesIn(kCases), row_name);

// Two 64x64 pictures, both coded as keyframes. Transfer and matrix are fixed, so streams made with
// different colorprim arguments differ in their signalled primaries.
std::string small_stream(const char* name, const char* colorprim) {
  return carvo_test::fixture(std::string("hevc_ps_") + name + ".hevc",
                             std::string("-f lavfi -i testsrc2=size=64x64:rate=10 -frames:v 2 -pix_fmt yuv420p "
                                         "-c:v libx265 -x265-params aud=1:keyint=1:colorprim=") +
                                 colorprim + ":transfer=bt709:colormatrix=bt709:log-level=error");
}

TEST(HevcStreamParser, RepeatedParameterSetsAreNotParsedAgain) {
  std::vector<Bytes> aus = access_units(carvo_test::read_file(small_stream("bt709", "bt709")));
  ASSERT_GE(aus.size(), 2u);
  Parser parser;
  media_stream_frame f;
  ASSERT_EQ(parser.parse(aus[0], &f), 0);
  // The expected messages are written at debug level. The old level is put back after the capture
  // ends so that later tests keep their logging.
  uint32_t level = zv_log_get_level();
  zv_log_set_level(ZV_LOG_DEBUG);
  {
    BaseLogCapture log;
    // The same bytes go in a second time, so the three parameter sets match the stored ones. The
    // frame still has to be typed, as checked below.
    ASSERT_EQ(parser.parse(aus[0], &f), 0);
    EXPECT_TRUE(log.contains("'hevc-test' VPS not changed"));
    EXPECT_TRUE(log.contains("'hevc-test' SPS not changed"));
    EXPECT_TRUE(log.contains("'hevc-test' PPS not changed"));
    EXPECT_TRUE(log.contains("'hevc-test' nalus:[AUD,VPS,SPS,PPS,SEI_PREFIX,IDR_"));
  }
  zv_log_set_level(level);
  EXPECT_EQ(f.frame_type, 1u);
  EXPECT_EQ(parser.info().primaries, 1);
}

TEST(HevcStreamParser, SecondSpsWithOtherPrimariesReplacesTheFirst) {
  std::vector<Bytes> a = access_units(carvo_test::read_file(small_stream("bt709", "bt709")));
  std::vector<Bytes> b = access_units(carvo_test::read_file(small_stream("bt2020", "bt2020")));
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  Parser parser;
  media_stream_frame f;
  ASSERT_EQ(parser.parse(a[0], &f), 0);
  EXPECT_EQ(parser.info().primaries, 1);
  // Capture starts after the first parse, so the transition found in the log comes from the second
  // stream. 1 is BT.709 and 9 is BT.2020.
  BaseLogCapture log;
  ASSERT_EQ(parser.parse(b[0], &f), 0);
  EXPECT_EQ(parser.info().primaries, 9);
  EXPECT_TRUE(log.contains("'hevc-test' matrix 1->1 primaries 1->9 transfer 1->1"));
}

TEST(HevcStreamParser, EnhancementLayerUnitsAreSkipped) {
  std::vector<Bytes> aus = access_units(carvo_test::read_file(small_stream("bt709", "bt709")));
  ASSERT_FALSE(aus.empty());
  Parser parser;
  media_stream_frame f;
  ASSERT_EQ(parser.parse(aus[0], &f), 0);
  // The same access unit relabelled as layer 1 with other bytes must not touch anything.
  Bytes layered = aus[0];
  for (size_t i = 0; i + 4 < layered.size(); ++i) {
    // The upper five bits of this byte are the low bits of the layer id, and the lower three are
    // the temporal id plus one: 0x09 is 00001 001.
    if (layered[i] == 0 && layered[i + 1] == 0 && layered[i + 2] == 1) layered[i + 4] = 0x09;  // layer 1, tid 1
  }
  media_stream_frame g;
  ASSERT_EQ(parser.parse(layered, &g), 0);
  // With the units skipped no slice is seen, so the type stays 0, while the width from the first
  // parse is kept.
  EXPECT_EQ(g.frame_type, 0u);
  EXPECT_EQ(parser.info().width, 64);
}

TEST(HevcStreamParser, NoStartCodeLogsAtMost128Bytes) {
  Parser parser;
  Bytes junk(300, 0xAB);
  BaseLogCapture log;
  media_stream_frame f;
  EXPECT_EQ(parser.parse(junk, &f), 0);
  std::string hex;
  for (const std::string& l : log.lines()) {
    size_t at = l.find("'hevc-test' stream bytes:");
    // 25 is the length of the searched text, so hex starts right behind the colon.
    if (at != std::string::npos) hex = l.substr(at + 25);
  }
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  std::string want;
  // 128 bytes print as 256 upper-case digits, although 300 bytes went in.
  for (int i = 0; i < 128; ++i) want += "AB";
  EXPECT_EQ(hex, want);
}

// A unit in Annex B form: start code, the 2-byte header, the escaped RBSP.
void append_nal(Bytes& au, int type, const Bytes& rbsp) {
  // The shift leaves the top bit of the layer id 0, so type 33 becomes 0x42; the final 1 is layer
  // 0, temporal id 0.
  au.insert(au.end(), {0, 0, 0, 1, static_cast<uint8_t>(type << 1), 1});
  Bytes nal(rbsp.size() * 2 + 2);
  int64_t n = avc_rbsp_to_nal(nal.data(), rbsp.data(), static_cast<int64_t>(rbsp.size()));
  au.insert(au.end(), nal.begin(), nal.begin() + n);
}

TEST(HevcStreamParser, SliceHeaderLongerThanTheUnescapedPrefixParses) {
  hevc_test::Vps vps;
  hevc_test::Sps sps;
  hevc_test::Pps pps;
  pps.wpp = true;
  hevc_test::Slice slice;
  slice.entry_points = true;
  // 600 offsets of 32 bits take 2400 bytes, which puts the QP delta early and the end of the
  // header far into the unit. wpp in the PPS is what makes these fields part of the header.
  slice.num_entry = 600;
  slice.offset_len_minus1 = 31;
  slice.qp_delta = 3;
  Bytes au;
  append_nal(au, 32, vps.rbsp());
  append_nal(au, 33, sps.rbsp());
  append_nal(au, 34, pps.rbsp());
  append_nal(au, 19, slice.rbsp());
  // 0x55 contains no zero byte, so the data can form neither a start code nor a sequence that
  // needs escaping.
  au.insert(au.end(), 4000, 0x55);  // slice data
  Parser parser;
  media_stream_frame f;
  ASSERT_EQ(parser.parse(au, &f), 0);
  EXPECT_EQ(f.frame_type, 1u);
  // 26 plus init_qp_minus26 of 0 plus the slice delta of 3.
  EXPECT_EQ(f.slice_qp, 29);
  // More entry points than the bits of the first prefix: checked against the whole unit.
  slice.num_entry = 2700;
  slice.offset_len_minus1 = 0;
  Bytes au2;
  // This access unit holds just the slice, so parsing it depends on the parameter sets kept from
  // the first one.
  append_nal(au2, 19, slice.rbsp());
  au2.insert(au2.end(), 4000, 0x55);
  ASSERT_EQ(parser.parse(au2, &f), 0);
  EXPECT_EQ(f.slice_qp, 29);
}

TEST(HevcNalNames, TableAndUnknown) {
  EXPECT_STREQ(hevc_nal_type_name(0), "TRAIL_N");
  EXPECT_STREQ(hevc_nal_type_name(21), "CRA_NUT");
  EXPECT_STREQ(hevc_nal_type_name(40), "SEI_SUFFIX");
  // 40 and 41 sit on either side of the end of the named types, and 63 is the largest value the
  // six-bit field can hold.
  EXPECT_STREQ(hevc_nal_type_name(41), "UNKNOWN");
  EXPECT_STREQ(hevc_nal_type_name(63), "UNKNOWN");
  EXPECT_TRUE(hevc_nal_type_valid(40));
  EXPECT_FALSE(hevc_nal_type_valid(41));
}

}  // namespace
