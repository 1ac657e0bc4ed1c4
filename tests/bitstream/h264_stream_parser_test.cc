// The H.264 stream parser against ffmpeg-made encodes (ffprobe and trace_headers as the
// reference) and the stream-parser table's own contract.
#include "bitstream/h264_stream_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/zv_log.h"
#include "bitstream/h264_ps.h"
#include "bitstream/media_stream_parser.h"
#include "bitstream/media_stream_parser_state.h"
#include "support/base_log_capture.h"
#include "support/test_util.h"
#include "tests/bitstream/h264_test_util.h"

using carvo_test::BaseLogCapture;
using carvo_test::Bytes;

namespace {

// Holds one H.264 parser, opened on construction and freed at the end of the scope.
struct Parser {
  media_stream_parser* p;
  explicit Parser(const char* name = "test")
      : p(media_stream_parser_create(name, MEDIA_FOURCC_H264)) {
    // A constructor cannot use ASSERT, which needs to return from a void function, so a failure
    // here is recorded and the test runs on.
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(media_stream_parser_open(p, nullptr), 0);
  }
  ~Parser() { media_stream_parser_free(p); }
  // Clears the frame first, so what a test reads afterwards was set by this call. The frame only
  // points at the bytes of b, which have to live as long as f->data is used.
  int parse(const Bytes& b, media_stream_frame* f) {
    std::memset(f, 0, sizeof(*f));
    f->data = b.data();
    f->size = b.size();
    return media_stream_parser_parse(p, f);
  }
  // Refers to the parser's own record, so it must not be used after the Parser is gone.
  const media_stream_info& info() const { return *media_stream_parser_get_info(p); }
  media_stream_parser_state* state() const {
    return static_cast<media_stream_parser_state*>(media_stream_parser_get_priv(p));
  }
};

// Sets the log level for a scope and puts the former one back, so that later tests are not
// affected.
class LogLevel {
 public:
  explicit LogLevel(uint32_t level) : saved_(zv_log_get_level()) { zv_log_set_level(level); }
  ~LogLevel() { zv_log_set_level(saved_); }

 private:
  uint32_t saved_;
};

// ---------------------------------------------------------------------------------------
// Stream description over several encodes

struct DescribeCase {
  const char* name;
  const char* args;
  // Size and crop are in luma samples, mb_width and mb_height in macroblocks.
  int width, height, crop_left, crop_top, crop_right, crop_bottom, mb_width, mb_height;
  // The range is 1 for limited and 2 for full, and fps is the rate cut to an integer.
  int profile, chroma, luma_depth, chroma_depth, matrix, transfer, primaries, range, fps;
};

std::ostream& operator<<(std::ostream& os, const DescribeCase& c) { return os << c.name; }

// The crop is what the macroblock grid has beyond the picture. 1080 lines need 68 rows, 1088
// lines, so 8 are cropped. 642x362 needs 41x23 macroblocks, 656x368, which leaves 14 and 6.
// Interlaced coding needs an even number of rows, so 240 lines take 16 rows and crop 16.
// 30000/1001 is cut to 29. Color code 2 means unspecified, for encodes that signal none.
const DescribeCase kDescribeCases[] = {
    {"hd_high_bt709",
     "-f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 2 -c:v libx264 -preset veryfast "
     "-profile:v high -colorspace bt709 -color_primaries bt709 -color_trc bt709 -pix_fmt yuv420p",
     1920, 1080, 0, 0, 0, 8, 120, 68, 100, 1, 8, 8, 1, 1, 1, 1, 25},
    {"main_720p_ntsc",
     "-f lavfi -i testsrc2=size=1280x720:rate=30000/1001 -frames:v 2 -c:v libx264 -preset veryfast "
     "-profile:v main -pix_fmt yuv420p",
     1280, 720, 0, 0, 0, 0, 80, 45, 77, 1, 8, 8, 2, 2, 2, 1, 29},
    {"high10",
     "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 2 -c:v libx264 -preset veryfast "
     "-pix_fmt yuv420p10le",
     320, 240, 0, 0, 0, 0, 20, 15, 110, 1, 10, 10, 2, 2, 2, 1, 25},
    {"high422",
     "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 2 -c:v libx264 -preset veryfast "
     "-pix_fmt yuv422p",
     320, 240, 0, 0, 0, 0, 20, 15, 122, 2, 8, 8, 2, 2, 2, 1, 25},
    {"high444",
     "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 2 -c:v libx264 -preset veryfast "
     "-pix_fmt yuv444p",
     320, 240, 0, 0, 0, 0, 20, 15, 244, 3, 8, 8, 2, 2, 2, 1, 25},
    {"full_range",
     "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 2 -c:v libx264 -preset veryfast "
     "-pix_fmt yuv420p -color_range pc",
     320, 240, 0, 0, 0, 0, 20, 15, 100, 1, 8, 8, 2, 2, 2, 2, 25},
    {"interlaced_mbaff",
     "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 2 -c:v libx264 -preset veryfast "
     "-pix_fmt yuv420p -flags +ildct+ilme -x264-params interlaced=1",
     320, 240, 0, 0, 0, 16, 20, 16, 100, 1, 8, 8, 2, 2, 2, 1, 25},
    {"odd_baseline",
     "-f lavfi -i testsrc2=size=642x362:rate=25 -frames:v 2 -c:v libx264 -preset veryfast "
     "-profile:v baseline -pix_fmt yuv420p",
     642, 362, 0, 0, 14, 6, 41, 23, 66, 1, 8, 8, 2, 2, 2, 1, 25},
};

class H264Describe : public ::testing::TestWithParam<DescribeCase> {};

TEST_P(H264Describe, StreamInformationMatchesTheEncodeAndFfprobe) {
  const DescribeCase& c = GetParam();
  std::string path = carvo_test::fixture(std::string("describe_") + c.name + ".h264", c.args);
  std::vector<Bytes> units = carvo_test::access_units(path);
  ASSERT_FALSE(units.empty());
  Parser parser;
  media_stream_frame f;
  // The first access unit is enough, as it carries the SPS from which the description is filled.
  ASSERT_EQ(parser.parse(units[0], &f), 0);
  EXPECT_EQ(f.frame_type, MEDIA_FRAME_TYPE_IDR);
  const media_stream_info& i = parser.info();
  EXPECT_EQ(i.width, c.width);
  EXPECT_EQ(i.height, c.height);
  EXPECT_EQ(i.crop_left, c.crop_left);
  EXPECT_EQ(i.crop_top, c.crop_top);
  EXPECT_EQ(i.crop_right, c.crop_right);
  EXPECT_EQ(i.crop_bottom, c.crop_bottom);
  // Despite their names these two fields count macroblocks: 120 for a width of 1920.
  EXPECT_EQ(i.coded_width, c.mb_width);
  EXPECT_EQ(i.coded_height, c.mb_height);
  EXPECT_EQ(i.profile, c.profile);
  EXPECT_EQ(i.chroma_format_idc, c.chroma);
  EXPECT_EQ(i.luma_bit_depth, c.luma_depth);
  EXPECT_EQ(i.chroma_bit_depth, c.chroma_depth);
  EXPECT_EQ(i.matrix, c.matrix);
  EXPECT_EQ(i.transfer, c.transfer);
  EXPECT_EQ(i.primaries, c.primaries);
  EXPECT_EQ(i.range, c.range);
  EXPECT_EQ(i.framerate_num, c.fps);
  EXPECT_EQ(i.framerate_den, 1);

  // The same fields as ffprobe reports them.
  auto streams = carvo_test::probe_streams(path, false);
  ASSERT_EQ(streams.size(), 1u);
  auto& s = streams[0];
  EXPECT_EQ(std::to_string(i.width), s["width"]);
  EXPECT_EQ(std::to_string(i.height), s["height"]);
  EXPECT_EQ(std::to_string(i.level), s["level"]);
  // Full range has to be reported as pc. Otherwise ffprobe may say tv or unknown, because a stream
  // that signals no range still gets 1 from the parser.
  EXPECT_EQ(i.range == 2 ? "pc" : (s["color_range"] == "tv" ? "tv" : "unknown"), s["color_range"]);
  const std::string& rate = s["r_frame_rate"];
  long num = std::strtol(rate.c_str(), nullptr, 10);
  long den = std::strtol(rate.c_str() + rate.find('/') + 1, nullptr, 10);
  // ffprobe gives a fraction such as 30000/1001; integer division brings it to the parser's 29
  // over 1.
  EXPECT_EQ(i.framerate_num, num / den) << "integer frames per second of " << rate;
}

INSTANTIATE_TEST_SUITE_P(Encodes, H264Describe, ::testing::ValuesIn(kDescribeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Per access unit against trace_headers and ffprobe

struct AccessUnitCase {
  const char* name;
  const char* args;
};

// The test expects exactly 60 access units from every row, so -frames:v has to stay at 60.
const AccessUnitCase kAccessUnitCases[] = {
    {"bframes",
     "-f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 60 -c:v libx264 "
     "-preset veryfast -bf 3 -g 30 -pix_fmt yuv420p"},
    {"four_slices",
     "-f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 60 -c:v libx264 "
     "-preset veryfast -bf 2 -g 25 -x264-params slices=4 -pix_fmt yuv420p"},
    {"baseline_poc2",
     "-f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 60 -c:v libx264 "
     "-preset ultrafast -g 20 -pix_fmt yuv420p"},
};

class H264AccessUnits : public ::testing::TestWithParam<AccessUnitCase> {};

TEST_P(H264AccessUnits, FrameTypePocAndFrameNumAgreeWithTraceHeadersAndFfprobe) {
  const AccessUnitCase& c = GetParam();
  std::string path = carvo_test::fixture(std::string("au_") + c.name + ".h264", c.args);
  std::vector<Bytes> units = carvo_test::access_units(path);
  std::vector<carvo_test::TracedUnit> traced = carvo_test::trace_units(path);
  // Both lists are indexed together below, so unequal lengths must stop the test here.
  ASSERT_EQ(units.size(), 60u);
  ASSERT_EQ(traced.size(), units.size());

  // ffprobe's picture types by packet position.
  carvo_test::CmdResult r =
      carvo_test::run_cmd("ffprobe -v error -show_entries frame=pkt_pos,pict_type -of csv=p=0 " +
                          carvo_test::shell_quote(path));
  // ffprobe lists frames in display order and the units are in decoding order. With B frames the
  // two differ, so the byte position of the packet joins them and not the line number.
  std::map<long, std::string> pict_by_pos;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    size_t comma = line.find(',');
    // Takes the number before the comma and one letter after it; lines without a comma are passed
    // over.
    if (comma != std::string::npos)
      pict_by_pos[std::strtol(line.c_str(), nullptr, 10)] = line.substr(comma + 1, 1);
  }

  // One parser serves the entire stream: later units may use parameter sets sent earlier, and the
  // index has to run on.
  Parser parser;
  // Byte offset of the current unit in the file. It is summed from the unit sizes, so it holds
  // only while the units cover the file without gaps.
  long pos = 0;
  // Indexed by frame type, 1 to 4; slot 0 stays unused.
  int counts[5] = {};
  for (size_t n = 0; n < units.size(); ++n) {
    media_stream_frame f;
    ASSERT_EQ(parser.parse(units[n], &f), 0) << "unit " << n;
    EXPECT_EQ(f.status, MEDIA_STREAM_FRAME_PARSED);
    EXPECT_EQ(f.index, n);
    const carvo_test::TracedUnit& t = traced[n];
    uint32_t want = t.idr ? 1u : (t.slice_type % 5 == 0 ? 3u : t.slice_type % 5 == 1 ? 4u : 2u);
    EXPECT_EQ(f.frame_type, want) << "unit " << n;
    // The frame's poc is compared with the coded lsb, not with a full picture order count. A
    // negative traced value is expected as 0 in the frame.
    EXPECT_EQ(f.poc, static_cast<uint32_t>(t.poc_lsb < 0 ? 0 : t.poc_lsb)) << "unit " << n;
    EXPECT_EQ(f.frame_num, static_cast<uint32_t>(t.frame_num)) << "unit " << n;
    ASSERT_TRUE(pict_by_pos.count(pos)) << "unit " << n;
    const std::string& pict = pict_by_pos[pos];
    // ffprobe does not tell IDR from other intra pictures, so types 1 and 2 both have to match I.
    EXPECT_EQ(pict, f.frame_type <= 2 ? "I" : f.frame_type == 3 ? "P" : "B") << "unit " << n;
    ++counts[f.frame_type];
    pos += static_cast<long>(units[n].size());
  }
  EXPECT_EQ(parser.info().width, 320);
  EXPECT_GT(counts[1], 0);
  EXPECT_GT(counts[3], 0);
  // The ultrafast preset makes no B frames, so that row is exempt.
  if (std::string(c.name) != "baseline_poc2") {
    EXPECT_GT(counts[4], 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Encodes, H264AccessUnits, ::testing::ValuesIn(kAccessUnitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(H264StreamParser, RepeatedParameterSetsHitTheCache) {
  std::string path = carvo_test::fixture("au_bframes.h264", kAccessUnitCases[0].args);
  std::vector<Bytes> units = carvo_test::access_units(path);
  ASSERT_FALSE(units.empty());
  // Debug level stays on for the whole test, so a message missing in the second half was not
  // logged at all, and not merely filtered out.
  LogLevel level(ZV_LOG_DEBUG);
  BaseLogCapture log;
  Parser parser("cache");
  media_stream_frame f;
  ASSERT_EQ(parser.parse(units[0], &f), 0);
  media_stream_parser_state* s = parser.state();
  EXPECT_TRUE(s->sps_changed);
  EXPECT_TRUE(s->pps_changed);
  EXPECT_TRUE(log.contains("'cache' 7 parsed successed"));
  EXPECT_TRUE(log.contains("'cache' nalus:[SPS,PPS,SEI,IDR_SLICE]"));
  // Kept to show later that the repeated SPS leaves the stored record in place: the same address
  // means that it was not replaced.
  const sps_t* first = s->ps.avc->current_sps;

  // Drops the messages of the first pass, which would otherwise satisfy or spoil the checks on the
  // second.
  log.clear();
  ASSERT_EQ(parser.parse(units[0], &f), 0);
  EXPECT_EQ(f.frame_type, MEDIA_FRAME_TYPE_IDR);
  EXPECT_EQ(f.index, 1u);
  // The change flags describe the latest unit only, so they fall back to false when the same bytes
  // come again.
  EXPECT_FALSE(s->sps_changed);
  EXPECT_FALSE(s->pps_changed);
  EXPECT_EQ(s->ps.avc->current_sps, first);
  EXPECT_FALSE(log.contains("parsed successed"));
  // Each pass brings one SEI unit. A count of 1 after two passes shows that the slots are refilled
  // for each access unit.
  EXPECT_EQ(s->sei_count, 1);
}

// Zero bytes after a PPS (trailing_zero_8bits) are not part of it: every slice still
// finds its PPS.
TEST(H264StreamParser, ZeroBytesAfterThePpsStillParse) {
  std::string path =
      carvo_test::fixture("au_main_zeros.h264",
                          "-f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 10 -c:v libx264 "
                          "-preset veryfast -profile:v main -pix_fmt yuv420p");
  std::vector<Bytes> units = carvo_test::access_units(path);
  ASSERT_EQ(units.size(), 10u);
  // Insert two zero bytes after the PPS of the first unit.
  Bytes& first = units[0];
  for (const carvo_test::NalUnit& u : carvo_test::nal_units(first)) {
    if (u.type != 8) continue;
    // The offset plus the size is the first byte behind the PPS. The offsets were taken before the
    // insertion and no longer fit afterwards, so the loop ends at once.
    first.insert(first.begin() + static_cast<long>(u.offset + u.size), {0, 0});
    break;
  }
  Bytes stream;
  for (const Bytes& u : units) stream.insert(stream.end(), u.begin(), u.end());
  carvo_test::TempDir dir;
  carvo_test::write_file(dir.file("zeros.h264"), std::string(stream.begin(), stream.end()));
  // The changed stream also goes through a decoder, which ties the parser's result to a stream
  // that plays without errors.
  EXPECT_EQ(carvo_test::decode_errors(dir.file("zeros.h264")), "");

  BaseLogCapture log;
  Parser parser;
  for (size_t n = 0; n < units.size(); ++n) {
    media_stream_frame f;
    EXPECT_EQ(parser.parse(units[n], &f), 0) << "unit " << n;
    // parse() clears the frame, so 0 would mean that no slice type was found in the unit.
    EXPECT_NE(f.frame_type, 0u);
  }
  EXPECT_FALSE(log.contains("no pps found"));
}

// ---------------------------------------------------------------------------------------
// Hand-made access units

TEST(H264StreamParser, BufferWithoutStartCodeLogsItsFirstBytes) {
  BaseLogCapture log;
  Parser parser("raw");
  Bytes junk(300, 0xAB);
  media_stream_frame f;
  // Data without a start code is no error: the call returns 0 and the frame counts as parsed.
  EXPECT_EQ(parser.parse(junk, &f), 0);
  EXPECT_EQ(f.status, MEDIA_STREAM_FRAME_PARSED);
  bool found = false;
  for (const std::string& l : log.lines()) {
    // rfind with position 0 matches only at the start of the line.
    if (l.rfind("'raw' stream bytes:", 0) != 0) continue;
    found = true;
    std::string hex;
    // Only the first 128 of the 300 bytes are logged, two hex digits each.
    for (int i = 0; i < 128; ++i) hex += "AB";
    EXPECT_EQ(l, "'raw' stream bytes:" + hex);
  }
  // Without this flag the test would pass when no such line was logged.
  EXPECT_TRUE(found);
}

TEST(H264StreamParser, SeiSlotsOverflowAndAnEndingSeiParses) {
  BaseLogCapture log;
  Parser parser("sei");
  Bytes au;
  // Each unit is a start code, SEI header 0x06, payload type 5, size 1, one payload byte and the
  // stop bit. Nine of them are one more than the slots hold.
  for (int i = 0; i < 9; ++i) au.insert(au.end(), {0, 0, 0, 1, 0x06, 0x05, 0x01, 0xAA, 0x80});
  media_stream_frame f;
  EXPECT_EQ(parser.parse(au, &f), 0);
  EXPECT_EQ(f.status, MEDIA_STREAM_FRAME_PARSED);
  // The ninth unit is dropped with a log line, and the access unit still counts as parsed.
  EXPECT_EQ(parser.state()->sei_count, 8);
  EXPECT_TRUE(log.contains("'sei' sei rsbp buffer overflow"));

  // An SEI unit with nothing after its header cannot be converted: -3 as the last unit.
  log.clear();
  Bytes bad = {0, 0, 0, 1, 0x06, 0x05, 0x01, 0xAA, 0x80, 0, 0, 0, 1, 0x06};
  EXPECT_EQ(parser.parse(bad, &f), -3);
  EXPECT_EQ(f.status, MEDIA_STREAM_FRAME_FAILED);
  // The successful parse before took index 0, so a counted unit would have 1 here. The 0 is what
  // parse() cleared: a failed unit gets no index.
  EXPECT_EQ(f.index, 0u);
}

TEST(H264StreamParser, SliceWithoutParameterSetsFailsButKeepsItsType) {
  BaseLogCapture log;
  Parser parser("nops");
  // Non-IDR slice: first_mb 0 (1), slice_type 1 = B (010), pps_id 0 (1), ...
  Bytes au = {0, 0, 0, 1, 0x01, 0xA8, 0x00, 0x00};
  media_stream_frame f;
  EXPECT_EQ(parser.parse(au, &f), -3);
  EXPECT_EQ(f.status, MEDIA_STREAM_FRAME_FAILED);
  // The slice type comes before the PPS id in the header, so the frame type is known although the
  // lookup of PPS 0 fails.
  EXPECT_EQ(f.frame_type, MEDIA_FRAME_TYPE_B);
  EXPECT_TRUE(log.contains("no pps found 0"));
  EXPECT_TRUE(log.contains("'nops' decode slice header failed"));
}

// An SPS unit (start code, header 0x67, escaped RBSP) written from a record.
Bytes sps_unit(const sps_t& s) {
  Bytes rbsp(1024, 0);
  bit_reader bw;
  bit_reader_init(&bw, rbsp.data(), rbsp.size());
  avc_write_sps(&s, &bw);
  // Cuts the buffer to the bytes written, so the zeros behind them do not become part of the unit.
  rbsp.resize(static_cast<size_t>(bw.cur - bw.start));
  Bytes out = {0, 0, 0, 1, 0x67};
  // Escaping adds at most one byte for every two, so double the size is always enough. The buffer
  // is then cut to the returned length.
  Bytes nal(rbsp.size() * 2);
  nal.resize(static_cast<size_t>(
      avc_rbsp_to_nal(nal.data(), rbsp.data(), static_cast<int64_t>(rbsp.size()))));
  out.insert(out.end(), nal.begin(), nal.end());
  return out;
}

// 2 x num_units_in_tick does not fit 32 bits: the rate is computed without wrapping.
TEST(H264StreamParser, LargeTickCountsNeitherWrapNorDivideByZero) {
  // The rate is time_scale / (2 * num_units_in_tick), cut to an integer: 60000 / 2002 gives 29 and
  // 50 / 2 gives 25. For 0x80000000 the doubled count is 2^32, which in 32 bits would become 0 and
  // a division by zero; in wider arithmetic both such rows give 0.
  struct Row {
    uint32_t num_units_in_tick, time_scale;
    int32_t fps;
  } rows[] = {
      {1001, 60000, 29}, {1, 50, 25}, {0x80000000u, 0xFFFFFFFFu, 0}, {0x80000000u, 0x7FFFFFFFu, 0}};
  for (const Row& r : rows) {
    sps_t s{};
    s.profile_idc = 66;
    s.level_idc = 30;
    s.pic_width_in_mbs_minus1 = 19;
    s.pic_height_in_map_units_minus1 = 14;
    s.frame_mbs_only_flag = 1;
    s.vui_parameters_present_flag = 1;
    s.timing_info_present_flag = 1;
    s.num_units_in_tick = r.num_units_in_tick;
    s.time_scale = r.time_scale;
    Parser parser;
    media_stream_frame f;
    // The unit is a temporary that dies with this statement, so f.data must not be read after it.
    ASSERT_EQ(parser.parse(sps_unit(s), &f), 0) << r.num_units_in_tick;
    EXPECT_EQ(parser.info().framerate_num, r.fps) << r.num_units_in_tick;
    EXPECT_EQ(parser.info().framerate_den, 1);
    // The VUI has no video signal type, so these are the values given for absent fields: limited
    // range and unspecified matrix.
    EXPECT_EQ(parser.info().range, 1);
    EXPECT_EQ(parser.info().matrix, 2);
  }
}

// ---------------------------------------------------------------------------------------
// The table and the instance

TEST(MediaStreamParser, TableLooksUpByFourcc) {
  EXPECT_EQ(media_stream_parser_find(MEDIA_FOURCC_H264), &h264_stream_parser_desc);
  EXPECT_STREQ(h264_stream_parser_desc.name, "h264 parser");
  // The first character is the lowest byte: h is 0x68, then 0x32, 0x36 and 0x34.
  EXPECT_EQ(h264_stream_parser_desc.fourcc, 0x34363268u);
  EXPECT_EQ(h264_stream_parser_desc.media_kind, 2u);
  // A code that the table lacks gives no instance.
  EXPECT_EQ(media_stream_parser_create(nullptr, MEDIA_FOURCC('v', 'p', '0', '9')), nullptr);
}

TEST(MediaStreamParser, UnnamedInstancesAreNumberedInOrder) {
  media_stream_parser* a = media_stream_parser_create(nullptr, MEDIA_FOURCC_H264);
  media_stream_parser* b = media_stream_parser_create(nullptr, MEDIA_FOURCC_H264);
  ASSERT_TRUE(a && b);
  unsigned na = 0, nb = 0;
  ASSERT_EQ(std::sscanf(a->name, "msp-%u", &na), 1);
  ASSERT_EQ(std::sscanf(b->name, "msp-%u", &nb), 1);
  EXPECT_GE(na, 1u);
  // The counter is shared by all instances in the process, so the test checks only that the second
  // number follows the first, not where they start.
  EXPECT_EQ(nb, na + 1);
  media_stream_parser* named = media_stream_parser_create("extradata-parser", MEDIA_FOURCC_H264);
  EXPECT_STREQ(named->name, "extradata-parser");
  media_stream_parser_free(a);
  media_stream_parser_free(b);
  media_stream_parser_free(named);
}

TEST(MediaStreamParser, OpenParseAndCloseFollowTheirOrder) {
  media_stream_parser* p = media_stream_parser_create("order", MEDIA_FOURCC_H264);
  ASSERT_NE(p, nullptr);
  // An access unit delimiter behind a three-byte start code: a unit that parses without parameter
  // sets.
  Bytes au = {0, 0, 1, 0x09, 0xF0};
  media_stream_frame f{};
  // -110 stands for a parser that is not open, -104 for a null argument and -101 for a second
  // open.
  EXPECT_EQ(media_stream_parser_parse(p, &f), -110);
  EXPECT_EQ(media_stream_parser_parse(nullptr, &f), -104);
  EXPECT_EQ(media_stream_parser_parse(p, nullptr), -104);
  EXPECT_EQ(media_stream_parser_open(nullptr, nullptr), -104);
  EXPECT_EQ(media_stream_parser_open(p, nullptr), 0);
  EXPECT_EQ(media_stream_parser_open(p, nullptr), -101);
  for (uint64_t n = 0; n < 3; ++n) {
    std::memset(&f, 0, sizeof(f));
    f.data = au.data();
    f.size = au.size();
    EXPECT_EQ(media_stream_parser_parse(p, &f), 0);
    EXPECT_EQ(f.index, n);
    EXPECT_EQ(f.status, MEDIA_STREAM_FRAME_PARSED);
  }
  EXPECT_EQ(media_stream_parser_parse_data(p, au.data(), au.size()), 0);
  // The call without a frame advances the same counter: three units above and this one make 4.
  EXPECT_EQ(p->frame_counter, 4u);
  media_stream_parser_close(p);
  // Closing brings back the state before open, so parsing is refused as at the start.
  EXPECT_EQ(media_stream_parser_parse(p, &f), -110);
  EXPECT_EQ(media_stream_parser_open(p, nullptr), 0);  // open again after close
  // Freed while open: a close beforehand is not required.
  media_stream_parser_free(p);
  media_stream_parser_free(nullptr);
  EXPECT_EQ(media_stream_parser_get_info(nullptr), nullptr);
  EXPECT_EQ(media_stream_parser_get_priv(nullptr), nullptr);
}

TEST(MediaStreamFrame, ReferenceCountedWithItsFreeFunction) {
  static int freed = 0;
  static uint8_t data[4] = {1, 2, 3, 4};
  // Statics keep their value when the test is repeated in one process, so the count starts over
  // here.
  freed = 0;
  // An empty size and null data are each refused.
  EXPECT_EQ(media_stream_frame_create(nullptr, data, 0, nullptr), nullptr);
  EXPECT_EQ(media_stream_frame_create(nullptr, nullptr, 4, nullptr), nullptr);
  media_stream_frame* f =
      media_stream_frame_create(&freed, data, 4, [](void* o) { ++*static_cast<int*>(o); });
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(media_stream_frame_get_data(f), data);
  EXPECT_EQ(media_stream_frame_get_size(f), 4u);
  f->attached = zv_variant_new_int32(7);
  // The frame now has two references, so the first unref leaves it alive and the second runs the
  // free function, exactly once. After that f must not be used.
  EXPECT_EQ(media_stream_frame_ref(f), f);
  media_stream_frame_unref(f);
  EXPECT_EQ(freed, 0);
  media_stream_frame_unref(f);
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(media_stream_frame_get_size(nullptr), 0u);
  EXPECT_EQ(media_stream_frame_ref(nullptr), nullptr);
}

}  // namespace
