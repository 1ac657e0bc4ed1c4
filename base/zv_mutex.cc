/*
 * Wraps libuv mutexes, conditions and read-write locks in named heap records, and builds a
 * run-once call from atomics and a platform event. Creation undoes its earlier steps when one
 * fails, so a caller gets a complete object or null. The condition of a zv_mutex works with a flag
 * kept under the same mutex: signal sets it and a successful wait clears it. No thread may hold or
 * wait on an object that is being destroyed.
 */
#include "base/zv_mutex.h"

#include "base/zv_errors.h"

#include <errno.h>
#include <stddef.h>

#include <atomic>

#include "base/zv_alloc.h"
#include "base/zv_log.h"
#include "base/zv_time.h"
#include "platform/thread/zv_thread_platform.h"

struct zv_mutex {
  char* name;
  uv_mutex_t mutex;
  // Has to be tested before cond or signaled is touched, since a record without a condition ends
  // in front of them.
  uint8_t has_cond;
  uv_cond_t cond;  // only with has_cond: a mutex without condition is allocated without
  uint8_t signaled;  // this field and the one above
};

struct zv_lock {
  char* name;
  uv_mutex_t mutex;
};

struct zv_rwlock {
  char* name;
  uv_rwlock_t lock;
};

extern "C" {

zv_mutex* zv_mutex_create_ex(const char* name, int with_cond, int recursive) {
  const size_t size = with_cond ? sizeof(zv_mutex) : offsetof(zv_mutex, cond);
  auto* m = static_cast<zv_mutex*>(zv_mallocz(size));
  if (!m) return nullptr;
  // The name is duplicated, so the caller may release its own string.
  if (name && !(m->name = zv_strdup(name))) {
    zv_free(m);
    return nullptr;
  }
  if ((recursive ? uv_mutex_init_recursive(&m->mutex) : uv_mutex_init(&m->mutex)) != 0) {
    zv_free(m->name);
    zv_free(m);
    return nullptr;
  }
  if (with_cond) {
    if (uv_cond_init(&m->cond) != 0) {
      uv_mutex_destroy(&m->mutex);
      zv_free(m->name);
      zv_free(m);
      return nullptr;
    }
    m->has_cond = 1;
  }
  return m;
}

zv_mutex* zv_mutex_create_with_cond(const char* name) { return zv_mutex_create_ex(name, 1, 0); }
zv_mutex* zv_mutex_create_recursive_with_cond(const char* name) {
  return zv_mutex_create_ex(name, 1, 1);
}
zv_mutex* zv_mutex_create_recursive(const char* name) { return zv_mutex_create_ex(name, 0, 1); }

void zv_mutex_lock(zv_mutex* m) {
  if (m) uv_mutex_lock(&m->mutex);
}

void zv_mutex_unlock(zv_mutex* m) {
  if (m) uv_mutex_unlock(&m->mutex);
}

// The flag changes only under the mutex; otherwise a waiter that has just found it 0 could fall
// asleep after the wake-up and miss it. caller_holds must be right, because locking a plain mutex
// twice from one thread deadlocks.
void zv_mutex_signal(zv_mutex* m, int caller_holds) {
  if (!m || !m->has_cond) return;
  if (!caller_holds) uv_mutex_lock(&m->mutex);
  m->signaled = 1;
  uv_cond_signal(&m->cond);
  if (!caller_holds) uv_mutex_unlock(&m->mutex);
}

// A flag that is already set is consumed without sleeping, even with a timeout of 0. Otherwise the
// wait is repeated until signaled is set or time runs out, as a condition can wake without a
// signal.
int zv_mutex_lock_wait(zv_mutex* m, int32_t timeout_ms, int caller_holds) {
  if (!m) return ZV_EINVAL;
  if (!m->has_cond) return ZV_EUNSUPPORTED;
  if (!caller_holds) uv_mutex_lock(&m->mutex);
  int r = 0;
  if (timeout_ms < 0) {
    while (!m->signaled) uv_cond_wait(&m->cond, &m->mutex);
    m->signaled = 0;
  } else if (m->signaled) {
    m->signaled = 0;
  } else {
    // A wake-up without a signal waits for what is left of the timeout, not all of it.
    const uint64_t deadline = zv_time_us() + static_cast<uint64_t>(timeout_ms) * 1000;
    // A timeout of 50 ms gives 50000000 here. If a wake-up without a signal comes after 20 ms,
    // 30000 us are left and the next round waits 30000000 ns.
    uint64_t left_ns = static_cast<uint64_t>(timeout_ms) * 1000000;
    for (;;) {
      r = uv_cond_timedwait(&m->cond, &m->mutex, left_ns);
      // The mutex is held again here, so the flag is current even after a time-out. In that case
      // the result stays -107 and the next wait returns 0 at once.
      if (m->signaled) {
        // A signal racing the time-out stays set for the next wait.
        if (r == 0) m->signaled = 0;
        break;
      }
      if (r != 0) break;
      const uint64_t now = zv_time_us();
      if (now >= deadline) {
        r = UV_ETIMEDOUT;
        break;
      }
      left_ns = (deadline - now) * 1000;
    }
  }
  if (!caller_holds) uv_mutex_unlock(&m->mutex);
  if (r == 0) return 0;
  if (r == UV_ETIMEDOUT) return ZV_ETIMEDOUT;
  ZV_LOGE("uv_cond_timedwait() failed, errcode(%d)", r);
  return -1;
}

uv_mutex_t* zv_mutex_native(zv_mutex* m) { return m ? &m->mutex : nullptr; }

void zv_mutex_destroy(zv_mutex* m) {
  if (!m) return;
  if (m->has_cond) uv_cond_destroy(&m->cond);
  zv_free(m->name);
  uv_mutex_destroy(&m->mutex);
  zv_free(m);
}

static zv_lock* lock_create(const char* name, bool recursive) {
  auto* l = static_cast<zv_lock*>(zv_mallocz(sizeof(zv_lock)));
  if (!l) return nullptr;
  if (name && !(l->name = zv_strdup(name))) {
    zv_free(l);
    return nullptr;
  }
  if ((recursive ? uv_mutex_init_recursive(&l->mutex) : uv_mutex_init(&l->mutex)) != 0) {
    zv_free(l->name);
    zv_free(l);
    return nullptr;
  }
  return l;
}

zv_lock* zv_lock_create(const char* name) { return lock_create(name, false); }
zv_lock* zv_lock_create_recursive(const char* name) { return lock_create(name, true); }

void zv_lock_lock(zv_lock* l) {
  if (l) uv_mutex_lock(&l->mutex);
}

void zv_lock_unlock(zv_lock* l) {
  if (l) uv_mutex_unlock(&l->mutex);
}

int zv_lock_trylock(zv_lock* l) {
  if (!l) return ZV_EINVAL;
  // Every failure of the attempt is reported as busy.
  return uv_mutex_trylock(&l->mutex) == 0 ? 0 : ZV_EBUSY;
}

void zv_lock_destroy(zv_lock* l) {
  if (!l) return;
  zv_free(l->name);
  uv_mutex_destroy(&l->mutex);
  zv_free(l);
}

zv_rwlock* zv_rwlock_create(const char* name) {
  auto* l = static_cast<zv_rwlock*>(zv_mallocz(sizeof(zv_rwlock)));
  if (!l) return nullptr;
  if (name && !(l->name = zv_strdup(name))) {
    zv_free(l);
    return nullptr;
  }
  if (uv_rwlock_init(&l->lock) != 0) {
    zv_free(l->name);
    zv_free(l);
    return nullptr;
  }
  return l;
}

void zv_rwlock_rdlock(zv_rwlock* l) {
  if (l) uv_rwlock_rdlock(&l->lock);
}
// Read and write holds have separate releases, and the one called must match the hold taken.
void zv_rwlock_rdunlock(zv_rwlock* l) {
  if (l) uv_rwlock_rdunlock(&l->lock);
}
void zv_rwlock_wrlock(zv_rwlock* l) {
  if (l) uv_rwlock_wrlock(&l->lock);
}
void zv_rwlock_wrunlock(zv_rwlock* l) {
  if (l) uv_rwlock_wrunlock(&l->lock);
}

int zv_rwlock_tryrdlock(zv_rwlock* l) {
  if (!l) return ZV_EINVAL;
  return uv_rwlock_tryrdlock(&l->lock) == 0 ? 0 : ZV_EBUSY;
}

int zv_rwlock_trywrlock(zv_rwlock* l) {
  if (!l) return ZV_EINVAL;
  return uv_rwlock_trywrlock(&l->lock) == 0 ? 0 : ZV_EBUSY;
}

void zv_rwlock_destroy(zv_rwlock* l) {
  if (!l) return;
  zv_free(l->name);
  uv_rwlock_destroy(&l->lock);
  zv_free(l);
}

// The caller that places its event in the flag runs fn; the others wait on that event. fn must not
// call zv_once with the same flag: it would wait for an event that is set only after fn returns. A
// null fn just marks the flag done.
int zv_once(zv_once_flag* flag, void (*fn)(void)) {
  if (!flag) return ZV_EINVAL;
  std::atomic_ref<int64_t> done(flag->done);
  // Pairs with the release store at the end: a caller that reads 1 also sees what fn wrote.
  if (done.load(std::memory_order_acquire)) return 0;
  zv_platform_event* own = zv_platform_event_create();
  if (!own) {
    ZV_LOGE("CreateEvent error %x", static_cast<unsigned>(errno));
    return -1;
  }
  std::atomic_ref<void*> slot(flag->event);
  void* installed = nullptr;
  // On failure the exchange puts the event found in the slot into installed.
  if (!slot.compare_exchange_strong(installed, own, std::memory_order_acq_rel)) {
    // Another caller runs fn (or ran it): wait on its event.
    zv_platform_event_destroy(own);
    const int r = zv_platform_event_wait(static_cast<zv_platform_event*>(installed));
    if (r != 0) {
      ZV_LOGE("WaitForSingleObject error %x:%x", static_cast<unsigned>(-1), static_cast<unsigned>(r));
      return -1;
    }
    return 0;
  }
  if (fn) fn();
  // Set before done: a caller arriving between the two still reads 0, finds the slot taken and
  // gets through the wait at once, because the event stays set. It is not destroyed, as such
  // callers may still be using it.
  zv_platform_event_set(own);
  done.store(1, std::memory_order_release);
  return 0;
}

}  // extern "C"
