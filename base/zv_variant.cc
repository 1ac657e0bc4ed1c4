/*
 * Implements a reference-counted value that holds one type tag and one payload: a scalar, text,
 * bytes, a wrapped pointer, or an array or dict of further variants. Constructors and getters of
 * variants return a reference the caller must drop, and containers take their own reference to
 * what is stored in them. Dropping the last reference clears the payload and then frees the block.
 * Copying goes deep through containers and adds to a target that already has the same container
 * type. Counts are atomic, but nothing here locks the contents. Releasing a value can run foreign
 * code, so old values are detached before they are released.
 */
#include "base/zv_variant.h"

#include "base/zv_errors.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>

#include "base/zv_alloc.h"
#include "base/zv_std_alloc.h"

#include "base/zv_variant_internal.h"

using namespace zv_variant_detail;

namespace {


// Holds references for the length of a copy, so a source that the target owns cannot be
// freed under it when the target is cleared.
struct Hold {
  // The const is cast away only to change the count; the value itself is not modified.
  zv_variant* v;
  explicit Hold(const zv_variant* p) : v(zv_variant_ref(const_cast<zv_variant*>(p))) {}
  ~Hold() { zv_variant_unref(v); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};

// One saved dict pair: the key is a private copy, the value a counted reference, and release()
// gives both back.
struct Entry {
  zv_string* key;
  zv_variant* value;
};

using Entries = zv_std_vector<Entry>;
using Items = zv_std_vector<zv_variant*>;

// Room for n more elements, so that the pushes after it cannot fail; false without memory.
template <class V>
bool reserve(V& v, size_t n) {
  // Turns the allocation exception into a result, so that none leaves through the C interface.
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
  // The capacity test keeps push_back from ever growing the vector, which could throw. The
  // starting index of -1 means before the first entry.
  while (zv_hashmap_next(dict->value.dict, &k, &val, &index) && out->size() < out->capacity()) {
    auto* key = static_cast<zv_string*>(k);
    // The key is copied because the map may free its own key during the merge. A key copy that
    // failed stays in the list as null, and copy_dict skips that entry.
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

// Adds a deep copy of one value under a key, or writes it into the value already there. A failed
// copy leaves the dict without the new entry.
void merge_entry(zv_variant* dict, const char* key, const zv_variant* value) {
  // An array value always goes the other way and replaces the entry, because copying an array into
  // an existing array would append to it.
  zv_variant* existing = find(dict, key);
  if (existing && value->type != ZV_VARIANT_ARRAY) {
    // In place, so every holder of the existing value sees the result.
    zv_variant_copy(existing, value);
    return;
  }
  zv_variant* c = zv_variant_copy(nullptr, value);
  if (!c) return;
  zv_variant_dict_set(dict, key, c);
  // The dict has taken its own reference, so the one from the copy is dropped.
  zv_variant_unref(c);
}

// Collects referenced elements before touching the target, since resetting the target may release
// the source's owner. With no memory for that list, an existing target comes back unchanged.
zv_variant* copy_array(zv_variant* target, const zv_variant* source) {
  Items items;
  if (source->value.array) {
    if (!reserve(items, source->value.array->count)) return target ? target : nullptr;
    for (uint32_t i = 0; i < source->value.array->count; ++i)
      items.push_back(zv_variant_ref(elem(source, i)));
  }
  zv_variant* out = target;
  if (out) {
    // Does nothing when the target is already an array, so its elements stay and the copies are
    // appended: [1, 2] copied into [9] gives [9, 1, 2]. Any other type is emptied first.
    zv_variant_reset_type(out, ZV_VARIANT_ARRAY);
  } else {
    out = zv_variant_new_array();
  }
  // Fails for a target whose new container could not be allocated; that target is then returned as
  // a null variant.
  if (is_array(out)) {
    for (zv_variant* item : items) {
      if (!item) continue;
      // Each element is cloned, so later changes to a scalar in the source do not show in the
      // copy. Elements that cannot be cloned are left out and the rest still go in.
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

// Works like copy_array, but merges by key: {a:1, b:2} copied into {b:3, c:4} gives {a:1, b:2,
// c:4}. Nested dicts merge in the same way through merge_entry.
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

// The copy shares the object through another reference; the object itself is not duplicated.
// Without a target, a source lacking the object or either function gives null.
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
  // Cleared first because zv_variant_reset_type returns at once for an equal type. The target ends
  // up as a shared pointer with an empty holder.
  zv_variant_clear(target);
  zv_variant_reset_type(target, ZV_VARIANT_SHAREDPTR);
  return target;
}

}  // namespace

extern "C" {

// Relaxed order is enough, because the caller must already have a reference that keeps the variant
// alive.
zv_variant* zv_variant_ref(zv_variant* v) {
  if (v) refs(v).fetch_add(1, std::memory_order_relaxed);
  return v;
}

// The exchange is retried while other threads change the count, and n is reloaded each time. Only
// the thread that takes the count from 1 to 0 goes on to free.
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

// Only a snapshot: other holders may change the count before the caller uses it.
uint32_t zv_variant_refcount(const zv_variant* v) {
  return v ? refs(v).load(std::memory_order_acquire) : 0;
}

// Empties the variant but leaves its reference count alone, so other holders see a null value. The
// payload is moved to a local first, so code run by its release finds the variant already empty.
void zv_variant_clear(zv_variant* v) {
  if (!v) return;
  zv_variant old = *v;
  v->value.bits = 0;
  v->type = ZV_VARIANT_NULL;
  v->length = 0;
  release_payload(old.type, old);
}

// An equal type keeps the content, which the container copies use for merging. A changed type
// starts empty: a container with no elements, a zeroed pointer holder, or for the other types a
// zero payload.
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

// Generates one constructor per scalar type; each returns null when no variant can be allocated.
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
  // The length field carries the size here; the pointer stays the caller's.
  zv_variant* v = zv_variant_new_ptr(value);
  if (v) v->length = size;
  return v;
}

zv_variant* zv_variant_new_string(const char* text) {
  return zv_variant_new_string_len(text, text ? static_cast<uint32_t>(strlen(text)) : 0);
}

zv_variant* zv_variant_new_string_len(const char* bytes, uint32_t length) {
  bool failed;
  // The separate flag tells a failed allocation from a null result for empty input, which still
  // makes an empty string variant.
  char* s = dup_text(bytes, length, &failed);
  if (failed) return nullptr;
  return zv_variant_new_string_take(s, s ? length : 0);
}

// Takes ownership of the block in every outcome: it is freed when the variant cannot be made or
// the length is 0. An empty string therefore has a null payload and length 0.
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
  // vsnprintf returns the length it wanted, not what it wrote. For a text of 1500 characters the
  // block holds 1023 and a terminator, so the length is capped to match.
  return zv_variant_new_string_take(block, static_cast<uint32_t>(n > 1023 ? 1023 : n));
}

zv_variant* zv_variant_new_memory(const void* bytes, uint32_t length) {
  bool failed;
  void* m = dup_memory(bytes, length, &failed);
  if (failed) return nullptr;
  return zv_variant_new_memory_take(m, length);
}

// Owns the block from the call on, by the same rule as zv_variant_new_string_take.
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

// When this returns null the destructor has not run and the pointer still belongs to the caller.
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

// The caller keeps its own reference to the object; the variant adds one through ref and stores
// what ref returns.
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
  // The holder is not attached to the variant yet, so the two blocks are freed separately and
  // unref is not called.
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

// The container is made first, so an array variant never leaves here without one behind it.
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

// For an owning pointer this gives the same variant with one more reference, not a second object.
zv_variant* zv_variant_clone(const zv_variant* v) { return zv_variant_copy(nullptr, v); }

// With a null target the result is a reference the caller owns; otherwise it is the target,
// without an added reference. Null means that nothing could be copied.
zv_variant* zv_variant_copy(zv_variant* target, const zv_variant* source) {
  if (!source) return nullptr;
  if (target == source) return target;
  // Needed when the source lies inside the target, such as copying a dict's own element over the
  // dict.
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
    // With equal types both sides hold a bare word here, so there is nothing to release before it
    // is overwritten.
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

// The result is borrowed. For types other than the two holders it is the raw payload word, so the
// caller must know that the type holds a pointer.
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

// Takes a new reference to the object, unlike zv_variant_get_pointer; the caller has to release
// it.
void* zv_variant_get_sharedptr(const zv_variant* v) {
  if (!v || v->type != ZV_VARIANT_SHAREDPTR) return nullptr;
  const zv_variant_sharedptr* h = v->value.sharedptr;
  if (!h || !h->object || !h->ref) return nullptr;
  return h->ref(h->object);
}

int zv_variant_string_compare(const zv_variant* v, const char* text) {
  // Null or empty text matches only a missing or null variant.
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
  // Putting the same value again would make the map release the reference it is about to keep.
  if (zv_hashmap_get(m, &view) == value) return;  // already stored under this key
  // Taken before the put, because the replaced entry may be what keeps the new value alive. The
  // map owns this reference and the key once the put succeeds.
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

// The added reference keeps the value usable even if the entry is removed later. A missing key
// gives null.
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

// Walks the live map and passes borrowed keys and values; a callback that wants to keep a value
// takes its own reference.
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
  // An index equal to the count is allowed and appends; anything beyond it is ignored.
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
  // Removed from the array before the release, so code run by that release no longer finds the
  // element.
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
      // The shrink does not release the element, so its reference is dropped explicitly
      // afterwards.
      zv_array_resize(a, a->count - 1);
      zv_variant_unref(last);
    }
    return;
  }
  // The array's references move to the list without being counted again, and the final loop drops
  // each of them once.
  for (uint32_t i = 0; i < a->count; ++i) items.push_back(elem(array, i));
  zv_array_resize(a, 0);
  for (zv_variant* item : items) zv_variant_unref(item);
}

zv_variant* zv_variant_array_copy(zv_variant* target, const zv_variant* source) {
  if (!source || source->type != ZV_VARIANT_ARRAY) return nullptr;
  return zv_variant_copy(target, source);
}

}  // extern "C"
