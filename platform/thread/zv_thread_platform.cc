/*
 * Wraps the Linux and pthread calls for thread names, nice values and ids, and builds an event
 * from a mutex, a condition variable and a flag. Most failures come back as error numbers rather
 * than through errno. Setting the event changes the flag under the mutex and wakes every waiter,
 * and nothing here clears it again, so a wait that starts later returns without blocking.
 */
#include "platform/thread/zv_thread_platform.h"

#include <dirent.h>
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <new>

void zv_platform_thread_name_cut(const char* name, char* out) {
  // Looking at no more than 16 bytes is enough to know that the name is too long. A null name
  // counts as empty.
  size_t n = name ? strnlen(name, ZV_PLATFORM_THREAD_NAME_MAX + 1) : 0;
  if (n > ZV_PLATFORM_THREAD_NAME_MAX) {
    n = ZV_PLATFORM_THREAD_NAME_MAX;
    // Back off continuation bytes so that the cut never splits a character.
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) n--;
  }
  // For example, 14 letters and a two-byte character make 16 bytes. The cut at 15 would fall on
  // the second byte of the character, so n drops to 14 and the whole character goes.
  if (n) memcpy(out, name, n);
  out[n] = 0;
}

int zv_platform_thread_set_name(const char* name) {
  char cut[ZV_PLATFORM_THREAD_NAME_MAX + 1];
  // The system refuses a longer name outright, so it is shortened first.
  zv_platform_thread_name_cut(name, cut);
  return pthread_setname_np(pthread_self(), cut);
}

int zv_platform_thread_set_nice(uint32_t tid, int nice) {
  // On Linux the nice value belongs to each thread, addressed by its id.
  return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0 ? 0 : errno;
}

int zv_platform_thread_get_nice(uint32_t tid, int* nice) {
  // -1 is a valid nice value. Only an errno that was cleared before and is set after the call
  // marks a failure.
  errno = 0;
  int v = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (v == -1 && errno != 0) return errno;
  *nice = v;
  return 0;
}

uint32_t zv_platform_thread_id(void) { return static_cast<uint32_t>(gettid()); }

void zv_platform_thread_yield(void) { sched_yield(); }

uint32_t zv_platform_main_thread_id(int* err) {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) {
    if (err) *err = -1;
    return 0;
  }
  // On Linux the first thread's id equals the process id, so the search is for that number.
  const long pid = static_cast<long>(getpid());
  bool any = false;
  bool found = false;
  while (struct dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    any = true;
    if (strtol(e->d_name, nullptr, 10) == pid) found = true;
  }
  closedir(dir);
  if (!any) {
    if (err) *err = -2;
    return 0;
  }
  // A caller that wants to recognise this case has to give *err a value of its own before the
  // call.
  if (!found) return 0;
  if (err) *err = 0;
  return static_cast<uint32_t>(pid);
}

int zv_platform_thread_detach_self(void) { return pthread_detach(pthread_self()); }

struct zv_platform_event {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  bool set;
};

zv_platform_event* zv_platform_event_create(void) {
  auto* e = new (std::nothrow) zv_platform_event;
  if (!e) return nullptr;
  if (pthread_mutex_init(&e->mutex, nullptr) != 0) {
    delete e;
    return nullptr;
  }
  if (pthread_cond_init(&e->cond, nullptr) != 0) {
    pthread_mutex_destroy(&e->mutex);
    delete e;
    return nullptr;
  }
  // The plain new leaves the flag without a value, so it is set here, before any other thread can
  // know the event.
  e->set = false;
  return e;
}

void zv_platform_event_set(zv_platform_event* e) {
  if (!e) return;
  pthread_mutex_lock(&e->mutex);
  e->set = true;
  pthread_cond_broadcast(&e->cond);
  pthread_mutex_unlock(&e->mutex);
}

int zv_platform_event_wait(zv_platform_event* e) {
  if (!e) return EINVAL;
  // The flag is read under the mutex, so a set cannot slip in between the check and the sleep. The
  // loop below also absorbs wake-ups that come without a set.
  int r = pthread_mutex_lock(&e->mutex);
  if (r != 0) return r;
  while (!e->set && r == 0) r = pthread_cond_wait(&e->cond, &e->mutex);
  pthread_mutex_unlock(&e->mutex);
  return r;
}

// No thread may still be waiting on the event or setting it when it is destroyed.
void zv_platform_event_destroy(zv_platform_event* e) {
  if (!e) return;
  pthread_cond_destroy(&e->cond);
  pthread_mutex_destroy(&e->mutex);
  delete e;
}
