// Packing into and unpacking from arrays by letters, from an argument block, and
// formatted appends.
#include "base/zv_variant.h"

#include <string.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/zv_alloc.h"
#include "base/zv_variant_test_util.h"

using namespace variant_test;

namespace {

// Each letter appends one element and decides how many arguments are read: 'i' and 'c' take one,
// 's' takes the object and its ref and unref functions. Packing takes a reference on s, so its
// count goes from 1 to 2, and clearing the array gives it back.
TEST_F(Variant, PackByLetters) {
  Shared s;
  zv_variant* a = zv_variant_new_array();
  zv_variant_array_pack(a, "ics", 5, "x", &s, shared_ref, shared_unref);
  ASSERT_EQ(zv_variant_array_count(a), 3u);
  EXPECT_EQ(zv_variant_array_get_int32(a, 0), 5);
  EXPECT_STREQ(zv_variant_array_get_string(a, 1), "x");
  EXPECT_EQ(zv_variant_array_get_pointer(a, 2), &s);
  EXPECT_EQ(s.refs, 2);
  zv_variant_array_clear(a);
  EXPECT_EQ(s.refs, 1);

  zv_variant_array_pack(a, "iZi", 1, 2);  // an unknown letter takes no argument
  EXPECT_EQ(ints(a), (std::vector<int>{1, 2}));
  zv_variant_array_clear(a);

  int x = 0;
  // Twelve letters read thirteen arguments, because the final 'a' takes a pointer and its destroy
  // function. The list must match the letters in order and promoted type, since a variadic call
  // checks neither.
  zv_variant_array_pack(a, "boynquxtfd*a", 7, -1, 255, -2, 65535, 4000000000u, -5LL, 6ULL, 0.5,
                        0.25, &x, zv_malloc(2), destroy);
  const char tags[] = "boynquxtfd*a";
  ASSERT_EQ(zv_variant_array_count(a), 12u);
  for (uint32_t i = 0; i < 12; ++i) {
    zv_variant* e = zv_variant_array_get(a, i);
    EXPECT_EQ(e->type, tags[i]) << i;
    zv_variant_unref(e);
  }
  EXPECT_TRUE(zv_variant_array_get_bool(a, 0));
  EXPECT_EQ(zv_variant_array_get_int8(a, 1), -1);
  EXPECT_EQ(zv_variant_array_get_uint32(a, 5), 4000000000u);
  EXPECT_EQ(zv_variant_array_get_float(a, 8), 0.5f);
  EXPECT_EQ(zv_variant_array_get_double(a, 9), 0.25);

  bool b = false;
  int8_t o = 0;
  uint16_t q = 0;
  uint32_t u = 0;
  int64_t xx = 0;
  float f = 0;
  double dd = 0;
  void* p = nullptr;
  // Each letter moves on by one element, but an unknown one writes nothing and has no output
  // pointer. Here Z, Z and ? skip the 'y', 'n' and 't' elements, so eight pointers serve eleven
  // letters and the result counts elements passed, not values written.
  EXPECT_EQ(zv_variant_array_unpack(a, "boZZqux?fd*", &b, &o, &q, &u, &xx, &f, &dd, &p), 11);
  EXPECT_TRUE(b);
  EXPECT_EQ(o, -1);
  EXPECT_EQ(q, 65535);
  EXPECT_EQ(u, 4000000000u);
  EXPECT_EQ(xx, -5);
  EXPECT_EQ(f, 0.5f);
  EXPECT_EQ(dd, 0.25);
  EXPECT_EQ(p, &x);
  zv_variant_unref(a);

  // An empty letter string yields null, not an empty array.
  EXPECT_EQ(zv_variant_new_array_pack("", 1), nullptr);
  zv_variant* scalar = zv_variant_new_int32(1);
  zv_variant_array_pack(scalar, "i", 3);
  EXPECT_EQ(scalar->type, 'i');
  zv_variant_unref(scalar);
}

TEST_F(Variant, UnpackStopsAtAShortArray) {
  zv_variant* a = zv_variant_new_array_pack("ic", 10, "t");
  int32_t i1 = 0, i2 = 0, i3 = -7;
  // The second element is a string, yet it still counts as unpacked: a tag mismatch does not end
  // the walk, only running out of elements does.
  EXPECT_EQ(zv_variant_array_unpack(a, "ii", &i1, &i2), 2);
  EXPECT_EQ(i1, 10);
  const char* text = nullptr;
  EXPECT_EQ(zv_variant_array_unpack(a, "ic", &i1, &text), 2);
  EXPECT_STREQ(text, "t");
  // 'c' of a non-string element gives null, never the payload word as a pointer.
  text = "unchanged";
  EXPECT_EQ(zv_variant_array_unpack(a, "c", &text), 1);
  EXPECT_EQ(text, nullptr);
  zv_variant_array_clear(a);
  zv_variant_array_pack(a, "ii", 1, 2);
  i1 = i2 = 0;
  // Running short returns 0, not the number of values stored. The first two outputs are already
  // written by then, and the third keeps its -7.
  EXPECT_EQ(zv_variant_array_unpack(a, "iii", &i1, &i2, &i3), 0);
  EXPECT_EQ(i1, 1);
  EXPECT_EQ(i2, 2);
  EXPECT_EQ(i3, -7);
  EXPECT_EQ(zv_variant_array_unpack(a, "", &i1), 0);
  zv_variant_unref(a);
}

// Copies the raw bits of the double, because a cast to an integer would turn 1.5 into 1.
uint64_t slot_of(double d) {
  uint64_t out;
  memcpy(&out, &d, sizeof out);
  return out;
}
uint64_t slot_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }

TEST_F(Variant, PackFromAnArgumentBlock) {
  Shared s;
  g_destroyed = 0;
  void* owned = zv_malloc(3);
  // Slot 0 points to the letters and each argument after it fills one 64-bit slot. 'f' also reads
  // a slot holding a double, 'a' uses two slots, 's' three and the space none, so seven letters
  // give six elements.
  const uint64_t block[] = {slot_of("ifdca s"),
                            static_cast<uint64_t>(-4),
                            slot_of(1.5),
                            slot_of(2.25),
                            slot_of("str"),
                            slot_of(owned),
                            slot_of(reinterpret_cast<void*>(destroy)),
                            slot_of(&s),
                            slot_of(reinterpret_cast<void*>(shared_ref)),
                            slot_of(reinterpret_cast<void*>(shared_unref))};
  zv_variant* a = zv_variant_new_array_vpack(block);
  ASSERT_EQ(zv_variant_array_count(a), 6u);
  EXPECT_EQ(zv_variant_array_get_int32(a, 0), -4);
  EXPECT_EQ(zv_variant_array_get_float(a, 1), 1.5f);
  EXPECT_EQ(zv_variant_array_get_double(a, 2), 2.25);
  EXPECT_STREQ(zv_variant_array_get_string(a, 3), "str");
  EXPECT_EQ(zv_variant_array_get_autoptr(a, 4), owned);
  EXPECT_EQ(zv_variant_array_get_pointer(a, 5), &s);
  const uint64_t more[] = {slot_of("Zi"), 9};
  zv_variant_array_append_vpack(a, more);
  EXPECT_EQ(zv_variant_array_count(a), 7u);
  EXPECT_EQ(zv_variant_array_get_int32(a, 6), 9);
  const uint64_t empty[] = {slot_of("")};
  EXPECT_EQ(zv_variant_new_array_vpack(empty), nullptr);
  zv_variant_unref(a);
  // Releasing the array runs destroy once on the owned block and returns the reference taken on s.
  EXPECT_EQ(g_destroyed, 1);
  EXPECT_EQ(s.refs, 1);
}

TEST_F(Variant, AppendFormat) {
  zv_variant* a = zv_variant_new_array();
  EXPECT_EQ(zv_variant_array_append_format(nullptr, "x"), -104);
  EXPECT_EQ(zv_variant_array_append_format(a, nullptr), -104);
  EXPECT_EQ(zv_variant_array_append_format(a, "%d:%s", 3, "z"), 0);
  std::string huge(5000, 'h');
  EXPECT_EQ(zv_variant_array_append_format(a, "%s", huge.c_str()), 0);
  EXPECT_STREQ(zv_variant_array_get_string(a, 0), "3:z");
  // The appended text is cut to 4095 bytes, and the call still reports 0.
  EXPECT_EQ(strlen(zv_variant_array_get_string(a, 1)), 4095u);
  zv_variant_unref(a);
}

}  // namespace
