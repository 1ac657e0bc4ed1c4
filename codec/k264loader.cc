/*
 * Builds and frees the heap table of H.264 library calls, so the encoder code reaches the library
 * through pointers. The loader hands out the table only once it is filled; the caller must give it
 * back to the unload function.
 */
#include "codec/k264loader.h"

#include <dlfcn.h>

#include "base/zv_alloc.h"
#include "base/zv_errors.h"
#include "base/zv_log.h"

int k264_functions_load(k264_api** out) {
  if (!out) {
    ZV_LOGE("k264_api null");
    return ZV_EINVAL;
  }
  k264_api* api = static_cast<k264_api*>(zv_mallocz(sizeof(k264_api)));
  if (!api) {
    ZV_LOGE("no memory");
    return ZV_ENOMEM;
  }
  api->k264_version = k264_version;
  api->k264_param_alloc = k264_param_alloc;
  api->k264_param_free = k264_param_free;
  api->k264_param_default = k264_param_default;
  api->k264_param_parse = k264_param_parse;
  api->k264_param_config_preset = k264_param_config_preset;
  api->k264_encoder_open = k264_encoder_open;
  api->k264_encoder_encode = k264_encoder_encode;
  api->k264_encoder_close = k264_encoder_close;
  api->k264_encoder_header = k264_encoder_header;
  api->k264_encoder_reconfig = k264_encoder_reconfig;
  // The linker has already resolved these symbols, so unload finds no handle to close.
  api->module = nullptr;
  *out = api;
  return 0;
}

void k264_functions_unload(k264_api* api) {
  if (!api) return;
  if (api->module) dlclose(api->module);
  zv_free(api);
}
