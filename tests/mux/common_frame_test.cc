// FFmpeg pixel formats and colour descriptions against the library's, and decoded FFmpeg
// frames of several pixel formats into library frames against ffmpeg's own scaler.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "media/zv_video_frame.h"
#include "modules/libcarvo/common_frame.h"
#include "support/picture.h"

using namespace carvo_test;

namespace {

TEST(PixelFormatMapping, ToFfmpegAndBack) {
  EXPECT_EQ(carvo_pix_fmt_to_av(ZV_PIX_FMT_I420), AV_PIX_FMT_YUV420P);
  EXPECT_EQ(carvo_pix_fmt_to_av(ZV_PIX_FMT_I422), AV_PIX_FMT_YUV422P);
  EXPECT_EQ(carvo_pix_fmt_to_av(ZV_PIX_FMT_I444), AV_PIX_FMT_YUV444P);
  EXPECT_EQ(carvo_pix_fmt_to_av(ZV_PIX_FMT_NV12), AV_PIX_FMT_NV12);
  // Bases without an FFmpeg counterpart give -1. The value is streamed so that a failure inside
  // the loop names its number.
  for (uint32_t b : {0u, 4u, 10u, 23u, 29u, 46u, 47u, 4095u}) EXPECT_EQ(carvo_pix_fmt_to_av(b), -1) << b;
  EXPECT_EQ(carvo_pix_fmt_from_av(AV_PIX_FMT_YUV420P), ZV_PIX_FMT_I420);
  // FFmpeg's full-range J formats share the base of their ordinary counterparts, so the way back
  // cannot tell the two apart: the range is not part of this mapping.
  EXPECT_EQ(carvo_pix_fmt_from_av(AV_PIX_FMT_YUVJ420P), ZV_PIX_FMT_I420);
  EXPECT_EQ(carvo_pix_fmt_from_av(AV_PIX_FMT_YUV422P), ZV_PIX_FMT_I422);
  EXPECT_EQ(carvo_pix_fmt_from_av(AV_PIX_FMT_YUVJ422P), ZV_PIX_FMT_I422);
  EXPECT_EQ(carvo_pix_fmt_from_av(AV_PIX_FMT_YUV444P), ZV_PIX_FMT_I444);
  EXPECT_EQ(carvo_pix_fmt_from_av(AV_PIX_FMT_YUVJ444P), ZV_PIX_FMT_I444);
  // NV12 maps towards FFmpeg but not back, so the two functions are not exact inverses.
  for (int f : {int(AV_PIX_FMT_NV12), int(AV_PIX_FMT_RGB24), int(AV_PIX_FMT_YUV420P10LE), -1})
    EXPECT_EQ(carvo_pix_fmt_from_av(f), -1) << f;
}

// One colour description and what should come of it. Only range and matrix have expected values of
// their own, since primaries and transfer must pass through unchanged.
struct colour_case {
  const char* name;
  uint32_t base;
  AVColorRange range;
  AVColorSpace space;
  AVColorPrimaries primaries;
  AVColorTransferCharacteristic transfer;
  uint32_t want_range, want_matrix;
};

// An unspecified range becomes 1. AVCOL_SPC_RGB has the value 0, which is kept for an RGB base but
// replaced by 5 for I420; the reserved matrix turns into 2, the value for unspecified, which
// itself stays as it is.
const colour_case kColours[] = {
    {"i420_unspecified", ZV_PIX_FMT_I420, AVCOL_RANGE_UNSPECIFIED, AVCOL_SPC_RGB,
     AVCOL_PRI_UNSPECIFIED, AVCOL_TRC_UNSPECIFIED, 1, 5},
    {"rgb_keeps_matrix0", ZV_PIX_FMT_ARGB, AVCOL_RANGE_UNSPECIFIED, AVCOL_SPC_RGB,
     AVCOL_PRI_BT709, AVCOL_TRC_IEC61966_2_1, 1, 0},
    {"full_bt709", ZV_PIX_FMT_NV12, AVCOL_RANGE_JPEG, AVCOL_SPC_BT709, AVCOL_PRI_BT709,
     AVCOL_TRC_BT709, 2, 1},
    {"limited_bt2020", ZV_PIX_FMT_I420, AVCOL_RANGE_MPEG, AVCOL_SPC_BT2020_NCL, AVCOL_PRI_BT2020,
     AVCOL_TRC_SMPTE2084, 1, 9},
    {"reserved_is_unspecified", ZV_PIX_FMT_I444, AVCOL_RANGE_MPEG, AVCOL_SPC_RESERVED,
     AVCOL_PRI_BT470BG, AVCOL_TRC_GAMMA28, 1, 2},
    {"unspecified_stays", ZV_PIX_FMT_I422, AVCOL_RANGE_JPEG, AVCOL_SPC_UNSPECIFIED,
     AVCOL_PRI_SMPTE170M, AVCOL_TRC_SMPTE170M, 2, 2},
};

class ColourDescription : public ::testing::TestWithParam<colour_case> {};

TEST_P(ColourDescription, ParametersBecomeThePixelFormat) {
  const colour_case& c = GetParam();
  AVCodecParameters* par = avcodec_parameters_alloc();
  par->color_range = c.range;
  par->color_space = c.space;
  par->color_primaries = c.primaries;
  par->color_trc = c.transfer;
  // The result packs the base and all four colour properties into one value, so each is read back
  // through its getter to show that none overwrites another.
  const zv_pixel_format f = carvo_color_space_from_par(c.base, par);
  EXPECT_EQ(zv_pixel_format_get_base(f), c.base);
  EXPECT_EQ(zv_pixel_format_get_color_range(f), c.want_range);
  EXPECT_EQ(zv_pixel_format_get_color_matrix(f), c.want_matrix);
  EXPECT_EQ(zv_pixel_format_get_color_primaries(f), uint32_t(c.primaries));
  EXPECT_EQ(zv_pixel_format_get_color_transfer(f), uint32_t(c.transfer));
  avcodec_parameters_free(&par);
}

INSTANTIATE_TEST_SUITE_P(Cases, ColourDescription, ::testing::ValuesIn(kColours),
                         [](const auto& info) { return std::string(info.param.name); });

// An FFmpeg frame holding one testsrc2 picture in the pixel format.
AVFrame* frame_of(const std::string& pix_fmt, int w, int h, AVColorRange range) {
  std::vector<uint8_t> raw = testsrc_raw(w, h, pix_fmt);
  AVFrame* f = av_frame_alloc();
  f->format = av_get_pix_fmt(pix_fmt.c_str());
  f->width = w;
  f->height = h;
  f->color_range = range;
  // The format and both dimensions have to be set before this call, because FFmpeg works out the
  // plane sizes from them.
  if (av_frame_get_buffer(f, 0) < 0) {
    av_frame_free(&f);
    return nullptr;
  }
  uint8_t* src[4];
  int lines[4];
  // This only points src into raw, whose rows are packed without padding (alignment 1). The copy
  // after it is needed because raw ends with this function and the frame's own rows may be wider.
  av_image_fill_arrays(src, lines, raw.data(), AVPixelFormat(f->format), w, h, 1);
  av_image_copy(f->data, f->linesize, const_cast<const uint8_t**>(src), lines,
                AVPixelFormat(f->format), w, h);
  return f;
}

// The picture of a library frame as tightly packed bytes.
std::vector<uint8_t> packed_bytes(zv_media_frame* f) {
  zv_frame_buffer v;
  std::vector<uint8_t> out;
  // A failed mapping gives an empty result, which the size check in the parameterised test then
  // catches.
  if (zv_video_frame_map_cropped(f, &v, ZV_FRAME_MAP_READ) != 0) return out;
  const zv_video_frame_desc& d = f->desc.video;
  const zv_pixel_format_desc* pf = zv_pixel_format_get_desc(d.format);
  for (uint32_t p = 0; p < pf->planes; ++p) {
    // Chroma sizes round up so that an odd last column or row keeps its sample: with a shift of 1,
    // width 320 gives (320 + 1) >> 1 = 160 and width 321 gives 161. An I420 picture of 320x240
    // thus packs to 76800 + 2 * 19200 = 115200 bytes.
    const uint32_t w = p == 0 ? d.width : (d.width + (1u << pf->x_shift) - 1) >> pf->x_shift;
    const uint32_t rows = p == 0 ? d.height : (d.height + (1u << pf->y_shift) - 1) >> pf->y_shift;
    for (uint32_t r = 0; r < rows; ++r) {
      // Rows are found by linesize but copied by picture width, which drops any padding. Without
      // that the bytes could not be compared with packed ffmpeg output.
      const uint8_t* row = v.data[p] + size_t(r) * v.linesize[p];
      out.insert(out.end(), row, row + size_t(w) * pf->bytes[p]);
    }
  }
  zv_video_frame_unmap(f, ZV_FRAME_MAP_READ);
  return out;
}

// The source picture is 320x240 in each case; width and height are those of the target. base and
// target_fmt name the same target layout, once for the library and once for ffmpeg.
struct decoded_case {
  const char* src_fmt;
  uint32_t base;
  const char* target_fmt;
  int width, height;
};

const decoded_case kDecoded[] = {
    {"yuv420p", ZV_PIX_FMT_I420, "yuv420p", 320, 240}, {"yuv420p", ZV_PIX_FMT_NV12, "nv12", 160, 120},
    {"yuvj420p", ZV_PIX_FMT_I420, "yuv420p", 320, 240}, {"yuv422p", ZV_PIX_FMT_I422, "yuv422p", 320, 240},
    {"yuv444p", ZV_PIX_FMT_I444, "yuv444p", 240, 180}, {"nv12", ZV_PIX_FMT_I420, "yuv420p", 320, 240},
    {"rgb24", ZV_PIX_FMT_I420, "yuv420p", 320, 240},    {"gray", ZV_PIX_FMT_NV12, "nv12", 320, 240},
    {"yuv420p10le", ZV_PIX_FMT_I444, "yuv444p", 320, 240},
};

class DecodedFrame : public ::testing::TestWithParam<decoded_case> {};

TEST_P(DecodedFrame, BecomesALibraryFrameLikeFfmpegsBicubicScale) {
  const decoded_case& c = GetParam();
  AVFrame* in = frame_of(c.src_fmt, 320, 240, AVCOL_RANGE_UNSPECIFIED);
  ASSERT_NE(in, nullptr);
  // The source frame stays with the test and is freed separately. The result starts with one
  // reference, so a single unref at the end releases it.
  zv_media_frame* f = carvo_avframe_to_video_frame(in, uint32_t(c.width), uint32_t(c.height), c.base);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(zv_media_frame_refcount(f), 1);
  const zv_video_frame_desc& d = f->desc.video;
  EXPECT_EQ(zv_pixel_format_get_base(d.format), c.base);
  EXPECT_EQ(zv_pixel_format_get_color_matrix(d.format), 2u);
  EXPECT_EQ(zv_pixel_format_get_color_range(d.format), 1u);  // range 0, normalised
  EXPECT_EQ(d.width, uint32_t(c.width));
  EXPECT_EQ(d.height, uint32_t(c.height));
  EXPECT_EQ(d.transparent, 0);
  const std::vector<uint8_t> got = packed_bytes(f);
  const std::vector<uint8_t> want =
      ffmpeg_convert(testsrc_raw(320, 240, c.src_fmt), 320, 240, c.src_fmt,
                     "scale=" + std::to_string(c.width) + ":" + std::to_string(c.height) +
                         ":flags=bicubic",
                     c.target_fmt);
  // This must stop the test on a mismatch, because psnr8 below reads got.size() bytes from both
  // buffers.
  ASSERT_EQ(got.size(), want.size());
  // At least 40 dB is asked for instead of equal bytes, which leaves room for small rounding
  // differences between the two conversions.
  EXPECT_GE(psnr8(got.data(), want.data(), got.size()), 40) << c.src_fmt << " to " << c.target_fmt;
  zv_media_frame_unref(f);
  av_frame_free(&in);
}

INSTANTIATE_TEST_SUITE_P(Formats, DecodedFrame, ::testing::ValuesIn(kDecoded),
                         [](const auto& info) {
                           return std::string(info.param.src_fmt) + "_to_" + info.param.target_fmt +
                                  "_" + std::to_string(info.param.width);
                         });

// With size and format the same on both sides, a second pass must return identical bytes, so this
// compares exactly and not by PSNR.
TEST(DecodedFrame, LibraryFrameGoesBackThroughItsFfmpegFormat) {
  AVFrame* in = frame_of("yuv420p", 320, 240, AVCOL_RANGE_MPEG);
  zv_media_frame* f = carvo_avframe_to_video_frame(in, 320, 240, ZV_PIX_FMT_I420);
  ASSERT_NE(f, nullptr);
  // The library frame seen as an FFmpeg frame of the format carvo_pix_fmt_to_av names.
  zv_frame_buffer v;
  ASSERT_EQ(zv_video_frame_map_cropped(f, &v, ZV_FRAME_MAP_READ), 0);
  AVFrame* back = av_frame_alloc();
  back->format = carvo_pix_fmt_to_av(ZV_PIX_FMT_I420);
  back->width = 320;
  back->height = 240;
  // The planes are borrowed, not copied: back points into the mapped library frame. The mapping
  // must therefore last until the second conversion is done, and only then is it released.
  for (int p = 0; p < 3; ++p) {
    back->data[p] = v.data[p];
    back->linesize[p] = int(v.linesize[p]);
  }
  zv_media_frame* again = carvo_avframe_to_video_frame(back, 320, 240, ZV_PIX_FMT_I420);
  zv_video_frame_unmap(f, ZV_FRAME_MAP_READ);
  ASSERT_NE(again, nullptr);
  const std::vector<uint8_t> a = packed_bytes(f), b = packed_bytes(again);
  EXPECT_EQ(a, b);
  zv_media_frame_unref(again);
  zv_media_frame_unref(f);
  // Frees only the frame structure. No buffer reference was attached to back, so the planes it
  // pointed to are not touched, although f has already been released.
  av_frame_free(&back);
  av_frame_free(&in);
}

TEST(DecodedFrame, OtherTargetFormatsAndMissingFramesGiveNull) {
  AVFrame* in = frame_of("yuv420p", 320, 240, AVCOL_RANGE_UNSPECIFIED);
  // The same source converts to other targets in the tests above, so it is the requested base
  // alone that makes these calls return null.
  for (uint32_t b : {uint32_t(ZV_PIX_FMT_ARGB), uint32_t(ZV_PIX_FMT_NV21), uint32_t(ZV_PIX_FMT_I010)})
    EXPECT_EQ(carvo_avframe_to_video_frame(in, 320, 240, b), nullptr) << b;
  // A zero width and a missing source frame are refused in the same way, even with a supported
  // target.
  EXPECT_EQ(carvo_avframe_to_video_frame(in, 0, 240, ZV_PIX_FMT_I420), nullptr);
  EXPECT_EQ(carvo_avframe_to_video_frame(nullptr, 320, 240, ZV_PIX_FMT_I420), nullptr);
  av_frame_free(&in);
}

}  // namespace
