// A real 1080p picture each way between YUV and RGB, against ffmpeg's scale filter with the
// same matrix and range (accurate rounding, full chroma interpolation).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/zv_video_frame.h"
#include "media/zv_video_frame_convert.h"
#include "support/picture.h"

using namespace carvo_test;

namespace {

// Both sides are even, so 4:2:0 chroma halves exactly: 1920x1080 luma with two 960x540 chroma
// planes, 3110400 bytes a picture.
constexpr int kW = 1920, kH = 1080;

// The ffmpeg name and the library base on each side must describe the same bytes in memory,
// because the outputs are compared byte by byte: "bgra" goes with ARGB, "rgba" with ABGR and
// "rgb24" with RAW.
struct real_case {
  const char* name;
  const char* src_fmt;  // ffmpeg's name
  uint32_t src_base;
  const char* dst_fmt;
  uint32_t dst_base;
  const char* matrix;   // bt601 / bt709
  bool full;
};

// An RGB format is returned without range or matrix, so only the YUV side of a case carries them.
// Any matrix name but "bt709" gets code 5, so a third matrix needs its own branch here.
zv_pixel_format lib_format(uint32_t base, const char* matrix, bool full) {
  zv_pixel_format f = zv_pixel_format_set_base(0, base);
  if (zv_pixel_format_is_rgb(f)) return f;
  f = zv_pixel_format_set_color_range(f, full ? 2 : 1);
  return zv_pixel_format_set_color_matrix(f, std::string(matrix) == "bt709" ? 1 : 5);
}

const real_case kCases[] = {
    {"I420_to_ARGB_bt601_limited", "yuv420p", ZV_PIX_FMT_I420, "bgra", ZV_PIX_FMT_ARGB, "bt601", false},
    {"I420_to_ARGB_bt601_full", "yuv420p", ZV_PIX_FMT_I420, "bgra", ZV_PIX_FMT_ARGB, "bt601", true},
    {"I420_to_ARGB_bt709_limited", "yuv420p", ZV_PIX_FMT_I420, "bgra", ZV_PIX_FMT_ARGB, "bt709", false},
    {"I420_to_ARGB_bt709_full", "yuv420p", ZV_PIX_FMT_I420, "bgra", ZV_PIX_FMT_ARGB, "bt709", true},
    {"NV12_to_ARGB_bt601_limited", "nv12", ZV_PIX_FMT_NV12, "bgra", ZV_PIX_FMT_ARGB, "bt601", false},
    {"NV12_to_ARGB_bt709_full", "nv12", ZV_PIX_FMT_NV12, "bgra", ZV_PIX_FMT_ARGB, "bt709", true},
    {"NV12_to_ABGR_bt709_limited", "nv12", ZV_PIX_FMT_NV12, "rgba", ZV_PIX_FMT_ABGR, "bt709", false},
    {"I420_to_RAW_bt709_limited", "yuv420p", ZV_PIX_FMT_I420, "rgb24", ZV_PIX_FMT_RAW, "bt709", false},
    {"ARGB_to_I420_bt601_limited", "bgra", ZV_PIX_FMT_ARGB, "yuv420p", ZV_PIX_FMT_I420, "bt601", false},
    {"ARGB_to_I420_bt601_full", "bgra", ZV_PIX_FMT_ARGB, "yuv420p", ZV_PIX_FMT_I420, "bt601", true},
    {"ARGB_to_NV12_bt601_limited", "bgra", ZV_PIX_FMT_ARGB, "nv12", ZV_PIX_FMT_NV12, "bt601", false},
    {"ARGB_to_NV12_bt601_full", "bgra", ZV_PIX_FMT_ARGB, "nv12", ZV_PIX_FMT_NV12, "bt601", true},
    {"ARGB_to_I444_bt601_full", "bgra", ZV_PIX_FMT_ARGB, "yuv444p", ZV_PIX_FMT_I444, "bt601", true},
    {"ARGB_to_I420_bt709_limited", "bgra", ZV_PIX_FMT_ARGB, "yuv420p", ZV_PIX_FMT_I420, "bt709", false},
    {"ARGB_to_I420_bt709_full", "bgra", ZV_PIX_FMT_ARGB, "yuv420p", ZV_PIX_FMT_I420, "bt709", true},
    {"ARGB_to_NV12_bt709_limited", "bgra", ZV_PIX_FMT_ARGB, "nv12", ZV_PIX_FMT_NV12, "bt709", false},
    {"ABGR_to_I420_bt709_full", "rgba", ZV_PIX_FMT_ABGR, "yuv420p", ZV_PIX_FMT_I420, "bt709", true},
};

class RealPicture : public ::testing::TestWithParam<real_case> {};

TEST_P(RealPicture, MatchesFfmpegScaleWithTheSameMatrixAndRange) {
  const real_case& c = GetParam();
  std::vector<uint8_t> src = testsrc_raw(kW, kH, c.src_fmt);
  const zv_pixel_format sf = lib_format(c.src_base, c.matrix, c.full);
  const zv_pixel_format df = lib_format(c.dst_base, c.matrix, c.full);
  ASSERT_EQ(src.size(), raw_size(sf, kW, kH));
  // Each case has exactly one RGB side, so testing the destination settles the direction. The
  // matrix and range describe the YUV side, which is the filter's input when going to RGB and its
  // output otherwise. The first case gives "scale=in_color_matrix=bt601:in_range=tv:flags=...".
  const bool to_rgb = zv_pixel_format_is_rgb(df);
  const std::string range = c.full ? "pc" : "tv";
  const std::string vf = std::string("scale=") + (to_rgb ? "in_color_matrix=" : "out_color_matrix=") +
                         c.matrix + (to_rgb ? ":in_range=" : ":out_range=") + range +
                         ":flags=accurate_rnd+full_chroma_int";
  const std::vector<uint8_t> want = ffmpeg_convert(src, kW, kH, c.src_fmt, vf, c.dst_fmt);
  // The conversion writes into this vector through the wrapped frame and the comparison reads it
  // back, so it must keep its size and outlive the frame.
  std::vector<uint8_t> got(raw_size(df, kW, kH));
  ASSERT_EQ(want.size(), got.size());
  zv_media_frame* s = wrap_raw(sf, kW, kH, src);
  zv_media_frame* d = wrap_raw(df, kW, kH, got);
  ASSERT_TRUE(s && d);
  // The wrapped formats keep the colour description given.
  s->desc.video.format = sf;
  d->desc.video.format = df;
  ASSERT_EQ(zv_video_frame_convert(s, d), 0);
  // All planes are pooled into one figure, including alpha bytes for ARGB and ABGR. With a peak of
  // 255, the 35 dB floor allows a mean squared error of about 20.6.
  const double db = psnr8(got.data(), want.data(), got.size());
  RecordProperty("psnr", std::to_string(db));
  printf("%s: %.2f dB\n", c.name, db);
  EXPECT_GE(db, 35.0) << c.name;
  zv_media_frame_unref(s);
  zv_media_frame_unref(d);
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RealPicture, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
