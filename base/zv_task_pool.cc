/*
 * Hands out running executors and takes them back for reuse. A get tries the cache, then makes a
 * pool executor while fewer than max exist, and past that an overflow executor that the pool does
 * not track. When the last reference to a pool executor goes, recycle caches it and, once more
 * exist than the resident count, sets up the monitor, whose keepalive retires the long idle ones.
 * Each pool executor handed out holds a pool reference, so pool_free runs after the creator and
 * all of them have let go.
 */
#include "base/zv_task_pool.h"

#include <stdio.h>

#include <new>

#include "base/zv_alloc.h"
#include "base/zv_log.h"
#include "base/zv_task_internal.h"

// The executor pool and its monitor.

namespace {

std::atomic<int> g_pool_counter{0};

constexpr uint32_t kMinKeepaliveMs = 1000;

// Standard layout, so the executor at its start converts to the record and back.
struct pool_executor {
  // Must stay first: as_pool_executor casts the executor's address straight to the record.
  zv_task_executor base;
  zv_list cache_link;  // guarded by the pool's lock
};

}  // namespace

struct zv_task_executor_pool {
  zv_list cache;  // idle pool executors, most recently returned first
  uint32_t cached;
  // Cached and handed-out ones together; overflow executors and the monitor's own do not count.
  uint32_t allocated;  // pool executors in existence
  uint32_t resident;
  uint32_t max;
  uint32_t inactivity;  // seconds
  uint32_t counter;     // numbers the executors' names
  char* name;
  zv_lock* lock;        // "pool", recursive: guards everything but refs
  // One for the creator and one for each pool executor handed out.
  std::atomic<uint32_t> refs;
  zv_task* monitor_task;
  uint32_t keepalive_ms;
  zv_task_executor* monitor;
  uint8_t closing;
};

namespace {

using pool_t = zv_task_executor_pool;

void keepalive(void* ctx, void* data);
const zv_task_callback kKeepalive = {keepalive, nullptr, nullptr};

pool_executor* as_pool_executor(zv_task_executor* ex) { return reinterpret_cast<pool_executor*>(ex); }
zv_task_executor* of(pool_executor* ex) { return &ex->base; }

uint32_t now_ms() { return static_cast<uint32_t>(zv_time_ms()); }

void pool_free(pool_t* p);

void pool_unref(pool_t* p) {
  if (p->refs.fetch_sub(1) == 1) pool_free(p);
}

// Caller holds the pool's lock.
int apply_params(pool_t* p, uint32_t resident, uint32_t inactivity, uint32_t max) {
  p->resident = resident;
  p->max = max > resident ? max : resident;
  p->inactivity = inactivity;
  // In 64 bits: a limit above about 4.29 million seconds would wrap in 32.
  const uint64_t half = static_cast<uint64_t>(inactivity) * 1000 / 2;
  // Half the limit, held between 1000 ms and INT32_MAX: 10 s gives 5000, 1 s gives 500 and so
  // 1000, and 5000000 s gives 2500000000 and so 2147483647.
  p->keepalive_ms = half < kMinKeepaliveMs ? kMinKeepaliveMs
                                           : static_cast<uint32_t>(half > INT32_MAX ? INT32_MAX : half);
  // Without a resident count keepalive retires nothing, and with resident equal to max no executor
  // beyond it gets made, so neither case needs a monitor. A task made by an earlier call is kept.
  if (resident == 0 || resident >= p->max || p->monitor_task) return ZV_OK;
  char name[300];
  snprintf(name, sizeof name, "%s:monitor", p->name);
  p->monitor_task = zv_delay_task_create(name, p);
  return p->monitor_task ? ZV_OK : ZV_ENOMEM;
}

void start_monitor(pool_t* p) {
  int r = zv_task_executor_start_internal(p->monitor);
  if (r != 0) ZV_LOGE("'%s' monitor executor start failed %d", p->name, r);
  r = zv_task_attach(p->monitor_task, p->monitor);
  if (r != 0) ZV_LOGE("'%s' monitor task attach failed %d", p->name, r);
  ZV_LOGV("'%s' monitor task attach to exexutor '%s'", p->name, p->monitor->name);
  r = delay_task_post(p->monitor_task, nullptr, &kKeepalive, p->keepalive_ms, 0);
  if (r != 0) ZV_LOGE("'%s' task post failed %d", p->name, r);
}

// Stops (joining the worker) and frees executors taken off the cache.
uint32_t free_list(zv_list* list) {
  uint32_t n = 0;
  while (zv_list* link = zv_list_pop_front(list)) {
    pool_executor* ex = ZV_LIST_ENTRY(link, pool_executor, cache_link);
    ex->base.pool = nullptr;
    zv_task_executor_stop_internal(of(ex));
    task_executor_free_internal(of(ex));
    n++;
  }
  return n;
}

void keepalive(void* ctx, void*) {
  auto* p = static_cast<pool_t*>(ctx);
  ZV_LOGV("'%s' time to keep alive", p->name);
  // Executors to retire are collected under the lock and freed after it, because free_list joins
  // their workers and every get and return would wait meanwhile.
  zv_list removed;
  zv_list_init(&removed);
  zv_lock_lock(p->lock);
  if (p->resident) {
    if (p->allocated > p->resident) {
      const uint32_t now = now_ms();
      const uint64_t limit_ms = static_cast<uint64_t>(p->inactivity) * 1000;
      zv_list* link = p->cache.next;
      // Stops at the resident count: with 5 allocated and 3 resident, at most 2 go, however long
      // the rest were idle.
      while (link != &p->cache && p->allocated > p->resident) {
        zv_list* next = link->next;
        pool_executor* ex = ZV_LIST_ENTRY(link, pool_executor, cache_link);
        // Unsigned subtraction carries over a wrap of the 32-bit clock: returned at 4294967000 and
        // now 704 gives 1000 ms.
        const uint32_t idle = now - ex->base.recycled_at;
        if (idle >= limit_ms) {
          zv_list_remove(link);
          zv_list_insert_tail(&removed, link);
          ZV_LOGV("'%s' remove exexutor '%s' inactive %ums", p->name, ex->base.name, idle);
          p->allocated--;
          p->cached--;
        }
        link = next;
      }
    } else {
      ZV_LOGV("'%s' do not keepalive resident executors while allocated %u <= resident %u", p->name,
              p->allocated, p->resident);
    }
  }
  zv_lock_unlock(p->lock);
  const uint32_t n = free_list(&removed);
  if (n) ZV_LOGI("'%s' free %u executors", p->name, n);
  const int r = delay_task_post(p->monitor_task, nullptr, &kKeepalive, p->keepalive_ms, 0);
  if (r == 0) ZV_LOGV("'%s' monitor task repost", p->name);
  else ZV_LOGD("'%s' monitor task post failed %d", p->name, r);
}

// The release hook of pool executors: runs when the last reference goes.
void recycle(zv_task_executor* base) {
  pool_executor* ex = as_pool_executor(base);
  auto* p = static_cast<pool_t*>(base->pool);
  // Null once free_list or a failed start has cut the executor off from its pool.
  if (!p) {
    task_executor_free_internal(base);
    return;
  }
  bool start = false;
  zv_lock_lock(p->lock);
  p->cached++;
  zv_list_insert_head(&p->cache, &ex->cache_link);
  base->recycled_at = now_ms();
  // With resident 2, a return that finds 3 allocated gets past this test. The monitor's executor
  // is stored under the lock, so two returns at once cannot both make one; starting it waits until
  // the lock is free.
  if (!p->closing && p->resident && p->allocated > p->resident && !p->monitor && p->monitor_task) {
    char name[300];
    snprintf(name, sizeof name, "%s-monitor", p->name);
    p->monitor = zv_task_executor_create(name);
    start = p->monitor != nullptr;
  }
  zv_lock_unlock(p->lock);
  if (start) start_monitor(p);
  // The executor's pool reference goes last: the pool must outlive the monitor's start.
  pool_unref(p);
}

// Runs when the last reference goes, so no pool executor is handed out any more and those that
// exist are in the cache.
void pool_free(pool_t* p) {
  ZV_LOGD("'%s' task executor pool free", p->name);
  // The monitor first, while the lock still exists: detaching waits for a running keepalive.
  if (p->monitor_task) zv_task_detach(p->monitor_task);
  if (p->monitor) {
    zv_task_executor_stop_internal(p->monitor);
    zv_task_executor_release(p->monitor);
  }
  zv_task_release(p->monitor_task);
  zv_lock_lock(p->lock);
  zv_list cached;
  zv_list_init(&cached);
  zv_list_splice_tail(&cached, &p->cache);
  p->allocated -= p->cached;
  p->cached = 0;
  zv_lock_unlock(p->lock);
  const uint32_t n = free_list(&cached);
  ZV_LOGI("'%s' free %u executors", p->name, n);
  zv_lock_destroy(p->lock);
  zv_free(p->name);
  p->~zv_task_executor_pool();
  zv_free(p);
}

// Caller holds the pool's lock (the counter).
zv_task_executor* make_executor(pool_t* p, bool pooled) {
  char name[300];
  snprintf(name, sizeof name, pooled ? "%s-executor:%d" : "%s-nexecutor:%d", p->name,
           static_cast<int>(p->counter++));
  // A pool executor needs the larger record for cache_link. An overflow one gets neither the pool
  // pointer nor the recycle hook, so it holds no reference to the pool and may outlive it.
  zv_task_executor* ex =
      pooled ? zv_task_executor_create_sized(name, sizeof(pool_executor)) : zv_task_executor_create(name);
  if (!ex) return nullptr;
  if (pooled) {
    zv_list_init(&as_pool_executor(ex)->cache_link);
    ex->pool_managed = 1;
    ex->release_hook = recycle;
    ex->pool = p;
  }
  return ex;
}

}  // namespace

extern "C" {

zv_task_executor_pool* zv_task_executor_pool_create(const char* name, uint32_t resident,
                                                    uint32_t inactivity, uint32_t max) {
  void* mem = zv_mallocz(sizeof(pool_t));
  if (!mem) return nullptr;
  auto* p = new (mem) pool_t();
  zv_list_init(&p->cache);
  p->refs.store(1);
  if (name) {
    p->name = zv_strdup(name);
  } else {
    char buf[48];
    snprintf(buf, sizeof buf, "tsk-executor-pool:%d", g_pool_counter.fetch_add(1));
    p->name = zv_strdup(buf);
  }
  p->lock = zv_lock_create_recursive("pool");
  // apply_params comes last because it builds the monitor task's name from p->name. The cleanup
  // below serves whichever step failed.
  if (!p->name || !p->lock || apply_params(p, resident, inactivity, max) != ZV_OK) {
    zv_task_release(p->monitor_task);
    zv_lock_destroy(p->lock);
    zv_free(p->name);
    p->~pool_t();
    zv_free(p);
    return nullptr;
  }
  return p;
}

int zv_task_executor_pool_set_params(zv_task_executor_pool* pool, uint32_t resident,
                                     uint32_t inactivity, uint32_t max) {
  if (!pool) return ZV_EDATA;
  zv_lock_guard g(pool->lock);
  // Checked before the monitor, so repeating the current values succeeds even while one exists.
  if (pool->resident == resident && pool->inactivity == inactivity && pool->max == max) return ZV_OK;
  if (pool->monitor) return ZV_EDATA;
  return apply_params(pool, resident, inactivity, max);
}

zv_task_executor* task_executor_pool_get(zv_task_executor_pool* pool) {
  if (!pool) return nullptr;
  zv_lock_lock(pool->lock);
  if (pool->closing) {
    zv_lock_unlock(pool->lock);
    return nullptr;
  }
  if (zv_list* link = zv_list_pop_front(&pool->cache)) {
    pool->cached--;
    zv_lock_unlock(pool->lock);
    pool_executor* ex = ZV_LIST_ENTRY(link, pool_executor, cache_link);
    zv_task_executor_ref(of(ex));
    zv_task_executor_set_closed(of(ex), false);
    ZV_LOGV("'%s' get task executor '%s' from cache", pool->name, ex->base.name);
    // Paired with the pool_unref in recycle when the executor comes back.
    pool->refs.fetch_add(1);
    return of(ex);
  }
  if (pool->allocated < pool->max) {
    zv_task_executor* ex = make_executor(pool, true);
    if (!ex) {
      zv_lock_unlock(pool->lock);
      ZV_LOGE("'%s' alloc executor failed", pool->name);
      return nullptr;
    }
    ZV_LOGV("'%s' allocated %u < max %u alloc task executor '%s'", pool->name, pool->allocated,
            pool->max, ex->name);
    const int r = zv_task_executor_start_internal(ex);
    if (r != 0) {
      // Neither allocated nor refs has been raised yet, so the executor is unlinked and freed
      // directly instead of going through recycle, which would drop a pool reference that was not
      // taken.
      ex->pool = nullptr;
      task_executor_free_internal(ex);
      zv_lock_unlock(pool->lock);
      ZV_LOGE("'%s' executor start failed %d", pool->name, r);
      return nullptr;
    }
    pool->allocated++;
    pool->refs.fetch_add(1);
    zv_lock_unlock(pool->lock);
    return ex;
  }
  // Reached with the cache empty and max pool executors in existence: with max 4, the fifth
  // executor out at once is an overflow one and leaves allocated at 4.
  zv_task_executor* ex = make_executor(pool, false);
  zv_lock_unlock(pool->lock);
  if (!ex) {
    ZV_LOGE("'%s' alloc executor failed", pool->name);
    return nullptr;
  }
  ZV_LOGV("'%s' alloc non recyclable task executor '%s'", pool->name, ex->name);
  const int r = zv_task_executor_start(ex);
  if (r != 0) {
    zv_task_executor_release(ex);
    ZV_LOGE("'%s' executor start failed %d", pool->name, r);
    return nullptr;
  }
  return ex;
}

void zv_task_executor_pool_release(zv_task_executor_pool* pool) {
  if (!pool) return;
  {
    zv_lock_guard g(pool->lock);
    pool->closing = 1;
  }
  // Outside the guard's scope, since dropping the last reference frees the pool together with its
  // lock.
  pool_unref(pool);
}

uint32_t zv_task_executor_pool_allocated(zv_task_executor_pool* pool) {
  if (!pool) return 0;
  zv_lock_guard g(pool->lock);
  return pool->allocated;
}

}  // extern "C"
