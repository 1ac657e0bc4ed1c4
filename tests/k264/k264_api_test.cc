// libk264 driven directly: frames in, Annex B out, checked with ffmpeg and ffprobe.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "k264/k264.h"
#include "support/picture.h"
#include "support/test_util.h"

using namespace carvo_test;

namespace {

constexpr int kW = 320;
constexpr int kH = 240;
constexpr int kFrames = 60;

// The function-local static is filled on the first call and then shared by the tests in this
// process. encode() indexes it as 60 frames of 320 * 240 * 3 / 2 = 115200 bytes each, so the
// fixture arguments must stay in step with kW, kH and kFrames.
const std::vector<uint8_t>& source_yuv() {
  static std::vector<uint8_t> bytes = read_bytes(fixture(
      "k264_src_320x240_60.yuv",
      "-f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 60 -pix_fmt yuv420p -f rawvideo"));
  return bytes;
}

struct Encoded {
  // Shallow copies: scalar fields such as pts and qp stay valid, but the nal pointers inside go
  // stale, so read the bytes from packets instead.
  std::vector<k264_picture_out> pics;  // records of each output picture
  // Grows in step with pics and nal_types, so one index names the same picture in all three.
  std::vector<std::vector<uint8_t>> packets;
  std::vector<std::vector<int>> nal_types;  // payloads live only until the next call
  int bad_start_codes = 0;
  std::vector<uint8_t> stream;
  std::vector<uint8_t> headers;
  // Counts negative returns from k264_encoder_encode. A failed open leaves this at 0, which is why
  // the tests also check the number of pictures.
  int failures = 0;
};

// The defaults describe a CRF 23 encode with a key frame every 30 pictures. make_param copies each
// number whatever the mode, so a test sets only what its mode needs.
struct Config {
  int rc_mode = K264_RC_CRF;
  int qp = 24;
  int bitrate = 0;
  int vbv = 0;
  float crf = 23;
  std::vector<std::pair<std::string, std::string>> raw;
  int keyint = 30;
};

// The user pointer must be the vector given to make_param, and that vector has to outlive the
// encoder. Messages longer than 1023 characters are cut.
void capture_log(void* user, int level, const char* fmt, va_list ap) {
  char line[1024];
  vsnprintf(line, sizeof line, fmt, ap);
  static_cast<std::vector<std::string>*>(user)->push_back(line);
}

// The caller owns the result and releases it with k264_param_free. The order matters: defaults
// first, then the preset, then the explicit fields, which would otherwise be overwritten, and the
// raw options last.
k264_param* make_param(const Config& c, std::vector<std::string>* log) {
  k264_param* p = k264_param_alloc();
  if (!p) return nullptr;
  k264_param_default(p);
  p->preset = 8;
  k264_param_config_preset(p);
  p->width = kW;
  p->height = kH;
  p->csp = K264_CSP_I420;
  p->fps_num = 30;
  p->fps_den = 1;
  p->timebase_num = 1;
  p->timebase_den = 30;
  // Equal bounds ask for a fixed key frame interval; with 30, the first test expects IDR pictures
  // at exactly 0 and 30.
  p->keyint_max = c.keyint;
  p->keyint_min = c.keyint;
  p->rc_mode = c.rc_mode;
  p->qp_constant = c.qp;
  p->bitrate = c.bitrate;
  // One number sets both VBV fields, so a rate of 400 comes with a buffer worth one second at that
  // rate.
  p->vbv_max_bitrate = c.vbv;
  p->vbv_buffer_size = c.vbv;
  p->crf = c.crf;
  p->threads = 1;
  p->log_level = K264_LOG_WARNING;
  p->log = capture_log;
  p->log_user = log;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only compile in functions returning
  // void. A refused key is reported but the record is still returned.
  for (const auto& kv : c.raw) EXPECT_EQ(k264_param_parse(p, kv.first.c_str(), kv.second.c_str()), 0) << kv.first;
  return p;
}

// Copies one output picture out of the encoder's memory before the next call invalidates it, and
// appends to every per-picture vector together.
void collect(const k264_picture_out& out, Encoded* e) {
  std::vector<uint8_t> pkt;
  std::vector<int> types;
  for (int i = 0; i < out.nal_count; i++) {
    const k264_nal& n = out.nal[i];
    // Accepts a three-byte or four-byte start code, told apart by payload[2]. For 00 00 00 01 65
    // that byte is 0, so the compare starts at offset 1 and the NAL header is at index 4; 0x65 &
    // 0x1f gives type 5, which must equal the reported type.
    if (n.size < 4 || memcmp(n.payload + (n.payload[2] == 1 ? 0 : 1), "\0\0\1", 3) != 0 ||
        (n.payload[n.payload[2] == 1 ? 3 : 4] & 0x1f) != n.type) {
      // A bad NAL is counted but still appended, so the stream holds exactly what the encoder
      // returned.
      e->bad_start_codes++;
    }
    types.push_back(n.type);
    pkt.insert(pkt.end(), n.payload, n.payload + n.size);
  }
  e->nal_types.push_back(types);
  e->stream.insert(e->stream.end(), pkt.begin(), pkt.end());
  e->packets.push_back(pkt);
  e->pics.push_back(out);
}

// Encodes the 60 source frames; reconfig_at calls the hook before that frame.
Encoded encode(k264_param* p, int reconfig_at = -1, void (*hook)(k264_param*) = nullptr,
               k264_encoder** keep = nullptr) {
  Encoded e;
  k264_encoder* enc = k264_encoder_open(p);
  // An open failure yields an empty result, not a test failure, so callers notice it through
  // pics.size().
  if (!enc) return e;
  k264_nal* hdr = nullptr;
  int nhdr = 0;
  EXPECT_GT(k264_encoder_header(enc, &hdr, &nhdr), 0);
  // Headers are kept apart and never enter stream. The written files therefore decode only if the
  // packets themselves carry the parameter sets.
  for (int i = 0; i < nhdr; i++) e.headers.insert(e.headers.end(), hdr[i].payload, hdr[i].payload + hdr[i].size);
  const std::vector<uint8_t>& src = source_yuv();
  const size_t fsize = kW * kH * 3 / 2;
  k264_picture_out out;
  for (int f = 0; f < kFrames; f++) {
    if (f == reconfig_at && hook) {
      // The hook edits the same record the encoder was opened with, so settings it leaves alone
      // are passed again unchanged.
      hook(p);
      EXPECT_EQ(k264_encoder_reconfig(enc, p), 0);
    }
    k264_picture_in in;
    memset(&in, 0, sizeof in);
    // The cast only satisfies the plane pointers. The buffer is shared between tests and later
    // serves as the PSNR reference, so nothing may write through it.
    uint8_t* base = const_cast<uint8_t*>(src.data()) + f * fsize;
    // Steps of 3 make a passed-through timestamp distinguishable from a plain frame count.
    in.pts = f * 3;
    in.stride[0] = kW;
    in.stride[1] = in.stride[2] = kW / 2;
    in.plane[0] = base;
    in.plane[1] = base + kW * kH;
    // Planar 4:2:0 layout: luma takes 76800 bytes, U starts at 76800, and V starts at 96000 after
    // U's 160 * 120 = 19200 bytes.
    in.plane[2] = base + kW * kH * 5 / 4;
    // A nonzero fill exposes fields the encoder forgets to set; temporal_id, for instance, is
    // later expected to be 0.
    memset(&out, 0xAB, sizeof out);
    int r = k264_encoder_encode(enc, &in, &out);
    if (r < 0) e.failures++;
    if (r > 0) collect(out, &e);
  }
  // A null input drains delayed pictures. Zero ends the loop, and so does an error, which would
  // otherwise risk repeating forever.
  for (;;) {
    int r = k264_encoder_encode(enc, nullptr, &out);
    if (r < 0) e.failures++;
    if (r <= 0) break;
    collect(out, &e);
  }
  // With keep set, the open encoder passes to the caller, who must close it.
  if (keep) *keep = enc;
  else k264_encoder_close(enc);
  return e;
}

std::string write_stream(const TempDir& dir, const Encoded& e, const std::string& name) {
  std::string path = dir.file(name);
  write_file(path, std::string(e.stream.begin(), e.stream.end()));
  return path;
}

// Sums packets in the half-open range [from, to), clamped to the packets that exist.
size_t total_size(const Encoded& e, size_t from, size_t to) {
  size_t n = 0;
  for (size_t i = from; i < to && i < e.packets.size(); i++) n += e.packets[i].size();
  return n;
}

TEST(K264Api, EncodesFramesThatFfmpegDecodes) {
  TempDir dir;
  std::vector<std::string> log;
  Config c;
  k264_param* p = make_param(c, &log);
  ASSERT_NE(p, nullptr);
  Encoded e = encode(p);
  k264_param_free(p);
  ASSERT_EQ(e.failures, 0);
  EXPECT_EQ(e.bad_start_codes, 0);
  ASSERT_EQ(e.pics.size(), size_t(kFrames));
  for (int i = 0; i < kFrames; i++) {
    const k264_picture_out& o = e.pics[i];
    EXPECT_EQ(o.pts, i * 3) << i;  // no reordering: output in input order
    EXPECT_EQ(o.dts, o.pts) << i;
    EXPECT_LE(o.nal_count, K264_MAX_NAL);
    bool idr = false;
    for (int t : e.nal_types[i]) {
      EXPECT_NE(t, 9) << "access-unit delimiter";
      if (t == 5) idr = true;
    }
    EXPECT_EQ(idr, i % 30 == 0) << i;
    EXPECT_GE(o.qp, 0);
    EXPECT_LE(o.qp, 51);
    EXPECT_EQ(o.temporal_id, 0);
  }
  // Headers: SPS and PPS, starting the stream the same way.
  ASSERT_GT(e.headers.size(), 8u);
  std::string path = write_stream(dir, e, "out.h264");
  EXPECT_EQ(decode_errors(path), "");
  auto streams = probe_streams(path);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]["codec_name"], "h264");
  EXPECT_EQ(streams[0]["width"], "320");
  EXPECT_EQ(streams[0]["height"], "240");
  EXPECT_EQ(streams[0]["has_b_frames"], "0");
  EXPECT_EQ(streams[0]["nb_read_packets"], std::to_string(kFrames));
  // The pictures match the source.
  CmdResult r = run_cmd("ffmpeg -nostdin -v error -i " + shell_quote(path) +
                        " -f rawvideo -pix_fmt yuv420p " + shell_quote(dir.file("dec.yuv")));
  ASSERT_EQ(r.status, 0) << r.output;
  std::vector<uint8_t> dec = read_bytes(dir.file("dec.yuv"));
  // Sizes must match before psnr8, which reads dec.size() bytes from both buffers.
  ASSERT_EQ(dec.size(), source_yuv().size());
  EXPECT_GT(psnr8(dec.data(), source_yuv().data(), dec.size()), 30.0);
  // The log level is WARNING, so a clean encode should have captured nothing.
  for (const auto& l : log) ADD_FAILURE() << "unexpected log: " << l;
}

TEST(K264Api, RefusesFileOptionsAndChecksOthers) {
  TempDir dir;
  std::string target = dir.file("leak");
  // The expected code depends on the value as well as the key: "cqm" is refused with a path but
  // accepted with "flat", while a known key with a bad value, like "me", gives BAD_VALUE.
  struct Case {
    const char* key;
    std::string value;
    int expect;
  } cases[] = {
      {"dump-yuv", target, K264_PARAM_BAD_NAME},
      {"dump_yuv", target, K264_PARAM_BAD_NAME},
      {"stats", target, K264_PARAM_BAD_NAME},
      {"pass", "1", K264_PARAM_BAD_NAME},
      {"cqmfile", target, K264_PARAM_BAD_NAME},
      {"cqm", target, K264_PARAM_BAD_NAME},
      {"opencl", "1", K264_PARAM_BAD_NAME},
      {"opencl-clbin", target, K264_PARAM_BAD_NAME},
      {"no-such-key", "1", K264_PARAM_BAD_NAME},
      {"cqm", "flat", K264_PARAM_OK},
      {"vui", "1", K264_PARAM_OK},
      {"tune", "meetingRecord", K264_PARAM_OK},
      {"tune", "film", K264_PARAM_OK},
      {"ref", "2", K264_PARAM_OK},
      {"zones", "0,10,q=20", K264_PARAM_BAD_NAME},  // libx264 leaks its zone table
      {"no_8x8dct", "1", K264_PARAM_OK},
      {"me", "nonsense", K264_PARAM_BAD_VALUE},
  };
  // A single record takes all the cases in turn, so the accepted options accumulate and the open
  // below tries them together.
  k264_param* p = k264_param_alloc();
  ASSERT_NE(p, nullptr);
  for (const Case& c : cases) EXPECT_EQ(k264_param_parse(p, c.key, c.value.c_str()), c.expect) << c.key << "=" << c.value;
  // The accepted ones still open an encoder, and nothing was written anywhere.
  p->width = kW;
  p->height = kH;
  p->threads = 1;
  p->log_level = K264_LOG_WARNING;
  k264_encoder* enc = k264_encoder_open(p);
  ASSERT_NE(enc, nullptr);
  k264_encoder_close(enc);
  k264_param_free(p);
  // Checked after close, so that a file created during parsing, opening or closing would be seen.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(K264Api, MendedSettingsHoldOverRawOptions) {
  TempDir dir;
  std::vector<std::string> log;
  Config c;
  // make_param expects each of these to parse successfully, so the checks below show that the
  // encoder's own limits win later: no reordering, no delimiters and a bounded NAL count despite
  // 60 slices.
  c.raw = {{"bframes", "3"}, {"aud", "1"}, {"slices", "60"}, {"slice-max-size", "200"}};
  k264_param* p = make_param(c, &log);
  Encoded e = encode(p);
  k264_param_free(p);
  ASSERT_EQ(e.failures, 0);
  ASSERT_EQ(e.pics.size(), size_t(kFrames));
  for (int i = 0; i < kFrames; i++) {
    EXPECT_EQ(e.pics[i].pts, e.pics[i].dts);
    EXPECT_LE(e.pics[i].nal_count, K264_MAX_NAL);
    for (int t : e.nal_types[i]) EXPECT_NE(t, 9);
  }
  EXPECT_EQ(decode_errors(write_stream(dir, e, "mended.h264")), "");
}

TEST(K264Api, NullsAndBadRecords) {
  k264_encoder_close(nullptr);
  k264_param_free(nullptr);
  EXPECT_EQ(k264_encoder_open(nullptr), nullptr);
  k264_param* p = k264_param_alloc();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(k264_encoder_open(p), nullptr) << "no size";
  // The same record is altered step by step, so each refusal depends on the fields set before it.
  p->width = 321;
  p->height = 240;
  EXPECT_EQ(k264_encoder_open(p), nullptr) << "odd width";
  p->preset = 11;
  EXPECT_EQ(k264_param_config_preset(p), -1);
  p->preset = -1;
  EXPECT_EQ(k264_param_config_preset(p), 0);
  // Restores a valid width, leaving the zero bitrate as the fault under test.
  p->width = kW;
  p->rc_mode = K264_RC_ABR;
  p->bitrate = 0;
  EXPECT_EQ(k264_encoder_open(p), nullptr) << "bitrate mode without a bitrate";
  k264_param_free(p);
}

// Rate control: one row per mode; the check reads the QPs and sizes the library reports.
TEST(K264Api, RateControlModes) {
  struct Row {
    const char* name;
    Config c;
    int expect_qp;       // every picture's QP, or -1
    double kbps_lo, kbps_hi;  // over the 2 s, or 0
  };
  Config cqp;
  cqp.rc_mode = K264_RC_CQP;
  cqp.qp = 31;
  Config abr;
  abr.rc_mode = K264_RC_ABR;
  abr.bitrate = 400;
  // Adding a VBV limit to the ABR row earns it the narrower 300 to 500 band.
  Config cbr = abr;
  cbr.vbv = 400;
  Config novbv;
  novbv.rc_mode = K264_RC_ABR_NOVBV;
  novbv.bitrate = 400;
  Config crf;
  crf.rc_mode = K264_RC_CRF;
  crf.crf = 30;
  Row rows[] = {
      {"cqp", cqp, 31, 0, 0},
      {"abr", abr, -1, 250, 550},
      {"cbr", cbr, -1, 300, 500},
      {"abr_novbv", novbv, -1, 250, 550},
      {"crf", crf, -1, 0, 0},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> log;
    k264_param* p = make_param(row.c, &log);
    Encoded e = encode(p);
    k264_param_free(p);
    // A failed ASSERT leaves the whole test, so the remaining rows do not run.
    ASSERT_EQ(e.pics.size(), size_t(kFrames));
    for (const auto& o : e.pics) {
      if (row.expect_qp >= 0) {
        EXPECT_EQ(o.qp, row.expect_qp);
      }
      EXPECT_GT(o.qp, 0) << "a maximum QP of 0 would be near-lossless";
    }
    if (row.kbps_hi > 0) {
      // Sixty frames at 30 fps last 2 s: 100000 bytes * 8 / 2 / 1000 is 400 kbps.
      double kbps = total_size(e, 0, e.packets.size()) * 8.0 / 2.0 / 1000.0;
      EXPECT_GE(kbps, row.kbps_lo);
      EXPECT_LE(kbps, row.kbps_hi);
    }
  }
}

// Raises the CRF number from 20 to 45, which lowers quality and shrinks the pictures.
void lower_crf(k264_param* p) { p->crf = 45; }
// The VBV pair moves with the bitrate; left at 200 it would hold the rate down.
void raise_bitrate(k264_param* p) {
  p->bitrate = 1600;
  p->vbv_max_bitrate = 1600;
  p->vbv_buffer_size = 1600;
}
void qp_to_default(k264_param* p) {
  p->qp_min = -1;
  p->qp_max = -1;
  p->fps_num = 60;
}

TEST(K264Api, ReconfigurationChangesWhatX264Allows) {
  struct Row {
    const char* name;
    Config c;
    void (*hook)(k264_param*);
    bool smaller;  // the second half is smaller than the first
  };
  Config crf;
  crf.crf = 20;
  // Longer than the 60-frame clip, so no key frame lands in the second half and inflates its size.
  crf.keyint = 300;
  Config cbr;
  cbr.rc_mode = K264_RC_ABR;
  cbr.bitrate = 200;
  cbr.vbv = 200;
  cbr.keyint = 300;
  Row rows[] = {{"crf up", crf, lower_crf, true}, {"bitrate up", cbr, raise_bitrate, false}};
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> log;
    k264_param* p = make_param(row.c, &log);
    Encoded e = encode(p, kFrames / 2, row.hook);
    k264_param_free(p);
    ASSERT_EQ(e.packets.size(), size_t(kFrames));
    // Skip the first picture (intra) so both halves hold only P pictures.
    size_t first = total_size(e, 1, kFrames / 2) * (kFrames / 2) / (kFrames / 2 - 1);
    // The first half counts 29 packets and is scaled by 30 / 29 to compare with these 30: 2900
    // bytes become 3000, so the second half must then be under 2250 or over 4500.
    size_t second = total_size(e, kFrames / 2, kFrames);
    if (row.smaller) {
      EXPECT_LT(second, first * 3 / 4);
    } else {
      EXPECT_GT(second, first * 3 / 2);
    }
  }
}

TEST(K264Api, RecordFieldsAreNotRewritten) {
  std::vector<std::string> log;
  Config c;
  k264_param* p = make_param(c, &log);
  // Values the caller compares against its own to decide when to reconfigure.
  p->qp_min = -1;
  p->qp_max = -1;
  p->crf_max = 0;
  p->bitrate = 0;
  k264_param before = *p;
  k264_encoder* enc = nullptr;
  Encoded e = encode(p, 10, qp_to_default, &enc);
  ASSERT_NE(enc, nullptr);
  // The hook's QP bounds are already -1 in the snapshot, so the frame rate is the one change the
  // caller made. Any other difference means the library wrote to the record.
  before.fps_num = 60;
  EXPECT_EQ(memcmp(&before, p, sizeof before), 0);
  // QP bounds of -1 keep x264's own; a maximum of 0 would make every picture near-lossless.
  for (const auto& o : e.pics) EXPECT_GT(o.qp, 10);
  k264_encoder_close(enc);
  k264_param_free(p);
}

TEST(K264Api, MonochromeInput) {
  TempDir dir;
  // Neither k264_param_default nor a preset is applied here, so the encoder opens from a freshly
  // allocated record plus these fields.
  k264_param* p = k264_param_alloc();
  p->width = 64;
  p->height = 48;
  p->csp = K264_CSP_I400;
  p->threads = 1;
  p->log_level = K264_LOG_WARNING;
  p->rc_mode = K264_RC_CQP;
  p->qp_constant = 20;
  k264_encoder* enc = k264_encoder_open(p);
  ASSERT_NE(enc, nullptr);
  std::vector<uint8_t> luma(64 * 48);
  Encoded e;
  k264_picture_out out;
  for (int f = 0; f < 5; f++) {
    // A ramp that wraps at 256 and shifts by 7 each frame. The buffer is reused, so the encoder
    // must be done with it when the call returns.
    for (size_t i = 0; i < luma.size(); i++) luma[i] = uint8_t(i + f * 7);
    // Zero initialisation leaves the chroma planes null, as this input has none.
    k264_picture_in in{};
    in.pts = f;
    in.stride[0] = 64;
    in.plane[0] = luma.data();
    if (k264_encoder_encode(enc, &in, &out) > 0) collect(out, &e);
  }
  while (k264_encoder_encode(enc, nullptr, &out) > 0) collect(out, &e);
  k264_encoder_close(enc);
  k264_param_free(p);
  ASSERT_EQ(e.pics.size(), 5u);
  std::string path = write_stream(dir, e, "gray.h264");
  EXPECT_EQ(decode_errors(path), "");
  CmdResult r = run_cmd("ffmpeg -nostdin -hide_banner -i " + shell_quote(path) +
                        " -c copy -bsf:v trace_headers -f null - 2>&1 | grep chroma_format_idc");
  EXPECT_NE(r.output.find("chroma_format_idc"), std::string::npos) << r.output;
  // In H.264 a chroma_format_idc of 0 means monochrome.
  EXPECT_NE(r.output.find("= 0"), std::string::npos) << r.output;
}

}  // namespace
