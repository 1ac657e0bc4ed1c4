#include "base/zv_logger.h"

#include "base/zv_errors.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>

#include "base/zv_alloc.h"
#include "base/zv_file.h"
#include "base/zv_mmap_file.h"
#include "base/zv_mutex.h"
#include "base/zv_task.h"
#include "base/zv_thread.h"
#include "base/zv_time.h"
#include "platform/console/zv_console.h"

namespace {

constexpr size_t kSyncText = 8192;   // a synchronous line's message buffer
constexpr size_t kRecordSize = 8192;  // one asynchronous line
constexpr size_t kRecordText = 7900;  // the record's text field, terminator included
constexpr size_t kLineMax = 16384;    // the whole written line, terminator included

// Messages are freed by the logger's task with zv_free, so the layout is fixed.
struct zv_logger_record {
  uint16_t time[8];  // year, month, day of week, day, hour, minute, second, millisecond
  uint32_t level;
  char file[256];
  uint32_t line;
  uint32_t console;
  uint32_t thread_id;
  uint32_t length;
  char text[kRecordText];
};
static_assert(sizeof(zv_logger_record) == kRecordSize, "a record is one 8 KiB block");

}  // namespace

struct zv_logger {
  // Read by every writer; atomic so that a level change from the host is never torn.
  std::atomic<uint32_t> level{4};
  zv_mmap_file* file = nullptr;
  zv_lock* lock = nullptr;
  zv_task_executor* executor = nullptr;
  zv_task* task = nullptr;
  zv_logger_callback callback = nullptr;
  void* callback_user = nullptr;
  uint8_t console = 0;
  uint8_t async = 0;
  bool console_colour = false;  // stands for the console handle: a terminal takes colours
};

namespace {

zv_logger g_default_logger;

const char* level_letter(uint32_t level) {
  static const char* const kLetters[] = {"C", "E", "W", "I", "D", "V", "T"};
  return level >= 1 && level <= 7 ? kLetters[level - 1] : "U";
}

// The console colours of the levels as terminal escape codes.
const char* level_colour(uint32_t level) {
  switch (level) {
    case 2: return "\x1b[91m";
    case 3: return "\x1b[93m";
    case 4: return "\x1b[92m";
    case 5: return "\x1b[94m";
    default: return "\x1b[97m";
  }
}

// A host may pass no source path; the line still goes out, with an empty name.
const char* base_name(const char* path) {
  const char* name = zv_path_basename(path);
  return name ? name : "";
}

// Cuts a formatted message of len bytes in a buffer of cap bytes (cap - 1 is the longest
// line kept): an overlong one ends in "..\n", a shorter one gains a final newline.
// Returns the new length.
int32_t finish_message(char* text, int32_t len, int32_t cap) {
  const int32_t keep = cap - 1;
  if (len >= keep) {
    text[keep - 1] = '\n';
    if (len > keep) {
      text[keep - 3] = '.';
      text[keep - 2] = '.';
    }
    text[keep] = 0;
    return keep;
  }
  if (len == 0 || text[len - 1] != '\n') {
    text[len++] = '\n';
    text[len] = 0;
  }
  return len;
}

void logger_output(zv_logger* logger, const uint16_t time[8], uint32_t level, const char* file,
                   uint32_t line, uint32_t console, uint32_t thread_id, const char* text,
                   uint32_t length) {
  // Room before and after the line for the terminal colour codes, so one buffer serves
  // the file and the console (this runs on host threads whose stacks may be small).
  constexpr size_t kPre = 8, kPost = 8;
  char out[kPre + kLineMax + kPost];
  char* buf = out + kPre;
  int n = snprintf(buf, kLineMax, "%02u:%02u:%02u.%03u|", time[4], time[5], time[6], time[7]);
  if (n < 0) return;
  int m = snprintf(buf + n, kLineMax - n, "%s|%s:%u|%X|", level_letter(level), file, line,
                   thread_id);
  if (m < 0) return;
  size_t used = (size_t)n + (size_t)m;
  if (used > kLineMax - 1) used = kLineMax - 1;
  size_t take = length;
  if (take > kLineMax - 1 - used) take = kLineMax - 1 - used;
  memcpy(buf + used, text, take);
  used += take;
  buf[used] = 0;

  if (logger->file) {
    if (logger->lock) zv_lock_lock(logger->lock);
    zv_mmap_file_write(logger->file, buf, (int64_t)used);
    if (logger->lock) zv_lock_unlock(logger->lock);
  }
  if (console || logger->console) {
    if (logger->console_colour) {
      // Set back after the line so that a terminal is not left coloured.
      const char* c = level_colour(level);
      const size_t cl = strlen(c);
      memcpy(buf - cl, c, cl);
      memcpy(buf + used, "\x1b[0m", 4);
      zv_console_write(buf - cl, cl + used + 4);
    } else {
      zv_console_write(buf, used);
    }
  }
}

void record_run(void* ctx, void* data) {
  zv_logger* logger = (zv_logger*)ctx;
  zv_logger_record* r = (zv_logger_record*)data;
  if (logger->callback) {
    logger->callback(logger->callback_user, r->level, r->file, r->line, r->text, r->length);
  } else {
    logger_output(logger, r->time, r->level, r->file, r->line, r->console, r->thread_id, r->text,
                  r->length);
  }
}

void record_release(void* data) { zv_free(data); }

void write_async(zv_logger* logger, const char* name, uint32_t line, uint32_t level,
                 uint32_t console, const char* fmt, va_list args) {
  zv_logger_record* r = (zv_logger_record*)zv_malloc(sizeof(zv_logger_record));
  if (!r) return;
  zv_local_time(r->time);
  r->level = level;
  zv_strlcpy(r->file, name, sizeof r->file);
  r->line = line;
  r->console = console;
  r->thread_id = zv_thread_current_id();
  int len = vsnprintf(r->text, sizeof r->text, fmt, args);
  if (len < 0) {
    // Nothing half-formatted reaches the log.
    zv_free(r);
    return;
  }
  r->length = (uint32_t)finish_message(r->text, len, (int32_t)sizeof r->text);
  if (zv_task_post(logger->task, r, nullptr) != 0) zv_free(r);
}

void write_sync(zv_logger* logger, const char* name, uint32_t line, uint32_t level,
                uint32_t console, const char* fmt, va_list args) {
  char text[kSyncText];
  int len = vsnprintf(text, sizeof text, fmt, args);
  if (len < 0) return;
  uint32_t length = (uint32_t)finish_message(text, len, (int32_t)sizeof text);
  if (logger->callback) {
    logger->callback(logger->callback_user, level, name, line, text, length);
    return;
  }
  uint16_t now[8];
  zv_local_time(now);
  logger_output(logger, now, level, name, line, console, zv_thread_current_id(), text, length);
}

}  // namespace

extern "C" {

zv_logger* zv_logger_default(void) { return &g_default_logger; }

uint32_t zv_logger_get_level(zv_logger* logger) {
  return logger ? logger->level.load(std::memory_order_relaxed) : 4;
}

void zv_logger_set_level(zv_logger* logger, uint32_t level) {
  if (logger) logger->level.store(level, std::memory_order_relaxed);
}

void zv_logger_write(zv_logger* logger, const char* file, uint32_t line, uint32_t level,
                     uint32_t console, const char* fmt, ...) {
  if (!logger || !file || !fmt || level > logger->level.load(std::memory_order_relaxed)) return;
  va_list args;
  va_start(args, fmt);
  zv_logger_vwrite(logger, file, line, level, console, fmt, args);
  va_end(args);
}

void zv_logger_vwrite(zv_logger* logger, const char* file, uint32_t line, uint32_t level,
                      uint32_t console, const char* fmt, va_list args) {
  if (!logger || !fmt || level > logger->level.load(std::memory_order_relaxed)) return;
  if (!logger->callback && !logger->file && !logger->console) return;
  const char* name = base_name(file);
  if (logger->async && logger->task) {
    write_async(logger, name, line, level, console, fmt, args);
  } else {
    write_sync(logger, name, line, level, console, fmt, args);
  }
}

int zv_logger_init(zv_logger* logger, int async, int console) {
  if (!logger) return -6;
  logger->level.store(4, std::memory_order_relaxed);
  logger->console = console ? 1 : 0;
  logger->async = async ? 1 : 0;
  logger->console_colour = console && zv_console_is_tty();
  if (!async) return 0;
  logger->executor = zv_task_executor_create("logger");
  if (!logger->executor) return -5;
  zv_task_callback cb = {.run = record_run, .retain = nullptr, .release = record_release};
  logger->task = zv_task_create("carvo-logger", logger, cb);
  if (!logger->task) return -5;
  zv_task_set_batch(logger->task, 1);
  int rc = zv_task_attach(logger->task, logger->executor);
  if (rc != 0) return rc;
  return zv_task_executor_start(logger->executor);
}
}  // extern "C"

namespace {

// Outputs of an earlier open that was not closed would be left behind (file, thread).
bool has_outputs(const zv_logger* logger) {
  return logger->file || logger->lock || logger->executor || logger->task || logger->callback;
}

}  // namespace

extern "C" {

int zv_logger_open_file(zv_logger* logger, const char* path, int async, int console) {
  if (!logger) return -6;
  if (has_outputs(logger)) zv_logger_close(logger);
  if (path) {
    if (zv_mmap_file_open(&logger->file, path, "a") != 0) {
      zv_logger_close(logger);
      return -7;
    }
    if (!async) {
      logger->lock = zv_lock_create("logger");
      if (!logger->lock) {
        zv_mmap_file_destroy(logger->file);
        logger->file = nullptr;
        return -5;
      }
    }
  }
  int rc = zv_logger_init(logger, async, console);
  if (rc != 0) zv_logger_close(logger);
  return rc;
}

void zv_logger_close(zv_logger* logger) {
  if (!logger) return;
  // From the logger's own thread (a callback closing it) the thread can neither drain nor
  // be joined: leave everything open rather than free it under the running callback.
  if (logger->task) {
    // Lines already queued are written before the outputs go away.
    if (zv_task_wait_drained(logger->task, -1) == ZV_EWRONGTHREAD) return;
  }
  if (logger->executor) {
    if (zv_task_executor_stop(logger->executor) == ZV_EWRONGTHREAD) return;
    zv_task_executor_release(logger->executor);
    logger->executor = nullptr;
  }
  if (logger->task) {
    zv_task_detach(logger->task);
    zv_task_release(logger->task);
    logger->task = nullptr;
  }
  if (logger->file) {
    zv_mmap_file_destroy(logger->file);
    logger->file = nullptr;
  }
  if (logger->lock) {
    zv_lock_destroy(logger->lock);
    logger->lock = nullptr;
  }
  logger->callback = nullptr;
  logger->callback_user = nullptr;
  // A closed logger has no output, the console included.
  logger->console = 0;
  logger->console_colour = false;
}

namespace {

zv_logger* logger_alloc() {
  void* mem = zv_mallocz(sizeof(zv_logger));
  return mem ? new (mem) zv_logger() : nullptr;
}

// Hands a set-up logger to the caller, or closes and frees it when set-up failed.
int logger_publish(zv_logger** out, zv_logger* logger, int rc) {
  if (rc != 0) {
    zv_logger_close(logger);
    logger->~zv_logger();
    zv_free(logger);
    return rc;
  }
  *out = logger;
  return 0;
}

}  // namespace

int zv_logger_create_with_callback(zv_logger** out, zv_logger_callback cb, void* user, int async) {
  if (!out || !cb) return -6;
  *out = nullptr;
  zv_logger* logger = logger_alloc();
  if (!logger) return -5;
  logger->callback = cb;
  logger->callback_user = user;
  return logger_publish(out, logger, zv_logger_init(logger, async, 0));
}

int zv_logger_create_with_file(zv_logger** out, const char* path, int async, int console) {
  if (!out) return -6;
  *out = nullptr;
  if (!path && !console) return -6;
  zv_logger* logger = logger_alloc();
  if (!logger) return -5;
  return logger_publish(out, logger, zv_logger_open_file(logger, path, async, console));
}

void zv_logger_destroy(zv_logger* logger) {
  if (!logger) return;
  zv_logger_close(logger);
  if (logger == &g_default_logger) return;  // the static instance lives with the process
  logger->~zv_logger();
  zv_free(logger);
}

int zv_logger_open_with_callback(zv_logger* logger, zv_logger_callback cb, void* user, int async) {
  if (!logger) return -6;
  if (has_outputs(logger)) zv_logger_close(logger);
  logger->callback = cb;
  logger->callback_user = user;
  int rc = zv_logger_init(logger, async, 0);
  if (rc != 0) zv_logger_close(logger);
  return rc;
}
}
