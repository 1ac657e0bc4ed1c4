// Open-addressing hash map of opaque pointer-sized keys and values, interpreted only
// through the caller's hash and equality functions. Iteration follows slot order, not
// insertion order.
#ifndef ZV_HASHMAP_H
#define ZV_HASHMAP_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t (*zv_hashmap_hash_fn)(const void* key);
// Called with the stored key first.
typedef bool (*zv_hashmap_equal_fn)(const void* stored, const void* key);
// Same shape as zv_free, which is the usual choice.
typedef void (*zv_hashmap_free_fn)(void* p);
typedef bool (*zv_hashmap_foreach_fn)(void* key, void* value, void* user);

typedef struct zv_hashmap {
  int32_t capacity;  // slots, a power of two of at least 8
  uint32_t modulus;  // prime for the first probe
  uint32_t mask;     // capacity - 1
  uint32_t count;    // live entries
  uint32_t used;     // live entries plus tombstones
  void** keys;
  uint32_t* hashes;  // 0 empty, 1 tombstone, else the entry's hash (at least 2)
  void** values;     // the keys array itself while every value equals its key
  zv_hashmap_hash_fn hash;
  zv_hashmap_equal_fn equal;
  zv_hashmap_free_fn key_free;
  zv_hashmap_free_fn value_free;
} zv_hashmap;

// A null hash hashes the low 32 bits of the key word; a null equality compares words.
zv_hashmap* zv_hashmap_new(zv_hashmap_equal_fn equal, zv_hashmap_hash_fn hash);
// A set (every value equal to its key) must not set both: the one pointer would be freed twice.
void zv_hashmap_set_destructors(zv_hashmap* m, zv_hashmap_free_fn key_free,
                                zv_hashmap_free_fn value_free);
// True when a new entry was added; false when one was replaced or memory failed.
bool zv_hashmap_put(zv_hashmap* m, void* key, void* value);
// With replace_key false an existing entry keeps its key and the key passed in is freed.
bool zv_hashmap_put_ex(zv_hashmap* m, void* key, void* value, bool replace_key);
void* zv_hashmap_get(const zv_hashmap* m, const void* key);
bool zv_hashmap_contains(const zv_hashmap* m, const void* key);
bool zv_hashmap_remove(zv_hashmap* m, const void* key);  // no free functions called
bool zv_hashmap_delete(zv_hashmap* m, const void* key);  // frees key and value
void zv_hashmap_foreach(const zv_hashmap* m, zv_hashmap_foreach_fn fn, void* user);
// Start with *index = -1; false (key and value 0) after the last live slot.
bool zv_hashmap_next(const zv_hashmap* m, void** key, void** value, int32_t* index);
uint32_t zv_hashmap_count(const zv_hashmap* m);
void zv_hashmap_clear(zv_hashmap* m);
void zv_hashmap_free(zv_hashmap* m);

// Hash and equality pairs for common key kinds. Zero-terminated string keys pair
// zv_hash_djb2_str with zv_hash_eq_str (zv_str_equal in map form); zv_string keys pair
// zv_hash_string with zv_hash_eq_string (zv_string_hash and zv_string_equal in map form).
uint32_t zv_hash_direct(const void* key);
bool zv_hash_eq_direct(const void* a, const void* b);
uint32_t zv_hash_djb2_str(const void* key);
bool zv_hash_eq_str(const void* a, const void* b);
uint32_t zv_hash_djb2_len(const void* bytes, int32_t n);
uint32_t zv_hash_u32_ptr(const void* key);
bool zv_hash_eq_u32_ptr(const void* a, const void* b);
uint32_t zv_hash_u64_ptr(const void* key);
bool zv_hash_eq_u64_ptr(const void* a, const void* b);
uint32_t zv_hash_u16_ptr(const void* key);
bool zv_hash_eq_u16_ptr(const void* a, const void* b);
uint32_t zv_hash_double_ptr(const void* key);
bool zv_hash_eq_double_ptr(const void* a, const void* b);
uint32_t zv_hash_string(const void* key);
bool zv_hash_eq_string(const void* a, const void* b);

#ifdef __cplusplus
}
#endif

#endif
