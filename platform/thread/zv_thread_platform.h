// Thread services of the host system that libuv does not offer: names, priority, ids,
// the main-thread lookup and a manual-reset event.
#ifndef ZV_THREAD_PLATFORM_H
#define ZV_THREAD_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The system's limit for a thread name, without the terminator.
#define ZV_PLATFORM_THREAD_NAME_MAX 15

// Copies name cut to at most ZV_PLATFORM_THREAD_NAME_MAX bytes without splitting a
// UTF-8 sequence; out must hold ZV_PLATFORM_THREAD_NAME_MAX + 1 bytes.
void zv_platform_thread_name_cut(const char* name, char* out);
// Names the calling thread; 0, or the system's error number.
int zv_platform_thread_set_name(const char* name);
// Sets the nice value of a thread of this process; 0, or the system's error number.
int zv_platform_thread_set_nice(uint32_t tid, int nice);
// The nice value of a thread of this process; 0 on success.
int zv_platform_thread_get_nice(uint32_t tid, int* nice);
uint32_t zv_platform_thread_id(void);
void zv_platform_thread_yield(void);
// The id of the process's first thread. *err: 0 found, -2 no thread listed, -1 the list
// cannot be read; returns 0 with *err untouched when none of the listed threads is it.
uint32_t zv_platform_main_thread_id(int* err);
// Lets the calling thread's resources go when it ends, without a join.
int zv_platform_thread_detach_self(void);

// Manual-reset event: once set it stays set and every wait returns at once.
typedef struct zv_platform_event zv_platform_event;
zv_platform_event* zv_platform_event_create(void);
void zv_platform_event_set(zv_platform_event* e);
// 0 once set; the system's error number when the wait fails.
int zv_platform_event_wait(zv_platform_event* e);
void zv_platform_event_destroy(zv_platform_event* e);

#ifdef __cplusplus
}
#endif

#endif
