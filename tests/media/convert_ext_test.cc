// The library's own libyuv extension: range-expansion tables and rows, the full-range RGB
// rows, and every extension conversion over odd sizes, flips and exact-size planes, with
// the vector rows and with the plain rows forced.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <memory>
#include <random>
#include <vector>

#include "media/convert_ext.h"
#include "media/yuvcompat.h"
#include "support/picture.h"

using namespace carvo_test;
namespace x = zv_yuv;

namespace {

// Maps 16..235 onto 0..255, rounding to nearest and clamping outside. For 126, 110 * 255 / 219 is
// 128.08, giving 128; 15 falls below zero and becomes 0.
int expect_luma(int v) {
  const double r = floor((v - 16) * 255.0 / 219.0 + 0.5);
  return r < 0 ? 0 : r > 255 ? 255 : int(r);
}
// Scales from 16, not around 128, with a span of 224. Neutral chroma is an exact tie: 112 * 255 /
// 224 = 127.5, which rounds up to 128 here, while the tests expect 127 from the vector rows.
int expect_chroma(int v) {
  const double r = floor((v - 16) * 255.0 / 224.0 + 0.5);
  return r < 0 ? 0 : r > 255 ? 255 : int(r);
}

bool has_sse2() { return libyuv::TestCpuFlag(libyuv::kCpuHasSSE2) != 0; }
bool has_ssse3() { return libyuv::TestCpuFlag(libyuv::kCpuHasSSSE3) != 0; }

// Each index equals its value, so after a conversion out[v] is simply the result for v.
std::vector<uint8_t> all_values() {
  std::vector<uint8_t> v(256);
  for (int i = 0; i < 256; ++i) v[i] = uint8_t(i);
  return v;
}

// A plane in its own heap block of exactly rows x stride bytes, so ASan sees any byte
// written or read past it.
struct plane {
  int stride, rows;
  std::unique_ptr<uint8_t[]> p;
  // The fill gives untouched bytes a known value, which lets a test prove that nothing was written
  // there.
  plane(int s, int r, uint8_t fill = 0) : stride(s), rows(r), p(new uint8_t[size_t(s) * r]) {
    memset(p.get(), fill, size_t(s) * r);
  }
  // No bounds check: y must be below rows.
  uint8_t* row(int y) { return p.get() + size_t(y) * stride; }
  // Named xx so that it does not hide the namespace alias x.
  uint8_t at(int xx, int y) const { return p[size_t(y) * stride + xx]; }
};

// The same seed always gives the same bytes, so a failing size can be reproduced.
void fill_random(plane& pl, uint32_t seed) {
  std::mt19937 g(seed);
  for (int i = 0; i < pl.stride * pl.rows; ++i) pl.p[i] = uint8_t(g());
}

}  // namespace

TEST(ExpansionTables, EveryValueFollowsTheRoundedFormula) {
  for (int v = 0; v < 256; ++v) {
    EXPECT_EQ(x::kExpandLuma[v], expect_luma(v)) << v;
    EXPECT_EQ(x::kExpandChroma[v], expect_chroma(v)) << v;
  }
  // Literal results, independent of the helpers above, so an error shared by the formula and the
  // tables would still show.
  struct {
    int in, luma, chroma;
  } const cases[] = {{0, 0, 0}, {15, 0, 0}, {16, 0, 0}, {17, 1, 1}, {126, 128, 125},
                     {127, 129, 126}, {128, 130, 128}, {235, 255, 249}, {240, 255, 255},
                     {255, 255, 255}};
  for (const auto& c : cases) {
    EXPECT_EQ(x::kExpandLuma[c.in], c.luma) << c.in;
    EXPECT_EQ(x::kExpandChroma[c.in], c.chroma) << c.in;
  }
}

TEST(ExpansionRows, VectorRowsMatchTheTablesExceptNeutralChroma) {
  // The SSE2 rows are called directly, past any CPU dispatch, so support has to be confirmed
  // first.
  ASSERT_TRUE(has_sse2());
  const std::vector<uint8_t> in = all_values();
  std::vector<uint8_t> y(256), u(256), yc(256), uc(256);
  x::ConvertIToJ_Row_Y_SSE2(in.data(), y.data(), 256);
  x::ConvertIToJ_Row_U_SSE2(in.data(), u.data(), 256);
  x::ConvertIToJ_Row_Y_C(in.data(), yc.data(), 256);
  x::ConvertIToJ_Row_U_C(in.data(), uc.data(), 256);
  for (int v = 0; v < 256; ++v) {
    EXPECT_EQ(y[v], expect_luma(v)) << v;
    EXPECT_EQ(yc[v], expect_luma(v)) << v;
    EXPECT_EQ(uc[v], expect_chroma(v)) << v;
    // Only the 127.5 tie at 128 separates the vector row from the table; every other input must
    // agree.
    EXPECT_EQ(u[v], v == 128 ? 127 : expect_chroma(v)) << v;
  }
}

TEST(ExpansionRows, AnyRowsHandleEveryTailWithoutTouchingPastTheRow) {
  const std::vector<uint8_t> in = all_values();
  // Widths 1 to 67 cover rows shorter than a 16-byte vector, exact multiples of it, and every
  // remainder after several full vectors.
  for (int w = 1; w <= 67; ++w) {
    // Destinations are exactly w bytes, so a tail that stores a whole vector would run outside the
    // heap block.
    plane dy(w, 1), du(w, 1);
    // Starting at value 100 keeps the longest input within the 256-byte array and brings neutral
    // 128 in at i = 28.
    x::ConvertIToJ_Row_Y_Any_SSE2(in.data() + 100, dy.row(0), w);
    x::ConvertIToJ_Row_U_Any_SSE2(in.data() + 100, du.row(0), w);
    for (int i = 0; i < w; ++i) {
      EXPECT_EQ(dy.at(i, 0), expect_luma(100 + i));
      EXPECT_EQ(du.at(i, 0), 100 + i == 128 ? 127 : expect_chroma(100 + i));
    }
  }
}

TEST(ExpansionPlanes, PlaneFunctionsUseTheRowThatRuns) {
  plane src(40, 3);
  // Values run from 110 to 149 in every row, so column 18 holds 128 and shows which chroma row
  // ran.
  for (int y = 0; y < 3; ++y)
    for (int i = 0; i < 40; ++i) src.row(y)[i] = uint8_t(110 + i);
  for (bool plain : {false, true}) {
    // The guard lives for one loop pass, so plain rows are forced for that pass alone; a null
    // pointer leaves the vector rows in use.
    std::unique_ptr<PlainRows> guard(plain ? new PlainRows : nullptr);
    plane dy(40, 3), du(40, 3);
    x::ScalePlane_Y(src.row(0), 40, dy.row(0), 40, 37, 3);  // coalesced: strides equal only to 40
    x::ScalePlane_U(src.row(0), 40, du.row(0), 40, 40, 3);
    for (int y = 0; y < 3; ++y)
      for (int i = 0; i < 40; ++i) {
        const int v = 110 + i;
        // Columns 37 to 39 must keep the fill of 0. Treating the three rows as one continuous run
        // would overwrite them.
        if (i < 37) EXPECT_EQ(dy.at(i, y), expect_luma(v));
        else EXPECT_EQ(dy.at(i, y), 0) << "past the width";
        EXPECT_EQ(du.at(i, y), (v == 128 && !plain) ? 127 : expect_chroma(v)) << plain;
      }
    // Non-positive sizes leave the chroma destination alone.
    plane untouched(40, 1, 7);
    // A negative height does not flip the image in this function, unlike in the conversions tested
    // below; it writes nothing.
    x::ScalePlane_U(src.row(0), 40, untouched.row(0), 40, 40, -1);
    x::ScalePlane_U(src.row(0), 40, untouched.row(0), 40, 0, 1);
    EXPECT_EQ(untouched.at(0, 0), 7);
  }
}

TEST(FullRangeUVRow, ScalarAndVectorRowsOnKnownColours) {
  // B, G, R, A.
  const uint8_t white[4] = {255, 255, 255, 255}, red[4] = {0, 0, 255, 255};
  uint8_t u, v;
  // White is neutral, so both chroma values are 128, the integer part of 32896 / 256 = 128.5.
  x::ARGBToUVJ444Row_C(white, &u, &v, 1);
  EXPECT_EQ(u, 128);
  EXPECT_EQ(v, 128);
  x::ARGBToUVJ444Row_C(red, &u, &v, 1);
  EXPECT_EQ(v, 255);
  // -10965 + 32896 = 21931, and shifting right by 8 gives 85.
  EXPECT_EQ(u, (-43 * 255 + 32896) >> 8);
  ASSERT_TRUE(has_ssse3());
  // One-byte outputs check that the Any row stores a single pixel, though the vector row behind it
  // handles blocks.
  uint8_t vu[1], vv[1];
  x::ARGBToUVJ444Row_Any_SSSE3(red, vu, vv, 1);
  EXPECT_EQ(vv[0], 254) << "the vector row truncates";
  x::ARGBToUVJ444Row_Any_SSSE3(white, vu, vv, 1);
  EXPECT_EQ(vu[0], 128);
  EXPECT_EQ(vv[0], 128);
}

TEST(FullRangeUVRow, VectorRowIsTheScalarRowOrOneBelow) {
  std::mt19937 g(7);
  // The widths sit on and around multiples of 16, so both the full blocks and the leftover pixels
  // are compared.
  for (int w : {1, 15, 16, 17, 33, 64, 67}) {
    plane argb(w * 4, 1);
    fill_random(argb, uint32_t(w));
    plane cu(w, 1), cv(w, 1), su(w, 1), sv(w, 1);
    x::ARGBToUVJ444Row_C(argb.row(0), cu.row(0), cv.row(0), w);
    x::ARGBToUVJ444Row_Any_SSSE3(argb.row(0), su.row(0), sv.row(0), w);
    for (int i = 0; i < w; ++i) {
      // The difference goes one way only: the vector result may be one lower than the scalar one,
      // never higher.
      EXPECT_TRUE(su.at(i, 0) == cu.at(i, 0) || su.at(i, 0) + 1 == cu.at(i, 0)) << w << ":" << i;
      EXPECT_TRUE(sv.at(i, 0) == cv.at(i, 0) || sv.at(i, 0) + 1 == cv.at(i, 0)) << w << ":" << i;
    }
  }
}

// ---- conversions ----

TEST(RangeConversions, I420ToJ420OddSizeExpandsThreeByTwoChroma) {
  for (bool plain : {false, true}) {
    std::unique_ptr<PlainRows> guard(plain ? new PlainRows : nullptr);
    // Chroma sizes round up: width 5 gives (5 + 1) / 2 = 3 and height 3 gives 2. Rounding down
    // would lose the last column and row.
    plane sy(5, 3), su(3, 2), sv(3, 2);
    fill_random(sy, 1);
    fill_random(su, 2);
    fill_random(sv, 3);
    // Random data might not contain 128, so it is planted to be sure the differing case is
    // exercised.
    su.row(0)[0] = 128;
    plane dy(5, 3), du(3, 2), dv(3, 2);
    ASSERT_EQ(x::I420ToJ420(sy.row(0), 5, su.row(0), 3, sv.row(0), 3, dy.row(0), 5, du.row(0), 3,
                            dv.row(0), 3, 5, 3),
              0);
    auto chroma = [plain](int v) { return (v == 128 && !plain) ? 127 : expect_chroma(v); };
    for (int y = 0; y < 3; ++y)
      for (int i = 0; i < 5; ++i) EXPECT_EQ(dy.at(i, y), expect_luma(sy.at(i, y)));
    for (int y = 0; y < 2; ++y)
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(du.at(i, y), chroma(su.at(i, y)));
        EXPECT_EQ(dv.at(i, y), chroma(sv.at(i, y)));
      }
  }
}

TEST(RangeConversions, NV12ToJNV12ExpandsSixBytesPerChromaRowForWidthFive) {
  // Width 5 needs three UV pairs, hence 6 bytes per chroma row, one more than the luma row.
  plane sy(5, 3), suv(6, 2), dy(5, 3), duv(6, 2);
  fill_random(sy, 4);
  fill_random(suv, 5);
  ASSERT_EQ(x::NV12ToJNV12(sy.row(0), 5, suv.row(0), 6, dy.row(0), 5, duv.row(0), 6, 5, 3), 0);
  for (int y = 0; y < 2; ++y)
    for (int i = 0; i < 6; ++i) {
      const int v = suv.at(i, y);
      // No plain-rows guard is held here, so the vector result of 127 is expected for 128 in both
      // U and V bytes.
      EXPECT_EQ(duv.at(i, y), v == 128 ? 127 : expect_chroma(v));
    }
}

TEST(RangeConversions, NV12ToJ420SplitsAndExpands) {
  plane sy(7, 5), suv(8, 3), dy(7, 5), du(4, 3), dv(4, 3);
  fill_random(sy, 6);
  fill_random(suv, 7);
  ASSERT_EQ(x::NV12ToJ420(sy.row(0), 7, suv.row(0), 8, dy.row(0), 7, du.row(0), 4, dv.row(0), 4,
                          7, 5),
            0);
  // Holds until the end of the test, so the conversion above used the vector rows and the one
  // below uses the plain rows.
  PlainRows plain;
  plane pu(4, 3), pv(4, 3);
  // A null luma destination is valid here: the call still returns 0 and converts the chroma alone.
  ASSERT_EQ(x::NV12ToJ420(sy.row(0), 7, suv.row(0), 8, nullptr, 0, pu.row(0), 4, pv.row(0), 4, 7,
                          5),
            0);
  for (int y = 0; y < 3; ++y)
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(pu.at(i, y), expect_chroma(suv.at(2 * i, y)));
      EXPECT_EQ(pv.at(i, y), expect_chroma(suv.at(2 * i + 1, y)));
      // The vector and plain results may differ by 1, as they do for an input of 128.
      EXPECT_LE(abs(du.at(i, y) - pu.at(i, y)), 1);
    }
  // Row 4 is the unpaired last row of an odd height, which a loop over row pairs could miss.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(dy.at(i, 4), expect_luma(sy.at(i, 4)));
}

TEST(RangeConversions, NegativeHeightWritesTheBottomRowFirst) {
  plane sy(4, 2), su(2, 1), sv(2, 1), dy(4, 2), du(2, 1), dv(2, 1);
  // The two rows sit at the ends of the limited range, so they expand to 0 and 255 and their order
  // can be read from the output.
  memset(sy.row(0), 16, 4);
  memset(sy.row(1), 235, 4);
  ASSERT_EQ(x::I420ToJ420(sy.row(0), 4, su.row(0), 2, sv.row(0), 2, dy.row(0), 4, du.row(0), 2,
                          dv.row(0), 2, 4, -2),
            0);
  EXPECT_EQ(dy.at(0, 0), 255);
  EXPECT_EQ(dy.at(0, 1), 0);
}

TEST(RangeConversions, BadArgumentsReturnMinusOneAndWriteNothing) {
  // Destinations start at 9, so the checks at the end can tell an early return from a partial
  // write.
  plane sy(4, 2), su(2, 1), sv(2, 1), dy(4, 2, 9), du(2, 1, 9), dv(2, 1, 9);
  EXPECT_EQ(x::I420ToJ420(sy.row(0), 4, su.row(0), 2, sv.row(0), 2, dy.row(0), 4, du.row(0), 2,
                          dv.row(0), 2, 0, 2),
            -1);
  EXPECT_EQ(x::I420ToJ420(sy.row(0), 4, su.row(0), 2, sv.row(0), 2, dy.row(0), 4, du.row(0), 2,
                          dv.row(0), 2, 4, 0),
            -1);
  EXPECT_EQ(x::I420ToJ420(sy.row(0), 4, nullptr, 2, sv.row(0), 2, dy.row(0), 4, du.row(0), 2,
                          dv.row(0), 2, 4, 2),
            -1);
  // Several calls from here on pass strides larger than these small planes really have. That works
  // only because the arguments must be rejected before any pixel is touched.
  EXPECT_EQ(x::NV12ToJNV12(sy.row(0), 4, su.row(0), 4, nullptr, 4, du.row(0), 4, 4, 2), -1);
  EXPECT_EQ(x::ARGBToJ444(nullptr, 16, dy.row(0), 4, du.row(0), 4, dv.row(0), 4, 4, 2), -1);
  EXPECT_EQ(x::ARGBToJNV12(sy.row(0), 16, dy.row(0), 4, du.row(0), 4, -3, 2), -1);
  EXPECT_EQ(x::RGB24ToNV12(sy.row(0), 12, dy.row(0), 4, nullptr, 4, 4, 2), -1);
  EXPECT_EQ(x::NV24ToI444(sy.row(0), 4, nullptr, 8, dy.row(0), 4, du.row(0), 4, dv.row(0), 4, 4, 2),
            -1);
  EXPECT_EQ(x::NV24ToNV12(sy.row(0), 4, su.row(0), 8, dy.row(0), 4, nullptr, 4, 4, 2), -1);
  EXPECT_EQ(dy.at(0, 0), 9);
  EXPECT_EQ(du.at(0, 0), 9);
  EXPECT_EQ(dv.at(0, 0), 9);
}

// ---- RGB extensions over widths 1-67 and heights 1, 2, 3 and -2 ----

class RgbExtension : public ::testing::TestWithParam<bool> {};

TEST_P(RgbExtension, ARGBToJ444MatchesTheFullRangeRowsAtEverySize) {
  // The test parameter is true for plain rows, and the guard keeps them forced through every size.
  std::unique_ptr<PlainRows> guard(GetParam() ? new PlainRows : nullptr);
  for (int h : {1, 2, 3, -2}) {
    const int rows = abs(h);
    for (int w = 1; w <= 67; ++w) {
      plane argb(w * 4, rows), y(w, rows), u(w, rows), v(w, rows);
      fill_random(argb, uint32_t(w * 10 + rows));
      ASSERT_EQ(x::ARGBToJ444(argb.row(0), w * 4, y.row(0), w, u.row(0), w, v.row(0), w, w, h), 0);
      plane ry(w, rows);
      // libyuv's own full-range grey conversion supplies the expected luma, given the same signed
      // height so that it flips too.
      ASSERT_EQ(libyuv::ARGBToJ400(argb.row(0), w * 4, ry.row(0), w, w, h), 0);
      for (int r = 0; r < rows; ++r) {
        // Maps an output row to its source row: with h = -2, output row 0 comes from source row 1.
        const int sr = h < 0 ? rows - 1 - r : r;
        std::vector<uint8_t> cu(w), cv(w);
        x::ARGBToUVJ444Row_C(argb.row(sr), cu.data(), cv.data(), w);
        for (int i = 0; i < w; ++i) {
          ASSERT_EQ(y.at(i, r), ry.at(i, r)) << w << "x" << h;
          // The subtraction is done in int, so a result above the scalar one turns negative and
          // fails the next check. Plain rows must match exactly.
          ASSERT_LE(cu[i] - u.at(i, r), GetParam() ? 0 : 1);
          ASSERT_GE(cu[i] - u.at(i, r), 0);
          ASSERT_LE(cv[i] - v.at(i, r), GetParam() ? 0 : 1);
          ASSERT_GE(cv[i] - v.at(i, r), 0);
        }
      }
    }
  }
}

// libyuv's own J420 and I420 conversions run the same 2 x 2 rows, so the interleaved chroma
// must equal their U and V planes exactly.
TEST_P(RgbExtension, NV12ConversionsEqualLibyuvPlanarOnesInterleaved) {
  std::unique_ptr<PlainRows> guard(GetParam() ? new PlainRows : nullptr);
  for (int h : {1, 2, 3, -2}) {
    // A negative height uses its magnitude for buffer sizes; 3 rows need (3 + 1) / 2 = 2 chroma
    // rows.
    const int rows = abs(h), crows = (rows + 1) / 2;
    for (int w = 1; w <= 67; ++w) {
      const int cw = (w + 1) / 2;
      plane argb(w * 4, rows), rgb(w * 3, rows);
      fill_random(argb, uint32_t(w * 7 + rows));
      fill_random(rgb, uint32_t(w * 5 + rows));
      plane y(w, rows), uv(cw * 2, crows), ry(w, rows), ru(cw, crows), rv(cw, crows);
      ASSERT_EQ(x::ARGBToJNV12(argb.row(0), w * 4, y.row(0), w, uv.row(0), cw * 2, w, h), 0);
      ASSERT_EQ(libyuv::ARGBToJ420(argb.row(0), w * 4, ry.row(0), w, ru.row(0), cw, rv.row(0), cw,
                                   w, h),
                0);
      for (int r = 0; r < rows; ++r)
        for (int i = 0; i < w; ++i) ASSERT_EQ(y.at(i, r), ry.at(i, r)) << w << "x" << h;
      for (int r = 0; r < crows; ++r)
        for (int i = 0; i < cw; ++i) {
          // In NV12, even bytes hold U and odd bytes hold V, so pair i is compared with element i
          // of each planar result.
          ASSERT_EQ(uv.at(2 * i, r), ru.at(i, r)) << w << "x" << h;
          ASSERT_EQ(uv.at(2 * i + 1, r), rv.at(i, r)) << w << "x" << h;
        }
      // RGB24: expanded to ARGB first, then the limited-range rows.
      plane expanded(w * 4, rows);
      // The flip for a negative h happens in this expansion. The reference conversion below
      // therefore takes rows, not h, or the image would be flipped twice.
      ASSERT_EQ(libyuv::RGB24ToARGB(rgb.row(0), w * 3, expanded.row(0), w * 4, w, h), 0);
      ASSERT_EQ(x::RGB24ToNV12(rgb.row(0), w * 3, y.row(0), w, uv.row(0), cw * 2, w, h), 0);
      ASSERT_EQ(libyuv::ARGBToI420(expanded.row(0), w * 4, ry.row(0), w, ru.row(0), cw, rv.row(0),
                                   cw, w, rows),
                0);
      for (int r = 0; r < rows; ++r)
        for (int i = 0; i < w; ++i) ASSERT_EQ(y.at(i, r), ry.at(i, r)) << "rgb24 " << w << "x" << h;
      for (int r = 0; r < crows; ++r)
        for (int i = 0; i < cw; ++i) {
          ASSERT_EQ(uv.at(2 * i, r), ru.at(i, r)) << "rgb24 " << w << "x" << h;
          ASSERT_EQ(uv.at(2 * i + 1, r), rv.at(i, r)) << "rgb24 " << w << "x" << h;
        }
    }
  }
}

// Runs each test twice and names the runs by row type, so a failure shows which one broke.
INSTANTIATE_TEST_SUITE_P(Rows, RgbExtension, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PlainRows" : "VectorRows"; });

TEST(NV24Conversions, SplitAndDownscaleTheFullSizeChroma) {
  for (int h : {3, -3}) {
    plane sy(5, 3), suv(10, 3);
    fill_random(sy, 11);
    for (int r = 0; r < 3; ++r)
      for (int i = 0; i < 5; ++i) {
        // U rises and V falls with the row number, so any value reveals both its channel and its
        // source row, and a swap or a missed flip is visible.
        suv.row(r)[2 * i] = uint8_t(40 + r);
        suv.row(r)[2 * i + 1] = uint8_t(200 - r);
      }
    plane y(5, 3), u(5, 3), v(5, 3);
    ASSERT_EQ(x::NV24ToI444(sy.row(0), 5, suv.row(0), 10, y.row(0), 5, u.row(0), 5, v.row(0), 5, 5,
                            h),
              0);
    for (int r = 0; r < 3; ++r) {
      const int sr = h < 0 ? 2 - r : r;
      for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(y.at(i, r), sy.at(i, sr));
        EXPECT_EQ(u.at(i, r), 40 + sr);
        EXPECT_EQ(v.at(i, r), 200 - sr);
      }
    }
    // The 5 x 3 full-size chroma shrinks to 3 x 2 pairs, which is two rows of 6 bytes.
    plane ny(5, 3), nuv(6, 2);
    ASSERT_EQ(x::NV24ToNV12(sy.row(0), 5, suv.row(0), 10, ny.row(0), 5, nuv.row(0), 6, 5, h), 0);
    for (int r = 0; r < 3; ++r)
      for (int i = 0; i < 5; ++i) EXPECT_EQ(ny.at(i, r), sy.at(i, h < 0 ? 2 - r : r));
    // The chroma is libyuv's bilinear UV scale of the same plane, read bottom-up for h < 0.
    plane ruv(6, 2);
    ASSERT_EQ(libyuv::UVScale(suv.row(0), 10, 5, h, ruv.row(0), 6, 3, 2, libyuv::kFilterBilinear),
              0);
    // Compares both 6-byte rows in full, so the result must be bit-exact with libyuv's scaler.
    EXPECT_EQ(memcmp(nuv.row(0), ruv.row(0), 12), 0);
    // Source U grows downwards, so output row 0 is the smaller one unless the image is flipped,
    // when the order reverses. This checks direction without relying on the scaler call above.
    EXPECT_LT(nuv.at(0, h < 0 ? 1 : 0), nuv.at(0, h < 0 ? 0 : 1));
  }
}
