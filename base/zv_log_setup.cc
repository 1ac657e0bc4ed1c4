#include "base/zv_log_setup.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/zv_alloc.h"
#include "base/zv_errors.h"
#include "base/zv_file.h"
#include "base/zv_list.h"
#include "base/zv_log.h"
#include "base/zv_log_internal.h"
#include "base/zv_mmap_file.h"
#include "base/zv_mutex.h"
#include "base/zv_process.h"
#include "base/zv_thread.h"
#include "base/zv_time.h"
#include "platform/console/zv_console.h"

namespace {

constexpr size_t kBufSize = 16384;
constexpr uint64_t kMinSizeMax = 0xA00000;
constexpr const char kNewProcess[] = "[zelvik new process]\n";

std::atomic<uint64_t> g_size_max{0x20000000};

struct zv_log_state {
  FILE* stream;
  zv_mmap_file* mmap;
  int64_t bytes;
  std::string dir;        // the path as set: guarded by mutex once the worker runs
  std::string name;
  // The path the file is opened at: the worker's (direct mode: under mutex). Path changes
  // reach it in queue order, so lines queued before a change stay in the old file.
  std::string file_dir;
  std::string file_name;
  std::deque<std::pair<std::string, std::string>> path_changes;  // guarded by mutex
  zv_log_line_callback callback;
  zv_mutex* mutex;   // "log-mutex": the queue, the flags, dir and name
  zv_thread* worker;  // "log-worker"
  zv_slist* head;    // pending lines (zv_string*), appended at tail
  zv_slist* tail;
  bool console;
  bool file_open;        // stream or mmap holds an open file
  bool flush_requested;
  bool file_on;
  bool first_opened;
  bool use_mmap;
  bool mmap_direct;
};

// Writers hold it shared while they use the state; set-up and clean-up hold it exclusive
// while the state appears and goes, so no writer ever sees it half made or freed.
std::shared_mutex g_gate;
zv_log_state* g_state = nullptr;  // guarded by g_gate
std::atomic<bool> g_ready{false};
std::mutex g_setup_mu;  // one set-up or clean-up at a time

std::mutex g_default_dir_mu;
std::string g_default_dir_test;
bool g_has_default_dir_test = false;

// A thread inside the file path (direct mode writes under "log-mutex") must not queue
// the lines that the file helpers log about themselves: they go to the console.
thread_local bool t_in_file_path = false;

std::string default_dir() {
  std::lock_guard<std::mutex> g(g_default_dir_mu);
  if (g_has_default_dir_test) return g_default_dir_test;
  return zv_log_dir();
}

char level_letter(uint32_t level) {
  switch (level) {
    case ZV_LOG_ERROR: return 'E';
    case ZV_LOG_WARNING: return 'W';
    case ZV_LOG_INFO: return 'I';
    case ZV_LOG_DEBUG: return 'D';
    default: return 'U';
  }
}

const char* base_name(const char* path) {
  const char* b = path;
  for (const char* p = path; *p; p++)
    if (*p == '/' || *p == '\\') b = p + 1;
  return b;
}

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
  if (s->file_dir.empty()) s->file_dir = default_dir();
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

// Caller holds the mutex.
// Caller holds the mutex; false (the line freed) without memory.
bool enqueue_locked(zv_log_state* s, zv_string* line, bool* was_empty) {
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

// Takes the line over: to the queue, or straight to the file in direct mode.
void submit(zv_log_state* s, zv_string* line) {
  if (s->mmap_direct) {
    zv_mutex_guard g(s->mutex);
    deliver(s, line);
    return;
  }
  bool was_empty = false;
  zv_mutex_lock(s->mutex);
  enqueue_locked(s, line, &was_empty);
  if (was_empty) zv_mutex_signal(s->mutex, 1);
  zv_mutex_unlock(s->mutex);
}

void free_state(zv_log_state* s) {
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

bool is_integer(const zv_variant* v) {
  switch (v->type) {
    case ZV_VARIANT_INT8: case ZV_VARIANT_UINT8: case ZV_VARIANT_INT16: case ZV_VARIANT_UINT16:
    case ZV_VARIANT_INT32: case ZV_VARIANT_UINT32: case ZV_VARIANT_INT64: case ZV_VARIANT_UINT64:
      return true;
    default:
      return false;
  }
}

// Scalars sit in the low bytes of the payload.
template <typename T>
T scalar(const zv_variant* v) {
  T x;
  memcpy(&x, &v->value.bits, sizeof x);
  return x;
}

int64_t integer_of(const zv_variant* v) {
  switch (v->type) {
    case ZV_VARIANT_INT8: return scalar<int8_t>(v);
    case ZV_VARIANT_UINT8: return scalar<uint8_t>(v);
    case ZV_VARIANT_INT16: return scalar<int16_t>(v);
    case ZV_VARIANT_UINT16: return scalar<uint16_t>(v);
    case ZV_VARIANT_INT32: return scalar<int32_t>(v);
    case ZV_VARIANT_UINT32: return scalar<uint32_t>(v);
    case ZV_VARIANT_INT64: return scalar<int64_t>(v);
    case ZV_VARIANT_UINT64: {
      const uint64_t u = scalar<uint64_t>(v);
      return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
    }
    default: return 0;
  }
}

// The entry under key, else under alt; a new reference or null.
zv_variant* entry(const zv_variant* params, const char* key, const char* alt) {
  zv_variant* v = zv_variant_dict_get(params, key);
  if (!v && alt) v = zv_variant_dict_get(params, alt);
  return v;
}

bool flag(const zv_variant* params, const char* key) {
  zv_variant* v = entry(params, key, nullptr);
  bool on = false;
  if (v && v->type == ZV_VARIANT_BOOL) on = scalar<bool>(v);
  else if (v && is_integer(v)) on = integer_of(v) != 0;
  zv_variant_unref(v);
  return on;
}

int set_path_locked(zv_log_state* s, const zv_variant* path, uint8_t* changed);

}  // namespace

// ---------------------------------------------------------------- write path

bool zv_log_setup_ready() { return g_ready.load(std::memory_order_acquire); }

bool zv_log_setup_write(const char* file, uint32_t line, uint32_t level, int to_file, const char* fmt,
                        va_list args) {
  std::shared_lock<std::shared_mutex> gate(g_gate);
  zv_log_state* s = g_state;
  if (!s) return false;
  char buf[kBufSize];
  uint16_t t[8];
  zv_local_time(t);
  buf[0] = static_cast<char>(level);
  int pre = snprintf(buf + 1, kBufSize - 1, "%02u:%02u:%02u.%03u|%c|%s:%u|%X|", t[4], t[5], t[6], t[7],
                     level_letter(level), base_name(file), line, zv_thread_current_id());
  if (pre < 0) pre = 0;
  size_t used = 1 + (static_cast<size_t>(pre) < kBufSize - 2 ? static_cast<size_t>(pre) : kBufSize - 2);
  const int msg = vsnprintf(buf + used, kBufSize - used, fmt, args);
  const size_t total = used + (msg > 0 ? static_cast<size_t>(msg) : 0);
  size_t len;
  if (total >= kBufSize - 1) {
    buf[kBufSize - 2] = '\n';
    buf[kBufSize - 1] = 0;
    if (total > kBufSize - 1) {
      buf[kBufSize - 4] = '.';
      buf[kBufSize - 3] = '.';
    }
    len = kBufSize - 1;
  } else {
    len = total;
    if (len == used || buf[len - 1] != '\n') {
      buf[len++] = '\n';
      buf[len] = 0;
    }
  }
  if (s->console || t_in_file_path) zv_console_write(buf + 1, len - 1);
  if (to_file && s->file_on && !t_in_file_path) {
    zv_string* rec = zv_string_new_len(buf, static_cast<int32_t>(len));
    if (rec) submit(s, rec);
  }
  return true;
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

int zv_log_setup(const zv_variant* params) {
  std::lock_guard<std::mutex> setup(g_setup_mu);
  if (g_ready.load()) return ZV_OK;
  auto* s = new (std::nothrow) zv_log_state();
  if (!s) return ZV_EFAIL;
  s->use_mmap = flag(params, "log-mmap");
  s->mmap_direct = flag(params, "log-mmap-direct");
  if (s->mmap_direct) s->use_mmap = true;
  s->console = flag(params, "log-console");
  // The path is set before the lock exists: nobody else sees the state yet.
  if (zv_variant* p = entry(params, "log-path", "log_path")) {
    set_path_locked(s, p, nullptr);
    zv_variant_unref(p);
  }
  if (zv_variant* v = entry(params, "log-level", "log_level")) {
    const bool ok = is_integer(v) && integer_of(v) >= 1 && integer_of(v) <= 6;
    if (ok) zv_log_set_level(static_cast<uint32_t>(integer_of(v)));
    zv_variant_unref(v);
    if (!ok) {
      ZV_LOGE("invalid log_level");
      free_state(s);
      return ZV_EINVAL;
    }
  }
  if (zv_variant* v = entry(params, "log-size-max", nullptr)) {
    if (is_integer(v) && integer_of(v) > 0) zv_log_set_size_max(static_cast<uint64_t>(integer_of(v)));
    zv_variant_unref(v);
  }
  if (zv_variant* v = entry(params, "log-callback", "log_callback")) {
    const bool ok = v->type == ZV_VARIANT_PTR && v->value.ptr;
    if (ok) s->callback = reinterpret_cast<zv_log_line_callback>(v->value.ptr);
    zv_variant_unref(v);
    if (!ok) {
      ZV_LOGE("invalid log_callback");
      free_state(s);
      return ZV_EINVAL;
    }
  }
  if (s->dir.empty()) s->dir = default_dir();
  s->file_dir = s->dir;
  s->file_name = s->name;
  if (s->dir.empty()) {
    free_state(s);
    return ZV_EFAIL;
  }
  s->mutex = zv_mutex_create_with_cond("log-mutex");
  if (!s->mutex) {
    free_state(s);
    return ZV_EFAIL;
  }
  if (!s->mmap_direct) {
    s->worker = zv_thread_create("log-worker", s);
    if (!s->worker || zv_thread_start(s->worker, log_thread_proc) != 0) {
      zv_thread_free(s->worker);
      s->worker = nullptr;
      free_state(s);
      return ZV_EFAIL;
    }
  }
  s->file_on = true;
  {
    std::unique_lock<std::shared_mutex> gate(g_gate);
    g_state = s;
    g_ready.store(true, std::memory_order_release);
  }
  return ZV_OK;
}

int zv_log_set_path(const zv_variant* path, uint8_t* changed) {
  std::shared_lock<std::shared_mutex> gate(g_gate);
  zv_log_state* s = g_state;
  if (!s) return ZV_ENOTOPEN;
  return set_path_locked(s, path, changed);
}

void zv_log_flush(void) {
  std::shared_lock<std::shared_mutex> gate(g_gate);
  zv_log_state* s = g_state;
  if (!s) return;
  fflush(stdout);
  zv_mutex_lock(s->mutex);
  s->flush_requested = true;
  if (s->mmap_direct && s->stream) fflush(s->stream);
  zv_mutex_signal(s->mutex, 1);
  zv_mutex_unlock(s->mutex);
}

int zv_log_cleanup(void) {
  std::lock_guard<std::mutex> setup(g_setup_mu);
  zv_log_state* s;
  {
    std::unique_lock<std::shared_mutex> gate(g_gate);
    s = g_state;
    g_state = nullptr;
    g_ready.store(false, std::memory_order_release);
  }
  // No writer holds the state now: the worker finishes its queue and the file closes.
  if (s) free_state(s);
  return ZV_OK;
}

void zv_log_write_string(uint32_t level, zv_string* line) {
  if (!line) return;
  std::shared_lock<std::shared_mutex> gate(g_gate);
  zv_log_state* s = g_state;
  if (!s || !s->file_on || level > zv_log_get_level() || line->length < 1) {
    zv_string_free(line);
    return;
  }
  submit(s, line);
}

}  // extern "C"

namespace {

// Caller keeps the state alive; dir and name change under the mutex once it exists.
int set_path_locked(zv_log_state* s, const zv_variant* path, uint8_t* changed) {
  if (changed) *changed = 0;
  if (!path || path->type != ZV_VARIANT_STRING || !path->value.str || !path->value.str[0]) return ZV_EINVAL;
  std::string p(path->value.str);
  for (char& c : p)
    if (c == '\\') c = '/';
  std::string dir, name;
  {
    zv_mutex_guard g(s->mutex);
    dir = s->dir;
    name = s->name;
  }
  if (changed && !dir.empty() && !name.empty() && dir + "/" + name == p) return ZV_OK;
  std::string new_dir, new_name;
  if (zv_is_dir(p.c_str())) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    new_dir = p;
  } else {
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) {
      new_name = p;
    } else {
      new_name = p.substr(slash + 1);
      new_dir = slash == 0 ? "/" : p.substr(0, slash);
      if (!zv_file_exists(p.c_str()) && !zv_file_exists(new_dir.c_str()) && zv_mkdirs(new_dir.c_str()) != 0) {
        const int err = errno;
        char msg[600];
        const int n = snprintf(msg, sizeof msg, "fail to mkdirs(%s) errno(%d) errmsg(%s)\n", new_dir.c_str(),
                               err, strerror(err));
        if (n > 0) zv_console_write(msg, static_cast<size_t>(n) < sizeof msg ? n : sizeof msg - 1);
        return ZV_EFAIL;
      }
    }
  }
  zv_mutex_guard g(s->mutex);
  if (s->worker && !s->mmap_direct) {
    s->path_changes.emplace_back(new_dir, new_name);
    bool was_empty = false;
    if (!enqueue_locked(s, nullptr, &was_empty)) {
      s->path_changes.pop_back();
      return ZV_ENOMEM;
    }
    if (was_empty) zv_mutex_signal(s->mutex, 1);
  }
  s->dir = new_dir;
  s->name = new_name;
  if (changed) *changed = 1;
  // An open file belongs to the old path: the worker (or, in direct mode, we) closes it.
  if (s->mmap_direct) {
    close_file(s);
    s->file_dir = new_dir;
    s->file_name = new_name;
  }
  return ZV_OK;
}

}  // namespace
