// Default logger: the logging path of the multiplexer and transcoding. One static
// instance (zv_logger_default) serves the library; the host drives it through the
// exported carvo_default_logger_* functions. It writes lines to a memory-mapped log file
// or hands them to a host callback, optionally on its own executor thread "logger".
// Until it is opened it has no output and every line is dropped.
#ifndef ZV_LOGGER_H
#define ZV_LOGGER_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zv_logger zv_logger;

// text ends with a newline; length counts it. The exported header declares the same type
// under the same guard, so that a file may include both.
#ifndef ZV_LOGGER_CALLBACK_DECLARED
#define ZV_LOGGER_CALLBACK_DECLARED
typedef void (*zv_logger_callback)(void* user, uint32_t level, const char* file, uint32_t line,
                                   const char* text, uint32_t length);
#endif

// The process-wide instance.
zv_logger* zv_logger_default(void);

uint32_t zv_logger_get_level(zv_logger* logger);  // 4 for null
void zv_logger_set_level(zv_logger* logger, uint32_t level);

// Drops the line unless logger, file and fmt are given and level <= the logger's level.
// file is a source path; only its base name reaches the line.
void zv_logger_write(zv_logger* logger, const char* file, uint32_t line, uint32_t level,
                     uint32_t console, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 6, 7)))
#endif
    ;
void zv_logger_vwrite(zv_logger* logger, const char* file, uint32_t line, uint32_t level,
                      uint32_t console, const char* fmt, va_list args);

// Level back to 4; with async, starts the executor "logger" with the task
// "carvo-logger". 0, -5 when the executor or task cannot be made, or the task's error.
int zv_logger_init(zv_logger* logger, int async, int console);
// path may be null (console only). 0, -7 when the file cannot be opened, -5 without
// memory for the lock, executor or task; on failure the logger is left closed.
int zv_logger_open_file(zv_logger* logger, const char* path, int async, int console);
// Closes an earlier output, then hands every line to cb (as zv_logger_init). -6 for a
// null logger.
int zv_logger_open_with_callback(zv_logger* logger, zv_logger_callback cb, void* user, int async);
// Writes every line already queued, then releases the outputs. Level and flags stay.
void zv_logger_close(zv_logger* logger);

// Separate loggers (the library itself only uses the default one). -6 for missing
// arguments; on failure *out is null.
int zv_logger_create_with_callback(zv_logger** out, zv_logger_callback cb, void* user, int async);
int zv_logger_create_with_file(zv_logger** out, const char* path, int async, int console);
void zv_logger_destroy(zv_logger* logger);

#ifdef __cplusplus
}
#endif

#include "base/zv_log.h"  // the level names, shared by both loggers

// The log texts written through these macros are the documented lines, spelling included:
// hosts and tests match them, so they must not be corrected.
// The call site's file and line on a given logger, or on the default one.
#define ZV_LOGGER_TO(logger, level, ...) \
  zv_logger_write((logger), __FILE__, __LINE__, (level), 0, __VA_ARGS__)
#define ZV_LOGGER(level, ...) ZV_LOGGER_TO(zv_logger_default(), (level), __VA_ARGS__)
#define ZV_LOGGER_C(...) ZV_LOGGER(ZV_LOG_CRITICAL, __VA_ARGS__)
#define ZV_LOGGER_E(...) ZV_LOGGER(ZV_LOG_ERROR, __VA_ARGS__)
#define ZV_LOGGER_W(...) ZV_LOGGER(ZV_LOG_WARNING, __VA_ARGS__)
#define ZV_LOGGER_I(...) ZV_LOGGER(ZV_LOG_INFO, __VA_ARGS__)
#define ZV_LOGGER_D(...) ZV_LOGGER(ZV_LOG_DEBUG, __VA_ARGS__)
#define ZV_LOGGER_V(...) ZV_LOGGER(ZV_LOG_VERBOSE, __VA_ARGS__)

#endif
