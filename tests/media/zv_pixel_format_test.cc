// Pixel formats: the 47-row table, the colour fields, normalisation and the plane layout,
// whose line and plane sizes are checked against FFmpeg's own image layout.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <string>
#include <vector>

#include "media/zv_pixel_format.h"

namespace {

// One-letter flag names keep each table row on one line. The same letters mask r.flags in the
// accessor test, so the descriptor's flags and the five predicates are checked against one
// expected value.
constexpr uint32_t A = ZV_PIX_FLAG_ALPHA, R = ZV_PIX_FLAG_RGB, Y = ZV_PIX_FLAG_YUV,
                   P = ZV_PIX_FLAG_PLANAR, K = ZV_PIX_FLAG_PACKED;

// Expected values for one base. The base is a plain number, not an enum name, so a table entry
// that changes position fails its row.
struct Row {
  const char* name;
  uint32_t base, planes, xs, ys, depth, flags;
  // Bytes of one sample group per plane, not always of one pixel: NV12's second plane has 2 for a
  // chroma pair, and YUY2 has 4 for two pixels. There is one entry per plane.
  std::vector<uint32_t> bytes;
  // An FFmpeg format with the same memory layout (sample order may differ), or null.
  const char* ff;
};

// The flags don't follow from the plane counts: NV12 and YV12 carry neither PLANAR nor PACKED, and
// I400 is PLANAR without YUV. The FFmpeg name only has to match in memory size, which is why NV61
// uses nv16 and P012 uses p016le.
const std::vector<Row> kRows = {
    {"ARGB", 0, 1, 0, 0, 8, A | R | K, {4}, "bgra"},
    {"BGRA", 1, 1, 0, 0, 8, A | R | K, {4}, "argb"},
    {"ABGR", 2, 1, 0, 0, 8, A | R | K, {4}, "rgba"},
    {"RGBA", 3, 1, 0, 0, 8, A | R | K, {4}, "abgr"},
    {"RGB24", 4, 1, 0, 0, 8, R | K, {3}, "bgr24"},
    {"RAW", 5, 1, 0, 0, 8, R | K, {3}, "rgb24"},
    {"I420", 6, 3, 1, 1, 8, Y | P, {1, 1, 1}, "yuv420p"},
    {"I422", 7, 3, 1, 0, 8, Y | P, {1, 1, 1}, "yuv422p"},
    {"I444", 8, 3, 0, 0, 8, Y | P, {1, 1, 1}, "yuv444p"},
    {"NV12", 9, 2, 1, 1, 8, Y, {1, 2}, "nv12"},
    {"NV21", 10, 2, 1, 1, 8, Y, {1, 2}, "nv21"},
    {"NV16", 11, 2, 1, 0, 8, Y, {1, 2}, "nv16"},
    {"NV61", 12, 2, 1, 0, 8, Y, {1, 2}, "nv16"},
    {"NV24", 13, 2, 0, 0, 8, Y, {1, 2}, "nv24"},
    {"NV42", 14, 2, 0, 0, 8, Y, {1, 2}, "nv42"},
    {"YV12", 15, 3, 1, 1, 8, Y, {1, 1, 1}, "yuv420p"},
    {"YV16", 16, 3, 1, 0, 8, Y, {1, 1, 1}, "yuv422p"},
    {"YV24", 17, 3, 0, 0, 8, Y, {1, 1, 1}, "yuv444p"},
    {"YUY2", 18, 1, 1, 0, 8, Y | K, {4}, "yuyv422"},
    {"YVYU", 19, 1, 1, 0, 8, Y | K, {4}, "yvyu422"},
    {"UYVY", 20, 1, 1, 0, 8, Y | K, {4}, "uyvy422"},
    {"VYUY", 21, 1, 1, 0, 8, Y | K, {4}, "uyvy422"},
    {"AYUV", 22, 1, 0, 0, 8, A | Y | K, {4}, "bgra"},
    {"I400", 23, 1, 0, 0, 8, P, {1}, "gray"},
    {"I400A", 24, 2, 0, 0, 8, A | P, {1, 1}, nullptr},
    {"AR30", 25, 1, 0, 0, 10, R | K, {4}, "x2rgb10le"},
    {"AB30", 26, 1, 0, 0, 10, R | K, {4}, "x2bgr10le"},
    {"AR64", 27, 1, 0, 0, 16, R | K, {8}, "bgra64le"},
    {"AB64", 28, 1, 0, 0, 16, R | K, {8}, "rgba64le"},
    {"I010", 29, 3, 1, 1, 10, Y | P, {2, 2, 2}, "yuv420p10le"},
    {"I210", 30, 3, 1, 0, 10, Y | P, {2, 2, 2}, "yuv422p10le"},
    {"I410", 31, 3, 0, 0, 10, Y | P, {2, 2, 2}, "yuv444p10le"},
    {"P010", 32, 2, 1, 1, 10, Y, {2, 4}, "p010le"},
    {"P210", 33, 2, 1, 0, 10, Y, {2, 4}, "p210le"},
    {"P410", 34, 2, 0, 0, 10, Y, {2, 4}, "p410le"},
    {"I012", 35, 3, 1, 1, 12, Y | P, {2, 2, 2}, "yuv420p12le"},
    {"I212", 36, 3, 1, 0, 12, Y | P, {2, 2, 2}, "yuv422p12le"},
    {"I412", 37, 3, 0, 0, 12, Y | P, {2, 2, 2}, "yuv444p12le"},
    {"P012", 38, 2, 1, 1, 12, Y, {2, 4}, "p016le"},
    {"P212", 39, 2, 1, 0, 12, Y, {2, 4}, "p216le"},
    {"P412", 40, 2, 0, 0, 12, Y, {2, 4}, "p416le"},
    {"I016", 41, 3, 1, 1, 16, Y | P, {2, 2, 2}, "yuv420p16le"},
    {"I216", 42, 3, 1, 0, 16, Y | P, {2, 2, 2}, "yuv422p16le"},
    {"I416", 43, 3, 0, 0, 16, Y | P, {2, 2, 2}, "yuv444p16le"},
    {"P016", 44, 2, 1, 1, 16, Y, {2, 4}, "p016le"},
    {"P216", 45, 2, 1, 0, 16, Y, {2, 4}, "p216le"},
    {"P416", 46, 2, 0, 0, 16, Y, {2, 4}, "p416le"},
};

// Empty fixture that gives both parameterised tests below the same rows, so a row added to kRows
// gets the accessor and the layout checks together.
class PixelFormatRow : public ::testing::TestWithParam<Row> {};

TEST_P(PixelFormatRow, TableRowAndAccessorsMatch) {
  const Row& r = GetParam();
  const zv_pixel_format f = r.base;
  const zv_pixel_format_desc* d = zv_pixel_format_get_desc(f);
  EXPECT_EQ(d->planes, r.planes);
  EXPECT_EQ(d->x_shift, r.xs);
  EXPECT_EQ(d->y_shift, r.ys);
  EXPECT_EQ(d->depth, r.depth);
  EXPECT_EQ(d->flags, r.flags);
  EXPECT_EQ(zv_pixel_format_plane_count(f), r.planes);
  EXPECT_EQ(zv_pixel_format_bit_depth(f), r.depth);
  // All four plane slots are read for every row, so planes a format lacks must report 0. For NV12,
  // slots 2 and 3 fall past the end of bytes and expect 0.
  for (uint32_t i = 0; i < 4; ++i)
    EXPECT_EQ(zv_pixel_format_plane_bytes(f, i), i < r.bytes.size() ? r.bytes[i] : 0u) << i;
  EXPECT_EQ(zv_pixel_format_plane_bytes(f, 4), 0u);
  EXPECT_EQ(zv_pixel_format_has_alpha(f), bool(r.flags & A));
  EXPECT_EQ(zv_pixel_format_is_rgb(f), bool(r.flags & R));
  EXPECT_EQ(zv_pixel_format_is_yuv(f), bool(r.flags & Y));
  EXPECT_EQ(zv_pixel_format_is_planar(f), bool(r.flags & P));
  EXPECT_EQ(zv_pixel_format_is_packed(f), bool(r.flags & K));
  // RGB rows are full range whatever their range bits say.
  EXPECT_EQ(zv_pixel_format_is_full_range(zv_pixel_format_set_color_range(f, 1)), bool(r.flags & R));
  // Range 2 means full for every row, I400 included, while range 1 above leaves only the RGB rows
  // full.
  EXPECT_TRUE(zv_pixel_format_is_full_range(zv_pixel_format_set_color_range(f, 2)));
}

// Rounds up by division, so the alignment need not be a power of two but must not be 0. With x =
// 30 and a = 4, 33 / 4 * 4 gives 32.
uint64_t align_up(uint64_t x, uint64_t a) { return (x + a - 1) / a * a; }

// Line sizes and plane sizes for every row at odd and even sizes and two alignments,
// against FFmpeg's layout of the same memory with our alignment rule applied.
TEST_P(PixelFormatRow, PlaneLayoutMatchesFfmpeg) {
  const Row& r = GetParam();
  // The row without an FFmpeg name borrows GRAY8 for its first plane; the second is filled in by
  // copying the first one's line size and plane size further down.
  const AVPixelFormat ff = r.ff ? av_get_pix_fmt(r.ff) : AV_PIX_FMT_GRAY8;
  // A format this FFmpeg build doesn't know skips the row instead of failing it.
  if (r.ff && ff == AV_PIX_FMT_NONE) GTEST_SKIP() << r.ff << " unknown to this FFmpeg";
  // RGB24, RAW, I400 and I400A are the bases whose lines are rounded to at least 4 bytes, whatever
  // smaller alignment is asked for.
  const bool raised = r.base == 4 || r.base == 5 || r.base == 23 || r.base == 24;
  // The odd sizes check that halved chroma rounds up: a 5x3 I420 picture has 3x2 chroma planes.
  for (auto [w, h] : std::vector<std::pair<int, int>>{{1, 1}, {5, 3}, {1920, 1080}, {4096, 2160}}) {
    for (uint32_t alignment : {1u, 32u}) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " align " + std::to_string(alignment));
      uint32_t ls[4], rows[4];
      const uint32_t total = zv_pixel_format_plane_layout(r.base, w, h, alignment, ls, rows);
      int ff_ls[4] = {0};
      ASSERT_GE(av_image_fill_linesizes(ff_ls, ff, w), 0);
      const int ff_planes = av_pix_fmt_count_planes(ff);
      // Luma with alpha: two planes laid out like one gray plane each.
      const int planes = r.ff ? ff_planes : 2;
      if (!r.ff) ff_ls[1] = ff_ls[0];
      // Fatal on mismatch, because the loops below index the arrays by this plane count.
      ASSERT_EQ(static_cast<uint32_t>(planes), r.planes);
      // An RGB24 line at width 5 takes 15 bytes: alignment 1 is raised to 4 and gives 16, while
      // alignment 32 stays and gives 32.
      const uint64_t a = raised && alignment < 4 ? 4 : alignment;
      ptrdiff_t aligned[4] = {0};
      for (int i = 0; i < planes; ++i) aligned[i] = align_up(ff_ls[i], a);
      size_t sizes[4] = {0};
      // The lines passed in are already aligned, so the sizes include the padding and can be
      // compared directly with the layout's own.
      ASSERT_GE(av_image_fill_plane_sizes(sizes, ff, h, aligned), 0);
      if (!r.ff) sizes[1] = sizes[0];
      uint64_t sum = 0;
      for (int i = 0; i < planes; ++i) {
        EXPECT_EQ(ls[i], aligned[i]) << "plane " << i;
        // The row count is checked through the product: the line size was compared just above, so
        // a matching plane size also fixes the rows. The multiplication is done in 64 bits.
        EXPECT_EQ(uint64_t{ls[i]} * rows[i], sizes[i]) << "plane " << i;
        sum += sizes[i];
      }
      for (int i = planes; i < 4; ++i) EXPECT_EQ(ls[i], 0u);
      EXPECT_EQ(total, sum);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllBases, PixelFormatRow, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// One call with its expected result. The two vectors may list fewer than four planes, and only the
// listed ones are compared. A total of 0 marks a refused call.
struct LayoutCase {
  const char* name;
  uint32_t base, w, h, alignment;
  std::vector<uint32_t> linesizes, rows;
  uint32_t total;
};

class PlaneLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PlaneLayout, GivesTheDocumentedSizes) {
  const LayoutCase& c = GetParam();
  // The value 99 shows whether the arrays were written: the refused cases expect to find it still
  // there.
  uint32_t ls[4] = {99, 99, 99, 99}, rows[4] = {99, 99, 99, 99};
  EXPECT_EQ(zv_pixel_format_plane_layout(c.base, c.w, c.h, c.alignment, ls, rows), c.total);
  for (size_t i = 0; i < c.linesizes.size(); ++i) EXPECT_EQ(ls[i], c.linesizes[i]) << i;
  for (size_t i = 0; i < c.rows.size(); ++i) EXPECT_EQ(rows[i], c.rows[i]) << i;
}

// For i420_5x5 the total is 25 + 9 + 9 = 43. In the wrapping cases, 65536 * 4 * 16385 is 2^32 +
// 262144, and 0x20000000 * 8 is exactly 2^32, so 32-bit arithmetic would yield 262144 and 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlaneLayout,
    ::testing::Values(
        LayoutCase{"i420_1080p_align32", ZV_PIX_FMT_I420, 1920, 1080, 32, {1920, 960, 960}, {1080, 540, 540}, 3110400},
        LayoutCase{"i420_5x5_align1", ZV_PIX_FMT_I420, 5, 5, 1, {5, 3, 3}, {5, 3, 3}, 43},
        LayoutCase{"rgb24_raises_alignment_to_4", ZV_PIX_FMT_RGB24, 10, 2, 1, {32}, {2}, 64},
        LayoutCase{"yuy2_odd_width", ZV_PIX_FMT_YUY2, 3, 2, 1, {8}, {2}, 16},
        LayoutCase{"nv12_720p_align64", ZV_PIX_FMT_NV12, 1280, 720, 64, {1280, 1280}, {720, 360}, 1382400},
        LayoutCase{"zero_width_writes_nothing", ZV_PIX_FMT_I420, 0, 480, 32, {99, 99, 99}, {99, 99, 99}, 0},
        LayoutCase{"zero_height_writes_nothing", ZV_PIX_FMT_I420, 640, 0, 32, {99}, {99}, 0},
        LayoutCase{"unknown_base_gives_0", 47, 16, 16, 1, {99}, {99}, 0},
        // Sizes whose 32-bit products would wrap to small values are refused.
        LayoutCase{"total_above_4g_gives_0", ZV_PIX_FMT_ARGB, 65536, 16385, 1, {99}, {99}, 0},
        LayoutCase{"line_above_4g_gives_0", ZV_PIX_FMT_AR64, 0x20000000u, 1, 1, {99}, {99}, 0},
        LayoutCase{"total_just_below_4g_is_kept", ZV_PIX_FMT_I400, 65536, 65535, 1, {65536}, {65535}, 65536u * 65535u}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PixelFormat, FieldsRoundTripWithoutTouchingTheOthers) {
  zv_pixel_format f = ZV_PIX_FMT_NV12;
  f = zv_pixel_format_set_color_range(f, 2);
  f = zv_pixel_format_set_color_matrix(f, 9);
  f = zv_pixel_format_set_color_transfer(f, 16);
  f = zv_pixel_format_set_color_primaries(f, 9);
  // The shifts fix the packing: base from bit 0, range from 12, matrix from 14, transfer from 20
  // and primaries from 26.
  EXPECT_EQ(f, 9u | (2u << 12) | (9u << 14) | (16u << 20) | (9u << 26));
  EXPECT_EQ(zv_pixel_format_get_base(f), 9u);
  EXPECT_EQ(zv_pixel_format_get_color_range(f), 2u);
  EXPECT_EQ(zv_pixel_format_get_color_matrix(f), 9u);
  EXPECT_EQ(zv_pixel_format_get_color_transfer(f), 16u);
  EXPECT_EQ(zv_pixel_format_get_color_primaries(f), 9u);
  // The new base has to replace the old bits, not be added to them: 9 | 32 would read back as 41.
  f = zv_pixel_format_set_base(f, ZV_PIX_FMT_P010);
  EXPECT_EQ(zv_pixel_format_get_base(f), 32u);
  EXPECT_EQ(zv_pixel_format_get_color_primaries(f), 9u);
}

TEST(PixelFormat, ValidityBounds) {
  // Each field is tried at its last accepted value and the one after it: base 46 and 47, range 2
  // and 3, matrix 14 and 15, transfer 18 and 19, primaries 12 and 13.
  struct {
    zv_pixel_format f;
    bool valid;
  } cases[] = {
      {46, true},
      {47, false},
      {ZV_PIX_FMT_I420 | (2u << 12) | (14u << 14) | (18u << 20) | (12u << 26), true},
      {ZV_PIX_FMT_I420 | (3u << 12), false},
      {ZV_PIX_FMT_I420 | (15u << 14), false},
      {ZV_PIX_FMT_I420 | (19u << 20), false},
      {ZV_PIX_FMT_I420 | (13u << 26), false},
  };
  for (const auto& c : cases) EXPECT_EQ(zv_pixel_format_is_valid(c.f), c.valid) << std::hex << c.f;
  // An out-of-range base reads as a row without planes, never past the table.
  EXPECT_EQ(zv_pixel_format_plane_count(0xFFF), 0u);
}

TEST(PixelFormat, Normalisation) {
  // Unset range and matrix become 1 and 5 outside RGB, and both are cleared for RGB. Transfer and
  // primaries pass through, and fields already set are not overwritten. I400 gets the defaults
  // although its table row has no YUV flag.
  struct {
    const char* name;
    zv_pixel_format in, out;
  } cases[] = {
      {"yuv_defaults", ZV_PIX_FMT_I420, ZV_PIX_FMT_I420 | (1u << 12) | (5u << 14)},
      {"rgb_loses_range_and_matrix", ZV_PIX_FMT_ARGB | (2u << 12) | (1u << 14) | (13u << 20),
       ZV_PIX_FMT_ARGB | (13u << 20)},
      {"i400_counts_as_yuv_here", ZV_PIX_FMT_I400, ZV_PIX_FMT_I400 | (1u << 12) | (5u << 14)},
      {"set_fields_kept", ZV_PIX_FMT_NV12 | (2u << 12) | (1u << 14) | (1u << 20) | (1u << 26),
       ZV_PIX_FMT_NV12 | (2u << 12) | (1u << 14) | (1u << 20) | (1u << 26)},
  };
  for (const auto& c : cases) EXPECT_EQ(zv_pixel_format_normalize(c.in), c.out) << c.name;
}

}  // namespace
