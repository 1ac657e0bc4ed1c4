/*
 * Keeps a codec context's options in a hash from name to a heap copy of the row, and turns a read
 * or write by name into one through that row. Building the map copies the static tables in turn
 * and writes each row's default into its owner once the copy is in the hash. Private rows join
 * afterwards with an owner of their own, and that pointer is what later tells them from the
 * context's rows. Freeing private texts reaches through the rows into the private state, so both
 * must still be alive at that point.
 */
#include "codec/media_codec_option_map.h"

#include <string.h>

#include "base/zv_alloc.h"
#include "base/zv_hashmap.h"
#include "base/zv_log.h"
#include "codec/media_codec.h"

struct media_codec_option_map {
  zv_hashmap* rows;  // row name (borrowed) -> heap copy of the row with its owner
  // Borrowed: freeing the map never frees the state itself.
  void* private_state;
  bool has_private;
};

namespace {

// The tables are constant and shared by every context, so the owner has to go into a copy made for
// this map.
int add_row(media_codec_option_map* map, const media_codec_option_desc* row, void* owner) {
  media_codec_option_desc* copy =
      static_cast<media_codec_option_desc*>(zv_memdup(row, sizeof *row));
  if (!copy) return MEDIA_CODEC_ENOMEM;
  copy->owner = owner;
  // A replaced row of the same name is freed by the map.
  zv_hashmap_put(map->rows, const_cast<char*>(copy->name), copy);
  // Reading the row back shows whether the map took this very copy. If not, the copy still belongs
  // to this function and is freed here, before any default has touched the owner.
  if (zv_hashmap_get(map->rows, copy->name) != copy) {
    zv_free(copy);
    return MEDIA_CODEC_ENOMEM;
  }
  // The result is not passed on: a row whose default is not stored still stays in the map.
  media_codec_option_set_default(owner, copy);
  return MEDIA_CODEC_OK;
}

int add_table(media_codec_option_map* map, const media_codec_option_desc* table, void* owner) {
  // Only the row with the null name stops the walk, so a table without one would be read past its
  // end.
  for (const media_codec_option_desc* row = table; row->name; ++row) {
    const int r = add_row(map, row, owner);
    if (r != MEDIA_CODEC_OK) return r;
  }
  return MEDIA_CODEC_OK;
}

// A null map, a null key and an unknown name all give null, which the get and set calls by name
// report as -106.
media_codec_option_desc* row_of(const media_codec_option_map* map, const char* key) {
  if (!map || !key) return nullptr;
  return static_cast<media_codec_option_desc*>(zv_hashmap_get(map->rows, key));
}

// A map knows one private state, the last one added, so rows are told apart by comparing owner
// pointers.
bool is_private(const media_codec_option_map* map, const media_codec_option_desc* row) {
  return map->has_private && row->owner == map->private_state;
}

// Carries the arguments of one apply call through the dictionary walk's single user pointer; it
// lives on that call's stack.
struct apply_state {
  media_codec_option_map* map;
  const char* context_name;
  media_codec_option_fallback fallback;
  void* user;
};

void apply_one(zv_string* key, zv_variant* value, void* user) {
  apply_state* st = static_cast<apply_state*>(user);
  const char* name = key->data;
  media_codec_option_desc* row = row_of(st->map, name);
  if (!row) {
    // The fallback's return value is dropped, so a key it refuses does not stop the walk.
    if (st->fallback) st->fallback(st->user, name, value);
    return;
  }
  const int r = media_codec_option_set_variant(row->owner, row, value);
  // Only -106 is logged, for example for an array value; a value refused with -104 leaves no line
  // here.
  if (r == MEDIA_CODEC_ENOTFOUND) {
    ZV_LOGW("'%s' unsupported key '%s' value type %d", st->context_name, name,
            static_cast<int>(value->type));
  }
}

}  // namespace

extern "C" {

media_codec_option_map* media_codec_option_map_create(uint32_t media_kind,
                                                      media_codec_params* params) {
  if (!params) return nullptr;
  media_codec_option_map* map =
      static_cast<media_codec_option_map*>(zv_mallocz(sizeof(media_codec_option_map)));
  if (!map) return nullptr;
  map->rows = zv_hashmap_new(zv_hash_eq_str, zv_hash_djb2_str);
  if (!map->rows) {
    zv_free(map);
    return nullptr;
  }
  // Keys get no destructor because the names belong to the static tables; the values are the heap
  // copies from add_row.
  zv_hashmap_set_destructors(map->rows, nullptr, zv_free);
  int r = add_table(map, media_codec_common_options, params);
  // At most one of the two tables is added, since audio and video fields share memory in params.
  // Any other kind gets the common rows alone.
  if (r == MEDIA_CODEC_OK && media_kind == MEDIA_CODEC_KIND_VIDEO) {
    r = add_table(map, media_codec_video_options, params);
  } else if (r == MEDIA_CODEC_OK && media_kind == MEDIA_CODEC_KIND_AUDIO) {
    r = add_table(map, media_codec_audio_options, params);
  }
  if (r != MEDIA_CODEC_OK) {
    media_codec_option_map_free(map, false);
    return nullptr;
  }
  return map;
}

int media_codec_option_map_add_private(media_codec_option_map* map,
                                       const media_codec_option_desc* rows, uint32_t count,
                                       void* private_state) {
  if (!map || !private_state) return MEDIA_CODEC_EARG;
  // Recorded before the rows are added, so that after a failure halfway the rows already in the
  // map still count as private. A null or empty row list also marks the map as having private
  // state.
  map->private_state = private_state;
  map->has_private = true;
  for (uint32_t i = 0; rows && i < count; ++i) {
    if (!rows[i].name) continue;
    const int r = add_row(map, &rows[i], private_state);
    if (r != MEDIA_CODEC_OK) return r;
  }
  return MEDIA_CODEC_OK;
}

void media_codec_option_map_free(media_codec_option_map* map, bool free_private_texts) {
  if (!map) return;
  if (free_private_texts && map->has_private) {
    void* key = nullptr;
    void* value = nullptr;
    int32_t index = -1;
    while (zv_hashmap_next(map->rows, &key, &value, &index)) {
      media_codec_option_desc* row = static_cast<media_codec_option_desc*>(value);
      // A constant row's pointer is not an owned copy, so freeing it would release memory the row
      // never allocated.
      if (!is_private(map, row) || row->type != MEDIA_CODEC_OPT_STRING ||
          (row->flags & MEDIA_CODEC_OPT_CONST)) {
        continue;
      }
      // Read-only texts own their copy as well, so they are freed without the writable test.
      void* at = nullptr;
      uint32_t size = 0;
      // The address is that of the stored pointer, not of the text, so the pointer is copied out
      // first. Clearing it afterwards keeps the private state from holding a freed text.
      if (media_codec_option_get_ptr(row->owner, row, &at, &size) == MEDIA_CODEC_OK && at &&
          row->storage_kind != MEDIA_CODEC_OPT_ACCESSOR) {
        char* text = nullptr;
        memcpy(&text, at, sizeof text);
        zv_free(text);
        memset(at, 0, sizeof text);
      }
    }
  }
  zv_hashmap_free(map->rows);
  zv_free(map);
}

const media_codec_option_desc* media_codec_option_map_find(const media_codec_option_map* map,
                                                           const char* name) {
  return row_of(map, name);
}

bool media_codec_option_map_has_private(const media_codec_option_map* map) {
  return map && map->has_private;
}

int media_codec_option_map_apply(media_codec_option_map* map, const zv_variant* dict,
                                 const char* context_name, media_codec_option_fallback fallback,
                                 void* user) {
  if (!dict || dict->type != ZV_VARIANT_DICT) return MEDIA_CODEC_EINVAL;
  if (!map) return MEDIA_CODEC_ENULL;
  apply_state st{map, context_name ? context_name : "", fallback, user};
  zv_variant_dict_foreach(dict, apply_one, &st);
  return MEDIA_CODEC_OK;
}

int media_codec_option_map_set_int(media_codec_option_map* map, const char* key, int64_t value) {
  media_codec_option_desc* row = row_of(map, key);
  if (!row) return MEDIA_CODEC_ENOTFOUND;
  // The row reads as many bytes as its type is wide, starting at the lowest address. On a
  // little-endian machine 0x100000005 written to a 32-bit row is read as 5.
  return media_codec_option_set(row->owner, row, &value, sizeof value);
}

int media_codec_option_map_set_ptr(media_codec_option_map* map, const char* key, void* value) {
  media_codec_option_desc* row = row_of(map, key);
  if (!row) return MEDIA_CODEC_ENOTFOUND;
  // Text and binary rows take the pointer itself, and size 0 makes a text row measure its text.
  // Other rows expect the address of a number, so they read the bits of the pointer variable.
  if (row->type == MEDIA_CODEC_OPT_STRING || row->type == MEDIA_CODEC_OPT_BINARY) {
    return media_codec_option_set(row->owner, row, value, 0);
  }
  return media_codec_option_set(row->owner, row, &value, sizeof value);
}

int media_codec_option_map_set_str(media_codec_option_map* map, const char* key,
                                   const char* text) {
  media_codec_option_desc* row = row_of(map, key);
  if (!row) return MEDIA_CODEC_ENOTFOUND;
  return media_codec_option_set_str(row->owner, row, text);
}

int media_codec_option_map_get_int(const media_codec_option_map* map, const char* key,
                                   int64_t* out) {
  media_codec_option_desc* row = row_of(map, key);
  if (!row) return MEDIA_CODEC_ENOTFOUND;
  return media_codec_option_get_int(row->owner, row, out);
}

int media_codec_option_map_get_ptr(const media_codec_option_map* map, const char* key,
                                   void** address, uint32_t* size) {
  media_codec_option_desc* row = row_of(map, key);
  if (!row) return MEDIA_CODEC_ENOTFOUND;
  return media_codec_option_get_ptr(row->owner, row, address, size);
}

zv_variant* media_codec_option_map_private_to_variant(const media_codec_option_map* map) {
  // A map with private state but no private rows gives an empty dictionary, not null.
  if (!map || !map->has_private) return nullptr;
  zv_variant* dict = zv_variant_new_dict();
  if (!dict) return nullptr;
  void* key = nullptr;
  void* value = nullptr;
  int32_t index = -1;
  while (zv_hashmap_next(map->rows, &key, &value, &index)) {
    media_codec_option_desc* row = static_cast<media_codec_option_desc*>(value);
    if (!is_private(map, row)) continue;
    zv_variant* v = media_codec_option_to_variant(row->owner, row);
    // Binary rows and unset texts have no variant form, so their keys are absent from the result.
    if (!v) continue;
    zv_variant_dict_set(dict, row->name, v);
    zv_variant_unref(v);
  }
  return dict;
}

}  // extern "C"
