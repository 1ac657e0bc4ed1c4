// Named synchronisation objects: zv_mutex (plain or recursive, optionally with a
// condition that makes it an auto-reset event with memory), zv_lock, zv_rwlock and a
// run-once flag. Every function accepts a null handle and then does nothing.
#ifndef ZV_MUTEX_H
#define ZV_MUTEX_H

#include <stdint.h>
#include <uv.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zv_mutex zv_mutex;
typedef struct zv_lock zv_lock;
typedef struct zv_rwlock zv_rwlock;

// Null when the record, the condition or the mutex cannot be made.
zv_mutex* zv_mutex_create_ex(const char* name, int with_cond, int recursive);
zv_mutex* zv_mutex_create_with_cond(const char* name);            // (name, 1, 0)
zv_mutex* zv_mutex_create_recursive_with_cond(const char* name);  // (name, 1, 1)
zv_mutex* zv_mutex_create_recursive(const char* name);            // (name, 0, 1)
void zv_mutex_lock(zv_mutex* m);
void zv_mutex_unlock(zv_mutex* m);
// Sets the event and wakes one waiter; a signal nobody waits for is kept for the next
// wait, and several signals before a wait count as one. caller_holds: the caller holds m.
void zv_mutex_signal(zv_mutex* m, int caller_holds);
// Waits for the event and consumes it. timeout_ms < 0 waits without limit. Returns 0
// signalled, -107 timed out, -114 no condition (nothing done), -1 another wait failure.
// With caller_holds the mutex is held on return in every outcome; a recursive mutex
// must then be held exactly once.
int zv_mutex_lock_wait(zv_mutex* m, int32_t timeout_ms, int caller_holds);
uv_mutex_t* zv_mutex_native(zv_mutex* m);
void zv_mutex_destroy(zv_mutex* m);

zv_lock* zv_lock_create(const char* name);
zv_lock* zv_lock_create_recursive(const char* name);
void zv_lock_lock(zv_lock* l);
void zv_lock_unlock(zv_lock* l);
int zv_lock_trylock(zv_lock* l);  // 0 taken, -101 busy, -104 null
void zv_lock_destroy(zv_lock* l);

zv_rwlock* zv_rwlock_create(const char* name);
void zv_rwlock_rdlock(zv_rwlock* l);
void zv_rwlock_rdunlock(zv_rwlock* l);
void zv_rwlock_wrlock(zv_rwlock* l);
void zv_rwlock_wrunlock(zv_rwlock* l);
int zv_rwlock_tryrdlock(zv_rwlock* l);  // 0 taken, -101 busy, -104 null
int zv_rwlock_trywrlock(zv_rwlock* l);  // 0 taken, -101 busy, -104 null
void zv_rwlock_destroy(zv_rwlock* l);

// A zeroed static record: static zv_once_flag f; (or ZV_ONCE_INIT).
typedef struct zv_once_flag {
  int64_t done;  // 1 once the function has run
  void* event;   // manual-reset event installed by the first caller, kept for the process
} zv_once_flag;
#define ZV_ONCE_INIT {0, 0}

// 0 after fn has run (in this call or an earlier one; concurrent callers wait for it),
// -1 when the slow path fails (logged).
int zv_once(zv_once_flag* flag, void (*fn)(void));

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
// Scope guards for the locks above (C++ callers only).
struct zv_mutex_guard {
  explicit zv_mutex_guard(zv_mutex* m) : m_(m) { zv_mutex_lock(m_); }
  ~zv_mutex_guard() { zv_mutex_unlock(m_); }
  zv_mutex_guard(const zv_mutex_guard&) = delete;
  zv_mutex_guard& operator=(const zv_mutex_guard&) = delete;
  zv_mutex* m_;
};
struct zv_lock_guard {
  explicit zv_lock_guard(zv_lock* l) : l_(l) { zv_lock_lock(l_); }
  ~zv_lock_guard() { zv_lock_unlock(l_); }
  zv_lock_guard(const zv_lock_guard&) = delete;
  zv_lock_guard& operator=(const zv_lock_guard&) = delete;
  zv_lock* l_;
};
#endif

#endif
