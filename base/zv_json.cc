/*
 * Turns variants into JSON text and back, in a plain or a type-tagged form, and offers both
 * directions as text calls, file calls and a serializer picked by id. On the way out, Emitter
 * walks the variant and sends events to a RapidJSON writer, whose buffer becomes a zv_string. On
 * the way in, parser events pass through DepthGuard into a RapidJSON document, which plain_variant
 * or typed_variant then converts. Both directions count open arrays and objects against the same
 * cap, so text that Emitter finishes is never too deep for the reader.
 */
#include "base/zv_json.h"

#include "base/zv_errors.h"

#include <errno.h>
#include <inttypes.h>
#include <locale.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <charconv>
#include <memory>
#include <new>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "base/zv_alloc.h"
#include "base/zv_std_alloc.h"
#include "base/zv_file.h"
#include "base/zv_log.h"
#include "platform/fs/zv_fs_platform.h"

namespace {

// RapidJSON's memory through the allocator table. A refusal unwinds to read_json or
// write_json, which report it as a failed parse or write.
struct JsonAlloc {
  // RapidJSON reads this flag to learn that blocks must be handed back through Free.
  static const bool kNeedFree = true;
  void* Malloc(size_t size) {
    // A zero size is answered with null before the allocator is asked, so null from zv_malloc
    // below can only mean a refusal.
    if (!size) return nullptr;
    void* p = zv_malloc(size);
    if (!p) throw std::bad_alloc();
    return p;
  }
  void* Realloc(void* p, size_t, size_t size) {
    // Shrinking to zero acts as a free, matching what Malloc(0) returns.
    if (!size) {
      zv_free(p);
      return nullptr;
    }
    void* q = zv_realloc(p, size);
    if (!q) throw std::bad_alloc();
    return q;
  }
  static void Free(void* p) { zv_free(p); }
  // The allocator holds no state, so any instance may release what another one allocated.
  bool operator==(const JsonAlloc&) const { return true; }
  bool operator!=(const JsonAlloc&) const { return false; }
};
using JsonDocument =
    rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<JsonAlloc>, JsonAlloc>;
using JsonBuffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, JsonAlloc>;
using JsonReader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, JsonAlloc>;

// Texts at or past this size cannot be made or read back as one zv_string.
constexpr size_t kMaxTextBytes = 524286;
// One more than kMaxTextBytes: the longest text write_json returns is 524285 bytes, while a file
// of 524286 bytes is still read.
constexpr int64_t kMaxFileBytes = 524287;
// Largest finite float, held against the magnitude of a parsed real in number_variant.
constexpr float kFloatMax = 3.4028234663852886e38f;

// What the writer reports when it stops; it has no codes of its own.
enum WriteError {
  // Codes start at 1 because emit returns 0 for success and Emitter uses 0 for no error yet.
  kWriteNoValue = 1,
  kWriteBadNumber = 2,
  kWriteTooDeep = 3,
};

const char* write_error_text(int code) {
  switch (code) {
    case kWriteNoValue:
      return "nothing to write";
    case kWriteBadNumber:
      return "NaN or infinity cannot be written";
    case kWriteTooDeep:
      return "nesting too deep";
    default:
      return "write failed";
  }
}

// Pointers print the same on every platform: 16 upper-case hexadecimal digits.
struct pointer_text {
  // Must stay declared before length: members are initialised in declaration order, and the
  // initialiser of length is what fills this buffer. The address 0x7F00 gives "0000000000007F00"
  // and length 16.
  char text[32];
  int length;
  explicit pointer_text(const void* p)
      : length(snprintf(text, sizeof text, "%016" PRIXPTR, reinterpret_cast<uintptr_t>(p))) {}
};

// These names are the tags of the typed form, and typed_member matches them by prefix when
// reading, so a name changed here must change there too. Null marks a type that has no JSON form,
// which emits relies on.
const char* type_name(uint8_t type) {
  switch (type) {
    case ZV_VARIANT_NULL:
      return "null";
    case ZV_VARIANT_BOOL:
      return "bool";
    case ZV_VARIANT_INT8:
      return "int8";
    case ZV_VARIANT_UINT8:
      return "uint8";
    case ZV_VARIANT_INT16:
      return "int16";
    case ZV_VARIANT_UINT16:
      return "uint16";
    case ZV_VARIANT_INT32:
      return "int32";
    case ZV_VARIANT_UINT32:
      return "uint32";
    case ZV_VARIANT_INT64:
      return "int64";
    case ZV_VARIANT_UINT64:
      return "uint64";
    case ZV_VARIANT_FLOAT:
      return "float";
    case ZV_VARIANT_DOUBLE:
      return "double";
    case ZV_VARIANT_STRING:
      return "string";
    case ZV_VARIANT_PTR:
      return "ptr";
    case ZV_VARIANT_AUTOPTR:
      return "autoptr";
    case ZV_VARIANT_SHAREDPTR:
      return "sharedptr";
    case ZV_VARIANT_ARRAY:
      return "array";
    case ZV_VARIANT_DICT:
      return "dict";
    default:
      return nullptr;
  }
}

// Copies the first sizeof(T) bytes of the value's storage. memcpy avoids the undefined behaviour
// of reading the storage through a pointer of another type.
template <typename T>
T bits_as(const zv_variant* v) {
  T out;
  memcpy(&out, &v->value.bits, sizeof(T));
  return out;
}

// Values that give no JSON value are left out of their array or object.
bool emits(const zv_variant* v) {
  if (!v) return false;
  switch (v->type) {
    case ZV_VARIANT_MEMORY:
      return false;
    case ZV_VARIANT_PTR:
      return v->value.ptr != nullptr;
    case ZV_VARIANT_ARRAY:
    case ZV_VARIANT_DICT:
      return v->value.ptr != nullptr;
    default:
      return type_name(v->type) != nullptr;
  }
}

// Recursive walk over a variant. Each step returns false to stop, and that false travels up
// through all open levels. It is a template because RapidJSON's Writer and PrettyWriter share no
// virtual interface.
template <typename W>
class Emitter {
 public:
  Emitter(W& w, bool typed) : w_(w), typed_(typed) {}
  int error() const { return error_; }

  // Writes one value, wrapped in {"<type>": ...} when typed. The wrapper is an object of its own
  // and costs a level, so nested arrays use two levels each: 512 of them fit in the plain form,
  // but 256 in the typed form.
  bool value(const zv_variant* v, int depth) {
    // Containers have already skipped such elements, so this matters for the root, for instance an
    // array variant whose pointer is null.
    if (!emits(v)) return fail(kWriteNoValue);
    if (!typed_) return plain(v, depth);
    if (depth >= ZV_JSON_MAX_DEPTH) return fail(kWriteTooDeep);
    const char* name = type_name(v->type);
    return w_.StartObject() && w_.Key(name) && plain(v, depth + 1) && w_.EndObject(1);
  }

 private:
  // Keeps the first code and returns false, so callers can report and stop in one expression.
  bool fail(int code) {
    if (!error_) error_ = code;
    return false;
  }

  // RapidJSON's writer returns false for NaN and infinity, which have no JSON spelling; that
  // refusal is turned into a code here.
  bool number(double d) { return w_.Double(d) || fail(kWriteBadNumber); }

  // The text ends at its first zero byte, whatever length the variant stores. A null string is
  // written as "" here, while zv_variant_scalar_to_string returns null for it.
  bool text(const char* s) {
    return w_.String(s ? s : "", static_cast<rapidjson::SizeType>(s ? strlen(s) : 0));
  }

  bool plain(const zv_variant* v, int depth) {
    switch (v->type) {
      case ZV_VARIANT_NULL:
        return w_.Null();
      case ZV_VARIANT_BOOL:
        // Read as a byte and compared, because loading a bool whose byte is neither 0 nor 1 is
        // undefined behaviour.
        return w_.Bool(bits_as<uint8_t>(v) != 0);
      case ZV_VARIANT_INT8:
        return w_.Int(bits_as<int8_t>(v));
      case ZV_VARIANT_INT16:
        return w_.Int(bits_as<int16_t>(v));
      case ZV_VARIANT_INT32:
        return w_.Int(bits_as<int32_t>(v));
      case ZV_VARIANT_INT64:
        return w_.Int64(bits_as<int64_t>(v));
      case ZV_VARIANT_UINT8:
        return w_.Uint(bits_as<uint8_t>(v));
      case ZV_VARIANT_UINT16:
        return w_.Uint(bits_as<uint16_t>(v));
      case ZV_VARIANT_UINT32:
        return w_.Uint(bits_as<uint32_t>(v));
      case ZV_VARIANT_UINT64:
        return w_.Uint64(bits_as<uint64_t>(v));
      case ZV_VARIANT_FLOAT:
        return number(static_cast<double>(bits_as<float>(v)));
      case ZV_VARIANT_DOUBLE:
        return number(bits_as<double>(v));
      case ZV_VARIANT_STRING:
        return text(v->value.str);
      case ZV_VARIANT_PTR:
      case ZV_VARIANT_AUTOPTR:
      case ZV_VARIANT_SHAREDPTR: {
        const pointer_text p(zv_variant_get_pointer(v));
        return w_.String(p.text, static_cast<rapidjson::SizeType>(p.length), true);
      }
      case ZV_VARIANT_ARRAY:
        return array(v, depth);
      case ZV_VARIANT_DICT:
        return dict(v, depth);
      default:
        return fail(kWriteNoValue);
    }
  }

  bool array(const zv_variant* v, int depth) {
    // A cycle (a container stored inside itself) ends here too.
    if (depth >= ZV_JSON_MAX_DEPTH) return fail(kWriteTooDeep);
    if (!w_.StartArray()) return false;
    rapidjson::SizeType n = 0;
    const zv_array* a = v->value.array;
    // Slots hold pointers to variants and zv_array_at gives the slot's address, hence the extra
    // dereference.
    for (uint32_t i = 0; i < a->count; ++i) {
      const zv_variant* e = *static_cast<zv_variant**>(zv_array_at(a, i));
      if (!emits(e)) continue;
      if (!value(e, depth + 1)) return false;
      // Counts written elements only, so skipped ones do not enter the total given to EndArray.
      ++n;
    }
    return w_.EndArray(n);
  }

  // Same depth rule as array. Members come out in the order the hash map yields them, which need
  // not be the order of insertion.
  bool dict(const zv_variant* v, int depth) {
    if (depth >= ZV_JSON_MAX_DEPTH) return fail(kWriteTooDeep);
    if (!w_.StartObject()) return false;
    rapidjson::SizeType n = 0;
    void* k;
    void* val;
    // The iteration starts from -1 and zv_hashmap_next moves the index on, so it must not be
    // changed inside the loop.
    int32_t index = -1;
    while (zv_hashmap_next(v->value.dict, &k, &val, &index)) {
      auto* key = static_cast<const zv_string*>(k);
      auto* e = static_cast<const zv_variant*>(val);
      if (!emits(e)) continue;
      // The key goes out with its stored length, unlike string values, which are measured with
      // strlen.
      if (!w_.Key(key->data, static_cast<rapidjson::SizeType>(key->length))) return false;
      if (!value(e, depth + 1)) return false;
      ++n;
    }
    return w_.EndObject(n);
  }

  // Borrowed: the writer, and the buffer behind it, must outlive the emitter.
  W& w_;
  bool typed_;
  int error_ = 0;
};

// Runs the walk from depth 0 and returns 0 or a WriteError. A stop that left no code of its own is
// reported as kWriteBadNumber.
template <typename W>
int emit(W& w, const zv_variant* v, bool typed) {
  Emitter<W> e(w, typed);
  if (e.value(v, 0)) return 0;
  return e.error() ? e.error() : kWriteBadNumber;
}

// Only the writer type differs between the two branches: minified text has no whitespace, pretty
// text is indented by two spaces per level. A walk that stops midway leaves partial text in the
// buffer, so the code is checked before the buffer is used.
zv_string* write_json(const zv_variant* v, bool minify, bool typed) {
  JsonBuffer buf;
  int code;
  try {
    if (minify) {
      rapidjson::Writer<JsonBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, JsonAlloc> w(buf);
      code = emit(w, v, typed);
    } else {
      rapidjson::PrettyWriter<JsonBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, JsonAlloc> w(buf);
      w.SetIndent(' ', 2);
      code = emit(w, v, typed);
    }
  } catch (const std::bad_alloc&) {
    ZV_LOGE("Alloc new string failed");
    return nullptr;
  }
  if (code != 0) {
    ZV_LOGE("write json error, code:%d, msg:%s", code,
                 write_error_text(code));
    return nullptr;
  }
  // Tested on the full size_t, before the cast to int32_t below. This refusal writes no log line.
  if (buf.GetSize() >= kMaxTextBytes) return nullptr;
  return zv_string_new_len(buf.GetString(), static_cast<int32_t>(buf.GetSize()));
}

// Reading: the parser runs iteratively (no recursion per level) and this guard stops it
// past the depth cap, so neither the parse nor the conversion below can exhaust the stack.
// Numbers reach the guard as text: RapidJSON 1.1's own conversion returns wrong values for
// some inputs (0e300, integers of more than 20 digits) and lets reals beyond the double
// range through as inf or NaN, which no writer can print.
constexpr unsigned kParseFlags =
    rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;

// Correctly rounded and independent of the host's locale.
double c_strtod(const char* text, char** end) {
  // Created on the first call and kept for the life of the process; initialisation of a local
  // static is thread-safe. Without it, a host locale with a decimal comma would make "1.5" read as
  // 1.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return strtod_l(text, end, c_locale);
}

// Sits between the parser and the real handler H. It passes events on unchanged except for two
// things: it counts open containers, and it turns number text into a typed event. Returning false
// from any event makes RapidJSON stop the parse.
template <typename H>
struct DepthGuard {
  H& h;
  int depth = 0;
  bool too_deep = false;
  using Ch = char;

  bool Null() { return h.Null(); }
  bool Bool(bool b) { return h.Bool(b); }
  // With kParseFlags the parser delivers numbers to RawNumber; these typed forwards complete the
  // handler interface that the reader template expects.
  bool Int(int i) { return h.Int(i); }
  bool Uint(unsigned u) { return h.Uint(u); }
  bool Int64(int64_t i) { return h.Int64(i); }
  bool Uint64(uint64_t u) { return h.Uint64(u); }
  bool Double(double d) { return h.Double(d); }
  // A number's text, already checked against the JSON grammar by the parser.
  bool RawNumber(const Ch* s, rapidjson::SizeType n, bool) {
    // The copy supplies the terminating zero that c_strtod needs.
    const zv_std_string text(s, n);
    const char* begin = text.c_str();
    const char* end = begin + n;
    // No point and no exponent means an integer. A minus sign selects the signed parse, anything
    // else the unsigned one, so the whole range from -9223372036854775808 to 18446744073709551615
    // stays exact. One more, 18446744073709551616, fails from_chars and falls through to the real
    // path as about 1.8446744073709552e19.
    if (text.find_first_of(".eE") == zv_std_string::npos) {
      if (text[0] == '-') {
        int64_t i = 0;
        auto r = std::from_chars(begin, end, i);
        if (r.ec == std::errc() && r.ptr == end) return h.Int64(i);
      } else {
        uint64_t u = 0;
        auto r = std::from_chars(begin, end, u);
        if (r.ec == std::errc() && r.ptr == end) return h.Uint64(u);
      }
    }
    // Reals, and integers beyond 64 bits.
    errno = 0;
    double d = c_strtod(begin, nullptr);
    // ERANGE alone is not enough, since a tiny number may set it too. So 1e400 ends the parse,
    // while 1e-400 is kept as zero.
    if (errno == ERANGE && isinf(d)) return false;  // beyond the double range
    return h.Double(d);
  }
  bool String(const Ch* s, rapidjson::SizeType n, bool copy) { return h.String(s, n, copy); }
  bool Key(const Ch* s, rapidjson::SizeType n, bool copy) { return h.Key(s, n, copy); }
  bool StartObject() { return enter() && h.StartObject(); }
  bool EndObject(rapidjson::SizeType n) {
    --depth;
    return h.EndObject(n);
  }
  bool StartArray() { return enter() && h.StartArray(); }
  bool EndArray(rapidjson::SizeType n) {
    --depth;
    return h.EndArray(n);
  }
  bool enter() {
    // Lets 512 containers be open at once and refuses the 513th. The flag is needed because the
    // parser reports a handler's stop only as a general termination error.
    if (++depth > ZV_JSON_MAX_DEPTH) {
      too_deep = true;
      return false;
    }
    return true;
  }
};

// Generator for JsonDocument::Populate, which calls it with the document as handler and takes over
// the finished root only when it returns true. The outcome is kept in fields because the reader
// and the guard are gone once the call returns.
struct ParseSource {
  const char* text;
  size_t length;
  rapidjson::ParseResult result;
  bool too_deep = false;

  template <typename H>
  bool operator()(H& handler) {
    DepthGuard<H> guard{handler};
    // Bounded by length, so the text needs no terminator.
    rapidjson::MemoryStream stream(text, length);
    JsonReader reader;
    result = reader.Parse<kParseFlags>(stream, guard);
    too_deep = guard.too_deep;
    return !result.IsError();
  }
};

// A bounded, printable excerpt around the error: outside text must not flood the log or
// forge lines in it.
zv_std_string excerpt(const char* text, size_t length, size_t pos) {
  size_t start = pos > 64 ? pos - 64 : 0;
  size_t end = start + 192 < length ? start + 192 : length;
  zv_std_string out = start > 0 ? "..." : "";
  for (size_t i = start; i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (end < length) out += "...";
  return out;
}

using Value = JsonDocument::ValueType;

zv_variant* plain_variant(const Value& j);

// The order of tests picks the type, since a small number satisfies several of them: 5 becomes
// int32, 3000000000 uint32, 5000000000 uint64. What is left for int64 are negatives below the
// int32 range.
zv_variant* number_variant(const Value& j) {
  if (j.IsInt()) return zv_variant_new_int32(j.GetInt());
  if (j.IsUint()) return zv_variant_new_uint32(j.GetUint());
  if (j.IsUint64()) return zv_variant_new_uint64(j.GetUint64());
  if (j.IsInt64()) return zv_variant_new_int64(j.GetInt64());
  double d = j.GetDouble();
  // Only magnitude decides, not precision: 0.1 becomes the nearest float, while 1e39 stays a
  // double.
  if (fabs(d) <= static_cast<double>(kFloatMax)) return zv_variant_new_float(static_cast<float>(d));
  return zv_variant_new_double(d);
}

// Text up to its first zero byte, as the variant keeps it.
zv_variant* string_variant(const Value& j) {
  const char* s = j.GetString();
  return zv_variant_new_string_len(s, static_cast<uint32_t>(strnlen(s, j.GetStringLength())));
}

// Recurses once per nested container, which is bounded because DepthGuard has already limited the
// parsed document.
zv_variant* plain_variant(const Value& j) {
  switch (j.GetType()) {
    case rapidjson::kNullType:
      return zv_variant_new();
    case rapidjson::kFalseType:
      return zv_variant_new_bool(false);
    case rapidjson::kTrueType:
      return zv_variant_new_bool(true);
    case rapidjson::kNumberType:
      return number_variant(j);
    case rapidjson::kStringType:
      return string_variant(j);
    case rapidjson::kArrayType: {
      zv_variant* a = zv_variant_new_array();
      if (!a) return nullptr;
      for (const Value& e : j.GetArray()) {
        zv_variant* c = plain_variant(e);
        zv_variant_array_append(a, c);
        // The local reference is dropped only after the container has been given the child;
        // dropping it earlier could destroy the child first.
        zv_variant_unref(c);
      }
      return a;
    }
    case rapidjson::kObjectType: {
      zv_variant* d = zv_variant_new_dict();
      if (!d) return nullptr;
      for (const auto& m : j.GetObject()) {
        zv_variant* c = plain_variant(m.value);
        zv_variant_dict_set(d, m.name.GetString(), c);
        zv_variant_unref(c);
      }
      return d;
    }
  }
  return nullptr;
}

bool starts(const char* name, const char* prefix) {
  return strncmp(name, prefix, strlen(prefix)) == 0;
}

bool is_integer(const Value& j) { return j.IsInt64() || j.IsUint64(); }
// Gives signed and unsigned integers one 64-bit pattern, with negatives in two's complement, so
// typed_member can narrow them by a cast: -1 is all ones and becomes -1 again as int8.
uint64_t integer_bits(const Value& j) {
  return j.IsUint64() ? j.GetUint64() : static_cast<uint64_t>(j.GetInt64());
}

zv_variant* typed_variant(const Value& j);

// Builds the value for one tag, or returns null when the tag is unknown or the JSON value has the
// wrong kind. Tags are compared by prefix, so "boolean" works like "bool". Pointer tags match no
// branch, which is why pointers do not read back.
zv_variant* typed_member(const char* name, const Value& val) {
  if (starts(name, "array")) {
    if (!val.IsArray()) return nullptr;
    zv_variant* a = zv_variant_new_array();
    if (!a) return nullptr;
    for (const Value& e : val.GetArray()) {
      zv_variant* c = typed_variant(e);
      zv_variant_array_append(a, c);
      zv_variant_unref(c);
    }
    return a;
  }
  if (starts(name, "bool")) {
    // Integers are accepted as well as true and false.
    if (val.IsBool()) return zv_variant_new_bool(val.GetBool());
    if (is_integer(val)) return zv_variant_new_bool(static_cast<uint32_t>(integer_bits(val)) != 0);
    return nullptr;
  }
  if (starts(name, "dict")) {
    if (!val.IsObject()) return nullptr;
    zv_variant* d = zv_variant_new_dict();
    if (!d) return nullptr;
    for (const auto& m : val.GetObject()) {
      zv_variant* c = typed_variant(m.value);
      zv_variant_dict_set(d, m.name.GetString(), c);
      zv_variant_unref(c);
    }
    return d;
  }
  // Only a number that parsed as a real is accepted: {"double":5.0} works and {"double":5} gives
  // null. Emitter's own output satisfies this because RapidJSON writes whole doubles with ".0".
  if (starts(name, "double"))
    return val.IsDouble() ? zv_variant_new_double(val.GetDouble()) : nullptr;
  if (starts(name, "float")) {
    return val.IsDouble() ? zv_variant_new_float(static_cast<float>(val.GetDouble())) : nullptr;
  }
  if (starts(name, "null")) return zv_variant_new();
  if (starts(name, "string")) return val.IsString() ? string_variant(val) : nullptr;
  // Skipping a leading 'u' lets both families share the checks below: "uint16" and "int16" both
  // continue at "int16", then at "16".
  bool unsigned_name = name[0] == 'u';
  const char* width = unsigned_name ? name + 1 : name;
  if (!starts(width, "int") || !is_integer(val)) return nullptr;
  uint64_t bits = integer_bits(val);
  width += 3;
  // The casts keep the low bits and check no range, so {"uint8":300} gives 44.
  if (starts(width, "8"))
    return unsigned_name ? zv_variant_new_uint8(static_cast<uint8_t>(bits))
                         : zv_variant_new_int8(static_cast<int8_t>(bits));
  if (starts(width, "16"))
    return unsigned_name ? zv_variant_new_uint16(static_cast<uint16_t>(bits))
                         : zv_variant_new_int16(static_cast<int16_t>(bits));
  if (starts(width, "32"))
    return unsigned_name ? zv_variant_new_uint32(static_cast<uint32_t>(bits))
                         : zv_variant_new_int32(static_cast<int32_t>(bits));
  if (starts(width, "64"))
    return unsigned_name ? zv_variant_new_uint64(bits)
                         : zv_variant_new_int64(static_cast<int64_t>(bits));
  return nullptr;
}

// Unwraps one tagged object. Anything that is not an object, or is an empty one, gives null;
// typed_member calls back here for the elements of arrays and dicts.
zv_variant* typed_variant(const Value& j) {
  if (!j.IsObject() || j.MemberCount() == 0) return nullptr;
  zv_variant* result = nullptr;
  for (const auto& m : j.GetObject()) {
    const char* name = m.name.GetString();
    // A null under a tag that does not begin with 'n' ends the scan but keeps what was found
    // before it: {"int8":1,"x":null,"bool":true} gives the int8.
    if (m.value.IsNull() && name[0] != 'n') break;
    // The last recognised member wins.
    if (zv_variant* made = typed_member(name, m.value)) {
      // Releases the value of an earlier member before it is replaced, as in
      // {"int8":1,"bool":true}, which returns the bool.
      zv_variant_unref(result);
      result = made;
    }
  }
  return result;
}

// Parses the whole text into a document first and converts afterwards, so a syntax error near the
// end never yields a partly filled variant.
zv_variant* read_json(const char* text, size_t length, bool typed) {
  ParseSource source{text, length, {}};
  try {
    JsonDocument doc;
    doc.Populate(source);
    if (source.result.IsError()) {
      size_t pos = source.result.Offset();
      zv_std_string shown = excerpt(text, length, pos);
      const char* msg =
          source.too_deep ? "nesting too deep" : rapidjson::GetParseError_En(source.result.Code());
      ZV_LOGE("%s parse json error, code:%d, pos:%zu, msg:%s", shown.c_str(),
              static_cast<int>(source.result.Code()), pos, msg);
      return nullptr;
    }
    return typed ? typed_variant(doc) : plain_variant(doc);
  } catch (const std::bad_alloc&) {
    ZV_LOGE("Failed to create variant from json");
    return nullptr;
  }
}

// unique_ptr does not call its deleter for a null pointer, so fclose gets only files that were
// opened.
struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

void log_write_failure(const char* path, int err) {
  ZV_LOGE("Failed to write json file %s %d:%s", path, err,
               strerror(err));
}

// The serializer of factory 1.
int json_serialize(zv_serializer* self, const zv_variant* v, char** text, int32_t* length) {
  if (!self || !v || !text || *text) return -3;
  zv_string* s =
      zv_json_from_variant_with_options(v, self->minify, self->with_type, self->decimal_places);
  if (!s) return -1;
  // The caller receives a bare char buffer, so the characters are copied out of the zv_string and
  // that object is freed here. The extra byte carries the terminator.
  char* copy = static_cast<char*>(zv_memdup(s->data, static_cast<size_t>(s->length) + 1));
  int32_t n = s->length;
  zv_string_free(s);
  if (!copy) return -1;
  *text = copy;
  if (length) *length = n;
  return 0;
}

// Mirrors json_serialize: -3 for unusable arguments, -1 when the text gives no variant. The
// options minify and decimal_places play no part in reading.
int json_deserialize(zv_serializer* self, const char* text, int32_t length, zv_variant** out) {
  if (!self || !text || !out || *out) return -3;
  zv_variant* v = zv_json_to_variant_with_options(text, length, self->with_type);
  if (!v) return -1;
  *out = v;
  return 0;
}

void json_free(zv_serializer* self) { zv_free(self); }

// Table searched by zv_serializer_create; an entry added here becomes reachable through its id.
const zv_serializer_factory kFactories[] = {
    {.id = ZV_SERIALIZER_JSON, .name = "rapidjson", .create = zv_json_serializer_create},
};

}  // namespace

extern "C" {

zv_string* zv_json_from_variant(const zv_variant* v, bool minify) {
  return zv_json_from_variant_with_options(v, minify, false, 2);
}

zv_string* zv_json_from_variant_typed(const zv_variant* v, bool minify) {
  return zv_json_from_variant_with_options(v, minify, true, 2);
}

zv_string* zv_json_from_variant_with_options(const zv_variant* v, bool minify, bool with_type,
                                             uint32_t decimal_places) {
  (void)decimal_places;
  if (!v) return nullptr;
  // Plain scalars never reach the JSON writer, so the rules differ by position: NaN as the root
  // gives printf text, but inside an array it makes the whole write fail.
  if (!with_type && v->type != ZV_VARIANT_ARRAY && v->type != ZV_VARIANT_DICT)
    return zv_variant_scalar_to_string(v);
  return write_json(v, minify, with_type);
}

zv_string* zv_variant_scalar_to_string(const zv_variant* v) {
  if (!v) return nullptr;
  switch (v->type) {
    case ZV_VARIANT_NULL:
      return zv_string_new("null");
    case ZV_VARIANT_BOOL:
      return zv_string_new(bits_as<uint8_t>(v) ? "true" : "false");
    case ZV_VARIANT_INT8:
      return zv_string_new_format("%hhd", bits_as<int8_t>(v));
    case ZV_VARIANT_UINT8:
      return zv_string_new_format("%hhu", bits_as<uint8_t>(v));
    case ZV_VARIANT_INT16:
      return zv_string_new_format("%hd", bits_as<int16_t>(v));
    case ZV_VARIANT_UINT16:
      return zv_string_new_format("%hu", bits_as<uint16_t>(v));
    case ZV_VARIANT_INT32:
      return zv_string_new_format("%d", bits_as<int32_t>(v));
    case ZV_VARIANT_UINT32:
      return zv_string_new_format("%u", bits_as<uint32_t>(v));
    case ZV_VARIANT_INT64:
      return zv_string_new_format("%lld", static_cast<long long>(bits_as<int64_t>(v)));
    case ZV_VARIANT_UINT64:
      return zv_string_new_format("%llu", static_cast<unsigned long long>(bits_as<uint64_t>(v)));
    case ZV_VARIANT_FLOAT:
      // Fixed six decimals, so a root of 1.5 gives "1.500000", whereas the same value inside a
      // container is written as 1.5.
      return zv_string_new_format("%f", static_cast<double>(bits_as<float>(v)));
    case ZV_VARIANT_DOUBLE:
      return zv_string_new_format("%lf", bits_as<double>(v));
    case ZV_VARIANT_STRING:
      if (!v->value.str) return nullptr;
      // Uses the stored length, not strlen.
      return zv_string_new_len(v->value.str, static_cast<int32_t>(v->length));
    case ZV_VARIANT_PTR:
    case ZV_VARIANT_AUTOPTR:
    case ZV_VARIANT_SHAREDPTR:
      if (!v->value.ptr) return nullptr;
      // The temporary pointer_text lives until the end of the full expression, so its buffer is
      // still valid during the call. The "0x" prefix appears only here; pointers inside JSON are
      // written without it.
      return zv_string_new_format("0x%s", pointer_text(zv_variant_get_pointer(v)).text);
    default:
      return nullptr;
  }
}

zv_variant* zv_json_to_variant(const char* text) {
  return zv_json_to_variant_with_options(text, 0, false);
}

zv_variant* zv_json_to_variant_len(const char* text, int32_t length) {
  return zv_json_to_variant_with_options(text, length, false);
}

zv_variant* zv_json_to_variant_with_options(const char* text, int32_t length, bool typed) {
  if (!text || length < 0) return nullptr;
  // A caller holding an empty slice of a larger buffer must not pass 0, since strlen would then
  // read on into what follows.
  size_t n = length > 0 ? static_cast<size_t>(length) : strlen(text);
  return read_json(text, n, typed);
}

zv_variant* zv_json_file_to_variant(const char* path, bool typed) {
  std::unique_ptr<FILE, FileCloser> f(path ? zv_fopen(path, "rb") : nullptr);
  if (!f) {
    ZV_LOGE("Failed to read json file");
    return nullptr;
  }
  // The 64-bit size is checked before anything narrows it.
  int64_t size = zv_file_size(f.get());
  // Covers a negative size as well as an empty file.
  if (size < 1) {
    ZV_LOGE("Failed to read json file");
    return nullptr;
  }
  if (size >= kMaxFileBytes) {
    ZV_LOGE("Alloc new string failed");
    return nullptr;
  }
  // The limit above keeps both this cast and n + 1 below from overflowing.
  const size_t n = static_cast<size_t>(size);
  std::unique_ptr<char, void (*)(void*)> text(static_cast<char*>(zv_malloc(n + 1)), zv_free);
  if (!text) {
    ZV_LOGE("Alloc new string failed");
    return nullptr;
  }
  size_t got = fread(text.get(), 1, n, f.get());
  // Closes the file before parsing, as nothing below needs it.
  f.reset();
  if (got != n) {
    ZV_LOGE("File length read not equal to size of file");
    return nullptr;
  }
  // Required, because the parse call passes length 0 and finds the end with strlen. A zero byte
  // inside the file therefore ends the text early.
  text.get()[n] = '\0';
  zv_variant* v = zv_json_to_variant_with_options(text.get(), 0, typed);
  if (!v) ZV_LOGE("Failed to create variant from json");
  return v;
}

int zv_json_variant_to_file(const zv_variant* v, const char* path, bool minify, bool typed) {
  if (!v || !path) return -3;
  if (!path[0]) return -1;
  zv_string* text = zv_json_from_variant_with_options(v, minify, typed, 2);
  if (!text) return -1;
  // Written beside the file and renamed over it, so a failed write keeps the old file.
  int err = zv_fs_replace_file(path, text->data, static_cast<size_t>(text->length));
  // Freed before err is examined, so success and failure both release it.
  zv_string_free(text);
  if (err != 0) {
    log_write_failure(path, err);
    return -1;
  }
  return 0;
}

// The instance and its function slots come from one zeroed block, which json_free returns to the
// same allocator. Options are read once here; later changes to the dict do not affect the
// instance.
zv_serializer* zv_json_serializer_create(const zv_variant* options) {
  auto* s = static_cast<zv_serializer*>(zv_mallocz(sizeof(zv_serializer)));
  if (!s) return nullptr;
  s->serialize = json_serialize;
  s->deserialize = json_deserialize;
  s->free = json_free;
  s->minify = zv_variant_dict_get_bool(options, "minify", false) ? 1 : 0;
  s->with_type = zv_variant_dict_get_bool(options, "with_type", false) ? 1 : 0;
  s->decimal_places =
      static_cast<uint32_t>(zv_variant_dict_get_int32(options, "with_decimal_places", 2));
  return s;
}

// Takes the first table entry with a matching id. An unknown id is logged and gives null, which
// the two wrappers below turn into -1.
zv_serializer* zv_serializer_create(uint32_t id, const zv_variant* options) {
  for (const zv_serializer_factory& f : kFactories) {
    if (f.id != id) continue;
    if (!f.create) {
      ZV_LOGE("%s factory has no create function", f.name);
      return nullptr;
    }
    return f.create(options);
  }
  ZV_LOGE("not found matching factory");
  return nullptr;
}

// Makes an instance for this single call and frees it whatever the result was. A null variant is
// answered with -1 here, before json_serialize could answer -3.
int zv_serializer_serialize(uint32_t id, const zv_variant* options, const zv_variant* v,
                            char** text, int32_t* length) {
  if (!v) return -1;
  zv_serializer* s = zv_serializer_create(id, options);
  if (!s) return -1;
  int r = s->serialize ? s->serialize(s, v, text, length) : -1;
  if (s->free) s->free(s);
  return r;
}

int zv_serializer_deserialize(uint32_t id, const zv_variant* options, const char* text,
                              int32_t length, zv_variant** out) {
  if (!text) return -1;
  zv_serializer* s = zv_serializer_create(id, options);
  if (!s) return -1;
  int r = s->deserialize ? s->deserialize(s, text, length, out) : -1;
  if (s->free) s->free(s);
  return r;
}

// Its output is what zv_variant_load reads, since both use the typed form.
zv_string* zv_variant_dump(const zv_variant* v) {
  if (!v) return nullptr;
  return zv_json_from_variant_with_options(v, true, true, 2);
}

int32_t zv_variant_dump_buf(const zv_variant* v, char* buffer, int32_t size) {
  if (!v || !buffer) return ZV_EINVAL;
  zv_string* s = zv_variant_dump(v);
  if (!s) return -1;
  int32_t n = s->length;
  // An int8 of 5 dumps as {"int8":5}, 10 characters: size 9 is refused, 10 is filled without a
  // terminator, and 11 leaves room for one.
  if (size < 0 || n > size) {
    ZV_LOGE("buf size not enough max-len:%d,actual-size:%d", size, n);
    zv_string_free(s);
    return ZV_ENOMEM;
  }
  memcpy(buffer, s->data, static_cast<size_t>(n));
  if (n < size) buffer[n] = '\0';
  zv_string_free(s);
  return n;
}

zv_variant* zv_variant_load(const char* text) {
  if (!text) return nullptr;
  return zv_json_to_variant_with_options(text, 0, true);
}

}  // extern "C"
