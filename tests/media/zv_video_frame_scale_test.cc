// Video scaling: 1080p to 720p for 8- and 10-bit formats at every quality against ffmpeg's
// scale filter, and the scaler's rules and codes.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "base/zv_errors.h"
#include "media/zv_video_frame.h"
#include "media/zv_video_frame_scale.h"
#include "support/frame_util.h"
#include "support/picture.h"

using namespace carvo_test;

namespace {

// Starts from 0, sets the base, then the colour range, and normalises last, so fields left unset
// get their defaults after the range is in place. The range is a parameter so that a test can
// build two formats that share a base and differ in range.
zv_pixel_format fmt(uint32_t base, uint32_t range = 1) {
  return zv_pixel_format_normalize(
      zv_pixel_format_set_color_range(zv_pixel_format_set_base(0, base), range));
}

// One row of the comparison with ffmpeg. ffmpeg_fmt and base must describe the same bytes in
// memory, because ffmpeg's raw output is wrapped with base as it stands. That is why "bgra" is
// paired with ZV_PIX_FMT_ARGB, whose bytes lie in the order B, G, R, A.
struct scale_case {
  const char* ffmpeg_fmt;
  uint32_t base;
  uint32_t quality;
  const char* flags;  // ffmpeg's matching filter
  // Lowest PSNR in decibels that passes: 30 for the neighbor rows, 35 for the bilinear and area
  // rows.
  double min_db;
};

// Quality 0 is held against neighbor, 1 against bilinear and 2 against area. The pair of
// ffmpeg_fmt and flags must stay unique, since the two form the test's name.
const scale_case kCases[] = {
    {"yuv420p", ZV_PIX_FMT_I420, 0, "neighbor", 30}, {"yuv420p", ZV_PIX_FMT_I420, 1, "bilinear", 35},
    {"yuv420p", ZV_PIX_FMT_I420, 2, "area", 35},     {"nv12", ZV_PIX_FMT_NV12, 0, "neighbor", 30},
    {"nv12", ZV_PIX_FMT_NV12, 1, "bilinear", 35},    {"nv12", ZV_PIX_FMT_NV12, 2, "area", 35},
    {"yuv420p10le", ZV_PIX_FMT_I010, 0, "neighbor", 30},
    {"yuv420p10le", ZV_PIX_FMT_I010, 1, "bilinear", 35},
    {"yuv420p10le", ZV_PIX_FMT_I010, 2, "area", 35},
    {"yuv444p", ZV_PIX_FMT_I444, 1, "bilinear", 35}, {"bgra", ZV_PIX_FMT_ARGB, 2, "area", 35},
};

class Scale1080To720 : public ::testing::TestWithParam<scale_case> {};

TEST_P(Scale1080To720, MatchesFfmpegWithTheMatchingFilter) {
  const scale_case& c = GetParam();
  std::vector<uint8_t> src = testsrc_raw(1920, 1080, c.ffmpeg_fmt);
  const zv_pixel_format f = fmt(c.base);
  // Checks that raw_size and ffmpeg agree on the layout before the bytes are wrapped. For yuv420p
  // both must give 1920 * 1080 * 3 / 2 = 3110400 bytes, and twice that for yuv420p10le.
  ASSERT_EQ(src.size(), raw_size(f, 1920, 1080));
  // ffmpeg scales the same source bytes and keeps the pixel format, so the difference measured
  // below comes from scaling and not from a colour conversion.
  const std::vector<uint8_t> want = ffmpeg_convert(
      src, 1920, 1080, c.ffmpeg_fmt,
      std::string("scale=1280:720:flags=") + c.flags + "+accurate_rnd+full_chroma_int",
      c.ffmpeg_fmt);
  // The destination frame wraps this vector, so the scaled picture is read straight from got
  // without a map. The vector has to outlive the frame.
  std::vector<uint8_t> got(raw_size(f, 1280, 720));
  ASSERT_EQ(want.size(), got.size());
  zv_media_frame* s = wrap_raw(f, 1920, 1080, src);
  zv_media_frame* d = wrap_raw(f, 1280, 720, got);
  ASSERT_TRUE(s && d);
  ASSERT_EQ(zv_video_frame_scale(s, d, c.quality), 0);
  // Above 8 bits a sample takes two bytes, so the buffers are compared as 16-bit values, the count
  // is halved and the peak is 1023, the largest 10-bit value.
  const double db = zv_pixel_format_bit_depth(f) > 8
                        ? psnr16(reinterpret_cast<const uint16_t*>(got.data()),
                                 reinterpret_cast<const uint16_t*>(want.data()), got.size() / 2,
                                 1023)
                        : psnr8(got.data(), want.data(), got.size());
  printf("%s quality %u: %.2f dB\n", c.ffmpeg_fmt, c.quality, db);
  EXPECT_GE(db, c.min_db);
  zv_media_frame_unref(s);
  zv_media_frame_unref(d);
}

INSTANTIATE_TEST_SUITE_P(Formats, Scale1080To720, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           // Gives names such as "nv12_area". gtest accepts letters, digits and
                           // underscores here, and rejects duplicates.
                           return std::string(info.param.ffmpeg_fmt) + "_" + info.param.flags;
                         });

// Every scaler path over odd sizes, with exact-size blocks for ASan and 16-bit strides.
TEST(ScalePlanes, EveryScalerRunsOnOddSizes) {
  // 19 bases at three qualities give 57 scalings. A new scaler path is covered here once its base
  // number is added.
  const uint32_t bases[] = {0, 1, 2, 3, 6, 7, 8, 9, 10, 23, 29, 30, 31, 35, 36, 37, 41, 42, 43};
  for (uint32_t b : bases) {
    for (uint32_t q = 0; q < 3; ++q) {
      const zv_pixel_format f = fmt(b);
      // 37, 23 and 11 have no whole half, so subsampled planes must be rounded. The source is
      // filled with 0x20 and the destination with 0, so a byte the scaler skips stays 0 and fails
      // the checks below.
      std::vector<uint8_t> sb(raw_size(f, 37, 23), 0x20), db(raw_size(f, 20, 11), 0);
      zv_media_frame* s = wrap_raw(f, 37, 23, sb);
      zv_media_frame* d = wrap_raw(f, 20, 11, db);
      ASSERT_TRUE(s && d) << b;
      EXPECT_EQ(zv_video_frame_scale(s, d, q), 0) << b << " quality " << q;
      // A flat picture stays flat (libyuv's filters may round one step down): the first and
      // the last byte are written.
      EXPECT_NEAR(db[0], 0x20, 1) << b << " quality " << q;
      // The last byte belongs to the last row of the last plane, so a scaler that stops a row or a
      // plane early is caught here.
      EXPECT_NEAR(db.back(), 0x20, 1) << b << " quality " << q;
      zv_media_frame_unref(s);
      zv_media_frame_unref(d);
    }
  }
}

TEST(ScaleRules, QualityOutsideTheTableIsRefused) {
  // Both frames are valid and share a format, which leaves the quality as the one reason for a
  // refusal.
  zv_media_frame* s = zv_video_frame_alloc(video_desc(fmt(ZV_PIX_FMT_I420), 16, 16), nullptr);
  zv_media_frame* d = zv_video_frame_alloc(video_desc(fmt(ZV_PIX_FMT_I420), 8, 8), nullptr);
  // 0xFFFFFFFF would read as -1 if it were compared as a signed number and would then slip under
  // an upper limit of 2.
  for (uint32_t q : {3u, 4u, 0xFFFFFFFFu}) EXPECT_EQ(zv_video_frame_scale(s, d, q), ZV_EINVAL) << q;
  zv_frame_buffer v{};
  EXPECT_EQ(zv_video_scale_planes(&v, &v, fmt(ZV_PIX_FMT_I420), 2, 2, 2, 2, 3), ZV_EINVAL);
  zv_frame_buffer many{};
  // Here quality and format are fine and the plane count alone is out of range, which also gives
  // ZV_EINVAL.
  many.planes = 9;
  EXPECT_EQ(zv_video_scale_planes(&many, &many, fmt(ZV_PIX_FMT_I420), 2, 2, 2, 2, 1), ZV_EINVAL);
  zv_media_frame_unref(s);
  zv_media_frame_unref(d);
}

TEST(ScaleRules, FormatsMustBeEqualInAllBits) {
  // The frames differ in colour range alone, 1 against 2. The base format is the same, so a check
  // of the base would let them through.
  zv_media_frame* s = zv_video_frame_alloc(video_desc(fmt(ZV_PIX_FMT_I420, 1), 16, 16), nullptr);
  zv_media_frame* d = zv_video_frame_alloc(video_desc(fmt(ZV_PIX_FMT_I420, 2), 8, 8), nullptr);
  EXPECT_EQ(zv_video_frame_scale(s, d, 1), ZV_EUNSUPPORTED);
  zv_frame_buffer v{};
  // The views are empty, so ZV_EUNSUPPORTED instead of ZV_EFAIL shows that the formats are
  // compared before the planes are used.
  EXPECT_EQ(zv_video_scale_planes_same_format(&v, &v, fmt(ZV_PIX_FMT_I420, 1),
                                              fmt(ZV_PIX_FMT_I420, 2), 2, 2, 2, 2, 1),
            ZV_EUNSUPPORTED);
  // A frame cannot be scaled onto itself, even though its format trivially matches.
  EXPECT_EQ(zv_video_frame_scale(s, s, 1), ZV_EUNSUPPORTED);
  EXPECT_EQ(zv_video_frame_scale(s, nullptr, 1), ZV_EUNSUPPORTED);
  zv_media_frame_unref(s);
  zv_media_frame_unref(d);
}

TEST(ScaleRules, NV12ScalesUnlistedYuy2IsRefusedAndFailuresAreReported) {
  // A false answer does not mean that scaling fails: kCases scales NV12 at all three qualities.
  // Callers must not take this function as the full list of what zv_video_frame_scale accepts.
  EXPECT_FALSE(zv_video_scale_supported(fmt(ZV_PIX_FMT_NV12)));
  EXPECT_TRUE(zv_video_scale_supported(fmt(ZV_PIX_FMT_I416)));
  EXPECT_FALSE(zv_video_scale_supported(fmt(ZV_PIX_FMT_P010)));
  zv_media_frame* s = zv_video_frame_alloc(video_desc(fmt(ZV_PIX_FMT_YUY2), 16, 16), nullptr);
  zv_media_frame* d = zv_video_frame_alloc(video_desc(fmt(ZV_PIX_FMT_YUY2), 8, 8), nullptr);
  EXPECT_EQ(zv_video_frame_scale(s, d, 1), ZV_EUNSUPPORTED);
  // libyuv refuses missing planes: the NV12 path says so instead of reporting success.
  zv_frame_buffer empty{};
  // Two planes are announced, but their pointers are null and their line sizes 0.
  empty.planes = 2;
  EXPECT_EQ(zv_video_scale_planes(&empty, &empty, fmt(ZV_PIX_FMT_NV12), 16, 16, 8, 8, 1),
            ZV_EFAIL);
  EXPECT_EQ(zv_video_scale_planes(&empty, &empty, fmt(ZV_PIX_FMT_I420), 16, 16, 8, 8, 1),
            ZV_EFAIL);
  zv_media_frame_unref(s);
  zv_media_frame_unref(d);
}

TEST(ScaleRules, DifferentFlipScalesUpsideDownAndAlphaNeedsBothPlanes) {
  std::vector<uint8_t> sb(raw_size(fmt(ZV_PIX_FMT_I400), 8, 8));
  // The 8x8 grey picture is 64 bytes: 32 bytes, or four rows, of 30 on top and four rows of 200
  // below.
  memset(sb.data(), 30, 32);
  memset(sb.data() + 32, 200, 32);
  zv_media_frame* s = wrap_raw(fmt(ZV_PIX_FMT_I400), 8, 8, sb);
  for (uint32_t flip : {0u, 1u}) {
    std::vector<uint8_t> db(raw_size(fmt(ZV_PIX_FMT_I400), 4, 4));
    zv_media_frame* d = wrap_raw(fmt(ZV_PIX_FMT_I400), 4, 4, db);
    // Only the destination's flip changes. At 0 it equals the source's and the picture stays
    // upright; at 1 the two differ and the bottom half, 200, lands on top.
    d->desc.video.flip = flip;
    // Quality 0 picks samples without blending, so the first byte is exactly 30 or 200.
    ASSERT_EQ(zv_video_frame_scale(s, d, 0), 0);
    EXPECT_EQ(db[0], flip ? 200 : 30);
    zv_media_frame_unref(d);
  }
  zv_media_frame_unref(s);

  // The last argument asks for transparency, which gives I420 a fourth plane. ts and td have one,
  // od does not.
  zv_media_frame* ts = zv_video_frame_alloc(video_desc(fmt(ZV_PIX_FMT_I420), 16, 16, 1), nullptr);
  zv_media_frame* td = zv_video_frame_alloc(video_desc(fmt(ZV_PIX_FMT_I420), 8, 8, 1), nullptr);
  zv_media_frame* od = zv_video_frame_alloc(video_desc(fmt(ZV_PIX_FMT_I420), 8, 8, 0), nullptr);
  zv_frame_buffer v;
  ASSERT_EQ(zv_media_frame_map(ts, &v, ZV_FRAME_MAP_WRITE), 0);
  // Flat planes keep their value under any averaging, so 100 for colour and 77 for alpha can be
  // compared exactly after scaling.
  for (int p = 0; p < 4; ++p) memset(v.data[p], p == 3 ? 77 : 100, v.linesize[p] * v.rows[p]);
  zv_media_frame_unmap(ts, ZV_FRAME_MAP_WRITE);
  ASSERT_EQ(zv_media_frame_map(td, &v, ZV_FRAME_MAP_WRITE), 0);
  // Clears the alpha plane first, so a 77 found there later must have come from the scaler.
  memset(v.data[3], 0, v.linesize[3] * v.rows[3]);
  zv_media_frame_unmap(td, ZV_FRAME_MAP_WRITE);
  ASSERT_EQ(zv_video_frame_scale(ts, td, 2), 0);
  // With no alpha plane in the destination the colour planes are still scaled and the call
  // succeeds.
  ASSERT_EQ(zv_video_frame_scale(ts, od, 2), 0);
  ASSERT_EQ(zv_media_frame_map(td, &v, ZV_FRAME_MAP_READ), 0);
  EXPECT_EQ(v.data[3][0], 77);
  EXPECT_EQ(v.data[0][0], 100);
  zv_media_frame_unmap(td, ZV_FRAME_MAP_READ);
  zv_media_frame_unref(ts);
  zv_media_frame_unref(td);
  zv_media_frame_unref(od);
}

}  // namespace
