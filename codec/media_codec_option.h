// Typed option rows: one row names a value, where it is stored (a field of its owner, a
// fixed address or an accessor), its type, range, default and whether it may be written.
// These functions read and write one value through a row.
//
// Ownership: a text row owns its stored text (a zero-terminated copy made on set, freed on
// unset) unless the row is constant, whose stored pointer is never written or freed. A
// binary row stores a pointer the caller keeps owning.
//
// Traps kept on purpose: a range is checked only when min and max are both non-zero, so
// rows with minimum 0 take any value; get_double refuses types 4 and 8.
//
// Codes: -3 null owner or row, or a row that is not writable; -104 out of range; -106 a
// type the getter cannot read; -114 an unknown storage kind or type.
#ifndef MEDIA_CODEC_OPTION_H
#define MEDIA_CODEC_OPTION_H

#include <stddef.h>
#include <stdint.h>

#include "base/zv_variant.h"
#include "codec/media_codec_errors.h"

#ifdef __cplusplus
extern "C" {
#endif

// Types.
#define MEDIA_CODEC_OPT_UINT32 2u
#define MEDIA_CODEC_OPT_INT32 4u
#define MEDIA_CODEC_OPT_UINT32_R64 8u  // range-checked as an unsigned number
#define MEDIA_CODEC_OPT_INT 12u
#define MEDIA_CODEC_OPT_INT64 16u
#define MEDIA_CODEC_OPT_DOUBLE 32u
#define MEDIA_CODEC_OPT_FLOAT 64u
#define MEDIA_CODEC_OPT_STRING 128u
#define MEDIA_CODEC_OPT_UINT64 2048u
#define MEDIA_CODEC_OPT_BOOL 0x40000u
#define MEDIA_CODEC_OPT_BINARY 0x80000u

// Flags.
#define MEDIA_CODEC_OPT_WRITABLE 2u
#define MEDIA_CODEC_OPT_READONLY 4u
#define MEDIA_CODEC_OPT_CONST 8u

// Storage kinds.
#define MEDIA_CODEC_OPT_FIELD 0u
#define MEDIA_CODEC_OPT_ADDRESS 2u
#define MEDIA_CODEC_OPT_ACCESSOR 3u

// Accessor calls: a read is (owner, out, out, null), or (owner, address out, address out,
// uint32 size out) for the address-and-size read; a write is (owner, value,
// MEDIA_CODEC_OPT_ACCESSOR_WRITE, type as a pointer-sized number).
#define MEDIA_CODEC_OPT_ACCESSOR_WRITE ((void*)(uintptr_t)3)
typedef int (*media_codec_option_accessor)(void* owner, void* value, void* second, void* last);

typedef union media_codec_option_value {
  int64_t i;
  double d;
  float f;  // float rows keep their default as float bits
  const char* str;
  uint64_t bits;
} media_codec_option_value;

typedef struct media_codec_option_desc {
  const char* name;  // null ends a table
  uint32_t quiet;    // above 1: no out-of-range line for the 32-bit integer types
  const char* help;
  union {
    int32_t offset;  // into the owner
    void* address;
    media_codec_option_accessor accessor;
  } storage;
  uint32_t storage_kind;
  uint32_t size;  // bytes of a binary value or of a value at a fixed address
  uint32_t type;
  media_codec_option_value min;
  media_codec_option_value max;
  uint64_t reserved;
  media_codec_option_value def;
  uint32_t flags;
  void* owner;  // the owner a map's copy of the row belongs to; null in static tables
} media_codec_option_desc;

// value points at the number in the row type's width; for text and binary rows value is
// the text (size its length; 0 measures it) or the pointer to store.
int media_codec_option_set(void* owner, const media_codec_option_desc* row, const void* value,
                           uint32_t size);
int media_codec_option_set_default(void* owner, const media_codec_option_desc* row);
int media_codec_option_set_str(void* owner, const media_codec_option_desc* row, const char* text);
int media_codec_option_get_int(void* owner, const media_codec_option_desc* row, int64_t* out);
int media_codec_option_get_double(void* owner, const media_codec_option_desc* row, double* out);
void media_codec_option_get_float(void* owner, const media_codec_option_desc* row, float* out);
int media_codec_option_get_ptr(void* owner, const media_codec_option_desc* row, void** address,
                               uint32_t* size);
// The 8-byte value at the row's address (a binary row's pointer), or 0 and size 0.
void media_codec_option_get_bin(void* owner, const media_codec_option_desc* row, void** value,
                                uint32_t* size);
// A new variant of the type's form; null for binary rows, unknown types and unset texts.
zv_variant* media_codec_option_to_variant(void* owner, const media_codec_option_desc* row);
int media_codec_option_unset(void* owner, const media_codec_option_desc* row);

// Writes a dictionary value into a row, converting by the value's own tag: booleans,
// integers and reals become the row's number type (-104 when the value does not fit it),
// a string goes through set_str, and a text or binary row refuses any other value (-104).
// -106 for a value of a kind no row takes (arrays, dictionaries, pointers).
int media_codec_option_set_variant(void* owner, const media_codec_option_desc* row,
                                   const zv_variant* value);

#ifdef __cplusplus
}

// A constant row over a field of its owner: the one builder of the option tables.
constexpr media_codec_option_desc media_codec_field_option(
    const char* name, uint32_t type, int32_t offset, media_codec_option_value min,
    media_codec_option_value max, media_codec_option_value def, uint32_t flags,
    const char* help = nullptr) {
  return media_codec_option_desc{
      .name = name,
      .quiet = 0,
      .help = help,
      .storage = {.offset = offset},
      .storage_kind = MEDIA_CODEC_OPT_FIELD,
      .size = 0,
      .type = type,
      .min = min,
      .max = max,
      .reserved = 0,
      .def = def,
      .flags = flags,
      .owner = nullptr,
  };
}
#endif

#endif
