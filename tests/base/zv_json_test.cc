/*
 * Checks the conversion between zv_variant trees and JSON text in two forms: the plain one, which
 * loses the type tags, and the typed one, which wraps each value in an object named after its
 * type. Serializer objects and file reading and writing are tested on top of these. Failures show
 * as a null result or a negative code, often with a log line that BaseLogCapture catches. The
 * fixture expects no live blocks at the end, so a test has to release every variant and string it
 * obtains, including references returned by getters.
 */
#include "base/zv_json.h"

#include <inttypes.h>
#include <math.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/zv_alloc.h"
#include "base/zv_file.h"
#include "support/base_log_capture.h"
#include "support/counting_allocator.h"
#include "support/failing_allocator.h"
#include "support/test_util.h"

using carvo_test::BaseLogCapture;
using carvo_test::CountingAllocator;
using carvo_test::FailingAllocator;
using carvo_test::read_file;
using carvo_test::TempDir;
using carvo_test::write_file;

namespace {

class Json : public ::testing::Test {
 protected:
  // Runs after the test body, when its local objects are already destroyed. An ASSERT that leaves
  // a test early skips the unref calls, so a leak may be reported along with the real failure.
  void TearDown() override { EXPECT_EQ(counter_.live(), 0) << "blocks leaked"; }
  CountingAllocator counter_;
};

// Consumes s: the text is copied first and the zv_string freed afterwards. "<null>" keeps a
// missing result apart from an empty text.
std::string take(zv_string* s) {
  if (!s) return "<null>";
  std::string out(s->data ? s->data : "", static_cast<size_t>(s->length));
  zv_string_free(s);
  return out;
}

// v is only borrowed and stays the caller's to release; the text made from it is freed inside
// take.
std::string json(const zv_variant* v, bool minify = true) {
  return take(zv_json_from_variant(v, minify));
}
std::string dump(const zv_variant* v) { return take(zv_variant_dump(v)); }

TEST_F(Json, MinifiedAndIndentedText) {
  zv_variant* d = zv_variant_new_dict();
  zv_variant_dict_set_int32(d, "a", 1);
  EXPECT_EQ(json(d, true), "{\"a\":1}");
  EXPECT_EQ(json(d, false), "{\n  \"a\": 1\n}");
  zv_variant* e = zv_variant_new_dict();
  // An empty dict gets no line breaks, even in the indented form.
  EXPECT_EQ(json(e, false), "{}");
  zv_variant* a = zv_variant_new_array_pack("ic", 1, "x");
  EXPECT_EQ(json(a, true), "[1,\"x\"]");
  EXPECT_EQ(json(a, false), "[\n  1,\n  \"x\"\n]");
  for (zv_variant* v : {d, e, a}) zv_variant_unref(v);
}

TEST_F(Json, EveryTagInThePlainForm) {
  zv_variant* d = zv_variant_new_dict();
  zv_variant* a = zv_variant_new_array();
  // Each format letter takes one argument, in order, from b for 1 to c for the string. The call is
  // variadic, so the u, LL and ULL suffixes are needed to pass arguments of the right width.
  zv_variant_array_pack(a, "boynquxtfdc", 1, -8, 200, -300, 60000, 4000000000u, -5000000000LL,
                        18000000000000000000ULL, 0.5, 1e300, "t\"q");
  zv_variant* nested = zv_variant_dict_get_or_add_dict(d, "nested");
  // The array takes a reference of its own, so the one returned by get_or_add_dict is dropped
  // right after.
  zv_variant_array_append(a, nested);
  zv_variant_unref(nested);
  zv_variant* n = zv_variant_new();
  zv_variant_array_append(a, n);
  zv_variant_unref(n);
  zv_variant_array_append_ptr(a, nullptr);  // no value: left out
  zv_variant* m = zv_variant_new_memory("mm", 2);
  zv_variant_array_append(a, m);  // no value: left out
  zv_variant_unref(m);
  // Inside a container a pointer becomes a quoted string of 16 hex digits without the 0x that a
  // scalar root gets.
  zv_variant_array_append_ptr(a, reinterpret_cast<void*>(0xabcd));
  // Unlike the plain null pointer above, a null autoptr is written, as sixteen zeros.
  zv_variant_array_append_autoptr(a, nullptr, nullptr);
  EXPECT_EQ(json(a),
            "[true,-8,200,-300,60000,4000000000,-5000000000,18000000000000000000,0.5,1e300,"
            "\"t\\\"q\",{},null,\"000000000000ABCD\",\"0000000000000000\"]");
  zv_variant_unref(a);
  zv_variant_unref(d);
}

TEST_F(Json, FloatsAreWidenedAndNonFiniteNumbersFailTheWrite) {
  // The nearest float to 0.1 is widened to double before printing, which brings out the extra
  // digits.
  zv_variant* a = zv_variant_new_array_pack("f", 0.1);
  EXPECT_EQ(json(a), "[0.10000000149011612]");
  // One NaN makes the whole write fail; it is not skipped the way values without a JSON form are.
  zv_variant_array_append_double(a, NAN);
  BaseLogCapture log;
  EXPECT_EQ(zv_json_from_variant(a, true), nullptr);
  EXPECT_TRUE(log.contains("write json error, code:"));
  zv_variant_unref(a);
}

TEST_F(Json, ScalarRootGivesItsScalarText) {
  int x = 0;
  // A scalar root gives bare text: strings have no quotes, and float and double show six decimals.
  // A null pointer, memory and the empty string yield no text at all, which json() reports as
  // "<null>".
  struct Case {
    zv_variant* v;
    const char* text;
  } cases[] = {
      {zv_variant_new_string("abc"), "abc"},
      {zv_variant_new_int8(-5), "-5"},
      {zv_variant_new_uint8(250), "250"},
      {zv_variant_new_int16(-7), "-7"},
      {zv_variant_new_uint16(7), "7"},
      {zv_variant_new_int32(-1), "-1"},
      {zv_variant_new_uint32(4000000000u), "4000000000"},
      {zv_variant_new_int64(-5000000000LL), "-5000000000"},
      {zv_variant_new_uint64(18000000000000000000ULL), "18000000000000000000"},
      {zv_variant_new_float(1.5f), "1.500000"},
      {zv_variant_new_double(2.25), "2.250000"},
      {zv_variant_new_bool(false), "false"},
      {zv_variant_new(), "null"},
      {zv_variant_new_ptr(reinterpret_cast<void*>(0xabcd)), "0x000000000000ABCD"},
      {zv_variant_new_ptr(nullptr), "<null>"},
      {zv_variant_new_memory("m", 1), "<null>"},
      {zv_variant_new_string(""), "<null>"},
      {zv_variant_new_autoptr(&x, nullptr), ""},  // checked below: depends on the address
  };
  for (const Case& c : cases) {
    if (c.v->type != 'a') {
      EXPECT_EQ(json(c.v), c.text) << c.v->type;
      // Both functions have to agree on the text of a scalar.
      EXPECT_EQ(take(zv_variant_scalar_to_string(c.v)), c.text) << c.v->type;
    } else {
      char expected[40];
      // The address of x changes from run to run, so the expected text is built here: 0x and 16
      // upper-case hex digits, padded with zeros.
      snprintf(expected, sizeof expected, "0x%016" PRIXPTR, reinterpret_cast<uintptr_t>(&x));
      EXPECT_EQ(json(c.v), expected);
    }
    zv_variant_unref(c.v);
  }
  EXPECT_EQ(zv_json_from_variant(nullptr, true), nullptr);
}

TEST_F(Json, ValuesWithoutJsonFormAreLeftOutOfObjects) {
  // The name has to be dropped together with its value, as a name without a value would not be
  // valid JSON.
  zv_variant* d = zv_variant_new_dict();
  zv_variant_dict_set_memory(d, "mem", "abc", 3);
  zv_variant_dict_set_ptr(d, "nullptr", nullptr);
  zv_variant_dict_set_int32(d, "n", 4);
  EXPECT_EQ(json(d), "{\"n\":4}");
  zv_variant_unref(d);

  // A typed root with no JSON form is a write error.
  zv_variant* m = zv_variant_new_memory("abc", 3);
  BaseLogCapture log;
  EXPECT_EQ(zv_json_from_variant_typed(m, true), nullptr);
  EXPECT_TRUE(log.contains("write json error"));
  zv_variant_unref(m);
}

TEST_F(Json, MembersFollowTheDictsSlotOrder) {
  zv_variant* d = zv_variant_new_dict();
  // The values stay at 0 to 19 because the expected text prints the raw bits, where a negative
  // int32 would look like a large positive number.
  for (int i = 0; i < 20; ++i) zv_variant_dict_set_int32(d, ("k" + std::to_string(i)).c_str(), i);
  std::string expected = "{";
  // Dict order comes from the hash slots and not from insertion, so the expected text is collected
  // with the same walk that the writer must follow.
  zv_variant_dict_foreach(
      d,
      [](zv_string* key, zv_variant* value, void* user) {
        auto* out = static_cast<std::string*>(user);
        // A size above 1 means that something already follows the opening brace, so a comma is
        // due.
        if (out->size() > 1) *out += ",";
        *out += "\"" + std::string(key->data) + "\":" + std::to_string(value->value.bits);
      },
      &expected);
  expected += "}";
  EXPECT_EQ(json(d), expected);
  zv_variant_unref(d);
}

TEST_F(Json, NumbersReadBackByRange) {
  zv_variant* a = zv_json_to_variant(
      "[1, -1, 3000000000, 5000000000, -3000000000, 1.5, 1e300, -0, 18446744073709551616, 0.1,"
      " 2147483647, -2147483648, 4294967295, 4294967296, 18446744073709551615, 2.0]");
  ASSERT_NE(a, nullptr);
  // Integers get the first tag that fits: i for int32, u up to 4294967295, t above that and x
  // below the int32 range. Reals become f when their size fits a float, even if digits are lost as
  // with 0.1, and d otherwise. A 32-bit value fills just the low half of bits, so -1 is
  // 0xffffffff, while the x value uses all 64.
  struct Case {
    uint8_t tag;
    uint64_t bits;
  } expected[] = {
      {'i', 1},
      {'i', 0xffffffffu},
      {'u', 3000000000u},
      {'t', 5000000000ull},
      {'x', static_cast<uint64_t>(-3000000000LL)},
      {'f', 0x3fc00000u},
      {'d', 0},  // checked as a double below
      {'i', 0},
      {'f', 0x5f800000u},  // 2^64 as a float
      {'f', 0x3dcccccdu},  // the float nearest 0.1
      {'i', 2147483647u},
      {'i', 0x80000000u},
      {'u', 4294967295u},
      {'t', 4294967296ull},
      {'t', 18446744073709551615ull},
      {'f', 0x40000000u},
  };
  ASSERT_EQ(zv_variant_array_count(a), std::size(expected));
  for (uint32_t i = 0; i < std::size(expected); ++i) {
    // The getter returns a new reference, hence the unref at the end of each round.
    zv_variant* e = zv_variant_array_get(a, i);
    EXPECT_EQ(e->type, expected[i].tag) << i;
    // Entry 6 is 1e300; its table row holds no real bits, and its value is compared after the
    // loop.
    if (i != 6) {
      EXPECT_EQ(e->value.bits, expected[i].bits) << i;
    }
    zv_variant_unref(e);
  }
  EXPECT_EQ(zv_variant_array_get_double(a, 6), 1e300);
  zv_variant_unref(a);
}

// Texts RapidJSON's own number conversion gets wrong (garbage for a zero significand with
// an exponent, a tiny value for long integers) come back as the C library reads them.
TEST_F(Json, NumbersReadExactlyWhateverTheirForm) {
  // 1e-320 is too small for a float and becomes 0 with the tag f. The 40-digit number with e10 is
  // about 1.2e49, too big for a float, and so gets d.
  const char* texts[] = {"0e300", "-0.000e-12", "184467440737095516156",
                         "123456789012345678901234567890",
                         "1234567890123456789012345678901234567890e10", "1e-320"};
  for (const char* t : texts) {
    zv_variant* a = zv_json_to_variant(("[" + std::string(t) + "]").c_str());
    ASSERT_NE(a, nullptr) << t;
    zv_variant* e = zv_variant_array_get(a, 0);
    double want = strtod(t, nullptr);
    // The constant is the largest finite float. The size alone picks the tag, not whether the
    // float can hold the value exactly.
    if (fabs(want) <= 3.4028234663852886e38) {
      EXPECT_EQ(e->type, 'f') << t;
      EXPECT_EQ(zv_variant_array_get_float(a, 0), static_cast<float>(want)) << t;
    } else {
      EXPECT_EQ(e->type, 'd') << t;
      EXPECT_EQ(zv_variant_array_get_double(a, 0), want) << t;
    }
    zv_variant_unref(e);
    zv_variant_unref(a);
  }
  // Beyond the double range a real has no value a writer could print: a parse error.
  for (const char* t : {"[3e308]", "{\"a\": -300000001e300}", "[1e309]"})
    EXPECT_EQ(zv_json_to_variant(t), nullptr) << t;
}

TEST_F(Json, ObjectsStringsAndLiterals) {
  zv_variant* d = zv_json_to_variant(
      "{\"\": 1, \"k\": 1, \"k\": 2, \"s\": \"a\\u0000b\", \"e\": \"\","
      " \"t\": true, \"f\": false, \"n\": null, \"l\": [[], {}]}");
  ASSERT_NE(d, nullptr);
  // Nine members are written but seven remain: the one with an empty name is dropped, and the
  // second "k" replaces the first.
  EXPECT_EQ(zv_variant_dict_count(d), 7u);
  EXPECT_FALSE(zv_variant_dict_has(d, ""));
  EXPECT_EQ(zv_variant_dict_get_int32(d, "k", 0), 2);
  EXPECT_STREQ(zv_variant_dict_get_string(d, "s", nullptr), "a");  // up to the first zero
  zv_variant* e = zv_variant_dict_get(d, "e");
  EXPECT_EQ(e->type, 'c');
  // An empty string keeps the tag c but has a null pointer, so code that reads value.str has to
  // allow for null.
  EXPECT_EQ(e->value.str, nullptr);
  zv_variant_unref(e);
  EXPECT_TRUE(zv_variant_dict_get_bool(d, "t", false));
  EXPECT_FALSE(zv_variant_dict_get_bool(d, "f", true));
  zv_variant* n = zv_variant_dict_get(d, "n");
  EXPECT_EQ(n->type, 0);
  zv_variant_unref(n);
  zv_variant* l = zv_variant_dict_get(d, "l");
  EXPECT_EQ(zv_variant_array_count(l), 2u);
  zv_variant_unref(l);
  zv_variant_unref(d);

  // Five characters cover "abc" with its two quotes. The rest would be an error as trailing
  // content if the length were ignored.
  zv_variant* s = zv_json_to_variant_len("\"abc\" trailing is cut by the length", 5);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->value.str, "abc");
  zv_variant_unref(s);
  EXPECT_EQ(zv_json_to_variant(nullptr), nullptr);
}

TEST_F(Json, InvalidUtf8PassesThroughBothWays) {
  // The two bytes form no valid UTF-8. They are neither refused nor replaced, and the writer puts
  // them out unchanged.
  zv_variant* s = zv_json_to_variant("\"\xff\xfe\"");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->length, 2u);
  EXPECT_EQ(std::string(s->value.str), "\xff\xfe");
  zv_variant* a = zv_variant_new_array();
  zv_variant_array_append(a, s);
  EXPECT_EQ(json(a), "[\"\xff\xfe\"]");
  zv_variant_unref(s);
  zv_variant_unref(a);
}

TEST_F(Json, ParseErrorsLogABoundedEscapedExcerpt) {
  BaseLogCapture log;
  EXPECT_EQ(zv_json_to_variant("[1, 2"), nullptr);
  EXPECT_TRUE(log.contains("[1, 2 parse json error, code:"));
  EXPECT_EQ(zv_json_to_variant("[1] x"), nullptr);  // trailing content

  log.clear();
  // The text contains raw line breaks and 100,000 spaces. Copied as it is, it would show in the
  // log as several lines or as one far above 600 characters.
  std::string forged =
      "{\"a\": \"\n12:00:00.000|E|x.cc:1|1|forged line\n\"" + std::string(100000, ' ') + "?";
  EXPECT_EQ(zv_json_to_variant(forged.c_str()), nullptr);
  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(lines[0].size(), 600u);
  EXPECT_EQ(lines[0].find('\n'), std::string::npos);
  EXPECT_NE(lines[0].find("parse json error"), std::string::npos);
}

// Nothing is placed in the middle, so with "{\"a\":" the innermost object lacks a value. The tests
// that use it that way ask for no more than a null result.
std::string nested(int depth, const char* open, const char* close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST_F(Json, DeepNestingIsRefusedNotAStackOverflow) {
  // The limit itself is still accepted; one level more, as tried below, is not.
  zv_variant* ok = zv_json_to_variant(nested(ZV_JSON_MAX_DEPTH, "[", "]").c_str());
  ASSERT_NE(ok, nullptr);
  zv_string* written = zv_json_from_variant(ok, true);  // what was read can be written
  EXPECT_NE(written, nullptr);
  zv_string_free(written);
  zv_variant_unref(ok);

  BaseLogCapture log;
  EXPECT_EQ(zv_json_to_variant(nested(ZV_JSON_MAX_DEPTH + 1, "[", "]").c_str()), nullptr);
  EXPECT_TRUE(log.contains("nesting too deep"));
  EXPECT_EQ(zv_json_to_variant(nested(200000, "{\"a\":", "}").c_str()), nullptr);
  EXPECT_EQ(zv_variant_load(nested(200000, "{\"array\":[", "]}").c_str()), nullptr);

  // Writing: too deep, and a dict stored inside itself.
  zv_variant* root = zv_variant_new_array();
  zv_variant* cur = root;
  // The returned child belongs to its parent and is not released here. Unreferencing root frees
  // the whole chain.
  for (int i = 0; i < ZV_JSON_MAX_DEPTH + 10; ++i) cur = zv_variant_array_append_new_array(cur);
  log.clear();
  EXPECT_EQ(zv_json_from_variant(root, true), nullptr);
  EXPECT_TRUE(log.contains("write json error"));
  zv_variant_unref(root);

  zv_variant* self = zv_variant_new_dict();
  // The dict now holds a reference to itself and has no innermost level, so a write can end only
  // by being refused.
  zv_variant_dict_set(self, "me", self);
  EXPECT_EQ(zv_json_from_variant(self, false), nullptr);
  EXPECT_EQ(zv_variant_dump(self), nullptr);
  zv_variant_dict_remove(self, "me");  // break the cycle so it can be freed
  zv_variant_unref(self);
}

TEST_F(Json, TypedFormRoundTripsEveryTag) {
  zv_variant* d = zv_variant_new_dict();
  zv_variant_dict_set_uint16(d, "x", 7);
  EXPECT_EQ(dump(d), "{\"dict\":{\"x\":{\"uint16\":7}}}");
  zv_variant_dict_set_bool(d, "b", true);
  zv_variant_dict_set_int8(d, "o", -3);
  zv_variant_dict_set_uint8(d, "y", 250);
  zv_variant_dict_set_int16(d, "n", -300);
  zv_variant_dict_set_int32(d, "i", -70000);
  zv_variant_dict_set_uint32(d, "u", 4000000000u);
  zv_variant_dict_set_int64(d, "xx", -5000000000LL);
  zv_variant_dict_set_uint64(d, "t", 18000000000000000000ULL);
  zv_variant_dict_set_float(d, "f", 0.1f);
  zv_variant_dict_set_double(d, "d", 0.1);
  // A whole number stored as a double has to come back as a double and not as an integer.
  zv_variant_dict_set_double(d, "d2", 2.0);
  zv_variant_dict_set_string(d, "c", "text");
  zv_variant* nul = zv_variant_new();
  zv_variant_dict_set(d, "null", nul);
  zv_variant_unref(nul);
  zv_variant* list = zv_variant_new_array_pack("ic", 1, "two");
  zv_variant_dict_set(d, "list", list);
  zv_variant_unref(list);
  int x = 0;
  zv_variant_dict_set_ptr(d, "p", &x);          // written, never read back
  zv_variant_dict_set_memory(d, "m", "mm", 2);  // not written

  zv_variant* back = zv_variant_load(dump(d).c_str());
  ASSERT_NE(back, nullptr);
  // The pointer p and the memory m are the two entries that do not return.
  EXPECT_EQ(zv_variant_dict_count(back), zv_variant_dict_count(d) - 2);
  struct Case {
    const char* key;
    uint8_t tag;
  } cases[] = {{"x", 'q'}, {"b", 'b'},  {"o", 'o'},  {"y", 'y'},  {"n", 'n'},
               {"i", 'i'}, {"u", 'u'},  {"xx", 'x'}, {"t", 't'},  {"f", 'f'},
               {"d", 'd'}, {"d2", 'd'}, {"c", 'c'},  {"null", 0}, {"list", '['}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    zv_variant* a = zv_variant_dict_get(d, c.key);
    zv_variant* b = zv_variant_dict_get(back, c.key);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->type, c.tag);
    // For strings and arrays bits holds a pointer, which differs between the two trees. Their
    // contents are compared after the loop.
    if (c.tag != 'c' && c.tag != '[') {
      EXPECT_EQ(b->value.bits, a->value.bits);
    }
    zv_variant_unref(a);
    zv_variant_unref(b);
  }
  EXPECT_STREQ(zv_variant_dict_get_string(back, "c", nullptr), "text");
  zv_variant* l = zv_variant_dict_get(back, "list");
  EXPECT_EQ(zv_variant_array_get_int32(l, 0), 1);
  EXPECT_STREQ(zv_variant_array_get_string(l, 1), "two");
  zv_variant_unref(l);
  EXPECT_FALSE(zv_variant_dict_has(back, "p"));
  zv_variant_unref(back);
  zv_variant_unref(d);
}

TEST_F(Json, TypedFormReadingRules) {
  // Numbers are cut to the named type: 300 as int8 keeps its low byte, 0x2C or 44, and -1 as
  // uint16 becomes 0xffff. Any non-zero low half makes a bool 1, so 2 gives 1 while 4294967296,
  // which is 2^32, gives 0.
  struct Case {
    const char* text;
    uint8_t tag;  // 0xff: no variant at all
    uint64_t bits;
  } cases[] = {
      {"{\"int32\":5,\"string\":\"a\"}", 'c', 0},  // the last recognised member wins
      {"{\"int32\":5,\"string\":null}", 'i', 5},   // a null value ends the visit
      {"{\"int32\":5,\"nothing\":null}", 'i', 5},  // ...unless the name starts with 'n'
      {"{\"null\":3}", 0, 0},
      {"{\"bool\":2}", 'b', 1},
      {"{\"bool\":4294967296}", 'b', 0},  // low 32 bits are zero
      {"{\"int8\":300}", 'o', 44},
      {"{\"uint16\":-1}", 'q', 0xffff},
      {"{\"int32extra\":9}", 'i', 9},  // only the fixed letters are checked
      {"{\"float\":1}", 0xff, 0},      // an integer is no real
      {"{\"double\":1.5}", 'd', 0x3ff8000000000000ull},
      {"{\"int32\":\"5\"}", 0xff, 0},
      {"{\"ptr\":\"0000000000001234\"}", 0xff, 0},
      {"{\"autoptr\":\"0\",\"int8\":1}", 'o', 1},
      {"{}", 0xff, 0},
      {"[1]", 0xff, 0},
      {"5", 0xff, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    zv_variant* v = zv_variant_load(c.text);
    if (c.tag == 0xff) {
      EXPECT_EQ(v, nullptr);
      // v is null when the check passes, and unref accepts that. If the check fails, the
      // unexpected variant is still released.
      zv_variant_unref(v);
      continue;
    }
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type, c.tag);
    if (c.tag != 'c') {
      EXPECT_EQ(v->value.bits, c.bits);
    }
    zv_variant_unref(v);
  }
  // The int8 and null elements are kept. The unknown name and the bare 7 carry no typed value and
  // are dropped, while the array itself still loads.
  zv_variant* a = zv_variant_load("{\"array\":[{\"int8\":1},{\"bogus\":1},{\"null\":0},7]}");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(zv_variant_array_count(a), 2u);  // unreadable elements are dropped
  zv_variant_unref(a);
  EXPECT_EQ(zv_variant_load(nullptr), nullptr);
}

TEST_F(Json, DumpBuf) {
  zv_variant* d = zv_variant_new_dict();
  zv_variant_dict_set_uint16(d, "x", 7);
  const std::string text = "{\"dict\":{\"x\":{\"uint16\":7}}}";
  const int32_t n = static_cast<int32_t>(text.size());
  // Four bytes more than the text needs, filled with '#', show whether anything is written past
  // the given size.
  std::vector<char> buf(n + 4, '#');
  EXPECT_EQ(zv_variant_dump_buf(d, buf.data(), n), n);
  EXPECT_EQ(std::string(buf.data(), n), text);
  EXPECT_EQ(buf[n], '#');  // no terminator when the text fills the buffer
  EXPECT_EQ(zv_variant_dump_buf(d, buf.data(), n + 4), n);
  EXPECT_EQ(buf[n], '\0');

  std::fill(buf.begin(), buf.end(), '#');
  BaseLogCapture log;
  // One byte too few gives -113 and leaves the buffer untouched; a null variant or buffer gives
  // -104.
  EXPECT_EQ(zv_variant_dump_buf(d, buf.data(), n - 1), -113);
  EXPECT_TRUE(log.contains("buf size not enough max-len:" + std::to_string(n - 1) +
                           ",actual-size:" + std::to_string(n)));
  EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(n + 4, '#'));
  EXPECT_EQ(zv_variant_dump_buf(nullptr, buf.data(), n), -104);
  EXPECT_EQ(zv_variant_dump_buf(d, nullptr, n), -104);
  zv_variant_unref(d);
}

TEST_F(Json, SerializerFactory) {
  BaseLogCapture log;
  EXPECT_EQ(zv_serializer_create(2, nullptr), nullptr);
  EXPECT_TRUE(log.contains("not found matching factory"));

  zv_variant* opts = zv_variant_new_dict();
  zv_variant_dict_set_bool(opts, "minify", true);
  zv_variant_dict_set_bool(opts, "with_type", true);
  zv_variant_dict_set_int32(opts, "with_decimal_places", 5);
  zv_serializer* s = zv_serializer_create(ZV_SERIALIZER_JSON, opts);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->minify, 1);
  EXPECT_EQ(s->with_type, 1);
  EXPECT_EQ(s->decimal_places, 5u);

  zv_variant* v = zv_variant_new_int8(-2);
  char* text = nullptr;
  int32_t len = 0;
  // On success text is a new allocation that the caller frees with zv_free, and len leaves out the
  // terminator.
  EXPECT_EQ(s->serialize(s, v, &text, &len), 0);
  EXPECT_STREQ(text, "{\"int8\":-2}");
  EXPECT_EQ(len, 11);
  // The output pointer must be null on entry. Refusing with -3 keeps the earlier text from being
  // overwritten and lost, and text stays valid for the calls below.
  EXPECT_EQ(s->serialize(s, v, &text, &len), -3);  // out already holds a text
  EXPECT_EQ(s->serialize(s, nullptr, &text, &len), -3);
  zv_variant* back = nullptr;
  EXPECT_EQ(s->deserialize(s, text, len, &back), 0);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->type, 'o');
  EXPECT_EQ(s->deserialize(s, text, len, &back), -3);
  zv_variant* none = nullptr;
  // Text that cannot be parsed gives -1, apart from the -3 for bad arguments.
  EXPECT_EQ(s->deserialize(s, "{bad", 0, &none), -1);
  zv_free(text);
  zv_variant_unref(back);
  s->free(s);

  zv_serializer* plain = zv_json_serializer_create(nullptr);
  EXPECT_EQ(plain->minify, 0);
  EXPECT_EQ(plain->with_type, 0);
  EXPECT_EQ(plain->decimal_places, 2u);
  plain->free(plain);

  // The old text was freed above, and the output has to be null again before the next call.
  text = nullptr;
  EXPECT_EQ(zv_serializer_serialize(ZV_SERIALIZER_JSON, opts, v, &text, &len), 0);
  back = nullptr;
  EXPECT_EQ(zv_serializer_deserialize(ZV_SERIALIZER_JSON, opts, text, len, &back), 0);
  EXPECT_EQ(back->type, 'o');
  // The one-call helpers report -1 for a null input, where the serializer's own method returned
  // -3.
  EXPECT_EQ(zv_serializer_serialize(ZV_SERIALIZER_JSON, opts, nullptr, &text, &len), -1);
  EXPECT_EQ(zv_serializer_serialize(9, opts, v, &text, &len), -1);
  EXPECT_EQ(zv_serializer_deserialize(ZV_SERIALIZER_JSON, opts, nullptr, 0, &back), -1);
  zv_free(text);
  for (zv_variant* e : {back, v, opts}) zv_variant_unref(e);
}

TEST_F(Json, FileReadingFailures) {
  TempDir dir;
  BaseLogCapture log;
  write_file(dir.file("empty.json"), "");
  EXPECT_EQ(zv_json_file_to_variant(dir.file("empty.json").c_str(), false), nullptr);
  EXPECT_TRUE(log.contains("Failed to read json file"));

  log.clear();
  EXPECT_EQ(zv_json_file_to_variant(dir.file("missing.json").c_str(), false), nullptr);
  EXPECT_TRUE(log.contains("Failed to read json file"));

  log.clear();
  write_file(dir.file("bad.json"), "{\"a\":");
  EXPECT_EQ(zv_json_file_to_variant(dir.file("bad.json").c_str(), false), nullptr);
  // Two lines are expected for one bad file: the parser logs the syntax error, and the file reader
  // adds that it got no variant.
  EXPECT_TRUE(log.contains("parse json error"));
  EXPECT_TRUE(log.contains("Failed to create variant from json"));

  log.clear();
  // These are 524,292 bytes of valid JSON, so the size alone can be the reason for the failure.
  std::string big = "[" + std::string(524290, ' ') + "]";
  write_file(dir.file("big.json"), big);
  EXPECT_EQ(zv_json_file_to_variant(dir.file("big.json").c_str(), false), nullptr);
  EXPECT_TRUE(log.contains("Alloc new string failed"));
  EXPECT_EQ(zv_json_file_to_variant(nullptr, false), nullptr);
}

TEST_F(Json, FileRoundTripInBothForms) {
  TempDir dir;
  std::string path = dir.file("params.json");
  zv_variant* d = zv_variant_new_dict();
  zv_variant_dict_set_int32(d, "w", 1280);
  zv_variant_dict_set_string(d, "name", "caf\xc3\xa9");
  zv_variant* sub = zv_variant_dict_get_or_add_dict(d, "sub");
  zv_variant_dict_set_uint16(sub, "q", 3);
  zv_variant_unref(sub);

  // The third argument asks for minified text and the fourth for the typed form. The reader must
  // be told the same form, since its second argument chooses how the text is understood.
  ASSERT_EQ(zv_json_variant_to_file(d, path.c_str(), false, false), 0);
  EXPECT_NE(read_file(path).find("\n  \"w\": 1280"), std::string::npos);
  zv_variant* plain = zv_json_file_to_variant(path.c_str(), false);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(zv_variant_dict_get_int32(plain, "w", 0), 1280);
  EXPECT_STREQ(zv_variant_dict_get_string(plain, "name", nullptr), "caf\xc3\xa9");
  zv_variant* psub = zv_variant_dict_get(plain, "sub");
  zv_variant* q = zv_variant_dict_get(psub, "q");
  EXPECT_EQ(q->type, 'i');  // the plain form keeps no tags
  for (zv_variant* v : {q, psub, plain}) zv_variant_unref(v);

  ASSERT_EQ(zv_json_variant_to_file(d, path.c_str(), true, true), 0);
  zv_variant* typed = zv_json_file_to_variant(path.c_str(), true);
  zv_variant* tsub = zv_variant_dict_get(typed, "sub");
  zv_variant* tq = zv_variant_dict_get(tsub, "q");
  EXPECT_EQ(tq->type, 'q');
  for (zv_variant* v : {tq, tsub, typed}) zv_variant_unref(v);

  // Null arguments give -3, whereas a path that cannot be written gives -1.
  EXPECT_EQ(zv_json_variant_to_file(nullptr, path.c_str(), true, false), -3);
  EXPECT_EQ(zv_json_variant_to_file(d, nullptr, true, false), -3);
  BaseLogCapture log;
  EXPECT_EQ(zv_json_variant_to_file(d, dir.file("no/such/dir.json").c_str(), true, false), -1);
  zv_variant_unref(d);
}

TEST_F(Json, FailedWriteKeepsTheOldFile) {
  TempDir dir;
  std::string path = dir.file("keep.json");
  write_file(path, "{\"old\":1}");
  // This mode is set explicitly so that the permission check at the end has a known value to
  // compare with.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  zv_variant* d = zv_variant_new_dict();
  zv_variant_dict_set_string(d, "blob", std::string(200000, 'b').c_str());

  // A file-size limit makes the write fail part way, as a full disk would.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process. When it is ignored, a write past the limit returns an
  // error that the code can handle.
  sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so the process may raise it again without special rights.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  BaseLogCapture log;
  int r = zv_json_variant_to_file(d, path.c_str(), true, false);
  // The limit holds for the whole process, so it is lifted before any check can leave the test or
  // write output of its own.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(log.contains("Failed to write json file"));
  EXPECT_EQ(read_file(path), "{\"old\":1}");
  zv_variant* listing = zv_enum_files(dir.path().c_str(), false);
  // The single entry is keep.json itself.
  EXPECT_EQ(zv_variant_array_count(listing), 1u);  // no temporary file left behind
  zv_variant_unref(listing);

  // A successful write replaces the file and keeps its permissions.
  ASSERT_EQ(zv_json_variant_to_file(d, path.c_str(), true, false), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_GT(st.st_size, 200000);
  zv_variant_unref(d);
}

TEST_F(Json, WritingThroughASymlinkReplacesItsTarget) {
  TempDir dir;
  std::string real = dir.file("real.json"), link_path = dir.file("link.json");
  write_file(real, "{}");
  ASSERT_EQ(symlink(real.c_str(), link_path.c_str()), 0);
  zv_variant* d = zv_variant_new_dict();
  zv_variant_dict_set_int32(d, "v", 2);
  ASSERT_EQ(zv_json_variant_to_file(d, link_path.c_str(), true, false), 0);
  struct stat st;
  // lstat looks at the link and not at its target, so it shows that the link was not replaced by a
  // regular file.
  ASSERT_EQ(lstat(link_path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file(real), "{\"v\":2}");
  zv_variant_unref(d);
}

// Running out of memory at any allocation of a parse, clone, merge and write gives a
// smaller or missing result, never a crash or a leak.
TEST_F(Json, OutOfMemoryAtEveryStepLeaksNothing) {
  const char* text =
      "{\"a\": 1, \"b\": {\"c\": [1, 2.5, \"three\", {\"d\": null}], \"e\": \"text\"},"
      " \"f\": [[], {}], \"g\": 5000000000}";
  FailingAllocator failing;
  bool completed = false;
  long budget = 0;
  // Each round lets one more allocation succeed, so the first failure moves through the steps one
  // by one until a round has none. The bound of 2000 ends the loop if that never happens.
  for (; budget < 2000 && !completed; ++budget) {
    failing.fail_after(budget);
    long before = failing.failures();
    // Any result from here on may be null and goes straight into the next call, so accepting null
    // arguments is part of what is tested.
    zv_variant* v = zv_json_to_variant(text);
    zv_variant* clone = zv_variant_clone(v);
    zv_variant* target = zv_variant_new_dict();
    zv_variant_dict_set_int32(target, "a", 0);
    zv_variant_copy(target, clone);
    zv_string* out = zv_json_from_variant(target, false);
    zv_string* typed = zv_variant_dump(clone);
    // Unchanged failures mean that every allocation of this round succeeded, so the results must
    // be complete.
    completed = failing.failures() == before;
    // Allocation has to work again before the finished text is parsed below.
    failing.succeed();
    if (completed) {
      ASSERT_NE(out, nullptr);
      zv_variant* again = zv_json_to_variant(out->data);
      // The members are a, b, f and g. The target already had an "a", which the merge replaces
      // instead of adding a second one.
      EXPECT_EQ(zv_variant_dict_count(again), 4u);
      zv_variant_unref(again);
    }
    zv_string_free(out);
    zv_string_free(typed);
    for (zv_variant* e : {target, clone, v}) zv_variant_unref(e);
    // Checked in each round, so the message names the first budget that leaks instead of a total
    // at the end.
    ASSERT_EQ(counter_.live(), 0) << "leak with budget " << budget;
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(budget, 50) << "the steps above should need many allocations";
}

}  // namespace
