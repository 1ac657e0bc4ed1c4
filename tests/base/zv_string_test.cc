/*
 * Checks zv_string, a string that counts its length and keeps a closing zero in a buffer whose
 * capacity is a power of two. Tests compare it with fixed tables, with std::string as a model, and
 * under allocators that count or fail. Heap strings are mostly held in a Str, which frees them,
 * and are read through text(), which goes by the length. Two rules run through the tests: an edit
 * that is refused or cannot get memory leaves the text as it was, and a view with capacity 0
 * borrows its text, so edits leave it alone.
 */
#include "base/zv_string.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>

#include "base/zv_alloc.h"
#include "support/counting_allocator.h"
#include "support/failing_allocator.h"

namespace {

// A Str owns its record, so s.get() must not be given to calls that consume their argument, such
// as the trims and zv_string_detach; the record would be freed twice.
struct StrDeleter {
  void operator()(zv_string* s) const { zv_string_free(s); }
};
using Str = std::unique_ptr<zv_string, StrDeleter>;

// Goes by the length rather than the first zero, so bytes behind an embedded zero take part in a
// comparison.
std::string text(const zv_string* s) { return std::string(s->data, static_cast<size_t>(s->length)); }

void expect_invariants(const zv_string* s) {
  // The later checks read the buffer, so a null one ends the helper here. ASSERT returns from the
  // enclosing function without a value, so the helper has to be void.
  ASSERT_NE(s->data, nullptr);
  EXPECT_GE(s->capacity, 4);
  EXPECT_LE(s->capacity, ZV_STRING_MAX_CAPACITY);
  // A power of two has a single bit set, so 16 & 15 gives 0 while 12 & 11 gives 8.
  EXPECT_EQ(s->capacity & (s->capacity - 1), 0) << "capacity " << s->capacity;
  // Strictly less, because the closing zero needs a byte too.
  EXPECT_LT(s->length, s->capacity);
  EXPECT_EQ(s->data[s->length], 0);
}

TEST(String, NewGivesEmptyStringsForNullAndEmpty) {
  // The cast gives both entries the type const char*; a bare nullptr would leave the braced list
  // without one common type.
  for (const char* in : {static_cast<const char*>(nullptr), ""}) {
    Str s(zv_string_new(in));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->length, 0);
    EXPECT_EQ(s->capacity, 4);
    EXPECT_EQ(s->data[0], 0);
  }
  Str c(zv_string_new("hello"));
  EXPECT_EQ(text(c.get()), "hello");
  expect_invariants(c.get());
  Str l(zv_string_new_len("ab\0cd", 5));
  EXPECT_EQ(l->length, 5);
  EXPECT_EQ(text(l.get()), std::string("ab\0cd", 5));
  // With no text the length is only a request for room: 10 bytes and a zero lead to capacity 16,
  // while the string stays empty.
  Str room(zv_string_new_len(nullptr, 10));
  EXPECT_EQ(room->length, 0);
  EXPECT_EQ(room->capacity, 16);
  // A length of -1 means that the text is measured up to its closing zero.
  Str neg(zv_string_new_len("xyz", -1));
  EXPECT_EQ(text(neg.get()), "xyz");
}

TEST(String, CapacityIsThePowerOfTwoAboveTheRequestUpToTheCeiling) {
  struct Case { int32_t n; int32_t cap; };
  // The capacity is the smallest power of two strictly above n, and at least 4: 3 still fits in 4
  // with its zero, but 4 needs 8. A cap of 0 in the table stands for a null result, which starts
  // at 0x80000, as the next power would pass the ceiling.
  const Case cases[] = {{-5, 4},        {0, 4},         {2, 4},          {3, 4},
                        {4, 8},         {7, 8},         {8, 16},         {0x3FFFF, 0x40000},
                        {0x40000, 0x80000}, {0x7FFFF, 0x80000}, {0x80000, 0}, {INT32_MAX, 0}};
  for (const auto& c : cases) {
    Str s(zv_string_new_capacity(c.n));
    if (c.cap == 0) {
      EXPECT_EQ(s, nullptr) << c.n;
    } else {
      ASSERT_NE(s, nullptr) << c.n;
      EXPECT_EQ(s->capacity, c.cap) << c.n;
    }
  }
  Str r(zv_string_new(nullptr));
  ASSERT_TRUE(zv_string_reserve(r.get(), 0x40000));  // want 0x40001
  EXPECT_EQ(r->capacity, 0x80000);
}

TEST(String, GrowthStopsAtTheCeilingAndLeavesTheStringAsItWas) {
  std::string big(ZV_STRING_MAX_CAPACITY - 1, 'q');
  Str s(zv_string_new(nullptr));
  zv_string_append_len(s.get(), big.data(), static_cast<int32_t>(big.size()));
  ASSERT_EQ(s->length, ZV_STRING_MAX_CAPACITY - 1);
  EXPECT_EQ(s->capacity, ZV_STRING_MAX_CAPACITY);
  // A refused append still returns the string, so a caller can tell only from the length that
  // nothing was added.
  EXPECT_EQ(zv_string_append_char(s.get(), 'x'), s.get());
  EXPECT_EQ(zv_string_append(s.get(), "yz"), s.get());
  // The size given to reserve is room beyond the present length, so one more byte is too much for
  // a full string, though its buffer is far larger than 1.
  EXPECT_FALSE(zv_string_reserve(s.get(), 1));
  EXPECT_EQ(s->length, ZV_STRING_MAX_CAPACITY - 1);
  EXPECT_EQ(text(s.get()), big);
  expect_invariants(s.get());
}

TEST(String, HugeAndNegativeSizesAreRefusedWithoutTouchingMemory) {
  Str s(zv_string_new("0123456789"));
  char small[4] = {'a', 'b', 'c', 'd'};
  // Each would wrap 32-bit arithmetic to a small size and copy far past `small`.
  EXPECT_FALSE(zv_string_reserve(s.get(), INT32_MAX));
  EXPECT_FALSE(zv_string_reserve(s.get(), -1));
  zv_string_append_len(s.get(), small, INT32_MAX);
  // The text has 10 characters, so even this smaller length passes INT32_MAX once the two are
  // added.
  zv_string_insert_len(s.get(), 3, small, INT32_MAX - 5);
  zv_string_assign(s.get(), small, INT32_MAX);
  zv_string_set_len(s.get(), INT32_MAX);
  // A negative length is refused here; it does not mean "measure the text" as it does for calls
  // that take a source text.
  zv_string_set_len(s.get(), -1);
  zv_string_truncate(s.get(), -5);
  EXPECT_EQ(text(s.get()), "0123456789");
  expect_invariants(s.get());
}

TEST(String, FailedGrowthLeavesTheStringUnchanged) {
  Str s(zv_string_new("abc"));  // capacity 4: any addition must reallocate
  // Installed only after s exists, and destroyed before it, as locals go in reverse order; s is
  // thus created and freed outside the failing period.
  carvo_test::FailingAllocator fail;
  fail.fail_all();
  char* before = s->data;
  EXPECT_EQ(zv_string_append(s.get(), "defgh"), s.get());
  EXPECT_EQ(zv_string_insert_char(s.get(), 1, 'x'), s.get());
  EXPECT_EQ(zv_string_assign(s.get(), "longer text", -1), s.get());
  EXPECT_EQ(zv_string_set_len(s.get(), 9), s.get());
  // Shows that memory was really asked for and denied, so the edits did not return early for some
  // other reason.
  EXPECT_GT(fail.failures(), 0);
  EXPECT_EQ(s->data, before);
  EXPECT_EQ(s->capacity, 4);
  EXPECT_EQ(text(s.get()), "abc");
  // With no earlier string to hand back, the creating calls report the failure as null.
  EXPECT_EQ(zv_string_new("x"), nullptr);
  EXPECT_EQ(zv_string_new_format("%d", 1), nullptr);
}

TEST(String, InsertingTheStringsOwnTextMatchesACopy) {
  struct Case { const char* base; int32_t index; int32_t offset; int32_t n; };
  const Case cases[] = {
      {"abc", -1, 0, 3},     // append itself, forcing a reallocation
      {"abcdef", 3, 0, 6},   // source straddles the insertion point
      {"abcdef", 3, 1, 4},   // straddles, starting inside
      {"abcdef", 2, 3, 3},   // source wholly after the index (moves up)
      {"abcdef", 5, 0, 2},   // source wholly before the index
      {"abcdef", 0, 2, 4},   // prepend a tail
      {"abcdefg", 3, 3, 1},  // source starts at the index
      {"abcdefg", 4, 0, 4},  // source ends at the index
  };
  for (const auto& c : cases) {
    Str s(zv_string_new(c.base));
    std::string base = c.base;
    size_t at = c.index < 0 ? base.size() : static_cast<size_t>(c.index);
    // The expected text is built from a separate copy. For {"abcdef", 3, 0, 6} it is "abc" +
    // "abcdef" + "def", so the second half of the source must be read correctly although the
    // insertion moves it.
    std::string want = base.substr(0, at) + base.substr(c.offset, c.n) + base.substr(at);
    // The source pointer is taken before the call and points into the buffer that the call may
    // move or replace, so the call has to allow for both.
    zv_string_insert_len(s.get(), c.index, s->data + c.offset, c.n);
    EXPECT_EQ(text(s.get()), want) << c.base << " at " << c.index << " from " << c.offset;
    expect_invariants(s.get());
  }
  Str d(zv_string_new("xyz"));
  zv_string_append(d.get(), d->data);
  EXPECT_EQ(text(d.get()), "xyzxyz");
  // The string is "xyzxyz" by now, so offset 4 is its tail "yz", read up to the closing zero.
  zv_string_prepend(d.get(), d->data + 4);
  EXPECT_EQ(text(d.get()), "yzxyzxyz");
}

TEST(String, InsertCharTable) {
  struct Case { int32_t index; const char* want; };
  // Any negative index means the end, and so does an index equal to the length. One past the
  // length, such as 4 for "abc", is ignored and not clamped.
  const Case cases[] = {{-1, "abc!"}, {-7, "abc!"}, {0, "!abc"}, {1, "a!bc"}, {3, "abc!"}, {4, "abc"}, {100, "abc"}};
  for (const auto& c : cases) {
    Str s(zv_string_new("abc"));
    zv_string_insert_char(s.get(), c.index, '!');
    EXPECT_EQ(text(s.get()), c.want) << c.index;
  }
  Str s(zv_string_new("abc"));
  zv_string_insert(s.get(), 9, "zz");
  zv_string_insert_len(s.get(), 1, "12", 0);
  zv_string_insert_len(s.get(), 1, nullptr, 4);
  EXPECT_EQ(text(s.get()), "abc");
  // The measured length stops at the zero, so only "12" goes in. The literal is written in two
  // pieces because "\0" followed directly by 34 would be read as one octal escape.
  zv_string_insert_len(s.get(), 1, "12\0" "34", -1);
  EXPECT_EQ(text(s.get()), "a12bc");
}

// Random edits checked against std::string, including edits that read the own buffer.
TEST(String, RandomEditsMatchAModel) {
  // A fixed seed gives the same edits on each run of a build, so a reported step number can be
  // reached again.
  std::mt19937 rng(12345);
  Str s(zv_string_new(nullptr));
  std::string model;
  for (int step = 0; step < 3000; step++) {
    int op = static_cast<int>(rng() % 6);
    int32_t len = static_cast<int32_t>(model.size());
    // The index stays within the length because std::string::insert throws beyond it, where
    // zv_string would ignore the call.
    int32_t index = static_cast<int32_t>(rng() % (len + 2)) - 1;  // -1 .. len
    size_t at = index < 0 ? model.size() : static_cast<size_t>(index);
    std::string piece(rng() % 9, static_cast<char>('a' + rng() % 26));
    if (op == 0) {
      zv_string_append_len(s.get(), piece.data(), static_cast<int32_t>(piece.size()));
      model += piece;
    } else if (op == 1) {
      zv_string_insert_len(s.get(), index, piece.data(), static_cast<int32_t>(piece.size()));
      model.insert(at, piece);
    } else if (op == 2 && len > 0) {
      // This branch requires len above 0, as the modulo does. With len 5 and off 3, n is 1 or 2,
      // so the piece never runs past the text.
      int32_t off = static_cast<int32_t>(rng() % len);
      int32_t n = static_cast<int32_t>(rng() % (len - off)) + 1;
      zv_string_insert_len(s.get(), index, s->data + off, n);
      // substr returns a copy, so the model does not depend on overlapping memory being handled
      // well.
      model.insert(at, model.substr(off, n));
    } else if (op == 3) {
      int32_t n = static_cast<int32_t>(rng() % (len + 1));
      zv_string_truncate(s.get(), n);
      model.resize(static_cast<size_t>(n));
    } else if (op == 4) {
      zv_string_insert_char(s.get(), index, 'Z');
      model.insert(at, 1, 'Z');
    } else if (len > 4000) {
      // Cuts long text back now and then, since near the capacity ceiling zv_string refuses edits
      // that the model would still make.
      zv_string_truncate(s.get(), 10);
      model.resize(10);
    }
    ASSERT_EQ(text(s.get()), model) << "step " << step << " op " << op;
  }
  expect_invariants(s.get());
}

TEST(String, FormattedTextIsCutToItsWindow) {
  std::string big(5000, 'w');
  Str a(zv_string_new_format("%s", big.c_str()));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->length, 2047);
  EXPECT_EQ(a->capacity, 4096);
  EXPECT_EQ(strlen(a->data), 2047u);
  auto vformat = [](const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The result is kept in a variable so that va_end can run before the function returns.
    zv_string* s = zv_string_new_vformat(fmt, ap);
    va_end(ap);
    return Str(s);
  };
  Str b = vformat("%s", big.c_str());
  EXPECT_EQ(b->length, 4095);
  EXPECT_EQ(strlen(b->data), 4095u);
  Str c(zv_string_new("x"));
  zv_string_append_format(c.get(), "%s", big.c_str());
  // One character was there already and the window admits 4095 more, which makes 4096.
  EXPECT_EQ(c->length, 4096);
  Str d = vformat("%d-%s", 42, "ok");
  EXPECT_EQ(text(d.get()), "42-ok");
  EXPECT_EQ(vformat(nullptr), nullptr);
  // A null format gives null although the string is unchanged, unlike other refused edits, so a
  // caller must not overwrite its only pointer with the result.
  EXPECT_EQ(zv_string_append_format(c.get(), nullptr), nullptr);
  EXPECT_EQ(c->length, 4096);
}

TEST(String, TrimReturnsANewStringAndFreesTheInput) {
  struct Case { const char* in; const char* both; const char* left; const char* right; };
  const Case cases[] = {{"  a b  ", "a b", "a b  ", "  a b"},
                        {"\t\n x \r", "x", "x \r", "\t\n x"},
                        {"   ", "", "", ""},
                        {"", "", "", ""},
                        {"abc", "abc", "abc", "abc"}};
  carvo_test::CountingAllocator counter;
  for (const auto& c : cases) {
    // The input goes in as a raw pointer because trim frees it; the Str holds only the new string.
    Str b(zv_string_trim(zv_string_new(c.in)));
    Str l(zv_string_trim_left(zv_string_new(c.in)));
    Str r(zv_string_trim_right(zv_string_new(c.in)));
    EXPECT_EQ(text(b.get()), c.both) << '"' << c.in << '"';
    EXPECT_EQ(text(l.get()), c.left) << '"' << c.in << '"';
    EXPECT_EQ(text(r.get()), c.right) << '"' << c.in << '"';
    // Each live string counts as two allocations, its record and its buffer. The three results die
    // at the end of the round, so the count does not build up from case to case.
    EXPECT_EQ(counter.live(), 6);  // the three results; the inputs are gone
  }
  // A record without data gives null, and since this one is on the stack it must not be freed
  // either.
  zv_string empty = {};
  EXPECT_EQ(zv_string_trim(&empty), nullptr);
  EXPECT_EQ(zv_string_trim(nullptr), nullptr);
}

TEST(String, NcompareTable) {
  struct Case { const char* s; int32_t slen; const char* text; int32_t n; int want; };
  // At most n bytes are compared, and results are exactly -1, 0 or 1. "ab" against "ab" with n 3
  // gives -1 because the string runs out after two bytes. In the last row the text has ended while
  // the string still has its zero byte to offer, so the string counts as greater.
  const Case cases[] = {
      {"ab", 2, "ab", 3, -1},   // string ends first, even with the text ending there too
      {"ab", 2, "abc", 2, 0},  {"ab", 2, "abc", 3, -1}, {"abc", 3, "ab", 3, 1},
      {"abc", 3, "abd", 3, -1}, {"abd", 3, "abc", 3, 1}, {"abc", 3, "xyz", 0, 0},
      {"\x80", 1, "a", 1, -1},  // bytes compare as signed
      {"a\0b", 3, "a", 2, 1},
  };
  for (const auto& c : cases) {
    Str s(zv_string_new_len(c.s, c.slen));
    EXPECT_EQ(zv_string_ncompare(s.get(), c.text, c.n), c.want) << c.s << " vs " << c.text << " n " << c.n;
  }
  Str s(zv_string_new("ab"));
  // A null on either side gives -1, so that value alone does not prove an ordering.
  EXPECT_EQ(zv_string_ncompare(s.get(), nullptr, 1), -1);
  EXPECT_EQ(zv_string_ncompare(nullptr, "ab", 1), -1);
}

TEST(String, FindTable) {
  struct Case { const char* s; int32_t start; const char* seq; int32_t n; int32_t want; };
  // A match that returns r began at r - n + 1: "abab" searched from 1 gives 3, so the match starts
  // at 2. A start that is negative, or at or past the length, finds nothing. With n 3 the closing
  // zero of "ab" is part of the sequence and does not match 'c'.
  const Case cases[] = {
      {"xabc", 0, "abc", 3, 3},  // index of the last matched byte
      {"aab", 0, "ab", 2, -1},   // the mismatching 'a' is not retried as a first byte
      {"abab", 1, "ab", 2, 3},   {"abab", 0, "ab", 1, 0},  {"abc", 0, "ab", 3, -1},
      {"abc", 3, "c", 1, -1},    {"abc", 9, "c", 1, -1},   {"abc", -1, "a", 1, -1},
      {"zzab", 0, "ab", 2, 3},
  };
  for (const auto& c : cases) {
    Str s(zv_string_new(c.s));
    EXPECT_EQ(zv_string_find(s.get(), c.start, c.seq, c.n), c.want) << c.s << " / " << c.seq;
  }
  Str s(zv_string_new("abc"));
  EXPECT_EQ(zv_string_find(s.get(), 0, nullptr, 1), -1);
}

TEST(String, EqualityAndHashCountTheLengthNotTheFirstZero) {
  Str a(zv_string_new("a"));
  Str a0(zv_string_new_len("a\0", 2));
  EXPECT_FALSE(zv_string_equal(a.get(), a0.get()));
  EXPECT_NE(zv_string_hash(a.get()), zv_string_hash(a0.get()));
  Str a2(zv_string_new("a"));
  EXPECT_TRUE(zv_string_equal(a.get(), a2.get()));
  EXPECT_FALSE(zv_string_equal(a.get(), nullptr));
  struct Case { const char* s; int32_t len; uint32_t hash; };
  // Each step multiplies by 31 and adds the next byte as a signed value: "ab" gives 97 * 31 + 98 =
  // 3105, and 0xff counts as -1, which wraps to 0xFFFFFFFF. A trailing zero byte still multiplies,
  // so "a\0" hashes to 3007 and "a" to 97.
  const Case cases[] = {{"", 0, 0}, {"a", 1, 97}, {"ab", 2, 97 * 31 + 98}, {"\xff", 1, 0xFFFFFFFFu}};
  for (const auto& c : cases) {
    Str s(zv_string_new_len(c.s, c.len));
    EXPECT_EQ(zv_string_hash(s.get()), c.hash) << c.s;
  }
  EXPECT_EQ(zv_string_hash(nullptr), 0u);
  zv_string v;
  zv_string_view(&v, "ab");
  Str ab(zv_string_new("ab"));
  // A view and a heap string with the same text are equal and hash alike, so capacity plays no
  // part in either.
  EXPECT_TRUE(zv_string_equal(&v, ab.get()));
  EXPECT_EQ(zv_string_hash(&v), zv_string_hash(ab.get()));
}

TEST(String, ViewsAreNeverWrittenOrFreedByMutators) {
  char buf[] = "Hello World";
  zv_string v;
  ASSERT_EQ(zv_string_view(&v, buf), &v);
  EXPECT_EQ(v.length, 11);
  EXPECT_EQ(v.capacity, 0);
  const zv_string before = v;
  zv_string_append(&v, "x");
  zv_string_append_char(&v, 'x');
  zv_string_append_format(&v, "%d", 1);
  zv_string_insert(&v, 0, "x");
  zv_string_prepend(&v, "x");
  zv_string_assign(&v, "other", -1);
  zv_string_set_len(&v, 3);
  zv_string_truncate(&v, 2);
  zv_string_clear(&v);
  zv_string_lower(&v);
  zv_string_upper(&v);
  zv_string_replace_char(&v, 'o', '0');
  EXPECT_FALSE(zv_string_reserve(&v, 1));
  // Comparing the whole record catches a change to the pointer, the length or the capacity at
  // once; the check after it covers the borrowed text.
  EXPECT_EQ(memcmp(&v, &before, sizeof v), 0);
  EXPECT_STREQ(buf, "Hello World");
  Str t(zv_string_trim(&v));  // a copy; the view's record is on this stack and must survive
  EXPECT_EQ(text(t.get()), "Hello World");
  EXPECT_EQ(v.data, buf);
  // A heap record holding a view: freeing it drops the record only (ASan would catch more).
  auto* heap = static_cast<zv_string*>(zv_mallocz(sizeof(zv_string)));
  zv_string_view(heap, buf);
  zv_string_free(heap);
  heap = static_cast<zv_string*>(zv_mallocz(sizeof(zv_string)));
  zv_string_view(heap, buf);
  // The borrowed buffer cannot be handed out, as the receiver of a detached buffer is expected to
  // free it. The record itself is consumed, so heap is not freed again.
  EXPECT_EQ(zv_string_detach(heap), nullptr);
  zv_string_reset(&v);
  EXPECT_EQ(v.data, nullptr);
  EXPECT_STREQ(buf, "Hello World");
}

TEST(String, AssignSetLenTruncateClear) {
  Str s(zv_string_new("abcdef"));
  zv_string_assign(s.get(), s->data, 3);  // own buffer start: nothing
  EXPECT_EQ(text(s.get()), "abcdef");
  // Bytes 2 to 4, "cde", move down to the start of the same buffer, so source and target overlap
  // at "c".
  zv_string_assign(s.get(), s->data + 2, 3);  // a piece of its own tail, overlapping
  EXPECT_EQ(text(s.get()), "cde");
  zv_string_assign(s.get(), "a much longer text", -1);
  EXPECT_EQ(text(s.get()), "a much longer text");
  zv_string_assign(s.get(), "xy", 2);
  EXPECT_EQ(text(s.get()), "xy");
  zv_string_assign(s.get(), nullptr, 2);
  EXPECT_EQ(text(s.get()), "xy");
  int32_t cap = s->capacity;
  // Growing past the capacity reallocates. Only the length, the room and the zero that closes the
  // text are checked; the content of the added bytes is left open.
  zv_string_set_len(s.get(), cap + 5);
  EXPECT_EQ(s->length, cap + 5);
  EXPECT_GT(s->capacity, cap + 5);
  EXPECT_EQ(s->data[cap + 5], 0);
  zv_string_set_len(s.get(), 1);
  EXPECT_EQ(text(s.get()), "x");
  // Truncate can only shorten: 5 is beyond the length of 1 and changes nothing, whereas set_len
  // would have grown the string.
  zv_string_truncate(s.get(), 5);
  EXPECT_EQ(text(s.get()), "x");
  zv_string_truncate(s.get(), 0);
  EXPECT_EQ(s->length, 0);
  zv_string_append(s.get(), "zz");
  zv_string_clear(s.get());
  EXPECT_EQ(s->length, 0);
  // Clear zeroes the buffer over its whole capacity, while the truncate to 0 above is held only to
  // the length.
  for (int32_t i = 0; i < s->capacity; i++) EXPECT_EQ(s->data[i], 0);
}

TEST(String, CaseAndReplaceStopAtTheFirstZero) {
  // The zero sits at index 3 of 6, so D and E keep their case although the length covers them.
  Str s(zv_string_new_len("AbC\0DE", 6));
  zv_string_lower(s.get());
  EXPECT_EQ(text(s.get()), std::string("abc\0DE", 6));
  zv_string_upper(s.get());
  EXPECT_EQ(text(s.get()), std::string("ABC\0DE", 6));
  zv_string_replace_char(s.get(), 'B', '-');
  EXPECT_EQ(text(s.get()), std::string("A-C\0DE", 6));
  Str hi(zv_string_new("\xc3\xa9X"));  // bytes above 0x7f pass through
  zv_string_lower(hi.get());
  EXPECT_EQ(text(hi.get()), "\xc3\xa9x");
}

TEST(String, DetachResetJoin) {
  zv_string* s = zv_string_new("keep");
  // Detach frees the record and passes the buffer to the caller, so s is invalid from here on and
  // only data is left to free.
  char* data = zv_string_detach(s);
  EXPECT_STREQ(data, "keep");
  zv_free(data);
  // The record is embedded in another struct, so zv_string_free would try to free memory that was
  // never allocated alone. Reset frees just the buffer and zeroes the fields.
  struct Holder { int x; zv_string name; } h{};
  h.name.data = zv_strdup("owned");
  h.name.length = 5;
  // The nonzero capacity marks the buffer as owned: five characters and the closing zero.
  h.name.capacity = 6;
  zv_string_reset(&h.name);
  EXPECT_EQ(h.name.data, nullptr);
  EXPECT_EQ(h.name.length, 0);
  EXPECT_EQ(h.name.capacity, 0);
  Str j(zv_str_join_dot("carvo", "json"));
  EXPECT_EQ(text(j.get()), "carvo.json");
  // The dot is written even when the part before it is empty.
  Str e(zv_str_join_dot("", "x"));
  EXPECT_EQ(text(e.get()), ".x");
}

TEST(String, NullStringsAreAccepted) {
  EXPECT_EQ(zv_string_append(nullptr, "x"), nullptr);
  EXPECT_EQ(zv_string_insert_char(nullptr, 0, 'x'), nullptr);
  EXPECT_EQ(zv_string_set_len(nullptr, 3), nullptr);
  EXPECT_EQ(zv_string_trim(nullptr), nullptr);
  EXPECT_FALSE(zv_string_reserve(nullptr, 1));
  EXPECT_EQ(zv_string_find(nullptr, 0, "a", 1), -1);
  EXPECT_EQ(zv_string_detach(nullptr), nullptr);
  zv_string_free(nullptr);
  zv_string_reset(nullptr);
}

TEST(String, EverythingIsFreed) {
  carvo_test::CountingAllocator counter;
  {
    Str s(zv_string_new("abc"));
    // Adds 690 characters to the first three, far past the starting capacity of 4, so buffers
    // replaced on the way are part of the balance too.
    for (int i = 0; i < 200; i++) zv_string_append_format(s.get(), "%d,", i);
    zv_string_insert(s.get(), 5, s->data);
    Str f(zv_string_new_format("%s", s->data));
    Str t(zv_string_trim(zv_string_new("  x  ")));
    Str j(zv_str_join_dot("a", "b"));
    zv_free(zv_string_detach(zv_string_new("d")));
  }
  // Checked outside the inner block, after the destructors of its strings have run.
  EXPECT_EQ(counter.live(), 0);
  // Guards against an empty success: a counter that saw no allocation at all would also report
  // none alive.
  EXPECT_GT(counter.total(), 0);
}

}  // namespace
