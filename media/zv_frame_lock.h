// The frame's reader-writer lock ("media-frame-lock"). A frame stays locked from map to
// unmap, and the two may run on different threads (a decoder maps on its thread, the host
// unmaps on its own), which a pthread rwlock does not allow. This lock has no owner: any
// thread may release a side that some thread took.
//
// Contract:
// - Readers share it; a writer excludes readers and other writers. At most 32767 readers
//   hold it at once; a further reader waits.
// - Readers are preferred: a waiting writer does not hold back new readers, so one thread
//   may read-lock a frame it already holds for reading (as a nested map does). A stream of
//   overlapping readers can therefore keep a writer waiting.
// - The state is the low 16 bits of a 64-bit word (bit 15 the writer, bits 0-14 the
//   readers). A lock made with zv_frame_lock_create_in keeps it in the caller's word, whose
//   upper bits stay the caller's: acquire and release add or subtract the caller's counts
//   in the same atomic step (frames keep their map and reference counts there).
// - Releasing a side that is not held is a caller's error (not detected).
// - Every function accepts null and then does nothing (try-locks give -104).
#ifndef ZV_FRAME_LOCK_H
#define ZV_FRAME_LOCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zv_frame_lock zv_frame_lock;

// Bits of the word that belong to the lock.
#define ZV_FRAME_LOCK_STATE_MASK 0xFFFFll

// Null when out of memory. The name is copied.
zv_frame_lock* zv_frame_lock_create(const char* name);
// The state lives in *word, which must outlive the lock and start with its low 16 bits 0.
zv_frame_lock* zv_frame_lock_create_in(const char* name, int64_t* word);
void zv_frame_lock_destroy(zv_frame_lock* l);
const char* zv_frame_lock_name(const zv_frame_lock* l);

void zv_frame_lock_rdlock(zv_frame_lock* l);
void zv_frame_lock_rdunlock(zv_frame_lock* l);
void zv_frame_lock_wrlock(zv_frame_lock* l);
void zv_frame_lock_wrunlock(zv_frame_lock* l);
int zv_frame_lock_tryrdlock(zv_frame_lock* l);  // 0 taken, -101 busy, -104 null
int zv_frame_lock_trywrlock(zv_frame_lock* l);  // 0 taken, -101 busy, -104 null

// Takes the write side (write set) or the read side and adds `add` (a multiple of 0x10000)
// to the word in the same step.
void zv_frame_lock_acquire(zv_frame_lock* l, int write, int64_t add);
// Releases the side and subtracts `sub` in the same step; returns the word as it was
// before (0 for null).
int64_t zv_frame_lock_release(zv_frame_lock* l, int write, int64_t sub);

#ifdef __cplusplus
}
#endif

#endif
