/*
 * Remembers the last parameter-set unit byte for byte and reports whether a new one differs. The
 * start code is part of the comparison, so the same set behind a 3-byte instead of a 4-byte start
 * code counts as changed. The entry's size must already be final.
 */
#include "bitstream/h2645_util_param_set.h"

#include <cstring>

#include "base/zv_alloc.h"

int h2645_param_set_update(const zv_nalu_entry* entry, h2645_param_set_cache* cache) {
  if (!entry || !cache || !entry->start) return 0;
  if (cache->data && cache->size == entry->size) {
    if (std::memcmp(cache->data, entry->start, entry->size) == 0) return 0;
    std::memcpy(cache->data, entry->start, entry->size);
    cache->start_code_length = entry->start_code_length;
    return 1;
  }
  // An empty unit or a failed allocation empties the cache and still reports a change.
  void* grown = entry->size ? zv_realloc(cache->data, entry->size) : nullptr;
  if (!grown) {
    zv_free(cache->data);
    cache->data = nullptr;
    cache->size = 0;
    return 1;
  }
  cache->data = static_cast<uint8_t*>(grown);
  cache->size = entry->size;
  cache->start_code_length = entry->start_code_length;
  std::memcpy(cache->data, entry->start, entry->size);
  return 1;
}

void h2645_param_set_cache_release(h2645_param_set_cache* cache) {
  if (!cache) return;
  zv_free(cache->data);
  std::memset(cache, 0, sizeof(*cache));
}
