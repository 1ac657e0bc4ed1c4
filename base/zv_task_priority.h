// Priority tasks: three queues of work items on one task; a run always serves the lowest
// non-empty level first (level 0 is the most urgent). Posted items run on the executor
// thread the task is attached to, like plain items (base/zv_task.h).
#ifndef ZV_TASK_PRIORITY_H
#define ZV_TASK_PRIORITY_H

#include <stdint.h>

#include "base/zv_list.h"
#include "base/zv_task.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZV_PRIORITY_LEVELS 3

// A detached priority task, batch off, no per-run maximum; name null gives "tsk:%d".
zv_task* zv_priority_task_create(const char* name, void* ctx);
// Queue an item at the tail (post) or the head (post_front) of a level. 0; -104 null task
// or callback (or not a priority task); -3 level >= 3 (nothing made, retain not called);
// -113 no memory; -1 not attached, muted or cancelled: the item is dropped with release
// called, so the data's reference passes to the task in every outcome but -104 and -3.
int zv_priority_task_post(zv_task* task, uint32_t level, void* data, const zv_task_callback* callback);
int zv_priority_task_post_front(zv_task* task, uint32_t level, void* data,
                                const zv_task_callback* callback);
// Drops one level's items with release; -3 null task or level >= 3, else 0.
int zv_priority_task_clear(zv_task* task, uint32_t level, int caller_holds_lock);
// Batch on: a step takes a whole level's queue; off: one item per step.
void zv_priority_task_set_batch(zv_task* task, int on);
// At most n steps per run (0: a run drains every level, also what arrives meanwhile).
void zv_priority_task_set_max_per_run(zv_task* task, uint16_t n);
uint32_t zv_priority_task_pending_count(zv_task* task, uint32_t level, int caller_holds_lock);
// The level's queue, for callers holding the task's lock; null for a bad task or level.
zv_queue* zv_priority_task_queue(zv_task* task, uint32_t level);

#ifdef __cplusplus
}
#endif

#endif
