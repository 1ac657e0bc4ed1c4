// The library's dynamic value: a reference-counted tagged object holding a scalar, a
// string, a memory block, a pointer (plain, owning or shared) or a container of further
// variants. Dictionaries of variants are the parameter format everywhere.
//
// Ownership: every constructor, zv_variant_clone and the JSON readers hand one reference
// to the caller. Containers take their own reference on what they store. dict_get and
// array_get return a new reference the caller releases. Variants are mutable and shared:
// an in-place change is seen by every holder. Only the reference count is atomic; a
// variant that several threads change needs its owner's lock.
//
// Traps kept on purpose:
// - Typed getters read the raw payload bits with no conversion: a float stored under a
//   key reads back through get_int32 as its bit pattern, and a JSON real (stored as a
//   float) read with get_double gives garbage. Read JSON numbers with int32 and float.
// - get_string of an empty string gives null, not "".
// - A variant stored inside itself (a reference cycle) is never freed.
// - A dict_foreach callback must not change the dict it walks.
#ifndef ZV_VARIANT_H
#define ZV_VARIANT_H

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>

#include "base/zv_array.h"
#include "base/zv_hashmap.h"
#include "base/zv_string.h"

#ifdef __cplusplus
extern "C" {
#endif

// The tag of a variant: one character each.
typedef enum zv_variant_type {
  ZV_VARIANT_NULL = 0,
  ZV_VARIANT_BOOL = 'b',
  ZV_VARIANT_INT8 = 'o',
  ZV_VARIANT_UINT8 = 'y',
  ZV_VARIANT_INT16 = 'n',
  ZV_VARIANT_UINT16 = 'q',
  ZV_VARIANT_INT32 = 'i',
  ZV_VARIANT_UINT32 = 'u',
  ZV_VARIANT_INT64 = 'x',
  ZV_VARIANT_UINT64 = 't',
  ZV_VARIANT_FLOAT = 'f',
  ZV_VARIANT_DOUBLE = 'd',
  ZV_VARIANT_STRING = 'c',
  ZV_VARIANT_MEMORY = 'm',
  ZV_VARIANT_PTR = '*',
  ZV_VARIANT_AUTOPTR = 'a',
  ZV_VARIANT_SHAREDPTR = 's',
  ZV_VARIANT_ARRAY = '[',
  ZV_VARIANT_DICT = '{',
} zv_variant_type;

typedef void (*zv_variant_destructor_fn)(void* ptr);
typedef void* (*zv_variant_ref_fn)(void* object);
typedef void (*zv_variant_unref_fn)(void* object);

typedef struct zv_variant_autoptr {
  void* ptr;
  zv_variant_destructor_fn destructor;
} zv_variant_autoptr;

typedef struct zv_variant_sharedptr {
  void* object;  // holds one reference taken with ref
  zv_variant_ref_fn ref;
  zv_variant_unref_fn unref;
} zv_variant_sharedptr;

// The object; its 32-bit atomic reference count lives in the 4 bytes in front of it.
typedef struct zv_variant {
  union {
    uint64_t bits;  // scalars in the low bytes, the rest zero
    void* ptr;
    char* str;
    uint8_t* mem;
    zv_variant_autoptr* autoptr;
    zv_variant_sharedptr* sharedptr;
    zv_array* array;   // 8-byte elements, each a zv_variant* holding one reference
    zv_hashmap* dict;  // zv_string* keys (owned), zv_variant* values (one reference each)
  } value;
  uint8_t type;     // a zv_variant_type
  uint32_t length;  // bytes of a string or memory payload; a sized pointer's size; else 0
} zv_variant;

typedef void (*zv_variant_dict_foreach_fn)(zv_string* key, zv_variant* value, void* user);

// Life and identity.
zv_variant* zv_variant_ref(zv_variant* v);
void zv_variant_unref(zv_variant* v);
void zv_variant_clear(zv_variant* v);
void zv_variant_reset_type(zv_variant* v, uint8_t type);
uint32_t zv_variant_refcount(const zv_variant* v);  // for tests and diagnostics; 0 for null

// Constructors: a new variant with count 1, or null when an allocation fails.
zv_variant* zv_variant_new(void);  // null-typed
zv_variant* zv_variant_new_bool(bool value);
zv_variant* zv_variant_new_int8(int8_t value);
zv_variant* zv_variant_new_uint8(uint8_t value);
zv_variant* zv_variant_new_int16(int16_t value);
zv_variant* zv_variant_new_uint16(uint16_t value);
zv_variant* zv_variant_new_int32(int32_t value);
zv_variant* zv_variant_new_uint32(uint32_t value);
zv_variant* zv_variant_new_int64(int64_t value);
zv_variant* zv_variant_new_uint64(uint64_t value);
zv_variant* zv_variant_new_float(float value);
zv_variant* zv_variant_new_double(double value);
zv_variant* zv_variant_new_ptr(void* value);
zv_variant* zv_variant_new_sized_ptr(void* value, uint32_t size);
zv_variant* zv_variant_new_string(const char* text);
zv_variant* zv_variant_new_string_len(const char* bytes, uint32_t length);
// The take constructors always consume the block (zv_malloc'd), even when they fail.
zv_variant* zv_variant_new_string_take(char* block, uint32_t length);
zv_variant* zv_variant_new_string_format(const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
zv_variant* zv_variant_new_memory(const void* bytes, uint32_t length);
zv_variant* zv_variant_new_memory_take(void* block, uint32_t length);
zv_variant* zv_variant_new_autoptr(void* ptr, zv_variant_destructor_fn destructor);
zv_variant* zv_variant_new_sharedptr(void* object, zv_variant_ref_fn ref,
                                     zv_variant_unref_fn unref);
zv_variant* zv_variant_new_array(void);
zv_variant* zv_variant_new_dict(void);
zv_variant* zv_variant_clone(const zv_variant* v);
// Copies source into target (null: into a new variant) and returns the target, the new
// variant or null. A dict copied into a dict is a deep merge in which the source wins.
// Copying a variant into itself returns it unchanged.
zv_variant* zv_variant_copy(zv_variant* target, const zv_variant* source);

// Pointer access.
void* zv_variant_get_pointer(const zv_variant* v);
void* zv_variant_get_autoptr(const zv_variant* v);
// A new reference taken with the ref function; the caller drops it with unref.
void* zv_variant_get_sharedptr(const zv_variant* v);
// 0 when equal. An empty or null text: 0 for a null-typed variant, else 1. A variant that
// is not a string compares unequal (1).
int zv_variant_string_compare(const zv_variant* v, const char* text);

// Dictionaries: a non-dict target, a null or empty key or a null value does nothing.
void zv_variant_dict_set(zv_variant* dict, const char* key, zv_variant* value);
zv_variant* zv_variant_dict_get(const zv_variant* dict, const char* key);
bool zv_variant_dict_has(const zv_variant* dict, const char* key);
void zv_variant_dict_remove(zv_variant* dict, const char* key);
void zv_variant_dict_clear(zv_variant* dict);
uint32_t zv_variant_dict_count(const zv_variant* dict);
// Slot order; key and value are borrowed for the call.
void zv_variant_dict_foreach(const zv_variant* dict, zv_variant_dict_foreach_fn fn, void* user);

// Arrays: a non-array target or a null value does nothing.
void zv_variant_array_append(zv_variant* array, zv_variant* value);
void zv_variant_array_insert(zv_variant* array, uint32_t index, zv_variant* value);
void zv_variant_array_prepend(zv_variant* array, zv_variant* value);
void zv_variant_array_set(zv_variant* array, uint32_t index, zv_variant* value);
void zv_variant_array_remove(zv_variant* array, uint32_t index);
zv_variant* zv_variant_array_get(const zv_variant* array, uint32_t index);
uint32_t zv_variant_array_count(const zv_variant* array);
void zv_variant_array_clear(zv_variant* array);
zv_variant* zv_variant_array_copy(zv_variant* target, const zv_variant* source);

// Typed accessors. X(name, C type) for the scalar families.
#define ZV_VARIANT_SCALAR_TYPES(X) \
  X(bool, bool)                    \
  X(int8, int8_t)                  \
  X(uint8, uint8_t)                \
  X(int16, int16_t)                \
  X(uint16, uint16_t)              \
  X(int32, int32_t)                \
  X(uint32, uint32_t)              \
  X(int64, int64_t)                \
  X(uint64, uint64_t)              \
  X(float, float)                  \
  X(double, double)

#define ZV_VARIANT_DECLARE_TYPED(name, ctype)                                            \
  ctype zv_variant_dict_get_##name(const zv_variant* dict, const char* key, ctype dflt); \
  void zv_variant_dict_set_##name(zv_variant* dict, const char* key, ctype value);       \
  void zv_variant_array_append_##name(zv_variant* array, ctype value);                   \
  ctype zv_variant_array_get_##name(const zv_variant* array, uint32_t index);            \
  zv_variant* zv_variant_set_##name(zv_variant* v, ctype value);
ZV_VARIANT_SCALAR_TYPES(ZV_VARIANT_DECLARE_TYPED)
#undef ZV_VARIANT_DECLARE_TYPED

void zv_variant_dict_set_ptr(zv_variant* dict, const char* key, void* value);
void zv_variant_array_append_ptr(zv_variant* array, void* value);
zv_variant* zv_variant_set_ptr(zv_variant* v, void* value);

// Dict getters. get_pointer is zv_variant_get_pointer of the entry. The string is
// borrowed (null for "").
const char* zv_variant_dict_get_string(const zv_variant* dict, const char* key, const char* dflt);
void* zv_variant_dict_get_pointer(const zv_variant* dict, const char* key, void* dflt);
void* zv_variant_dict_get_autoptr(const zv_variant* dict, const char* key, void* dflt);
void* zv_variant_dict_get_sharedptr(const zv_variant* dict, const char* key, void* dflt);
// A dict entry with a new reference; an absent key gets a new empty dict; another tag: null.
zv_variant* zv_variant_dict_get_or_add_dict(zv_variant* dict, const char* key);

// Dict setters.
void zv_variant_dict_set_string(zv_variant* dict, const char* key, const char* text);
void zv_variant_dict_set_memory(zv_variant* dict, const char* key, const void* bytes,
                                uint32_t length);
void zv_variant_dict_set_memory_take(zv_variant* dict, const char* key, void* block,
                                     uint32_t length);
void zv_variant_dict_set_autoptr(zv_variant* dict, const char* key, void* ptr,
                                 zv_variant_destructor_fn destructor);
void zv_variant_dict_set_sharedptr(zv_variant* dict, const char* key, void* object,
                                   zv_variant_ref_fn ref, zv_variant_unref_fn unref);
void zv_variant_dict_set_sized_ptr(zv_variant* dict, const char* key, void* ptr, uint32_t size);

// Array appenders; the new containers are returned borrowed (valid while the array holds
// them).
void zv_variant_array_append_string(zv_variant* array, const char* text);
void zv_variant_array_append_string_len(zv_variant* array, const char* bytes, uint32_t length);
void zv_variant_array_append_autoptr(zv_variant* array, void* ptr,
                                     zv_variant_destructor_fn destructor);
void zv_variant_array_append_sharedptr(zv_variant* array, void* object, zv_variant_ref_fn ref,
                                       zv_variant_unref_fn unref);
zv_variant* zv_variant_array_append_new_array(zv_variant* array);
zv_variant* zv_variant_array_append_new_dict(zv_variant* array);

// Array getters: 0 for a non-array target or an index at or beyond the count.
const char* zv_variant_array_get_string(const zv_variant* array, uint32_t index);
void* zv_variant_array_get_pointer(const zv_variant* array, uint32_t index);
void* zv_variant_array_get_autoptr(const zv_variant* array, uint32_t index);
void* zv_variant_array_get_sharedptr(const zv_variant* array, uint32_t index);

// Set in place: every holder sees the new value. Null for null.
zv_variant* zv_variant_set_string(zv_variant* v, const char* text);
zv_variant* zv_variant_set_memory(zv_variant* v, const void* bytes, uint32_t length);
zv_variant* zv_variant_set_autoptr(zv_variant* v, void* ptr, zv_variant_destructor_fn destructor);
// Null and the variant untouched unless all three are given.
zv_variant* zv_variant_set_sharedptr(zv_variant* v, void* object, zv_variant_ref_fn ref,
                                     zv_variant_unref_fn unref);

// Packing by type letters: b o y n q i u x t f d c * a s (see the table in the .cc). A
// letter not in the table appends nothing and takes no argument.
void zv_variant_array_pack(zv_variant* array, const char* format, ...);
// Argument blocks are consecutive 8-byte slots: integers in the low bytes, 'f' and 'd' as
// the bits of a double, pointers as the pointer; 'a' takes two slots (pointer, destructor)
// and 's' three (object, ref, unref), as the variadic form does.
void zv_variant_array_vpack(zv_variant* array, const char* format, const uint64_t* slots);
// The block's first slot is the format (a const char*), the following slots the arguments.
void zv_variant_array_append_vpack(zv_variant* array, const uint64_t* block);
zv_variant* zv_variant_new_array_pack(const char* format, ...);
zv_variant* zv_variant_new_array_vpack(const uint64_t* block);
// One output pointer per letter, written in the letter's width without a tag check. The
// number of letters, or 0 when the array is shorter than the format (earlier outputs are
// written), not an array, or the format is empty.
int zv_variant_array_unpack(const zv_variant* array, const char* format, ...);
// 0; -104 for a null array or format; -1 on a formatting error; -113 when the string
// element cannot be made. The text is cut to 4095 bytes.
int zv_variant_array_append_format(zv_variant* array, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

#ifdef __cplusplus
}
#endif

#endif
