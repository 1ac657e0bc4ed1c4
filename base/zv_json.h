// JSON form of variants, JSON files, and the serializer factory.
//
// Plain form: objects are dicts (members in the dict's slot order), arrays are arrays,
// integers read back as int32, uint32, uint64 or int64 by range and reals as float when
// they fit a float, else double. Memory values are left out; pointers are written as
// hexadecimal strings and never read back. A non-container root gives its scalar text
// (a string's bare text, not a quoted JSON string).
// Type-tagged form: every value is an object {"<type name>": value}, so tags survive a
// round trip (pointers excepted).
// Invalid UTF-8 inside strings is passed through on read and write. Nesting deeper than
// ZV_JSON_MAX_DEPTH is refused in both directions.
#ifndef ZV_JSON_H
#define ZV_JSON_H

#include <stdbool.h>
#include <stdint.h>

#include "base/zv_string.h"
#include "base/zv_variant.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZV_JSON_MAX_DEPTH 512

// Text. Results are new objects the caller frees; null for a null variant or on failure.
zv_string* zv_json_from_variant(const zv_variant* v, bool minify);
zv_string* zv_json_from_variant_typed(const zv_variant* v, bool minify);
// decimal_places is accepted for compatibility; real numbers are written in the shortest
// form that reads back exactly.
zv_string* zv_json_from_variant_with_options(const zv_variant* v, bool minify, bool with_type,
                                             uint32_t decimal_places);
zv_string* zv_variant_scalar_to_string(const zv_variant* v);
zv_variant* zv_json_to_variant(const char* text);
// length 0: up to the first zero byte.
zv_variant* zv_json_to_variant_len(const char* text, int32_t length);
zv_variant* zv_json_to_variant_with_options(const char* text, int32_t length, bool typed);

// Files. Reading refuses empty files and files of 524287 bytes or more. Writing goes to a
// temporary file beside the target that is renamed over it only once complete, so a
// failed write leaves the old file as it was: 0; -3 for a null variant or path; -1 when
// the text cannot be made or the file cannot be written.
zv_variant* zv_json_file_to_variant(const char* path, bool typed);
int zv_json_variant_to_file(const zv_variant* v, const char* path, bool minify, bool typed);

typedef struct zv_serializer zv_serializer;
struct zv_serializer {
  // *text must be null; receives a zv_malloc'd zero-terminated text and its length.
  int (*serialize)(zv_serializer* self, const zv_variant* v, char** text, int32_t* length);
  // *out must be null; receives a new variant.
  int (*deserialize)(zv_serializer* self, const char* text, int32_t length, zv_variant** out);
  void (*free)(zv_serializer* self);
  uint8_t minify;
  uint8_t with_type;
  uint32_t decimal_places;
};

typedef zv_serializer* (*zv_serializer_create_fn)(const zv_variant* options);

typedef struct zv_serializer_factory {
  uint32_t id;
  const char* name;
  zv_serializer_create_fn create;
} zv_serializer_factory;

#define ZV_SERIALIZER_JSON 1

// Options (a dict, or null for defaults): "minify" (bool, false), "with_type" (bool,
// false), "with_decimal_places" (int32, 2).
zv_serializer* zv_json_serializer_create(const zv_variant* options);
zv_serializer* zv_serializer_create(uint32_t id, const zv_variant* options);
// -1 for a null variant or when no instance can be made, else the slot's result (0, -1, -3).
int zv_serializer_serialize(uint32_t id, const zv_variant* options, const zv_variant* v,
                            char** text, int32_t* length);
int zv_serializer_deserialize(uint32_t id, const zv_variant* options, const char* text,
                              int32_t length, zv_variant** out);

// Type-tagged minified text.
zv_string* zv_variant_dump(const zv_variant* v);
// The text's length; -104 for a null variant or buffer; -113 (buffer untouched) when the
// text is longer than size; -1 when no text can be made. When the length equals size the
// buffer gets no terminator: check the result before using it as a C string.
int32_t zv_variant_dump_buf(const zv_variant* v, char* buffer, int32_t size);
zv_variant* zv_variant_load(const char* text);

#ifdef __cplusplus
}
#endif

#endif
