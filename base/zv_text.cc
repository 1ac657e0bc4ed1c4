#include "base/zv_text.h"

#include <string.h>

#include "base/zv_alloc.h"
#include "base/zv_log.h"

namespace {

constexpr char16_t kReplacement = 0xFFFD;
// The code the system conversion reports for an empty or missing text.
constexpr uint32_t kInvalidParameter = 87;

// Decodes one UTF-8 sequence at s[i..n); advances i past the maximal valid prefix and
// gives U+FFFD for a sequence that is overlong, a surrogate, beyond U+10FFFF or cut.
uint32_t decode_utf8(const uint8_t* s, int32_t n, int32_t* i) {
  uint8_t b = s[*i];
  (*i)++;
  if (b < 0x80) return b;
  int need;
  uint32_t cp;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return kReplacement;
  }
  for (int k = 0; k < need; k++) {
    if (*i >= n) return kReplacement;
    uint8_t c = s[*i];
    if (c < lo || c > hi) return kReplacement;
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (c & 0x3F);
    (*i)++;
  }
  return cp;
}

// Both converters count when out is null and write when it is not, so results go
// straight into blocks of the library's allocator.
size_t utf8_to_units(const char* text, int32_t length, char16_t* out) {
  size_t n = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text);
  for (int32_t i = 0; i < length;) {
    uint32_t cp = decode_utf8(s, length, &i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      if (out) {
        out[n] = static_cast<char16_t>(0xD800 + (cp >> 10));
        out[n + 1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
      }
      n += 2;
    } else {
      if (out) out[n] = static_cast<char16_t>(cp);
      n++;
    }
  }
  return n;
}

// Lone surrogates become U+FFFD.
size_t units_to_utf8(const char16_t* text, int32_t units, char* out) {
  size_t n = 0;
  auto put = [&](uint32_t byte) {
    if (out) out[n] = static_cast<char>(byte);
    n++;
  };
  for (int32_t i = 0; i < units; i++) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      i++;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    if (cp < 0x80) {
      put(cp);
    } else if (cp < 0x800) {
      put(0xC0 | (cp >> 6));
      put(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      put(0xE0 | (cp >> 12));
      put(0x80 | ((cp >> 6) & 0x3F));
      put(0x80 | (cp & 0x3F));
    } else {
      put(0xF0 | (cp >> 18));
      put(0x80 | ((cp >> 12) & 0x3F));
      put(0x80 | ((cp >> 6) & 0x3F));
      put(0x80 | (cp & 0x3F));
    }
  }
  return n;
}

char16_t* to_utf16(const char* text, int32_t length, int32_t* units, const char* func) {
  if (units) *units = 0;
  if (!text || length <= 0) {
    zv_log_write(__FILE__, __LINE__, func, ZV_LOG_ERROR, 0, "MultiByteToWideChar fail(%u)", kInvalidParameter);
    return nullptr;
  }
  size_t n = utf8_to_units(text, length, nullptr);
  auto* out = static_cast<char16_t*>(zv_mallocz((n + 1) * sizeof(char16_t)));
  if (!out) return nullptr;
  utf8_to_units(text, length, out);
  if (units) *units = static_cast<int32_t>(n);
  return out;
}

zv_string* to_string(const char16_t* text, int32_t units) {
  if (!text || units <= 0) return nullptr;
  size_t n = units_to_utf8(text, units, nullptr);
  if (n == 0 || n >= ZV_STRING_MAX_CAPACITY) return nullptr;
  zv_string* s = zv_string_new_capacity(static_cast<int32_t>(n));
  if (!s) return nullptr;
  units_to_utf8(text, units, s->data);
  s->length = static_cast<int32_t>(n);
  s->data[n] = 0;
  return s;
}

// Through UTF-16, as the system conversion does, so invalid input comes out replaced.
zv_string* through_utf16(const char* text, int32_t length, const char* func) {
  int32_t units = 0;
  char16_t* w = to_utf16(text, length, &units, func);
  if (!w) return nullptr;
  zv_string* s = to_string(w, units);
  zv_free(w);
  return s;
}

}  // namespace

extern "C" {

char16_t* zv_utf8_to_utf16(const char* text, int32_t length, int32_t* units) {
  return to_utf16(text, length, units, __func__);
}

// The system code page is UTF-8 on this platform.
char16_t* zv_sys_mb_to_utf16(const char* text, int32_t length, int32_t* units) {
  return to_utf16(text, length, units, __func__);
}

zv_string* zv_utf16_to_utf8(const char16_t* text, int32_t units) { return to_string(text, units); }
zv_string* zv_utf16_to_sys_mb(const char16_t* text, int32_t units) { return to_string(text, units); }

zv_string* zv_utf8_to_sys_mb(const char* text, int32_t length) {
  return through_utf16(text, length, __func__);
}

zv_string* zv_sys_mb_to_utf8(const char* text, int32_t length) {
  return through_utf16(text, length, __func__);
}

int32_t zv_utf16_to_utf8_buf(const char16_t* text, int32_t units, char* buffer, int32_t capacity) {
  if (!text || units <= 0 || !buffer || capacity <= 0) return 0;
  size_t n = units_to_utf8(text, units, nullptr);
  if (n > static_cast<size_t>(capacity)) return 0;
  units_to_utf8(text, units, buffer);
  return static_cast<int32_t>(n);
}

zv_string* zv_error_message(uint32_t code) {
  char buf[256];
  const char* text = strerror_r(static_cast<int>(code), buf, sizeof buf);
  // The runtime makes up "Unknown error N" for codes it does not know.
  if (!text || !text[0] || strncmp(text, "Unknown error", 13) == 0) return nullptr;
  return zv_string_new(text);
}

int64_t zv_utf8_invalid_pos(const char* s) {
  if (!s) return -1;
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  for (int64_t i = 0; p[i];) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int follow;
    if (c >= 0xC0 && c <= 0xDF) follow = 1;
    else if (c >= 0xE0 && c <= 0xEF) follow = 2;
    else if (c >= 0xF0 && c <= 0xF7) follow = 3;
    else return i;  // a continuation byte or 0xF8-0xFF cannot start a sequence
    if (c == 0xC0 || c == 0xC1) return i;
    for (int k = 1; k <= follow; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return i;
    }
    if (c == 0xE0 && p[i + 1] < 0xA0) return i;
    if (c == 0xF0 && p[i + 1] < 0x90) return i;
    if ((p[i + follow + 1] & 0xC0) == 0x80) return i;  // one continuation byte too many
    i += follow + 1;
  }
  return -1;
}

int zv_utf8_is_valid(const char* s) { return zv_utf8_invalid_pos(s) < 0 ? 1 : 0; }

}  // extern "C"
