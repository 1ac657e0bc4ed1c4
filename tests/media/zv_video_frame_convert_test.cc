// CPU video conversion: the kernel table, the matrix and range choice, flips, range
// expansion, the alpha step, the frame-level rules and cloning.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <memory>
#include <random>
#include <vector>

#include "base/zv_errors.h"
#include "media/zv_audio_frame.h"
#include "media/zv_media_frame_convert.h"
#include "media/zv_video_frame.h"
#include "media/zv_video_frame_convert.h"
#include "support/counting_allocator.h"
#include "support/frame_util.h"
#include "support/picture.h"

using namespace carvo_test;

namespace {

// RGB bases come back bare, since normalisation would drop their range and matrix anyway. The
// defaults, range 1 and matrix 5, equal what normalisation fills in for the other formats.
zv_pixel_format fmt(uint32_t base, uint32_t range = 1, uint32_t matrix = 5) {
  zv_pixel_format f = zv_pixel_format_set_base(0, base);
  if (zv_pixel_format_is_rgb(f)) return f;
  return zv_pixel_format_set_color_matrix(zv_pixel_format_set_color_range(f, range), matrix);
}

// A frame whose planes each sit in their own heap block of exactly line size x rows bytes
// (line sizes at their minimum), so ASan sees a row read or written past its end.
struct exact_frame {
  // Owns the pixels the wrapped frame points to. The destructor body releases the frame first and
  // the blocks are freed after it, so the planes outlive this reference.
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
  // The test's own view of the planes, which lets it read and write pixels without mapping the
  // frame.
  zv_frame_buffer layout{};
  zv_media_frame* f = nullptr;
  // A transparent frame gets one more plane of w x h bytes after the format's own, but only if the
  // format has no alpha itself. A transparent 21x7 I420 frame has four planes, the last 21 bytes
  // by 7 rows; a transparent ARGB frame still has one.
  exact_frame(zv_pixel_format format, uint32_t w, uint32_t h, uint8_t transparent = 0,
              uint32_t seed = 1) {
    uint32_t ls[4], rows[4];
    // Checks in a constructor have to be the non-fatal EXPECT kind, because the fatal ones return
    // from the function, which a constructor doesn't allow.
    EXPECT_NE(zv_pixel_format_plane_layout(format, w, h, 1, ls, rows), 0u);
    uint32_t n = zv_pixel_format_plane_count(format);
    const bool ext = transparent && !zv_pixel_format_has_alpha(format);
    uint8_t* planes[8];
    uint32_t lines[8];
    // The seed alone decides the bytes, so a failing picture comes back on every run.
    std::mt19937 g(seed);
    const bool deep = zv_pixel_format_bit_depth(format) > 8;
    for (uint32_t i = 0; i < n + (ext ? 1 : 0); ++i) {
      const uint32_t line = i < n ? ls[i] : w, r = i < n ? rows[i] : h;
      blocks.emplace_back(new uint8_t[size_t(line) * r]);
      uint8_t* p = blocks.back().get();
      for (size_t k = 0; k < size_t(line) * r; ++k) p[k] = uint8_t(g());
      // Odd offsets hold the high byte of a little-endian sample, so masking with 3 caps it at
      // 0x03FF, or 1023. The extra alpha plane has 8-bit samples and is left out.
      if (deep && i < n)  // keep 16-bit samples within 10 bits
        for (size_t k = 1; k < size_t(line) * r; k += 2) p[k] &= 3;
      planes[i] = p;
      lines[i] = line;
      layout.data[i] = p;
      layout.linesize[i] = line;
      layout.rows[i] = r;
    }
    layout.planes = uint8_t(n + (ext ? 1 : 0));
    f = zv_video_frame_wrap_planes_ex(format, w, h, transparent, planes, lines);
    EXPECT_NE(f, nullptr);
  }
  ~exact_frame() { zv_media_frame_unref(f); }
  uint8_t* plane(int i) { return layout.data[i]; }
  uint32_t line(int i) { return layout.linesize[i]; }
};

// Source and destination base with their range fields. Unless a pair says otherwise, both sides
// are limited range.
struct pair_case {
  uint32_t src, dst;
  uint32_t src_range = 1, dst_range = 1;
};

// The pairs the table must hold; I420 and NV12 into themselves only expand the range.
const pair_case kPairs[] = {
    {0, 1}, {0, 2}, {0, 6}, {0, 7}, {0, 8}, {0, 9}, {0, 9, 1, 2}, {0, 8, 1, 2}, {1, 0}, {1, 6},
    {2, 0}, {2, 6}, {2, 9}, {3, 0}, {3, 6}, {4, 0}, {4, 6}, {4, 9}, {6, 0}, {6, 1}, {6, 2},
    {6, 3}, {6, 4}, {6, 5}, {6, 6, 1, 2}, {6, 7}, {6, 8}, {6, 9}, {7, 0}, {7, 1}, {7, 2}, {7, 3},
    {7, 6}, {7, 9}, {8, 0}, {8, 2}, {8, 6}, {8, 9}, {9, 0}, {9, 2}, {9, 4}, {9, 5}, {9, 6},
    {9, 6, 1, 2}, {9, 9, 1, 2}, {10, 0}, {10, 2}, {10, 6}, {10, 9}, {13, 8}, {13, 9}, {15, 0},
    {15, 6}, {15, 9}, {18, 0}, {18, 6}, {18, 9}, {20, 0}, {20, 6}, {20, 9}, {23, 0},
    {23, 0, 2, 1}, {25, 0}, {25, 2}, {25, 26}, {26, 0}, {26, 2}, {26, 25}, {29, 0}, {29, 2},
    {29, 25}, {29, 26}, {30, 0}, {30, 2}, {30, 25}, {30, 26}, {31, 0}, {31, 2}, {31, 25},
    {31, 26}, {35, 0}, {35, 2}, {35, 25}, {35, 26},
};

// The bool decides whether a PlainRows object lives during the test, so each pair runs twice.
class KernelTable : public ::testing::TestWithParam<std::tuple<pair_case, bool>> {};

TEST(KernelTableShape, HoldsEightyEntries) {
  EXPECT_EQ(zv_video_convert_kernel_count(), 80u);
  // Four base pairs are listed twice with different ranges, for example 0 to 9, so the 84 list
  // items are reduced to distinct pairs before counting.
  uint32_t distinct = 0;
  bool seen[47][47] = {};
  for (const pair_case& p : kPairs) {
    EXPECT_NE(zv_video_convert_kernel_for(p.src, p.dst), nullptr) << p.src << "->" << p.dst;
    if (!seen[p.src][p.dst]) ++distinct;
    seen[p.src][p.dst] = true;
  }
  // Eighty distinct pairs found, together with a table count of 80, means a kernel added without
  // extending kPairs fails here.
  EXPECT_EQ(distinct, 80u);
  EXPECT_EQ(zv_video_convert_kernel_for(11, 0), nullptr);  // NV16
  EXPECT_EQ(zv_video_convert_kernel_for(0, 15), nullptr);  // into YV12
  EXPECT_EQ(zv_video_convert_kernel_for(32, 0), nullptr);  // P010
  // Bases past the last row, up to the largest 12-bit value, must give null and not index outside
  // the table.
  EXPECT_EQ(zv_video_convert_kernel_for(47, 0), nullptr);
  EXPECT_EQ(zv_video_convert_kernel_for(0, 4095), nullptr);
}

TEST_P(KernelTable, ConvertsAGeneratedPictureBetweenExactPlanes) {
  const pair_case p = std::get<0>(GetParam());
  // The guard is created before the loop and lives to the end of the test, so it covers both
  // sizes.
  std::unique_ptr<PlainRows> plain(std::get<1>(GetParam()) ? new PlainRows : nullptr);
  // The even size divides cleanly for subsampled chroma. The odd one needs rounding up, to 17
  // chroma samples for 33 pixels and 9 chroma rows for 17. Both widths leave a remainder after a
  // block of 32 pixels.
  for (uint32_t w : {34u, 33u}) {
    const uint32_t h = w == 34 ? 18 : 17;
    // With bases below 47 this seed is different for every source and destination pair.
    exact_frame s(fmt(p.src, p.src_range), w, h, 0, p.src * 47 + p.dst);
    exact_frame d(fmt(p.dst, p.dst_range), w, h);
    // Only success is asserted; pixel values are left to the later tests. What this run adds is
    // the exact-size planes, where a row that overruns its block shows up under ASan.
    ASSERT_EQ(zv_video_frame_convert(s.f, d.f), 0) << p.src << "->" << p.dst << " " << w;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, KernelTable, ::testing::Combine(::testing::ValuesIn(kPairs), ::testing::Bool()),
    [](const auto& info) {
      // Both ranges go into the name because test names must be unique: without them the two
      // entries for 0 to 9 would collide.
      const pair_case& p = std::get<0>(info.param);
      return std::to_string(p.src) + "_" + std::to_string(p.src_range) + "_to_" +
             std::to_string(p.dst) + "_" + std::to_string(p.dst_range) +
             (std::get<1>(info.param) ? "_plain" : "_vector");
    });

// ---- matrix and range ----

struct rgb {
  int r, g, b;
};

// One flat YUV colour through the standard equations of a coefficient set.
rgb expected_rgb(int y, int u, int v, double kr, double kb, bool full) {
  // Limited luma spans 16 to 235, hence the 219 steps, and limited chroma spans 224 around 128.
  // Full range uses 255 for both.
  const double yy = full ? y / 255.0 : (y - 16) / 219.0;
  const double pb = (u - 128) / (full ? 255.0 : 224.0), pr = (v - 128) / (full ? 255.0 : 224.0);
  const double r = yy + 2 * (1 - kr) * pr, b = yy + 2 * (1 - kb) * pb;
  // Green is solved from luma = kr * R + kg * G + kb * B with kg = 1 - kr - kb. For Y 110, U 90, V
  // 170 in limited BT.601 the function returns 176, 90, 33.
  const double g = (yy - kr * r - kb * b) / (1 - kr - kb);
  auto c = [](double x) { return int(lround(fmin(fmax(x * 255, 0), 255))); };
  return {c(r), c(g), c(b)};
}

// The matrix and range fields put on the source, with the red and blue luma weights the result
// must follow. Several matrix numbers share one pair of weights.
struct matrix_case {
  const char* name;
  uint32_t matrix, range;
  double kr, kb;
};
const matrix_case kMatrices[] = {
    {"bt709_limited", 1, 1, 0.2126, 0.0722}, {"bt709_full", 1, 2, 0.2126, 0.0722},
    {"bt2020_limited", 9, 1, 0.2627, 0.0593}, {"bt2020_full", 10, 2, 0.2627, 0.0593},
    {"matrix4_is_bt709", 4, 1, 0.2126, 0.0722}, {"matrix2_is_bt709", 2, 1, 0.2126, 0.0722},
    {"bt601_limited", 5, 1, 0.299, 0.114}, {"bt601_full", 6, 2, 0.299, 0.114},
    {"unspecified_is_bt601_limited", 0, 0, 0.299, 0.114},
};

class MatrixChoice : public ::testing::TestWithParam<matrix_case> {};

TEST_P(MatrixChoice, FlatColourMatchesTheStandardCoefficients) {
  const matrix_case& m = GetParam();
  // Chroma lies well off neutral so that a wrong matrix shows: limited BT.709 gives red 185 where
  // BT.601 gives 176, far outside the tolerance of 3.
  const int Y = 110, U = 90, V = 170;
  const rgb want = expected_rgb(Y, U, V, m.kr, m.kb, m.range == 2);
  for (bool plain : {false, true}) {
    std::unique_ptr<PlainRows> guard(plain ? new PlainRows : nullptr);
    // These cover separate subsampled chroma, interleaved chroma and full-size chroma. The colour
    // is flat, so the way chroma is upsampled can't change the expected result.
    for (uint32_t base : {ZV_PIX_FMT_I420, ZV_PIX_FMT_NV12, ZV_PIX_FMT_I444}) {
      zv_media_frame* s = zv_video_frame_alloc(video_desc(fmt(base), 16, 8), nullptr);
      zv_media_frame* d = zv_video_frame_alloc(video_desc(ZV_PIX_FMT_ARGB, 16, 8), nullptr);
      ASSERT_TRUE(s && d);
      // The colour fields set after the allocation's normalisation, range 0 included.
      s->desc.video.format = zv_pixel_format_set_color_range(
          zv_pixel_format_set_color_matrix(s->desc.video.format, m.matrix), m.range);
      zv_frame_buffer v;
      ASSERT_EQ(zv_media_frame_map(s, &v, ZV_FRAME_MAP_WRITE), 0);
      memset(v.data[0], Y, size_t(v.linesize[0]) * v.rows[0]);
      if (base == ZV_PIX_FMT_NV12) {
        // NV12 interleaves the chroma samples with U first, so a single memset can't fill this
        // plane.
        for (uint32_t i = 0; i < v.linesize[1] * v.rows[1]; i += 2) {
          v.data[1][i] = U;
          v.data[1][i + 1] = V;
        }
      } else {
        memset(v.data[1], U, size_t(v.linesize[1]) * v.rows[1]);
        memset(v.data[2], V, size_t(v.linesize[2]) * v.rows[2]);
      }
      zv_media_frame_unmap(s, ZV_FRAME_MAP_WRITE);
      ASSERT_EQ(zv_video_frame_convert(s, d), 0);
      ASSERT_EQ(zv_media_frame_map(d, &v, ZV_FRAME_MAP_READ), 0);
      // Row 3, column 5 of the 16x8 picture, an inner pixel away from the edges.
      const uint8_t* px = v.data[0] + v.linesize[0] * 3 + 4 * 5;  // B, G, R, A
      EXPECT_NEAR(px[2], want.r, 3) << m.name << " base " << base << (plain ? " plain" : "");
      EXPECT_NEAR(px[1], want.g, 3) << m.name << " base " << base << (plain ? " plain" : "");
      // libyuv's blue coefficient saturates its 8-bit slot for BT.709 and BT.2020 limited.
      EXPECT_NEAR(px[0], want.b, 6) << m.name << " base " << base << (plain ? " plain" : "");
      // The source has no alpha, so the output must be fully opaque.
      EXPECT_EQ(px[3], 255);
      zv_media_frame_unmap(d, ZV_FRAME_MAP_READ);
      zv_media_frame_unref(s);
      zv_media_frame_unref(d);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, MatrixChoice, ::testing::ValuesIn(kMatrices),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MatrixChoice, IndexAndRangeHelpers) {
  // Indexed by matrix number: 0 selects the BT.601 constants, 1 BT.709 and 2 BT.2020. Unspecified
  // matrix 0 falls to BT.601, and every number without a set of its own falls to BT.709.
  const uint32_t want[] = {0, 1, 1, 1, 1, 0, 0, 1, 1, 2, 2, 1, 1, 1, 1};
  for (uint32_t m = 0; m < 15; ++m) EXPECT_EQ(zv_yuv_matrix_index(m), want[m]) << m;
  EXPECT_EQ(zv_yuv_range_index(0), 0u);
  EXPECT_EQ(zv_yuv_range_index(1), 0u);
  EXPECT_EQ(zv_yuv_range_index(2), 1u);
  EXPECT_EQ(zv_yuv_range_index(3), 0u);
  // The arguments are range first, then matrix. These lines show that range changes the constants
  // and that the exchanged-chroma set is separate.
  EXPECT_NE(zv_yuv_constants_for(1, 1), zv_yuv_constants_for(2, 1));
  EXPECT_NE(zv_yuv_constants_for(1, 1), zv_yvu_constants_for(1, 1));
  // Unspecified range equals limited and unspecified matrix equals 5, so both calls must return
  // the same pointer.
  EXPECT_EQ(zv_yuv_constants_for(0, 5), zv_yuv_constants_for(1, 0));
}

// ---- exchanged outputs, flips and ranges ----

// The exchanged kernels give the same pixels with R and B swapped.
TEST(ExchangedKernels, RedAndBlueSwapAgainstTheNaturalOrder) {
  // Each case converts one source into two destinations that differ only in where red and blue
  // sit; bytes is the pixel size used to step through both.
  struct {
    uint32_t src, natural, swapped;
    int bytes;
  } const cases[] = {{6, 0, 2, 4}, {7, 0, 2, 4}, {8, 0, 2, 4}, {9, 0, 2, 4}, {10, 0, 2, 4},
                     {29, 0, 2, 4}, {31, 0, 2, 4}, {6, 4, 5, 3}, {9, 4, 5, 3}, {6, 3, 1, 4},
                     {7, 3, 1, 4}};
  for (const auto& c : cases) {
    exact_frame s(fmt(c.src, 1, 1), 20, 6, 0, c.src);
    exact_frame a(fmt(c.natural), 20, 6), b(fmt(c.swapped), 20, 6);
    ASSERT_EQ(zv_video_frame_convert(s.f, a.f), 0);
    ASSERT_EQ(zv_video_frame_convert(s.f, b.f), 0);
    // 4-byte: ARGB B,G,R,A vs ABGR R,G,B,A; RGBA A,B,G,R vs BGRA A,R,G,B. 3-byte: B,G,R vs R,G,B.
    const bool alpha_first = c.natural == 3;
    // The two exchanged colour bytes sit at offsets 0 and 2, or at 1 and 3 when alpha comes first.
    // Green is at 1 or 2 and must agree without swapping.
    const int r_pos = alpha_first ? 1 : 0, b_pos = alpha_first ? 3 : 2;
    int worst = 0;
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 20; ++x) {
        const uint8_t* p = a.plane(0) + y * a.line(0) + x * c.bytes;
        const uint8_t* q = b.plane(0) + y * b.line(0) + x * c.bytes;
        worst = std::max(worst, abs(p[r_pos] - q[b_pos]));
        worst = std::max(worst, abs(p[b_pos] - q[r_pos]));
        worst = std::max(worst, abs(p[1 + (alpha_first ? 1 : 0)] - q[1 + (alpha_first ? 1 : 0)]));
      }
    // A difference of one level is accepted, leaving room for rounding between the two row
    // functions. Alpha isn't compared.
    EXPECT_LE(worst, 1) << c.src << " to " << c.natural << "/" << c.swapped;
  }
}

TEST(FrameConvert, DifferentFlipWritesThePictureUpsideDown) {
  // The top two luma rows are dark and the bottom two bright, with neutral chroma, so in ARGB the
  // green byte alone tells which half a row came from.
  exact_frame s(fmt(ZV_PIX_FMT_I420), 8, 4);
  memset(s.plane(0), 40, s.line(0) * 2);
  memset(s.plane(0) + s.line(0) * 2, 220, s.line(0) * 2);
  memset(s.plane(1), 128, s.line(1) * 2);
  memset(s.plane(2), 128, s.line(2) * 2);
  for (uint32_t flip : {0u, 1u}) {
    exact_frame d(fmt(ZV_PIX_FMT_ARGB), 8, 4);
    // Only the destination's flip is changed, so the second pass has different values on the two
    // sides, which is what turns the picture over.
    d.f->desc.video.flip = flip;
    ASSERT_EQ(zv_video_frame_convert(s.f, d.f), 0);
    const uint8_t top = d.plane(0)[1], bottom = d.plane(0)[3 * d.line(0) + 1];
    EXPECT_EQ(flip ? top > bottom : top < bottom, true) << flip;
    // The copy path flips the same way.
    exact_frame c(fmt(ZV_PIX_FMT_I420), 8, 4);
    c.f->desc.video.flip = flip;
    ASSERT_EQ(zv_video_frame_convert(s.f, c.f), 0);
    // Base, range and matrix are equal here, so the samples are copied and the comparison can be
    // exact.
    EXPECT_EQ(c.plane(0)[0], flip ? 220 : 40);
  }
}

TEST(FrameConvert, SameFormatKernelsOnlyExpandLimitedIntoFull) {
  exact_frame s(fmt(ZV_PIX_FMT_I420, 1, 5), 6, 4);
  // Expansion scales luma by 255/219 from 16: 16 gives 0, 235 gives 255, and 126 gives 110 * 255 /
  // 219, about 128. Chroma 240 gives 128 + 112 * 255 / 224 = 255.5, stored as 255.
  s.plane(0)[0] = 16;
  s.plane(0)[1] = 235;
  s.plane(0)[2] = 126;
  s.plane(1)[0] = 240;
  exact_frame full(fmt(ZV_PIX_FMT_I420, 2, 5), 6, 4);
  ASSERT_EQ(zv_video_frame_convert(s.f, full.f), 0);
  EXPECT_EQ(full.plane(0)[0], 0);
  EXPECT_EQ(full.plane(0)[1], 255);
  EXPECT_EQ(full.plane(0)[2], 128);
  EXPECT_EQ(full.plane(1)[0], 255);
  exact_frame limited(fmt(ZV_PIX_FMT_I420, 1, 5), 6, 4), other(fmt(ZV_PIX_FMT_I420, 1, 1), 6, 4);
  // Within one base, full into limited is refused, and so is a change of matrix on the next line,
  // even though the kernel table has an entry for I420 into itself.
  EXPECT_EQ(zv_video_frame_convert(full.f, limited.f), ZV_EUNSUPPORTED);
  EXPECT_EQ(zv_video_frame_convert(s.f, other.f), ZV_EUNSUPPORTED);
  exact_frame n1(fmt(ZV_PIX_FMT_NV12, 1), 6, 4), n2(fmt(ZV_PIX_FMT_NV12, 2), 6, 4),
      n3(fmt(ZV_PIX_FMT_NV12, 1, 1), 6, 4);
  EXPECT_EQ(zv_video_frame_convert(n1.f, n2.f), 0);
  // NV12 into itself follows the same rule as I420: only limited into full is converted, and the
  // matrix must stay the same.
  EXPECT_EQ(zv_video_frame_convert(n2.f, n1.f), ZV_EUNSUPPORTED);
  EXPECT_EQ(zv_video_frame_convert(n1.f, n3.f), ZV_EUNSUPPORTED);
  // NV12 into I420 converts at any pair of ranges, expanding only limited into full.
  exact_frame i1(fmt(ZV_PIX_FMT_I420, 1), 6, 4);
  EXPECT_EQ(zv_video_frame_convert(n2.f, i1.f), 0);
}

TEST(FrameConvert, RgbIntoYuvRangeFollowsTheFunctionPair) {
  // With matrix 5 the destination's range field isn't always honoured. ARGB reaches 255 for full
  // range, as does RGB24 into I420, but BGRA, RGBA, ABGR and RGB24 into NV12 write limited luma,
  // so white stays at 235.
  struct {
    uint32_t src, dst, range;
    int white_y;
  } const cases[] = {{0, 9, 2, 255}, {0, 9, 1, 235}, {0, 6, 2, 255}, {0, 6, 1, 235},
                     {0, 8, 2, 255}, {1, 6, 2, 235}, {3, 6, 2, 235}, {2, 9, 2, 235},
                     {4, 9, 2, 235}, {4, 6, 2, 255}};
  for (const auto& c : cases) {
    exact_frame s(fmt(c.src), 4, 2);
    // Every byte at 255 is white in any channel order, so one fill serves all the source formats.
    memset(s.plane(0), 255, s.line(0) * 2);
    exact_frame d(fmt(c.dst, c.range, 5), 4, 2);
    ASSERT_EQ(zv_video_frame_convert(s.f, d.f), 0);
    EXPECT_NEAR(d.plane(0)[0], c.white_y, 1) << c.src << "->" << c.dst << " range " << c.range;
  }
}

// libyuv's RGB rows know BT.601 only; a destination naming BT.709 or BT.2020 gets that
// matrix, and its range, on every RGB-to-YUV pair and at odd sizes.
TEST(FrameConvert, RgbIntoYuvFollowsANonBt601DestinationMatrix) {
  const pair_case rgb_pairs[] = {{0, 6}, {0, 7}, {0, 8}, {0, 9}, {1, 6}, {2, 6}, {2, 9},
                                 {3, 6}, {4, 6}, {4, 9}};
  for (const pair_case& p : rgb_pairs)
    for (uint32_t matrix : {1u, 9u})
      for (uint32_t range : {1u, 2u}) {
        exact_frame s(fmt(p.src), 33, 17, 0, p.src + matrix);
        memset(s.plane(0), 255, size_t(s.line(0)) * 17);  // white
        exact_frame d(fmt(p.dst, range, matrix), 33, 17);
        ASSERT_EQ(zv_video_frame_convert(s.f, d.f), 0) << p.src << "->" << p.dst;
        // White has no chroma in any matrix, so luma must hit the top of the range exactly while U
        // stays near 128.
        EXPECT_EQ(d.plane(0)[0], range == 2 ? 255 : 235) << p.src << "->" << p.dst;
        EXPECT_NEAR(d.plane(1)[0], 128, 1) << p.src << "->" << p.dst;
      }
  // Pure red: V is the largest chroma value of either set, U below neutral.
  exact_frame red(fmt(ZV_PIX_FMT_ARGB), 2, 2);
  // The four bytes are blue, green, red and alpha in memory order. The explicit length is needed
  // because the literal starts with zero bytes.
  for (int i = 0; i < 4; ++i) memcpy(red.plane(0) + (i / 2) * red.line(0) + (i % 2) * 4, "\0\0\xff\xff", 4);
  // I444 keeps one chroma sample per pixel, so no averaging enters the expected values.
  exact_frame d709(fmt(ZV_PIX_FMT_I444, 2, 1), 2, 2), d601(fmt(ZV_PIX_FMT_I444, 2, 5), 2, 2);
  ASSERT_EQ(zv_video_frame_convert(red.f, d709.f), 0);
  ASSERT_EQ(zv_video_frame_convert(red.f, d601.f), 0);
  EXPECT_NEAR(d709.plane(0)[0], 54, 1);   // 0.2126 * 255
  EXPECT_NEAR(d601.plane(0)[0], 76, 1);   // 0.299 * 255
  EXPECT_NEAR(d709.plane(2)[0], 255, 1);
  // U is 128 + 255 * (B - Y) / (2 * (1 - kb)). With B = 0 and Y = 0.2126 that comes to about 98.8.
  EXPECT_NEAR(d709.plane(1)[0], 128 - 0.2126 / 1.8556 * 255, 1);
}

TEST(FrameConvert, SizesMustMatchAndColourFieldsAreInheritedAnyway) {
  exact_frame s(fmt(ZV_PIX_FMT_I420), 8, 4);
  s.f->desc.video.format = zv_pixel_format_set_color_transfer(
      zv_pixel_format_set_color_primaries(s.f->desc.video.format, 9), 16);
  exact_frame d(fmt(ZV_PIX_FMT_ARGB), 8, 2);
  memset(d.plane(0), 0x5A, d.line(0) * 2);
  // The call fails on the size, yet the two checks below find primaries and transfer already
  // copied to the destination. The fields are therefore inherited before the sizes are compared,
  // while the pixels keep their fill pattern.
  EXPECT_EQ(zv_video_frame_convert(s.f, d.f), ZV_EUNSUPPORTED);
  EXPECT_EQ(zv_pixel_format_get_color_primaries(d.f->desc.video.format), 9u);
  EXPECT_EQ(zv_pixel_format_get_color_transfer(d.f->desc.video.format), 16u);
  for (uint32_t i = 0; i < d.line(0) * 2; ++i) ASSERT_EQ(d.plane(0)[i], 0x5A);
  // A destination's own fields stay; rotation follows the source on success.
  exact_frame e(fmt(ZV_PIX_FMT_ARGB), 8, 4);
  // The destination names its own primaries, so the source's 9 must not replace them; only unset
  // fields are inherited.
  e.f->desc.video.format = zv_pixel_format_set_color_primaries(e.f->desc.video.format, 1);
  s.f->desc.video.rotation = 3;
  ASSERT_EQ(zv_video_frame_convert(s.f, e.f), 0);
  EXPECT_EQ(zv_pixel_format_get_color_primaries(e.f->desc.video.format), 1u);
  EXPECT_EQ(e.f->desc.video.rotation, 3u);
  // A crop narrows the source to the destination's size.
  s.f->desc.video.crop_top = 2;
  EXPECT_EQ(zv_video_frame_convert(s.f, d.f), 0);
}

TEST(FrameConvert, RefusesWhatIsNotTwoDistinctVideoFramesAndPairsWithoutKernel) {
  exact_frame s(fmt(ZV_PIX_FMT_I420), 8, 4), nv16(fmt(ZV_PIX_FMT_NV16), 8, 4);
  zv_audio_frame_desc ad = {ZV_SAMPLE_FMT_S16, 2, {0}, 64, 48000};
  zv_media_frame* a = zv_audio_frame_alloc(ad, nullptr);
  ASSERT_NE(a, nullptr);
  // Converting a frame into itself is refused before the question of a matching kernel arises, as
  // are a null destination and an audio frame on either side.
  EXPECT_EQ(zv_video_frame_convert(s.f, s.f), ZV_EUNSUPPORTED);
  EXPECT_EQ(zv_video_frame_convert(s.f, nullptr), ZV_EUNSUPPORTED);
  EXPECT_EQ(zv_video_frame_convert(s.f, a), ZV_EUNSUPPORTED);
  EXPECT_EQ(zv_media_frame_convert(a, s.f), ZV_EUNSUPPORTED);
  EXPECT_EQ(zv_media_frame_convert(s.f, a), ZV_EUNSUPPORTED);
  EXPECT_EQ(zv_video_frame_convert(s.f, nv16.f), ZV_EUNSUPPORTED);
  // The zeroed view has no plane pointers, so the missing kernel has to be noticed before any
  // plane is read.
  zv_frame_buffer v{};
  EXPECT_EQ(zv_video_convert_planes(&v, &v, ZV_PIX_FMT_NV16, ZV_PIX_FMT_ARGB, 2, 2, false, false),
            ZV_EUNSUPPORTED);
  zv_media_frame_unref(a);
}

TEST(FrameConvert, TenBitSourcesMatchTheirEightBitPicture) {
  exact_frame s8(fmt(ZV_PIX_FMT_I420, 1, 1), 33, 9, 0, 5);
  exact_frame s10(fmt(ZV_PIX_FMT_I010, 1, 1), 33, 9);
  for (int p = 0; p < 3; ++p)
    for (uint32_t r = 0; r < s8.layout.rows[p]; ++r)
      for (uint32_t x = 0; x < s8.line(p); ++x) {
        // Shifting by 2 scales an 8-bit sample to 10 bits, for example 200 to 800, so both frames
        // hold the same picture and the random fill of the 10-bit frame is overwritten.
        const uint16_t v = uint16_t(s8.plane(p)[r * s8.line(p) + x] << 2);
        memcpy(s10.plane(p) + r * s10.line(p) + x * 2, &v, 2);
      }
  exact_frame a8(fmt(ZV_PIX_FMT_ARGB), 33, 9), a10(fmt(ZV_PIX_FMT_ARGB), 33, 9);
  ASSERT_EQ(zv_video_frame_convert(s8.f, a8.f), 0);
  ASSERT_EQ(zv_video_frame_convert(s10.f, a10.f), 0);
  // The two depths run through different kernels that may round differently, so closeness is asked
  // for, not equality.
  EXPECT_GT(psnr8(a8.plane(0), a10.plane(0), a8.line(0) * 9), 40);
}

// ---- alpha ----

TEST(Alpha, TransparentI420ToArgbAndBackCarriesTheAlphaPlaneExactly) {
  for (bool plain : {false, true}) {
    std::unique_ptr<PlainRows> guard(plain ? new PlainRows : nullptr);
    // The transparent argument adds the alpha plane as plane 3, filled with seeded random bytes.
    exact_frame s(fmt(ZV_PIX_FMT_I420), 21, 7, 1, 3);
    ASSERT_EQ(s.layout.planes, 4);
    exact_frame argb(fmt(ZV_PIX_FMT_ARGB), 21, 7, 1);
    ASSERT_EQ(zv_video_frame_convert(s.f, argb.f), 0);
    // Alpha is moved, not converted, so each fourth ARGB byte must equal its source sample with no
    // tolerance.
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 21; ++x)
        ASSERT_EQ(argb.plane(0)[y * argb.line(0) + x * 4 + 3], s.plane(3)[y * s.line(3) + x]);
    exact_frame back(fmt(ZV_PIX_FMT_I420), 21, 7, 1);
    ASSERT_EQ(zv_video_frame_convert(argb.f, back.f), 0);
    // A single memcmp over 21 * 7 bytes works because these planes have no padding between rows.
    EXPECT_EQ(memcmp(back.plane(3), s.plane(3), 21 * 7), 0);
    // Only the alpha moves with the alpha-only copy.
    exact_frame other(fmt(ZV_PIX_FMT_I444), 21, 7, 1);
    const uint8_t y0 = other.plane(0)[0];
    // The bases differ, but both frames keep alpha in plane 3. The colour planes must not change,
    // which the first luma byte stands for.
    EXPECT_EQ(zv_video_frame_copy_alpha(s.f, other.f), 0);
    EXPECT_EQ(memcmp(other.plane(3), s.plane(3), 21 * 7), 0);
    EXPECT_EQ(other.plane(0)[0], y0);
  }
}

TEST(Alpha, OpaqueConversionKeepsFullAlphaAndI400CarriesAlpha) {
  exact_frame s(fmt(ZV_PIX_FMT_ARGB), 9, 3, 0, 8);
  exact_frame gray(fmt(ZV_PIX_FMT_I400), 9, 3);
  zv_frame_buffer sv = s.layout, gv = gray.layout;
  // I400 as an alpha destination takes the alpha values into its only plane. Pixel 4 of the first
  // row comes from ARGB byte 4 * 4 + 3 = 19.
  EXPECT_EQ(zv_video_copy_alpha_planes(&sv, &gv, ZV_PIX_FMT_ARGB, ZV_PIX_FMT_I400, 9, 3), 0);
  EXPECT_EQ(gray.plane(0)[4], s.plane(0)[4 * 4 + 3]);
  exact_frame t(fmt(ZV_PIX_FMT_ABGR), 9, 3);
  zv_frame_buffer tv = t.layout;
  // A negative height writes the rows in reverse, so gray row 0 ends up in row 2 of 3.
  EXPECT_EQ(zv_video_copy_alpha_planes(&gv, &tv, ZV_PIX_FMT_I400, ZV_PIX_FMT_ABGR, 9, -3), 0);
  EXPECT_EQ(t.plane(0)[2 * t.line(0) + 3], gray.plane(0)[0]) << "flipped";
}

TEST(Alpha, RefusedCombinationsGiveMinus114) {
  exact_frame bgra(fmt(ZV_PIX_FMT_BGRA), 4, 2), ext(fmt(ZV_PIX_FMT_I420), 4, 2, 1),
      opaque(fmt(ZV_PIX_FMT_I420), 4, 2), rgba(fmt(ZV_PIX_FMT_RGBA), 4, 2),
      i444(fmt(ZV_PIX_FMT_I444), 4, 2);
  // The base numbers, not the frames, decide how a buffer is read. In the fourth case the RGBA
  // buffer is passed as base 0, which accepts alpha, so the refusal can only come from the source
  // having none.
  struct {
    const char* name;
    zv_frame_buffer *s, *d;
    uint32_t sb, db;
  } cases[] = {
      {"channel other than byte 3 into a plane", &bgra.layout, &ext.layout, 1, 6},
      {"no alpha source into a plane", &opaque.layout, &ext.layout, 6, 6},
      {"plane into a channel other than byte 3", &ext.layout, &rgba.layout, 6, 3},
      {"no alpha source into a channel", &opaque.layout, &rgba.layout, 6, 0},
      {"plane into no alpha destination", &ext.layout, &i444.layout, 6, 8},
  };
  for (auto& c : cases)
    EXPECT_EQ(zv_video_copy_alpha_planes(c.s, c.d, c.sb, c.db, 4, 2), ZV_EUNSUPPORTED) << c.name;
  zv_frame_buffer many = ext.layout;
  // A plane count that is out of range is an invalid argument, reported with a different code from
  // an unsupported pair, by both the alpha copy and the plane copy.
  many.planes = 9;
  EXPECT_EQ(zv_video_copy_alpha_planes(&many, &ext.layout, 6, 6, 4, 2), ZV_EINVAL);
  EXPECT_EQ(zv_video_copy_planes(&many, &ext.layout, fmt(6), 4, 2, false), ZV_EINVAL);
}

// ---- clone ----

TEST(Clone, LibraryFramesAreSharedAndCallerFramesCopied) {
  // Counts allocations for the whole test. The inner block ends before the counters are read, so
  // the planes owned by exact_frame and the vector are gone by then too.
  CountingAllocator alloc;
  {
    zv_media_frame* own = zv_video_frame_alloc(video_desc(fmt(ZV_PIX_FMT_I420), 8, 4), nullptr);
    // Cloning a library-allocated frame returns the same pointer with one more reference, so each
    // holder has to unref it once.
    zv_media_frame* same = zv_media_frame_clone(own);
    EXPECT_EQ(same, own);
    EXPECT_EQ(zv_media_frame_refcount(own), 2);
    zv_media_frame_unref(same);
    zv_media_frame_unref(own);

    // A caller frame with a colour description the allocator would normalise away.
    exact_frame s(zv_pixel_format_set_base(0, ZV_PIX_FMT_I420), 9, 5, 1, 12);
    zv_media_frame_set_label(s.f, "cam");
    s.f->timestamp = 1234;
    // The pixels of a wrapped frame belong to the caller, so its clone must be a new frame with
    // its own copy, carrying over label, timestamp and the format exactly as it stands.
    zv_media_frame* c = zv_media_frame_clone(s.f);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, s.f);
    EXPECT_STREQ(c->label, "cam");
    EXPECT_EQ(c->timestamp, 1234);
    EXPECT_EQ(c->desc.video.format, s.f->desc.video.format);
    zv_frame_buffer v;
    ASSERT_EQ(zv_media_frame_map(c, &v, ZV_FRAME_MAP_READ), 0);
    ASSERT_EQ(v.planes, 4);
    // Rows are compared one by one over visible bytes only, since the clone's line size may
    // include padding: 9 bytes for luma and alpha, and (9 + 1) / 2 = 5 for chroma.
    for (int p = 0; p < 4; ++p)
      for (uint32_t r = 0; r < s.layout.rows[p]; ++r)
        ASSERT_EQ(memcmp(v.data[p] + r * v.linesize[p], s.plane(p) + r * s.line(p),
                         p == 0 || p == 3 ? 9 : 5),
                  0)
            << p;
    zv_media_frame_unmap(c, ZV_FRAME_MAP_READ);
    zv_media_frame_unref(c);

    // Two channels of 2-byte samples for 16 sample frames make 64 bytes.
    std::vector<uint8_t> samples(2 * 2 * 16);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint8_t(i);
    zv_media_frame* a = zv_audio_frame_wrap_buffer(ZV_SAMPLE_FMT_S16, 2, 16, 48000, samples.data(),
                                                   uint32_t(samples.size()));
    zv_media_frame* ac = zv_media_frame_clone(a);
    ASSERT_NE(ac, nullptr);
    ASSERT_EQ(zv_media_frame_map(ac, &v, ZV_FRAME_MAP_READ), 0);
    EXPECT_EQ(memcmp(v.data[0], samples.data(), samples.size()), 0);
    zv_media_frame_unmap(ac, ZV_FRAME_MAP_READ);
    zv_media_frame_unref(ac);
    zv_media_frame_unref(a);
    // Cloning null gives null, so a caller may pass on a missing frame.
    EXPECT_EQ(zv_media_frame_clone(nullptr), nullptr);
  }
  // Both counters must return to zero, which shows that every frame and copy made above was
  // released, pixel buffers included.
  EXPECT_EQ(alloc.live(), 0);
  EXPECT_EQ(alloc.aligned_live(), 0);
}

}  // namespace
