// The GPU video processor over the stand-in's CPU shaders: conversions against ffmpeg's,
// rotation, pipeline reuse, refused pairs and sizes, and recovery after a failed build.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "base/zv_errors.h"
#include "media/win/zv_video_frame_d3d11.h"
#include "media/win/zv_video_process_d3d11.h"
#include "media/zv_pixel_format.h"
#include "media/zv_video_frame.h"
#include "media/zv_video_frame_convert.h"
#include "support/base_log_capture.h"
#include "support/d3d11_standin.h"
#include "support/frame_util.h"
#include "support/picture.h"

using namespace carvo_test;

namespace {

// BT.601, limited range.
zv_pixel_format bt601(zv_pixel_format f) {
  // Matrix and range are set explicitly because the processor refuses pairs in which they do not
  // match, as SupportedPairs shows.
  return zv_pixel_format_set_color_range(zv_pixel_format_set_color_matrix(f, 5), 1);
}

// Copies tightly packed planes (row bytes each) into a mapped frame.
void fill(zv_media_frame* f, const std::vector<uint8_t>& bytes, const uint32_t* row_bytes) {
  zv_frame_buffer v;
  // gtest's ASSERT leaves only this helper, not the calling test, so a failed map is recorded and
  // the test goes on with an unfilled frame.
  ASSERT_EQ(zv_media_frame_map(f, &v, ZV_FRAME_MAP_WRITE), ZV_OK);
  // The source position advances by the bytes copied while the target advances by its own line
  // size, because mapped rows may be padded.
  size_t at = 0;
  for (uint32_t p = 0; p < v.planes; ++p)
    for (uint32_t y = 0; y < v.rows[p]; ++y, at += row_bytes[p])
      memcpy(v.data[p] + y * v.linesize[p], bytes.data() + at, row_bytes[p]);
  zv_media_frame_unmap(f, ZV_FRAME_MAP_WRITE);
}

// The reverse of fill: strips the padding at the end of rows so the result can be compared byte by
// byte with ffmpeg's output. The row counts come from the caller and must not exceed those of the
// view.
std::vector<uint8_t> packed(zv_media_frame* f, const uint32_t* row_bytes, const uint32_t* rows) {
  std::vector<uint8_t> out;
  zv_frame_buffer v;
  EXPECT_EQ(zv_media_frame_map(f, &v, ZV_FRAME_MAP_READ), ZV_OK);
  for (uint32_t p = 0; p < v.planes; ++p)
    for (uint32_t y = 0; y < rows[p]; ++y)
      out.insert(out.end(), v.data[p] + y * v.linesize[p], v.data[p] + y * v.linesize[p] + row_bytes[p]);
  zv_media_frame_unmap(f, ZV_FRAME_MAP_READ);
  return out;
}

// Both sides are even, so 4:2:0 chroma is exactly 64 x 32.
constexpr uint32_t kW = 128, kH = 64;

// Members are built in the order declared, so standin exists before the device context and the
// processor are created, and it is destroyed after them. Tests must unreference their frames
// before the Fixture goes out of scope.
struct Fixture {
  D3D11StandIn standin;
  zv_device_context* ctx = zv_device_context_new(ZV_DEVICE_TYPE_D3D11, nullptr);
  zv_video_process_d3d11* vp = zv_video_process_d3d11_create();
  ~Fixture() {
    zv_video_process_d3d11_destroy(vp);
    zv_device_context_unref(ctx);
    // The processor and the context are released above first, so any object still alive at this
    // point is a leak.
    EXPECT_EQ(standin.live(), 0);
  }
  zv_media_frame* nv12_source(const std::vector<uint8_t>& nv12) {
    zv_media_frame* f = zv_video_frame_alloc_hw(ctx, video_desc(bt601(ZV_PIX_FMT_NV12), kW, kH), nullptr);
    // These are bytes per row, one entry per plane. An NV12 chroma row has kW / 2 pairs of two
    // bytes, which is kW again.
    const uint32_t rows[2] = {kW, kW};
    fill(f, nv12, rows);
    return f;
  }
};

TEST(D3D11VideoProcess, Nv12ToI420AndArgbMatchFfmpeg) {
  Fixture fx;
  // Softened: at hard chroma edges a GPU's bilinear chroma and swscale's filters part ways
  // by design; on camera-like pictures they must agree.
  const std::vector<uint8_t> nv12 =
      ffmpeg_convert(testsrc_raw(kW, kH, "nv12"), kW, kH, "nv12", "gblur=sigma=2", "nv12");
  zv_media_frame* src = fx.nv12_source(nv12);
  ASSERT_NE(src, nullptr);
  struct Case {
    zv_pixel_format dst;
    const char* ffmpeg_fmt;
    // Expected layout of each plane without padding. ARGB has one plane, so its other entries are
    // 0 and are not read.
    uint32_t row_bytes[3], rows[3];
    const char* vf;
    // The I420 passes copy samples and merely separate the chroma pairs, so 60 is demanded. ARGB
    // also goes through the colour matrix and chroma upsampling, where rounding and filters
    // differ, so 35 is enough.
    double min_psnr;
  } cases[] = {
      {bt601(ZV_PIX_FMT_I420), "yuv420p", {kW, kW / 2, kW / 2}, {kH, kH / 2, kH / 2},
       "scale=flags=bilinear", 60},
      {ZV_PIX_FMT_ARGB, "bgra", {kW * 4, 0, 0}, {kH, 0, 0},
       "scale=in_color_matrix=bt601:in_range=tv:flags=bilinear+accurate_rnd+full_chroma_int", 35},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ffmpeg_fmt);
    zv_media_frame* out = zv_video_process_d3d11_action(fx.vp, src, video_desc(c.dst, kW, kH), 0, 0, false, false);
    ASSERT_NE(out, nullptr);
    // The source is on the GPU, but the result arrives in system memory, already read back.
    EXPECT_EQ(out->memory_type, (uint32_t)ZV_MEMORY_SYSTEM);
    std::vector<uint8_t> got = packed(out, c.row_bytes, c.rows);
    const std::vector<uint8_t> want = ffmpeg_convert(nv12, kW, kH, "nv12", c.vf, c.ffmpeg_fmt);
    ASSERT_EQ(got.size(), want.size());
    if (c.dst == ZV_PIX_FMT_ARGB)  // alpha: ours is opaque, compare colour only
      for (size_t i = 3; i < got.size(); i += 4) got[i] = want[i];
    EXPECT_GE(psnr8(got.data(), want.data(), got.size()), c.min_psnr);
    zv_media_frame_unref(out);
  }
  zv_media_frame_unref(src);
}

TEST(D3D11VideoProcess, RotationMovesTopRowToRightColumn) {
  Fixture fx;
  zv_video_frame_desc sd = video_desc(ZV_PIX_FMT_ARGB, 64, 32);
  // Marks the source as needing a quarter turn; the pixels themselves are not rotated yet.
  sd.rotation = 1;
  zv_media_frame* src = zv_video_frame_alloc_hw(fx.ctx, sd, nullptr);
  std::vector<uint8_t> px(64 * 32 * 4, 0);
  for (uint32_t x = 0; x < 64; ++x) px[x * 4 + 2] = 255;  // top row red (B,G,R,A bytes)
  // Sets every fourth byte, so the black pixels are opaque as well.
  for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  const uint32_t rb[1] = {64 * 4};
  fill(src, px, rb);
  // A quarter turn swaps the sides, so the 64 x 32 source needs a 32 x 64 target.
  zv_video_frame_desc dd = video_desc(ZV_PIX_FMT_ARGB, 32, 64);
  dd.rotation = 0;
  zv_media_frame* out = zv_video_process_d3d11_action(fx.vp, src, dd, 0, 0, false, true);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->desc.video.rotation, 0u);  // the rotation was applied
  zv_frame_buffer v;
  ASSERT_EQ(zv_media_frame_map(out, &v, ZV_FRAME_MAP_READ), ZV_OK);
  int right_red = 0, left_red = 0;
  for (uint32_t y = 0; y < 64; ++y) {
    // Column 31 is the last of 32, and byte 2 of a pixel is red. The 64 pixels of the top row must
    // appear as 64 rows here; the limit of 200 leaves room for filtering.
    right_red += v.data[0][y * v.linesize[0] + 31 * 4 + 2] > 200;
    left_red += v.data[0][y * v.linesize[0] + 0 * 4 + 2] > 200;
  }
  zv_media_frame_unmap(out, ZV_FRAME_MAP_READ);
  EXPECT_EQ(right_red, 64);
  EXPECT_EQ(left_red, 0);
  zv_media_frame_unref(out);
  // Without the flag the result carries the source's rotation instead.
  out = zv_video_process_d3d11_action(fx.vp, src, video_desc(ZV_PIX_FMT_ARGB, 64, 32), 0, 0, false, false);
  // The flag is the last argument. Without it the target keeps the 64 x 32 shape and the turn is
  // left to whoever shows the frame.
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->desc.video.rotation, 1u);
  zv_media_frame_unref(out);
  zv_media_frame_unref(src);
}

TEST(D3D11VideoProcess, SecondActionWithTheSameKeyBuildsNothing) {
  Fixture fx;
  zv_media_frame* src = fx.nv12_source(testsrc_raw(kW, kH, "nv12"));
  zv_media_frame* a = zv_video_process_d3d11_action(fx.vp, src, video_desc(bt601(ZV_PIX_FMT_I420), kW, kH), 0, 0, false, false);
  ASSERT_NE(a, nullptr);
  // Taken after the first action, so that the objects it had to build are not counted.
  const zvd3d_stats_t before = fx.standin.stats();
  zv_media_frame* b = zv_video_process_d3d11_action(fx.vp, src, video_desc(bt601(ZV_PIX_FMT_I420), kW, kH), 0, 0, false, false);
  ASSERT_NE(b, nullptr);
  const zvd3d_stats_t after = fx.standin.stats();
  EXPECT_EQ(after.objects_created, before.objects_created);
  EXPECT_EQ(after.draws, before.draws + 3);  // one pass per plane
  EXPECT_NE(a, b);  // the pool of results hands out another frame while a is held
  zv_media_frame_unref(a);
  zv_media_frame_unref(b);
  zv_media_frame_unref(src);
}

TEST(D3D11VideoProcess, CroppedDestinationIsCopiedWholeAndOddSizesAreEvened) {
  Fixture fx;
  zv_media_frame* src = fx.nv12_source(testsrc_raw(kW, kH, "nv12"));
  // 129 x 65 is rounded down to 128 x 64, while the crop is kept in the descriptor and does not
  // shrink the picture.
  zv_video_frame_desc dd = video_desc(ZV_PIX_FMT_ARGB, kW + 1, kH + 1);
  dd.crop_left = 16;
  dd.crop_top = 8;
  zv_media_frame* out = zv_video_process_d3d11_action(fx.vp, src, dd, 0, 0, false, false);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->desc.video.width, kW);
  EXPECT_EQ(out->desc.video.height, kH);
  EXPECT_EQ(out->desc.video.crop_left, 16u);
  // The whole target was read back: the uncropped corner holds picture, not garbage.
  zv_media_frame* full = zv_video_process_d3d11_action(fx.vp, src, video_desc(ZV_PIX_FMT_ARGB, kW, kH), 0, 0, false, false);
  const uint32_t rb[1] = {kW * 4}, rows[1] = {kH};
  // Compares the entire picture including the cropped margins, so a read-back limited to the
  // visible part would fail.
  EXPECT_EQ(packed(out, rb, rows), packed(full, rb, rows));
  zv_media_frame_unref(full);
  zv_media_frame_unref(out);
  zv_media_frame_unref(src);
}

TEST(D3D11VideoProcess, FailedBuildIsForgottenAndTheNextActionRebuilds) {
  Fixture fx;
  zv_media_frame* src = fx.nv12_source(testsrc_raw(kW, kH, "nv12"));
  {
    BaseLogCapture log;
    // Makes the next shader creation fail with E_INVALIDARG, which is the 0x80070057 expected in
    // the log.
    fx.standin.fail_next("CreatePixelShader", E_INVALIDARG);
    EXPECT_EQ(zv_video_process_d3d11_action(fx.vp, src, video_desc(ZV_PIX_FMT_ARGB, kW, kH), 0, 0, false, false), nullptr);
    EXPECT_TRUE(log.contains("create ps failed 0x80070057"));
  }
  // The same request as the failed one. It succeeds only if the half-built pipeline was not stored
  // under its key.
  zv_media_frame* out = zv_video_process_d3d11_action(fx.vp, src, video_desc(ZV_PIX_FMT_ARGB, kW, kH), 0, 0, false, false);
  EXPECT_NE(out, nullptr);
  zv_media_frame_unref(out);
  {
    BaseLogCapture log;
    // Odd sizes are rounded down to even ones, so a width of 1 would leave 0.
    EXPECT_EQ(zv_video_process_d3d11_action(fx.vp, src, video_desc(ZV_PIX_FMT_ARGB, 1, 64), 0, 0, false, false), nullptr);
    // The size and formats are the ones that worked above; setting the first of the two flags is
    // what gets this call refused.
    EXPECT_EQ(zv_video_process_d3d11_action(fx.vp, src, video_desc(ZV_PIX_FMT_ARGB, kW, kH), 0, 0, true, false), nullptr);
    EXPECT_TRUE(log.contains("refused"));
  }
  EXPECT_EQ(zv_video_process_d3d11_action(nullptr, src, video_desc(ZV_PIX_FMT_ARGB, kW, kH), 0, 0, false, false), nullptr);
  zv_media_frame_unref(src);
}

TEST(D3D11VideoProcess, SupportedPairs) {
  const zv_pixel_format nv12_tv = bt601(ZV_PIX_FMT_NV12);
  // Same base and matrix as the accepted I420 target, but range 2 instead of 1.
  const zv_pixel_format i420_pc = zv_pixel_format_set_color_range(bt601(ZV_PIX_FMT_I420), 2);
  struct Case {
    zv_pixel_format src, dst;
    bool want;
  } cases[] = {
      {nv12_tv, ZV_PIX_FMT_ARGB, true},
      {nv12_tv, bt601(ZV_PIX_FMT_I420), true},
      {nv12_tv, i420_pc, false},  // the YUV passes copy samples: no range change
      {ZV_PIX_FMT_ARGB, bt601(ZV_PIX_FMT_NV12), true},
      {ZV_PIX_FMT_ARGB, zv_pixel_format_set_color_matrix(ZV_PIX_FMT_NV12, 1), false},
      {zv_pixel_format_set_color_matrix(ZV_PIX_FMT_NV12, 1), ZV_PIX_FMT_ARGB, false},
      {ZV_PIX_FMT_I420, ZV_PIX_FMT_ARGB, false},
      {ZV_PIX_FMT_ARGB, ZV_PIX_FMT_BGRA, false},
  };
  // The list covers both directions: matrix 5 is accepted to and from ARGB, whereas matrix 1 is
  // refused on either side.
  for (const Case& c : cases)
    EXPECT_EQ(zv_video_process_d3d11_supported(c.src, c.dst), c.want) << c.src << " -> " << c.dst;
  zv_video_frame_desc t = video_desc(ZV_PIX_FMT_ARGB, 8, 8);
  EXPECT_TRUE(zv_video_process_d3d11_supported_desc(&t, ZV_PIX_FMT_ARGB));
  // The formats are unchanged and still form a valid pair; marking the source transparent is
  // enough for a refusal.
  t.transparent = 1;
  EXPECT_FALSE(zv_video_process_d3d11_supported_desc(&t, ZV_PIX_FMT_ARGB));
}

TEST(D3D11VideoProcess, FrameConverterUsesTheGpuPathOnOneDevice) {
  Fixture fx;
  zv_media_frame* src = fx.nv12_source(testsrc_raw(kW, kH, "nv12"));
  // Source and target are allocated on the same device context, which the GPU path relies on.
  zv_media_frame* dst = zv_video_frame_alloc_hw(fx.ctx, video_desc(ZV_PIX_FMT_ARGB, kW, kH), nullptr);
  BaseLogCapture log;
  ASSERT_EQ(zv_video_frame_convert_d3d11(src, dst), ZV_OK);
  // The first call creates a processor and logs it. The second finds it stored, so the object
  // count must not move.
  EXPECT_TRUE(log.contains("create video process"));
  const zvd3d_stats_t before = fx.standin.stats();
  ASSERT_EQ(zv_video_frame_convert_d3d11(src, dst), ZV_OK);  // the stored processor again
  EXPECT_EQ(fx.standin.stats().objects_created, before.objects_created);
  // A target in system memory is refused even though its format and size fit.
  zv_media_frame* sys = zv_video_frame_alloc(video_desc(ZV_PIX_FMT_ARGB, kW, kH), nullptr);
  EXPECT_EQ(zv_video_frame_convert_d3d11(src, sys), ZV_EUNSUPPORTED);
  // The frame converter takes the GPU path for the pair, and its result equals the direct one.
  const uint32_t rb[1] = {kW * 4}, rows[1] = {kH};
  // Keeps the pixels of the direct GPU call before the general converter writes to the same frame.
  const std::vector<uint8_t> gpu = packed(dst, rb, rows);
  const long draws = fx.standin.stats().draws;
  ASSERT_EQ(zv_video_frame_convert(src, dst), ZV_OK);
  // A CPU conversion could give a similar picture, so the rising draw count is what proves that
  // the GPU path was taken.
  EXPECT_GT(fx.standin.stats().draws, draws);
  EXPECT_EQ(packed(dst, rb, rows), gpu);
  zv_media_frame_unref(sys);
  zv_media_frame_unref(dst);
  zv_media_frame_unref(src);
}

}  // namespace
