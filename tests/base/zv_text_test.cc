/*
 * Checks conversion between UTF-8, UTF-16 and the system code page, along with error texts and
 * UTF-8 validation. Two helpers wrap the allocating converters: each passes an explicit length,
 * copies the result into a standard string and frees the original, so the tables compare plain
 * values. Malformed input is expected to come out with U+FFFD in its place, while empty or missing
 * input yields null. The fixture records log output for the length of a test, which lets a case
 * tell a logged failure from a silent replacement.
 */
#include "base/zv_text.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/zv_alloc.h"
#include "base/zv_log.h"
#include "support/base_log_capture.h"
#include "support/counting_allocator.h"

namespace {

class TextTest : public ::testing::Test {
 protected:
  std::vector<std::string> logged() const { return log_.lines(); }

 private:
  carvo_test::BaseLogCapture log_;
};

std::u16string to16(const std::string& in) {
  // Starts at a count that no successful conversion gives, so a converter that leaves it unset
  // cannot pass for one that reported zero units.
  int32_t units = -1;
  char16_t* w = zv_utf8_to_utf16(in.data(), static_cast<int32_t>(in.size()), &units);
  if (!w) return u"<null>";
  EXPECT_EQ(w[units], 0);  // terminated
  std::u16string out(w, static_cast<size_t>(units));
  zv_free(w);
  return out;
}

// The marker text keeps a null result apart from a converted string. The bytes are copied before
// the converter's own string is released.
std::string to8(const std::u16string& in) {
  zv_string* s = zv_utf16_to_utf8(in.data(), static_cast<int32_t>(in.size()));
  if (!s) return "<null>";
  std::string out(s->data, static_cast<size_t>(s->length));
  zv_string_free(s);
  return out;
}

struct Utf8Case { const char* name; std::string in; std::u16string want; };

TEST_F(TextTest, Utf8ToUtf16Table) {
  // The number of replacements follows how far a sequence stays well formed. E2 82 is a good start
  // of a three-byte form, so cutting it there costs one U+FFFD. In E0 80 AF the second byte
  // already rules out the lead, so each of the three bytes is replaced separately.
  const Utf8Case cases[] = {
      {"ascii", "abc", u"abc"},
      {"two-byte", "\xc3\xa9", u"\u00e9"},
      {"three-byte", "\xe2\x82\xac", u"\u20ac"},
      {"four-byte pair", "\xf0\x9f\x8e\xac", u"\U0001F3AC"},
      {"embedded zero", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"stray continuation", "a\x80z", u"a\uFFFDz"},
      {"invalid lead bytes", "\xc0\xc1\xf5\xff", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"overlong three-byte", "\xe0\x80\xaf", u"\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"cut at the end", "ab\xe2\x82", u"ab\uFFFD"},
      {"cut before ascii", "\xe2\x82z", u"\uFFFDz"},
      {"highest", "\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(to16(c.in), c.want) << c.name;
  // Replacing bad bytes counts as success, so none of these cases may leave a log line.
  EXPECT_TRUE(logged().empty());
}

TEST_F(TextTest, Utf16ToUtf8Table) {
  struct Case { const char* name; std::u16string in; std::string want; };
  const Case cases[] = {
      {"ascii", u"abc", "abc"},
      {"bmp", u"\u00e9\u20ac", "\xc3\xa9\xe2\x82\xac"},
      {"pair", u"\U0001F3AC", "\xf0\x9f\x8e\xac"},
      {"lone high", std::u16string(1, char16_t(0xD800)) + u"x", "\xef\xbf\xbdx"},
      {"lone low", std::u16string(1, char16_t(0xDC00)), "\xef\xbf\xbd"},
      {"high at the end", u"a" + std::u16string(1, char16_t(0xDBFF)), "a\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(to8(c.in), c.want) << c.name;
  EXPECT_EQ(to8(u""), "<null>");
}

TEST_F(TextTest, EmptyOrMissingTextFailsAndIsLogged) {
  // A nonzero start shows that the failing call itself resets the count to 0.
  int32_t units = 5;
  EXPECT_EQ(zv_utf8_to_utf16("", 0, &units), nullptr);
  EXPECT_EQ(units, 0);
  EXPECT_EQ(zv_utf8_to_utf16(nullptr, 3, nullptr), nullptr);
  EXPECT_EQ(zv_sys_mb_to_utf16("x", 0, nullptr), nullptr);
  // Taken before the last two calls, so the count of three covers just the conversions to UTF-16
  // above.
  const std::vector<std::string> lines = logged();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) EXPECT_EQ(l.rfind("MultiByteToWideChar fail(", 0), 0u) << l;
  EXPECT_EQ(zv_utf8_to_sys_mb("", 0), nullptr);
  EXPECT_EQ(zv_utf16_to_utf8(nullptr, 3), nullptr);
}

TEST_F(TextTest, SystemCodePageIsUtf8AndGoesThroughUtf16) {
  const std::string good = "caf\xc3\xa9 \xf0\x9f\x8e\xac";
  zv_string* a = zv_utf8_to_sys_mb(good.data(), static_cast<int32_t>(good.size()));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(std::string(a->data, a->length), good);
  zv_string_free(a);
  // FF becomes U+FFFD on the way through UTF-16 and then EF BF BD, so three bytes grow to five.
  zv_string* b = zv_sys_mb_to_utf8("a\xffz", 3);  // invalid input comes out replaced
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::string(b->data, b->length), "a\xef\xbf\xbdz");
  zv_string_free(b);
  int32_t units = 0;
  char16_t* w = zv_sys_mb_to_utf16("\xc3\xa9", 2, &units);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(units, 1);
  zv_string* c = zv_utf16_to_sys_mb(w, units);
  EXPECT_STREQ(c->data, "\xc3\xa9");
  zv_string_free(c);
  zv_free(w);
}

TEST_F(TextTest, BufferConversionWritesAllOrNothing) {
  const std::u16string in = u"a\u00e9\u20ac";  // 1 + 2 + 3 bytes
  char buf[8];
  // The filler makes any stray write visible: a partial result in the refused call, or a
  // terminator after the sixth byte in the accepted one.
  memset(buf, '#', sizeof buf);
  EXPECT_EQ(zv_utf16_to_utf8_buf(in.data(), 3, buf, 5), 0);  // one byte too small
  EXPECT_EQ(std::string(buf, 8), "########");
  EXPECT_EQ(zv_utf16_to_utf8_buf(in.data(), 3, buf, 6), 6);
  EXPECT_EQ(std::string(buf, 8), "a\xc3\xa9\xe2\x82\xac##");  // no terminator
  EXPECT_EQ(zv_utf16_to_utf8_buf(in.data(), 0, buf, 8), 0);
  EXPECT_EQ(zv_utf16_to_utf8_buf(nullptr, 3, buf, 8), 0);
}

TEST_F(TextTest, ErrorMessages) {
  zv_string* m = zv_error_message(ENOENT);
  ASSERT_NE(m, nullptr);
  // The wording belongs to the system, so the test checks that there is text and that its length
  // agrees with the terminator.
  EXPECT_GT(m->length, 0);
  EXPECT_EQ(strlen(m->data), static_cast<size_t>(m->length));
  zv_string_free(m);
  EXPECT_EQ(zv_error_message(987654), nullptr);
}

TEST_F(TextTest, EverythingIsFreed) {
  carvo_test::CountingAllocator counter;
  for (int i = 0; i < 3; i++) {
    // UTF-16 results go back through zv_free, string objects through zv_string_free.
    zv_free(zv_utf8_to_utf16("abc\xc3\xa9", 5, nullptr));
    zv_string_free(zv_utf8_to_sys_mb("abc\xff", 4));
    zv_string_free(zv_error_message(EINVAL));
  }
  EXPECT_EQ(zv_utf8_to_utf16("", 0, nullptr), nullptr);
  EXPECT_EQ(counter.live(), 0);
  // Without this, a zero live count would also pass if the counter had seen no allocations at all.
  EXPECT_GT(counter.total(), 0);
}

TEST(Utf8Check, FirstInvalidPosition) {
  struct Case {
    const char* text;
    int64_t pos;
  };
  // The position is where the faulty sequence starts, not the byte that breaks it. For C3 A9 A9
  // the surplus byte is charged to the lead at 0, and "ok" followed by a cut sequence gives 2.
  // Text without a fault gives -1.
  const Case cases[] = {
      {"", -1},
      {"plain.mp4", -1},
      {"caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x8e\xac.mp4", -1},
      {"a\x80", 1},                 // a continuation byte cannot start
      {"ab\xf8\x80\x80\x80", 2},    // nor can 0xF8
      {"\xc3", 0},                  // cut short
      {"\xc3\xa9\xa9", 0},          // one continuation byte too many
      {"x\xc0\xaf", 1},             // overlong
      {"\xe0\x80\xaf", 0},          // overlong three-byte form
      {"\xf0\x80\x80\xaf", 0},      // overlong four-byte form
      {"ok\xe6\x97", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(zv_utf8_invalid_pos(c.text), c.pos);
    EXPECT_EQ(zv_utf8_is_valid(c.text), c.pos < 0 ? 1 : 0);
  }
}

}  // namespace
