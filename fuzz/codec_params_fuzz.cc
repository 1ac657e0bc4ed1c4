// Codec parameters as a host or a codec host peer sends them: JSON text read into a
// dictionary and applied to a video and an audio option map with private rows of every
// type, and read as an attach record and a codec entry. No value may be followed as a
// pointer, every stored text must stay a terminated copy, and nothing may leak.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/zv_alloc.h"
#include "base/zv_json.h"
#include "base/zv_log.h"
#include "codec/media_codec.h"
#include "codec/media_codec_attach_data.h"
#include "codec/media_codec_option_map.h"

namespace {

void quiet_log(uint32_t, const char*, const void*, uint32_t, const char*, int) {}

struct Priv {
  uint32_t u32;
  int64_t i64;
  double dbl;
  float flt;
  char* text;
  char* text2;
  uint64_t u64;
  uint8_t flag;
  void* bin;
};

media_codec_option_desc row(const char* name, uint32_t type, size_t offset) {
  media_codec_option_desc r{};
  r.name = name;
  r.storage.offset = static_cast<int32_t>(offset);
  r.type = type;
  r.flags = MEDIA_CODEC_OPT_WRITABLE;
  return r;
}

const media_codec_option_desc* private_rows(uint32_t* count) {
  static media_codec_option_desc rows[] = {
      row("u32", MEDIA_CODEC_OPT_UINT32, offsetof(Priv, u32)),
      row("i64", MEDIA_CODEC_OPT_INT64, offsetof(Priv, i64)),
      row("dbl", MEDIA_CODEC_OPT_DOUBLE, offsetof(Priv, dbl)),
      row("flt", MEDIA_CODEC_OPT_FLOAT, offsetof(Priv, flt)),
      row("tune", MEDIA_CODEC_OPT_STRING, offsetof(Priv, text)),
      row("preset", MEDIA_CODEC_OPT_STRING, offsetof(Priv, text2)),
      row("u64", MEDIA_CODEC_OPT_UINT64, offsetof(Priv, u64)),
      row("flag", MEDIA_CODEC_OPT_BOOL, offsetof(Priv, flag)),
      row("raw_params", MEDIA_CODEC_OPT_BINARY, offsetof(Priv, bin)),
  };
  rows[1].min.i = -1000;
  rows[1].max.i = 1000;
  rows[2].min.d = -1.5;
  rows[2].max.d = 1e6;
  *count = sizeof rows / sizeof rows[0];
  return rows;
}

void check_text(const char* text) {
  if (text) (void)strlen(text);  // a copy without its terminator shows up here
}

void apply(uint32_t kind, const zv_variant* dict) {
  media_codec_params params{};
  Priv priv{};
  media_codec_option_map* map = media_codec_option_map_create(kind, &params);
  if (!map) return;
  uint32_t count = 0;
  const media_codec_option_desc* rows = private_rows(&count);
  media_codec_option_map_add_private(map, rows, count, &priv);
  media_codec_option_map_apply(map, dict, "fuzz", nullptr, nullptr);
  check_text(priv.text);
  check_text(priv.text2);
  if (priv.bin) abort();  // only set_ptr may store a pointer
  zv_variant* back = media_codec_option_map_private_to_variant(map);
  zv_variant_unref(back);
  media_codec_option_map_free(map, true);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zv_log_set_hook(quiet_log);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  zv_variant* dict = zv_json_to_variant_len(text.c_str(), static_cast<int32_t>(text.size()));
  if (!dict) return 0;
  apply(MEDIA_CODEC_KIND_VIDEO, dict);
  apply(MEDIA_CODEC_KIND_AUDIO, dict);
  media_codec_attach_data* rec = media_codec_attach_data_from_variant(dict);
  zv_free(rec);
  media_codec_entry_find_by_variant(dict);
  zv_variant_unref(dict);
  return 0;
}
