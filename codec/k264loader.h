// The table of the imported H.264 encoder library's entry points. The library is linked
// at load time, so the module handle stays null.
#ifndef CARVO_CODEC_K264LOADER_H
#define CARVO_CODEC_K264LOADER_H

#include "k264/k264.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct k264_api {
  int (*k264_version)(void);
  k264_param* (*k264_param_alloc)(void);
  void (*k264_param_free)(k264_param*);
  void (*k264_param_default)(k264_param*);
  int (*k264_param_parse)(k264_param*, const char*, const char*);
  int (*k264_param_config_preset)(k264_param*);
  k264_encoder* (*k264_encoder_open)(k264_param*);
  int (*k264_encoder_encode)(k264_encoder*, const k264_picture_in*, k264_picture_out*);
  void (*k264_encoder_close)(k264_encoder*);
  int (*k264_encoder_header)(k264_encoder*, k264_nal**, int*);
  int (*k264_encoder_reconfig)(k264_encoder*, const k264_param*);
  void* module;
} k264_api;

// Allocates and fills a table: 0, ZV_EINVAL for a null out pointer, ZV_ENOMEM.
int k264_functions_load(k264_api** out);
// Frees a table (and its module, were one set); null is ignored.
void k264_functions_unload(k264_api* api);

#ifdef __cplusplus
}
#endif

#endif
