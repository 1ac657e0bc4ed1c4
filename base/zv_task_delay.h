// Delay tasks: work items kept in a heap by due time; a run executes every item that is
// due and tells the executor how long to sleep until the next one. A post may wait until
// its item has run or was dropped.
#ifndef ZV_TASK_DELAY_H
#define ZV_TASK_DELAY_H

#include <stdint.h>

#include "base/zv_mutex.h"
#include "base/zv_task.h"

#ifdef __cplusplus
extern "C" {
#endif

// One delayed item; the heap keeps heap_index (first, as the heap requires).
typedef struct zv_delay_node {
  uint32_t heap_index;
  uint64_t due_us;      // monotonic microseconds (zv_time_us)
  void* data;
  zv_mutex* event;      // "delay-node": only for a waited post
  void (*run)(void* ctx, void* data);
  void (*retain)(void* data);
  void (*release)(void* data);
  uint32_t refs;        // atomic; 1 at creation
  int32_t result;       // 0 once run, -1 when dropped unrun
  uint8_t waiter;       // a poster waits on event until this is cleared
} zv_delay_node;

// A detached delay task with an empty heap; name null gives "tsk:%d".
zv_task* zv_delay_task_create(const char* name, void* ctx);
// Queues an item due delay_ms from now. 0 (with wait: once the item has run or was
// dropped); -104 null task (or not a delay task) or no run fn; -113 no memory, or the
// heap cannot grow (logged); -1 not attached, muted or cancelled (logged at level 5);
// -120 a waited post from the task's own executor thread, which would never return. In
// every refusal after the item was made, it is dropped with release called.
int delay_task_post(zv_task* task, void* data, const zv_task_callback* callback, uint32_t delay_ms,
                    int wait);

// Due now + delay_ms; retain called when data is set; with_event makes the completion event. Null without
// memory.
zv_delay_node* zv_delay_node_create(void* data, const zv_task_callback* callback, uint32_t delay_ms,
                                    int with_event);
// Drops a reference; the last destroys the event, calls release(data) when data is set,
// and frees the node.
void zv_delay_node_release(zv_delay_node* node);
// True when a falls due after b (the heap's order: the earliest due is the root).
int zv_delay_node_is_later(const void* a, const void* b);

#ifdef __cplusplus
}
#endif

#endif
