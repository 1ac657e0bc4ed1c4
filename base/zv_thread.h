// Named threads with optional start, stop and exit callbacks and a cooperative stop flag
// that the run function polls. Every thread the library starts is one of these.
#ifndef ZV_THREAD_H
#define ZV_THREAD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zv_thread zv_thread;

// The run function's result becomes the thread's exit code.
typedef int32_t (*zv_thread_run_fn)(zv_thread* thread, void* user);

// Six slots; the thread calls on_start before run, on_stop after it and on_exit last.
typedef struct zv_thread_callbacks {
  void (*reserved0)(void);
  void (*reserved1)(void);
  void (*on_start)(zv_thread* thread, void* user);
  void (*on_stop)(zv_thread* thread);
  int32_t (*on_exit)(zv_thread* thread, void* user);
  void (*reserved5)(void);
} zv_thread_callbacks;

// A new stopped thread object (name copied); null when allocation fails.
zv_thread* zv_thread_create(const char* name, void* user);
// -1 when already started or the thread cannot be made ("failed to start thread:%s").
int zv_thread_start(zv_thread* thread, zv_thread_run_fn run);
void zv_thread_request_stop(zv_thread* thread);
int zv_thread_stop_requested(zv_thread* thread);
// Sets the stop flag and joins: 0; -1 when not started, or when called from the thread
// itself ("do not wait for itself"; it stays started).
int zv_thread_stop(zv_thread* thread);
// Frees the object; a started thread is stopped (joined) first. Called on the thread
// itself, the object goes when the thread ends and the thread is not joined.
void zv_thread_free(zv_thread* thread);
int zv_thread_set_stack_size(zv_thread* thread, uint64_t size);  // -1 for null, else 0
void zv_thread_set_callbacks(zv_thread* thread, const zv_thread_callbacks* callbacks);
// The thread's own block, to fill in place before start.
zv_thread_callbacks* zv_thread_get_callbacks(zv_thread* thread);
const char* zv_thread_name(zv_thread* thread);
void* zv_thread_user_data(zv_thread* thread);
int32_t zv_thread_exit_code(zv_thread* thread);
// Priorities of -15..15 as the host system's levels: -14..-3 become -2, 3..14 become 2,
// others pass as they are. 0, or -1 when the thread is not running or the system refuses.
int zv_thread_set_priority(zv_thread* thread, int priority);
int zv_thread_priority_max(void);  // 15
uint32_t zv_thread_current_id(void);
// The id of the process's main thread. err (may be null): 0 found, -2 no thread listed,
// -1 the thread list cannot be read; 0 (err untouched) when none of them is the main one.
uint32_t zv_get_main_thread_id(int* err);

#ifdef __cplusplus
}
#endif

#endif
