// The frame's reader-writer lock ("media-frame-lock"). A frame stays locked from map to
// unmap, and the two may run on different threads (a decoder maps on its thread, the host
// unmaps on its own), which a pthread rwlock does not allow. This lock has no owner: any
// thread may release a side that some thread took.
//
// Contract:
// - Readers share it; a writer excludes readers and other writers.
// - Readers are preferred: a waiting writer does not hold back new readers, so one thread
//   may read-lock a frame it already holds for reading (as a nested map does). A stream of
//   overlapping readers can therefore keep a writer waiting.
// - Releasing a side that is not held is a caller's error (not detected).
// - Every function accepts null and then does nothing (try-locks give -104).
#ifndef ZV_FRAME_LOCK_H
#define ZV_FRAME_LOCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zv_frame_lock zv_frame_lock;

// Null when out of memory. The name is copied.
zv_frame_lock* zv_frame_lock_create(const char* name);
void zv_frame_lock_destroy(zv_frame_lock* l);
const char* zv_frame_lock_name(const zv_frame_lock* l);

void zv_frame_lock_rdlock(zv_frame_lock* l);
void zv_frame_lock_rdunlock(zv_frame_lock* l);
void zv_frame_lock_wrlock(zv_frame_lock* l);
void zv_frame_lock_wrunlock(zv_frame_lock* l);
int zv_frame_lock_tryrdlock(zv_frame_lock* l);  // 0 taken, -101 busy, -104 null
int zv_frame_lock_trywrlock(zv_frame_lock* l);  // 0 taken, -101 busy, -104 null

#ifdef __cplusplus
}
#endif

#endif
