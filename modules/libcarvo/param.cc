// Parameter exports: the host builds and reads parameter dictionaries through these thin
// forwarders to the base runtime's variants and JSON files.
#include "base/zv_json.h"
#include "base/zv_variant.h"
#include "modules/libcarvo/libcarvo.h"

extern "C" {

// The new dictionary belongs to the host, which gives it back through carvo_param_free.
CARVO_API zv_variant* carvo_param_alloc(void) { return zv_variant_new_dict(); }

// Gives up one reference, so a variant that is still held elsewhere lives on.
CARVO_API void carvo_param_free(zv_variant* v) { zv_variant_unref(v); }

CARVO_API zv_variant* carvo_param_dict_get(const zv_variant* dict, const char* key) {
  return zv_variant_dict_get(dict, key);
}

CARVO_API int32_t carvo_param_get_int32(const zv_variant* dict, const char* key, int32_t def) {
  return zv_variant_dict_get_int32(dict, key, def);
}

CARVO_API float carvo_param_get_float(const zv_variant* dict, const char* key, float def) {
  return zv_variant_dict_get_float(dict, key, def);
}

CARVO_API const char* carvo_param_get_str(const zv_variant* dict, const char* key, const char* def) {
  return zv_variant_dict_get_string(dict, key, def);
}

CARVO_API void carvo_param_set_int32(zv_variant* dict, const char* key, int32_t value) {
  zv_variant_dict_set_int32(dict, key, value);
}

CARVO_API void carvo_param_set_str(zv_variant* dict, const char* key, const char* value) {
  zv_variant_dict_set_string(dict, key, value);
}

// The returned text still belongs to the variant: it must not be freed, nor used after the variant
// is gone. A null variant or one of another type gives null.
CARVO_API const char* carvo_param_str_value(const zv_variant* v) {
  if (!v || v->type != ZV_VARIANT_STRING) return nullptr;
  return v->value.str;
}

CARVO_API zv_variant* carvo_param_from_file(const char* path) {
  return zv_json_file_to_variant(path, false);
}

CARVO_API int carvo_param_to_file(const zv_variant* v, const char* path) {
  // Whatever error the writer reports, the host sees just 0 or -2.
  return zv_json_variant_to_file(v, path, false, false) == 0 ? 0 : -2;
}

// Builds the JSON text, then moves its buffer into a string variant instead of copying it.
CARVO_API zv_variant* carvo_param_to_json(const zv_variant* v, int minify) {
  zv_string* text = zv_json_from_variant(v, minify != 0);
  if (!text) return nullptr;
  // The length is read first, because the string object must not be used once its buffer is
  // detached.
  int32_t n = text->length;
  char* owned = zv_string_detach(text);
  if (!owned) return nullptr;
  return zv_variant_new_string_take(owned, static_cast<uint32_t>(n));
}

}  // extern "C"
