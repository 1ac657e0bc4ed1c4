#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "base/zv_alloc.h"
#include "base/zv_errors.h"
#include "base/zv_file.h"
#include "base/zv_log.h"
#include "base/zv_log_state.h"
#include "base/zv_process.h"
#include "base/zv_time.h"
#include "platform/console/zv_console.h"

// The log file: opening, rotation, the worker that writes the queue.

namespace {

constexpr uint64_t kMinSizeMax = 0xA00000;
constexpr const char kNewProcess[] = "[zelvik new process]\n";

std::atomic<uint64_t> g_size_max{0x20000000};

std::mutex g_default_dir_mu;
std::string g_default_dir_test;
bool g_has_default_dir_test = false;

// A thread inside the file path (direct mode writes under "log-mutex") must not queue
// the lines that the file helpers log about themselves: they go to the console.
thread_local bool t_in_file_path = false;

// ---------------------------------------------------------------- the file

// The mapped record stays for its statistics until the next open or the clean-up.
void close_file(zv_log_state* s) {
  if (s->stream) {
    fclose(s->stream);
    s->stream = nullptr;
  }
  if (s->mmap && s->file_open) zv_mmap_file_close(s->mmap);
  s->file_open = false;
}

void free_mmap(zv_log_state* s) {
  if (s->mmap) {
    zv_mmap_file_destroy(s->mmap);  // prints its statistics line
    s->mmap = nullptr;
  }
}

int open_file(zv_log_state* s, bool rotate) {
  if (s->file_name.empty()) {
    uint16_t t[8];
    zv_local_time(t);
    char buf[64];
    snprintf(buf, sizeof buf, "%04d%02d%02d-%d.log", t[0], t[1], t[3], static_cast<int>(getpid()));
    s->file_name = buf;
  }
  if (s->file_dir.empty()) s->file_dir = zv_log_default_dir();
  const std::string& dir = s->file_dir;
  const std::string& name = s->file_name;
  if (dir.empty()) {
    zv_console_write("empty dir or default dir empy\n", 30);
    return ZV_ENOMEM;
  }
  const std::string path = dir + "/" + name;
  close_file(s);
  free_mmap(s);
  if (rotate) {
    const std::string old = path + ".1";
    if (zv_file_exists(old.c_str())) zv_file_remove(old.c_str());
    zv_rename(path.c_str(), old.c_str());
  }
  int err = 0;
  if (s->use_mmap) {
    if (zv_mmap_file_open(&s->mmap, path.c_str(), "a") == 0) s->bytes = zv_mmap_file_size(s->mmap);
    else err = errno;
  } else {
    s->stream = zv_fopen(path.c_str(), "a+");
    if (s->stream) {
      zv_fseek(s->stream, 0, SEEK_END);
      s->bytes = zv_ftell(s->stream);
    } else {
      err = errno;
    }
  }
  if (!s->stream && !s->mmap) {
    char msg[600];
    const int n = snprintf(msg, sizeof msg, "fail to open log file(%s) errno(%d) errmsg(%s)\n",
                           path.c_str(), err, strerror(err));
    zv_console_write(msg, n > 0 ? static_cast<size_t>(n) < sizeof msg ? n : sizeof msg - 1 : 0);
    return ZV_EFAIL;
  }
  if (s->bytes < 0) s->bytes = 0;
  s->file_open = true;
  return ZV_OK;
}

void file_put(zv_log_state* s, const char* data, size_t n) {
  if (s->mmap) {
    const int64_t w = zv_mmap_file_write(s->mmap, data, static_cast<int64_t>(n));
    if (w > 0) s->bytes += w;
  } else if (s->stream) {
    s->bytes += static_cast<int64_t>(fwrite(data, 1, n, s->stream));
  }
}

// One pending line (level byte first) to the file, opening or rotating it as needed.
void zv_log_write_record(zv_log_state* s, const char* rec, size_t len) {
  if (!s->file_on || len < 1) return;
  t_in_file_path = true;
  bool mark = false;
  if (!s->file_open) {
    if (!s->first_opened) {
      s->first_opened = true;
      mark = true;
    }
    if (open_file(s, false) != ZV_OK) s->file_on = false;
  } else if (s->bytes > static_cast<int64_t>(g_size_max.load())) {
    if (open_file(s, true) != ZV_OK) s->file_on = false;
    mark = true;
  }
  if (s->file_on) {
    if (mark) file_put(s, kNewProcess, sizeof kNewProcess - 1);
    file_put(s, rec + 1, len - 1);
  }
  t_in_file_path = false;
}

// A null line is the marker a path change queues: lines queued before it go to the old
// file, lines after it open the new one.
void deliver(zv_log_state* s, zv_string* line) {
  if (!line) {
    close_file(s);
    zv_mutex_guard g(s->mutex);
    if (!s->path_changes.empty()) {
      s->file_dir = std::move(s->path_changes.front().first);
      s->file_name = std::move(s->path_changes.front().second);
      s->path_changes.pop_front();
    }
    return;
  }
  if (s->callback) {
    s->callback(static_cast<uint8_t>(line->data[0]), line->data + 1, line->length - 1);
  } else {
    zv_log_write_record(s, line->data, static_cast<size_t>(line->length));
  }
  zv_string_free(line);
}

}  // namespace

std::string zv_log_default_dir() {
  std::lock_guard<std::mutex> g(g_default_dir_mu);
  if (g_has_default_dir_test) return g_default_dir_test;
  return zv_log_dir();
}

bool zv_log_in_file_path() { return t_in_file_path; }

void zv_log_close_file(zv_log_state* s) { close_file(s); }

// ---------------------------------------------------------------- the worker

int32_t log_thread_proc(zv_thread* thread, void* user) {
  auto* s = static_cast<zv_log_state*>(user);
  int32_t result = 0;
  bool failed = false;
  zv_mutex_lock(s->mutex);
  for (;;) {
    zv_slist* work = s->head;
    s->head = s->tail = nullptr;
    const bool flush = s->flush_requested;
    s->flush_requested = false;
    const bool stop = zv_thread_stop_requested(thread);
    if (work || flush) {
      zv_mutex_unlock(s->mutex);
      while (work) {
        zv_slist* next = work->next;
        deliver(s, static_cast<zv_string*>(work->data));
        zv_slist_free_node(work);
        work = next;
      }
      if (flush && s->stream) fflush(s->stream);
      zv_mutex_lock(s->mutex);
      continue;  // what came meanwhile, and the stop check, with the lock held again
    }
    if (stop || failed) break;
    if (zv_mutex_lock_wait(s->mutex, -1, 1) != 0) {
      // The queue is written once more above before the loop ends.
      failed = true;
      result = ZV_EFAIL;
      zv_mutex_unlock(s->mutex);
      ZV_LOGE("log_thread_proc wait error");
      zv_mutex_lock(s->mutex);
    }
  }
  zv_mutex_unlock(s->mutex);
  close_file(s);
  return result;
}

bool zv_log_enqueue_locked(zv_log_state* s, zv_string* line, bool* was_empty) {
  zv_slist* node = zv_slist_node_new();
  if (!node) {
    if (line) zv_string_free(line);
    return false;
  }
  node->data = line;
  *was_empty = s->head == nullptr;
  if (s->tail) s->tail->next = node;
  else s->head = node;
  s->tail = node;
  return true;
}

void zv_log_submit(zv_log_state* s, zv_string* line) {
  if (s->mmap_direct) {
    zv_mutex_guard g(s->mutex);
    deliver(s, line);
    return;
  }
  bool was_empty = false;
  zv_mutex_lock(s->mutex);
  zv_log_enqueue_locked(s, line, &was_empty);
  if (was_empty) zv_mutex_signal(s->mutex, 1);
  zv_mutex_unlock(s->mutex);
}

void zv_log_free_state(zv_log_state* s) {
  if (s->worker) {
    // Stop, wake and join: the worker writes what is queued, then closes the file.
    zv_thread_request_stop(s->worker);
    zv_mutex_signal(s->mutex, 0);
    zv_thread_free(s->worker);
    s->worker = nullptr;
  }
  for (zv_slist* n = s->head; n;) {
    zv_slist* next = n->next;
    deliver(s, static_cast<zv_string*>(n->data));
    zv_slist_free_node(n);
    n = next;
  }
  close_file(s);
  free_mmap(s);
  zv_mutex_destroy(s->mutex);
  delete s;
}

extern "C" {

uint64_t zv_log_set_size_max(uint64_t bytes) {
  const uint64_t v = bytes < kMinSizeMax ? kMinSizeMax : bytes;
  g_size_max.store(v);
  return v;
}

void zv_log_set_default_dir_for_test(const char* dir) {
  std::lock_guard<std::mutex> g(g_default_dir_mu);
  g_has_default_dir_test = dir != nullptr;
  g_default_dir_test = dir ? dir : "";
}

}  // extern "C"
