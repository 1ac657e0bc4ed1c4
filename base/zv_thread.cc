/*
 * Runs a caller's function on a libuv thread and keeps its name, callbacks, stop flag and exit
 * code in one heap object. Creation only fills the object; starting launches an entry routine that
 * records the thread id, calls the callbacks around the run function and stores its result.
 * Stopping is cooperative: the flag is set and the caller waits in a join, so a run function that
 * ignores the flag blocks it. A thread whose run function has returned still counts as started
 * until it is stopped or freed. Callbacks and stack size belong before the start.
 */
#include "base/zv_thread.h"

#include <uv.h>

#include <atomic>

#include "base/zv_alloc.h"
#include "base/zv_log.h"
#include "platform/thread/zv_thread_platform.h"

// The atomic fields are the ones written on one side and polled on the other while the thread
// runs. The field started means that a join is still owed, not that the thread is still running.
struct zv_thread {
  char* name;
  uv_thread_t handle;
  zv_thread_run_fn run;
  void* user;
  zv_thread_callbacks callbacks;
  uint8_t started;
  std::atomic<uint8_t> stop_requested;
  std::atomic<int32_t> exit_code;
  uint64_t stack_size;
  std::atomic<uint32_t> tid;  // the running thread's id, 0 until it has started
  uint8_t free_on_exit;       // freed on the thread itself: the entry routine frees it
};

// A missing name is skipped and a refused one only logged, so naming can never keep the run
// function from being called.
static void set_thread_name(const char* name) {
  if (!name || !*name) return;
  const int r = zv_platform_thread_set_name(name);
  if (r != 0) ZV_LOGE("failed to set thread description");
}

// The id is stored first because zv_thread_set_priority waits for it and on_own_thread compares
// with it. The exit code is stored before on_stop, so both closing callbacks can already read it.
static void thread_entry(void* arg) {
  auto* t = static_cast<zv_thread*>(arg);
  t->tid.store(zv_platform_thread_id());
  set_thread_name(t->name);
  if (t->callbacks.on_start) t->callbacks.on_start(t, t->user);
  t->exit_code.store(t->run(t, t->user));
  if (t->callbacks.on_stop) t->callbacks.on_stop(t);
  if (t->callbacks.on_exit) t->callbacks.on_exit(t, t->user);
  // Tested last, because the run function or any callback may have called zv_thread_free on its
  // own thread. Nothing may touch the object after this block.
  if (t->free_on_exit) {
    zv_free(t->name);
    t->~zv_thread();
    zv_free(t);
  }
}

// An id of 0 means the entry routine has not begun, so the caller must be another thread.
static bool on_own_thread(zv_thread* t) {
  const uint32_t tid = t->tid.load();
  return tid != 0 && tid == zv_platform_thread_id();
}

extern "C" {

// The user pointer is kept as given and never freed here. A null name is allowed and leaves the
// thread unnamed.
zv_thread* zv_thread_create(const char* name, void* user) {
  void* mem = zv_mallocz(sizeof(zv_thread));
  if (!mem) return nullptr;
  auto* t = new (mem) zv_thread();
  if (name && !(t->name = zv_strdup(name))) {
    t->~zv_thread();
    zv_free(t);
    return nullptr;
  }
  t->user = user;
  return t;
}

// A stopped thread can be started again, which is why the flag and the id are reset. The exit code
// is not: it keeps the previous result until the new run returns.
int zv_thread_start(zv_thread* thread, zv_thread_run_fn run) {
  if (!thread || !run || thread->started) return -1;
  thread->run = run;
  thread->stop_requested.store(0);
  thread->tid.store(0);
  // Set before the thread exists, so that the thread itself sees it.
  thread->started = 1;
  uv_thread_options_t opts = {};
  if (thread->stack_size) {
    opts.flags = UV_THREAD_HAS_STACK_SIZE;
    opts.stack_size = static_cast<size_t>(thread->stack_size);
  }
  if (uv_thread_create_ex(&thread->handle, &opts, thread_entry, thread) != 0) {
    // Taken back so that a later zv_thread_free does not try to join a thread that was never made.
    thread->started = 0;
    ZV_LOGE("failed to start thread:%s", thread->name ? thread->name : "");
    return -1;
  }
  return 0;
}

void zv_thread_request_stop(zv_thread* thread) {
  if (thread) thread->stop_requested.store(1);
}

int zv_thread_stop_requested(zv_thread* thread) {
  return thread ? thread->stop_requested.load() != 0 : 0;
}

// After a successful join a second call gives -1.
int zv_thread_stop(zv_thread* thread) {
  if (!thread || !thread->started) return -1;
  thread->stop_requested.store(1);
  if (on_own_thread(thread)) {
    ZV_LOGE("do not wait for itself");
    return -1;
  }
  uv_thread_join(&thread->handle);
  thread->started = 0;
  return 0;
}

void zv_thread_free(zv_thread* thread) {
  if (!thread) return;
  if (thread->started) {
    if (on_own_thread(thread)) {
      // Nobody can join a thread that frees itself: let it go when it ends.
      thread->stop_requested.store(1);
      zv_platform_thread_detach_self();
      // The object stays usable for the rest of the run function and the closing callbacks;
      // thread_entry reads this mark at its end.
      thread->free_on_exit = 1;
      return;
    }
    // Freeing a running thread's object would pull it from under the thread.
    zv_thread_stop(thread);
  }
  zv_free(thread->name);
  thread->~zv_thread();
  zv_free(thread);
}

// Read only by zv_thread_start, so a running thread keeps its stack; 0 leaves the choice to libuv.
int zv_thread_set_stack_size(zv_thread* thread, uint64_t size) {
  if (!thread) return -1;
  thread->stack_size = size;
  return 0;
}

void zv_thread_set_callbacks(zv_thread* thread, const zv_thread_callbacks* callbacks) {
  if (thread && callbacks) thread->callbacks = *callbacks;
}

zv_thread_callbacks* zv_thread_get_callbacks(zv_thread* thread) {
  return thread ? &thread->callbacks : nullptr;
}

const char* zv_thread_name(zv_thread* thread) { return thread ? thread->name : nullptr; }
void* zv_thread_user_data(zv_thread* thread) { return thread ? thread->user : nullptr; }
int32_t zv_thread_exit_code(zv_thread* thread) { return thread ? thread->exit_code.load() : 0; }

int zv_thread_set_priority(zv_thread* thread, int priority) {
  if (!thread || !thread->started) return -1;
  // A thread just started may not have recorded its id yet; it does so first thing.
  uint32_t tid;
  while ((tid = thread->tid.load()) == 0) zv_platform_thread_yield();
  // For example, 7 becomes level 2 and nice -10, and -14 becomes level -2 and nice 10, while 15
  // keeps its own level with nice -20. A value such as 20 matches no case and gives -1.
  int level = priority;
  if (priority >= -14 && priority <= -3) level = -2;
  if (priority >= 3 && priority <= 14) level = 2;
  // The host system's levels as nice values (lower runs sooner).
  int nice;
  switch (level) {
    case -15: nice = 19; break;
    case -2: nice = 10; break;
    case -1: nice = 5; break;
    case 0: nice = 0; break;
    case 1: nice = -5; break;
    case 2: nice = -10; break;
    case 15: nice = -20; break;
    default: return -1;
  }
  return zv_platform_thread_set_nice(tid, nice) == 0 ? 0 : -1;
}

int zv_thread_priority_max(void) { return 15; }

uint32_t zv_thread_current_id(void) { return zv_platform_thread_id(); }

uint32_t zv_get_main_thread_id(int* err) { return zv_platform_main_thread_id(err); }

}  // extern "C"
