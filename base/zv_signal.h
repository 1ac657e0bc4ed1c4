// Named notification point: slots (fn, ctx) are called in connection order by an emit,
// chained signals are emitted after them, and an optional store keeps pending data that
// producers push and a consumer pops.
//
// Codes: -3 null signal or fn, -1 bad chain arguments or an emit from inside the same
// signal's emit, -113 no memory.
//
// Threads and locks: a signal made by zv_signal_create has no lock and belongs to one
// thread at a time. A locked signal takes its lock around every operation except the
// pending-store functions, and holds it while slots and chained signals run. The lock it
// makes itself is recursive, so a slot may disconnect, free or emit its own signal; a lock
// given by the caller must be recursive for that too.
//
// Ownership: a slot's ctx and a chained signal are borrowed. Pending items are handed to
// pending_release when the store drops them; without a release function nothing is freed
// (the items belong to whoever pushed them). Copied-element arrays keep plain bytes:
// neither retain nor release is called for them.
#ifndef ZV_SIGNAL_H
#define ZV_SIGNAL_H

#include <stdbool.h>
#include <stdint.h>

#include "base/zv_array.h"
#include "base/zv_mutex.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zv_signal zv_signal;

// A slot result of 0 or ZV_SIGNAL_PASS lets the emit go on; any other value ends it and
// is the emit's result.
#define ZV_SIGNAL_PASS (-2)
// Past this many items the array store drops its oldest ZV_SIGNAL_PENDING_DROP.
#define ZV_SIGNAL_PENDING_MAX 81920u
#define ZV_SIGNAL_PENDING_DROP 30720u

typedef int32_t (*zv_signal_fn)(void* ctx, void* arg);
typedef void (*zv_signal_data_fn)(void* data);

zv_signal* zv_signal_create(const char* name, void* owner);
// lock null: the signal makes and owns a recursive lock of its own name.
zv_signal* zv_signal_create_locked(const char* name, void* owner, zv_lock* lock);
void zv_signal_set_lock(zv_signal* s, zv_lock* lock);
void zv_signal_free(zv_signal* s);
const char* zv_signal_name(const zv_signal* s);

// 0 also when the slot exists already.
int zv_signal_connect(zv_signal* s, zv_signal_fn fn, void* ctx);
int zv_signal_disconnect(zv_signal* s, zv_signal_fn fn, void* ctx);
int zv_signal_disconnect_all(zv_signal* s);
int zv_signal_chain(zv_signal* s, zv_signal* other);
int zv_signal_unchain(zv_signal* s, zv_signal* other);
int zv_signal_unchain_all(zv_signal* s);
void zv_signal_clear(zv_signal* s);
// Exchanges slots and chained signals; neither signal may be emitting.
int zv_signal_swap(zv_signal* a, zv_signal* b);
void zv_signal_set_blocked(zv_signal* s, bool blocked);
bool zv_signal_is_idle(zv_signal* s);
int32_t zv_signal_emit(zv_signal* s, void* arg);

// ---- pending store (no locking: the producer and consumer serialise) ----
int zv_signal_set_pending_array(zv_signal* s, zv_signal_data_fn retain, zv_signal_data_fn release,
                                uint32_t elem_size);
int zv_signal_set_pending_pointers(zv_signal* s, zv_signal_data_fn retain,
                                   zv_signal_data_fn release);
int zv_signal_set_pending_list(zv_signal* s, zv_signal_data_fn retain, zv_signal_data_fn release);
// Chain mode: the data pushed is a zv_slist chain whose nodes the store takes as they are.
int zv_signal_set_pending_chain(zv_signal* s, zv_signal_data_fn retain, zv_signal_data_fn release);
int zv_signal_set_pending_mode(zv_signal* s, zv_signal_data_fn retain, zv_signal_data_fn release,
                               bool list, bool chain);
// True when the store was empty before (the caller then schedules the consumer).
bool zv_signal_pending_push(zv_signal* s, void* data);
// One item: list mode its data, chain mode the zv_slist node itself (now the caller's),
// single-pointer mode the pointer, pointer arrays the pointer, copied-element arrays a
// zv_malloc'd copy of the element that the caller frees with zv_free. Null when empty.
void* zv_signal_pending_pop(zv_signal* s);
// Everything: list and chain modes the zv_slist (the caller frees the nodes), single-pointer
// mode the pointer; array mode the handout zv_array holding the items (the consumer empties
// it), or null when nothing is pending or when taking them would pass the limit (the
// pending items are then dropped and the handout kept).
void* zv_signal_pending_pop_all(zv_signal* s);
void zv_signal_pending_clear(zv_signal* s);

#ifdef __cplusplus
}
#endif

#endif
