/*
 * Converts bytes to upper-case hex text and back, and does integer arithmetic on rectangles,
 * points and sizes. The hex functions come in three forms, returning a plain block, returning a
 * zv_string or filling a caller's buffer, and share encode_into and decode_into for the
 * conversion. Lengths pass through byte_count first, so null or non-positive input counts as
 * empty. Points and sizes are 64-bit values with x or width in the low half and y or height in the
 * high half, and coordinate sums and differences wrap in 32 bits.
 */
#include "base/zv_hex.h"

#include <string.h>

#include "base/zv_alloc.h"

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

// Writes two digits per byte, high half first, so 0x3F becomes "3F". It adds no terminator;
// callers do that where there is room.
void encode_into(const uint8_t* in, size_t n, char* out) {
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = kDigits[in[i] >> 4];
    out[2 * i + 1] = kDigits[in[i] & 0x0F];
  }
}

// Non-digits are not rejected: they count with their own code.
uint32_t hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint32_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint32_t>(c - 'A' + 10);
  return static_cast<unsigned char>(c);
}

// Reads 2 * bytes characters. The mask trims what a non-digit spills over: "G1" gives (0x47 << 4 |
// 1) & 0xFF = 0x71.
void decode_into(const char* in, size_t bytes, uint8_t* out) {
  for (size_t i = 0; i < bytes; i++)
    out[i] = static_cast<uint8_t>(((hex_value(in[2 * i]) << 4) | hex_value(in[2 * i + 1])) & 0xFF);
}

size_t byte_count(const void* bytes, int32_t n) { return bytes && n > 0 ? static_cast<size_t>(n) : 0; }

// Differences in 32 bits with wrap-around, as the fields' own arithmetic.
int32_t diff(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
int32_t sum(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
int32_t low(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
int32_t high(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v >> 32)); }
// True when either extent is zero, whereas zv_rect_is_empty needs both to be. An inverted
// rectangle is not flat.
bool flat(const zv_rect* r) { return r->left == r->right || r->top == r->bottom; }

}  // namespace

extern "C" {

// Empty input yields an allocated empty string, so null means the allocation failed. The caller
// owns the block.
char* zv_hex_encode(const void* bytes, int32_t n) {
  size_t len = byte_count(bytes, n);
  auto* out = static_cast<char*>(zv_malloc(2 * len + 1));
  if (!out) return nullptr;
  encode_into(static_cast<const uint8_t*>(bytes), len, out);
  out[2 * len] = 0;
  return out;
}

zv_string* zv_hex_encode_string(const void* bytes, int32_t n) {
  size_t len = byte_count(bytes, n);
  // Checked before the doubled length is narrowed: for n = 2147483647 it would be 4294967294,
  // beyond int32_t.
  if (2 * len >= ZV_STRING_MAX_CAPACITY) return nullptr;
  zv_string* s = zv_string_new_capacity(static_cast<int32_t>(2 * len));
  if (!s) return nullptr;
  encode_into(static_cast<const uint8_t*>(bytes), len, s->data);
  s->length = static_cast<int32_t>(2 * len);
  s->data[s->length] = 0;
  return s;
}

// Digits that fill the buffer exactly are accepted without a terminator: two bytes need size 4,
// and size 5 also gets the zero. When they do not fit, nothing is written and 0 is reported, the
// same as for empty input.
int32_t zv_hex_encode_buf(const void* bytes, int32_t n, char* buffer, int32_t size, int32_t* length) {
  size_t len = byte_count(bytes, n);
  int32_t reported = 0;
  if (buffer && size >= 0 && 2 * len <= static_cast<size_t>(size)) {
    encode_into(static_cast<const uint8_t*>(bytes), len, buffer);
    if (2 * len < static_cast<size_t>(size)) buffer[2 * len] = 0;
    reported = static_cast<int32_t>(2 * len);
  }
  if (length) *length = reported;
  return reported;
}

// An odd last character is ignored, so "ABC" decodes to the single byte 0xAB. The length is not
// reported; the caller derives it as n / 2.
uint8_t* zv_hex_decode(const char* text, int32_t n) {
  size_t bytes = byte_count(text, n) / 2;
  auto* out = static_cast<uint8_t*>(zv_malloc(bytes));
  if (out) decode_into(text, bytes, out);
  return out;
}

zv_string* zv_hex_decode_string(const char* text, int32_t n) {
  size_t bytes = byte_count(text, n) / 2;
  zv_string* s = zv_string_new_capacity(static_cast<int32_t>(bytes));
  if (!s) return nullptr;
  decode_into(text, bytes, reinterpret_cast<uint8_t*>(s->data));
  s->length = static_cast<int32_t>(bytes);
  // The zero lies past the counted length; decoded data may contain zeros itself, so length is the
  // measure of its end.
  s->data[s->length] = 0;
  return s;
}

// Unlike the allocating decoders, this one refuses an odd number of characters, writing nothing
// and reporting 0. A zero byte follows the data if there is room for it.
int32_t zv_hex_decode_buf(const char* text, int32_t n, uint8_t* buffer, int32_t size, int32_t* length) {
  size_t chars = byte_count(text, n);
  int32_t reported = 0;
  if (buffer && size >= 0 && chars % 2 == 0 && chars / 2 <= static_cast<size_t>(size)) {
    decode_into(text, chars / 2, buffer);
    if (chars / 2 < static_cast<size_t>(size)) buffer[chars / 2] = 0;
    reported = static_cast<int32_t>(chars / 2);
  }
  if (length) *length = reported;
  return reported;
}

zv_rect* zv_rect_set(zv_rect* r, int32_t left, int32_t top, int32_t right, int32_t bottom) {
  r->left = left;
  r->top = top;
  r->right = right;
  r->bottom = bottom;
  return r;
}

// Negative when right is less than left.
int32_t zv_rect_width(const zv_rect* r) { return diff(r->right, r->left); }
int32_t zv_rect_height(const zv_rect* r) { return diff(r->bottom, r->top); }
zv_size zv_rect_size(const zv_rect* r) { return zv_size_make(zv_rect_width(r), zv_rect_height(r)); }

bool zv_rect_equal(const zv_rect* a, const zv_rect* b) {
  return a->left == b->left && a->top == b->top && a->right == b->right && a->bottom == b->bottom;
}

bool zv_rect_is_zero(const zv_rect* r) { return !r->left && !r->top && !r->right && !r->bottom; }
bool zv_rect_is_empty(const zv_rect* r) { return r->left == r->right && r->top == r->bottom; }
// Zero width or height is still valid; just inverted edges fail.
bool zv_rect_is_valid(const zv_rect* r) { return r->left <= r->right && r->top <= r->bottom; }

// Rectangles that merely touch do not intersect: {0,0,10,10} and {10,0,20,10} give left = right =
// 10, which becomes all zeros. The result is built in a local, so out may be a or b.
zv_rect* zv_rect_intersect(zv_rect* out, const zv_rect* a, const zv_rect* b) {
  zv_rect t = {a->left > b->left ? a->left : b->left, a->top > b->top ? a->top : b->top,
               a->right < b->right ? a->right : b->right, a->bottom < b->bottom ? a->bottom : b->bottom};
  if (!(t.left < t.right && t.top < t.bottom)) t = zv_rect{0, 0, 0, 0};
  *out = t;
  return out;
}

// A flat rectangle adds nothing, wherever it lies: {0,0,10,10} with {50,50,50,60} stays
// {0,0,10,10}. Two flat ones give all zeros.
zv_rect* zv_rect_union(zv_rect* out, const zv_rect* a, const zv_rect* b) {
  zv_rect t;
  if (flat(a)) {
    t = flat(b) ? zv_rect{0, 0, 0, 0} : *b;
  } else if (flat(b)) {
    t = *a;
  } else {
    t = {a->left < b->left ? a->left : b->left, a->top < b->top ? a->top : b->top,
         a->right > b->right ? a->right : b->right, a->bottom > b->bottom ? a->bottom : b->bottom};
    if (!(t.left < t.right && t.top < t.bottom)) t = zv_rect{0, 0, 0, 0};
  }
  *out = t;
  return out;
}

zv_rect* zv_rect_offset(zv_rect* r, int32_t dx, int32_t dy) {
  r->left = sum(r->left, dx);
  r->right = sum(r->right, dx);
  r->top = sum(r->top, dy);
  r->bottom = sum(r->bottom, dy);
  return r;
}

int32_t zv_rect_offset_point(zv_rect* r, zv_point p) {
  zv_rect_offset(r, low(p), high(p));
  return high(p);
}

// Returns the vertical shift; the horizontal one from zv_rect_move_x is dropped.
int32_t zv_rect_move_to_xy(zv_rect* r, int32_t x, int32_t y) {
  zv_rect_move_x(r, x);
  return zv_rect_move_y(r, y);
}

int32_t zv_rect_move_to(zv_rect* r, zv_point p) { return zv_rect_move_to_xy(r, low(p), high(p)); }

// Shifts both edges by the same distance, which keeps the width, and returns that distance. Moving
// left = 10, right = 30 to x = 4 gives d = -6 and right = 24. The distance must be taken before
// left is overwritten.
int32_t zv_rect_move_x(zv_rect* r, int32_t x) {
  int32_t d = diff(x, r->left);
  r->left = x;
  r->right = sum(r->right, d);
  return d;
}

int32_t zv_rect_move_y(zv_rect* r, int32_t y) {
  int32_t d = diff(y, r->top);
  r->top = y;
  r->bottom = sum(r->bottom, d);
  return d;
}

// Both halves go through uint32_t first, since sign-extending a negative width would overwrite the
// height. Width -1 and height 2 pack to 0x00000002FFFFFFFF.
zv_size zv_size_make(int32_t width, int32_t height) {
  return static_cast<uint64_t>(static_cast<uint32_t>(width)) |
         (static_cast<uint64_t>(static_cast<uint32_t>(height)) << 32);
}

zv_point zv_point_make(int32_t x, int32_t y) { return zv_size_make(x, y); }
bool zv_size_equal(zv_size a, zv_size b) { return a == b; }
bool zv_point_equal(zv_point a, zv_point b) { return a == b; }
bool zv_size_is_zero(zv_size s) { return s == 0; }
bool zv_point_is_zero(zv_point p) { return p == 0; }

// Multiplying as unsigned gives defined wrap-around: 65536 by 65536 yields 0.
int32_t zv_size_area(zv_size s) {
  return static_cast<int32_t>(static_cast<uint32_t>(low(s)) * static_cast<uint32_t>(high(s)));
}

}  // extern "C"
