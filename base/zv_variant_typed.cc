// Typed accessors of variants: scalar families, pointers, strings and nested containers.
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

extern "C" {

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
// The typed family macro pastes its name onto tag_of_, so zv_variant_set_int16 stores
// tag_of_int16, which is ZV_VARIANT_INT16. A scalar type added to the list expanded below needs a
// constant here too, or its setter won't compile.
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

// Expands five functions per scalar type. The two getters read the payload with load_bits without
// comparing the type tag, so the default covers a missing key, not an entry of another type; the
// array getter has no default and gives a zero value instead. The in-place setter clears the
// variant while its tag still names the old payload, then writes the new tag and bits.
ZV_VARIANT_SCALAR_TYPES(ZV_VARIANT_DEFINE_TYPED)
#undef ZV_VARIANT_DEFINE_TYPED

void zv_variant_dict_set_ptr(zv_variant* dict, const char* key, void* value) {
  // Checked before the constructor runs, so a refused call creates nothing that would have to be
  // released.
  if (!is_dict(dict) || bad_key(key)) return;
  zv_variant* v = zv_variant_new_ptr(value);
  zv_variant_dict_set(dict, key, v);
  // Drops the reference the constructor gave us. The dict holds its own, so the entry lives on
  // there; if the dict did not take it, this releases the variant.
  zv_variant_unref(v);
}

void zv_variant_array_append_ptr(zv_variant* array, void* value) {
  if (!is_array(array)) return;
  zv_variant* v = zv_variant_new_ptr(value);
  zv_variant_array_append(array, v);
  zv_variant_unref(v);
}

// Turns an existing variant into a pointer in place and returns the same v, so the result is not a
// new reference. Just the address is stored; no destructor or size goes with it.
zv_variant* zv_variant_set_ptr(zv_variant* v, void* value) {
  if (!v) return nullptr;
  // Has to come before the tag changes: until here the type and the value still describe the same
  // old payload.
  zv_variant_clear(v);
  v->type = ZV_VARIANT_PTR;
  v->value.ptr = value;
  return v;
}

// Returns the entry's own characters, not a copy, so the result depends on the entry staying in
// place. An entry of another type counts as missing and gives dflt; nothing is converted to text.
const char* zv_variant_dict_get_string(const zv_variant* dict, const char* key, const char* dflt) {
  const zv_variant* e = find(dict, key);
  if (!e || e->type != ZV_VARIANT_STRING) return dflt;
  return e->value.str;
}

// Here dflt stands for a missing key alone. An entry that exists but holds something else gives
// whatever zv_variant_get_pointer answers for it, unlike the string getter, which falls back to
// dflt. The autoptr and sharedptr getters below follow the same rule.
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

// The caller owns one reference to the result on both successful paths and must unref it. An
// existing entry of another type is left alone: with "a" holding an integer, asking for "a" gives
// null and the integer stays.
zv_variant* zv_variant_dict_get_or_add_dict(zv_variant* dict, const char* key) {
  if (!is_dict(dict) || bad_key(key)) return nullptr;
  if (zv_variant* e = find(dict, key))
    return e->type == ZV_VARIANT_DICT ? zv_variant_ref(e) : nullptr;
  zv_variant* d = zv_variant_new_dict();
  if (!d) return nullptr;
  zv_variant_dict_set(dict, key, d);
  // zv_variant_dict_set reports nothing, so looking the key up again is how a failed insertion is
  // noticed. The test is on identity: the entry must be this very d.
  if (find(dict, key) != d) {
    zv_variant_unref(d);
    return nullptr;
  }
  // The constructor's reference passes to the caller, while the dict keeps the one it took; hence
  // no unref on this path.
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
  // Unlike its neighbours, this function has no early return on a bad dict or key, since that
  // would leave the block without an owner. Once wrapped, the block belongs to v, and if the dict
  // does not take v the unref below releases both.
  zv_variant_dict_set(dict, key, v);
  zv_variant_unref(v);
}

// When the dict or key is refused, no wrapper has been made yet, so the destructor does not run
// and ptr remains the caller's to release. This is the opposite of
// zv_variant_dict_set_memory_take.
void zv_variant_dict_set_autoptr(zv_variant* dict, const char* key, void* ptr,
                                 zv_variant_destructor_fn destructor) {
  if (!is_dict(dict) || bad_key(key)) return;
  zv_variant* v = zv_variant_new_autoptr(ptr, destructor);
  zv_variant_dict_set(dict, key, v);
  zv_variant_unref(v);
}

// A refused dict or key returns before the constructor sees the object, so the caller's reference
// count is untouched.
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

// As with the dict version, a value that is not an array leaves ptr with the caller and the
// destructor uncalled.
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
  // Catches a failed constructor, so callers can pass its result straight in.
  if (!v) return nullptr;
  // Reads the array's storage directly, so callers must have passed is_array first; both of them
  // do.
  uint32_t before = array->value.array->count;
  zv_variant_array_append(array, v);
  // The append returns nothing, so the count tells the outcome: 3 before and 4 after means taken,
  // 3 and 3 means refused.
  bool taken = array->value.array->count != before;
  zv_variant_unref(v);
  // After the unref a taken v is kept alive by the array alone, and a refused one is gone, so it
  // must not be returned.
  return taken ? v : nullptr;
}

}  // namespace

extern "C" {

// The new child is borrowed from the array: the caller fills it but must not unref it, whereas
// zv_variant_dict_get_or_add_dict hands out a reference.
zv_variant* zv_variant_array_append_new_array(zv_variant* array) {
  if (!is_array(array)) return nullptr;
  return append_borrowed(array, zv_variant_new_array());
}

zv_variant* zv_variant_array_append_new_dict(zv_variant* array) {
  if (!is_array(array)) return nullptr;
  return append_borrowed(array, zv_variant_new_dict());
}

// Without a default parameter, a missing index and an element of another type both come back as
// null.
const char* zv_variant_array_get_string(const zv_variant* array, uint32_t index) {
  const zv_variant* e = borrow_at(array, index);
  return (e && e->type == ZV_VARIANT_STRING) ? e->value.str : nullptr;
}

void* zv_variant_array_get_pointer(const zv_variant* array, uint32_t index) {
  // A missing element is passed on as null, so the answer for a bad index is the one
  // zv_variant_get_pointer gives for a null variant.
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
  // Without a copy the variant still becomes a string, but its value and length stay as the clear
  // left them.
  if (s) {
    v->value.str = s;
    // Measured on the copy, because text may have pointed into the payload that was just cleared.
    // The terminator is not counted: "abc" gives 3.
    v->length = static_cast<uint32_t>(strlen(s));
  }
  return v;
}

zv_variant* zv_variant_set_memory(zv_variant* v, const void* bytes, uint32_t length) {
  if (!v) return nullptr;
  bool failed;
  // Copied ahead of the clear for the same reason as in zv_variant_set_string: bytes may lie
  // inside v's current block, as when a variant is cut down to a part of itself.
  void* m = dup_memory(bytes, length, &failed);
  zv_variant_clear(v);
  v->type = ZV_VARIANT_MEMORY;
  if (m) {
    v->value.mem = static_cast<uint8_t*>(m);
    // Stored together with the block, so that no byte count is recorded for a copy that was not
    // made.
    v->length = length;
  }
  return v;
}

zv_variant* zv_variant_set_autoptr(zv_variant* v, void* ptr, zv_variant_destructor_fn destructor) {
  if (!v) return nullptr;
  // The variant has room for one pointer here, so the address and its destructor share a small
  // heap holder.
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
  // The object and both callbacks are required; if one is missing, v keeps its old value and the
  // null result tells the caller so.
  if (!v || !object || !ref || !unref) return nullptr;
  auto* h = static_cast<zv_variant_sharedptr*>(zv_mallocz(sizeof(zv_variant_sharedptr)));
  if (h) {
    // The new reference is taken before v is cleared. If v already holds this object with the last
    // reference, clearing first could destroy it. What gets stored is the value ref returns, not
    // the argument, and ref runs only when there is a holder to remember the matching unref.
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
