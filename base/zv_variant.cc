#include "base/zv_variant.h"

#include "base/zv_errors.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>

#include "base/zv_alloc.h"
#include "base/zv_std_alloc.h"

namespace {

// The count sits in the 4 bytes that zv_malloc_prefixed puts in front of the object.
std::atomic_ref<uint32_t> refs(const zv_variant* v) {
  return std::atomic_ref<uint32_t>(*(reinterpret_cast<uint32_t*>(const_cast<zv_variant*>(v)) - 1));
}

zv_variant* alloc_variant(uint8_t type) {
  auto* v = static_cast<zv_variant*>(zv_malloc_prefixed(sizeof(zv_variant)));
  if (!v) return nullptr;
  refs(v).store(1, std::memory_order_relaxed);
  v->type = type;
  return v;
}

template <typename T>
void store_bits(zv_variant* v, T value) {
  v->value.bits = 0;
  memcpy(&v->value.bits, &value, sizeof(T));
}

template <typename T>
T load_bits(const zv_variant* v) {
  T out;
  memcpy(&out, &v->value.bits, sizeof(T));
  return out;
}

// A bool reads the low byte only, so a stored 256 is false.
template <>
bool load_bits<bool>(const zv_variant* v) {
  return load_bits<uint8_t>(v) != 0;
}

template <>
void store_bits<bool>(zv_variant* v, bool value) {
  v->value.bits = value ? 1 : 0;
}

void unref_value(void* p) { zv_variant_unref(static_cast<zv_variant*>(p)); }
void free_key(void* p) { zv_string_free(static_cast<zv_string*>(p)); }

zv_hashmap* new_map() {
  zv_hashmap* m = zv_hashmap_new(zv_hash_eq_string, zv_hash_string);
  if (m) zv_hashmap_set_destructors(m, free_key, unref_value);
  return m;
}

bool is_dict(const zv_variant* v) { return v && v->type == ZV_VARIANT_DICT && v->value.dict; }
bool is_array(const zv_variant* v) { return v && v->type == ZV_VARIANT_ARRAY && v->value.array; }
bool bad_key(const char* key) { return !key || !key[0]; }

zv_variant* elem(const zv_variant* array, uint32_t index) {
  return *static_cast<zv_variant**>(zv_array_at(array->value.array, index));
}

// Borrowed entry; the lookup wraps the key in a view and allocates nothing.
zv_variant* find(const zv_variant* dict, const char* key) {
  if (!is_dict(dict) || bad_key(key)) return nullptr;
  zv_string view;
  zv_string_view(&view, key);
  return static_cast<zv_variant*>(zv_hashmap_get(dict->value.dict, &view));
}

zv_variant* borrow_at(const zv_variant* array, uint32_t index) {
  if (!is_array(array) || index >= array->value.array->count) return nullptr;
  return elem(array, index);
}

// Takes the payload out first so that a destructor reaching back into the variant sees
// it already null-typed.
void release_payload(uint8_t type, zv_variant copy) {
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
char* dup_text(const char* bytes, uint32_t length, bool* failed) {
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

void* dup_memory(const void* bytes, uint32_t length, bool* failed) {
  *failed = false;
  if (length == 0) return nullptr;
  void* m = bytes ? zv_memdup(bytes, length) : zv_mallocz(length);
  if (!m) *failed = true;
  return m;
}

// Holds references for the length of a copy, so a source that the target owns cannot be
// freed under it when the target is cleared.
struct Hold {
  zv_variant* v;
  explicit Hold(const zv_variant* p) : v(zv_variant_ref(const_cast<zv_variant*>(p))) {}
  ~Hold() { zv_variant_unref(v); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};

struct Entry {
  zv_string* key;
  zv_variant* value;
};

using Entries = zv_std_vector<Entry>;
using Items = zv_std_vector<zv_variant*>;

// Room for n more elements, so that the pushes after it cannot fail; false without memory.
template <class V>
bool reserve(V& v, size_t n) {
  try {
    v.reserve(n);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Entries as they stand now, with references; merging into another dict cannot disturb
// the walk even when the two share nested variants. False without memory.
bool snapshot(const zv_variant* dict, Entries* out) {
  void* k;
  void* val;
  int32_t index = -1;
  if (!reserve(*out, static_cast<size_t>(zv_hashmap_count(dict->value.dict)))) return false;
  while (zv_hashmap_next(dict->value.dict, &k, &val, &index) && out->size() < out->capacity()) {
    auto* key = static_cast<zv_string*>(k);
    out->push_back(
        {zv_string_new_len(key->data, key->length), zv_variant_ref(static_cast<zv_variant*>(val))});
  }
  return true;
}

void release(Entries& entries) {
  for (Entry& e : entries) {
    zv_string_free(e.key);
    zv_variant_unref(e.value);
  }
}

void merge_entry(zv_variant* dict, const char* key, const zv_variant* value) {
  zv_variant* existing = find(dict, key);
  if (existing && value->type != ZV_VARIANT_ARRAY) {
    // In place, so every holder of the existing value sees the result.
    zv_variant_copy(existing, value);
    return;
  }
  zv_variant* c = zv_variant_copy(nullptr, value);
  if (!c) return;
  zv_variant_dict_set(dict, key, c);
  zv_variant_unref(c);
}

zv_variant* copy_array(zv_variant* target, const zv_variant* source) {
  Items items;
  if (source->value.array) {
    if (!reserve(items, source->value.array->count)) return target ? target : nullptr;
    for (uint32_t i = 0; i < source->value.array->count; ++i)
      items.push_back(zv_variant_ref(elem(source, i)));
  }
  zv_variant* out = target;
  if (out) {
    zv_variant_reset_type(out, ZV_VARIANT_ARRAY);
  } else {
    out = zv_variant_new_array();
  }
  if (is_array(out)) {
    for (zv_variant* item : items) {
      if (!item) continue;
      zv_variant* c = zv_variant_copy(nullptr, item);
      if (!c) continue;
      zv_variant_array_append(out, c);
      zv_variant_unref(c);
    }
  } else if (!target) {
    out = nullptr;
  }
  for (zv_variant* item : items) zv_variant_unref(item);
  return out;
}

zv_variant* copy_dict(zv_variant* target, const zv_variant* source) {
  Entries entries;
  if (source->value.dict && !snapshot(source, &entries)) return target ? target : nullptr;
  zv_variant* out = target;
  if (out) {
    zv_variant_reset_type(out, ZV_VARIANT_DICT);
  } else {
    out = zv_variant_new_dict();
  }
  if (is_dict(out)) {
    for (Entry& e : entries) {
      if (e.key && e.value) merge_entry(out, e.key->data, e.value);
    }
  } else if (!target) {
    out = nullptr;
  }
  release(entries);
  return out;
}

zv_variant* copy_sharedptr(zv_variant* target, const zv_variant* source) {
  const zv_variant_sharedptr* h = source->value.sharedptr;
  if (!target) {
    if (!h) return nullptr;
    return zv_variant_new_sharedptr(h->object, h->ref, h->unref);
  }
  if (h && h->object && h->ref && h->unref) {
    if (!zv_variant_set_sharedptr(target, h->object, h->ref, h->unref)) return nullptr;
    return target;
  }
  zv_variant_clear(target);
  zv_variant_reset_type(target, ZV_VARIANT_SHAREDPTR);
  return target;
}

}  // namespace

extern "C" {

zv_variant* zv_variant_ref(zv_variant* v) {
  if (v) refs(v).fetch_add(1, std::memory_order_relaxed);
  return v;
}

void zv_variant_unref(zv_variant* v) {
  if (!v) return;
  auto count = refs(v);
  uint32_t n = count.load(std::memory_order_relaxed);
  // A release past zero is the caller's bug; refusing it beats freeing twice.
  do {
    if (n == 0) return;
  } while (
      !count.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel, std::memory_order_relaxed));
  if (n != 1) return;
  zv_variant_clear(v);
  zv_free_prefixed(v);
}

uint32_t zv_variant_refcount(const zv_variant* v) {
  return v ? refs(v).load(std::memory_order_acquire) : 0;
}

void zv_variant_clear(zv_variant* v) {
  if (!v) return;
  zv_variant old = *v;
  v->value.bits = 0;
  v->type = ZV_VARIANT_NULL;
  v->length = 0;
  release_payload(old.type, old);
}

void zv_variant_reset_type(zv_variant* v, uint8_t type) {
  if (!v || v->type == type) return;
  zv_variant_clear(v);
  void* payload = nullptr;
  switch (type) {
    case ZV_VARIANT_ARRAY:
      payload = zv_array_new(8, 0);
      break;
    case ZV_VARIANT_DICT:
      payload = new_map();
      break;
    case ZV_VARIANT_AUTOPTR:
      payload = zv_mallocz(sizeof(zv_variant_autoptr));
      break;
    case ZV_VARIANT_SHAREDPTR:
      payload = zv_mallocz(sizeof(zv_variant_sharedptr));
      break;
    default:
      v->type = type;
      return;
  }
  // Without its container the variant stays null rather than a tag with nothing behind.
  if (!payload) return;
  v->value.ptr = payload;
  v->type = type;
}

zv_variant* zv_variant_new(void) { return alloc_variant(ZV_VARIANT_NULL); }

#define ZV_VARIANT_DEFINE_NEW(name, ctype, tag)    \
  zv_variant* zv_variant_new_##name(ctype value) { \
    zv_variant* v = alloc_variant(tag);            \
    if (v) store_bits<ctype>(v, value);            \
    return v;                                      \
  }
ZV_VARIANT_DEFINE_NEW(bool, bool, ZV_VARIANT_BOOL)
ZV_VARIANT_DEFINE_NEW(int8, int8_t, ZV_VARIANT_INT8)
ZV_VARIANT_DEFINE_NEW(uint8, uint8_t, ZV_VARIANT_UINT8)
ZV_VARIANT_DEFINE_NEW(int16, int16_t, ZV_VARIANT_INT16)
ZV_VARIANT_DEFINE_NEW(uint16, uint16_t, ZV_VARIANT_UINT16)
ZV_VARIANT_DEFINE_NEW(int32, int32_t, ZV_VARIANT_INT32)
ZV_VARIANT_DEFINE_NEW(uint32, uint32_t, ZV_VARIANT_UINT32)
ZV_VARIANT_DEFINE_NEW(int64, int64_t, ZV_VARIANT_INT64)
ZV_VARIANT_DEFINE_NEW(uint64, uint64_t, ZV_VARIANT_UINT64)
ZV_VARIANT_DEFINE_NEW(float, float, ZV_VARIANT_FLOAT)
ZV_VARIANT_DEFINE_NEW(double, double, ZV_VARIANT_DOUBLE)
ZV_VARIANT_DEFINE_NEW(ptr, void*, ZV_VARIANT_PTR)
#undef ZV_VARIANT_DEFINE_NEW

zv_variant* zv_variant_new_sized_ptr(void* value, uint32_t size) {
  zv_variant* v = zv_variant_new_ptr(value);
  if (v) v->length = size;
  return v;
}

zv_variant* zv_variant_new_string(const char* text) {
  return zv_variant_new_string_len(text, text ? static_cast<uint32_t>(strlen(text)) : 0);
}

zv_variant* zv_variant_new_string_len(const char* bytes, uint32_t length) {
  bool failed;
  char* s = dup_text(bytes, length, &failed);
  if (failed) return nullptr;
  return zv_variant_new_string_take(s, s ? length : 0);
}

zv_variant* zv_variant_new_string_take(char* block, uint32_t length) {
  zv_variant* v = alloc_variant(ZV_VARIANT_STRING);
  if (!v || !block || length == 0) {
    zv_free(block);
    return v;
  }
  v->value.str = block;
  v->length = length;
  return v;
}

zv_variant* zv_variant_new_string_format(const char* fmt, ...) {
  if (!fmt) return nullptr;
  char* block = static_cast<char*>(zv_malloc(1024));
  if (!block) return nullptr;
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(block, 1024, fmt, args);
  va_end(args);
  if (n < 0) {
    zv_free(block);
    return nullptr;
  }
  return zv_variant_new_string_take(block, static_cast<uint32_t>(n > 1023 ? 1023 : n));
}

zv_variant* zv_variant_new_memory(const void* bytes, uint32_t length) {
  bool failed;
  void* m = dup_memory(bytes, length, &failed);
  if (failed) return nullptr;
  return zv_variant_new_memory_take(m, length);
}

zv_variant* zv_variant_new_memory_take(void* block, uint32_t length) {
  zv_variant* v = alloc_variant(ZV_VARIANT_MEMORY);
  if (!v || !block || length == 0) {
    zv_free(block);
    return v;
  }
  v->value.mem = static_cast<uint8_t*>(block);
  v->length = length;
  return v;
}

zv_variant* zv_variant_new_autoptr(void* ptr, zv_variant_destructor_fn destructor) {
  auto* h = static_cast<zv_variant_autoptr*>(zv_mallocz(sizeof(zv_variant_autoptr)));
  if (!h) return nullptr;
  zv_variant* v = alloc_variant(ZV_VARIANT_AUTOPTR);
  if (!v) {
    zv_free(h);
    return nullptr;
  }
  h->ptr = ptr;
  h->destructor = destructor;
  v->value.autoptr = h;
  return v;
}

zv_variant* zv_variant_new_sharedptr(void* object, zv_variant_ref_fn ref,
                                     zv_variant_unref_fn unref) {
  if (!object || !ref || !unref) return nullptr;
  auto* h = static_cast<zv_variant_sharedptr*>(zv_mallocz(sizeof(zv_variant_sharedptr)));
  if (!h) return nullptr;
  zv_variant* v = alloc_variant(ZV_VARIANT_SHAREDPTR);
  if (!v) {
    zv_free(h);
    return nullptr;
  }
  // The reference is taken last, once nothing can fail any more.
  h->object = ref(object);
  if (!h->object) {
    zv_free(h);
    zv_free_prefixed(v);
    return nullptr;
  }
  h->ref = ref;
  h->unref = unref;
  v->value.sharedptr = h;
  return v;
}

zv_variant* zv_variant_new_array(void) {
  zv_array* a = zv_array_new(8, 0);
  if (!a) return nullptr;
  zv_variant* v = alloc_variant(ZV_VARIANT_ARRAY);
  if (!v) {
    zv_array_free(a);
    return nullptr;
  }
  v->value.array = a;
  return v;
}

zv_variant* zv_variant_new_dict(void) {
  zv_hashmap* m = new_map();
  if (!m) return nullptr;
  zv_variant* v = alloc_variant(ZV_VARIANT_DICT);
  if (!v) {
    zv_hashmap_free(m);
    return nullptr;
  }
  v->value.dict = m;
  return v;
}

zv_variant* zv_variant_clone(const zv_variant* v) { return zv_variant_copy(nullptr, v); }

zv_variant* zv_variant_copy(zv_variant* target, const zv_variant* source) {
  if (!source) return nullptr;
  if (target == source) return target;
  Hold hold(source);
  switch (source->type) {
    case ZV_VARIANT_ARRAY:
      return copy_array(target, source);
    case ZV_VARIANT_AUTOPTR:
      // An owning pointer is never duplicated: it can only be shared.
      if (target) return nullptr;
      return zv_variant_ref(const_cast<zv_variant*>(source));
    case ZV_VARIANT_STRING:
      if (target) return zv_variant_set_string(target, source->value.str);
      return zv_variant_new_string_len(source->value.str, source->length);
    case ZV_VARIANT_MEMORY:
      if (target) return zv_variant_set_memory(target, source->value.mem, source->length);
      return zv_variant_new_memory(source->value.mem, source->length);
    case ZV_VARIANT_SHAREDPTR:
      return copy_sharedptr(target, source);
    case ZV_VARIANT_DICT:
      return copy_dict(target, source);
    default:
      break;
  }
  zv_variant* out = target;
  if (out) {
    if (out->type != source->type) zv_variant_clear(out);
  } else {
    out = alloc_variant(source->type);
    if (!out) return nullptr;
  }
  out->type = source->type;
  out->value.bits = source->value.bits;
  out->length = 0;
  return out;
}

void* zv_variant_get_pointer(const zv_variant* v) {
  if (!v) return nullptr;
  if (v->type == ZV_VARIANT_AUTOPTR) return v->value.autoptr ? v->value.autoptr->ptr : nullptr;
  if (v->type == ZV_VARIANT_SHAREDPTR)
    return v->value.sharedptr ? v->value.sharedptr->object : nullptr;
  return v->value.ptr;
}

void* zv_variant_get_autoptr(const zv_variant* v) {
  if (!v || v->type != ZV_VARIANT_AUTOPTR || !v->value.autoptr) return nullptr;
  return v->value.autoptr->ptr;
}

void* zv_variant_get_sharedptr(const zv_variant* v) {
  if (!v || v->type != ZV_VARIANT_SHAREDPTR) return nullptr;
  const zv_variant_sharedptr* h = v->value.sharedptr;
  if (!h || !h->object || !h->ref) return nullptr;
  return h->ref(h->object);
}

int zv_variant_string_compare(const zv_variant* v, const char* text) {
  if (!text || !text[0]) return (!v || v->type == ZV_VARIANT_NULL) ? 0 : 1;
  // Only a string payload is text; any other word would be read as a wild pointer.
  if (!v || v->type != ZV_VARIANT_STRING) return 1;
  return zv_strcmp(v->value.str, text);
}

void zv_variant_dict_set(zv_variant* dict, const char* key, zv_variant* value) {
  if (!is_dict(dict) || bad_key(key) || !value) return;
  zv_hashmap* m = dict->value.dict;
  zv_string view;
  zv_string_view(&view, key);
  if (zv_hashmap_get(m, &view) == value) return;  // already stored under this key
  zv_variant_ref(value);
  zv_string* k = zv_string_new(key);
  if (!k) {
    zv_variant_unref(value);
    return;
  }
  if (zv_hashmap_put(m, k, value)) return;
  // false means replaced (the map freed the old key and value) or out of memory.
  if (zv_hashmap_get(m, &view) != value) {
    zv_string_free(k);
    zv_variant_unref(value);
  }
}

zv_variant* zv_variant_dict_get(const zv_variant* dict, const char* key) {
  return zv_variant_ref(find(dict, key));
}

bool zv_variant_dict_has(const zv_variant* dict, const char* key) {
  return find(dict, key) != nullptr;
}

void zv_variant_dict_remove(zv_variant* dict, const char* key) {
  if (!is_dict(dict) || bad_key(key)) return;
  zv_string view;
  zv_string_view(&view, key);
  zv_hashmap_delete(dict->value.dict, &view);
}

void zv_variant_dict_clear(zv_variant* dict) {
  if (is_dict(dict)) zv_hashmap_clear(dict->value.dict);
}

uint32_t zv_variant_dict_count(const zv_variant* dict) {
  return is_dict(dict) ? zv_hashmap_count(dict->value.dict) : 0;
}

void zv_variant_dict_foreach(const zv_variant* dict, zv_variant_dict_foreach_fn fn, void* user) {
  if (!is_dict(dict) || !fn) return;
  void* k;
  void* val;
  int32_t index = -1;
  while (zv_hashmap_next(dict->value.dict, &k, &val, &index))
    fn(static_cast<zv_string*>(k), static_cast<zv_variant*>(val), user);
}

void zv_variant_array_insert(zv_variant* array, uint32_t index, zv_variant* value) {
  if (!is_array(array) || !value) return;
  zv_array* a = array->value.array;
  if (index > a->count) return;
  uint32_t before = a->count;
  zv_array_insert_n(a, index, &value, 1);
  // A failed growth leaves the element out, and so takes no reference.
  if (a->count != before) zv_variant_ref(value);
}

void zv_variant_array_append(zv_variant* array, zv_variant* value) {
  if (is_array(array)) zv_variant_array_insert(array, array->value.array->count, value);
}

void zv_variant_array_prepend(zv_variant* array, zv_variant* value) {
  zv_variant_array_insert(array, 0, value);
}

void zv_variant_array_set(zv_variant* array, uint32_t index, zv_variant* value) {
  if (!is_array(array) || !value || index >= array->value.array->count) return;
  auto** slot = static_cast<zv_variant**>(zv_array_at(array->value.array, index));
  // Reference first: the value may be the very element whose only reference the array holds.
  zv_variant_ref(value);
  zv_variant* old = *slot;
  *slot = value;
  zv_variant_unref(old);
}

void zv_variant_array_remove(zv_variant* array, uint32_t index) {
  if (!is_array(array) || index >= array->value.array->count) return;
  zv_variant* old = elem(array, index);
  zv_array_remove_at(array->value.array, index);
  zv_variant_unref(old);
}

zv_variant* zv_variant_array_get(const zv_variant* array, uint32_t index) {
  return zv_variant_ref(borrow_at(array, index));
}

uint32_t zv_variant_array_count(const zv_variant* array) {
  return is_array(array) ? array->value.array->count : 0;
}

void zv_variant_array_clear(zv_variant* array) {
  if (!is_array(array)) return;
  zv_array* a = array->value.array;
  // Detach the elements first: a release may run code that looks at this array.
  Items items;
  if (!reserve(items, a->count)) {
    // Without memory for the list, one at a time from the end, each detached first.
    while (a->count > 0) {
      zv_variant* last = elem(array, a->count - 1);
      zv_array_resize(a, a->count - 1);
      zv_variant_unref(last);
    }
    return;
  }
  for (uint32_t i = 0; i < a->count; ++i) items.push_back(elem(array, i));
  zv_array_resize(a, 0);
  for (zv_variant* item : items) zv_variant_unref(item);
}

zv_variant* zv_variant_array_copy(zv_variant* target, const zv_variant* source) {
  if (!source || source->type != ZV_VARIANT_ARRAY) return nullptr;
  return zv_variant_copy(target, source);
}

// Typed families.
#define ZV_VARIANT_DEFINE_TYPED(name, ctype)                                              \
  ctype zv_variant_dict_get_##name(const zv_variant* dict, const char* key, ctype dflt) { \
    const zv_variant* e = find(dict, key);                                                \
    return e ? load_bits<ctype>(e) : dflt;                                                \
  }                                                                                       \
  void zv_variant_dict_set_##name(zv_variant* dict, const char* key, ctype value) {       \
    if (!is_dict(dict) || bad_key(key)) return;                                           \
    zv_variant* v = zv_variant_new_##name(value);                                         \
    zv_variant_dict_set(dict, key, v);                                                    \
    zv_variant_unref(v);                                                                  \
  }                                                                                       \
  void zv_variant_array_append_##name(zv_variant* array, ctype value) {                   \
    if (!is_array(array)) return;                                                         \
    zv_variant* v = zv_variant_new_##name(value);                                         \
    zv_variant_array_append(array, v);                                                    \
    zv_variant_unref(v);                                                                  \
  }                                                                                       \
  ctype zv_variant_array_get_##name(const zv_variant* array, uint32_t index) {            \
    const zv_variant* e = borrow_at(array, index);                                        \
    return e ? load_bits<ctype>(e) : ctype{};                                             \
  }                                                                                       \
  zv_variant* zv_variant_set_##name(zv_variant* v, ctype value) {                         \
    if (!v) return nullptr;                                                               \
    zv_variant_clear(v);                                                                  \
    v->type = static_cast<uint8_t>(tag_of_##name);                                        \
    store_bits<ctype>(v, value);                                                          \
    return v;                                                                             \
  }

}  // extern "C"

namespace {
constexpr int tag_of_bool = ZV_VARIANT_BOOL;
constexpr int tag_of_int8 = ZV_VARIANT_INT8;
constexpr int tag_of_uint8 = ZV_VARIANT_UINT8;
constexpr int tag_of_int16 = ZV_VARIANT_INT16;
constexpr int tag_of_uint16 = ZV_VARIANT_UINT16;
constexpr int tag_of_int32 = ZV_VARIANT_INT32;
constexpr int tag_of_uint32 = ZV_VARIANT_UINT32;
constexpr int tag_of_int64 = ZV_VARIANT_INT64;
constexpr int tag_of_uint64 = ZV_VARIANT_UINT64;
constexpr int tag_of_float = ZV_VARIANT_FLOAT;
constexpr int tag_of_double = ZV_VARIANT_DOUBLE;
}  // namespace

extern "C" {

ZV_VARIANT_SCALAR_TYPES(ZV_VARIANT_DEFINE_TYPED)
#undef ZV_VARIANT_DEFINE_TYPED

void zv_variant_dict_set_ptr(zv_variant* dict, const char* key, void* value) {
  if (!is_dict(dict) || bad_key(key)) return;
  zv_variant* v = zv_variant_new_ptr(value);
  zv_variant_dict_set(dict, key, v);
  zv_variant_unref(v);
}

void zv_variant_array_append_ptr(zv_variant* array, void* value) {
  if (!is_array(array)) return;
  zv_variant* v = zv_variant_new_ptr(value);
  zv_variant_array_append(array, v);
  zv_variant_unref(v);
}

zv_variant* zv_variant_set_ptr(zv_variant* v, void* value) {
  if (!v) return nullptr;
  zv_variant_clear(v);
  v->type = ZV_VARIANT_PTR;
  v->value.ptr = value;
  return v;
}

const char* zv_variant_dict_get_string(const zv_variant* dict, const char* key, const char* dflt) {
  const zv_variant* e = find(dict, key);
  if (!e || e->type != ZV_VARIANT_STRING) return dflt;
  return e->value.str;
}

void* zv_variant_dict_get_pointer(const zv_variant* dict, const char* key, void* dflt) {
  const zv_variant* e = find(dict, key);
  return e ? zv_variant_get_pointer(e) : dflt;
}

void* zv_variant_dict_get_autoptr(const zv_variant* dict, const char* key, void* dflt) {
  const zv_variant* e = find(dict, key);
  return e ? zv_variant_get_autoptr(e) : dflt;
}

void* zv_variant_dict_get_sharedptr(const zv_variant* dict, const char* key, void* dflt) {
  const zv_variant* e = find(dict, key);
  return e ? zv_variant_get_sharedptr(e) : dflt;
}

zv_variant* zv_variant_dict_get_or_add_dict(zv_variant* dict, const char* key) {
  if (!is_dict(dict) || bad_key(key)) return nullptr;
  if (zv_variant* e = find(dict, key))
    return e->type == ZV_VARIANT_DICT ? zv_variant_ref(e) : nullptr;
  zv_variant* d = zv_variant_new_dict();
  if (!d) return nullptr;
  zv_variant_dict_set(dict, key, d);
  if (find(dict, key) != d) {
    zv_variant_unref(d);
    return nullptr;
  }
  return d;
}

void zv_variant_dict_set_string(zv_variant* dict, const char* key, const char* text) {
  if (!is_dict(dict) || bad_key(key)) return;
  zv_variant* v = zv_variant_new_string(text);
  zv_variant_dict_set(dict, key, v);
  zv_variant_unref(v);
}

void zv_variant_dict_set_memory(zv_variant* dict, const char* key, const void* bytes,
                                uint32_t length) {
  if (!is_dict(dict) || bad_key(key)) return;
  zv_variant* v = zv_variant_new_memory(bytes, length);
  zv_variant_dict_set(dict, key, v);
  zv_variant_unref(v);
}

void zv_variant_dict_set_memory_take(zv_variant* dict, const char* key, void* block,
                                     uint32_t length) {
  // The block is consumed whatever happens, as the take constructor promises.
  zv_variant* v = zv_variant_new_memory_take(block, length);
  zv_variant_dict_set(dict, key, v);
  zv_variant_unref(v);
}

void zv_variant_dict_set_autoptr(zv_variant* dict, const char* key, void* ptr,
                                 zv_variant_destructor_fn destructor) {
  if (!is_dict(dict) || bad_key(key)) return;
  zv_variant* v = zv_variant_new_autoptr(ptr, destructor);
  zv_variant_dict_set(dict, key, v);
  zv_variant_unref(v);
}

void zv_variant_dict_set_sharedptr(zv_variant* dict, const char* key, void* object,
                                   zv_variant_ref_fn ref, zv_variant_unref_fn unref) {
  if (!is_dict(dict) || bad_key(key)) return;
  zv_variant* v = zv_variant_new_sharedptr(object, ref, unref);
  zv_variant_dict_set(dict, key, v);
  zv_variant_unref(v);
}

void zv_variant_dict_set_sized_ptr(zv_variant* dict, const char* key, void* ptr, uint32_t size) {
  if (!is_dict(dict) || bad_key(key)) return;
  zv_variant* v = zv_variant_new_sized_ptr(ptr, size);
  zv_variant_dict_set(dict, key, v);
  zv_variant_unref(v);
}

void zv_variant_array_append_string(zv_variant* array, const char* text) {
  if (!is_array(array)) return;
  zv_variant* v = zv_variant_new_string(text);
  zv_variant_array_append(array, v);
  zv_variant_unref(v);
}

void zv_variant_array_append_string_len(zv_variant* array, const char* bytes, uint32_t length) {
  if (!is_array(array)) return;
  zv_variant* v = zv_variant_new_string_len(bytes, length);
  zv_variant_array_append(array, v);
  zv_variant_unref(v);
}

void zv_variant_array_append_autoptr(zv_variant* array, void* ptr,
                                     zv_variant_destructor_fn destructor) {
  if (!is_array(array)) return;
  zv_variant* v = zv_variant_new_autoptr(ptr, destructor);
  zv_variant_array_append(array, v);
  zv_variant_unref(v);
}

void zv_variant_array_append_sharedptr(zv_variant* array, void* object, zv_variant_ref_fn ref,
                                       zv_variant_unref_fn unref) {
  if (!is_array(array)) return;
  zv_variant* v = zv_variant_new_sharedptr(object, ref, unref);
  zv_variant_array_append(array, v);
  zv_variant_unref(v);
}

}  // extern "C"

namespace {

// Appends v and hands it back borrowed; null when the array did not take it.
zv_variant* append_borrowed(zv_variant* array, zv_variant* v) {
  if (!v) return nullptr;
  uint32_t before = array->value.array->count;
  zv_variant_array_append(array, v);
  bool taken = array->value.array->count != before;
  zv_variant_unref(v);
  return taken ? v : nullptr;
}

}  // namespace

extern "C" {

zv_variant* zv_variant_array_append_new_array(zv_variant* array) {
  if (!is_array(array)) return nullptr;
  return append_borrowed(array, zv_variant_new_array());
}

zv_variant* zv_variant_array_append_new_dict(zv_variant* array) {
  if (!is_array(array)) return nullptr;
  return append_borrowed(array, zv_variant_new_dict());
}

const char* zv_variant_array_get_string(const zv_variant* array, uint32_t index) {
  const zv_variant* e = borrow_at(array, index);
  return (e && e->type == ZV_VARIANT_STRING) ? e->value.str : nullptr;
}

void* zv_variant_array_get_pointer(const zv_variant* array, uint32_t index) {
  return zv_variant_get_pointer(borrow_at(array, index));
}

void* zv_variant_array_get_autoptr(const zv_variant* array, uint32_t index) {
  return zv_variant_get_autoptr(borrow_at(array, index));
}

void* zv_variant_array_get_sharedptr(const zv_variant* array, uint32_t index) {
  return zv_variant_get_sharedptr(borrow_at(array, index));
}

zv_variant* zv_variant_set_string(zv_variant* v, const char* text) {
  if (!v) return nullptr;
  // Copy before clearing: the text may be this variant's own payload.
  bool failed;
  char* s = dup_text(text, text ? static_cast<uint32_t>(strlen(text)) : 0, &failed);
  zv_variant_clear(v);
  v->type = ZV_VARIANT_STRING;
  if (s) {
    v->value.str = s;
    v->length = static_cast<uint32_t>(strlen(s));
  }
  return v;
}

zv_variant* zv_variant_set_memory(zv_variant* v, const void* bytes, uint32_t length) {
  if (!v) return nullptr;
  bool failed;
  void* m = dup_memory(bytes, length, &failed);
  zv_variant_clear(v);
  v->type = ZV_VARIANT_MEMORY;
  if (m) {
    v->value.mem = static_cast<uint8_t*>(m);
    v->length = length;
  }
  return v;
}

zv_variant* zv_variant_set_autoptr(zv_variant* v, void* ptr, zv_variant_destructor_fn destructor) {
  if (!v) return nullptr;
  auto* h = static_cast<zv_variant_autoptr*>(zv_mallocz(sizeof(zv_variant_autoptr)));
  zv_variant_clear(v);
  v->type = ZV_VARIANT_AUTOPTR;
  if (h) {
    h->ptr = ptr;
    h->destructor = destructor;
    v->value.autoptr = h;
  }
  return v;
}

zv_variant* zv_variant_set_sharedptr(zv_variant* v, void* object, zv_variant_ref_fn ref,
                                     zv_variant_unref_fn unref) {
  if (!v || !object || !ref || !unref) return nullptr;
  auto* h = static_cast<zv_variant_sharedptr*>(zv_mallocz(sizeof(zv_variant_sharedptr)));
  if (h) {
    h->object = ref(object);
    h->ref = ref;
    h->unref = unref;
  }
  zv_variant_clear(v);
  v->type = ZV_VARIANT_SHAREDPTR;
  v->value.sharedptr = h;
  return v;
}

}  // extern "C"

namespace {

// One source of packing arguments: the variadic list or a block of 8-byte slots.
struct VaArgs {
  va_list* ap;
  int i() { return va_arg(*ap, int); }
  unsigned u() { return va_arg(*ap, unsigned); }
  long long x() { return va_arg(*ap, long long); }
  double d() { return va_arg(*ap, double); }
  void* p() { return va_arg(*ap, void*); }
};

struct SlotArgs {
  const uint64_t* slot;
  uint64_t next() { return *slot++; }
  int i() { return static_cast<int>(next()); }
  unsigned u() { return static_cast<unsigned>(next()); }
  long long x() { return static_cast<long long>(next()); }
  double d() {
    uint64_t bits = next();
    double out;
    memcpy(&out, &bits, sizeof out);
    return out;
  }
  void* p() { return reinterpret_cast<void*>(static_cast<uintptr_t>(next())); }
};

template <typename Args>
void pack_into(zv_variant* array, const char* format, Args& args) {
  for (const char* f = format; *f; ++f) {
    switch (*f) {
      case 'b':
        zv_variant_array_append_bool(array, args.i() != 0);
        break;
      case 'o':
        zv_variant_array_append_int8(array, static_cast<int8_t>(args.i()));
        break;
      case 'y':
        zv_variant_array_append_uint8(array, static_cast<uint8_t>(args.i()));
        break;
      case 'n':
        zv_variant_array_append_int16(array, static_cast<int16_t>(args.i()));
        break;
      case 'q':
        zv_variant_array_append_uint16(array, static_cast<uint16_t>(args.i()));
        break;
      case 'i':
        zv_variant_array_append_int32(array, args.i());
        break;
      case 'u':
        zv_variant_array_append_uint32(array, args.u());
        break;
      case 'x':
        zv_variant_array_append_int64(array, args.x());
        break;
      case 't':
        zv_variant_array_append_uint64(array, static_cast<uint64_t>(args.x()));
        break;
      case 'f':
        zv_variant_array_append_float(array, static_cast<float>(args.d()));
        break;
      case 'd':
        zv_variant_array_append_double(array, args.d());
        break;
      case 'c':
        zv_variant_array_append_string(array, static_cast<const char*>(args.p()));
        break;
      case '*':
        zv_variant_array_append_ptr(array, args.p());
        break;
      case 'a': {
        void* ptr = args.p();
        auto destructor = reinterpret_cast<zv_variant_destructor_fn>(args.p());
        zv_variant_array_append_autoptr(array, ptr, destructor);
        break;
      }
      case 's': {
        void* object = args.p();
        auto ref = reinterpret_cast<zv_variant_ref_fn>(args.p());
        auto unref = reinterpret_cast<zv_variant_unref_fn>(args.p());
        zv_variant_array_append_sharedptr(array, object, ref, unref);
        break;
      }
      default:
        break;  // not a type letter: nothing appended, no argument taken
    }
  }
}

bool bad_format(const char* format) { return !format || !format[0]; }

}  // namespace

extern "C" {

void zv_variant_array_pack(zv_variant* array, const char* format, ...) {
  if (!is_array(array) || bad_format(format)) return;
  va_list ap;
  va_start(ap, format);
  VaArgs args{&ap};
  pack_into(array, format, args);
  va_end(ap);
}

void zv_variant_array_vpack(zv_variant* array, const char* format, const uint64_t* slots) {
  if (!is_array(array) || bad_format(format) || !slots) return;
  SlotArgs args{slots};
  pack_into(array, format, args);
}

void zv_variant_array_append_vpack(zv_variant* array, const uint64_t* block) {
  if (!block) return;
  zv_variant_array_vpack(array, reinterpret_cast<const char*>(static_cast<uintptr_t>(block[0])),
                         block + 1);
}

zv_variant* zv_variant_new_array_pack(const char* format, ...) {
  if (bad_format(format)) return nullptr;
  zv_variant* array = zv_variant_new_array();
  if (!array) return nullptr;
  va_list ap;
  va_start(ap, format);
  VaArgs args{&ap};
  pack_into(array, format, args);
  va_end(ap);
  return array;
}

zv_variant* zv_variant_new_array_vpack(const uint64_t* block) {
  if (!block || bad_format(reinterpret_cast<const char*>(static_cast<uintptr_t>(block[0]))))
    return nullptr;
  zv_variant* array = zv_variant_new_array();
  zv_variant_array_append_vpack(array, block);
  return array;
}

int zv_variant_array_unpack(const zv_variant* array, const char* format, ...) {
  if (!is_array(array) || bad_format(format)) return 0;
  va_list ap;
  va_start(ap, format);
  int letters = 0;
  uint32_t index = 0;
  int result = 0;
  for (const char* f = format; *f; ++f, ++index) {
    ++letters;
    const zv_variant* e = borrow_at(array, index);
    if (!e) {
      result = -1;
      break;
    }
    switch (*f) {
      case 'b':
      case 'o':
      case 'y':
        *static_cast<uint8_t*>(va_arg(ap, void*)) = load_bits<uint8_t>(e);
        break;
      case 'n':
      case 'q':
        *static_cast<uint16_t*>(va_arg(ap, void*)) = load_bits<uint16_t>(e);
        break;
      case 'i':
      case 'u':
      case 'f':
        *static_cast<uint32_t*>(va_arg(ap, void*)) = load_bits<uint32_t>(e);
        break;
      case 'x':
      case 't':
      case 'd':
        *static_cast<uint64_t*>(va_arg(ap, void*)) = e->value.bits;
        break;
      case 'c':
        // Only a string element has text; another payload word is no pointer to hand out.
        *static_cast<const char**>(va_arg(ap, void*)) =
            e->type == ZV_VARIANT_STRING ? e->value.str : nullptr;
        break;
      case '*':
      case 'a':
      case 's':
        *static_cast<void**>(va_arg(ap, void*)) = zv_variant_get_pointer(e);
        break;
      default:
        break;  // skips element index, takes no pointer
    }
  }
  va_end(ap);
  return result < 0 ? 0 : letters;
}

int zv_variant_array_append_format(zv_variant* array, const char* fmt, ...) {
  if (!array || !fmt) return ZV_EINVAL;
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return -1;
  zv_variant* v = zv_variant_new_string_len(buf, static_cast<uint32_t>(n > 4095 ? 4095 : n));
  if (!v) return ZV_ENOMEM;
  zv_variant_array_append(array, v);
  zv_variant_unref(v);
  return 0;
}

}  // extern "C"
