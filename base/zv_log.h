// Base log: the logging path of the base runtime, media, bitstream and codec layers.
// A line goes to the hook when one is installed, else to standard output, or once set up
// to the console and log file of base/zv_log_setup.h.
#ifndef ZV_LOG_H
#define ZV_LOG_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// text: the formatted message alone (at most 16383 bytes); length: the formatted length,
// which can exceed what text holds, or -1 when formatting failed.
typedef void (*zv_log_hook)(uint32_t level, const char* file, const void* unused, uint32_t line,
                            const char* text, int length);

void zv_log_write(const char* file, uint32_t line, const char* func, uint32_t level, int to_file,
                  const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 6, 7)))
#endif
    ;
void zv_log_vwrite(const char* file, uint32_t line, const char* func, uint32_t level, int to_file,
                   const char* fmt, va_list args);
void zv_log_set_hook(zv_log_hook hook);
int zv_log_set_level(uint32_t level);  // 0, or -104 unless 1 <= level <= 6
uint32_t zv_log_get_level(void);
uint32_t zv_log_current_level(void);
int zv_log_level_enabled(uint32_t level);
int zv_log_check_level(uint32_t level);
int zv_log_not_ready(void);

#ifdef __cplusplus
}
#endif

// Levels of both loggers: lower is more severe; a line is written when its level is at most
// the current one.
#define ZV_LOG_CRITICAL 1
#define ZV_LOG_ERROR 2
#define ZV_LOG_WARNING 3
#define ZV_LOG_INFO 4
#define ZV_LOG_DEBUG 5
#define ZV_LOG_VERBOSE 6
#define ZV_LOG_TRACE 7

// The log texts written through these macros are the documented lines, spelling included:
// hosts and tests match them, so they must not be corrected.
// Lines also go to the log file once the base log is set up (base/zv_log_setup.h).
#define ZV_LOG(level, ...) zv_log_write(__FILE__, __LINE__, __func__, (level), 1, __VA_ARGS__)
#define ZV_LOGE(...) ZV_LOG(ZV_LOG_ERROR, __VA_ARGS__)
#define ZV_LOGW(...) ZV_LOG(ZV_LOG_WARNING, __VA_ARGS__)
#define ZV_LOGI(...) ZV_LOG(ZV_LOG_INFO, __VA_ARGS__)
#define ZV_LOGD(...) ZV_LOG(ZV_LOG_DEBUG, __VA_ARGS__)
#define ZV_LOGV(...) ZV_LOG(ZV_LOG_VERBOSE, __VA_ARGS__)

#endif
