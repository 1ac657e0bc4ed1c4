// Crop, fit and scale to one output size: rectangles, picture quality against ffmpeg's
// area scaler, and black borders whatever the pool frames held before.
#include "codec/video_process.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/zv_errors.h"
#include "media/zv_pixel_format.h"
#include "media/zv_video_frame.h"
#include "support/base_log_capture.h"
#include "support/picture.h"
#include "support/test_util.h"

using namespace carvo_test;

namespace {

// Packs a size into 64 bits with the height in the upper half. The cast comes before the shift
// because shifting a 32-bit value by 32 is undefined.
zv_size sz(uint32_t w, uint32_t h) { return (static_cast<uint64_t>(h) << 32) | w; }

// Mode 0 centres without scaling, 1 fills the output and cuts the source, 2 fits the whole source
// inside, and 3 stretches it. Rectangles are left, top, right, bottom, with right and bottom just
// past the last pixel.
struct RectCase {
  uint32_t mode;
  uint32_t sw, sh, dw, dh;
  zv_rect src, dst;
};

TEST(VideoProcessRect, Table) {
  // Fitting 1920x1080 into 1280x800 gives 1280x720, so (800 - 720) / 2 = 40 rows stay free above
  // and below. 1080x1920 into 1280x720 becomes 405 wide; (1280 - 405) / 2 = 437.5 goes up to 438,
  // and the right edge is 438 + 405 = 843. Filling 720x720 from 1280x720 cuts (1280 - 720) / 2 =
  // 280 columns from both sides. Centring cuts a source that is larger than the output and borders
  // one that is smaller.
  const RectCase cases[] = {
      {2, 1920, 1080, 1280, 800, {0, 0, 1920, 1080}, {0, 40, 1280, 760}},
      {2, 1080, 1920, 1280, 720, {0, 0, 1080, 1920}, {438, 0, 843, 720}},
      {2, 1280, 720, 1280, 720, {0, 0, 1280, 720}, {0, 0, 1280, 720}},
      {1, 1280, 800, 1280, 720, {0, 40, 1280, 760}, {0, 0, 1280, 720}},
      {1, 1280, 720, 720, 720, {280, 0, 1000, 720}, {0, 0, 720, 720}},
      {0, 1920, 1080, 1280, 720, {320, 180, 1600, 900}, {0, 0, 1280, 720}},
      {0, 640, 360, 1280, 720, {0, 0, 640, 360}, {320, 180, 960, 540}},
      {3, 1080, 1920, 1280, 720, {0, 0, 1080, 1920}, {0, 0, 1280, 720}},
  };
  for (const RectCase& c : cases) {
    zv_rect s, d;
    ASSERT_EQ(video_process_fit_rect(sz(c.sw, c.sh), sz(c.dw, c.dh), c.mode, &s, &d), 0);
    EXPECT_TRUE(zv_rect_equal(&s, &c.src) && zv_rect_equal(&d, &c.dst))
        << "mode " << c.mode << " " << c.sw << "x" << c.sh << "->" << c.dw << "x" << c.dh
        << ": src {" << s.left << "," << s.top << "," << s.right << "," << s.bottom << "} dst {"
        << d.left << "," << d.top << "," << d.right << "," << d.bottom << "}";
  }
}

// The 0 in the second size marks the side to be worked out from the source's shape. The variants
// ending in _f return it unrounded.
TEST(VideoProcessRect, AspectHelpers) {
  EXPECT_EQ(video_process_fit_size(sz(1920, 1080), sz(1280, 0)), sz(1280, 720));
  // 1080 * 1000 / 1920 = 562.5 -> 563 -> 562
  EXPECT_EQ(video_process_fit_size(sz(1920, 1080), sz(1000, 0)), sz(1000, 562));
  EXPECT_EQ(video_process_fit_size_by_height(sz(1920, 1080), sz(0, 720)), sz(1280, 720));
  EXPECT_DOUBLE_EQ(video_process_fit_height_f(sz(1920, 1080), sz(1000, 0)), 562.5);
  EXPECT_DOUBLE_EQ(video_process_fit_width_f(sz(1080, 1920), sz(0, 720)), 405.0);
}

// Copies a mapped I420 frame into alignment-1 bytes, as ffmpeg writes raw video.
std::vector<uint8_t> i420_bytes(zv_media_frame* f, uint32_t w, uint32_t h) {
  std::vector<uint8_t> out;
  zv_frame_buffer fb;
  EXPECT_EQ(zv_media_frame_map(f, &fb, ZV_FRAME_MAP_READ), 0);
  for (int p = 0; p < 3; p++) {
    // Chroma planes have half the size rounded up, so an odd width of 5 would still have 3 chroma
    // columns.
    uint32_t pw = p ? (w + 1) / 2 : w, ph = p ? (h + 1) / 2 : h;
    // Goes row by row, since a row in memory may be longer than the picture is wide and the
    // padding must not reach the output.
    for (uint32_t r = 0; r < ph; r++) out.insert(out.end(), fb.data[p] + r * fb.linesize[p], fb.data[p] + r * fb.linesize[p] + pw);
  }
  zv_media_frame_unmap(f, ZV_FRAME_MAP_READ);
  return out;
}

const zv_pixel_format kI420 = zv_pixel_format_normalize(ZV_PIX_FMT_I420);

// Scales by 1.5 in both directions and compares the result with ffmpeg's area scaler, then checks
// on a small picture that nearest sampling copies values and does not blend them.
TEST(VideoProcess, BoxScaleMatchesFfmpegArea) {
  std::vector<uint8_t> src = testsrc_raw(1920, 1080, "yuv420p");
  zv_media_frame* in = wrap_raw(kI420, 1920, 1080, src);
  ASSERT_NE(in, nullptr);
  in->timestamp = 4242;
  video_process* vp = video_process_create(1280, 720);
  ASSERT_NE(vp, nullptr);
  zv_media_frame* out = nullptr;
  ASSERT_EQ(video_process_convert(vp, in, &out), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->timestamp, 4242);
  EXPECT_EQ(out->desc.video.width, 1280u);
  EXPECT_EQ(out->desc.video.height, 720u);
  // Compares the base format alone, leaving the colour fields out of it.
  EXPECT_EQ(zv_pixel_format_get_base(out->desc.video.format), uint32_t(ZV_PIX_FMT_I420));
  std::vector<uint8_t> got = i420_bytes(out, 1280, 720);
  std::vector<uint8_t> want = ffmpeg_convert(src, 1920, 1080, "yuv420p", "scale=1280:720:flags=area", "yuv420p");
  ASSERT_EQ(got.size(), want.size());
  // A signal-to-noise limit in dB and not equality, because two area scalers may round
  // differently.
  EXPECT_GT(psnr8(got.data(), want.data(), got.size()), 35.0);
  zv_media_frame_unref(out);

  // Nearest sampling picks source pixels; on a 2:1 reduction that is every other one.
  std::vector<uint8_t> small_src = testsrc_raw(64, 32, "yuv420p");
  zv_media_frame* small = wrap_raw(kI420, 64, 32, small_src);
  video_process* half = video_process_create(32, 16);
  // Stretching maps the whole source onto the whole output, so output pixel (x, y) covers the 2x2
  // source block that starts at (2x, 2y).
  video_process_set_mode(half, 3);
  video_process_set_scale_quality(half, 1);
  ASSERT_EQ(video_process_convert(half, small, &out), 0);
  std::vector<uint8_t> n = i420_bytes(out, 32, 16);
  int same = 0;
  for (uint32_t y = 0; y < 16; y++) {
    for (uint32_t x = 0; x < 32; x++) {
      uint8_t v = n[y * 32 + x];
      // Any pixel of the block will do: the test asks for a copied value and does not fix which of
      // the four is picked.
      bool hit = false;
      for (uint32_t dy = 0; dy < 2; dy++) {
        for (uint32_t dx = 0; dx < 2; dx++) hit |= small_src[(2 * y + dy) * 64 + 2 * x + dx] == v;
      }
      same += hit;
    }
  }
  EXPECT_EQ(same, 32 * 16) << "nearest sampling must copy source values";
  zv_media_frame_unref(out);
  video_process_destroy(half);
  zv_media_frame_unref(small);
  video_process_destroy(vp);
  zv_media_frame_unref(in);
}

// The source is its visible picture: a cropped frame gives its visible bytes, unscaled in
// the centre mode and when the sizes already agree.
TEST(VideoProcess, CroppedSourceGivesItsVisiblePicture) {
  // The visible part is 64 - 8 - 6 = 50 wide and 32 - 4 - 2 = 26 high. The crops are even, so they
  // fall on whole chroma samples as well.
  const uint32_t w = 64, h = 32, cl = 8, ct = 4, cr = 6, cb = 2;
  const uint32_t vw = w - cl - cr, vh = h - ct - cb;
  std::vector<uint8_t> src = testsrc_raw(w, h, "yuv420p");
  for (uint32_t mode : {0u, 2u, 3u}) {
    SCOPED_TRACE(mode);
    zv_media_frame* in = wrap_raw(kI420, w, h, src);
    ASSERT_NE(in, nullptr);
    in->desc.video.crop_left = cl;
    in->desc.video.crop_top = ct;
    in->desc.video.crop_right = cr;
    in->desc.video.crop_bottom = cb;
    // The output has the size of the visible part, so the modes tried here all come down to a
    // plain copy with no scaling and no border.
    video_process* vp = video_process_create(vw, vh);
    video_process_set_mode(vp, mode);
    zv_media_frame* out = nullptr;
    ASSERT_EQ(video_process_convert(vp, in, &out), 0);
    std::vector<uint8_t> got = i420_bytes(out, vw, vh);
    int wrong = 0;
    for (uint32_t y = 0; y < vh; y++)
      for (uint32_t x = 0; x < vw; x++) wrong += got[y * vw + x] != src[(y + ct) * w + x + cl];
    // The first chroma plane follows the 64 * 32 luma bytes, and its crop offsets are half the
    // luma ones: 4 columns and 2 rows. In the output it follows 50 * 26 bytes.
    const uint8_t* u = src.data() + w * h;
    const uint8_t* got_u = got.data() + vw * vh;
    for (uint32_t y = 0; y < vh / 2; y++)
      for (uint32_t x = 0; x < vw / 2; x++)
        wrong += got_u[y * (vw / 2) + x] != u[(y + ct / 2) * (w / 2) + x + cl / 2];
    EXPECT_EQ(wrong, 0);
    zv_media_frame_unref(out);
    video_process_destroy(vp);
    zv_media_frame_unref(in);
  }
}

// Borders of fit-inside and centre modes are black bytes even when the pool frame held
// garbage, and two runs give the same bytes.
TEST(VideoProcess, BordersAreBlack) {
  // With a 1280x800 output each of these sources leaves a border at the corners: at the sides for
  // the tall ones, above and below for the wide one, and all round for the centred small one.
  struct Case {
    uint32_t mode;
    uint32_t sw, sh;
    const char* pix;
    zv_pixel_format format;
  } cases[] = {
      {2, 1080, 1920, "yuv420p", kI420},
      {2, 1920, 1080, "yuv420p", kI420},
      {0, 640, 360, "yuv420p", kI420},
      {2, 1080, 1920, "nv12", zv_pixel_format_normalize(ZV_PIX_FMT_NV12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    SCOPED_TRACE(c.pix);
    std::vector<uint8_t> src = testsrc_raw(c.sw, c.sh, c.pix);
    zv_media_frame* in = wrap_raw(c.format, c.sw, c.sh, src);
    ASSERT_NE(in, nullptr);
    video_process* vp = video_process_create(1280, 800);
    video_process_set_mode(vp, c.mode);
    std::vector<std::vector<uint8_t>> runs;
    // Two different fills, so a byte that was never written in the final frame differs between the
    // two runs.
    for (uint8_t garbage : {0x00, 0x5A}) {
      // Dirty both pool frames first.
      zv_media_frame* held[2] = {nullptr, nullptr};
      // Both frames are held at the same time, otherwise the second conversion could get the first
      // frame back and one pool frame would stay undirtied.
      for (auto& h : held) {
        ASSERT_EQ(video_process_convert(vp, in, &h), 0);
        zv_frame_buffer fb;
        ASSERT_EQ(zv_media_frame_map(h, &fb, ZV_FRAME_MAP_WRITE), 0);
        // Fills whole rows including their padding, not just the picture.
        for (int p = 0; p < fb.planes; p++) memset(fb.data[p], garbage, size_t(fb.linesize[p]) * fb.rows[p]);
        zv_media_frame_unmap(h, ZV_FRAME_MAP_WRITE);
      }
      for (auto& h : held) zv_media_frame_unref(h);
      zv_media_frame* out = nullptr;
      ASSERT_EQ(video_process_convert(vp, in, &out), 0);
      zv_frame_buffer fb;
      ASSERT_EQ(zv_media_frame_map(out, &fb, ZV_FRAME_MAP_READ), 0);
      std::vector<uint8_t> bytes;
      // A chroma row is 640 bytes in I420, but 1280 in NV12, where U and V samples alternate. Both
      // have 400 chroma rows.
      uint32_t widths[2] = {1280, c.format == kI420 ? 640u : 1280u};
      for (int p = 0; p < fb.planes; p++) {
        uint32_t rows = p ? 400 : 800;
        uint32_t w = p == 0 ? 1280 : widths[1];
        for (uint32_t r = 0; r < rows; r++) bytes.insert(bytes.end(), fb.data[p] + r * fb.linesize[p], fb.data[p] + r * fb.linesize[p] + w);
      }
      // The corner pixel is outside the picture in every case here.
      EXPECT_EQ(fb.data[0][0], 16);
      EXPECT_EQ(fb.data[1][0], 128);
      EXPECT_EQ(fb.data[0][size_t(799) * fb.linesize[0] + 1279], 16);
      zv_media_frame_unmap(out, ZV_FRAME_MAP_READ);
      zv_media_frame_unref(out);
      runs.push_back(bytes);
    }
    EXPECT_TRUE(runs[0] == runs[1]);
    video_process_destroy(vp);
    zv_media_frame_unref(in);
  }
}

// The output pointer starts as a non-null dummy, so finding null afterwards proves that a failed
// conversion clears it and the caller cannot release something it never got.
TEST(VideoProcess, Refusals) {
  video_process* vp = video_process_create(320, 240);
  zv_media_frame* out = reinterpret_cast<zv_media_frame*>(1);
  EXPECT_EQ(video_process_convert(vp, nullptr, &out), ZV_EINVAL);
  EXPECT_EQ(out, nullptr);
  // A zero output width is accepted when creating and refused when converting.
  video_process* empty = video_process_create(0, 240);
  std::vector<uint8_t> src = testsrc_raw(64, 32, "yuv420p");
  zv_media_frame* in = wrap_raw(kI420, 64, 32, src);
  EXPECT_EQ(video_process_convert(empty, in, &out), ZV_EINVAL);
  EXPECT_EQ(out, nullptr);
  // A source with nothing visible: crops that take the whole frame, or more than it holds
  // (which must not wrap round to a huge size), refused before any rectangle is made.
  const struct {
    uint32_t left, right, top, bottom;
  } crops[] = {{32, 32, 0, 0}, {0, 0, 16, 16}, {40, 40, 0, 0}, {0, 0, 30, 30}};
  for (uint32_t mode : {1u, 2u}) {
    video_process_set_mode(vp, mode);
    for (const auto& c : crops) {
      SCOPED_TRACE("mode " + std::to_string(mode) + " crop " + std::to_string(c.left) + "," +
                   std::to_string(c.right) + "," + std::to_string(c.top) + "," +
                   std::to_string(c.bottom));
      in->desc.video.crop_left = c.left;
      in->desc.video.crop_right = c.right;
      in->desc.video.crop_top = c.top;
      in->desc.video.crop_bottom = c.bottom;
      BaseLogCapture log;
      out = reinterpret_cast<zv_media_frame*>(1);
      EXPECT_EQ(video_process_convert(vp, in, &out), ZV_EINVAL);
      EXPECT_EQ(out, nullptr);
      EXPECT_TRUE(log.contains("empty source")) << (log.lines().empty() ? "" : log.lines()[0]);
    }
  }
  // Back to a valid source and mode, so the next refusal can come from the output format and
  // nothing else.
  video_process_set_mode(vp, 2);
  in->desc.video.crop_left = in->desc.video.crop_right = 0;
  in->desc.video.crop_top = in->desc.video.crop_bottom = 0;
  // A format the scaler cannot take with a different output format.
  video_process_set_color_space(vp, ZV_PIX_FMT_NV12);
  // Any negative code counts as a refusal here; the exact one is not pinned down.
  EXPECT_LT(video_process_convert(vp, in, &out), 0);
  EXPECT_EQ(out, nullptr);
  // Null must be accepted by both calls, which have no result to check: returning at all is the
  // test.
  video_process_set_mode(nullptr, 1);
  video_process_destroy(nullptr);
  video_process_destroy(empty);
  video_process_destroy(vp);
  zv_media_frame_unref(in);
}

}  // namespace
