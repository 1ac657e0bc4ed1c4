/*
 * Reads and writes an owner's options through rows that give each option's type, flags, bounds,
 * default and place of storage. The place is an offset into the owner, a fixed address or an
 * accessor function. Raw values, text, variants and defaults are first brought to the row's type
 * and then go through set_internal, which checks before it stores. The number getters take the raw
 * bytes from read_value and interpret them by type. Text of a row that is not const is a heap copy
 * held by the option: a new set replaces it and unset releases it.
 */
#include "codec/media_codec_option.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <limits>

#include "base/zv_alloc.h"
#include "base/zv_log.h"

namespace {

constexpr uint32_t kNumberTypes[] = {
    MEDIA_CODEC_OPT_UINT32, MEDIA_CODEC_OPT_INT32,  MEDIA_CODEC_OPT_UINT32_R64,
    MEDIA_CODEC_OPT_INT,    MEDIA_CODEC_OPT_INT64,  MEDIA_CODEC_OPT_UINT64,
    MEDIA_CODEC_OPT_BOOL,
};

// True for bool as well; float and double are left out because they are parsed and converted on
// paths of their own.
bool is_integer_type(uint32_t type) {
  for (uint32_t t : kNumberTypes) {
    if (t == type) return true;
  }
  return false;
}

// For a const row the number getters answer from row->def without reading storage, and text is
// kept as a borrowed pointer that this code never frees.
bool is_const(const media_codec_option_desc* row) { return row->flags & MEDIA_CODEC_OPT_CONST; }

// The address of a row's value for field and fixed-address storage; null otherwise.
void* storage_address(void* owner, const media_codec_option_desc* row) {
  switch (row->storage_kind) {
    case MEDIA_CODEC_OPT_FIELD: return static_cast<char*>(owner) + row->storage.offset;
    case MEDIA_CODEC_OPT_ADDRESS: return row->storage.address;
    default: return nullptr;
  }
}

bool known_storage(const media_codec_option_desc* row) {
  return row->storage_kind == MEDIA_CODEC_OPT_FIELD ||
         row->storage_kind == MEDIA_CODEC_OPT_ADDRESS ||
         row->storage_kind == MEDIA_CODEC_OPT_ACCESSOR;
}

// Copies bytes instead of casting the pointer, so the address needs no particular alignment and
// the stored type may differ from T.
template <typename T>
T load(const void* p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void store(void* p, T v) {
  memcpy(p, &v, sizeof v);
}

// Reals read as integers saturate: a double row takes any value, and a cast of one that
// no int64 holds is undefined.
int64_t saturate(double d) {
  // Only NaN differs from itself; it reads as 0.
  if (d != d) return 0;
  // The constant is 2^63, the first double past the int64 range, hence >= here. The lower end,
  // -2^63, is itself a valid int64, hence a plain < below. So 1e19 gives the int64 maximum and 2.9
  // gives 2.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

void log_out_of_range(const media_codec_option_desc* row, int32_t v) {
  // A quiet of 0 or 1 still logs; only higher values silence the line.
  if (row->quiet > 1) return;
  ZV_LOGD("option '%s' set value %d out of range %lli %lli", row->name, v,
          static_cast<long long>(row->min.i), static_cast<long long>(row->max.i));
}

// Only a pair of non-zero bounds is checked.
int check_range(const media_codec_option_desc* row, const void* value) {
  switch (row->type) {
    case MEDIA_CODEC_OPT_UINT32:
    case MEDIA_CODEC_OPT_INT32:
    case MEDIA_CODEC_OPT_INT: {
      // One zero bound is enough to switch the check off: a row with bounds 0 and 51 accepts any
      // value.
      if (row->min.i == 0 || row->max.i == 0) return MEDIA_CODEC_OK;
      const int32_t v = load<int32_t>(value);
      if (v < row->min.i || v > row->max.i) {
        log_out_of_range(row, v);
        return MEDIA_CODEC_EINVAL;
      }
      return MEDIA_CODEC_OK;
    }
    case MEDIA_CODEC_OPT_UINT32_R64: {
      if (row->min.i == 0 || row->max.i == 0) return MEDIA_CODEC_OK;
      // Compared as unsigned, so 4000000000 keeps its value here, where the signed load above
      // would see -294967296.
      const uint64_t v = load<uint32_t>(value);
      return v < static_cast<uint64_t>(row->min.i) || v > static_cast<uint64_t>(row->max.i)
                 ? MEDIA_CODEC_EINVAL
                 : MEDIA_CODEC_OK;
    }
    case MEDIA_CODEC_OPT_INT64: {
      if (row->min.i == 0 || row->max.i == 0) return MEDIA_CODEC_OK;
      const int64_t v = load<int64_t>(value);
      return v < row->min.i || v > row->max.i ? MEDIA_CODEC_EINVAL : MEDIA_CODEC_OK;
    }
    case MEDIA_CODEC_OPT_UINT64: {
      if (row->min.i == 0 || row->max.i == 0) return MEDIA_CODEC_OK;
      const uint64_t v = load<uint64_t>(value);
      return v < row->min.bits || v > row->max.bits ? MEDIA_CODEC_EINVAL : MEDIA_CODEC_OK;
    }
    case MEDIA_CODEC_OPT_DOUBLE: {
      if (row->min.d == 0 || row->max.d == 0) return MEDIA_CODEC_OK;
      const double v = load<double>(value);
      return v < row->min.d || v > row->max.d ? MEDIA_CODEC_EINVAL : MEDIA_CODEC_OK;
    }
    case MEDIA_CODEC_OPT_FLOAT: {
      if (row->min.d == 0 || row->max.d == 0) return MEDIA_CODEC_OK;
      // The bounds of a float row are kept in the double members, so the value is widened before
      // comparing.
      const double v = load<float>(value);
      return v < row->min.d || v > row->max.d ? MEDIA_CODEC_EINVAL : MEDIA_CODEC_OK;
    }
    default: return MEDIA_CODEC_OK;
  }
}

// A size of 0 means that the length is measured, and null text clears the option. A const row
// keeps the caller's pointer itself, so that text must outlive the option's use.
int store_text(const media_codec_option_desc* row, void* at, const char* text, uint32_t size) {
  if (is_const(row)) {
    store<const char*>(at, text);
    return MEDIA_CODEC_OK;
  }
  char* copy = nullptr;
  if (text) {
    const size_t n = size ? size : strlen(text);
    // Zero-terminated, as every reader of the option treats it as a C string.
    copy = static_cast<char*>(zv_malloc(n + 1));
    if (!copy) return MEDIA_CODEC_ENOMEM;
    memcpy(copy, text, n);
    copy[n] = '\0';
  }
  // The old text is freed only once the copy exists: a failed allocation leaves the option as it
  // was, and the new text may even be the option's current string. The place must already hold
  // null or a zv_malloc pointer, so an owner has to be zeroed before its first set, defaults
  // included.
  zv_free(load<char*>(at));
  store<char*>(at, copy);
  return MEDIA_CODEC_OK;
}

// A default bypasses only the writable flag; the storage and range checks still apply to it, so a
// default outside its row's bounds is refused. For numbers, value must point to at least as many
// bytes as the row's type is wide.
int set_internal(void* owner, const media_codec_option_desc* row, const void* value,
                 uint32_t size, bool is_default) {
  if (!owner || !row) return MEDIA_CODEC_EARG;
  if (!known_storage(row)) return MEDIA_CODEC_EUNSUPPORTED;
  if (!is_default && !(row->flags & MEDIA_CODEC_OPT_WRITABLE)) {
    ZV_LOGD("%s not writable %d", row->name, static_cast<int>(row->flags));
    return MEDIA_CODEC_EARG;
  }
  const bool by_pointer =
      row->type == MEDIA_CODEC_OPT_STRING || row->type == MEDIA_CODEC_OPT_BINARY;
  // Null is a legal value for text and binary rows, where it clears the stored pointer; a number
  // has to be read from somewhere.
  if (!by_pointer && !value) return MEDIA_CODEC_EARG;
  if (!by_pointer) {
    const int r = check_range(row, value);
    if (r != MEDIA_CODEC_OK) return r;
  }
  if (row->storage_kind == MEDIA_CODEC_OPT_ACCESSOR) {
    if (!row->storage.accessor) return MEDIA_CODEC_EARG;
    // The marker in the third argument tells the accessor that this is a write, and the row's type
    // travels as an integer inside the fourth pointer. The size is not passed on.
    return row->storage.accessor(owner, const_cast<void*>(value), MEDIA_CODEC_OPT_ACCESSOR_WRITE,
                                 reinterpret_cast<void*>(static_cast<uintptr_t>(row->type)));
  }
  void* at = storage_address(owner, row);
  if (!at) return MEDIA_CODEC_EARG;
  switch (row->type) {
    case MEDIA_CODEC_OPT_UINT32:
    case MEDIA_CODEC_OPT_INT32:
    case MEDIA_CODEC_OPT_UINT32_R64:
    case MEDIA_CODEC_OPT_INT:
    case MEDIA_CODEC_OPT_FLOAT: memcpy(at, value, 4); return MEDIA_CODEC_OK;
    case MEDIA_CODEC_OPT_INT64:
    case MEDIA_CODEC_OPT_UINT64:
    case MEDIA_CODEC_OPT_DOUBLE: memcpy(at, value, 8); return MEDIA_CODEC_OK;
    case MEDIA_CODEC_OPT_BOOL: memcpy(at, value, 1); return MEDIA_CODEC_OK;
    // Stores the pointer, not the bytes, and ignores size: the buffer stays the caller's and must
    // live as long as the option refers to it.
    case MEDIA_CODEC_OPT_BINARY: store<const void*>(at, value); return MEDIA_CODEC_OK;
    case MEDIA_CODEC_OPT_STRING:
      return store_text(row, at, static_cast<const char*>(value), size);
    default:
      ZV_LOGE("option type %d of option %s not implemented", static_cast<int>(row->type),
              row->name);
      return MEDIA_CODEC_EUNSUPPORTED;
  }
}

// Reads a row's value bytes (at most 8) into out; accessors fill it themselves.
int read_value(void* owner, const media_codec_option_desc* row, uint64_t* out) {
  *out = 0;
  if (row->storage_kind == MEDIA_CODEC_OPT_ACCESSOR) {
    if (!row->storage.accessor) return MEDIA_CODEC_EARG;
    // A read passes out in both places, so the third argument is not the write marker.
    return row->storage.accessor(owner, out, out, nullptr);
  }
  const void* at = storage_address(owner, row);
  if (!at) return MEDIA_CODEC_EUNSUPPORTED;
  switch (row->type) {
    // The narrow cases fill only the first bytes of the zeroed word. The getters then cast the
    // word down to the same width, which finds those bytes on a little-endian platform.
    case MEDIA_CODEC_OPT_BOOL: memcpy(out, at, 1); break;
    case MEDIA_CODEC_OPT_UINT32:
    case MEDIA_CODEC_OPT_INT32:
    case MEDIA_CODEC_OPT_UINT32_R64:
    case MEDIA_CODEC_OPT_INT:
    case MEDIA_CODEC_OPT_FLOAT: memcpy(out, at, 4); break;
    default: memcpy(out, at, 8); break;
  }
  return MEDIA_CODEC_OK;
}

// The known flag separates a size of 0 for null or empty text from a type that has no size. A
// text's length leaves out its terminator.
uint32_t field_size(const media_codec_option_desc* row, const void* at, bool* known) {
  *known = true;
  switch (row->type) {
    case MEDIA_CODEC_OPT_UINT32:
    case MEDIA_CODEC_OPT_INT32:
    case MEDIA_CODEC_OPT_UINT32_R64:
    case MEDIA_CODEC_OPT_INT:
    case MEDIA_CODEC_OPT_FLOAT: return 4;
    case MEDIA_CODEC_OPT_INT64:
    case MEDIA_CODEC_OPT_DOUBLE:
    case MEDIA_CODEC_OPT_UINT64: return 8;
    case MEDIA_CODEC_OPT_BOOL: return 1;
    case MEDIA_CODEC_OPT_BINARY: return row->size;
    case MEDIA_CODEC_OPT_STRING: {
      const char* s = load<const char*>(at);
      return s ? static_cast<uint32_t>(strlen(s)) : 0;
    }
    default: *known = false; return 0;
  }
}

// A number's value converted to the row's type width; false when it does not fit.
template <typename T>
bool fits(long double v) {
  // The lower end is lowest() because min() of a floating type is its smallest positive normal
  // value, which would refuse 0 and all negatives. NaN fails both comparisons and so never fits.
  return v >= static_cast<long double>(std::numeric_limits<T>::lowest()) &&
         v <= static_cast<long double>(std::numeric_limits<T>::max());
}

}  // namespace

extern "C" {

int media_codec_option_set(void* owner, const media_codec_option_desc* row, const void* value,
                           uint32_t size) {
  return set_internal(owner, row, value, size, false);
}

int media_codec_option_set_default(void* owner, const media_codec_option_desc* row) {
  if (!owner || !row) return MEDIA_CODEC_EARG;
  if (row->type == MEDIA_CODEC_OPT_STRING) {
    const char* text = row->def.str;
    // Empty default text also gives size 0; store_text measures it again and stores an allocated
    // empty string, not null.
    const uint32_t size = !is_const(row) && text ? static_cast<uint32_t>(strlen(text)) : 0;
    return set_internal(owner, row, text, size, true);
  }
  if (row->type == MEDIA_CODEC_OPT_BINARY) {
    return set_internal(owner, row, row->def.str, row->size, true);
  }
  // Passes the address of the default itself; set_internal takes from it only the bytes that the
  // row's type needs.
  return set_internal(owner, row, &row->def, 8, true);
}

// Text that is not a number raises no error, because the parsers' end pointer is not asked for:
// "12abc" sets 12, while "abc", empty and null text set 0. Integers are read in base 10 only.
int media_codec_option_set_str(void* owner, const media_codec_option_desc* row, const char* text) {
  if (!owner || !row) return MEDIA_CODEC_EARG;
  if (row->type == MEDIA_CODEC_OPT_STRING) {
    return set_internal(owner, row, text, text ? static_cast<uint32_t>(strlen(text)) : 0, false);
  }
  ZV_LOGW("opt convert str to type '%d'", static_cast<int>(row->type));
  uint8_t slot[8] = {0};
  const char* s = text ? text : "";
  if (is_integer_type(row->type)) {
    int64_t v = strtoll(s, nullptr, 10);
    // A bool row stores a single byte, so the value is reduced to 0 or 1 first; 256 would
    // otherwise leave a zero byte and read as false.
    if (row->type == MEDIA_CODEC_OPT_BOOL) v = v != 0;
    memcpy(slot, &v, 8);
  } else if (row->type == MEDIA_CODEC_OPT_DOUBLE) {
    const double v = strtod(s, nullptr);
    memcpy(slot, &v, 8);
  } else if (row->type == MEDIA_CODEC_OPT_FLOAT) {
    const double d = strtod(s, nullptr);
    // Text such as "1e39" or "inf" is refused here, before a cast whose result would be undefined
    // for a finite value out of range. NaN is let through, since a float can hold it.
    if (!fits<float>(d) && !isnan(d)) return MEDIA_CODEC_EINVAL;  // no float holds it
    const float v = static_cast<float>(d);
    memcpy(slot, &v, 4);
  } else {
    ZV_LOGE("option type %d of option %s not implemented", static_cast<int>(row->type), row->name);
    return MEDIA_CODEC_EUNSUPPORTED;
  }
  return set_internal(owner, row, slot, 8, false);
}

int media_codec_option_get_int(void* owner, const media_codec_option_desc* row, int64_t* out) {
  if (!owner || !row || !out) return MEDIA_CODEC_EARG;
  if (is_const(row)) {
    *out = row->def.i;
    return MEDIA_CODEC_OK;
  }
  uint64_t raw = 0;
  const int r = read_value(owner, row, &raw);
  if (r != MEDIA_CODEC_OK) return r;
  switch (row->type) {
    case MEDIA_CODEC_OPT_UINT32: *out = static_cast<uint32_t>(raw); break;
    case MEDIA_CODEC_OPT_INT32:
    case MEDIA_CODEC_OPT_UINT32_R64:
    // Narrowing to 32 bits before widening restores the sign: raw 0xFFFFFFFF gives -1 here, but
    // 4294967295 for the unsigned type above.
    case MEDIA_CODEC_OPT_INT: *out = static_cast<int32_t>(static_cast<uint32_t>(raw)); break;
    case MEDIA_CODEC_OPT_INT64:
    // The bits are kept, so a uint64 above the int64 maximum comes out negative;
    // media_codec_option_to_variant casts it back to its value.
    case MEDIA_CODEC_OPT_UINT64: *out = static_cast<int64_t>(raw); break;
    case MEDIA_CODEC_OPT_DOUBLE: *out = saturate(load<double>(&raw)); break;
    case MEDIA_CODEC_OPT_FLOAT: *out = saturate(load<float>(&raw)); break;
    case MEDIA_CODEC_OPT_BOOL: *out = static_cast<uint8_t>(raw); break;
    default: return MEDIA_CODEC_ENOTFOUND;
  }
  return MEDIA_CODEC_OK;
}

int media_codec_option_get_double(void* owner, const media_codec_option_desc* row, double* out) {
  if (!owner || !row || !out) return MEDIA_CODEC_EARG;
  // Each real type reads its own member of the default, since the bits of a double or float mean
  // nothing as an integer.
  if (is_const(row)) {
    if (row->type == MEDIA_CODEC_OPT_DOUBLE) {
      *out = row->def.d;
    } else if (row->type == MEDIA_CODEC_OPT_FLOAT) {
      *out = row->def.f;
    } else {
      *out = static_cast<double>(row->def.i);
    }
    return MEDIA_CODEC_OK;
  }
  uint64_t raw = 0;
  // The type is checked before the read, so an accessor is not called for a type this getter does
  // not convert. INT32 and UINT32_R64 rows end here with the not-found code although
  // media_codec_option_get_int accepts them; const rows were answered before this check.
  switch (row->type) {
    case MEDIA_CODEC_OPT_UINT32:
    case MEDIA_CODEC_OPT_INT:
    case MEDIA_CODEC_OPT_INT64:
    case MEDIA_CODEC_OPT_UINT64:
    case MEDIA_CODEC_OPT_DOUBLE:
    case MEDIA_CODEC_OPT_FLOAT:
    case MEDIA_CODEC_OPT_BOOL: break;
    default: return MEDIA_CODEC_ENOTFOUND;
  }
  const int r = read_value(owner, row, &raw);
  if (r != MEDIA_CODEC_OK) return r;
  switch (row->type) {
    case MEDIA_CODEC_OPT_UINT32: *out = static_cast<uint32_t>(raw); break;
    case MEDIA_CODEC_OPT_INT: *out = static_cast<int32_t>(static_cast<uint32_t>(raw)); break;
    case MEDIA_CODEC_OPT_INT64:
    case MEDIA_CODEC_OPT_UINT64: *out = static_cast<double>(static_cast<int64_t>(raw)); break;
    case MEDIA_CODEC_OPT_DOUBLE: *out = load<double>(&raw); break;
    case MEDIA_CODEC_OPT_FLOAT: *out = load<float>(&raw); break;
    default: *out = static_cast<uint8_t>(raw); break;
  }
  return MEDIA_CODEC_OK;
}

// Errors are not reported: any failure gives 0, which the caller can't tell from a stored 0.
void media_codec_option_get_float(void* owner, const media_codec_option_desc* row, float* out) {
  if (!out) return;
  double d = 0;
  if (media_codec_option_get_double(owner, row, &d) != MEDIA_CODEC_OK) d = 0;
  *out = static_cast<float>(d);
}

// Returns where the value is kept, not the value, and the address stays inside the owner or the
// fixed storage. A field row demands size as well, while a fixed address may be asked for without
// it.
int media_codec_option_get_ptr(void* owner, const media_codec_option_desc* row, void** address,
                               uint32_t* size) {
  if (!owner || !row || !address) return MEDIA_CODEC_EARG;
  switch (row->storage_kind) {
    case MEDIA_CODEC_OPT_FIELD: {
      if (!size) return MEDIA_CODEC_EUNSUPPORTED;
      void* at = storage_address(owner, row);
      bool known = false;
      // For a text row this is the length of the current text, although the address returned is
      // that of the pointer to it.
      const uint32_t n = field_size(row, at, &known);
      if (!known) return MEDIA_CODEC_EUNSUPPORTED;
      *address = at;
      *size = n;
      return MEDIA_CODEC_OK;
    }
    case MEDIA_CODEC_OPT_ADDRESS:
      *address = row->storage.address;
      if (size) *size = row->size;
      return MEDIA_CODEC_OK;
    case MEDIA_CODEC_OPT_ACCESSOR:
      if (!row->storage.accessor) return MEDIA_CODEC_EARG;
      return row->storage.accessor(owner, address, address, size);
    default: return MEDIA_CODEC_EUNSUPPORTED;
  }
}

void media_codec_option_get_bin(void* owner, const media_codec_option_desc* row, void** value,
                                uint32_t* size) {
  void* at = nullptr;
  uint32_t n = 0;
  // On failure both outputs are cleared, so a caller needs to test only the value or the size.
  if (media_codec_option_get_ptr(owner, row, &at, &n) != MEDIA_CODEC_OK || !at) {
    if (value) *value = nullptr;
    if (size) *size = 0;
    return;
  }
  // The address found is that of the stored pointer, so one more load gives the text or buffer
  // itself. The row must therefore be one that stores a pointer. The result is still the option's
  // and goes stale when the text is set or unset.
  if (value) *value = load<void*>(at);
  if (size) *size = n;
}

// Null stands for several cases: null text, a failed read, or a type without a variant form, such
// as binary.
zv_variant* media_codec_option_to_variant(void* owner, const media_codec_option_desc* row) {
  if (!owner || !row) return nullptr;
  if (row->type == MEDIA_CODEC_OPT_STRING) {
    const char* text = row->def.str;
    if (!is_const(row)) {
      const void* at = storage_address(owner, row);
      // Only field and fixed-address rows have an address to load from, so text behind an accessor
      // yields null.
      text = at ? load<const char*>(at) : nullptr;
    }
    return text ? zv_variant_new_string(text) : nullptr;
  }
  if (row->type == MEDIA_CODEC_OPT_DOUBLE || row->type == MEDIA_CODEC_OPT_FLOAT) {
    double d = 0;
    if (media_codec_option_get_double(owner, row, &d) != MEDIA_CODEC_OK) return nullptr;
    return row->type == MEDIA_CODEC_OPT_DOUBLE ? zv_variant_new_double(d)
                                               : zv_variant_new_float(static_cast<float>(d));
  }
  int64_t v = 0;
  if (!is_integer_type(row->type) || media_codec_option_get_int(owner, row, &v) != MEDIA_CODEC_OK) {
    return nullptr;
  }
  switch (row->type) {
    case MEDIA_CODEC_OPT_UINT32:
    case MEDIA_CODEC_OPT_UINT32_R64: return zv_variant_new_uint32(static_cast<uint32_t>(v));
    case MEDIA_CODEC_OPT_INT32:
    case MEDIA_CODEC_OPT_INT: return zv_variant_new_int32(static_cast<int32_t>(v));
    case MEDIA_CODEC_OPT_BOOL: return zv_variant_new_bool(v != 0);
    default: return zv_variant_new_uint64(static_cast<uint64_t>(v));
  }
}

// Only text that the option owns is released. Numbers and const rows report success and keep their
// value; they are not put back to the default.
int media_codec_option_unset(void* owner, const media_codec_option_desc* row) {
  if (!owner || !row) return MEDIA_CODEC_EARG;
  if (!(row->flags & MEDIA_CODEC_OPT_WRITABLE)) {
    ZV_LOGD("%s not writable %d", row->name, static_cast<int>(row->flags));
    return MEDIA_CODEC_EUNSUPPORTED;
  }
  if (row->type != MEDIA_CODEC_OPT_STRING || is_const(row)) return MEDIA_CODEC_OK;
  void* at = storage_address(owner, row);
  if (!at) return MEDIA_CODEC_EUNSUPPORTED;
  zv_free(load<char*>(at));
  // Without this null the next store_text or unset would free the same block again.
  store<char*>(at, nullptr);
  return MEDIA_CODEC_OK;
}

// A number is widened to long double, checked against the row's type and written to a slot in that
// type's width; set_internal then applies the writable flag and the bounds. A value that does not
// fit is refused, not wrapped: -1 for a UINT32 row gives an error.
int media_codec_option_set_variant(void* owner, const media_codec_option_desc* row,
                                   const zv_variant* value) {
  if (!owner || !row || !value) return MEDIA_CODEC_EARG;
  const uint64_t bits = value->value.bits;
  bool is_real = false;
  long double number = 0;
  switch (value->type) {
    case ZV_VARIANT_BOOL: number = static_cast<uint8_t>(bits) != 0; break;
    // Each cast takes just the type's own low bits, so the rest of the word does not matter, and
    // signed types regain their sign: 0xFF is -1 here and 255 as UINT8.
    case ZV_VARIANT_INT8: number = static_cast<int8_t>(bits); break;
    case ZV_VARIANT_UINT8: number = static_cast<uint8_t>(bits); break;
    case ZV_VARIANT_INT16: number = static_cast<int16_t>(bits); break;
    case ZV_VARIANT_UINT16: number = static_cast<uint16_t>(bits); break;
    case ZV_VARIANT_INT32: number = static_cast<int32_t>(bits); break;
    case ZV_VARIANT_UINT32: number = static_cast<uint32_t>(bits); break;
    case ZV_VARIANT_INT64: number = static_cast<int64_t>(bits); break;
    case ZV_VARIANT_UINT64: number = bits; break;
    case ZV_VARIANT_FLOAT: number = load<float>(&bits); is_real = true; break;
    case ZV_VARIANT_DOUBLE: number = load<double>(&bits); is_real = true; break;
    // Text follows the parsing rules of media_codec_option_set_str, so "12abc" is accepted as 12
    // for an integer row.
    case ZV_VARIANT_STRING: return media_codec_option_set_str(owner, row, value->value.str);
    default: return MEDIA_CODEC_ENOTFOUND;
  }
  if (row->type == MEDIA_CODEC_OPT_STRING || row->type == MEDIA_CODEC_OPT_BINARY) {
    // A number is no text and no pointer: reading it as one would follow a wild address.
    ZV_LOGW("option '%s' takes no value of type %d", row->name, static_cast<int>(value->type));
    return MEDIA_CODEC_EINVAL;
  }
  // Infinity and NaN are refused even for double rows, unlike the text path, where strtod may
  // produce them.
  if (is_real && !isfinite(static_cast<double>(number))) return MEDIA_CODEC_EINVAL;
  if (is_real && row->type != MEDIA_CODEC_OPT_DOUBLE && row->type != MEDIA_CODEC_OPT_FLOAT) {
    // The fraction goes before the range test, so 3.9 becomes 3, and -0.5 becomes 0 and fits an
    // unsigned row. A bool row is cut as well: 0.5 sets false.
    number = truncl(number);
  }
  uint8_t slot[8] = {0};
  bool ok = true;
  switch (row->type) {
    case MEDIA_CODEC_OPT_UINT32:
    case MEDIA_CODEC_OPT_UINT32_R64:
      ok = fits<uint32_t>(number);
      if (ok) store<uint32_t>(slot, static_cast<uint32_t>(number));
      break;
    case MEDIA_CODEC_OPT_INT32:
    case MEDIA_CODEC_OPT_INT:
      ok = fits<int32_t>(number);
      if (ok) store<int32_t>(slot, static_cast<int32_t>(number));
      break;
    case MEDIA_CODEC_OPT_INT64:
      ok = fits<int64_t>(number);
      if (ok) store<int64_t>(slot, static_cast<int64_t>(number));
      break;
    case MEDIA_CODEC_OPT_UINT64:
      ok = fits<uint64_t>(number);
      if (ok) store<uint64_t>(slot, static_cast<uint64_t>(number));
      break;
    case MEDIA_CODEC_OPT_DOUBLE: store<double>(slot, static_cast<double>(number)); break;
    case MEDIA_CODEC_OPT_FLOAT:
      ok = fits<float>(number);
      if (ok) store<float>(slot, static_cast<float>(number));
      break;
    case MEDIA_CODEC_OPT_BOOL: slot[0] = number != 0; break;
    default:
      ZV_LOGE("option type %d of option %s not implemented", static_cast<int>(row->type), row->name);
      return MEDIA_CODEC_EUNSUPPORTED;
  }
  // Nothing has been stored yet at this point, so a refused value leaves the option unchanged.
  if (!ok) {
    ZV_LOGW("option '%s' value %Lg does not fit type %d", row->name, number,
            static_cast<int>(row->type));
    return MEDIA_CODEC_EINVAL;
  }
  return set_internal(owner, row, slot, 8, false);
}

}  // extern "C"
