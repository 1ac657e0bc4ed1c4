/*
 * Checks hex encoding and decoding in their heap, zv_string and caller-buffer forms, then the
 * rectangle, size and point helpers. The tables pair inputs with expected results, and the loops
 * run a case through related functions so that these cannot drift apart. Buffers are filled with
 * '#' beforehand, which makes every byte a function touched, or left alone, visible.
 */
#include "base/zv_hex.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "base/zv_alloc.h"
#include "support/counting_allocator.h"

namespace {

TEST(Hex, EncodeTable) {
  struct Case { std::string in; int32_t n; const char* want; };
  // The first input is built with an explicit length, as its leading zero byte would otherwise end
  // it. A count of 0 or less still gives an allocated empty string, which has to be freed.
  const Case cases[] = {{std::string("\x00\xab\x7f", 3), 3, "00AB7F"},
                        {"\xff\x10", 2, "FF10"},
                        {"abc", 0, ""},
                        {"abc", -4, ""}};
  for (const auto& c : cases) {
    char* t = zv_hex_encode(c.in.data(), c.n);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, c.want);
    zv_free(t);
    zv_string* s = zv_hex_encode_string(c.in.data(), c.n);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s->data, s->length), c.want);
    zv_string_free(s);
  }
}

TEST(Hex, DecodeTable) {
  struct Case { const char* in; std::string want; };
  // A character that is no hex digit does not stop the decoding. For "g0" the sum is 0x670, and
  // its low 8 bits are 0x70.
  const Case cases[] = {
      {"00ab7F", std::string("\x00\xab\x7f", 3)},
      {"abc", "\xab"},  // a trailing odd character is ignored
      {"", ""},
      {"0g", "g"},      // 'g' counts as its code 0x67: (0 << 4 | 0x67)
      {"g0", "\x70"},   // (0x67 << 4 | 0) kept to 8 bits
  };
  for (const auto& c : cases) {
    int32_t n = static_cast<int32_t>(strlen(c.in));
    uint8_t* b = zv_hex_decode(c.in, n);
    ASSERT_NE(b, nullptr);
    // zv_hex_decode returns no length, so the caller works it out as n / 2: three characters give
    // one byte.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), static_cast<size_t>(n / 2)), c.want) << c.in;
    zv_free(b);
    zv_string* s = zv_hex_decode_string(c.in, n);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s->data, s->length), c.want) << c.in;
    zv_string_free(s);
  }
}

TEST(Hex, BufferFormsWriteAllOrNothing) {
  struct Case { int32_t size; int32_t reported; const char* buffer; };
  const uint8_t bytes[3] = {0x01, 0xAB, 0xFF};
  // Three bytes need six characters. With room for five, nothing is written and 0 is reported.
  const Case enc[] = {{5, 0, "########"}, {6, 6, "01ABFF##"}};
  for (const auto& c : enc) {
    char buf[8];
    memset(buf, '#', sizeof buf);
    // Starts at -1, so a length of 0 on failure is seen to have been written.
    int32_t len = -1;
    EXPECT_EQ(zv_hex_encode_buf(bytes, 3, buf, c.size, &len), c.reported);
    EXPECT_EQ(len, c.reported);
    EXPECT_EQ(std::string(buf, 8), c.buffer) << c.size;
  }
  char buf[8];
  memset(buf, '#', sizeof buf);
  // The length pointer may be null; the return value carries the same number.
  EXPECT_EQ(zv_hex_encode_buf(bytes, 3, buf, 7, nullptr), 6);
  EXPECT_EQ(std::string(buf, 8), std::string("01ABFF\0#", 8));  // NUL only with room

  struct DCase { const char* text; int32_t size; int32_t reported; std::string buffer; };
  // Five characters are refused here, whereas zv_hex_decode drops the odd one.
  const DCase dec[] = {{"0a0b0c", 2, 0, "####"},
                       {"0a0b0c", 3, 3, "\x0a\x0b\x0c#"},
                       {"0a0b0c", 4, 3, std::string("\x0a\x0b\x0c\0", 4)},
                       {"0a0b0", 4, 0, "####"}};
  for (const auto& c : dec) {
    uint8_t out[4];
    memset(out, '#', sizeof out);
    int32_t len = -1;
    EXPECT_EQ(zv_hex_decode_buf(c.text, static_cast<int32_t>(strlen(c.text)), out, c.size, &len), c.reported);
    EXPECT_EQ(len, c.reported);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), c.buffer) << c.text << " into " << c.size;
  }
}

zv_rect R(int32_t l, int32_t t, int32_t r, int32_t b) { return zv_rect{l, t, r, b}; }

TEST(Geometry, IntersectionAndUnionTable) {
  struct Case { zv_rect a, b, inter, uni; };
  // Rectangles that merely touch at x = 10 do not overlap. An empty input is ignored by the union,
  // which then returns the other rectangle, and two empty inputs give all zeros.
  const Case cases[] = {
      {R(0, 0, 10, 10), R(10, 0, 20, 10), R(0, 0, 0, 0), R(0, 0, 20, 10)},
      {R(0, 0, 10, 10), R(5, 5, 20, 20), R(5, 5, 10, 10), R(0, 0, 20, 20)},
      {R(0, 0, 0, 10), R(2, 2, 4, 4), R(0, 0, 0, 0), R(2, 2, 4, 4)},   // zero width counts as empty
      {R(2, 2, 4, 4), R(0, 0, 10, 0), R(0, 0, 0, 0), R(2, 2, 4, 4)},
      {R(0, 0, 0, 10), R(0, 0, 10, 0), R(0, 0, 0, 0), R(0, 0, 0, 0)},
      {R(5, 5, 1, 1), R(6, 6, 2, 2), R(0, 0, 0, 0), R(0, 0, 0, 0)},     // inverted: not proper
  };
  for (const auto& c : cases) {
    zv_rect out;
    // The function returns its output pointer, so the call can be nested in the comparison.
    EXPECT_TRUE(zv_rect_equal(zv_rect_intersect(&out, &c.a, &c.b), &c.inter));
    EXPECT_TRUE(zv_rect_equal(zv_rect_union(&out, &c.a, &c.b), &c.uni))
        << out.left << "," << out.top << "," << out.right << "," << out.bottom;
  }
  zv_rect a = R(0, 0, 10, 10), b = R(5, 5, 20, 20);
  zv_rect_intersect(&a, &a, &b);  // output may be an input
  EXPECT_TRUE(zv_rect_equal(&a, &b) == false && a.left == 5 && a.right == 10);
}

TEST(Geometry, PredicatesAndMoves) {
  zv_rect flat = R(0, 0, 0, 10);
  // is_empty wants both width and height to be 0, while the intersection above treats a single
  // zero side as empty already.
  EXPECT_FALSE(zv_rect_is_empty(&flat));  // only its width is 0
  zv_rect point = R(3, 4, 3, 4);
  EXPECT_TRUE(zv_rect_is_empty(&point));
  zv_rect zero = R(0, 0, 0, 0), inv = R(5, 0, 1, 3);
  EXPECT_TRUE(zv_rect_is_zero(&zero));
  EXPECT_FALSE(zv_rect_is_zero(&point));
  EXPECT_TRUE(zv_rect_is_valid(&flat));
  EXPECT_FALSE(zv_rect_is_valid(&inv));

  zv_rect r = R(10, 20, 30, 60);
  EXPECT_EQ(zv_rect_width(&r), 20);
  EXPECT_EQ(zv_rect_height(&r), 40);
  EXPECT_EQ(zv_rect_size(&r), zv_size_make(20, 40));
  // The corner moves by -10 and -20, and the vertical distance is what comes back. The other
  // two-axis moves below also return the vertical part; move_x returns the horizontal one.
  EXPECT_EQ(zv_rect_move_to_xy(&r, 0, 0), -20);
  // The cast binds the temporary to a const reference so that its address can be taken. It lives
  // until the end of the statement, which is long enough for the call.
  EXPECT_TRUE(zv_rect_equal(&r, &(const zv_rect&)R(0, 0, 20, 40)));
  EXPECT_EQ(zv_rect_move_to(&r, zv_point_make(5, 7)), 7);
  EXPECT_TRUE(zv_rect_equal(&r, &(const zv_rect&)R(5, 7, 25, 47)));
  EXPECT_EQ(zv_rect_move_x(&r, 1), -4);
  EXPECT_EQ(zv_rect_move_y(&r, 10), 3);
  EXPECT_TRUE(zv_rect_equal(&r, &(const zv_rect&)R(1, 10, 21, 50)));
  EXPECT_EQ(zv_rect_offset(&r, 2, -3), &r);
  EXPECT_TRUE(zv_rect_equal(&r, &(const zv_rect&)R(3, 7, 23, 47)));
  EXPECT_EQ(zv_rect_offset_point(&r, zv_point_make(-3, 3)), 3);
  EXPECT_TRUE(zv_rect_equal(&r, &(const zv_rect&)R(0, 10, 20, 50)));
  zv_rect s;
  EXPECT_EQ(zv_rect_set(&s, 1, 2, 3, 4), &s);
  EXPECT_TRUE(zv_rect_equal(&s, &(const zv_rect&)R(1, 2, 3, 4)));
}

TEST(Geometry, PackedSizesAndPoints) {
  zv_size sz = zv_size_make(1920, 1080);
  EXPECT_EQ(sz & 0xFFFFFFFFu, 1920u);  // width low, height high
  EXPECT_EQ(sz >> 32, 1080u);
  EXPECT_EQ(zv_size_area(sz), 1920 * 1080);
  // A width of -1 fills the low half with ones. Without masking, its sign bits would spill into
  // the high half and spoil the height of 2.
  EXPECT_EQ(zv_size_make(-1, 2) & 0xFFFFFFFFu, 0xFFFFFFFFu);  // halves do not bleed
  EXPECT_EQ(zv_size_make(-1, 2) >> 32, 2u);
  EXPECT_TRUE(zv_size_equal(sz, zv_size_make(1920, 1080)));
  EXPECT_FALSE(zv_size_equal(sz, zv_size_make(1080, 1920)));
  EXPECT_TRUE(zv_size_is_zero(zv_size_make(0, 0)));
  EXPECT_FALSE(zv_size_is_zero(zv_size_make(0, 1)));
  EXPECT_TRUE(zv_point_equal(zv_point_make(3, -4), zv_point_make(3, -4)));
  EXPECT_TRUE(zv_point_is_zero(zv_point_make(0, 0)));
  EXPECT_EQ(zv_size_area(zv_size_make(65536, 65536)), 0);  // 32-bit product
}

TEST(Hex, EverythingIsFreed) {
  carvo_test::CountingAllocator counter;
  const uint8_t b[4] = {1, 2, 3, 4};
  zv_free(zv_hex_encode(b, 4));
  zv_string_free(zv_hex_encode_string(b, 4));
  zv_free(zv_hex_decode("0102", 4));
  zv_string_free(zv_hex_decode_string("0102", 4));
  EXPECT_EQ(counter.live(), 0);
  // Proves that the counter saw allocations at all; otherwise a live count of 0 would mean
  // nothing.
  EXPECT_GT(counter.total(), 0);
}

}  // namespace
