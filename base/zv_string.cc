/*
 * Implements a heap-backed byte string whose buffer grows by powers of two up to a fixed ceiling.
 * The append, prepend and insert calls end in insert_bytes, which gets its room from
 * zv_string_reserve; assign and set_len call reserve themselves. Growth may move the buffer, so a
 * pointer taken from data must be fetched again after a call that can grow. Mutators return the
 * same record whether or not they changed it, so a refused insertion shows only in an unchanged
 * length.
 */
#include "base/zv_string.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "base/zv_alloc.h"

namespace {

constexpr int64_t kLinearFrom = 0x40000;  // above this a string jumps to the ceiling
constexpr int32_t kNewFormatWindow = 2048;
constexpr int32_t kNewFormatCapacity = 4096;
// Formatting through a stack buffer of this size keeps at most 4095 bytes of text, against 2047
// for zv_string_new_format.
constexpr size_t kFormatBuf = 4096;

// Capacity for want bytes (terminator included), or 0 when want exceeds the ceiling.
int32_t capacity_for(int64_t want) {
  if (want > ZV_STRING_MAX_CAPACITY) return 0;
  if (want > kLinearFrom) return ZV_STRING_MAX_CAPACITY;
  // Rounds up to a power of two: a want of 6 gives 8, and exactly 0x40000 stays 0x40000, while one
  // byte more takes the ceiling.
  int32_t cap = 1;
  while (cap < want) cap <<= 1;
  return cap;
}

// Views and emptied records own nothing and are never changed.
bool owning(const zv_string* s) { return s && s->data && s->capacity > 0; }

// The length of 0 comes from the zeroed record. cap must be at least 1, as the terminator is
// written at once.
zv_string* alloc_with_capacity(int32_t cap) {
  auto* s = static_cast<zv_string*>(zv_mallocz(sizeof(zv_string)));
  if (!s) return nullptr;
  s->data = static_cast<char*>(zv_malloc(static_cast<size_t>(cap)));
  if (!s->data) {
    zv_free(s);
    return nullptr;
  }
  s->data[0] = 0;
  s->capacity = cap;
  return s;
}

// Inserts n bytes before index; src may lie inside the string's own text.
zv_string* insert_bytes(zv_string* s, int32_t index, const char* src, int32_t n) {
  if (!owning(s) || !src || n <= 0) return s;
  if (index < 0) index = s->length;
  if (index > s->length) return s;
  // The position is kept as an offset because the reserve below may move the buffer and leave src
  // dangling.
  const char* begin = s->data;
  bool inside = src >= begin && src <= begin + s->length;
  int64_t offset = inside ? src - begin : 0;
  // Bytes past the own text are not part of it: refuse rather than copy garbage.
  if (inside && offset + n > s->length) return s;
  if (!zv_string_reserve(s, n)) return s;
  char* d = s->data;
  // Opens the gap first. The terminator is not moved; it is written again at the new length.
  memmove(d + index + n, d + index, static_cast<size_t>(s->length - index));
  if (!inside) {
    memcpy(d + index, src, static_cast<size_t>(n));
  } else {
    int64_t done = 0;
    // Own text now lies in two parts: bytes before index stayed, the rest moved up by n. Inserting
    // "bcd" (offset 1, n 3) at index 2 of "abcdef" copies "b" from 1, then "cd" from 1 + 3 + 1 =
    // 5, giving "abbcdcdef".
    if (offset < index) {
      done = index - offset < n ? index - offset : n;
      memmove(d + index, d + offset, static_cast<size_t>(done));
    }
    if (done < n) memmove(d + index + done, d + offset + n + done, static_cast<size_t>(n - done));
  }
  s->length += n;
  d[s->length] = 0;
  return s;
}

// Length for "n below 0: up to the first zero".
int32_t text_len(const char* bytes, int32_t n) {
  if (n >= 0) return n;
  size_t len = strlen(bytes);
  // Clamped so that a huge length cannot turn negative; reserve then refuses it as above the
  // ceiling.
  return len > INT32_MAX ? INT32_MAX : static_cast<int32_t>(len);
}

zv_string* trim_with(zv_string* s, bool left, bool right) {
  if (!s || !s->data) return nullptr;
  int32_t b = 0, e = s->length;
  if (left)
    while (b < e && isspace(static_cast<unsigned char>(s->data[b]))) b++;
  if (right)
    while (e > b && isspace(static_cast<unsigned char>(s->data[e - 1]))) e--;
  // Copy before freeing, since the source bytes belong to s. Text of whitespace alone leaves b
  // equal to e and gives an empty string.
  zv_string* out = zv_string_new_len(s->data + b, e - b);
  // A view is borrowed text and its record may live on the caller's stack.
  if (s->capacity > 0) zv_string_free(s);
  return out;
}

}  // namespace

extern "C" {

// n counts text bytes without the terminator: 7 allocates 8, 8 allocates 16, and anything below 2
// allocates 4. The sum is 64-bit so that INT32_MAX + 1 does not overflow.
zv_string* zv_string_new_capacity(int32_t n) {
  if (n < 2) n = 2;
  int32_t cap = capacity_for(static_cast<int64_t>(n) + 1);
  return cap ? alloc_with_capacity(cap) : nullptr;
}

zv_string* zv_string_new(const char* s) {
  if (!s || !s[0]) return alloc_with_capacity(4);
  size_t len = strlen(s);
  // Checked before the cast to int32_t; equality is refused too because the terminator needs a
  // byte.
  if (len >= ZV_STRING_MAX_CAPACITY) return nullptr;
  return zv_string_new_len(s, static_cast<int32_t>(len));
}

// A negative n measures the text through zv_string_new, which calls back with a real length. Null
// bytes with n of 0 or more give an empty string with room for n.
zv_string* zv_string_new_len(const char* bytes, int32_t n) {
  if (n < 0) return zv_string_new(bytes);
  zv_string* s = zv_string_new_capacity(n);
  if (!s || !bytes) return s;
  memcpy(s->data, bytes, static_cast<size_t>(n));
  s->length = n;
  s->data[n] = 0;
  return s;
}

zv_string* zv_string_new_format(const char* fmt, ...) {
  if (!fmt) return nullptr;
  zv_string* s = alloc_with_capacity(kNewFormatCapacity);
  if (!s) return nullptr;
  va_list ap;
  va_start(ap, fmt);
  int r = vsnprintf(s->data, kNewFormatWindow, fmt, ap);
  va_end(ap);
  if (r < 0) {
    zv_string_free(s);
    return nullptr;
  }
  // vsnprintf returns the length the full text would have had, so a result of 3000 is stored as
  // 2047.
  s->length = r < kNewFormatWindow ? r : kNewFormatWindow - 1;
  s->data[s->length] = 0;
  return s;
}

// args is used up by the call; a caller that needs it again must va_copy it first.
zv_string* zv_string_new_vformat(const char* fmt, va_list args) {
  if (!fmt) return nullptr;
  char buf[kFormatBuf];
  int r = vsnprintf(buf, sizeof buf, fmt, args);
  if (r < 0) return nullptr;
  int32_t len = r < static_cast<int>(kFormatBuf) ? r : static_cast<int32_t>(kFormatBuf) - 1;
  return zv_string_new_len(buf, len);
}

void zv_string_free(zv_string* s) {
  if (!s) return;
  if (s->capacity > 0) zv_free(s->data);
  zv_free(s);
}

char* zv_string_detach(zv_string* s) {
  if (!s) return nullptr;
  char* data = s->capacity > 0 ? s->data : nullptr;
  zv_free(s);
  return data;
}

// The record itself is not freed. Afterwards it has capacity 0 and null data, so mutators ignore
// it and a second reset is harmless.
void zv_string_reset(zv_string* s) {
  if (!s) return;
  if (s->capacity > 0) zv_free(s->data);
  memset(s, 0, sizeof *s);
}

// Overwrites rec without freeing what it held, so an owning record must be reset first. The text
// is borrowed and must outlive the view.
zv_string* zv_string_view(zv_string* rec, const char* s) {
  if (!rec) return nullptr;
  size_t len = s ? strlen(s) : 0;
  rec->data = const_cast<char*>(s);
  rec->length = len > INT32_MAX ? INT32_MAX : static_cast<int32_t>(len);
  rec->capacity = 0;
  return rec;
}

zv_string* zv_str_join_dot(const char* a, const char* b) {
  size_t la = a ? strlen(a) : 0, lb = b ? strlen(b) : 0;
  if (la + lb + 1 >= ZV_STRING_MAX_CAPACITY) return nullptr;
  // Room for both parts and the dot is taken up front, so the appends need no growth. A null part
  // counts as empty: "a" and null give "a.".
  zv_string* s = zv_string_new_capacity(static_cast<int32_t>(la + lb + 1));
  if (!s) return nullptr;
  if (a) zv_string_append_len(s, a, static_cast<int32_t>(la));
  zv_string_append_char(s, '.');
  if (b) zv_string_append_len(s, b, static_cast<int32_t>(lb));
  return s;
}

bool zv_string_reserve(zv_string* s, int32_t extra) {
  if (!owning(s) || extra < 0) return false;
  // 64-bit so that a huge request is refused instead of wrapping to a small one.
  int64_t needed = static_cast<int64_t>(s->length) + extra;
  // Strictly less, to leave a byte for the terminator: with length 5 and capacity 8, extra 2 fits,
  // but extra 3 wants 9 and grows to 16.
  if (needed < s->capacity) return true;
  int64_t want = needed + 1;
  int32_t cap = capacity_for(want);
  if (cap == 0 || cap < want) return false;
  auto* p = static_cast<char*>(zv_realloc(s->data, static_cast<size_t>(cap)));
  if (!p) return false;
  s->data = p;
  s->capacity = cap;
  return true;
}

zv_string* zv_string_append(zv_string* s, const char* text) {
  if (!text) return s;
  return insert_bytes(s, -1, text, text_len(text, -1));
}

zv_string* zv_string_append_len(zv_string* s, const char* bytes, int32_t n) {
  if (!bytes || n == 0) return s;
  return insert_bytes(s, -1, bytes, text_len(bytes, n));
}

zv_string* zv_string_append_char(zv_string* s, char c) { return insert_bytes(s, -1, &c, 1); }

zv_string* zv_string_append_format(zv_string* s, const char* fmt, ...) {
  if (!s || !fmt) return nullptr;
  char buf[kFormatBuf];
  va_list ap;
  va_start(ap, fmt);
  int r = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (r < 0) return s;
  int32_t len = r < static_cast<int>(kFormatBuf) ? r : static_cast<int32_t>(kFormatBuf) - 1;
  // Formatting ends before s changes, so the arguments may point into its own text.
  return insert_bytes(s, -1, buf, len);
}

zv_string* zv_string_prepend(zv_string* s, const char* text) { return zv_string_insert(s, 0, text); }

zv_string* zv_string_insert(zv_string* s, int32_t index, const char* text) {
  if (!text) return s;
  return insert_bytes(s, index, text, text_len(text, -1));
}

zv_string* zv_string_insert_len(zv_string* s, int32_t index, const char* bytes, int32_t n) {
  if (!bytes || n == 0) return s;
  return insert_bytes(s, index, bytes, text_len(bytes, n));
}

zv_string* zv_string_insert_char(zv_string* s, int32_t index, char c) {
  return insert_bytes(s, index, &c, 1);
}

zv_string* zv_string_assign(zv_string* s, const char* bytes, int32_t n) {
  // Passing the string's own start changes nothing, whatever n is.
  if (!owning(s) || !bytes || bytes == s->data) return s;
  n = text_len(bytes, n);
  const char* begin = s->data;
  if (bytes > begin && bytes <= begin + s->length) {
    // A tail of the own text: it fits already and may overlap the destination.
    int64_t offset = bytes - begin;
    if (offset + n > s->length) return s;
    memmove(s->data, bytes, static_cast<size_t>(n));
    s->length = n;
    s->data[n] = 0;
    return s;
  }
  int32_t old = s->length;
  // With length 0, reserve measures n alone rather than old text plus n, which avoids needless
  // growth.
  s->length = 0;
  if (!zv_string_reserve(s, n)) {
    s->length = old;  // a failed growth leaves the string as it was
    return s;
  }
  memcpy(s->data, bytes, static_cast<size_t>(n));
  s->length = n;
  s->data[n] = 0;
  return s;
}

// Lengthening does not initialise the added bytes; the caller fills them through data.
zv_string* zv_string_set_len(zv_string* s, int32_t n) {
  if (!owning(s) || n < 0) return s;
  if (n >= s->capacity && !zv_string_reserve(s, n - s->length)) return s;
  s->length = n;
  s->data[n] = 0;
  return s;
}

zv_string* zv_string_truncate(zv_string* s, int32_t n) {
  if (!owning(s) || n < 0) return s;
  if (n < s->length) s->length = n;
  s->data[s->length] = 0;
  return s;
}

zv_string* zv_string_clear(zv_string* s) {
  if (!owning(s)) return s;
  // Wipes the whole capacity, not just the first byte, and keeps the buffer for reuse.
  memset(s->data, 0, static_cast<size_t>(s->capacity));
  s->length = 0;
  return s;
}

zv_string* zv_string_lower(zv_string* s) {
  if (!owning(s)) return s;
  // Stops at the first zero byte, so text after an embedded zero is untouched. The unsigned cast
  // matters because tolower is undefined for negative values other than EOF.
  for (char* p = s->data; *p; p++) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  return s;
}

zv_string* zv_string_upper(zv_string* s) {
  if (!owning(s)) return s;
  for (char* p = s->data; *p; p++) *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
  return s;
}

zv_string* zv_string_replace_char(zv_string* s, char from, char to) {
  if (!owning(s)) return s;
  for (char* p = s->data; *p; p++)
    if (*p == from) *p = to;
  return s;
}

zv_string* zv_string_trim_left(zv_string* s) { return trim_with(s, true, false); }
zv_string* zv_string_trim_right(zv_string* s) { return trim_with(s, false, true); }
zv_string* zv_string_trim(zv_string* s) { return trim_with(s, true, true); }

bool zv_string_equal(const zv_string* a, const zv_string* b) {
  if (!a || !b || a->length != b->length) return false;
  // Empty strings match without a look at data, which is null in a view of null.
  if (a->length == 0) return true;
  if (!a->data || !b->data) return false;
  return memcmp(a->data, b->data, static_cast<size_t>(a->length)) == 0;
}

uint32_t zv_string_hash(const zv_string* s) {
  if (!s || !s->data) return 0;
  // Bytes are added as signed values whatever the platform's char is, and the sum wraps at 32
  // bits. "ab" gives 97 * 31 + 98 = 3105.
  uint32_t h = 0;
  for (int32_t i = 0; i < s->length; i++)
    h = h * 31u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(s->data[i])));
  return h;
}

int zv_string_ncompare(const zv_string* s, const char* text, int32_t n) {
  if (!s || !s->data || !text) return -1;
  for (int32_t i = 0; i < n; i++) {
    // The string ending first counts as smaller, even where the text ends too.
    if (i >= s->length) return -1;
    if (text[i] == 0) return 1;
    // Signed comparison puts bytes from 0x80 up before ASCII, unlike strncmp.
    auto a = static_cast<int8_t>(s->data[i]), b = static_cast<int8_t>(text[i]);
    if (a != b) return a < b ? -1 : 1;
  }
  return 0;
}

int32_t zv_string_find(const zv_string* s, int32_t start, const char* seq, int32_t n) {
  if (!s || !s->data || !seq || start < 0 || start >= s->length) return -1;
  int32_t matched = 0;
  // A mismatch restarts the count at the next byte without retrying it as a first byte;
  // the result is the index of the byte that completes the n-th match.
  for (int32_t i = start; i < s->length; i++) {
    if (seq[matched] == 0) return -1;
    if (s->data[i] == seq[matched]) {
      // Returns the end of the match: "abc" with n 3 in "xabc" gives 3, so the match starts at 3 -
      // n + 1 = 1.
      if (++matched == n) return i;
    } else {
      matched = 0;
    }
  }
  return -1;
}

}  // extern "C"
