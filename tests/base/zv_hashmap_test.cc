/*
 * Checks the hash map through its results and through its raw fields, such as capacity, used and
 * the hashes array. The integer tests cast numbers to pointers and pass null functions, so a key's
 * hash is the number itself and its slot can be worked out by hand. The string tests give the map
 * heap copies and read back what it freed from the g_freed log. Where allocations are counted, the
 * map lives in an inner scope, because it has to be destroyed before live() is compared with 0.
 */
#include "base/zv_hashmap.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "base/zv_alloc.h"
#include "base/zv_string.h"
#include "support/counting_allocator.h"
#include "support/failing_allocator.h"

namespace {

// Frees the map on every way out of a test, including the early return of a failed ASSERT.
// unique_ptr does not call it for a null map.
struct MapDeleter {
  void operator()(zv_hashmap* m) const { zv_hashmap_free(m); }
};
using Map = std::unique_ptr<zv_hashmap, MapDeleter>;

// The result is a number in pointer form and must not be dereferenced. It suits maps without key
// functions or destructors, not string_map(), whose functions read and free what they are given.
void* w(uintptr_t x) { return reinterpret_cast<void*>(x); }
uintptr_t u(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Keys in slot order, as iteration sees them.
std::vector<uintptr_t> slot_order(const zv_hashmap* m) {
  std::vector<uintptr_t> keys;
  void *k, *v;
  // The cursor starts one before slot 0, so the first call can return an entry stored in slot 0.
  int32_t i = -1;
  while (zv_hashmap_next(m, &k, &v, &i)) keys.push_back(u(k));
  return keys;
}

// Texts in the order they were freed. A destructor gets nothing but the pointer, so the log has to
// be global, and a test clears it between steps.
std::vector<std::string> g_freed;
void record_free(void* p) {
  // The text is copied before zv_free, after which p can no longer be read.
  g_freed.emplace_back(static_cast<const char*>(p));
  zv_free(p);
}

// The map owns its keys and values here, so both must come from zv_strdup or another zv_
// allocation. Lookups and removals may pass literals, since it is the stored pointers that get
// freed.
Map string_map() {
  Map m(zv_hashmap_new(zv_hash_eq_str, zv_hash_djb2_str));
  zv_hashmap_set_destructors(m.get(), record_free, record_free);
  g_freed.clear();
  return m;
}

TEST(HashMap, EighthEntryIntoEmptySlotsRehashesToThirtyTwo) {
  Map m(zv_hashmap_new(nullptr, nullptr));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->capacity, 8);
  EXPECT_EQ(m->modulus, 7u);
  EXPECT_EQ(m->mask, 7u);
  // 10 to 16 modulo 7 give start slots 3, 4, 5, 6, 0, 1 and 2, so these seven keys fill slots 0 to
  // 6 without a collision and slot 7 stays empty.
  for (uintptr_t k = 10; k < 17; k++) EXPECT_TRUE(zv_hashmap_put(m.get(), w(k), w(k * 100)));
  EXPECT_EQ(m->capacity, 8);
  EXPECT_EQ(m->used, 7u);
  // 17 starts at slot 3 and probes 4, 6, 1, 5, 2 and 0 before it reaches 7. No start slot is ever
  // 7, as the modulus is 7, so that slot is reached by probing alone. With used at 8 the table
  // then grows.
  EXPECT_TRUE(zv_hashmap_put(m.get(), w(17), w(1700)));
  EXPECT_EQ(m->capacity, 32);
  EXPECT_EQ(m->modulus, 31u);
  EXPECT_EQ(m->mask, 31u);
  EXPECT_EQ(m->used, 8u);
  EXPECT_EQ(zv_hashmap_count(m.get()), 8u);
  // Identity hashes below the modulus land in their own slots.
  EXPECT_EQ(slot_order(m.get()), (std::vector<uintptr_t>{10, 11, 12, 13, 14, 15, 16, 17}));
  for (uintptr_t k = 10; k < 18; k++) EXPECT_EQ(u(zv_hashmap_get(m.get(), w(k))), k * 100);
}

TEST(HashMap, CollidingKeysProbeInGrowingSteps) {
  Map m(zv_hashmap_new(nullptr, nullptr));
  // 5, 12 and 19 all start at slot 5 (mod 7): 5, then 5+1, then 6+2 masked to 0.
  for (uintptr_t k : {5, 12, 19}) zv_hashmap_put(m.get(), w(k), w(k));
  // Iteration follows slots 0, 5 and 6, not the order of insertion.
  EXPECT_EQ(slot_order(m.get()), (std::vector<uintptr_t>{19, 5, 12}));
  EXPECT_EQ(m->values, m->keys);  // a set keeps one array
  // The full hash is stored, not the slot number: slot 6 holds 12 and slot 0 holds 19.
  EXPECT_EQ(m->hashes[5], 5u);
  EXPECT_EQ(m->hashes[6], 12u);
  EXPECT_EQ(m->hashes[0], 19u);
}

// In the hashes array 0 marks an empty slot and 1 a removed one, so a real hash of 0 or 1 has to
// be raised to 2. Keys 0, 1 and 2 then share one stored hash and are told apart by comparing the
// keys.
TEST(HashMap, HashesBelowTwoAreStoredAsTwo) {
  Map m(zv_hashmap_new(nullptr, nullptr));
  for (uintptr_t k : {0, 1, 2}) zv_hashmap_put(m.get(), w(k), w(k + 50));
  EXPECT_EQ(zv_hashmap_count(m.get()), 3u);
  for (uintptr_t k : {0, 1, 2}) {
    EXPECT_TRUE(zv_hashmap_contains(m.get(), w(k))) << k;
    EXPECT_EQ(u(zv_hashmap_get(m.get(), w(k))), k + 50) << k;
  }
  for (int32_t i = 0; i < m->capacity; i++) EXPECT_TRUE(m->hashes[i] == 0 || m->hashes[i] == 2);
}

TEST(HashMap, PutReplacesKeyAndValueAndFreesTheOldOnes) {
  // Declared before the inner scope, so it still counts when the map's destructor releases the
  // last strings.
  carvo_test::CountingAllocator counter;
  {
    Map m = string_map();
    EXPECT_TRUE(zv_hashmap_put(m.get(), zv_strdup("k"), zv_strdup("v1")));
    char* new_key = zv_strdup("k");
    // False means that the key was already present. The map has still taken both strings, so the
    // caller must not free them.
    EXPECT_FALSE(zv_hashmap_put(m.get(), new_key, zv_strdup("v2")));
    // Both key copies read "k", so the log cannot show which one was freed. The pointer comparison
    // with new_key below settles that.
    EXPECT_EQ(g_freed, (std::vector<std::string>{"k", "v1"}));
    EXPECT_STREQ(static_cast<char*>(zv_hashmap_get(m.get(), "k")), "v2");
    void *k, *v;
    int32_t i = -1;
    ASSERT_TRUE(zv_hashmap_next(m.get(), &k, &v, &i));
    EXPECT_EQ(k, new_key);
    EXPECT_EQ(zv_hashmap_count(m.get()), 1u);

    // Without replace-key the stored key stays and the one passed in is freed.
    g_freed.clear();
    EXPECT_FALSE(zv_hashmap_put_ex(m.get(), zv_strdup("k"), zv_strdup("v3"), false));
    EXPECT_EQ(g_freed, (std::vector<std::string>{"k", "v2"}));
    i = -1;
    ASSERT_TRUE(zv_hashmap_next(m.get(), &k, &v, &i));
    EXPECT_EQ(k, new_key);
    EXPECT_STREQ(static_cast<char*>(v), "v3");

    // Putting again the very pointers already stored must not free them.
    g_freed.clear();
    // v still points to the stored "v3" from the last iteration step. Freeing the old pair without
    // comparing pointers would leave the map holding freed memory.
    EXPECT_FALSE(zv_hashmap_put(m.get(), new_key, v));
    EXPECT_TRUE(g_freed.empty());
    EXPECT_STREQ(static_cast<char*>(zv_hashmap_get(m.get(), "k")), "v3");
  }
  EXPECT_EQ(counter.live(), 0);
}

TEST(HashMap, TombstonesKeepProbeChainsAndAreReused) {
  Map m(zv_hashmap_new(nullptr, nullptr));
  zv_hashmap_put(m.get(), w(3), w(30));
  zv_hashmap_put(m.get(), w(10), w(100));  // also starts at 3, lands in 4
  // Writing 0 into slot 3 would end the search for 10 there, before slot 4. The mark 1 keeps the
  // search going, and used still counts the slot, so it stays at 2.
  EXPECT_TRUE(zv_hashmap_remove(m.get(), w(3)));
  EXPECT_EQ(m->hashes[3], 1u);
  EXPECT_EQ(m->used, 2u);
  EXPECT_EQ(u(zv_hashmap_get(m.get(), w(10))), 100u);  // probes past the tombstone
  EXPECT_FALSE(zv_hashmap_contains(m.get(), w(3)));
  EXPECT_FALSE(zv_hashmap_remove(m.get(), w(3)));
  // The search goes 3, 4, 6 and finds slot 6 empty, so 17 is known to be absent before slot 3 is
  // taken. That slot was already counted in used, which therefore does not rise.
  EXPECT_TRUE(zv_hashmap_put(m.get(), w(17), w(170)));  // starts at 3: takes the tombstone
  EXPECT_EQ(m->hashes[3], 17u);
  EXPECT_EQ(m->used, 2u);
  EXPECT_EQ(zv_hashmap_count(m.get()), 2u);
  // A key already stored behind a tombstone is replaced, not added twice.
  EXPECT_TRUE(zv_hashmap_remove(m.get(), w(17)));
  // Slot 3 is a tombstone again. An insert that stopped there would store 10 a second time, so it
  // has to search on to slot 4 first.
  EXPECT_FALSE(zv_hashmap_put(m.get(), w(10), w(101)));
  EXPECT_EQ(zv_hashmap_count(m.get()), 1u);
  EXPECT_EQ(u(zv_hashmap_get(m.get(), w(10))), 101u);
}

TEST(HashMap, MassRemovalShrinksButNeverBelowEight) {
  Map m(zv_hashmap_new(nullptr, nullptr));
  for (uintptr_t k = 0; k < 100; k++) zv_hashmap_put(m.get(), w(k + 1000), w(k));
  EXPECT_EQ(m->capacity, 128);
  int32_t last = m->capacity;
  for (uintptr_t k = 0; k < 100; k++) {
    ASSERT_TRUE(zv_hashmap_remove(m.get(), w(k + 1000)));
    EXPECT_LE(m->capacity, last);
    last = m->capacity;
    if (m->capacity > 8) {
      // At capacity 128 at least 32 entries must remain; with 31 the table has to be smaller
      // already. At capacity 8 there is nothing smaller, so the rule is not checked there.
      EXPECT_LE(static_cast<uint32_t>(m->capacity), 4 * m->count);
    }
    // Checking every remaining key after each removal catches an entry lost in any of the
    // shrinking rehashes.
    for (uintptr_t j = k + 1; j < 100; j++) ASSERT_TRUE(zv_hashmap_contains(m.get(), w(j + 1000)));
  }
  EXPECT_EQ(m->capacity, 8);
  EXPECT_EQ(zv_hashmap_count(m.get()), 0u);
}

TEST(HashMap, StoredZeroIsOnlyToldApartByContains) {
  Map m(zv_hashmap_new(nullptr, nullptr));
  zv_hashmap_put(m.get(), w(5), nullptr);
  EXPECT_EQ(zv_hashmap_get(m.get(), w(5)), nullptr);
  EXPECT_EQ(zv_hashmap_get(m.get(), w(6)), nullptr);
  EXPECT_TRUE(zv_hashmap_contains(m.get(), w(5)));
  EXPECT_FALSE(zv_hashmap_contains(m.get(), w(6)));
  EXPECT_NE(m->values, m->keys);  // the first value unlike its key splits the arrays
}

TEST(HashMap, ClearOfAnEmptiedMapKeepsTombstonesAndSize) {
  Map m(zv_hashmap_new(nullptr, nullptr));
  for (uintptr_t k : {3, 4, 5}) zv_hashmap_put(m.get(), w(k), w(k));
  for (uintptr_t k : {3, 4, 5}) zv_hashmap_remove(m.get(), w(k));
  // With no entries left, clear leaves the arrays as they are, so the three tombstones still count
  // in used.
  zv_hashmap_clear(m.get());
  EXPECT_EQ(m->capacity, 8);
  EXPECT_EQ(m->used, 3u);
  EXPECT_EQ(m->hashes[3], 1u);
  // Clear of a grown map with entries empties it and shrinks it back to 8.
  for (uintptr_t k = 0; k < 40; k++) zv_hashmap_put(m.get(), w(k), w(k));
  zv_hashmap_clear(m.get());
  EXPECT_EQ(m->capacity, 8);
  EXPECT_EQ(m->used, 0u);
  EXPECT_EQ(zv_hashmap_count(m.get()), 0u);
  EXPECT_FALSE(zv_hashmap_contains(m.get(), w(7)));
}

TEST(HashMap, ClearAndDeleteCallTheFreeFunctionsRemoveDoesNot) {
  carvo_test::CountingAllocator counter;
  {
    Map m = string_map();
    for (const char* k : {"a", "b", "c", "d"}) zv_hashmap_put(m.get(), zv_strdup(k), zv_strdup("v"));
    EXPECT_TRUE(zv_hashmap_delete(m.get(), "a"));
    EXPECT_EQ(g_freed, (std::vector<std::string>{"a", "v"}));
    g_freed.clear();
    void* k = nullptr;
    void* v = nullptr;
    int32_t i = -1;
    // Stops with k and v on the entry "b". When iteration ends first, the && keeps strcmp from
    // reading the null key.
    while (zv_hashmap_next(m.get(), &k, &v, &i) && strcmp(static_cast<char*>(k), "b") != 0) {
    }
    // remove forgets the entry without freeing it. Its pointers had to be fetched beforehand, and
    // the two zv_free calls below are now the caller's duty.
    EXPECT_TRUE(zv_hashmap_remove(m.get(), "b"));
    EXPECT_TRUE(g_freed.empty());
    zv_free(k);
    zv_free(v);
    zv_hashmap_clear(m.get());
    // "c" and "d" were left, each with a key and a value, which makes four strings.
    EXPECT_EQ(g_freed.size(), 4u);
    EXPECT_EQ(zv_hashmap_count(m.get()), 0u);
    zv_hashmap_put(m.get(), zv_strdup("e"), zv_strdup("v"));  // usable after clear
  }
  EXPECT_EQ(counter.live(), 0);
}

TEST(HashMap, IteratorVisitsEveryEntryOnceThenStops) {
  Map m(zv_hashmap_new(nullptr, nullptr));
  for (uintptr_t k = 1; k <= 20; k++) zv_hashmap_put(m.get(), w(k * 7919), w(k));
  zv_hashmap_remove(m.get(), w(3 * 7919));
  // Both start out non-null, so the check for null after the loop proves that the final call
  // cleared them.
  void *k = w(1), *v = w(1);
  int32_t i = -1;
  uint32_t seen = 0;
  uintptr_t sum = 0;
  while (zv_hashmap_next(m.get(), &k, &v, &i)) {
    seen++;
    sum += u(v);
  }
  EXPECT_EQ(seen, zv_hashmap_count(m.get()));
  // 1 to 20 add up to 210, and the removed entry held 3.
  EXPECT_EQ(sum, 210u - 3u);
  EXPECT_EQ(k, nullptr);
  EXPECT_EQ(v, nullptr);
  // The cursor ends at or past the capacity, so one more call returns false again instead of
  // starting over.
  EXPECT_GE(i, m->capacity);
  EXPECT_FALSE(zv_hashmap_next(m.get(), &k, &v, &i));
  struct Acc { uint32_t n; uintptr_t sum; } acc{0, 0};
  // The lambda captures nothing, as it is passed as a plain function pointer, so its totals travel
  // through the user argument. Returning true lets the walk go on.
  zv_hashmap_foreach(m.get(), [](void*, void* value, void* user) {
    auto* a = static_cast<Acc*>(user);
    a->n++;
    a->sum += reinterpret_cast<uintptr_t>(value);
    return true;
  }, &acc);
  EXPECT_EQ(acc.n, seen);
  EXPECT_EQ(acc.sum, sum);
}

TEST(HashMap, AFullTableAfterAFailedRehashStillAnswers) {
  Map m(zv_hashmap_new(nullptr, nullptr));
  for (uintptr_t k = 0; k < 7; k++) zv_hashmap_put(m.get(), w(k + 100), w(k));
  {
    carvo_test::FailingAllocator fail;
    fail.fail_all();
    // 100 to 106 fill slots 0 to 6, and 107 probes from slot 2 to slot 7, the last free one. False
    // is therefore not proof that nothing was stored.
    EXPECT_FALSE(zv_hashmap_put(m.get(), w(107), w(7)));  // stored, but the rehash failed
    EXPECT_EQ(m->capacity, 8);
    EXPECT_EQ(m->used, 8u);
    // No empty slot is left: lookups and inserts of absent keys must still end.
    EXPECT_FALSE(zv_hashmap_contains(m.get(), w(999)));
    EXPECT_EQ(zv_hashmap_get(m.get(), w(998)), nullptr);
    EXPECT_FALSE(zv_hashmap_put(m.get(), w(997), w(1)));
    for (uintptr_t k = 0; k < 8; k++) EXPECT_EQ(u(zv_hashmap_get(m.get(), w(k + 100))), k);
    EXPECT_TRUE(zv_hashmap_remove(m.get(), w(100)));
    EXPECT_TRUE(zv_hashmap_put(m.get(), w(997), w(1)));  // takes the tombstone
  }
  // The failing allocator is gone, so the table can grow again. The nine entries are 101 to 107,
  // 997 and 996.
  EXPECT_TRUE(zv_hashmap_put(m.get(), w(996), w(2)));
  EXPECT_EQ(zv_hashmap_count(m.get()), 9u);
  EXPECT_GT(m->capacity, 8);
}

TEST(HashMap, OutOfMemoryNeverCorruptsTheMap) {
  carvo_test::CountingAllocator counter;
  {
    Map m = string_map();
    for (const char* k : {"a", "b", "c"}) zv_hashmap_put(m.get(), zv_strdup(k), zv_strdup(k));
    {
      carvo_test::FailingAllocator fail;
      fail.fail_all();
      zv_hashmap_clear(m.get());  // no memory for fresh arrays: emptied in place
      EXPECT_EQ(g_freed.size(), 6u);
      EXPECT_EQ(zv_hashmap_count(m.get()), 0u);
      EXPECT_FALSE(zv_hashmap_contains(m.get(), "a"));
    }
    zv_hashmap_put(m.get(), zv_strdup("x"), zv_strdup("y"));
    EXPECT_STREQ(static_cast<char*>(zv_hashmap_get(m.get(), "x")), "y");
  }
  EXPECT_EQ(counter.live(), 0);
  Map set(zv_hashmap_new(nullptr, nullptr));
  zv_hashmap_put(set.get(), w(4), w(4));
  // Declared after set and so destroyed before it, which means the map is freed with the normal
  // allocator back in place.
  carvo_test::FailingAllocator fail;
  fail.fail_all();
  // Splitting the shared array fails: nothing is stored, the old entry is intact.
  EXPECT_FALSE(zv_hashmap_put(set.get(), w(5), w(6)));
  EXPECT_FALSE(zv_hashmap_contains(set.get(), w(5)));
  // False is also the normal answer for a key that is present, so the lookup that follows is what
  // shows that the value was not replaced.
  EXPECT_FALSE(zv_hashmap_put(set.get(), w(4), w(9)));
  EXPECT_EQ(u(zv_hashmap_get(set.get(), w(4))), 4u);
  EXPECT_EQ(zv_hashmap_new(nullptr, nullptr), nullptr);
}

TEST(HashMap, HashFunctionTable) {
  const uint32_t u32 = 0xDEADBEEF;
  const uint64_t u64 = 0x100000007ull;
  const int16_t i16 = -1;
  struct Case { const char* name; uint32_t got; uint32_t want; };
  // Doubles are cut toward zero and reduced to the low 32 bits: -3.9 becomes -3, or 0xFFFFFFFD,
  // and 1099511627781 is 2^40 + 5, which leaves 5. NaN and 1e300 fit no 64-bit integer and give 0.
  double d1 = 3.9, d2 = -3.9, d3 = 1099511627781.0, dn = NAN, dbig = 1e300;
  // The two djb2 forms differ on bytes above 0x7f: the byte 0xff adds -1 in zv_hash_djb2_str but
  // 255 in zv_hash_djb2_len. Such a text gets two different hashes, so the forms cannot be mixed
  // in one map.
  const Case cases[] = {
      {"direct", zv_hash_direct(w(0x100000009ull)), 9},
      {"djb2 empty", zv_hash_djb2_str(""), 5381},
      {"djb2 a", zv_hash_djb2_str("a"), 5381 * 33 + 97},
      {"djb2 signed", zv_hash_djb2_str("\xff"), 5381 * 33 - 1},
      {"djb2_len unsigned", zv_hash_djb2_len("\xff", 1), 5381 * 33 + 255},
      {"djb2_len none", zv_hash_djb2_len("abc", 0), 5381},
      {"u32", zv_hash_u32_ptr(&u32), 0xDEADBEEF},
      {"u64", zv_hash_u64_ptr(&u64), 7},
      {"u16 sign-extended", zv_hash_u16_ptr(&i16), 0xFFFFFFFF},
      {"double", zv_hash_double_ptr(&d1), 3},
      {"double negative", zv_hash_double_ptr(&d2), 0xFFFFFFFD},
      {"double low half", zv_hash_double_ptr(&d3), 5},
      {"double nan", zv_hash_double_ptr(&dn), 0},
      {"double huge", zv_hash_double_ptr(&dbig), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  double pz = 0.0, nz = -0.0;
  EXPECT_TRUE(zv_hash_eq_double_ptr(&pz, &nz));
  EXPECT_FALSE(zv_hash_eq_double_ptr(&dn, &dn));
  uint16_t a = 7, b = 7;
  EXPECT_TRUE(zv_hash_eq_u16_ptr(&a, &b));
  // x and y share the low half 1 and so the hash. Equality has to compare all 64 bits to keep them
  // apart.
  uint64_t x = 1, y = 0x100000001ull;
  EXPECT_EQ(zv_hash_u64_ptr(&x), zv_hash_u64_ptr(&y));
  EXPECT_FALSE(zv_hash_eq_u64_ptr(&x, &y));
  EXPECT_TRUE(zv_hash_eq_str("ab", "ab"));
  EXPECT_FALSE(zv_hash_eq_str("ab", "abc"));
}

TEST(HashMap, StringRecordKeysAreFoundThroughViews) {
  carvo_test::CountingAllocator counter;
  {
    Map m(zv_hashmap_new(zv_hash_eq_string, zv_hash_string));
    // The values are plain numbers, so they get no destructor; the map owns just its key records.
    zv_hashmap_set_destructors(m.get(), [](void* p) { zv_string_free(static_cast<zv_string*>(p)); }, nullptr);
    for (uintptr_t i = 0; i < 50; i++) {
      char name[16];
      snprintf(name, sizeof name, "key%u", static_cast<unsigned>(i));
      zv_hashmap_put(m.get(), zv_string_new(name), w(i + 1));
    }
    // Lives on the stack and serves for lookups alone. Deleting through it frees the record stored
    // in the map, not the view.
    zv_string view;
    zv_string_view(&view, "key42");
    EXPECT_EQ(u(zv_hashmap_get(m.get(), &view)), 43u);
    zv_string_view(&view, "key50");
    EXPECT_FALSE(zv_hashmap_contains(m.get(), &view));
    zv_string_view(&view, "key7");
    EXPECT_TRUE(zv_hashmap_delete(m.get(), &view));
    EXPECT_EQ(zv_hashmap_count(m.get()), 49u);
  }
  EXPECT_EQ(counter.live(), 0);
}

TEST(HashMap, NullMapsAreAccepted) {
  EXPECT_FALSE(zv_hashmap_put(nullptr, w(1), w(1)));
  EXPECT_EQ(zv_hashmap_get(nullptr, w(1)), nullptr);
  EXPECT_FALSE(zv_hashmap_contains(nullptr, w(1)));
  EXPECT_FALSE(zv_hashmap_remove(nullptr, w(1)));
  EXPECT_EQ(zv_hashmap_count(nullptr), 0u);
  void *k = w(1), *v = w(1);
  int32_t i = -1;
  // Even without a map the key output is cleared, so a caller does not go on with a stale pointer.
  EXPECT_FALSE(zv_hashmap_next(nullptr, &k, &v, &i));
  EXPECT_EQ(k, nullptr);
  zv_hashmap_clear(nullptr);
  zv_hashmap_free(nullptr);
}

}  // namespace
