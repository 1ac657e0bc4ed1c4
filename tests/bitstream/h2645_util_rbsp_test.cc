// Emulation prevention removed, checked and inserted, over hand-made units and over whole
// streams made with the ffmpeg tool.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bitstream/h2645_test_util.h"
#include "bitstream/h2645_util.h"
#include "support/base_log_capture.h"
#include "support/raw_recording.h"
#include "support/test_util.h"

using carvo_test::BaseLogCapture;
using carvo_test::Bytes;
using carvo_test::Finder;
using carvo_test::to_nal;
using carvo_test::to_rbsp;
using carvo_test::walk;

// ---------------------------------------------------------------------------------------
// Emulation prevention

TEST(Rbsp, RemovalTable) {
  // consumed is what the call leaves in its in/out length. It is smaller than the input when the
  // removal stops at 00 00 01 or 00 00 02, so the caller can tell where the payload ended.
  struct Case {
    const char* name;
    Bytes in;
    Bytes out;
    int64_t consumed;
  };
  const Case cases[] = {
      {"two escapes", {0, 0, 3, 0, 0, 3, 1}, {0, 0, 0, 0, 1}, 7},
      {"stops before 00 00 01", {0x25, 0, 0, 1, 0x65}, {0x25}, 1},
      {"stops before 00 00 02", {0x25, 0x26, 0, 0, 2}, {0x25, 0x26}, 2},
      {"00 00 00 is copied", {0, 0, 0, 5}, {0, 0, 0, 5}, 4},
      {"03 after 00 00 is dropped whatever follows", {7, 0, 0, 3, 0xFF}, {7, 0, 0, 0xFF}, 5},
      {"short tail copied", {0, 0}, {0, 0}, 2},
      {"plain bytes", {0x11, 0x22, 0x33, 0x44, 0x55}, {0x11, 0x22, 0x33, 0x44, 0x55}, 5},
  };
  for (const auto& c : cases) {
    // Removal never lengthens the data, so the input size is enough.
    Bytes out(c.in.size());
    // o starts at a value that no successful call leaves behind.
    int64_t n = static_cast<int64_t>(c.in.size()), o = -1;
    int64_t r = avc_nal_to_rbsp(c.in.data(), &n, out.data(), &o);
    out.resize(static_cast<size_t>(o));
    EXPECT_EQ(r, o) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(n, c.consumed) << c.name;
  }
  int64_t n = 1, o = 0;
  uint8_t b = 0;
  EXPECT_EQ(avc_nal_to_rbsp(nullptr, &n, &b, &o), -1);
  EXPECT_EQ(avc_nal_to_rbsp(&b, &n, nullptr, &o), -1);
}

TEST(Rbsp, InsertionTable) {
  // An escape goes in before a byte of 3 or less that follows two zeros, and the zero count then
  // restarts. Five zeros thus become 00 00 03 00 00 03 00, while 00 00 04 stays as it is.
  struct Case {
    Bytes in;
    Bytes out;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 0}, {0, 0, 3, 0, 0, 3, 0}},
      {{0, 0, 1}, {0, 0, 3, 1}},
      {{0, 0, 4}, {0, 0, 4}},
      {{1, 0, 0}, {1, 0, 0}},  // nothing appended after a final 00
      {{0, 0, 3, 0}, {0, 0, 3, 3, 0}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(to_nal(c.in), c.out);

  // The documented bound is tight for an all-zero RBSP.
  for (int64_t len : {1, 2, 3, 7, 100, 101}) {
    Bytes zeros(static_cast<size_t>(len), 0);
    // Exactly the bound, with no slack: seven zeros need 7 + 6 / 2 = 10 bytes.
    Bytes out(static_cast<size_t>(len + (len - 1) / 2));
    EXPECT_EQ(avc_rbsp_to_nal(out.data(), zeros.data(), len), len + (len - 1) / 2) << len;
  }
}

TEST(Rbsp, RemovingThenInsertingGivesBackTheInput) {
  // The fixed seed repeats the same inputs on each run, so a reported round can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    // Lengths run from 0 to 63, so the empty payload is covered too.
    Bytes rbsp(rng() % 64);
    // Mostly zeros and small values, where escapes happen.
    for (auto& b : rbsp) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : rng() % 4);
    Bytes nal = to_nal(rbsp);
    // size() is unsigned, so the empty case must be kept away from the subtraction.
    ASSERT_LE(nal.size(), rbsp.size() + (rbsp.empty() ? 0 : (rbsp.size() - 1) / 2));
    EXPECT_EQ(to_rbsp(nal), rbsp) << round;
    EXPECT_EQ(to_nal(to_rbsp(nal)), nal) << round;
    // The strict removal agrees on every well-formed payload without a final escape.
    if (nal.empty()) continue;
    if (nal.size() >= 3 && nal[nal.size() - 1] == 3 && nal[nal.size() - 2] == 0 && nal[nal.size() - 3] == 0)
      continue;
    Bytes out(nal.size());
    // cap goes in as the room in out and comes back as the length written.
    int64_t n = static_cast<int64_t>(nal.size()), cap = static_cast<int64_t>(out.size());
    ASSERT_GE(avc_nal_to_rbsp_checked(nal.data(), &n, out.data(), &cap), 0) << round;
    out.resize(static_cast<size_t>(cap));
    EXPECT_EQ(out, rbsp) << round;
  }
}

TEST(Rbsp, CheckedRemovalTable) {
  // cap is the room that the call is told about. out and consumed count only when rc is not
  // negative. Unlike the plain removal above, this one rejects 00 00 00 and a 03 followed by a
  // byte above 3.
  struct Case {
    const char* name;
    Bytes in;
    int64_t cap;
    int rc;  // -1 or the output length
    Bytes out;
    int64_t consumed;
  };
  const Case cases[] = {
      {"escape removed", {0, 0, 3, 1, 5}, 8, 4, {0, 0, 1, 5}, 5},
      {"00 00 00 is an error", {0, 0, 0}, 8, -1, {}, 0},
      {"00 00 02 is an error", {9, 0, 0, 2}, 8, -1, {}, 0},
      {"03 followed by a byte above 3 is an error", {0, 0, 3, 4}, 8, -1, {}, 0},
      {"a final 03 is not consumed", {0, 0, 3}, 8, 2, {0, 0}, 2},
      {"full destination", {1, 2, 3}, 2, -1, {}, 0},
  };
  for (const auto& c : cases) {
    // The buffer is 8 bytes in every row, so the row with a cap of 2 checks the limit passed in
    // and not the real size.
    Bytes out(8, 0xEE);
    int64_t n = static_cast<int64_t>(c.in.size()), cap = c.cap;
    int rc = avc_nal_to_rbsp_checked(c.in.data(), &n, out.data(), &cap);
    EXPECT_EQ(rc, c.rc) << c.name;
    if (rc < 0) continue;
    out.resize(static_cast<size_t>(cap));
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(n, c.consumed) << c.name;
  }
}

TEST(Rbsp, InsertionWithLeadingZero) {
  const Bytes src = {0x06, 0, 0, 1, 0x80};
  Bytes out(16, 0xEE);
  int64_t cap = 16;
  // One leading zero, five source bytes and one escape before the 01 make 7.
  EXPECT_EQ(avc_rbsp_to_nal_with_zero(src.data(), 5, out.data(), &cap), 7);
  EXPECT_EQ(cap, 7);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 7), (Bytes{0, 0x06, 0, 0, 3, 1, 0x80}));
  // Each of these is too small, 6 by a single byte.
  for (int64_t small : {0, 1, 4, 6}) {
    int64_t c = small;
    EXPECT_EQ(avc_rbsp_to_nal_with_zero(src.data(), 5, out.data(), &c), -1) << small;
  }
  // An empty source still produces the leading zero, so one byte of room is enough.
  int64_t c = 1;
  EXPECT_EQ(avc_rbsp_to_nal_with_zero(src.data(), 0, out.data(), &c), 1);
  EXPECT_EQ(out[0], 0);
}

TEST(Rbsp, NaluToRbspOfFinderEntries) {
  BaseLogCapture log;
  // One buffer serves both blocks below and is freed once after them.
  h2645_buffer buf{};
  {
    // Start code and header only: no payload, so no buffer.
    const Bytes d = {0x00, 0x00, 0x00, 0x01, 0x65};
    Finder fd;
    fd.reset(d);
    ASSERT_EQ(walk(fd, 1).size(), 1u);
    // The unit is a four-byte start code and one header byte. A header length of 1 leaves 0
    // payload bytes, and a length of 2 leaves 5 - 4 - 2 = -1; the two have different error codes.
    EXPECT_EQ(nalu_to_rbsp(zv_nalu_get(&fd.f, 0), 1, &buf), -113);
    EXPECT_EQ(nalu_to_rbsp(zv_nalu_get(&fd.f, 0), 2, &buf), -104);
    EXPECT_TRUE(log.contains("invalid size -1"));
  }
  {
    // Escapes are removed; the trailing zeros before the next start code are not payload.
    const Bytes d = {0x00, 0x00, 0x01, 0x68, 0xCE, 0x00, 0x00, 0x03, 0x01, 0x80, 0x00,
                     0x00, 0x00, 0x00, 0x01, 0x65, 0x88};
    Finder fd;
    fd.reset(d);
    ASSERT_EQ(walk(fd, 1).size(), 2u);
    // After the header byte 0x68 six payload bytes remain, and dropping the 03 leaves 5.
    EXPECT_EQ(nalu_to_rbsp(zv_nalu_get(&fd.f, 0), 1, &buf), 5);
    EXPECT_EQ(Bytes(buf.data, buf.data + buf.length), (Bytes{0xCE, 0x00, 0x00, 0x01, 0x80}));
  }
  h2645_buffer_free(&buf);
  EXPECT_EQ(nalu_to_rbsp(nullptr, 1, &buf), -104);
}

// ---------------------------------------------------------------------------------------
// Real streams made by the ffmpeg tool

namespace {

// NAL unit types of every packet, in stream order, as FFmpeg's header tracer reads them
// (the extradata it prints first is skipped).
std::vector<int> traced_nal_types(const std::string& path) {
  // ffmpeg writes its trace to stderr, hence the redirection. Copying the stream keeps its NAL
  // units as they are, and the null output discards the result.
  auto r = carvo_test::run_cmd("ffmpeg -hide_banner -nostats -i " + carvo_test::shell_quote(path) +
                               " -c copy -bsf:v trace_headers -f null - 2>&1");
  std::vector<int> types;
  std::istringstream in(r.output);
  std::string line;
  bool in_packets = false;
  while (std::getline(in, line)) {
    if (line.find("] Packet:") != std::string::npos) in_packets = true;
    auto p = line.find(" nal_unit_type ");
    if (!in_packets || p == std::string::npos) continue;
    // The value follows the last '=' on the line.
    types.push_back(std::stoi(line.substr(line.rfind('=') + 1)));
  }
  return types;
}

// path is a function, so the stream is asked for when the test runs and not when the cases are
// registered. header_len must fit the codec of parser, since the payload start is computed from
// it.
struct StreamCase {
  const char* name;
  std::string (*path)();
  zv_nalu_header_parser parser;
  int header_len;
};

// Lets GoogleTest print the case by name in its messages.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

}  // namespace

class FixtureStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(FixtureStream, UnitsMatchFfmpegAndRbspRoundTrips) {
  const StreamCase& c = GetParam();
  std::string raw = carvo_test::read_file(c.path());
  ASSERT_FALSE(raw.empty());
  Bytes data(raw.begin(), raw.end());
  std::vector<int> want = traced_nal_types(c.path());
  // Guards against a trace that came back empty or cut short.
  ASSERT_GT(want.size(), 60u);

  Finder fd(c.parser);
  fd.reset(data);
  int last = 0;
  auto units = walk(fd, ZV_NALU_FIND_SIZED, &last);
  // The code that ends the walk when the data runs out; the tiling check below confirms that no
  // bytes are left over.
  EXPECT_EQ(last, -206);
  std::vector<int> got;
  for (const auto& u : units) got.push_back(u.type);
  EXPECT_EQ(got, want);

  // The units tile the stream: each begins where the previous one ends.
  uint64_t pos = 0;
  // Reused for every unit and freed once after the loop.
  h2645_buffer rbsp{};
  for (size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(units[i].offset, pos) << i;
    pos = units[i].offset + units[i].size;
    const zv_nalu_entry* e = zv_nalu_get(&fd.f, static_cast<int>(i));
    EXPECT_TRUE(h2645_has_start_code(e->start, e->size)) << i;
    if (c.header_len == 2) {
      EXPECT_EQ(e->header.bytes[4], 1) << i;  // one temporal layer
    }
    // Removing then inserting emulation prevention gives back the payload.
    const uint8_t* payload = e->start + e->start_code_length + c.header_len;
    // e->size counts from the start code, so this end is the end of the whole unit.
    Bytes nal(payload, e->start + e->size);
    int64_t n = nalu_to_rbsp(e, c.header_len, &rbsp);
    ASSERT_GT(n, 0) << i;
    Bytes back = to_nal(Bytes(rbsp.data, rbsp.data + n));
    EXPECT_EQ(back, nal) << "unit " << i << " type " << units[i].type;
  }
  // Together with the offsets checked in the loop, this proves that no byte lies outside a unit.
  EXPECT_EQ(pos, data.size());
  h2645_buffer_free(&rbsp);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, FixtureStream,
    ::testing::Values(StreamCase{"h264", carvo_test::h264_annexb, zv_h264_parse_nal_unit_header, 1},
                      StreamCase{"hevc", carvo_test::hevc_annexb, zv_hevc_parse_nal_unit_header, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HevcIrap, KeyFramesOfARealStreamMatchFfprobe) {
  std::string path = carvo_test::hevc_annexb();
  std::string raw = carvo_test::read_file(path);
  auto spans = carvo_test::packet_spans(path);
  ASSERT_EQ(spans.size(), 60u);
  int keys = 0;
  for (size_t i = 0; i < spans.size(); ++i) {
    // The spans give each packet's position and size in the file, so the check sees one packet at
    // a time.
    const auto* p = reinterpret_cast<const uint8_t*>(raw.data()) + spans[i].pos;
    int irap = h2645_hevc_has_irap(p, static_cast<uint64_t>(spans[i].size));
    EXPECT_EQ(irap != 0, spans[i].key) << "packet " << i;
    // Adds the return value itself, so the total of 2 fits two key packets that return 1 each.
    keys += irap;
  }
  EXPECT_EQ(keys, 2);  // a 30-frame GOP over 2 s
}
