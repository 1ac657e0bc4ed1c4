#include "media/zv_frame_lock.h"

#include <atomic>

#include "base/zv_alloc.h"
#include "base/zv_errors.h"

// state: -1 while a writer holds the lock, else the number of readers. Waiters sleep on
// the state word itself; unlockers wake them only when someone says it waits, and the
// sequentially consistent pair (waiters++ then state load / state change then waiters
// load) guarantees that either the waiter sees the new state or the unlocker sees it.
struct zv_frame_lock {
  std::atomic<int32_t> state{0};
  std::atomic<int32_t> waiters{0};
  char* name = nullptr;
};

namespace {

constexpr int32_t kWriter = -1;

void wait_while(zv_frame_lock* l, int32_t seen) {
  l->waiters.fetch_add(1);
  if (l->state.load() == seen) l->state.wait(seen);
  l->waiters.fetch_sub(1);
}

void wake(zv_frame_lock* l) {
  if (l->waiters.load() > 0) l->state.notify_all();
}

bool try_read(zv_frame_lock* l) {
  int32_t s = l->state.load(std::memory_order_relaxed);
  while (s >= 0) {
    if (l->state.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed))
      return true;
  }
  return false;
}

bool try_write(zv_frame_lock* l) {
  int32_t expected = 0;
  return l->state.compare_exchange_strong(expected, kWriter, std::memory_order_acquire,
                                          std::memory_order_relaxed);
}

}  // namespace

extern "C" {

zv_frame_lock* zv_frame_lock_create(const char* name) {
  void* mem = zv_malloc(sizeof(zv_frame_lock));
  if (!mem) return nullptr;
  auto* l = new (mem) zv_frame_lock;
  if (name && !(l->name = zv_strdup(name))) {
    l->~zv_frame_lock();
    zv_free(mem);
    return nullptr;
  }
  return l;
}

void zv_frame_lock_destroy(zv_frame_lock* l) {
  if (!l) return;
  zv_free(l->name);
  l->~zv_frame_lock();
  zv_free(l);
}

const char* zv_frame_lock_name(const zv_frame_lock* l) { return l ? l->name : nullptr; }

void zv_frame_lock_rdlock(zv_frame_lock* l) {
  if (!l) return;
  while (!try_read(l)) wait_while(l, kWriter);
}

void zv_frame_lock_rdunlock(zv_frame_lock* l) {
  if (!l) return;
  if (l->state.fetch_sub(1) == 1) wake(l);
}

void zv_frame_lock_wrlock(zv_frame_lock* l) {
  if (!l) return;
  for (;;) {
    if (try_write(l)) return;
    const int32_t seen = l->state.load(std::memory_order_relaxed);
    if (seen != 0) wait_while(l, seen);
  }
}

void zv_frame_lock_wrunlock(zv_frame_lock* l) {
  if (!l) return;
  l->state.store(0);
  wake(l);
}

int zv_frame_lock_tryrdlock(zv_frame_lock* l) {
  if (!l) return ZV_EINVAL;
  return try_read(l) ? ZV_OK : ZV_EBUSY;
}

int zv_frame_lock_trywrlock(zv_frame_lock* l) {
  if (!l) return ZV_EINVAL;
  return try_write(l) ? ZV_OK : ZV_EBUSY;
}

}  // extern "C"
