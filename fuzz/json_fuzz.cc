// The JSON reader into variants over arbitrary text, and back out again: whatever parses
// must write (minified and indented, plain and type-tagged) and read back to an equal
// variant.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/zv_json.h"
#include "base/zv_log.h"
#include "base/zv_string.h"
#include "base/zv_variant.h"

namespace {

void quiet_log(uint32_t, const char*, const void*, uint32_t, const char*, int) {}

[[noreturn]] void fail(const char* what, const std::string& text) {
  fprintf(stderr, "json round trip: %s\n--- text (%zu bytes) ---\n%s\n---\n", what, text.size(),
          text.c_str());
  abort();
}

struct VariantRef {
  zv_variant* v = nullptr;
  explicit VariantRef(zv_variant* p) : v(p) {}
  ~VariantRef() { zv_variant_unref(v); }
  VariantRef(const VariantRef&) = delete;
  VariantRef& operator=(const VariantRef&) = delete;
};

struct StringRef {
  zv_string* s = nullptr;
  explicit StringRef(zv_string* p) : s(p) {}
  ~StringRef() { zv_string_free(s); }
  StringRef(const StringRef&) = delete;
  StringRef& operator=(const StringRef&) = delete;
  std::string text() const { return s && s->data ? std::string(s->data, s->length) : std::string(); }
};

bool equal(const zv_variant* a, const zv_variant* b);

struct DictWalk {
  const zv_variant* other;
  bool ok;
};

void compare_entry(zv_string* key, zv_variant* value, void* user) {
  auto* w = static_cast<DictWalk*>(user);
  if (!w->ok) return;
  zv_variant* o = zv_variant_dict_get(w->other, key->data);
  if (!o || !equal(value, o)) w->ok = false;
  zv_variant_unref(o);
}

// Tags and values must agree exactly; reals compare by their bits (no NaN comes from
// JSON text, and -0.0 must stay -0.0).
bool equal(const zv_variant* a, const zv_variant* b) {
  if (!a || !b) return a == b;
  if (a->type != b->type) return false;
  switch (a->type) {
    case ZV_VARIANT_NULL:
      return true;
    case ZV_VARIANT_STRING: {
      const char* x = a->value.str ? a->value.str : "";
      const char* y = b->value.str ? b->value.str : "";
      return strcmp(x, y) == 0;
    }
    case ZV_VARIANT_ARRAY: {
      uint32_t n = zv_variant_array_count(a);
      if (n != zv_variant_array_count(b)) return false;
      for (uint32_t i = 0; i < n; i++) {
        VariantRef x(zv_variant_array_get(a, i));
        VariantRef y(zv_variant_array_get(b, i));
        if (!equal(x.v, y.v)) return false;
      }
      return true;
    }
    case ZV_VARIANT_DICT: {
      if (zv_variant_dict_count(a) != zv_variant_dict_count(b)) return false;
      DictWalk w{b, true};
      zv_variant_dict_foreach(a, compare_entry, &w);
      return w.ok;
    }
    default:
      return a->value.bits == b->value.bits;
  }
}

// Fuzz inputs stay far below the text ceiling of the writer even after the worst growth
// (reals printed with 17 digits, control bytes escaped), so a refusal to write is a fault.
constexpr size_t kMustWriteBelow = 16384;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zv_log_set_hook(quiet_log);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The readers stop at the first zero byte when told length 0, so keep one behind.
  std::string text(reinterpret_cast<const char*>(data), size);

  // The type-tagged reader must take any text without harm.
  { VariantRef typed(zv_json_to_variant_with_options(text.c_str(), static_cast<int32_t>(text.size()), true)); }
  { VariantRef loaded(zv_variant_load(text.c_str())); }

  VariantRef first(zv_json_to_variant_len(text.c_str(), static_cast<int32_t>(text.size())));
  if (!first.v) return 0;
  bool must_write = size < kMustWriteBelow;

  // A scalar root writes as its bare scalar text, which is not JSON: wrap it.
  VariantRef wrapper(nullptr);
  const zv_variant* root = first.v;
  if (first.v->type != ZV_VARIANT_DICT && first.v->type != ZV_VARIANT_ARRAY) {
    wrapper.v = zv_variant_new_array();
    if (!wrapper.v) return 0;
    zv_variant_array_append(wrapper.v, first.v);
    root = wrapper.v;
  }

  for (int minify = 1; minify >= 0; minify--) {
    StringRef out(zv_json_from_variant(root, minify != 0));
    if (!out.s) {
      if (must_write) fail(minify ? "minified write failed" : "indented write failed", text);
      continue;
    }
    VariantRef again(zv_json_to_variant_len(out.s->data, out.s->length));
    if (!again.v) fail("written text does not parse", out.text());
    if (!equal(root, again.v)) fail("re-read variant differs", out.text());
  }

  StringRef dumped(zv_variant_dump(first.v));
  if (!dumped.s) {
    if (must_write) fail("type-tagged write failed", text);
    return 0;
  }
  VariantRef loaded(zv_variant_load(dumped.s->data));
  if (!equal(first.v, loaded.v)) fail("type-tagged re-read differs", dumped.text());
  return 0;
}
