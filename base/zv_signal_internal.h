// The signal record, shared by the slot side (zv_signal.cc) and the pending store
// (zv_signal_pending.cc). Nothing outside these two files includes it.
#ifndef ZV_SIGNAL_INTERNAL_H
#define ZV_SIGNAL_INTERNAL_H

#include <stdint.h>

#include "base/zv_signal.h"

namespace zv_signal_detail {

constexpr uint32_t kModeArray = 1u << 0;
constexpr uint32_t kModePointers = 1u << 1;
constexpr uint32_t kModeList = 1u << 2;
constexpr uint32_t kModeChain = 1u << 3;

// A disconnected slot keeps its node (fn cleared) while an emit runs, so the emit never
// steps through freed memory; the emit unlinks the dead ones when it ends.
struct slot {
  slot* link;
  void* ctx;
  zv_signal_fn fn;
};

struct chained {
  chained* link;
  zv_signal* signal;  // null once unchained during an emit
};

}  // namespace zv_signal_detail

struct zv_signal {
  char* name;
  void* owner;
  void* pending;      // single pointer, zv_slist head, or zv_array* in array mode
  zv_array* handout;  // array mode only
  zv_signal_data_fn pending_retain;
  zv_signal_data_fn pending_release;
  uint32_t pending_mode;
  zv_signal_detail::slot* slots;
  zv_signal_detail::chained* chain;
  zv_lock* lock;
  uint8_t slots_is_list;
  uint8_t chained_is_list;
  uint8_t owns_lock;
  uint8_t blocked;
  uint8_t emitting;
  uint8_t free_requested;
  uint8_t dead_links;  // a disconnect or unchain during the emit left cleared nodes
};

namespace zv_signal_detail {

inline bool is_array_mode(const zv_signal* s) { return (s->pending_mode & kModeArray) != 0; }
// Frees the store's arrays after zv_signal_pending_clear (the signal is going away).
void free_store(zv_signal* s);

}  // namespace zv_signal_detail

#endif
