// Growable byte string, always zero-terminated, capped at 524288 bytes with its
// terminator. Capacity 0 marks a read-only view of foreign text: mutators leave a view
// alone and zv_string_free only drops its record.
#ifndef ZV_STRING_H
#define ZV_STRING_H

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zv_string {
  char* data;        // text followed by a zero byte when non-null
  int32_t length;    // bytes of text without the terminator
  int32_t capacity;  // bytes allocated; 0 for a view
} zv_string;

#define ZV_STRING_MAX_CAPACITY 0x80000

zv_string* zv_string_new_capacity(int32_t n);
zv_string* zv_string_new(const char* s);
zv_string* zv_string_new_len(const char* bytes, int32_t n);
zv_string* zv_string_new_format(const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
zv_string* zv_string_new_vformat(const char* fmt, va_list args);
void zv_string_free(zv_string* s);
// Frees the record; the caller owns the returned buffer (zv_free). A view gives null.
char* zv_string_detach(zv_string* s);
// For a record embedded in another structure: frees an owned buffer, zeroes the record.
void zv_string_reset(zv_string* s);
zv_string* zv_string_view(zv_string* rec, const char* s);
zv_string* zv_str_join_dot(const char* a, const char* b);

// Index -1 (any negative index) means the end; an index beyond the length does nothing.
bool zv_string_reserve(zv_string* s, int32_t extra);
zv_string* zv_string_append(zv_string* s, const char* text);
zv_string* zv_string_append_len(zv_string* s, const char* bytes, int32_t n);
zv_string* zv_string_append_char(zv_string* s, char c);
zv_string* zv_string_append_format(zv_string* s, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
zv_string* zv_string_prepend(zv_string* s, const char* text);
zv_string* zv_string_insert(zv_string* s, int32_t index, const char* text);
zv_string* zv_string_insert_len(zv_string* s, int32_t index, const char* bytes, int32_t n);
zv_string* zv_string_insert_char(zv_string* s, int32_t index, char c);
zv_string* zv_string_assign(zv_string* s, const char* bytes, int32_t n);
zv_string* zv_string_set_len(zv_string* s, int32_t n);
zv_string* zv_string_truncate(zv_string* s, int32_t n);
zv_string* zv_string_clear(zv_string* s);
zv_string* zv_string_lower(zv_string* s);
zv_string* zv_string_upper(zv_string* s);
zv_string* zv_string_replace_char(zv_string* s, char from, char to);
// These return a new string and free the one passed in.
zv_string* zv_string_trim_left(zv_string* s);
zv_string* zv_string_trim_right(zv_string* s);
zv_string* zv_string_trim(zv_string* s);

bool zv_string_equal(const zv_string* a, const zv_string* b);
uint32_t zv_string_hash(const zv_string* s);
int zv_string_ncompare(const zv_string* s, const char* text, int32_t n);
int32_t zv_string_find(const zv_string* s, int32_t start, const char* seq, int32_t n);

#ifdef __cplusplus
}
#endif

#endif
