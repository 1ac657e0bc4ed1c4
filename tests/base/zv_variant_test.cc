#include "base/zv_variant.h"

#include <string.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "base/zv_alloc.h"
#include "support/counting_allocator.h"

using carvo_test::CountingAllocator;

namespace {

// Every test runs under a counting allocator and must leave no block behind.
class Variant : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(counter_.live(), 0) << "blocks leaked"; }
  CountingAllocator counter_;
};

// An object with its own reference count, for the shared-pointer tag.
struct Shared {
  std::atomic<int> refs{1};
  bool refuse = false;
};
void* shared_ref(void* p) {
  auto* s = static_cast<Shared*>(p);
  if (s->refuse) return nullptr;
  s->refs++;
  return s;
}
void shared_unref(void* p) { static_cast<Shared*>(p)->refs--; }

int g_destroyed = 0;
void destroy(void* p) {
  g_destroyed++;
  zv_free(p);
}

uint64_t bits(const zv_variant* v) { return v->value.bits; }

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
  char* block = zv_strdup("taken");
  v = zv_variant_new_string_take(block, 5);
  EXPECT_EQ(v->value.str, block);
  zv_variant_unref(v);
}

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
  zv_variant* v = zv_variant_new_memory(nullptr, 4);
  ASSERT_EQ(v->type, 'm');
  EXPECT_EQ(v->length, 4u);
  EXPECT_EQ(memcmp(v->value.mem, "\0\0\0\0", 4), 0);
  zv_variant_unref(v);
  v = zv_variant_new_memory("ab", 0);
  EXPECT_EQ(v->value.mem, nullptr);
  zv_variant_unref(v);
  v = zv_variant_new_memory("a\0b", 3);
  EXPECT_EQ(memcmp(v->value.mem, "a\0b", 3), 0);
  zv_variant_unref(v);
  v = zv_variant_new_memory_take(zv_malloc(8), 0);  // consumed, not kept
  EXPECT_EQ(v->value.mem, nullptr);
  zv_variant_unref(v);
}

TEST_F(Variant, AutoptrDestroysItsPointerOnceOnLastRelease) {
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
  EXPECT_EQ(zv_variant_new_sharedptr(&s, nullptr, shared_unref), nullptr);
  EXPECT_EQ(zv_variant_new_sharedptr(nullptr, shared_ref, shared_unref), nullptr);
  zv_variant* v = zv_variant_new_sharedptr(&s, shared_ref, shared_unref);
  EXPECT_EQ(s.refs, 2);
  EXPECT_EQ(zv_variant_get_pointer(v), &s);
  EXPECT_EQ(s.refs, 2);  // a plain read adds nothing
  EXPECT_EQ(zv_variant_get_sharedptr(v), &s);
  EXPECT_EQ(s.refs, 3);
  shared_unref(&s);
  zv_variant_unref(v);
  EXPECT_EQ(s.refs, 1);

  s.refuse = true;
  EXPECT_EQ(zv_variant_new_sharedptr(&s, shared_ref, shared_unref), nullptr);  // no holder left
}

TEST_F(Variant, PointerAccessByTag) {
  int x = 0;
  zv_variant* a = zv_variant_new_autoptr(&x, nullptr);
  zv_variant* p = zv_variant_new_ptr(&x);
  zv_variant* i = zv_variant_new_int32(5);
  EXPECT_EQ(zv_variant_get_pointer(a), &x);
  EXPECT_EQ(zv_variant_get_autoptr(a), &x);
  EXPECT_EQ(zv_variant_get_pointer(p), &x);
  EXPECT_EQ(zv_variant_get_autoptr(p), nullptr);
  EXPECT_EQ(zv_variant_get_sharedptr(p), nullptr);
  EXPECT_EQ(zv_variant_get_pointer(nullptr), nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(zv_variant_get_pointer(i)), 5u);
  for (zv_variant* v : {a, p, i}) zv_variant_unref(v);
}

TEST_F(Variant, ClearAndResetType) {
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
    int expected_sign;
  } cases[] = {
      {null_v, "", 0}, {null_v, nullptr, 0}, {empty, "", 1},   {abc, nullptr, 1},
      {abc, "abc", 0}, {abc, "abd", -1},     {abc, "abb", 1},  {empty, "a", -1},
      {num, "A", 1},   {dbl, "x", 1},        {null_v, "x", 1}, {nullptr, "x", 1},
  };
  for (const Case& c : cases) {
    int r = zv_variant_string_compare(c.v, c.text);
    EXPECT_EQ((r > 0) - (r < 0), c.expected_sign) << (c.text ? c.text : "(null)");
  }
  for (zv_variant* v : {null_v, empty, abc, num, dbl}) zv_variant_unref(v);
}

TEST_F(Variant, DictSetGetHasRemoveCount) {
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
  EXPECT_EQ(zv_variant_dict_get(d, "k"), nullptr);
  EXPECT_EQ(zv_variant_dict_get(one, "k"), nullptr);

  zv_variant_unref(one);
  zv_variant_unref(two);
  zv_variant_unref(d);
}

TEST_F(Variant, DictClearAndForeach) {
  zv_variant* d = zv_variant_new_dict();
  for (int i = 0; i < 50; ++i) zv_variant_dict_set_int32(d, ("key" + std::to_string(i)).c_str(), i);
  std::map<std::string, int> seen;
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

std::vector<int> ints(const zv_variant* a) {
  std::vector<int> out;
  for (uint32_t i = 0; i < zv_variant_array_count(a); ++i)
    out.push_back(zv_variant_array_get_int32(a, i));
  return out;
}

TEST_F(Variant, ArrayOperations) {
  zv_variant* a = zv_variant_new_array();
  zv_variant* v[5];
  for (int i = 0; i < 5; ++i) v[i] = zv_variant_new_int32(i);
  zv_variant_array_append(a, v[1]);
  zv_variant_array_prepend(a, v[0]);
  zv_variant_array_append(a, v[3]);
  zv_variant_array_insert(a, 2, v[2]);
  zv_variant_array_insert(a, 4, v[4]);  // index == count: at the end
  zv_variant_array_insert(a, 9, v[4]);  // past the end: ignored
  zv_variant_array_append(a, nullptr);
  EXPECT_EQ(ints(a), (std::vector<int>{0, 1, 2, 3, 4}));
  for (zv_variant* e : v) EXPECT_EQ(zv_variant_refcount(e), 2u);

  zv_variant_array_set(a, 0, v[4]);
  EXPECT_EQ(zv_variant_refcount(v[0]), 1u);
  EXPECT_EQ(zv_variant_refcount(v[4]), 3u);
  zv_variant_array_set(a, 5, v[0]);  // index == count: ignored
  zv_variant_array_remove(a, 5);
  zv_variant_array_remove(a, 1);
  EXPECT_EQ(ints(a), (std::vector<int>{4, 2, 3, 4}));
  EXPECT_EQ(zv_variant_refcount(v[1]), 1u);

  EXPECT_EQ(zv_variant_array_get(a, 4), nullptr);
  EXPECT_EQ(zv_variant_array_get_int32(a, 4), 0);
  zv_variant* got = zv_variant_array_get(a, 1);
  EXPECT_EQ(got, v[2]);
  EXPECT_EQ(zv_variant_refcount(got), 3u);
  zv_variant_unref(got);

  zv_variant_array_clear(a);
  EXPECT_EQ(zv_variant_array_count(a), 0u);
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
  zv_variant_array_set(a, 0, d);
  EXPECT_EQ(zv_variant_refcount(d), 1u);
  zv_variant* e = zv_variant_array_get(a, 0);
  EXPECT_EQ(zv_variant_dict_get_int32(e, "x", 0), 1);  // still alive (ASan would catch a free)
  zv_variant_unref(e);
  zv_variant_unref(a);
}

TEST_F(Variant, ArrayAppendNewContainersAreHeldByTheArray) {
  zv_variant* a = zv_variant_new_array();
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
  EXPECT_EQ(zv_variant_array_append_new_dict(scalar), nullptr);
  zv_variant_unref(scalar);
  zv_variant_unref(a);
}

// {"a": 1, "b": {"c": 2}} over {"b": {"d": 3}, "e": 4}
TEST_F(Variant, CopyIntoDictIsADeepMergeInWhichTheSourceWins) {
  zv_variant* src = zv_variant_new_dict();
  zv_variant_dict_set_int32(src, "a", 1);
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
  ASSERT_EQ(zv_variant_refcount(own), 2u);
  EXPECT_EQ(s.refs, 2);

  zv_variant* clone = zv_variant_clone(src);
  zv_variant* own_clone = zv_variant_dict_get(clone, "own");
  EXPECT_EQ(own_clone, own);  // never duplicated
  EXPECT_EQ(zv_variant_refcount(own), 4u);
  zv_variant_unref(own_clone);
  EXPECT_EQ(s.refs, 3);
  EXPECT_NE(zv_variant_dict_get_pointer(clone, "mem", nullptr),
            zv_variant_dict_get_pointer(src, "mem", nullptr));
  EXPECT_EQ(memcmp(zv_variant_dict_get_pointer(clone, "mem", nullptr), "xyz", 3), 0);
  EXPECT_STREQ(zv_variant_dict_get_string(clone, "str", nullptr), "text");

  zv_variant_dict_clear(clone);
  EXPECT_EQ(g_destroyed, 0);  // the source still holds it
  EXPECT_EQ(s.refs, 2);
  zv_variant_unref(clone);

  // An autoptr cannot be copied into an existing variant: it stays as it was.
  zv_variant* target = zv_variant_new_int32(5);
  EXPECT_EQ(zv_variant_copy(target, own), nullptr);
  EXPECT_EQ(target->type, 'i');
  zv_variant_unref(target);

  zv_variant_unref(own);
  zv_variant_unref(src);
  EXPECT_EQ(g_destroyed, 1);
  EXPECT_EQ(s.refs, 1);
}

TEST_F(Variant, CopyIntoAnExistingVariantByTag) {
  Shared s;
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
  EXPECT_EQ(s.refs, 3);

  zv_variant* sized = zv_variant_new_sized_ptr(&s, 64);
  zv_variant* sized_clone = zv_variant_clone(sized);
  EXPECT_EQ(sized_clone->type, '*');
  EXPECT_EQ(sized_clone->value.ptr, &s);
  EXPECT_EQ(sized_clone->length, 0u);

  zv_variant* num = zv_variant_new_uint16(7);
  zv_variant_copy(t, num);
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
  zv_variant_unref(borrowed);  // now only the parent holds it
  zv_variant_copy(parent, borrowed);
  // A dict source merged into a dict target: the child's entries join the parent.
  EXPECT_EQ(zv_variant_dict_get_int32(parent, "v", 0), 7);
  for (zv_variant* v : {s, a, d, parent}) zv_variant_unref(v);
}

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
  EXPECT_EQ(zv_variant_dict_get_int32(d, "f", 0), 1069547520);
  EXPECT_EQ(zv_variant_dict_get_int32(d, "big", 0), 705032704);
  EXPECT_EQ(zv_variant_dict_get_int64(d, "minus1", 0), 4294967295LL);
  EXPECT_FALSE(zv_variant_dict_get_bool(d, "i256", true));
  EXPECT_STREQ(zv_variant_dict_get_string(d, "five", "dflt"), "dflt");
  EXPECT_EQ(zv_variant_dict_get_string(d, "empty", "dflt"), nullptr);
  EXPECT_STREQ(zv_variant_dict_get_string(d, "s", nullptr), "text");
  EXPECT_EQ(zv_variant_dict_get_autoptr(d, "five", &marker), nullptr);
  EXPECT_EQ(zv_variant_dict_get_autoptr(d, "missing", &marker), &marker);
  EXPECT_EQ(zv_variant_dict_get_sharedptr(d, "five", &marker), nullptr);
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
  ROUND_TRIP(uint8, uint8_t{250}, 'y');
  ROUND_TRIP(int16, int16_t{-30000}, 'n');
  ROUND_TRIP(uint16, uint16_t{60000}, 'q');
  ROUND_TRIP(int32, int32_t{-2000000000}, 'i');
  ROUND_TRIP(uint32, uint32_t{4000000000u}, 'u');
  ROUND_TRIP(int64, int64_t{-9000000000000LL}, 'x');
  ROUND_TRIP(uint64, uint64_t{18000000000000000000ull}, 't');
  ROUND_TRIP(float, 0.25f, 'f');
  ROUND_TRIP(double, 1e300, 'd');
#undef ROUND_TRIP
  zv_variant_dict_set_ptr(d, "ptr", &x);
  EXPECT_EQ(zv_variant_dict_get_pointer(d, "ptr", nullptr), &x);
  zv_variant_array_append_ptr(a, &x);
  EXPECT_EQ(zv_variant_array_get_pointer(a, zv_variant_array_count(a) - 1), &x);
  EXPECT_EQ(zv_variant_set_ptr(v, &x)->type, '*');
  zv_variant_dict_set_sized_ptr(d, "sized", &x, 32);
  zv_variant* sized = zv_variant_dict_get(d, "sized");
  EXPECT_EQ(sized->length, 32u);
  zv_variant_unref(sized);
  zv_variant_array_append_string_len(a, "abcdef", 2);
  EXPECT_STREQ(zv_variant_array_get_string(a, zv_variant_array_count(a) - 1), "ab");
  EXPECT_EQ(zv_variant_array_get_string(a, 0), nullptr);  // not a string element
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
  EXPECT_EQ(zv_variant_refcount(sub), 2u);
  zv_variant* again = zv_variant_dict_get_or_add_dict(d, "sub");
  EXPECT_EQ(again, sub);
  zv_variant_dict_set_int32(d, "num", 1);
  EXPECT_EQ(zv_variant_dict_get_or_add_dict(d, "num"), nullptr);
  EXPECT_EQ(zv_variant_dict_get_or_add_dict(sub, ""), nullptr);
  for (zv_variant* v : {again, sub, d}) zv_variant_unref(v);
}

TEST_F(Variant, SetInPlaceIsSeenByEveryHolder) {
  Shared s;
  zv_variant* d = zv_variant_new_dict();
  zv_variant* v = zv_variant_new_int32(1);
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
  EXPECT_EQ(zv_variant_set_sharedptr(v, &s, nullptr, shared_unref), nullptr);
  EXPECT_EQ(v->type, 'm');  // untouched
  zv_variant_set_sharedptr(v, &s, shared_ref, shared_unref);
  EXPECT_EQ(s.refs, 2);
  g_destroyed = 0;
  zv_variant_set_autoptr(v, zv_malloc(1), destroy);
  EXPECT_EQ(s.refs, 1);
  zv_variant_set_double(v, 2.5);
  EXPECT_EQ(g_destroyed, 1);
  EXPECT_EQ(zv_variant_dict_get_double(d, "v", 0), 2.5);
  zv_variant_unref(v);
  zv_variant_unref(d);
}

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

  EXPECT_EQ(zv_variant_new_array_pack("", 1), nullptr);
  zv_variant* scalar = zv_variant_new_int32(1);
  zv_variant_array_pack(scalar, "i", 3);
  EXPECT_EQ(scalar->type, 'i');
  zv_variant_unref(scalar);
}

TEST_F(Variant, UnpackStopsAtAShortArray) {
  zv_variant* a = zv_variant_new_array_pack("ic", 10, "t");
  int32_t i1 = 0, i2 = 0, i3 = -7;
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
  EXPECT_EQ(zv_variant_array_unpack(a, "iii", &i1, &i2, &i3), 0);
  EXPECT_EQ(i1, 1);
  EXPECT_EQ(i2, 2);
  EXPECT_EQ(i3, -7);
  EXPECT_EQ(zv_variant_array_unpack(a, "", &i1), 0);
  zv_variant_unref(a);
}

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
  EXPECT_EQ(strlen(zv_variant_array_get_string(a, 1)), 4095u);
  zv_variant_unref(a);
}

}  // namespace
