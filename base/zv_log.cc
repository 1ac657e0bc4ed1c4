/*
 * Sends a formatted line to one of three places: the installed hook, else the set-up log, else the
 * console. zv_log_write applies the level filter and forwards to zv_log_vwrite, which applies
 * none, so its direct callers must check the level themselves. Level and hook are atomics shared
 * by all threads.
 */
#include "base/zv_log.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "base/zv_errors.h"
#include "base/zv_log_internal.h"
#include "platform/console/zv_console.h"

namespace {

std::atomic<uint32_t> g_level{ZV_LOG_INFO};
// Stored with release and loaded with acquire, so what the installing thread wrote beforehand is
// visible to a thread that calls the hook.
std::atomic<zv_log_hook> g_hook{nullptr};
constexpr size_t kBufSize = 16384;
constexpr size_t kStdoutMax = 4095;

}  // namespace

extern "C" {

void zv_log_write(const char* file, uint32_t line, const char* func, uint32_t level, int to_file,
                  const char* fmt, ...) {
  if (!file || !fmt || level > g_level.load(std::memory_order_relaxed)) return;
  va_list ap;
  va_start(ap, fmt);
  zv_log_vwrite(file, line, func, level, to_file, fmt, ap);
  va_end(ap);
}

void zv_log_vwrite(const char* file, uint32_t line, const char* func, uint32_t level, int to_file,
                   const char* fmt, va_list args) {
  if (!fmt) return;
  zv_log_hook hook = g_hook.load(std::memory_order_acquire);
  // Once set up, the set-up's formatted console and file output replaces standard output.
  if (!hook && zv_log_setup_ready() && file &&
      zv_log_setup_write(file, line, level, to_file, fmt, args))
    return;
  char buf[kBufSize];
  memset(buf, 0, sizeof buf);
  int len = vsnprintf(buf, sizeof buf, fmt, args);
  if (hook) {
    // A failed format still reaches the hook, as empty text with the negative length.
    if (len < 0) buf[0] = 0;
    hook(level, file, nullptr, line, buf, len);
    return;
  }
  if (len < 0) return;
  // Cutting at 4095 bytes leaves room for the newline, so at most 4096 bytes go out.
  size_t n = strnlen(buf, kStdoutMax);
  buf[n] = '\n';
  zv_console_write(buf, n + 1);
}

void zv_log_set_hook(zv_log_hook hook) { g_hook.store(hook, std::memory_order_release); }

int zv_log_set_level(uint32_t level) {
  if (level < ZV_LOG_CRITICAL || level > ZV_LOG_VERBOSE) return ZV_EINVAL;
  g_level.store(level, std::memory_order_relaxed);
  return ZV_OK;
}

uint32_t zv_log_get_level(void) { return g_level.load(std::memory_order_relaxed); }
uint32_t zv_log_current_level(void) { return zv_log_get_level(); }
int zv_log_level_enabled(uint32_t level) { return level <= zv_log_get_level(); }
int zv_log_check_level(uint32_t level) { return zv_log_level_enabled(level); }
int zv_log_not_ready(void) { return !zv_log_setup_ready(); }

}  // extern "C"
