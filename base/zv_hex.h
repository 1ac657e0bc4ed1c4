// Hexadecimal text of byte strings (upper case out, either case in) and the integer
// rectangle, size and point helpers of frame geometry.
#ifndef ZV_HEX_H
#define ZV_HEX_H

#include <stdbool.h>
#include <stdint.h>

#include "base/zv_string.h"

#ifdef __cplusplus
extern "C" {
#endif

// n counts bytes for encoders and characters for decoders.
char* zv_hex_encode(const void* bytes, int32_t n);
zv_string* zv_hex_encode_string(const void* bytes, int32_t n);
// Writes 2n characters only when they fit (a NUL only when there is room too); the
// reported length (also returned) is 2n, or 0 when nothing was written.
int32_t zv_hex_encode_buf(const void* bytes, int32_t n, char* buffer, int32_t size, int32_t* length);
// Characters that are not hex digits count with their own code (not rejected).
uint8_t* zv_hex_decode(const char* text, int32_t n);
zv_string* zv_hex_decode_string(const char* text, int32_t n);
int32_t zv_hex_decode_buf(const char* text, int32_t n, uint8_t* buffer, int32_t size, int32_t* length);

// Right and bottom are exclusive.
typedef struct zv_rect {
  int32_t left, top, right, bottom;
} zv_rect;

// Packed pairs: width (x) in the low 32 bits, height (y) in the high 32 bits.
typedef uint64_t zv_size;
typedef uint64_t zv_point;

zv_rect* zv_rect_set(zv_rect* r, int32_t left, int32_t top, int32_t right, int32_t bottom);
int32_t zv_rect_width(const zv_rect* r);
int32_t zv_rect_height(const zv_rect* r);
zv_size zv_rect_size(const zv_rect* r);
bool zv_rect_equal(const zv_rect* a, const zv_rect* b);
bool zv_rect_is_zero(const zv_rect* r);
bool zv_rect_is_empty(const zv_rect* r);  // zero width and zero height
bool zv_rect_is_valid(const zv_rect* r);
zv_rect* zv_rect_intersect(zv_rect* out, const zv_rect* a, const zv_rect* b);
// A rectangle with zero width or zero height counts as empty here.
zv_rect* zv_rect_union(zv_rect* out, const zv_rect* a, const zv_rect* b);
zv_rect* zv_rect_offset(zv_rect* r, int32_t dx, int32_t dy);
int32_t zv_rect_offset_point(zv_rect* r, zv_point p);  // returns the y offset
// Movers keep the size and return the displacement (vertical for the corner movers).
int32_t zv_rect_move_to_xy(zv_rect* r, int32_t x, int32_t y);
int32_t zv_rect_move_to(zv_rect* r, zv_point p);
int32_t zv_rect_move_x(zv_rect* r, int32_t x);
int32_t zv_rect_move_y(zv_rect* r, int32_t y);

zv_size zv_size_make(int32_t width, int32_t height);
zv_point zv_point_make(int32_t x, int32_t y);
bool zv_size_equal(zv_size a, zv_size b);
bool zv_point_equal(zv_point a, zv_point b);
bool zv_size_is_zero(zv_size s);
bool zv_point_is_zero(zv_point p);
int32_t zv_size_area(zv_size s);

#ifdef __cplusplus
}
#endif

#endif
