// The HEVC SPS writer: records written back parse to themselves, and FFmpeg decodes x265
// streams whose SPSs were rewritten exactly as before.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "bitstream/h2645_util.h"
#include "bitstream/hevc_ps.h"
#include "hevc_units.h"
#include "support/test_util.h"

using namespace hevc_test;

namespace {

// Checks hevc_write_sps by round trip. A Store runs payloads through the library's own decoders
// and releases the context when it goes out of scope; the tests feed it a VPS first, then the SPS.
// The resulting current_sps goes through write_sps, and the bytes are compared with a hand-made
// SPS or parsed in a second Store and compared as records. The fixture test also splices the
// written SPSs into an x265 stream and compares FFmpeg's per-frame hashes of both streams.
struct Store {
  hevc_ps_context ctx{};
  ~Store() { hevc_ps_uninit(&ctx); }
  int feed(int type, const Bytes& rbsp) {
    bit_reader br;
    bit_reader_init(&br, rbsp.data(), rbsp.size());
    if (type == 32) return hevc_decode_nal_vps(&ctx, &br);
    if (type == 33) return hevc_decode_nal_sps(&ctx, &br);
    return hevc_decode_nal_pps(&ctx, &br);
  }
};

Bytes write_sps(const hevc_sps_t* sps, size_t cap = 4096) {
  Bytes out(cap, 0);
  bit_reader bw;
  bit_reader_init(&bw, out.data(), out.size());
  EXPECT_EQ(hevc_write_sps(sps, &bw), 0);
  // cur counts whole bytes, so this relies on the writer finishing on a byte boundary, which the
  // RBSP trailing bits give.
  out.resize(static_cast<size_t>(bw.cur - out.data()));
  return out;
}

// Everything the record holds except its raw copy.
bool same_record(const hevc_sps_t* a, const hevc_sps_t* b) {
  // memcmp stops at raw, so a new field has to be declared before raw to be covered. Padding in
  // front of raw is compared as well.
  return std::memcmp(a, b, offsetof(hevc_sps_t, raw)) == 0;
}

struct Unit {
  size_t start;       // offset of the start code
  size_t sc_len;      // 3 or 4
  size_t end;         // end of the unit
  int type;
};

std::vector<Unit> units_of(const std::string& d) {
  std::vector<Unit> out;
  for (size_t i = 0; i + 3 < d.size(); ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      // A zero before the 3-byte code makes it a 4-byte one. For 00 00 00 01 42 at offset 0 the
      // match is at i = 1, so s = 0, sc_len = 4 and the type is 0x42 >> 1 = 33.
      size_t s = i > 0 && d[i - 1] == 0 ? i - 1 : i;
      // A unit's end is known once the next start code turns up; the last unit keeps d.size().
      if (!out.empty()) out.back().end = s;
      out.push_back({s, i + 3 - s, d.size(), (static_cast<uint8_t>(d[i + 3]) >> 1) & 0x3F});
      i += 2;
    }
  }
  return out;
}

Bytes rbsp_of(const std::string& d, const Unit& u) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(d.data()) + u.start + u.sc_len + 2;
  int64_t n = static_cast<int64_t>(u.end - u.start - u.sc_len - 2);
  // Unescaping can only shrink the payload, so the escaped length is a sufficient size; dst_len
  // trims it afterwards.
  Bytes out(static_cast<size_t>(n));
  int64_t dst_len = 0;
  avc_nal_to_rbsp(p, &n, out.data(), &dst_len);
  out.resize(static_cast<size_t>(dst_len));
  return out;
}

// Each row is a fixture file name and its FFmpeg arguments. Range(0, 3) below indexes the rows, so
// a new row needs a larger upper bound.
const char* kFixtures[][2] = {
    {"hevc_writer_10bit.hevc",
     "-f lavfi -i testsrc2=size=318x178:rate=25 -frames:v 5 -pix_fmt yuv420p10le -c:v libx265 "
     "-x265-params keyint=4:bframes=2:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:range=full:"
     "hrd=1:vbv-bufsize=500:vbv-maxrate=500:log-level=error"},
    {"hevc_writer_444.hevc",
     "-f lavfi -i testsrc2=size=160x96:rate=24 -frames:v 4 -pix_fmt yuv444p -c:v libx265 "
     "-x265-params keyint=2:log-level=error"},
    {"hevc_writer_opengop.hevc",
     "-f lavfi -i testsrc2=size=192x128:rate=30 -frames:v 12 -pix_fmt yuv420p -c:v libx265 "
     "-x265-params keyint=8:open-gop=1:bframes=3:log-level=error"},
};

class HevcSpsWriterFixture : public testing::TestWithParam<int> {};

TEST_P(HevcSpsWriterFixture, RewrittenSpsParsesBackAndDecodesTheSame) {
  const char* const* fx = kFixtures[GetParam()];
  std::string path = carvo_test::fixture(fx[0], fx[1]);
  std::string data = carvo_test::read_file(path);
  ASSERT_FALSE(data.empty());
  std::vector<Unit> units = units_of(data);
  Store st;
  std::string rewritten;
  size_t last = 0;
  int sps_count = 0;
  for (const Unit& u : units) {
    if (u.type != 32 && u.type != 33 && u.type != 34) continue;
    Bytes rbsp = rbsp_of(data, u);
    ASSERT_EQ(st.feed(u.type, rbsp), 0);
    if (u.type != 33) continue;
    ++sps_count;
    const hevc_sps_t* sps = st.ctx.current_sps;
    ASSERT_NE(sps, nullptr);
    Bytes written = write_sps(sps);
    Store back;
    Bytes vps_rbsp;
    for (const Unit& v : units)
      if (v.type == 32) {
        vps_rbsp = rbsp_of(data, v);
        break;
      }
    ASSERT_EQ(back.feed(32, vps_rbsp), 0);
    ASSERT_EQ(back.feed(33, written), 0);
    EXPECT_TRUE(same_record(sps, back.ctx.current_sps)) << fx[0];
    // Put the rewritten SPS in place of the original one.
    rewritten.append(data, last, u.start + u.sc_len + 2 - last);
    std::vector<uint8_t> nal(written.size() * 2 + 2);
    int64_t n = avc_rbsp_to_nal(nal.data(), written.data(), static_cast<int64_t>(written.size()));
    rewritten.append(reinterpret_cast<const char*>(nal.data()), static_cast<size_t>(n));
    last = u.end;
  }
  rewritten.append(data, last, std::string::npos);
  // Without an SPS the loop would check nothing and the two files would match trivially.
  EXPECT_GT(sps_count, 0);
  carvo_test::TempDir dir;
  std::string copy = dir.file("rewritten.hevc");
  carvo_test::write_file(copy, rewritten);
  auto md5 = [](const std::string& p) {
    return carvo_test::run_cmd("ffmpeg -nostdin -v error -i " + carvo_test::shell_quote(p) + " -f framemd5 - 2>&1");
  };
  carvo_test::CmdResult a = md5(path), b = md5(copy);
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(b.status, 0) << b.output;
  // Two outputs without frames would also be equal, so at least one line for stream 0 is required.
  EXPECT_NE(a.output.find("0,"), std::string::npos);
  EXPECT_EQ(a.output, b.output);
}

INSTANTIATE_TEST_SUITE_P(X265, HevcSpsWriterFixture, testing::Range(0, 3));

TEST(HevcSpsWriter, PlainSpsIsWrittenBitForBit) {
  Store st;
  ASSERT_EQ(st.feed(32, Vps{}.rbsp()), 0);
  Sps s;
  // Entries are gaps minus one: {0, 1} gives -1 and -3, and the positive {0} gives +1.
  s.st_rps = {StRps{{0, 1}, {0}}, StRps{{0}, {}}};
  s.long_term = true;
  s.num_lt = 2;
  s.pcm = true;
  s.pcm_luma_minus1 = s.pcm_chroma_minus1 = 6;
  Bytes in = s.rbsp();
  ASSERT_EQ(st.feed(33, in), 0);
  EXPECT_EQ(write_sps(st.ctx.current_sps), in);
}

TEST(HevcSpsWriter, PredictedSetIsWrittenExplicitlyWithTheSameEntries) {
  Store st;
  ASSERT_EQ(st.feed(32, Vps{}.rbsp()), 0);
  Sps s;
  StRps pred;
  pred.predicted = true;
  pred.sign = 1;
  // With sign 1 and abs_minus1 0 the shift is -1. Set 0 holds -1 and -2: the first flag keeps -1 -
  // 1 = -2, the second drops -3, and the third keeps the shift itself, so the set is -1, -2.
  pred.used_flags = {1, 0, 1};
  s.st_rps = {StRps{{0, 0}, {}}, pred};
  ASSERT_EQ(st.feed(33, s.rbsp()), 0);
  const hevc_short_term_rps_t want = st.ctx.current_sps->st_rps[1];
  ASSERT_EQ(want.inter_ref_pic_set_prediction_flag, 1u);
  Bytes w = write_sps(st.ctx.current_sps);
  Store back;
  ASSERT_EQ(back.feed(32, Vps{}.rbsp()), 0);
  ASSERT_EQ(back.feed(33, w), 0);
  const hevc_short_term_rps_t& got = back.ctx.current_sps->st_rps[1];
  EXPECT_EQ(got.inter_ref_pic_set_prediction_flag, 0u);
  ASSERT_EQ(got.num_delta_pocs, want.num_delta_pocs);
  EXPECT_EQ(got.num_negative_pics, want.num_negative_pics);
  for (uint32_t i = 0; i < want.num_delta_pocs; ++i) {
    EXPECT_EQ(got.delta_poc[i], want.delta_poc[i]);
    EXPECT_EQ(got.used[i], want.used[i]);
  }
}

TEST(HevcSpsWriter, SeparateColourPlanesAreWrittenAsChromaFormatZero) {
  Store st;
  ASSERT_EQ(st.feed(32, Vps{}.rbsp()), 0);
  Sps s;
  s.chroma = 3;
  s.separate_planes = 1;
  ASSERT_EQ(st.feed(33, s.rbsp()), 0);
  Bytes w = write_sps(st.ctx.current_sps);
  Sps plain = s;
  // Sps::rbsp writes the separate planes flag only for chroma 3, so the flag copied from s leaves
  // no bit here.
  plain.chroma = 0;
  EXPECT_EQ(w, plain.rbsp());
}

TEST(HevcSpsWriter, ExtensionFlagsOfUnkeptDataGoOutAsZero) {
  Store st;
  ASSERT_EQ(st.feed(32, Vps{}.rbsp()), 0);
  Sps s;
  s.ext = true;
  s.ext_4bits = 1;
  ASSERT_EQ(st.feed(33, s.rbsp()), 0);
  Bytes w = write_sps(st.ctx.current_sps);
  Sps plain = s;
  // The extension flag stays 1 and is followed by eight zero bits; the 0xA5 data byte is gone from
  // the expected bytes.
  plain.ext_4bits = 0;
  EXPECT_EQ(w, plain.rbsp());
}

TEST(HevcSpsWriter, BitsPastTheBufferAreDropped) {
  Store st;
  ASSERT_EQ(st.feed(32, Vps{}.rbsp()), 0);
  ASSERT_EQ(st.feed(33, Sps{}.rbsp()), 0);
  uint8_t buf[12];
  std::memset(buf, 0xEE, sizeof(buf));
  bit_reader bw;
  // The writer is told of 4 bytes, and the other 8 act as guards. It still returns 0, so the
  // return value does not reveal truncation.
  bit_reader_init(&bw, buf, 4);
  EXPECT_EQ(hevc_write_sps(st.ctx.current_sps, &bw), 0);
  Bytes full = write_sps(st.ctx.current_sps);
  EXPECT_EQ(Bytes(buf, buf + 4), Bytes(full.begin(), full.begin() + 4));
  for (size_t i = 4; i < sizeof(buf); ++i) EXPECT_EQ(buf[i], 0xEE);
}

}  // namespace
