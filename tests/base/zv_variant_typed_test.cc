// The typed accessors: dict getters over raw bits, typed setters and their getters,
// refusals on a wrong target, get-or-add and in-place setting.
#include "base/zv_variant.h"

#include <gtest/gtest.h>

#include "base/zv_alloc.h"
#include "base/zv_variant_test_util.h"

using namespace variant_test;

namespace {

// Runs the typed variant calls against dict, array and single-value variants and checks what the
// stored bits, tags and reference counts become. The getters are fed entries of other types, the
// setters are paired with their getters, and refused calls are checked for leaving their target
// alone. Ownership runs through all of it: each test drops the references it holds, and destroy
// callbacks are counted in the shared g_destroyed, which a test must zero before relying on it.
TEST_F(Variant, DictGettersReadRawBitsWithoutConversion) {
  int marker = 0;
  zv_variant* d = zv_variant_new_dict();
  zv_variant_dict_set_int32(d, "neg", -3);
  zv_variant_dict_set_float(d, "f", 1.5f);
  zv_variant_dict_set_int64(d, "big", 5000000000LL);
  zv_variant_dict_set_int32(d, "minus1", -1);
  zv_variant_dict_set_int32(d, "i256", 256);
  zv_variant_dict_set_int32(d, "five", 5);
  zv_variant_dict_set_string(d, "empty", "");
  zv_variant_dict_set_string(d, "s", "text");

  EXPECT_EQ(zv_variant_dict_get_int32(d, "missing", 7), 7);
  EXPECT_EQ(zv_variant_dict_get_int32(d, "neg", 7), -3);
  // The float's bits come back as they are: 1.5f is 0x3FC00000, which is 1069547520.
  EXPECT_EQ(zv_variant_dict_get_int32(d, "f", 0), 1069547520);
  // Only the low 32 bits are returned: 5000000000 - 4294967296 = 705032704.
  EXPECT_EQ(zv_variant_dict_get_int32(d, "big", 0), 705032704);
  // The stored 32 bits are not sign-extended, so -1 reads back as 0xFFFFFFFF with a zero upper
  // half.
  EXPECT_EQ(zv_variant_dict_get_int64(d, "minus1", 0), 4294967295LL);
  // Only the low byte counts for bool, and 256 is 0x100. The default of true shows that the false
  // came from the entry.
  EXPECT_FALSE(zv_variant_dict_get_bool(d, "i256", true));
  EXPECT_STREQ(zv_variant_dict_get_string(d, "five", "dflt"), "dflt");
  EXPECT_EQ(zv_variant_dict_get_string(d, "empty", "dflt"), nullptr);
  EXPECT_STREQ(zv_variant_dict_get_string(d, "s", nullptr), "text");
  // The default is for a missing key only. An entry that holds no such pointer gives null, as the
  // next line shows by contrast.
  EXPECT_EQ(zv_variant_dict_get_autoptr(d, "five", &marker), nullptr);
  EXPECT_EQ(zv_variant_dict_get_autoptr(d, "missing", &marker), &marker);
  EXPECT_EQ(zv_variant_dict_get_sharedptr(d, "five", &marker), nullptr);
  // -3 is 0xFFFFFFFD, so its low byte is 0xfd.
  EXPECT_EQ(zv_variant_dict_get_uint8(d, "neg", 0), 0xfd);
  EXPECT_EQ(zv_variant_dict_get_int16(d, "missing", -9), -9);
  EXPECT_EQ(zv_variant_dict_get_int32(nullptr, "neg", 11), 11);
  EXPECT_EQ(zv_variant_dict_get_int32(d, "", 12), 12);
  zv_variant_unref(d);
}

TEST_F(Variant, EveryTypedSetterRoundTripsWithItsGetter) {
  zv_variant* d = zv_variant_new_dict();
  zv_variant* a = zv_variant_new_array();
  zv_variant* v = zv_variant_new();
  int x = 0;
// Sends one value through a dict entry, an array element and the reused variant v. The getter's
// default is {}, a zero value, so each value passed in must be non-zero for a match to prove
// anything. zv_variant_dict_get hands out a counted reference, hence the unref.
#define ROUND_TRIP(name, value, tag)                                     \
  do {                                                                   \
    zv_variant_dict_set_##name(d, #name, value);                         \
    EXPECT_EQ(zv_variant_dict_get_##name(d, #name, {}), value) << #name; \
    zv_variant* e = zv_variant_dict_get(d, #name);                       \
    EXPECT_EQ(e->type, tag) << #name;                                    \
    zv_variant_unref(e);                                                 \
    zv_variant_array_append_##name(a, value);                            \
    uint32_t last = zv_variant_array_count(a) - 1;                       \
    EXPECT_EQ(zv_variant_array_get_##name(a, last), value) << #name;     \
    EXPECT_EQ(zv_variant_set_##name(v, value), v);                       \
    EXPECT_EQ(v->type, tag) << #name;                                    \
  } while (0)
  ROUND_TRIP(bool, true, 'b');
  ROUND_TRIP(int8, int8_t{-100}, 'o');
  // The unsigned values lie above the signed maximum of the same width (250 over 127, 60000 over
  // 32767), so reading them as signed would show.
  ROUND_TRIP(uint8, uint8_t{250}, 'y');
  ROUND_TRIP(int16, int16_t{-30000}, 'n');
  ROUND_TRIP(uint16, uint16_t{60000}, 'q');
  ROUND_TRIP(int32, int32_t{-2000000000}, 'i');
  ROUND_TRIP(uint32, uint32_t{4000000000u}, 'u');
  ROUND_TRIP(int64, int64_t{-9000000000000LL}, 'x');
  ROUND_TRIP(uint64, uint64_t{18000000000000000000ull}, 't');
  ROUND_TRIP(float, 0.25f, 'f');
  // 1e300 is beyond the range of float, so any narrowing on the way would break the match.
  ROUND_TRIP(double, 1e300, 'd');
#undef ROUND_TRIP
  // Pointers stay outside the macro because their setter is named ptr and their getter pointer.
  zv_variant_dict_set_ptr(d, "ptr", &x);
  EXPECT_EQ(zv_variant_dict_get_pointer(d, "ptr", nullptr), &x);
  zv_variant_array_append_ptr(a, &x);
  EXPECT_EQ(zv_variant_array_get_pointer(a, zv_variant_array_count(a) - 1), &x);
  EXPECT_EQ(zv_variant_set_ptr(v, &x)->type, '*');
  zv_variant_dict_set_sized_ptr(d, "sized", &x, 32);
  zv_variant* sized = zv_variant_dict_get(d, "sized");
  EXPECT_EQ(sized->length, 32u);
  zv_variant_unref(sized);
  // Two characters are taken, and EXPECT_STREQ passes only if the element is terminated after
  // them.
  zv_variant_array_append_string_len(a, "abcdef", 2);
  EXPECT_STREQ(zv_variant_array_get_string(a, zv_variant_array_count(a) - 1), "ab");
  EXPECT_EQ(zv_variant_array_get_string(a, 0), nullptr);  // not a string element
  // Ownership of the block goes to the dict, so the test does not free it.
  zv_variant_dict_set_memory_take(d, "mt", zv_strdup("blk"), 3);
  EXPECT_EQ(memcmp(zv_variant_dict_get_pointer(d, "mt", nullptr), "blk", 3), 0);
  EXPECT_EQ(zv_variant_set_ptr(nullptr, &x), nullptr);
  EXPECT_EQ(zv_variant_set_int32(nullptr, 1), nullptr);
  for (zv_variant* e : {d, a, v}) zv_variant_unref(e);
}

TEST_F(Variant, TypedSettersOnAWrongTargetChangeNothingAndLeakNothing) {
  zv_variant* i = zv_variant_new_int32(4);
  zv_variant_dict_set_int32(i, "k", 1);
  zv_variant_dict_set_string(i, "k", "s");
  zv_variant_dict_set_memory_take(i, "k", zv_malloc(4), 4);  // consumed all the same
  zv_variant_array_append_int32(i, 1);
  zv_variant_array_append_autoptr(i, &g_destroyed, destroy);  // not taken, not destroyed
  EXPECT_EQ(i->type, 'i');
  EXPECT_EQ(bits(i), 4u);
  zv_variant_unref(i);
}

TEST_F(Variant, GetOrAddDict) {
  zv_variant* d = zv_variant_new_dict();
  zv_variant* sub = zv_variant_dict_get_or_add_dict(d, "sub");
  ASSERT_NE(sub, nullptr);
  // One reference belongs to the dict and one to the caller.
  EXPECT_EQ(zv_variant_refcount(sub), 2u);
  zv_variant* again = zv_variant_dict_get_or_add_dict(d, "sub");
  EXPECT_EQ(again, sub);
  zv_variant_dict_set_int32(d, "num", 1);
  // An existing entry of another type is not replaced by a dict; the call returns null.
  EXPECT_EQ(zv_variant_dict_get_or_add_dict(d, "num"), nullptr);
  EXPECT_EQ(zv_variant_dict_get_or_add_dict(sub, ""), nullptr);
  // again and sub are the same variant, so this drops two references to it before d drops its own.
  for (zv_variant* v : {again, sub, d}) zv_variant_unref(v);
}

TEST_F(Variant, SetInPlaceIsSeenByEveryHolder) {
  Shared s;
  zv_variant* d = zv_variant_new_dict();
  zv_variant* v = zv_variant_new_int32(1);
  // The dict holds v itself and not a copy, so each later change made through v is visible through
  // d.
  zv_variant_dict_set(d, "v", v);
  zv_variant_set_string(v, "now text");
  EXPECT_STREQ(zv_variant_dict_get_string(d, "v", nullptr), "now text");
  zv_variant_set_string(v, v->value.str);  // its own payload: copied before it is freed
  EXPECT_STREQ(v->value.str, "now text");
  zv_variant_set_string(v, nullptr);
  EXPECT_EQ(v->type, 'c');
  EXPECT_EQ(v->value.str, nullptr);
  zv_variant_set_memory(v, nullptr, 2);
  EXPECT_EQ(v->length, 2u);
  // A shared pointer without a ref function is refused, and the 'm' payload from the call before
  // stays.
  EXPECT_EQ(zv_variant_set_sharedptr(v, &s, nullptr, shared_unref), nullptr);
  EXPECT_EQ(v->type, 'm');  // untouched
  // The variant takes a reference of its own, which raises the count to 2. Replacing the payload
  // with the autoptr below gives it back.
  zv_variant_set_sharedptr(v, &s, shared_ref, shared_unref);
  EXPECT_EQ(s.refs, 2);
  g_destroyed = 0;
  zv_variant_set_autoptr(v, zv_malloc(1), destroy);
  EXPECT_EQ(s.refs, 1);
  // Replacing the autoptr runs its destroy callback, exactly once.
  zv_variant_set_double(v, 2.5);
  EXPECT_EQ(g_destroyed, 1);
  EXPECT_EQ(zv_variant_dict_get_double(d, "v", 0), 2.5);
  zv_variant_unref(v);
  zv_variant_unref(d);
}

}  // namespace
