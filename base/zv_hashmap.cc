/*
 * Stores opaque key and value pointers in an open-addressed table whose parallel arrays keys,
 * values and hashes are indexed by slot. Lookups, insertions and removals go through find_slot,
 * which probes by the stored hash and yields a match or a reusable slot. Removal leaves a
 * tombstone so longer probe chains stay connected, and resize_check decides when rehash rebuilds
 * the arrays and drops tombstones. While values equal their keys, one array serves as both, so
 * code that frees or copies values first checks shared_values or compares the two pointers.
 */
#include "base/zv_hashmap.h"

#include <string.h>

#include "base/zv_alloc.h"
#include "base/zv_string.h"

namespace {

// Row b: the largest prime not above 2^b (1 for b = 0); capacity 2^b uses row b.
constexpr uint32_t kPrimes[32] = {
    1,         2,         3,         7,         13,        31,         61,         127,
    251,       509,       1021,      2039,      4093,      8191,       16381,      32749,
    65521,     131071,    262139,    524287,    1048573,   2097143,    4194301,    8388593,
    16777213,  33554393,  67108859,  134217689, 268435399, 536870909,  1073741789, 2147483647};

// Eight slots is the floor; install_fresh uses the same size through its literal 8, mask 7 and
// kPrimes[3], so these must change together.
constexpr int kMinBits = 3;
constexpr int kMaxBits = 30;  // the capacity is a signed 32-bit count

// Hashes 0 and 1 are raised to 2 because the hashes array uses those numbers for empty and
// tombstone slots. Keys folded this way merely share a hash, and keys_equal still tells them
// apart.
uint32_t stored_hash(const zv_hashmap* m, const void* key) {
  uint32_t h = m->hash ? m->hash(key) : static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
  return h < 2 ? 2 : h;
}

bool keys_equal(const zv_hashmap* m, const void* stored, const void* key) {
  return m->equal ? m->equal(stored, key) : stored == key;
}

bool shared_values(const zv_hashmap* m) { return m->values == m->keys; }

// Slot of the key's entry, else the first tombstone met, else the empty slot that ended
// the probe; -1 when the table has neither (full after a failed rehash).
int64_t find_slot(const zv_hashmap* m, const void* key, uint32_t* out_h) {
  uint32_t h = stored_hash(m, key);
  *out_h = h;
  // The arrays are null while reset runs the free functions of a map being destroyed, so a lookup
  // made from there finds nothing.
  if (!m->hashes) return -1;
  uint32_t i = h % m->modulus;
  // A tombstone is remembered but does not end the probe, since the key may sit further along;
  // stopping early would let a put store the same key twice.
  int64_t tomb = -1;
  // Triangular steps over a power of two visit every slot within capacity probes.
  for (uint32_t step = 0; step < static_cast<uint32_t>(m->capacity); step++) {
    uint32_t sh = m->hashes[i];
    if (sh == 0) return tomb >= 0 ? tomb : i;
    // The cached hash is compared first, so the caller's equality function runs just for entries
    // with the same full hash.
    if (sh == h && keys_equal(m, m->keys[i], key)) return i;
    if (sh == 1 && tomb < 0) tomb = i;
    // With 8 slots and hash 10 the probe starts at 10 % 7 = 3 and then visits 4, 6, 1, 5, 2, 0 and
    // 7. The loop in rehash must follow the same sequence, or moved entries could not be found.
    i = (i + step + 1) & m->mask;
  }
  return tomb;
}

int bit_length(uint64_t v) {
  int d = 0;
  while (v) {
    d++;
    v >>= 1;
  }
  return d;
}

// Rebuilds the table at the smallest power of two above twice the live count, with a minimum of 8.
// For 8 entries, 16 has five bits, so the capacity becomes 32; for 3 entries, 6 has three bits,
// giving 8. The result is at most four times the count unless it is the minimum, so resize_check
// does not find a new table too sparse. It also serves to shrink and to purge tombstones.
bool rehash(zv_hashmap* m) {
  int b = bit_length(static_cast<uint64_t>(m->count) * 2);
  if (b < kMinBits) b = kMinBits;
  if (b > kMaxBits) return false;
  uint32_t cap = uint32_t{1} << b;
  bool separate = !shared_values(m);
  auto** keys = static_cast<void**>(zv_mallocz(cap * sizeof(void*)));
  auto** values = separate ? static_cast<void**>(zv_mallocz(cap * sizeof(void*))) : keys;
  auto* hashes = static_cast<uint32_t*>(zv_mallocz(cap * sizeof(uint32_t)));
  // The old arrays are untouched until the new ones all exist, so a failure returns false with the
  // map intact.
  if (!keys || !values || !hashes) {
    zv_free(keys);
    if (separate) zv_free(values);
    zv_free(hashes);
    return false;
  }
  uint32_t modulus = kPrimes[b], mask = cap - 1;
  for (int32_t j = 0; j < m->capacity; j++) {
    uint32_t h = m->hashes[j];
    // Empty slots and tombstones are left behind, which is why used equals count afterwards.
    if (h < 2) continue;
    uint32_t i = h % modulus;
    // No key comparison is needed because the entries are already distinct. The loop ends because
    // more than half of the new slots stay empty.
    for (uint32_t step = 1; hashes[i] != 0; step++) i = (i + step) & mask;
    hashes[i] = h;
    keys[i] = m->keys[j];
    values[i] = m->values[j];
  }
  zv_free(m->keys);
  if (separate) zv_free(m->values);
  zv_free(m->hashes);
  m->keys = keys;
  m->values = values;
  m->hashes = hashes;
  m->capacity = static_cast<int32_t>(cap);
  m->modulus = modulus;
  m->mask = mask;
  m->used = m->count;
  return true;
}

// Too sparse (above 8 slots and under a quarter full) or too full (tombstones counted).
bool resize_check(zv_hashmap* m) {
  uint64_t cap = static_cast<uint64_t>(m->capacity);
  uint64_t count = m->count, used = m->used;
  // An 8-slot table may fill completely: used 7 gives 7, used 8 gives 8 and triggers the rebuild.
  // At 32 slots the limit is 31, as 31 + 31 / 16 = 32. Shrinking starts when 32 slots hold fewer
  // than 8 live entries.
  if ((cap > 4 * count && cap > 8) || cap <= used + used / 16) return rehash(m);
  return true;
}

// Gives the map an empty 8-slot table with keys and values shared again. It overwrites the array
// pointers without freeing them and leaves count and used alone, so the caller must save the old
// arrays and reset the counters. On failure the map is unchanged.
bool install_fresh(zv_hashmap* m) {
  auto** keys = static_cast<void**>(zv_mallocz(8 * sizeof(void*)));
  auto* hashes = static_cast<uint32_t*>(zv_mallocz(8 * sizeof(uint32_t)));
  if (!keys || !hashes) {
    zv_free(keys);
    zv_free(hashes);
    return false;
  }
  m->keys = m->values = keys;
  m->hashes = hashes;
  m->capacity = 8;
  m->modulus = kPrimes[3];
  m->mask = 7;
  return true;
}

void free_entries(zv_hashmap* m, void** keys, void** values, uint32_t* hashes, int32_t cap,
                  bool zero) {
  for (int32_t i = 0; i < cap; i++) {
    if (hashes[i] < 2) continue;
    void* k = keys[i];
    void* v = values[i];
    // The slot is cleared before the free functions run, and both pointers are read before that,
    // since with a shared array clearing the key clears the value too.
    if (zero) {
      hashes[i] = 0;
      keys[i] = nullptr;
      values[i] = nullptr;
    }
    if (k && m->key_free) m->key_free(k);
    if (v && m->value_free) m->value_free(v);
  }
}

// Empties the map, calling the free functions if there are any. The counters drop to zero and the
// old arrays are detached before those functions run, so they see an empty map unless allocating
// the fresh table failed. With destroying set and no free functions, the arrays are left for
// zv_hashmap_free to release.
void reset(zv_hashmap* m, bool destroying) {
  if (m->count == 0) return;
  m->count = 0;
  m->used = 0;
  size_t cap = static_cast<size_t>(m->capacity);
  if (!m->key_free && !m->value_free) {
    if (!destroying) {
      memset(m->hashes, 0, cap * sizeof(uint32_t));
      memset(m->keys, 0, cap * sizeof(void*));
      if (!shared_values(m)) memset(m->values, 0, cap * sizeof(void*));
    }
    return;
  }
  void** keys = m->keys;
  void** values = m->values;
  uint32_t* hashes = m->hashes;
  int32_t old_cap = m->capacity;
  bool separate = values != keys;
  if (!destroying) {
    if (!install_fresh(m)) {
      // No memory for a fresh table: keep the old one, emptied in place.
      free_entries(m, keys, values, hashes, old_cap, true);
      // free_entries skips tombstones, so this wipe removes them and makes the table agree with
      // used being 0.
      memset(hashes, 0, cap * sizeof(uint32_t));
      return;
    }
  } else {
    m->keys = m->values = nullptr;
    m->hashes = nullptr;
    m->capacity = 8;
    m->modulus = kPrimes[3];
    m->mask = 7;
  }
  free_entries(m, keys, values, hashes, old_cap, true);
  zv_free(keys);
  if (separate) zv_free(values);
  zv_free(hashes);
}

// Shared by remove and delete, which differ in call_free. The slot becomes a tombstone, so count
// falls while used stays until a rehash. The entry is already out of the table when the free
// functions are called.
bool remove_entry(zv_hashmap* m, const void* key, bool call_free) {
  if (!m) return false;
  uint32_t h;
  int64_t slot = find_slot(m, key, &h);
  if (slot < 0 || m->hashes[slot] < 2) return false;
  void* k = m->keys[slot];
  void* v = m->values[slot];
  m->hashes[slot] = 1;
  m->keys[slot] = nullptr;
  m->values[slot] = nullptr;
  m->count--;
  if (call_free) {
    if (m->key_free) m->key_free(k);
    if (m->value_free) m->value_free(v);
  }
  resize_check(m);  // a failed shrink just keeps the larger table
  return true;
}

}  // namespace

extern "C" {

zv_hashmap* zv_hashmap_new(zv_hashmap_equal_fn equal, zv_hashmap_hash_fn hash) {
  auto* m = static_cast<zv_hashmap*>(zv_mallocz(sizeof(zv_hashmap)));
  if (!m) return nullptr;
  if (!install_fresh(m)) {
    zv_free(m);
    return nullptr;
  }
  m->equal = equal;
  m->hash = hash;
  return m;
}

void zv_hashmap_set_destructors(zv_hashmap* m, zv_hashmap_free_fn key_free,
                                zv_hashmap_free_fn value_free) {
  if (!m) return;
  m->key_free = key_free;
  m->value_free = value_free;
}

bool zv_hashmap_put(zv_hashmap* m, void* key, void* value) {
  return zv_hashmap_put_ex(m, key, value, true);
}

bool zv_hashmap_put_ex(zv_hashmap* m, void* key, void* value, bool replace_key) {
  if (!m) return false;
  uint32_t h;
  int64_t slot = find_slot(m, key, &h);
  // Full after an earlier rehash failed for memory: grow now or refuse.
  if (slot < 0 && (!rehash(m) || (slot = find_slot(m, key, &h)) < 0)) return false;
  uint32_t old = m->hashes[slot];
  bool fresh = old < 2;
  // The key that will be in the slot afterwards. The value is compared with this one, not with the
  // argument, to decide whether the shared array still suffices.
  void* stays_key = (fresh || replace_key) ? key : m->keys[slot];
  if (shared_values(m) && stays_key != value) {
    // First value that differs from its key: from now on values get their own array.
    auto** values = static_cast<void**>(zv_memdup(m->keys, static_cast<size_t>(m->capacity) * sizeof(void*)));
    // Nothing has been stored yet, so the map is unchanged on this failure.
    if (!values) return false;
    m->values = values;
  }
  if (fresh) {
    m->hashes[slot] = h;
    m->keys[slot] = key;
    m->values[slot] = value;
    m->count++;
    // A tombstone was already counted in used, so reusing one cannot push the table over its fill
    // limit and needs no check. After filling an empty slot, false means the growth failed, with
    // the entry already stored.
    if (old == 0) {
      m->used++;
      return resize_check(m);
    }
    return true;
  }
  void* old_key = m->keys[slot];
  void* old_value = m->values[slot];
  // Exactly one of the two equal keys is surplus: the stored one when replacing, otherwise the
  // argument.
  void* drop_key = replace_key ? old_key : key;
  m->keys[slot] = stays_key;
  m->values[slot] = value;
  // Re-putting the very pointer that stays stored must not free it.
  if (m->key_free && drop_key != stays_key) m->key_free(drop_key);
  if (m->value_free && old_value != value) m->value_free(old_value);
  return false;
}

// Null means absent or a stored null value; zv_hashmap_contains tells the two apart.
void* zv_hashmap_get(const zv_hashmap* m, const void* key) {
  if (!m) return nullptr;
  uint32_t h;
  int64_t slot = find_slot(m, key, &h);
  if (slot < 0 || m->hashes[slot] < 2) return nullptr;
  return m->values[slot];
}

bool zv_hashmap_contains(const zv_hashmap* m, const void* key) {
  if (!m) return false;
  uint32_t h;
  int64_t slot = find_slot(m, key, &h);
  return slot >= 0 && m->hashes[slot] >= 2;
}

bool zv_hashmap_remove(zv_hashmap* m, const void* key) { return remove_entry(m, key, false); }
bool zv_hashmap_delete(zv_hashmap* m, const void* key) { return remove_entry(m, key, true); }

// The result of fn is ignored, so it cannot end the walk early. Adding or removing entries from fn
// may rehash and move entries to other slots.
void zv_hashmap_foreach(const zv_hashmap* m, zv_hashmap_foreach_fn fn, void* user) {
  if (!m || !fn || !m->hashes) return;
  for (int32_t i = 0; i < m->capacity; i++)
    if (m->hashes[i] >= 2) fn(m->keys[i], m->values[i], user);
}

// The index holds the last slot returned, and the scan resumes one past it. Changing the map
// between calls can rehash it, which makes the saved index meaningless.
bool zv_hashmap_next(const zv_hashmap* m, void** key, void** value, int32_t* index) {
  if (m && index && m->hashes) {
    for (int32_t i = *index < 0 ? 0 : *index + 1; i < m->capacity; i++) {
      if (m->hashes[i] < 2) continue;
      if (key) *key = m->keys[i];
      if (value) *value = m->values[i];
      *index = i;
      return true;
    }
  }
  if (key) *key = nullptr;
  if (value) *value = nullptr;
  // Parking the index at capacity makes further calls return false again instead of restarting.
  if (m && index && *index < m->capacity) *index = m->capacity;
  return false;
}

uint32_t zv_hashmap_count(const zv_hashmap* m) { return m ? m->count : 0; }

void zv_hashmap_clear(zv_hashmap* m) {
  if (!m) return;
  reset(m, false);
  // Without free functions reset keeps the large arrays; with count at 0 this check brings them
  // back to 8 slots.
  resize_check(m);
}

void zv_hashmap_free(zv_hashmap* m) {
  if (!m) return;
  reset(m, true);
  // The values array is released separately when it is not the keys array, so a shared one is
  // freed once.
  if (m->values && m->values != m->keys) zv_free(m->values);
  zv_free(m->keys);
  zv_free(m->hashes);
  zv_free(m);
}

uint32_t zv_hash_direct(const void* key) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
}

bool zv_hash_eq_direct(const void* a, const void* b) { return a == b; }

// Bytes are sign-extended before being added, so 0xE9 adds 0xFFFFFFE9 here but 0xE9 in
// zv_hash_djb2_len. The two agree on ASCII text: "a" gives 5381 * 33 + 97 = 177670. A null key
// hashes like an empty string.
uint32_t zv_hash_djb2_str(const void* key) {
  uint32_t h = 5381;
  if (!key) return h;
  for (const char* p = static_cast<const char*>(key); *p; p++)
    h = h * 33u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(*p)));
  return h;
}

bool zv_hash_eq_str(const void* a, const void* b) {
  return zv_str_equal(static_cast<const char*>(a), static_cast<const char*>(b));
}

uint32_t zv_hash_djb2_len(const void* bytes, int32_t n) {
  uint32_t h = 5381;
  if (!bytes || n < 1) return h;
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (int32_t i = 0; i < n; i++) h = h * 33u + p[i];
  return h;
}

uint32_t zv_hash_u32_ptr(const void* key) { return key ? *static_cast<const uint32_t*>(key) : 0; }

bool zv_hash_eq_u32_ptr(const void* a, const void* b) {
  if (!a || !b) return a == b;
  return *static_cast<const uint32_t*>(a) == *static_cast<const uint32_t*>(b);
}

// Keys differing just in the upper 32 bits collide and are separated by zv_hash_eq_u64_ptr.
uint32_t zv_hash_u64_ptr(const void* key) {
  return key ? static_cast<uint32_t>(*static_cast<const uint64_t*>(key)) : 0;
}

bool zv_hash_eq_u64_ptr(const void* a, const void* b) {
  if (!a || !b) return a == b;
  return *static_cast<const uint64_t*>(a) == *static_cast<const uint64_t*>(b);
}

// The value is read as signed, so 0xFFFF hashes to 0xFFFFFFFF.
uint32_t zv_hash_u16_ptr(const void* key) {
  if (!key) return 0;
  return static_cast<uint32_t>(static_cast<int32_t>(*static_cast<const int16_t*>(key)));
}

bool zv_hash_eq_u16_ptr(const void* a, const void* b) {
  if (!a || !b) return a == b;
  return *static_cast<const uint16_t*>(a) == *static_cast<const uint16_t*>(b);
}

uint32_t zv_hash_double_ptr(const void* key) {
  if (!key) return 0;
  double d = *static_cast<const double*>(key);
  // Out of the 64-bit range (NaN included) the hardware conversion gives 2^63, whose low
  // half is 0; the C cast would be undefined there.
  if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) return 0;
  // The fraction is cut off, so 1.25 and 1.75 both hash to 1, and 0.0 and -0.0, which compare
  // equal, both hash to 0.
  return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(d)));
}

bool zv_hash_eq_double_ptr(const void* a, const void* b) {
  if (!a || !b) return a == b;
  return *static_cast<const double*>(a) == *static_cast<const double*>(b);
}

uint32_t zv_hash_string(const void* key) { return zv_string_hash(static_cast<const zv_string*>(key)); }

bool zv_hash_eq_string(const void* a, const void* b) {
  return zv_string_equal(static_cast<const zv_string*>(a), static_cast<const zv_string*>(b));
}

}  // extern "C"
