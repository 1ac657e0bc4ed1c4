#include "media/zv_frame_lock.h"

#include <atomic>
#include <new>

#include "base/zv_alloc.h"
#include "base/zv_errors.h"

// Waiters sleep on the word itself; releases wake them only when someone says it waits,
// and the sequentially consistent pair (waiters++ then word load / word change then
// waiters load) guarantees that either the waiter sees the new state or the releaser sees
// the waiter. Changes of the caller's bits wake nobody; a waiter woken for nothing looks
// again and sleeps on.
struct zv_frame_lock {
  int64_t own = 0;  // the state of a lock made without a caller word
  int64_t* word = nullptr;
  std::atomic<int32_t> waiters{0};
  char* name = nullptr;
};

namespace {

constexpr int64_t kWriter = 0x8000;
constexpr int64_t kReaders = 0x7FFF;

std::atomic_ref<int64_t> state(zv_frame_lock* l) { return std::atomic_ref<int64_t>(*l->word); }

bool can_take(int64_t w, bool write) {
  if (write) return (w & ZV_FRAME_LOCK_STATE_MASK) == 0;
  return !(w & kWriter) && (w & kReaders) != kReaders;
}

bool try_take(zv_frame_lock* l, bool write, int64_t add) {
  auto s = state(l);
  int64_t w = s.load(std::memory_order_relaxed);
  while (can_take(w, write)) {
    if (s.compare_exchange_weak(w, w + (write ? kWriter : 1) + add, std::memory_order_acquire,
                                std::memory_order_relaxed))
      return true;
  }
  return false;
}

zv_frame_lock* make(const char* name, int64_t* word) {
  void* mem = zv_malloc(sizeof(zv_frame_lock));
  if (!mem) return nullptr;
  auto* l = new (mem) zv_frame_lock;
  l->word = word ? word : &l->own;
  if (name && !(l->name = zv_strdup(name))) {
    l->~zv_frame_lock();
    zv_free(mem);
    return nullptr;
  }
  return l;
}

}  // namespace

extern "C" {

zv_frame_lock* zv_frame_lock_create(const char* name) { return make(name, nullptr); }

zv_frame_lock* zv_frame_lock_create_in(const char* name, int64_t* word) {
  return word ? make(name, word) : nullptr;
}

void zv_frame_lock_destroy(zv_frame_lock* l) {
  if (!l) return;
  zv_free(l->name);
  l->~zv_frame_lock();
  zv_free(l);
}

const char* zv_frame_lock_name(const zv_frame_lock* l) { return l ? l->name : nullptr; }

void zv_frame_lock_acquire(zv_frame_lock* l, int write, int64_t add) {
  if (!l) return;
  while (!try_take(l, write, add)) {
    l->waiters.fetch_add(1);
    const int64_t seen = state(l).load();
    if (!can_take(seen, write)) state(l).wait(seen);
    l->waiters.fetch_sub(1);
  }
}

int64_t zv_frame_lock_release(zv_frame_lock* l, int write, int64_t sub) {
  if (!l) return 0;
  const int64_t before = state(l).fetch_sub((write ? kWriter : 1) + sub);
  if (l->waiters.load() > 0) state(l).notify_all();
  return before;
}

void zv_frame_lock_rdlock(zv_frame_lock* l) { zv_frame_lock_acquire(l, 0, 0); }
void zv_frame_lock_rdunlock(zv_frame_lock* l) { zv_frame_lock_release(l, 0, 0); }
void zv_frame_lock_wrlock(zv_frame_lock* l) { zv_frame_lock_acquire(l, 1, 0); }
void zv_frame_lock_wrunlock(zv_frame_lock* l) { zv_frame_lock_release(l, 1, 0); }

int zv_frame_lock_tryrdlock(zv_frame_lock* l) {
  if (!l) return ZV_EINVAL;
  return try_take(l, false, 0) ? ZV_OK : ZV_EBUSY;
}

int zv_frame_lock_trywrlock(zv_frame_lock* l) {
  if (!l) return ZV_EINVAL;
  return try_take(l, true, 0) ? ZV_OK : ZV_EBUSY;
}

}  // extern "C"
