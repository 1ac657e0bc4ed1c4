// The k264encoder entry driven through the codec pipeline, with its output checked by the
// ffmpeg tools.
#include "codec/k264encoder.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/zv_errors.h"
#include "codec/k264encoder_internal.h"
#include "codec/media_codec_context.h"
#include "codec/media_codec_internal_timestamps.h"
#include "media/zv_video_frame.h"
#include "modules/libcarvo/transcode.h"
#include "base/zv_log.h"
#include "support/base_log_capture.h"
#include "support/picture.h"
#include "support/test_util.h"

namespace {

using carvo_test::TempDir;

struct Packet {
  int64_t pts = 0, dts = 0;
  uint32_t type = 0, qp = 0, size = 0;
  uint64_t duration = 0;
};

struct Encoded {
  std::vector<Packet> packets;
  std::string bytes;      // the whole stream, as written to the file
  std::string extradata;

  // Bytes of the packets whose pts lie in [from, to).
  size_t bytes_between(int64_t from, int64_t to) const {
    size_t n = 0;
    for (const Packet& p : packets)
      if (p.pts >= from && p.pts < to) n += p.size;
    return n;
  }
};

using Setup = std::function<void(media_codec_context*)>;

// Crop every fed frame carries on all four sides; the context must say the same.
uint32_t g_frame_crop = 0;

// The transcoder's default preset for this encoder, key for key, as the dictionary it
// hands the context (frame rate fps, the default minimum GOP of 5 s).
// The transcoder's own default preset, so the round trip covers what a transcode hands the
// encoder (gop fps x 5 with the transcoder's default min_gop).
void default_preset(media_codec_context* ctx, int fps) {
  carvo_transcoder_input t{};
  t.min_gop = 5;
  t.max_gop = 10;
  zv_variant* d = zv_variant_new_dict();
  zv_variant_dict_set_int32(d, "frame_rate", fps);
  carvo_preset_default_k264(d, &t);
  zv_variant_dict_remove(d, "frame_rate");
  EXPECT_EQ(zv_variant_dict_get_int32(d, "gop", 0), fps * 5);
  EXPECT_EQ(media_codec_set_params(ctx, d), 0);
  zv_variant_unref(d);
}

media_codec_context* make_context(int w, int h, int fps, const Setup& setup) {
  media_codec_context* ctx = media_codec_context_alloc("k264", &k264encoder_entry, false);
  if (!ctx) return nullptr;
  media_codec_video_set_width(ctx, w);
  media_codec_video_set_height(ctx, h);
  media_codec_video_set_frame_rate(ctx, fps);
  media_codec_video_set_pixel_format(ctx, ZV_PIX_FMT_I420);
  media_codec_set_option_int(ctx, "timebase_den", fps);
  media_codec_set_option_int(ctx, "timebase_num", 1);
  if (setup) setup(ctx);
  return ctx;
}

void collect(media_codec_context* ctx, Encoded* out) {
  for (;;) {
    zv_media_packet* p = nullptr;
    media_codec_attach_data* a = nullptr;
    int rrc = media_codec_receive_packet(ctx, &p, &a);
    if (rrc != 0) return;
    Packet k;
    k.pts = p->timestamp;
    k.size = zv_media_packet_size(p);
    if (a) {
      k.dts = a->dts;
      k.type = a->video.frame_type;
      k.qp = a->video.qp;
      k.duration = a->spare64;
      media_codec_attach_data_unref(a);
    }
    out->bytes.append(reinterpret_cast<const char*>(zv_media_packet_data(p)), k.size);
    out->packets.push_back(k);
    zv_media_packet_unref(p);
  }
}

// Encodes `frames` testsrc2 frames of w x h; `midway` runs before frame `midway_at`
// (the middle one unless given).
Encoded encode(int w, int h, int fps, int frames, const Setup& setup,
               const Setup& midway = nullptr, int* open_rc = nullptr, int midway_at = -1) {
  Encoded out;
  media_codec_context* ctx = make_context(w, h, fps, setup);
  EXPECT_NE(ctx, nullptr);
  if (!ctx) return out;
  int rc = media_codec_open(ctx, nullptr);
  if (open_rc) *open_rc = rc;
  if (rc != 0) {
    media_codec_context_free(ctx);
    return out;
  }
  uint32_t size = 0;
  const uint8_t* extra = media_codec_get_extradata(ctx, &size);
  if (extra) out.extradata.assign(reinterpret_cast<const char*>(extra), size);
  // testsrc2 evens an odd size itself; the scaler keeps it.
  const std::string dims = std::to_string(w) + "x" + std::to_string(h);
  std::string cmd = "ffmpeg -nostdin -v error -f lavfi -i testsrc2=s=" + dims + ":r=" +
                    std::to_string(fps) + " -s " + dims + " -frames:v " + std::to_string(frames) +
                    " -pix_fmt yuv420p -f rawvideo -";
  FILE* pipe = popen(cmd.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::vector<uint8_t> raw(carvo_test::raw_size(ZV_PIX_FMT_I420, w, h));
  for (int i = 0; pipe && i < frames; ++i) {
    if (std::fread(raw.data(), 1, raw.size(), pipe) != raw.size()) {
      ADD_FAILURE() << "short read at frame " << i;
      break;
    }
    if (i == (midway_at < 0 ? frames / 2 : midway_at) && midway) midway(ctx);
    zv_media_frame* f = carvo_test::wrap_raw(ZV_PIX_FMT_I420, w, h, raw);
    f->timestamp = i;
    f->desc.video.crop_left = f->desc.video.crop_right = g_frame_crop;
    f->desc.video.crop_top = f->desc.video.crop_bottom = g_frame_crop;
    // The library's look-ahead holds early frames back.
    rc = media_codec_send_frame(ctx, f, nullptr);
    EXPECT_TRUE(rc == 0 || rc == MEDIA_CODEC_EAGAIN) << i << " " << rc;
    zv_media_frame_unref(f);
    collect(ctx, &out);
  }
  if (pipe) pclose(pipe);
  media_codec_set_eof(ctx);
  collect(ctx, &out);
  media_codec_context_free(ctx);
  return out;
}

std::string write(const TempDir& dir, const std::string& name, const std::string& bytes) {
  std::string path = dir.file(name);
  carvo_test::write_file(path, bytes);
  return path;
}

// The first SPS unit (start code included) of an Annex B string.
std::string first_sps(const std::string& s) {
  size_t at = 0;
  while ((at = s.find(std::string("\0\0\1", 3), at)) != std::string::npos) {
    if (at + 3 < s.size() && (s[at + 3] & 0x1f) == 7) {
      size_t end = s.find(std::string("\0\0\1", 3), at + 3);
      if (end == std::string::npos) end = s.size();
      // A four-byte start code of the next unit leaves its zero behind.
      if (end > at && s[end - 1] == 0 && end != s.size()) --end;
      return s.substr(at, end - at);
    }
    at += 3;
  }
  return {};
}

// The source is cut to the stream's length: testsrc2 alone never ends.
double psnr_against_testsrc(const std::string& path, int w, int h, int fps, int frames) {
  // A raw stream has no timestamps: without its rate the demuxer assumes 25 fps.
  std::string cmd = "ffmpeg -nostdin -hide_banner -r " + std::to_string(fps) + " -i " +
                    carvo_test::shell_quote(path) +
                    " -f lavfi -i testsrc2=s=" + std::to_string(w) + "x" + std::to_string(h) +
                    ":r=" + std::to_string(fps) + " -lavfi '[0:v][1:v]psnr=shortest=1' -frames:v " +
                    std::to_string(frames) + " -f null - 2>&1";
  std::string out = carvo_test::run_cmd(cmd).output;
  size_t at = out.find("average:");
  if (at == std::string::npos) return 0;
  return std::atof(out.c_str() + at + 8);
}

// The syntax elements `ffmpeg -bsf:v trace_headers` prints, in stream order.
using Trace = std::vector<std::pair<std::string, int64_t>>;

Trace trace_headers(const std::string& path) {
  Trace t;
  std::string out = carvo_test::run_cmd("ffmpeg -nostdin -hide_banner -i " +
                                        carvo_test::shell_quote(path) +
                                        " -c copy -bsf:v trace_headers -f null - 2>&1")
                        .output;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    at = end + 1;
    size_t tag = line.find("] ");
    size_t eq = line.rfind(" = ");
    if (line.find("trace_headers") == std::string::npos || tag == std::string::npos ||
        eq == std::string::npos)
      continue;
    char name[128];
    long long bitpos = 0;
    if (std::sscanf(line.c_str() + tag + 2, "%lld %127s", &bitpos, name) != 2) continue;
    t.emplace_back(name, std::atoll(line.c_str() + eq + 3));
  }
  return t;
}

// The first value of a syntax element, or `missing`.
int64_t first_value(const Trace& t, const std::string& name, int64_t missing = -1) {
  for (const auto& kv : t)
    if (kv.first == name) return kv.second;
  return missing;
}

// The QP of each picture's first slice: 26 + pic_init_qp_minus26 + slice_qp_delta.
std::vector<int> picture_qps(const Trace& t) {
  std::vector<int> qps;
  int64_t init = 0;
  bool first_slice = false;
  for (const auto& kv : t) {
    if (kv.first == "pic_init_qp_minus26") init = kv.second;
    if (kv.first == "first_mb_in_slice") first_slice = kv.second == 0;
    if (kv.first == "slice_qp_delta" && first_slice)
      qps.push_back(static_cast<int>(26 + init + kv.second));
  }
  return qps;
}


TEST(K264Encoder, DefaultPresetRoundTrip720p) {
  TempDir dir;
  carvo_test::BaseLogCapture log;
  Encoded e = encode(1280, 720, 30, 300, [](media_codec_context* c) { default_preset(c, 30); });
  ASSERT_EQ(e.packets.size(), 300u);
  for (size_t i = 0; i < e.packets.size(); ++i) {
    const Packet& p = e.packets[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(p.pts, static_cast<int64_t>(i));
    EXPECT_EQ(p.dts, p.pts);
    EXPECT_EQ(p.type, (i % 150 == 0) ? 1u : 3u);
    EXPECT_GE(p.qp, 20u);
    EXPECT_LE(p.qp, 51u);
    EXPECT_EQ(p.duration, 1u);
  }
  std::string sps = first_sps(e.extradata);
  ASSERT_FALSE(sps.empty());
  EXPECT_EQ(sps, first_sps(e.bytes));
  std::string path = write(dir, "out.h264", e.bytes);
  EXPECT_EQ(carvo_test::decode_errors(path), "");
  auto streams = carvo_test::probe_streams(path);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]["width"], "1280");
  EXPECT_EQ(streams[0]["height"], "720");
  EXPECT_EQ(streams[0]["nb_read_packets"], "300");
  auto packets = carvo_test::probe_packets(path, "v:0");
  ASSERT_EQ(packets.size(), 300u);
  for (size_t i = 0; i < packets.size(); ++i)
    EXPECT_EQ(packets[i]["flags"].rfind("K", 0) == 0, i % 150 == 0) << i;
  // Each packet's QP is the one its slice was coded with.
  std::vector<int> qps = picture_qps(trace_headers(path));
  ASSERT_EQ(qps.size(), 300u);
  for (size_t i = 0; i < qps.size(); ++i) EXPECT_EQ(static_cast<int>(e.packets[i].qp), qps[i]) << i;
  EXPECT_GT(psnr_against_testsrc(path, 1280, 720, 30, 300), 30.0);
  EXPECT_FALSE(log.contains("bad option"));
  EXPECT_FALSE(log.contains("bad value"));
}

TEST(K264Encoder, GeometryRoundsToEvenAndColourReachesTheStream) {
  // -1 in the colour columns: the element is absent from the SPS.
  struct Case {
    int w, h, crop;
    int range, primaries, transfer, matrix;
    const char *want_w, *want_h;
    int want_full, want_primaries, want_transfer, want_matrix;
  } cases[] = {
      {1280, 720, 3, 0, -1, -1, -1, "1272", "712", -1, -1, -1, -1},
      {1279, 719, 0, 0, -1, -1, -1, "1278", "718", -1, -1, -1, -1},
      {1279, 719, 3, 0, -1, -1, -1, "1270", "710", -1, -1, -1, -1},
      {320, 240, 0, 2, 1, 1, 1, "320", "240", 1, 1, 1, 1},
      {320, 240, 2, 1, 9, 16, 9, "316", "236", 0, 9, 16, 9},
      {320, 240, 0, 0, 5, 0, 3, "320", "240", -1, -1, -1, -1},  // all normalise to unspecified
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " crop " +
                 std::to_string(c.crop) + " primaries " + std::to_string(c.primaries));
    TempDir dir;
    g_frame_crop = static_cast<uint32_t>(c.crop);
    Encoded e = encode(c.w, c.h, 30, 10, [&](media_codec_context* ctx) {
      media_codec_video_set_rc_method(ctx, 5);
      media_codec_set_option_int(ctx, "crop_left", c.crop);
      media_codec_set_option_int(ctx, "crop_right", c.crop);
      media_codec_set_option_int(ctx, "crop_top", c.crop);
      media_codec_set_option_int(ctx, "crop_bottom", c.crop);
      media_codec_video_set_color_range(ctx, c.range);
      media_codec_video_set_color_primaries(ctx, c.primaries);
      media_codec_video_set_color_transfer(ctx, c.transfer);
      media_codec_video_set_color_matrix(ctx, c.matrix);
    });
    g_frame_crop = 0;
    ASSERT_EQ(e.packets.size(), 10u);
    std::string path = write(dir, "g.h264", e.bytes);
    auto s = carvo_test::probe_streams(path);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0]["width"], c.want_w);
    EXPECT_EQ(s[0]["height"], c.want_h);
    EXPECT_EQ(carvo_test::decode_errors(path), "");
    Trace t = trace_headers(path);
    const bool described = c.want_primaries >= 0;
    EXPECT_EQ(first_value(t, "colour_description_present_flag", 0), described ? 1 : 0);
    if (c.want_full >= 0) {
      EXPECT_EQ(first_value(t, "video_full_range_flag"), c.want_full);
    }
    EXPECT_EQ(first_value(t, "colour_primaries"), c.want_primaries);
    EXPECT_EQ(first_value(t, "transfer_characteristics"), c.want_transfer);
    EXPECT_EQ(first_value(t, "matrix_coefficients"), c.want_matrix);
  }
}

TEST(K264Encoder, RateControlMethods) {
  struct Case {
    const char* what;
    int rc_method, vbv, expect_open;
  } cases[] = {
      {"cbr", 1, 1, 0},
      {"abr", 3, 1, 0},
      {"cqp", 4, 1, 0},
      {"crf", 5, 1, 0},
      {"method 2", 2, 1, MEDIA_CODEC_EUNSUPPORTED},
      {"method 2, vbv off", 2, 0, MEDIA_CODEC_EUNSUPPORTED},
      {"method 0", 0, 1, MEDIA_CODEC_EUNSUPPORTED},
      {"cqp, vbv off", 4, 0, 0},  // bitrate without VBV whatever the method
      {"abr, vbv off", 3, 0, 0},
      {"crf, vbv off", 5, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    int rc = 1;
    Encoded e = encode(320, 240, 30, 30, [&](media_codec_context* ctx) {
      media_codec_video_set_rc_method(ctx, c.rc_method);
      media_codec_video_set_bitrate(ctx, 400);
      media_codec_set_option_int(ctx, "vbv", c.vbv);
      media_codec_set_option_int(ctx, "qp_const", 30);
    }, nullptr, &rc);
    EXPECT_EQ(rc, c.expect_open);
    if (c.expect_open != 0) continue;
    ASSERT_EQ(e.packets.size(), 30u);
    std::string path = write(dir, "rc.h264", e.bytes);
    EXPECT_EQ(carvo_test::decode_errors(path), "");
    std::vector<int> qps = picture_qps(trace_headers(path));
    ASSERT_EQ(qps.size(), 30u);
    const bool constant = c.rc_method == 4 && c.vbv != 0;
    for (size_t i = 0; i < qps.size(); ++i) {
      EXPECT_EQ(static_cast<int>(e.packets[i].qp), qps[i]) << i;
      if (constant) {
        EXPECT_EQ(qps[i], 30) << i;
      }
    }
  }
}

// Constant QP leaves the library's QP range in the record, so the first frame brings the
// context's range in through one reconfiguration; the frames after it need none.
TEST(K264Encoder, ConstantQpTakesTheQpRangeOnceAtTheFirstFrame) {
  carvo_test::BaseLogCapture log;
  Encoded e = encode(320, 240, 30, 10, [](media_codec_context* ctx) {
    media_codec_video_set_rc_method(ctx, 4);
    media_codec_set_option_int(ctx, "qp_const", 30);
    media_codec_set_option_int(ctx, "qp_min", 20);
    media_codec_set_option_int(ctx, "qp_max", 40);
  });
  ASSERT_EQ(e.packets.size(), 10u);
  size_t lines = 0;
  for (const std::string& l : log.lines()) lines += l.find("'k264' qp min ") != std::string::npos;
  EXPECT_EQ(lines, 1u);
  EXPECT_TRUE(log.contains("'k264' qp min -1->20 max -1->40"));
  EXPECT_FALSE(log.contains("reconfig failed"));
  for (const Packet& p : e.packets) EXPECT_EQ(p.qp, 30u) << p.pts;
}

TEST(K264Encoder, ConstantBitrateHoldsTheTargetOverTenSeconds) {
  for (int target : {300, 1000}) {
    SCOPED_TRACE(target);
    Encoded e = encode(320, 240, 30, 300, [&](media_codec_context* ctx) {
      media_codec_video_set_rc_method(ctx, 1);
      media_codec_video_set_bitrate(ctx, target);
    });
    ASSERT_EQ(e.packets.size(), 300u);
    const double kbps = e.bytes.size() * 8.0 / 10.0 / 1000.0;
    EXPECT_NEAR(kbps, target, target * 0.1);
  }
}

// The library's look-ahead and frame threads hold about 50 frames here, so a change made
// before frame 120 shows from about frame 70: the windows compared are [1, 60) and
// [180, 240), both without the IDR (the GOP is longer than the stream).
TEST(K264Encoder, MidStreamChangesMoveTheLaterFrames) {
  struct Case {
    const char* what;
    int rc_method;
    std::function<void(media_codec_context*)> before, change;
    bool grows;
    const char* line;
    int level;
  } cases[] = {
      // Constant bitrate keeps VBV on, which the library needs to change the rate.
      {"bitrate", 1, [](media_codec_context* c) { media_codec_video_set_bitrate(c, 150); },
       [](media_codec_context* c) { media_codec_video_set_bitrate(c, 1200); }, true,
       "'k264' br 150->1200", ZV_LOG_DEBUG},
      {"crf", 5, [](media_codec_context* c) { media_codec_video_set_crf(c, 18); },
       [](media_codec_context* c) { media_codec_video_set_crf(c, 40); }, false,
       "'k264' crf 18 -> 40", ZV_LOG_INFO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    carvo_test::BaseLogCapture log;
    zv_log_set_level(c.level);
    Encoded e = encode(320, 240, 30, 240, [&](media_codec_context* ctx) {
      media_codec_video_set_rc_method(ctx, c.rc_method);
      media_codec_video_set_threads(ctx, 4);
      c.before(ctx);
    }, c.change, nullptr, 120);
    zv_log_set_level(ZV_LOG_INFO);
    ASSERT_EQ(e.packets.size(), 240u);
    const size_t early = e.bytes_between(1, 60), late = e.bytes_between(180, 240);
    if (c.grows) {
      EXPECT_GT(late, early * 3);
    } else {
      EXPECT_LT(late * 2, early);
    }
    EXPECT_TRUE(log.contains(c.line));
  }
}

// The QP of each packet is read back from its slice header, whose layout the coding
// tools change: weighted prediction tables, reference counts, fields, scaling matrices.
TEST(K264Encoder, PacketQpFollowsTheSliceWhateverTheTools) {
  for (const char* raw : {"weightp=2:ref=4", "weightp=1:ref=1", "interlaced=1", "cqm=jvt",
                          "cabac=0:weightp=0", "keyint=3:min-keyint=1"}) {
    SCOPED_TRACE(raw);
    TempDir dir;
    carvo_test::BaseLogCapture log;
    Encoded e = encode(320, 240, 30, 20, [&](media_codec_context* ctx) {
      media_codec_video_set_rc_method(ctx, 5);
      zv_variant* d = zv_variant_new_dict();
      zv_variant_dict_set_string(d, "raw_params", raw);
      media_codec_set_params(ctx, d);
      zv_variant_unref(d);
    });
    EXPECT_FALSE(log.contains("bad option"));
    ASSERT_EQ(e.packets.size(), 20u);
    std::string path = write(dir, "tools.h264", e.bytes);
    std::vector<int> qps = picture_qps(trace_headers(path));
    ASSERT_EQ(qps.size(), 20u);
    for (size_t i = 0; i < qps.size(); ++i) EXPECT_EQ(static_cast<int>(e.packets[i].qp), qps[i]) << i;
  }
}

TEST(K264Encoder, RawParamsApplyItemsAndRefuseFileKeys) {
  TempDir dir;
  const std::string dump = dir.file("dump.yuv");
  const std::string stats = dir.file("x.stats");
  carvo_test::BaseLogCapture log;
  // Empty items and an item without a key are skipped; the rest still apply.
  const std::string raw = ":keyint=10::=5:bogus:dump-yuv=" + dump + ":dump_yuv=" + dump +
                          ":stats=" + stats + ":pass=1:b:";
  Encoded e = encode(320, 240, 30, 30, [&](media_codec_context* ctx) {
    media_codec_video_set_rc_method(ctx, 5);
    zv_variant* d = zv_variant_new_dict();
    zv_variant_dict_set_string(d, "raw_params", raw.c_str());
    media_codec_set_params(ctx, d);
    zv_variant_unref(d);
  });
  ASSERT_EQ(e.packets.size(), 30u);
  // keyint=10 still applies around the refused and unknown items.
  for (const Packet& p : e.packets) EXPECT_EQ(p.type, p.pts % 10 == 0 ? 1u : 3u) << p.pts;
  EXPECT_TRUE(log.contains("'k264' bad option 'bogus': '1'"));
  EXPECT_TRUE(log.contains("'k264' bad option 'dump-yuv'"));
  EXPECT_TRUE(log.contains("'k264' bad option 'dump_yuv'"));
  EXPECT_TRUE(log.contains("'k264' bad option 'stats'"));
  EXPECT_TRUE(log.contains("'k264' bad option 'pass': '1'"));
  EXPECT_TRUE(log.contains("'k264' bad option 'b': '1'"));
  EXPECT_FALSE(log.contains("bad option ''"));
  EXPECT_FALSE(log.contains("'5'"));
  EXPECT_FALSE(carvo_test::file_exists(dump));
  EXPECT_FALSE(carvo_test::file_exists(stats));
}

TEST(K264Encoder, OpenAndStartRefuseBadContexts) {
  struct Case {
    const char* what;
    int w, h, fps, format;
    int want;
  } cases[] = {
      {"no width", 0, 240, 30, ZV_PIX_FMT_I420, MEDIA_CODEC_EINVAL},
      {"no height", 320, 0, 30, ZV_PIX_FMT_I420, MEDIA_CODEC_EINVAL},
      {"no frame rate", 320, 240, 0, ZV_PIX_FMT_I420, MEDIA_CODEC_EINVAL},
      {"nv12", 320, 240, 30, ZV_PIX_FMT_NV12, MEDIA_CODEC_EUNSUPPORTED},
      {"gray", 320, 240, 30, ZV_PIX_FMT_I400, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    media_codec_context* ctx = make_context(c.w, c.h, c.fps, [&](media_codec_context* x) {
      media_codec_video_set_rc_method(x, 5);
      media_codec_video_set_pixel_format(x, c.format);
    });
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(media_codec_open(ctx, nullptr), c.want);
    media_codec_context_free(ctx);
  }
}

// Short streams come out whole: the drain keeps asking while the library holds frames.
// The duration has no divisor without a frame rate or a time base numerator.
TEST(K264Encoder, ShortStreamsDrainWithTheirDurations) {
  struct Case {
    int frames, threads, fps, tb_num, tb_den;
    bool vfr;
    uint64_t want_duration;
  } cases[] = {
      {5, 0, 30, 1, 30, false, 1},     {5, 4, 30, 1, 90000, false, 3000},
      {1, 4, 30, 1, 30, false, 1},     {2, 1, 30, 1, 30, false, 1},
      {5, 4, 0, 1, 30, true, 0},       {5, 4, 30, 0, 30, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.frames) + " frames, " + std::to_string(c.threads) +
                 " threads, fps " + std::to_string(c.fps) + ", tb " + std::to_string(c.tb_num) +
                 "/" + std::to_string(c.tb_den));
    Encoded e = encode(320, 240, 30, c.frames, [&](media_codec_context* ctx) {
      media_codec_video_set_rc_method(ctx, 5);
      media_codec_video_set_threads(ctx, c.threads);
      media_codec_video_set_frame_rate(ctx, c.fps);
      media_codec_set_option_int(ctx, "timebase_num", c.tb_num);
      media_codec_set_option_int(ctx, "timebase_den", c.tb_den);
      zv_variant* d = zv_variant_new_dict();
      zv_variant_dict_set_bool(d, "vfr", c.vfr);
      media_codec_set_params(ctx, d);
      zv_variant_unref(d);
    });
    ASSERT_EQ(e.packets.size(), static_cast<size_t>(c.frames));
    for (size_t i = 0; i < e.packets.size(); ++i) {
      EXPECT_EQ(e.packets[i].pts, static_cast<int64_t>(i));
      EXPECT_EQ(e.packets[i].duration, c.want_duration);
    }
  }
}

// The initial fill is a fraction of the buffer: without a buffer there is none to take.
TEST(K264Encoder, VbvValuesNeedABuffer) {
  struct Case {
    const char* what;
    int buffer, max_rate, init;
    float buffer_factor, init_factor;
    bool cbr;
    int32_t want_buffer, want_max;
    double want_init;
  } cases[] = {
      {"sizes", 8000, 4000, 2000, 0, 0, false, 8000, 4000, 0.25},
      {"no buffer", 0, 4000, 2000, 0, 0, false, 0, 4000, -1.0},
      {"factors", 0, 0, 0, 2.0f, 0.5f, false, 2000, 0, 0.5},
      {"cbr", 8000, 4000, 2000, 0, 0, true, 1000, 1000, 0.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    media_codec_context* ctx = make_context(320, 240, 30, [&](media_codec_context* x) {
      media_codec_video_set_vbv(x, c.buffer, c.max_rate, c.init);
      media_codec_video_set_vbv_factors(x, c.buffer_factor, 0.0f, c.init_factor);
    });
    ASSERT_NE(ctx, nullptr);
    k264encoder_private p{};
    p.cbr = c.cbr ? 1 : 0;
    k264_param param{};
    param.bitrate = 1000;
    param.vbv_init = -1.0;  // the library's value, untouched unless there is a fraction
    encoder_set_vbv(ctx, &p, &param, 1000);
    EXPECT_EQ(param.vbv_buffer_size, c.want_buffer);
    EXPECT_EQ(param.vbv_max_bitrate, c.want_max);
    EXPECT_DOUBLE_EQ(param.vbv_init, c.want_init);
    media_codec_context_free(ctx);
  }
}

int failing_map(void*, zv_frame_buffer*, uint32_t) { return ZV_EFAIL; }

// A frame that cannot be read leaves nothing behind in the timestamp queue: its record
// goes back to the caller and the next frames keep their own records.
TEST(K264Encoder, FailedMapKeepsNoRecord) {
  media_codec_context* ctx = make_context(320, 240, 30, [](media_codec_context* x) {
    media_codec_video_set_rc_method(x, 5);
  });
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(media_codec_open(ctx, nullptr), 0);
  std::vector<uint8_t> raw(carvo_test::raw_size(ZV_PIX_FMT_I420, 320, 240), 0x80);
  zv_media_frame* bad = carvo_test::wrap_raw(ZV_PIX_FMT_I420, 320, 240, raw);
  bad->map = failing_map;
  bad->timestamp = 0;
  media_codec_attach_data* rec = media_codec_attach_data_alloc(0);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(media_codec_send_frame(ctx, bad, rec), ZV_EFAIL);
  EXPECT_EQ(media_codec_attach_data_get_refcount(rec), 1u);
  EXPECT_EQ(media_codec_delay_queue_count(ctx->internal->delay_queue), 0u);
  media_codec_attach_data_unref(rec);
  zv_media_frame_unref(bad);
  Encoded e;
  for (int i = 1; i <= 3; ++i) {
    zv_media_frame* f = carvo_test::wrap_raw(ZV_PIX_FMT_I420, 320, 240, raw);
    f->timestamp = i;
    int rc = media_codec_send_frame(ctx, f, nullptr);
    EXPECT_TRUE(rc == 0 || rc == MEDIA_CODEC_EAGAIN) << rc;
    zv_media_frame_unref(f);
    collect(ctx, &e);
  }
  media_codec_set_eof(ctx);
  collect(ctx, &e);
  ASSERT_EQ(e.packets.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(e.packets[i].pts, static_cast<int64_t>(i + 1));
    EXPECT_EQ(e.packets[i].dts, e.packets[i].pts);  // from its own record
  }
  EXPECT_EQ(media_codec_delay_queue_count(ctx->internal->delay_queue), 0u);
  media_codec_context_free(ctx);
}

}  // namespace

namespace {

void call_log(media_codec_context* ctx, int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  k264_log_callback(ctx, level, fmt, ap);
  va_end(ap);
}

// The library's messages land in the base log under the context's name, at the level
// that matches theirs, without the library's own line ends.
TEST(K264Encoder, LibraryLogLinesKeepTheirLevel) {
  media_codec_context* ctx = make_context(320, 240, 30, nullptr);
  ASSERT_NE(ctx, nullptr);
  struct Case {
    int library;
    int base;
  } cases[] = {{0, ZV_LOG_ERROR}, {1, ZV_LOG_WARNING}, {2, ZV_LOG_INFO}, {3, ZV_LOG_DEBUG},
               {7, ZV_LOG_INFO}};
  zv_log_set_level(ZV_LOG_VERBOSE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    carvo_test::BaseLogCapture log;
    call_log(ctx, c.library, "frame %d of %s\n", 12, "x");
    std::vector<std::string> lines = log.tagged_lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string want = "|" + std::to_string(c.base) + "|'k264' frame 12 of x";
    ASSERT_GE(lines[0].size(), want.size());
    EXPECT_EQ(lines[0].substr(lines[0].size() - want.size()), want) << lines[0];
  }
  zv_log_set_level(ZV_LOG_INFO);
  media_codec_context_free(ctx);
}

}  // namespace

namespace {

TEST(K264Encoder, IsRegisteredAsTheH264EncoderOfItsProvider) {
  int rc = media_codec_register(&k264encoder_entry);
  EXPECT_TRUE(rc == 0 || rc == MEDIA_CODEC_EEXIST);
  EXPECT_EQ(media_codec_register(&k264encoder_entry), MEDIA_CODEC_EEXIST);
  const media_codec_entry* e = media_codec_find_encoder(22, MEDIA_CODEC_STANDARD_H264);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name, "k264encoder");
  EXPECT_TRUE(media_codec_entry_is_encoder(e));
}

// What a host writes reaches the private options with their types and ranges: the preset
// is a number (text is read as one), the ranges hold (a row whose minimum or maximum is 0
// has none, as every option row).
TEST(K264Encoder, PrivateOptionsTakeTheirTypesAndRanges) {
  media_codec_context* ctx = make_context(320, 240, 30, nullptr);
  ASSERT_NE(ctx, nullptr);
  struct Default {
    const char* key;
    int64_t value;
  } defaults[] = {{"preset", -1},        {"vbv", 1},         {"repeat_headers", 1},
                  {"log_level", 2},      {"memory_preference", 0}, {"keyint_min", -1},
                  {"keyint_max", -1},    {"iframe_qp_min", -1}, {"aq", -1},
                  {"row_delay", -1},     {"mbtree", -1},     {"lookahead_threads", -1}};
  for (const Default& d : defaults) EXPECT_EQ(media_codec_get_option_int(ctx, d.key), d.value) << d.key;
  zv_variant* dict = zv_variant_new_dict();
  zv_variant_dict_set_int32(dict, "preset", 6);
  EXPECT_EQ(media_codec_set_params(ctx, dict), 0);
  zv_variant_unref(dict);
  EXPECT_EQ(media_codec_get_option_int(ctx, "preset"), 6);
  EXPECT_EQ(media_codec_set_option_str(ctx, "preset", "8"), 0);
  EXPECT_EQ(media_codec_get_option_int(ctx, "preset"), 8);
  EXPECT_NE(media_codec_set_option_int(ctx, "preset", -2), 0);
  EXPECT_NE(media_codec_set_option_int(ctx, "vbv", 128), 0);
  EXPECT_EQ(media_codec_get_option_int(ctx, "preset"), 8);
  EXPECT_EQ(media_codec_get_option_int(ctx, "vbv"), 1);
  EXPECT_EQ(media_codec_set_option_str(ctx, "tune", "zerolatency"), 0);
  uint32_t size = 0;
  // A text option's storage is the field that holds the copied text.
  char** tune = static_cast<char**>(media_codec_get_option_ptr(ctx, "tune", &size));
  ASSERT_NE(tune, nullptr);
  ASSERT_NE(*tune, nullptr);
  EXPECT_STREQ(*tune, "zerolatency");
  media_codec_context_free(ctx);
}

}  // namespace
