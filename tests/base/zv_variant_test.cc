// Variants as values: references, scalars, strings, memory and pointers, dicts and
// arrays, copies, merges and clones.
#include "base/zv_variant.h"

#include <string.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/zv_alloc.h"
#include "base/zv_variant_test_util.h"

using namespace variant_test;

namespace {

// Follows the count from 1 to 2 and back, reading the text in between to show that a release which
// is not the last leaves the payload alone. Null is accepted by both ref and unref.
TEST_F(Variant, NewHasOneReferenceAndLastReleaseFreesPayload) {
  zv_variant* v = zv_variant_new_string("payload");
  EXPECT_EQ(zv_variant_refcount(v), 1u);
  EXPECT_EQ(zv_variant_ref(v), v);
  EXPECT_EQ(zv_variant_refcount(v), 2u);
  zv_variant_unref(v);
  EXPECT_EQ(zv_variant_refcount(v), 1u);
  EXPECT_STREQ(v->value.str, "payload");
  zv_variant_unref(v);  // frees record and text; TearDown checks nothing is left
  EXPECT_EQ(zv_variant_ref(nullptr), nullptr);
  zv_variant_unref(nullptr);
}

// Readers may look at the whole 64-bit payload word, so a narrow value must leave the upper bits
// zero. An int8 of -1 is stored as 0xff, not as sixty-four one bits, and a float keeps its own
// 32-bit pattern.
TEST_F(Variant, ScalarConstructorsStoreZeroExtendedBits) {
  struct Case {
    zv_variant* v;
    uint8_t tag;
    uint64_t bits;
  } cases[] = {
      {zv_variant_new_bool(true), 'b', 1},
      {zv_variant_new_int8(-1), 'o', 0xff},
      {zv_variant_new_uint8(200), 'y', 200},
      {zv_variant_new_int16(-2), 'n', 0xfffe},
      {zv_variant_new_uint16(65535), 'q', 0xffff},
      {zv_variant_new_int32(-1), 'i', 0xffffffffu},
      {zv_variant_new_uint32(3000000000u), 'u', 3000000000u},
      {zv_variant_new_int64(-3), 'x', 0xfffffffffffffffdull},
      {zv_variant_new_uint64(5000000000ull), 't', 5000000000ull},
      {zv_variant_new_float(1.5f), 'f', 0x3fc00000u},
      {zv_variant_new_double(1.5), 'd', 0x3ff8000000000000ull},
      {zv_variant_new_ptr(reinterpret_cast<void*>(0x1234)), '*', 0x1234},
      {zv_variant_new(), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    ASSERT_NE(c.v, nullptr);
    EXPECT_EQ(c.v->type, c.tag);
    EXPECT_EQ(bits(c.v), c.bits);
    EXPECT_EQ(c.v->length, 0u);
    zv_variant_unref(c.v);
  }
}

TEST_F(Variant, StringConstructors) {
  // Empty text, null text and zero length all end in the same state: tag 'c', a null pointer and
  // length 0. Code that reads value.str directly must therefore expect null from a valid string
  // variant.
  for (zv_variant* v : {zv_variant_new_string(""), zv_variant_new_string(nullptr),
                        zv_variant_new_string_len("abc", 0), zv_variant_new_string_len(nullptr, 3),
                        zv_variant_new_string_take(nullptr, 4)}) {
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type, 'c');
    EXPECT_EQ(v->value.str, nullptr);
    EXPECT_EQ(v->length, 0u);
    zv_variant_unref(v);
  }
  zv_variant* v = zv_variant_new_string_len("abcdef", 3);
  EXPECT_STREQ(v->value.str, "abc");
  EXPECT_EQ(v->length, 3u);
  zv_variant_unref(v);

  // A take constructor consumes its block even when it keeps nothing of it.
  v = zv_variant_new_string_take(zv_strdup("unused"), 0);
  EXPECT_EQ(v->value.str, nullptr);
  zv_variant_unref(v);
  // With a nonzero length the variant adopts the very block it was given, so the caller must not
  // free it afterwards.
  char* block = zv_strdup("taken");
  v = zv_variant_new_string_take(block, 5);
  EXPECT_EQ(v->value.str, block);
  zv_variant_unref(v);
}

// Formatting 2000 characters keeps the first 1023, and length reports what was stored, not what
// was asked for.
TEST_F(Variant, FormattedStringIsCutAt1023Bytes) {
  std::string long_text(2000, 'z');
  zv_variant* v = zv_variant_new_string_format("%s", long_text.c_str());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->length, 1023u);
  EXPECT_EQ(strlen(v->value.str), 1023u);
  zv_variant_unref(v);
  v = zv_variant_new_string_format("%d-%s", 7, "x");
  EXPECT_STREQ(v->value.str, "7-x");
  zv_variant_unref(v);
}

TEST_F(Variant, MemoryConstructors) {
  // A null source with a nonzero length gives a zero-filled block of that length, whereas length 0
  // gives a null pointer even when the source is not null.
  zv_variant* v = zv_variant_new_memory(nullptr, 4);
  ASSERT_EQ(v->type, 'm');
  EXPECT_EQ(v->length, 4u);
  EXPECT_EQ(memcmp(v->value.mem, "\0\0\0\0", 4), 0);
  zv_variant_unref(v);
  v = zv_variant_new_memory("ab", 0);
  EXPECT_EQ(v->value.mem, nullptr);
  zv_variant_unref(v);
  // Memory is copied by length, so a zero byte in the middle does not end it.
  v = zv_variant_new_memory("a\0b", 3);
  EXPECT_EQ(memcmp(v->value.mem, "a\0b", 3), 0);
  zv_variant_unref(v);
  v = zv_variant_new_memory_take(zv_malloc(8), 0);  // consumed, not kept
  EXPECT_EQ(v->value.mem, nullptr);
  zv_variant_unref(v);
}

TEST_F(Variant, AutoptrDestroysItsPointerOnceOnLastRelease) {
  // The counter is shared by all tests in the program, so each test that checks it has to reset it
  // first.
  g_destroyed = 0;
  zv_variant* v = zv_variant_new_autoptr(zv_malloc(16), destroy);
  zv_variant_ref(v);
  zv_variant_unref(v);
  EXPECT_EQ(g_destroyed, 0);
  zv_variant_unref(v);
  EXPECT_EQ(g_destroyed, 1);
  v = zv_variant_new_autoptr(nullptr, destroy);  // nothing to destroy
  zv_variant_unref(v);
  EXPECT_EQ(g_destroyed, 1);
}

TEST_F(Variant, SharedptrHoldsOneReference) {
  Shared s;
  // Without an object or a ref function no variant is made, and s keeps its count of 1.
  EXPECT_EQ(zv_variant_new_sharedptr(&s, nullptr, shared_unref), nullptr);
  EXPECT_EQ(zv_variant_new_sharedptr(nullptr, shared_ref, shared_unref), nullptr);
  zv_variant* v = zv_variant_new_sharedptr(&s, shared_ref, shared_unref);
  EXPECT_EQ(s.refs, 2);
  EXPECT_EQ(zv_variant_get_pointer(v), &s);
  EXPECT_EQ(s.refs, 2);  // a plain read adds nothing
  // Unlike the plain read, this getter takes a reference for the caller, which the shared_unref
  // below gives back. The count runs 2, 3, 2, then 1 once the variant is gone.
  EXPECT_EQ(zv_variant_get_sharedptr(v), &s);
  EXPECT_EQ(s.refs, 3);
  shared_unref(&s);
  zv_variant_unref(v);
  EXPECT_EQ(s.refs, 1);

  // With refuse set, shared_ref returns null and leaves the count alone. The constructor must pass
  // that on as null instead of wrapping an object it holds no reference to.
  s.refuse = true;
  EXPECT_EQ(zv_variant_new_sharedptr(&s, shared_ref, shared_unref), nullptr);  // no holder left
}

TEST_F(Variant, PointerAccessByTag) {
  int x = 0;
  // A null destroy function leaves the pointer alone on release, which is what lets this variant
  // wrap a stack variable.
  zv_variant* a = zv_variant_new_autoptr(&x, nullptr);
  zv_variant* p = zv_variant_new_ptr(&x);
  zv_variant* i = zv_variant_new_int32(5);
  EXPECT_EQ(zv_variant_get_pointer(a), &x);
  EXPECT_EQ(zv_variant_get_autoptr(a), &x);
  EXPECT_EQ(zv_variant_get_pointer(p), &x);
  EXPECT_EQ(zv_variant_get_autoptr(p), nullptr);
  EXPECT_EQ(zv_variant_get_sharedptr(p), nullptr);
  EXPECT_EQ(zv_variant_get_pointer(nullptr), nullptr);
  // The general getter does not reject a scalar: it hands back the payload word itself, here 5. A
  // caller has to check the tag before following the pointer.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(zv_variant_get_pointer(i)), 5u);
  for (zv_variant* v : {a, p, i}) zv_variant_unref(v);
}

TEST_F(Variant, ClearAndResetType) {
  // One variant is taken through several tags. Clearing empties the payload but keeps the record,
  // so the same pointer can be given a new type afterwards.
  zv_variant* v = zv_variant_new_string("text");
  zv_variant_clear(v);
  EXPECT_EQ(v->type, 0);
  EXPECT_EQ(v->value.str, nullptr);
  EXPECT_EQ(v->length, 0u);

  zv_variant_reset_type(v, '[');
  ASSERT_EQ(v->type, '[');
  ASSERT_NE(v->value.array, nullptr);
  zv_variant_array_append_int32(v, 1);
  zv_variant_reset_type(v, '[');  // same tag: untouched
  EXPECT_EQ(zv_variant_array_count(v), 1u);
  // A different tag drops the old payload and builds an empty one for the new type: a dict with no
  // entries, an autoptr record around a null pointer, or zero bits for a number.
  zv_variant_reset_type(v, '{');
  EXPECT_EQ(v->type, '{');
  EXPECT_EQ(zv_variant_dict_count(v), 0u);
  zv_variant_reset_type(v, 'a');
  ASSERT_NE(v->value.autoptr, nullptr);
  EXPECT_EQ(v->value.autoptr->ptr, nullptr);
  zv_variant_reset_type(v, 'i');
  EXPECT_EQ(v->type, 'i');
  EXPECT_EQ(bits(v), 0u);
  zv_variant_unref(v);
}

TEST_F(Variant, StringCompareNeverReadsNonStringPayloads) {
  zv_variant* null_v = zv_variant_new();
  zv_variant* empty = zv_variant_new_string("");
  zv_variant* abc = zv_variant_new_string("abc");
  zv_variant* num = zv_variant_new_int32(0x41);  // would be a wild pointer if read as text
  zv_variant* dbl = zv_variant_new_double(1.0);
  struct Case {
    zv_variant* v;
    const char* text;
    // Only the sign counts. A variant with tag 0 equals both empty and null text, while a string
    // variant holding no text ranks above "" and below "a". Numbers and a null variant rank above
    // the text they are tested with.
    int expected_sign;
  } cases[] = {
      {null_v, "", 0}, {null_v, nullptr, 0}, {empty, "", 1},   {abc, nullptr, 1},
      {abc, "abc", 0}, {abc, "abd", -1},     {abc, "abb", 1},  {empty, "a", -1},
      {num, "A", 1},   {dbl, "x", 1},        {null_v, "x", 1}, {nullptr, "x", 1},
  };
  for (const Case& c : cases) {
    int r = zv_variant_string_compare(c.v, c.text);
    // Reduces the result to -1, 0 or 1, since only its sign is compared: a result of -37 becomes 0
    // - 1 = -1.
    EXPECT_EQ((r > 0) - (r < 0), c.expected_sign) << (c.text ? c.text : "(null)");
  }
  for (zv_variant* v : {null_v, empty, abc, num, dbl}) zv_variant_unref(v);
}

TEST_F(Variant, DictSetGetHasRemoveCount) {
  // The counts below include the test's own reference, so a value held by the dict and by a local
  // variable shows 2, and 1 once the dict has let go.
  zv_variant* d = zv_variant_new_dict();
  zv_variant* one = zv_variant_new_int32(1);
  zv_variant_dict_set(d, "k", one);
  EXPECT_EQ(zv_variant_refcount(one), 2u);
  EXPECT_TRUE(zv_variant_dict_has(d, "k"));
  EXPECT_FALSE(zv_variant_dict_has(d, "K"));
  EXPECT_EQ(zv_variant_dict_count(d), 1u);

  // Storing the value already there is safe and changes nothing.
  zv_variant_dict_set(d, "k", one);
  EXPECT_EQ(zv_variant_refcount(one), 2u);

  // A second value under the same key replaces and releases the first.
  zv_variant* two = zv_variant_new_int32(2);
  zv_variant_dict_set(d, "k", two);
  EXPECT_EQ(zv_variant_refcount(one), 1u);
  EXPECT_EQ(zv_variant_dict_count(d), 1u);
  EXPECT_EQ(zv_variant_dict_get_int32(d, "k", 0), 2);

  // Ignored: empty or null key, null value, non-dict target.
  zv_variant_dict_set(d, "", one);
  zv_variant_dict_set(d, nullptr, one);
  zv_variant_dict_set(d, "n", nullptr);
  // Here the target is an int32 variant, so the call must leave it alone and take no reference on
  // the value.
  zv_variant_dict_set(two, "k", one);
  EXPECT_EQ(zv_variant_dict_count(d), 1u);
  EXPECT_EQ(zv_variant_refcount(one), 1u);

  // get hands out a reference that outlives the entry.
  zv_variant* got = zv_variant_dict_get(d, "k");
  EXPECT_EQ(got, two);
  zv_variant_dict_remove(d, "k");
  EXPECT_FALSE(zv_variant_dict_has(d, "k"));
  EXPECT_EQ(zv_variant_refcount(got), 2u);  // ours and the local "two"
  EXPECT_EQ(got->value.bits, 2u);
  zv_variant_unref(got);
  // A missing key and a target that is not a dict both give null, so there is no reference to
  // release.
  EXPECT_EQ(zv_variant_dict_get(d, "k"), nullptr);
  EXPECT_EQ(zv_variant_dict_get(one, "k"), nullptr);

  zv_variant_unref(one);
  zv_variant_unref(two);
  zv_variant_unref(d);
}

TEST_F(Variant, DictClearAndForeach) {
  zv_variant* d = zv_variant_new_dict();
  // Fifty keys are enough to show that the walk reaches every entry; their order is not checked,
  // because the results are gathered in a map.
  for (int i = 0; i < 50; ++i) zv_variant_dict_set_int32(d, ("key" + std::to_string(i)).c_str(), i);
  std::map<std::string, int> seen;
  // The callback only reads the value and does not release it: the reference stays with the dict.
  // State reaches the callback through the user pointer, as the lambda captures nothing.
  zv_variant_dict_foreach(
      d,
      [](zv_string* key, zv_variant* value, void* user) {
        (*static_cast<std::map<std::string, int>*>(user))[key->data] =
            static_cast<int>(value->value.bits);
      },
      &seen);
  ASSERT_EQ(seen.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen["key" + std::to_string(i)], i);
  zv_variant_dict_clear(d);
  EXPECT_EQ(zv_variant_dict_count(d), 0u);
  zv_variant_dict_set_int32(d, "again", 1);
  EXPECT_EQ(zv_variant_dict_count(d), 1u);
  zv_variant_unref(d);
}

TEST_F(Variant, ArrayOperations) {
  zv_variant* a = zv_variant_new_array();
  zv_variant* v[5];
  for (int i = 0; i < 5; ++i) v[i] = zv_variant_new_int32(i);
  // The elements go in out of order to exercise each way of adding: [1], [0,1], [0,1,3],
  // [0,1,2,3], then 4 at the end.
  zv_variant_array_append(a, v[1]);
  zv_variant_array_prepend(a, v[0]);
  zv_variant_array_append(a, v[3]);
  zv_variant_array_insert(a, 2, v[2]);
  zv_variant_array_insert(a, 4, v[4]);  // index == count: at the end
  zv_variant_array_insert(a, 9, v[4]);  // past the end: ignored
  zv_variant_array_append(a, nullptr);
  EXPECT_EQ(ints(a), (std::vector<int>{0, 1, 2, 3, 4}));
  for (zv_variant* e : v) EXPECT_EQ(zv_variant_refcount(e), 2u);

  // Slot 0 now holds v[4] as well as slot 4, so its count is the local reference plus two. The
  // replaced v[0] falls back to the local one alone.
  zv_variant_array_set(a, 0, v[4]);
  EXPECT_EQ(zv_variant_refcount(v[0]), 1u);
  EXPECT_EQ(zv_variant_refcount(v[4]), 3u);
  // The valid range differs by operation: insert accepts an index equal to the count, while set
  // and remove need an existing element.
  zv_variant_array_set(a, 5, v[0]);  // index == count: ignored
  zv_variant_array_remove(a, 5);
  zv_variant_array_remove(a, 1);
  EXPECT_EQ(ints(a), (std::vector<int>{4, 2, 3, 4}));
  EXPECT_EQ(zv_variant_refcount(v[1]), 1u);

  EXPECT_EQ(zv_variant_array_get(a, 4), nullptr);
  // Past the end, the typed getter gives 0, which looks the same as a stored 0. The plain getter
  // tells them apart by returning null.
  EXPECT_EQ(zv_variant_array_get_int32(a, 4), 0);
  zv_variant* got = zv_variant_array_get(a, 1);
  EXPECT_EQ(got, v[2]);
  EXPECT_EQ(zv_variant_refcount(got), 3u);
  zv_variant_unref(got);

  zv_variant_array_clear(a);
  EXPECT_EQ(zv_variant_array_count(a), 0u);
  // Clearing releases each slot separately, including both slots that held v[4], so every element
  // is back to its local reference.
  for (zv_variant* e : v) EXPECT_EQ(zv_variant_refcount(e), 1u);
  zv_variant_array_append(a, v[0]);  // storage kept, still usable
  EXPECT_EQ(zv_variant_array_count(a), 1u);

  // Not an array: nothing happens.
  zv_variant_array_append(v[1], v[2]);
  EXPECT_EQ(zv_variant_array_count(v[1]), 0u);
  EXPECT_EQ(zv_variant_refcount(v[2]), 1u);

  for (zv_variant* e : v) zv_variant_unref(e);
  zv_variant_unref(a);
}

TEST_F(Variant, ArraySetWithTheElementAlreadyInItsSlot) {
  zv_variant* a = zv_variant_new_array();
  zv_variant* d =
      zv_variant_array_append_new_dict(a);  // borrowed: the array holds the only reference
  ASSERT_NE(d, nullptr);
  zv_variant_dict_set_int32(d, "x", 1);
  // The slot holds the only reference to d, so the new one must be taken before the old one is
  // released. In the other order the count would reach 0 and d would be freed while being stored.
  zv_variant_array_set(a, 0, d);
  EXPECT_EQ(zv_variant_refcount(d), 1u);
  zv_variant* e = zv_variant_array_get(a, 0);
  EXPECT_EQ(zv_variant_dict_get_int32(e, "x", 0), 1);  // still alive (ASan would catch a free)
  zv_variant_unref(e);
  zv_variant_unref(a);
}

TEST_F(Variant, ArrayAppendNewContainersAreHeldByTheArray) {
  zv_variant* a = zv_variant_new_array();
  // The returned container is borrowed and is not released here, unlike e0 and e1 below, which
  // array_get hands out with a reference of their own.
  zv_variant* inner = zv_variant_array_append_new_array(a);
  zv_variant_array_append_string(inner, "s");
  zv_variant* d = zv_variant_array_append_new_dict(a);
  zv_variant_dict_set_int32(d, "n", 3);
  zv_variant* e0 = zv_variant_array_get(a, 0);
  zv_variant* e1 = zv_variant_array_get(a, 1);
  EXPECT_STREQ(zv_variant_array_get_string(e0, 0), "s");
  EXPECT_EQ(zv_variant_dict_get_int32(e1, "n", 0), 3);
  zv_variant_unref(e0);
  zv_variant_unref(e1);
  zv_variant* scalar = zv_variant_new_int32(1);
  // With no array to hold the new dict, nothing is returned, so the caller has to check for null
  // before filling it.
  EXPECT_EQ(zv_variant_array_append_new_dict(scalar), nullptr);
  zv_variant_unref(scalar);
  zv_variant_unref(a);
}

// {"a": 1, "b": {"c": 2}} over {"b": {"d": 3}, "e": 4}
TEST_F(Variant, CopyIntoDictIsADeepMergeInWhichTheSourceWins) {
  zv_variant* src = zv_variant_new_dict();
  zv_variant_dict_set_int32(src, "a", 1);
  // This call returns a reference the caller owns, whether the dict was found or added, so sb is
  // released once filled and db at the end of the test.
  zv_variant* sb = zv_variant_dict_get_or_add_dict(src, "b");
  zv_variant_dict_set_int32(sb, "c", 2);
  zv_variant_dict_set_string(src, "e", "from source");
  zv_variant_unref(sb);

  zv_variant* dst = zv_variant_new_dict();
  zv_variant* db = zv_variant_dict_get_or_add_dict(dst, "b");
  zv_variant_dict_set_int32(db, "d", 3);
  zv_variant_dict_set_int32(dst, "e", 4);
  zv_variant* de = zv_variant_dict_get(dst, "e");  // another holder of the target's "e"
  zv_variant_dict_set_int32(dst, "f", 5);

  EXPECT_EQ(zv_variant_copy(dst, src), dst);
  // The merged keys are a, b, e and f: b and e exist on both sides and are counted once, and f,
  // which the source lacks, survives.
  EXPECT_EQ(zv_variant_dict_count(dst), 4u);
  EXPECT_EQ(zv_variant_dict_get_int32(dst, "a", 0), 1);
  EXPECT_EQ(zv_variant_dict_get_int32(dst, "f", 0), 5);
  zv_variant* b_after = zv_variant_dict_get(dst, "b");
  EXPECT_EQ(b_after, db);  // the same variant, changed in place
  EXPECT_EQ(zv_variant_dict_get_int32(db, "c", 0), 2);
  EXPECT_EQ(zv_variant_dict_get_int32(db, "d", 0), 3);
  // A value merged over an existing one is written into it, so every holder sees it.
  EXPECT_EQ(de->type, 'c');
  EXPECT_STREQ(de->value.str, "from source");
  // The source is left as it was and shares nothing mutable with the target.
  zv_variant_dict_set_int32(db, "c", 99);
  zv_variant* sb2 = zv_variant_dict_get(src, "b");
  EXPECT_EQ(zv_variant_dict_get_int32(sb2, "c", 0), 2);
  EXPECT_EQ(zv_variant_dict_count(src), 3u);

  for (zv_variant* v : {sb2, b_after, de, db, dst, src}) zv_variant_unref(v);
}

TEST_F(Variant, ArraysAreReplacedInAMergeButAppendedInADirectCopy) {
  zv_variant* src = zv_variant_new_dict();
  zv_variant* sl = zv_variant_new_array_pack("ii", 1, 2);
  // The dict takes its own reference, so sl and dl stay usable after the merge and can be copied
  // directly below.
  zv_variant_dict_set(src, "list", sl);
  zv_variant* dst = zv_variant_new_dict();
  zv_variant* dl = zv_variant_new_array_pack("i", 9);
  zv_variant_dict_set(dst, "list", dl);
  zv_variant_copy(dst, src);
  zv_variant* now = zv_variant_dict_get(dst, "list");
  EXPECT_EQ(ints(now), (std::vector<int>{1, 2}));
  EXPECT_NE(now, sl);                      // a copy, not the source's array
  EXPECT_EQ(zv_variant_refcount(dl), 1u);  // the old list was released
  zv_variant_unref(now);

  // Copying array onto array directly adds the source's elements after the existing ones, so [9]
  // and [1, 2] give [9, 1, 2]. Under a dict key the same pair gave [1, 2].
  zv_variant_copy(dl, sl);
  EXPECT_EQ(ints(dl), (std::vector<int>{9, 1, 2}));
  EXPECT_EQ(zv_variant_array_copy(dl, dst), nullptr);  // not an array source
  for (zv_variant* v : {dl, dst, sl, src}) zv_variant_unref(v);
}

TEST_F(Variant, CloneSharesAutoptrAndTakesSharedReferences) {
  g_destroyed = 0;
  Shared s;
  zv_variant* src = zv_variant_new_dict();
  zv_variant_dict_set_autoptr(src, "own", zv_malloc(4), destroy);
  zv_variant_dict_set_sharedptr(src, "shared", &s, shared_ref, shared_unref);
  zv_variant_dict_set_memory(src, "mem", "xyz", 3);
  zv_variant_dict_set_string(src, "str", "text");
  zv_variant* own = zv_variant_dict_get(src, "own");
  // One reference belongs to the source dict and one to own. The clone's entry and own_clone raise
  // it to 4 below.
  ASSERT_EQ(zv_variant_refcount(own), 2u);
  EXPECT_EQ(s.refs, 2);

  zv_variant* clone = zv_variant_clone(src);
  zv_variant* own_clone = zv_variant_dict_get(clone, "own");
  EXPECT_EQ(own_clone, own);  // never duplicated
  EXPECT_EQ(zv_variant_refcount(own), 4u);
  zv_variant_unref(own_clone);
  EXPECT_EQ(s.refs, 3);
  // Memory is duplicated, so the two dicts hold different blocks with equal bytes.
  EXPECT_NE(zv_variant_dict_get_pointer(clone, "mem", nullptr),
            zv_variant_dict_get_pointer(src, "mem", nullptr));
  EXPECT_EQ(memcmp(zv_variant_dict_get_pointer(clone, "mem", nullptr), "xyz", 3), 0);
  EXPECT_STREQ(zv_variant_dict_get_string(clone, "str", nullptr), "text");

  // Emptying the clone gives back its references only: s drops from 3 to 2, and the autoptr is
  // still held by the source and by own.
  zv_variant_dict_clear(clone);
  EXPECT_EQ(g_destroyed, 0);  // the source still holds it
  EXPECT_EQ(s.refs, 2);
  zv_variant_unref(clone);

  // An autoptr cannot be copied into an existing variant: it stays as it was.
  zv_variant* target = zv_variant_new_int32(5);
  EXPECT_EQ(zv_variant_copy(target, own), nullptr);
  EXPECT_EQ(target->type, 'i');
  zv_variant_unref(target);

  // The last two references go here, own and then the source's entry, so destroy runs exactly once
  // even though the autoptr was shared with a clone.
  zv_variant_unref(own);
  zv_variant_unref(src);
  EXPECT_EQ(g_destroyed, 1);
  EXPECT_EQ(s.refs, 1);
}

TEST_F(Variant, CopyIntoAnExistingVariantByTag) {
  Shared s;
  // The same target receives one tag after another, so each copy must also release what the
  // previous one left behind.
  zv_variant* t = zv_variant_new_dict();
  zv_variant* str = zv_variant_new_string_len("ab\0cd", 5);
  EXPECT_EQ(zv_variant_copy(t, str), t);
  EXPECT_EQ(t->type, 'c');
  EXPECT_STREQ(t->value.str, "ab");  // up to the first zero
  EXPECT_EQ(t->length, 2u);

  zv_variant* mem = zv_variant_new_memory("a\0b", 3);
  zv_variant_copy(t, mem);
  EXPECT_EQ(t->type, 'm');
  EXPECT_EQ(t->length, 3u);
  EXPECT_NE(t->value.mem, mem->value.mem);

  zv_variant* sp = zv_variant_new_sharedptr(&s, shared_ref, shared_unref);
  zv_variant_copy(t, sp);
  EXPECT_EQ(t->type, 's');
  EXPECT_EQ(zv_variant_get_pointer(t), &s);
  // One reference each for the test, sp and t.
  EXPECT_EQ(s.refs, 3);

  zv_variant* sized = zv_variant_new_sized_ptr(&s, 64);
  zv_variant* sized_clone = zv_variant_clone(sized);
  EXPECT_EQ(sized_clone->type, '*');
  EXPECT_EQ(sized_clone->value.ptr, &s);
  // Cloning a sized pointer keeps the address but not the size: 64 becomes 0. Code that needs the
  // length has to carry it over itself.
  EXPECT_EQ(sized_clone->length, 0u);

  zv_variant* num = zv_variant_new_uint16(7);
  zv_variant_copy(t, num);
  // Overwriting the shared pointer with a number released t's reference, leaving those of the test
  // and sp.
  EXPECT_EQ(s.refs, 2);
  EXPECT_EQ(t->type, 'q');
  EXPECT_EQ(bits(t), 7u);

  EXPECT_EQ(zv_variant_copy(t, nullptr), nullptr);
  EXPECT_EQ(zv_variant_clone(nullptr), nullptr);
  for (zv_variant* v : {t, str, mem, sp, sized, sized_clone, num}) zv_variant_unref(v);
  EXPECT_EQ(s.refs, 1);
}

TEST_F(Variant, CopyIntoItselfOrFromItsOwnChildIsSafe) {
  zv_variant* s = zv_variant_new_string("self");
  EXPECT_EQ(zv_variant_copy(s, s), s);
  EXPECT_STREQ(s->value.str, "self");
  zv_variant* a = zv_variant_new_array_pack("ii", 1, 2);
  // Since array copies append, a self-copy that was not caught would give [1, 2, 1, 2] here, or
  // keep growing as it walked its own elements.
  zv_variant_copy(a, a);
  EXPECT_EQ(ints(a), (std::vector<int>{1, 2}));
  zv_variant* d = zv_variant_new_dict();
  zv_variant_dict_set_int32(d, "x", 1);
  zv_variant_copy(d, d);
  EXPECT_EQ(zv_variant_dict_count(d), 1u);

  // The target holds the only reference to the source: clearing it must not free the source.
  zv_variant* parent = zv_variant_new_dict();
  zv_variant* child = zv_variant_dict_get_or_add_dict(parent, "child");
  zv_variant_dict_set_int32(child, "v", 7);
  zv_variant_unref(child);
  zv_variant* borrowed = zv_variant_dict_get(parent, "child");
  // From here borrowed is valid only for as long as the parent keeps its entry, which is the
  // condition the copy below has to survive.
  zv_variant_unref(borrowed);  // now only the parent holds it
  zv_variant_copy(parent, borrowed);
  // A dict source merged into a dict target: the child's entries join the parent.
  EXPECT_EQ(zv_variant_dict_get_int32(parent, "v", 0), 7);
  for (zv_variant* v : {s, a, d, parent}) zv_variant_unref(v);
}

}  // namespace
