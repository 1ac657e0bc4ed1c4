// Executor pools: hand out started executors, keep returned ones asleep in a cache for
// reuse, and retire cached ones that stay idle too long (beyond the resident count) from a
// monitor delay task on an executor of its own.
//
// An executor from the pool goes back by zv_task_executor_release: a pool executor then
// returns to the cache, an overflow one ("%s-nexecutor:%d") is freed. The pool lives until
// it is released and every pool executor it handed out has come back.
#ifndef ZV_TASK_POOL_H
#define ZV_TASK_POOL_H

#include <stdint.h>

#include "base/zv_task.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zv_task_executor_pool zv_task_executor_pool;

// resident: executors kept however idle; inactivity: seconds a cached executor beyond the
// resident ones may idle; max: pool executors in existence at most (at least resident).
// Name null gives "tsk-executor-pool:%d". Null on failure.
zv_task_executor_pool* zv_task_executor_pool_create(const char* name, uint32_t resident,
                                                    uint32_t inactivity, uint32_t max);
// -3 null pool, or a monitor is running already; 0 (also when nothing changes); -113 when
// the monitor task cannot be made.
int zv_task_executor_pool_set_params(zv_task_executor_pool* pool, uint32_t resident,
                                     uint32_t inactivity, uint32_t max);
// A started executor with a reference for the caller; null when the pool is closing or
// none can be made (logged).
zv_task_executor* task_executor_pool_get(zv_task_executor_pool* pool);
// Closes the pool to gets and drops the creator's reference.
void zv_task_executor_pool_release(zv_task_executor_pool* pool);
uint32_t zv_task_executor_pool_allocated(zv_task_executor_pool* pool);

#ifdef __cplusplus
}
#endif

#endif
