// Change test over the last parameter-set unit of a kind.
#ifndef H2645_UTIL_PARAM_SET_H
#define H2645_UTIL_PARAM_SET_H

#include <stdint.h>

#include "bitstream/h2645_util_nalu.h"

#ifdef __cplusplus
extern "C" {
#endif

// Cached copy of a parameter-set unit (start code included).
typedef struct h2645_param_set_cache {
  uint8_t* data;
  uint64_t size;
  uint64_t start_code_length;
} h2645_param_set_cache;
// True when the unit differs from the cache (which then takes a copy).
int h2645_param_set_update(const zv_nalu_entry* entry, h2645_param_set_cache* cache);
void h2645_param_set_cache_release(h2645_param_set_cache* cache);

#ifdef __cplusplus
}
#endif

#endif
