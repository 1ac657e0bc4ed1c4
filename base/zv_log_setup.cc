/*
 * Keeps the single live log state and carries lines and path changes to it. zv_log_setup builds
 * the state privately, starts the worker unless direct mode is on, and publishes g_state last.
 * From then on zv_log_setup_write formats a line on its own stack, prints it if asked, and hands a
 * copy to zv_log_submit for the file. Path changes go through the same queue as lines when a
 * worker runs. Clean-up withdraws the pointer first and frees the state afterwards; where both are
 * needed, g_setup_mu is taken before g_gate.
 */
#include "base/zv_log_setup.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>

#include "base/zv_errors.h"
#include "base/zv_file.h"
#include "base/zv_log.h"
#include "base/zv_log_internal.h"
#include "base/zv_log_state.h"
#include "base/zv_time.h"
#include "platform/console/zv_console.h"

// The set-up's keys, the path, and the formatted write path.

namespace {

// One whole line on the writer's stack: level byte, prefix, message, newline and terminator.
constexpr size_t kBufSize = 16384;

// Writers hold it shared while they use the state; set-up and clean-up hold it exclusive
// while the state appears and goes, so no writer ever sees it half made or freed.
std::shared_mutex g_gate;
zv_log_state* g_state = nullptr;  // guarded by g_gate
// Lets zv_log_setup_ready answer without the gate. It is only a hint: clean-up may run right
// after, so the write path tests g_state again under the gate.
std::atomic<bool> g_ready{false};
std::mutex g_setup_mu;  // one set-up or clean-up at a time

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
  // memcpy reads the payload without breaking the aliasing rules; taking its first bytes as the
  // low ones assumes a little-endian machine.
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
      // Clamped because a plain cast of 2^63 would turn negative and fail a "> 0" test; it becomes
      // INT64_MAX instead.
      return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
    }
    default: return 0;
  }
}

// The entry under key, else under alt; a new reference or null.
zv_variant* entry(const zv_variant* params, const char* key, const char* alt) {
  // When both spellings are present, key wins even if its value is later rejected.
  zv_variant* v = zv_variant_dict_get(params, key);
  if (!v && alt) v = zv_variant_dict_get(params, alt);
  return v;
}

// A missing key or a value of another type reads as false, never as an error.
bool flag(const zv_variant* params, const char* key) {
  zv_variant* v = entry(params, key, nullptr);
  bool on = false;
  if (v && v->type == ZV_VARIANT_BOOL) on = scalar<bool>(v);
  else if (v && is_integer(v)) on = integer_of(v) != 0;
  zv_variant_unref(v);
  return on;
}

// Takes s->mutex itself, so the caller must not hold it; "locked" refers to the state being kept
// alive by g_gate, or being still private to zv_log_setup.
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
  // The level travels as a raw byte ahead of the text for the file side; the console output starts
  // at buf + 1.
  buf[0] = static_cast<char>(level);
  int pre = snprintf(buf + 1, kBufSize - 1, "%02u:%02u:%02u.%03u|%c|%s:%u|%X|", t[4], t[5], t[6], t[7],
                     level_letter(level), base_name(file), line, zv_thread_current_id());
  if (pre < 0) pre = 0;
  // snprintf returns the length it wanted, not what fitted. The clamp keeps used at 16383 or less,
  // so vsnprintf still has a byte for its terminator.
  size_t used = 1 + (static_cast<size_t>(pre) < kBufSize - 2 ? static_cast<size_t>(pre) : kBufSize - 2);
  const int msg = vsnprintf(buf + used, kBufSize - used, fmt, args);
  const size_t total = used + (msg > 0 ? static_cast<size_t>(msg) : 0);
  size_t len;
  // Here the buffer is full. With total at 20000, bytes 16380 to 16382 become "..\n" and len is
  // 16383. Below this limit total is at most 16382, which leaves room for an added newline and the
  // terminator.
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
  // A line logged from inside the file path goes to the console even when that is off, because it
  // must not be queued.
  if (s->console || zv_log_in_file_path()) zv_console_write(buf + 1, len - 1);
  if (to_file && s->file_on && !zv_log_in_file_path()) {
    zv_string* rec = zv_string_new_len(buf, static_cast<int32_t>(len));
    if (rec) zv_log_submit(s, rec);
  }
  return true;
}

extern "C" {

int zv_log_setup(const zv_variant* params) {
  std::lock_guard<std::mutex> setup(g_setup_mu);
  if (g_ready.load()) return ZV_OK;
  // The parentheses zero the pointers and flags, so the failure exits below can free a half-built
  // state.
  auto* s = new (std::nothrow) zv_log_state();
  if (!s) return ZV_EFAIL;
  s->use_mmap = flag(params, "log-mmap");
  s->mmap_direct = flag(params, "log-mmap-direct");
  if (s->mmap_direct) s->use_mmap = true;
  s->console = flag(params, "log-console");
  // The path is set before the lock exists: nobody else sees the state yet.
  if (zv_variant* p = entry(params, "log-path", "log_path")) {
    // A refused path does not fail the set-up: dir stays empty and the default directory is used
    // below.
    set_path_locked(s, p, nullptr);
    zv_variant_unref(p);
  }
  if (zv_variant* v = entry(params, "log-level", "log_level")) {
    const bool ok = is_integer(v) && integer_of(v) >= 1 && integer_of(v) <= 6;
    if (ok) zv_log_set_level(static_cast<uint32_t>(integer_of(v)));
    zv_variant_unref(v);
    if (!ok) {
      ZV_LOGE("invalid log_level");
      zv_log_free_state(s);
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
      zv_log_free_state(s);
      return ZV_EINVAL;
    }
  }
  // Also reached with a bare file name such as "a.log", which sets name but no dir.
  if (s->dir.empty()) s->dir = zv_log_default_dir();
  // The worker's own copies are filled before it starts, so it needs no path change for the first
  // file.
  s->file_dir = s->dir;
  s->file_name = s->name;
  if (s->dir.empty()) {
    zv_log_free_state(s);
    return ZV_EFAIL;
  }
  s->mutex = zv_mutex_create_with_cond("log-mutex");
  if (!s->mutex) {
    zv_log_free_state(s);
    return ZV_EFAIL;
  }
  // In direct mode writers reach the file themselves, so there is no thread to start.
  if (!s->mmap_direct) {
    s->worker = zv_thread_create("log-worker", s);
    if (!s->worker || zv_thread_start(s->worker, log_thread_proc) != 0) {
      zv_thread_free(s->worker);
      // Cleared so that zv_log_free_state does not try to join a freed thread.
      s->worker = nullptr;
      zv_log_free_state(s);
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

// The exclusive gate waits for current writers to leave. Freeing happens after it is released,
// since a line logged by the worker while it finishes takes the gate shared and would block the
// join.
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
  if (s) zv_log_free_state(s);
  return ZV_OK;
}

// Lines above the current level, or without even a level byte, are freed here; nothing is printed
// to the console.
void zv_log_write_string(uint32_t level, zv_string* line) {
  if (!line) return;
  std::shared_lock<std::shared_mutex> gate(g_gate);
  zv_log_state* s = g_state;
  if (!s || !s->file_on || level > zv_log_get_level() || line->length < 1) {
    zv_string_free(line);
    return;
  }
  zv_log_submit(s, line);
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
    // Copied out so that the comparison and the file system calls below run without blocking
    // writers on the mutex.
    zv_mutex_guard g(s->mutex);
    dir = s->dir;
    name = s->name;
  }
  // The shortcut applies only when the caller asks for changed; with null, the same path is
  // applied again.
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
      // "/data/logs/a.log" splits into "/data/logs" and "a.log", and "/a.log" keeps "/" as its
      // directory. A missing "logs/new/" gives directory "logs/new" and an empty name.
      new_name = p.substr(slash + 1);
      new_dir = slash == 0 ? "/" : p.substr(0, slash);
      if (!zv_file_exists(p.c_str()) && !zv_file_exists(new_dir.c_str()) && zv_mkdirs(new_dir.c_str()) != 0) {
        // Saved at once, as later calls may overwrite errno.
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
    // Each pair needs its null marker in the queue, both added under one lock. If the marker
    // cannot be queued the pair is removed again, otherwise later markers would pick up the wrong
    // path.
    s->path_changes.emplace_back(new_dir, new_name);
    bool was_empty = false;
    if (!zv_log_enqueue_locked(s, nullptr, &was_empty)) {
      s->path_changes.pop_back();
      return ZV_ENOMEM;
    }
    if (was_empty) zv_mutex_signal(s->mutex, 1);
  }
  // These change at once, while file_dir and file_name follow only when the worker reaches the
  // marker.
  s->dir = new_dir;
  s->name = new_name;
  if (changed) *changed = 1;
  // An open file belongs to the old path: the worker (or, in direct mode, we) closes it.
  if (s->mmap_direct) {
    zv_log_close_file(s);
    s->file_dir = new_dir;
    s->file_name = new_name;
  }
  return ZV_OK;
}

}  // namespace
