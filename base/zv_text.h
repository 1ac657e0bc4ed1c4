// Text conversion between UTF-8, UTF-16 and the system code page (UTF-8 here), and
// system error texts. Invalid sequences become U+FFFD.
#ifndef ZV_TEXT_H
#define ZV_TEXT_H

#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#include "base/zv_string.h"

#ifdef __cplusplus
extern "C" {
#endif

// Lengths count bytes or UTF-16 units without a terminator. The UTF-16 results are
// zero-terminated blocks freed with zv_free; null (logged) when nothing converts, which
// includes an empty text.
char16_t* zv_utf8_to_utf16(const char* text, int32_t length, int32_t* units);
char16_t* zv_sys_mb_to_utf16(const char* text, int32_t length, int32_t* units);
zv_string* zv_utf16_to_utf8(const char16_t* text, int32_t units);
zv_string* zv_utf16_to_sys_mb(const char16_t* text, int32_t units);
zv_string* zv_utf8_to_sys_mb(const char* text, int32_t length);
zv_string* zv_sys_mb_to_utf8(const char* text, int32_t length);
// Bytes written without a terminator; 0 when the result does not fit or nothing converts.
int32_t zv_utf16_to_utf8_buf(const char16_t* text, int32_t units, char* buffer, int32_t capacity);
// Byte position of the first invalid UTF-8 sequence (a byte that cannot start one, a cut or
// overlong sequence, or one continuation byte too many), or -1 when the text is valid.
int64_t zv_utf8_invalid_pos(const char* s);
int zv_utf8_is_valid(const char* s);  // 1 valid (also for null), 0 not
// The system's text for an error code, or null when it has none.
zv_string* zv_error_message(uint32_t code);

#ifdef __cplusplus
}
#endif

#endif
