// Helpers shared by the variant's files: the reference count's place, payload bits,
// borrowed look-ups and byte copies. Internal to base/.
#ifndef ZV_VARIANT_INTERNAL_H
#define ZV_VARIANT_INTERNAL_H

#include <string.h>

#include <atomic>

#include "base/zv_alloc.h"
#include "base/zv_variant.h"

namespace zv_variant_detail {

// The count sits in the 4 bytes that zv_malloc_prefixed puts in front of the object.
inline std::atomic_ref<uint32_t> refs(const zv_variant* v) {
  return std::atomic_ref<uint32_t>(*(reinterpret_cast<uint32_t*>(const_cast<zv_variant*>(v)) - 1));
}

inline zv_variant* alloc_variant(uint8_t type) {
  auto* v = static_cast<zv_variant*>(zv_malloc_prefixed(sizeof(zv_variant)));
  if (!v) return nullptr;
  refs(v).store(1, std::memory_order_relaxed);
  v->type = type;
  return v;
}

template <typename T>
inline void store_bits(zv_variant* v, T value) {
  v->value.bits = 0;
  memcpy(&v->value.bits, &value, sizeof(T));
}

template <typename T>
inline T load_bits(const zv_variant* v) {
  T out;
  memcpy(&out, &v->value.bits, sizeof(T));
  return out;
}

// A bool reads the low byte only, so a stored 256 is false.
template <>
inline bool load_bits<bool>(const zv_variant* v) {
  return load_bits<uint8_t>(v) != 0;
}

template <>
inline void store_bits<bool>(zv_variant* v, bool value) {
  v->value.bits = value ? 1 : 0;
}

inline void unref_value(void* p) { zv_variant_unref(static_cast<zv_variant*>(p)); }
inline void free_key(void* p) { zv_string_free(static_cast<zv_string*>(p)); }

inline zv_hashmap* new_map() {
  zv_hashmap* m = zv_hashmap_new(zv_hash_eq_string, zv_hash_string);
  if (m) zv_hashmap_set_destructors(m, free_key, unref_value);
  return m;
}

inline bool is_dict(const zv_variant* v) { return v && v->type == ZV_VARIANT_DICT && v->value.dict; }
inline bool is_array(const zv_variant* v) { return v && v->type == ZV_VARIANT_ARRAY && v->value.array; }
inline bool bad_key(const char* key) { return !key || !key[0]; }

inline zv_variant* elem(const zv_variant* array, uint32_t index) {
  return *static_cast<zv_variant**>(zv_array_at(array->value.array, index));
}

// Borrowed entry; the lookup wraps the key in a view and allocates nothing.
inline zv_variant* find(const zv_variant* dict, const char* key) {
  if (!is_dict(dict) || bad_key(key)) return nullptr;
  zv_string view;
  zv_string_view(&view, key);
  return static_cast<zv_variant*>(zv_hashmap_get(dict->value.dict, &view));
}

inline zv_variant* borrow_at(const zv_variant* array, uint32_t index) {
  if (!is_array(array) || index >= array->value.array->count) return nullptr;
  return elem(array, index);
}

// Takes the payload out first so that a destructor reaching back into the variant sees
// it already null-typed.
inline void release_payload(uint8_t type, zv_variant copy) {
  switch (type) {
    case ZV_VARIANT_STRING:
      zv_free(copy.value.str);
      break;
    case ZV_VARIANT_MEMORY:
      zv_free(copy.value.mem);
      break;
    case ZV_VARIANT_AUTOPTR:
      if (zv_variant_autoptr* h = copy.value.autoptr) {
        if (h->ptr && h->destructor) h->destructor(h->ptr);
        zv_free(h);
      }
      break;
    case ZV_VARIANT_SHAREDPTR:
      if (zv_variant_sharedptr* h = copy.value.sharedptr) {
        if (h->object && h->unref) h->unref(h->object);
        zv_free(h);
      }
      break;
    case ZV_VARIANT_ARRAY:
      if (zv_array* a = copy.value.array) {
        for (uint32_t i = 0; i < a->count; ++i)
          zv_variant_unref(*static_cast<zv_variant**>(zv_array_at(a, i)));
        zv_array_free(a);
      }
      break;
    case ZV_VARIANT_DICT:
      zv_hashmap_free(copy.value.dict);
      break;
    default:
      break;
  }
}

// Copies bytes into a new zero-terminated block; length 0 gives null.
inline char* dup_text(const char* bytes, uint32_t length, bool* failed) {
  *failed = false;
  if (!bytes || length == 0) return nullptr;
  char* s = static_cast<char*>(zv_malloc(static_cast<size_t>(length) + 1));
  if (!s) {
    *failed = true;
    return nullptr;
  }
  memcpy(s, bytes, length);
  s[length] = '\0';
  return s;
}

inline void* dup_memory(const void* bytes, uint32_t length, bool* failed) {
  *failed = false;
  if (length == 0) return nullptr;
  void* m = bytes ? zv_memdup(bytes, length) : zv_mallocz(length);
  if (!m) *failed = true;
  return m;
}

}  // namespace zv_variant_detail

#endif
