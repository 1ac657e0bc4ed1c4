// The k264encoder entry driven through the codec pipeline, with its output checked by the
// ffmpeg tools.
#include "codec/k264encoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codec/media_codec_context.h"
#include "media/zv_video_frame.h"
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
  std::vector<size_t> half_sizes = {0, 0};  // bytes of the first and second half
};

using Setup = std::function<void(media_codec_context*)>;

// Crop every fed frame carries on all four sides; the context must say the same.
uint32_t g_frame_crop = 0;

// Sets the transcoder's default preset values (CRF rate control, VBV, QP range, tune).
void default_preset(media_codec_context* ctx, int fps) {
  media_codec_video_set_rc_method(ctx, 5);
  media_codec_set_option_int(ctx, "crf", 29);
  media_codec_set_option_int(ctx, "crf_max", 42);
  media_codec_video_set_vbv(ctx, 8000, 4000, 2000);
  media_codec_video_set_qp_min(ctx, 20);
  media_codec_video_set_qp_max(ctx, 51);
  media_codec_set_option_int(ctx, "preset", 6);
  media_codec_set_option_int(ctx, "aq", 1);
  media_codec_video_set_gop(ctx, fps * 5);
  zv_variant* d = zv_variant_new_dict();
  zv_variant_dict_set_string(d, "tune", "meetingRecord");
  zv_variant_dict_set_string(d, "raw_params", "vui=1");
  zv_variant* s = zv_variant_new_float(1.0f);
  zv_variant_dict_set(d, "aq_strength", s);
  zv_variant_unref(s);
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

void collect(media_codec_context* ctx, Encoded* out, int half, int64_t* index) {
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
    out->half_sizes[k.pts >= half ? 1 : 0] += k.size;
    out->packets.push_back(k);
    zv_media_packet_unref(p);
    ++*index;
  }
}

// Encodes `frames` testsrc2 frames of w x h; `midway` runs before the second half.
Encoded encode(int w, int h, int fps, int frames, const Setup& setup,
               const Setup& midway = nullptr, int* open_rc = nullptr) {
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
  std::string cmd = "ffmpeg -nostdin -v error -f lavfi -i testsrc2=s=" + std::to_string(w) + "x" +
                    std::to_string(h) + ":r=" + std::to_string(fps) + " -frames:v " +
                    std::to_string(frames) + " -pix_fmt yuv420p -f rawvideo -";
  FILE* pipe = popen(cmd.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::vector<uint8_t> raw(carvo_test::raw_size(ZV_PIX_FMT_I420, w, h));
  int64_t index = 0;
  for (int i = 0; pipe && i < frames; ++i) {
    if (std::fread(raw.data(), 1, raw.size(), pipe) != raw.size()) {
      ADD_FAILURE() << "short read at frame " << i;
      break;
    }
    if (i == frames / 2 && midway) midway(ctx);
    zv_media_frame* f = carvo_test::wrap_raw(ZV_PIX_FMT_I420, w, h, raw);
    f->timestamp = i;
    f->desc.video.crop_left = f->desc.video.crop_right = g_frame_crop;
    f->desc.video.crop_top = f->desc.video.crop_bottom = g_frame_crop;
    // The library's look-ahead holds early frames back.
    rc = media_codec_send_frame(ctx, f, nullptr);
    EXPECT_TRUE(rc == 0 || rc == MEDIA_CODEC_EAGAIN) << i << " " << rc;
    zv_media_frame_unref(f);
    collect(ctx, &out, frames / 2, &index);
  }
  if (pipe) pclose(pipe);
  media_codec_set_eof(ctx);
  collect(ctx, &out, frames / 2, &index);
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
  EXPECT_GT(psnr_against_testsrc(path, 1280, 720, 30, 300), 30.0);
  EXPECT_FALSE(log.contains("bad option"));
  EXPECT_FALSE(log.contains("bad value"));
}

TEST(K264Encoder, GeometryRoundsToEvenAndColourReachesTheStream) {
  struct Case {
    int w, h, crop;
    int range, primaries, transfer, matrix;
    const char *want_w, *want_h, *want_range, *want_primaries;
  } cases[] = {
      {1280, 720, 3, 0, -1, -1, -1, "1272", "712", "unknown", "unknown"},
      {320, 240, 0, 2, 1, 1, 1, "320", "240", "pc", "bt709"},
      {320, 240, 2, 1, 9, 16, 9, "316", "236", "tv", "bt2020"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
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
    EXPECT_EQ(s[0]["color_range"], c.want_range);
    EXPECT_EQ(s[0]["color_primaries"], c.want_primaries);
    EXPECT_EQ(carvo_test::decode_errors(path), "");
  }
}

TEST(K264Encoder, RateControlMethods) {
  struct Case {
    const char* what;
    int rc_method, vbv, expect_open;
  } cases[] = {
      {"cbr", 1, 1, 0}, {"abr", 3, 1, 0}, {"cqp", 4, 1, 0}, {"crf", 5, 1, 0},
      {"unsupported", 2, 1, MEDIA_CODEC_EUNSUPPORTED}, {"vbv off", 2, 0, MEDIA_CODEC_EUNSUPPORTED},
      {"vbv off abr", 3, 0, 0}, {"vbv off crf", 5, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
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
  }
}

TEST(K264Encoder, ConstantBitrateHoldsTheTargetOverTenSeconds) {
  Encoded e = encode(320, 240, 30, 300, [](media_codec_context* ctx) {
    media_codec_video_set_rc_method(ctx, 1);
    media_codec_video_set_bitrate(ctx, 300);
  });
  ASSERT_EQ(e.packets.size(), 300u);
  const double kbps = e.bytes.size() * 8.0 / 10.0 / 1000.0;
  EXPECT_NEAR(kbps, 300.0, 30.0);
}

TEST(K264Encoder, MidStreamChangesMoveTheSecondHalf) {
  {
    carvo_test::BaseLogCapture log;
    zv_log_set_level(ZV_LOG_DEBUG);
    Encoded e = encode(320, 240, 30, 120, [](media_codec_context* ctx) {
      // Constant bitrate keeps VBV on, which the library needs to change the rate.
      media_codec_video_set_rc_method(ctx, 1);
      media_codec_video_set_bitrate(ctx, 150);
    }, [](media_codec_context* ctx) { media_codec_video_set_bitrate(ctx, 1200); });
    ASSERT_EQ(e.packets.size(), 120u);
    EXPECT_GT(e.half_sizes[1], e.half_sizes[0] * 2);
    EXPECT_TRUE(log.contains("'k264' br 150->1200"));
    zv_log_set_level(ZV_LOG_INFO);
  }
  {
    carvo_test::BaseLogCapture log;
    Encoded e = encode(320, 240, 30, 240, [](media_codec_context* ctx) {
      media_codec_video_set_rc_method(ctx, 5);
      media_codec_video_set_crf(ctx, 18);
    }, [](media_codec_context* ctx) { media_codec_video_set_crf(ctx, 40); });
    ASSERT_EQ(e.packets.size(), 240u);
    EXPECT_LT(e.half_sizes[1] * 2, e.half_sizes[0]);
    EXPECT_TRUE(log.contains("'k264' crf 18 -> 40"));
  }
}

TEST(K264Encoder, RawParamsApplyItemsAndRefuseFileKeys) {
  TempDir dir;
  const std::string dump = dir.file("dump.yuv");
  carvo_test::BaseLogCapture log;
  const std::string raw = "keyint=10::bogus:dump-yuv=" + dump + ":dump_yuv=" + dump + ":b";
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
  EXPECT_TRUE(log.contains("'k264' bad option 'b': '1'"));
  EXPECT_FALSE(carvo_test::file_exists(dump));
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

TEST(K264Encoder, VariableRateWithoutFrameRateHasNoDuration) {
  Encoded e = encode(320, 240, 30, 5, [](media_codec_context* ctx) {
    media_codec_video_set_rc_method(ctx, 5);
    media_codec_video_set_frame_rate(ctx, 0);
    zv_variant* d = zv_variant_new_dict();
    zv_variant* t = zv_variant_new_bool(true);
    zv_variant_dict_set(d, "vfr", t);
    zv_variant_unref(t);
    media_codec_set_params(ctx, d);
    zv_variant_unref(d);
  });
  ASSERT_EQ(e.packets.size(), 5u);
  for (const Packet& p : e.packets) EXPECT_EQ(p.duration, 0u);
}

}  // namespace
