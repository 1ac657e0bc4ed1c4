// Between the base log's write path and its set-up.
#ifndef ZV_LOG_INTERNAL_H
#define ZV_LOG_INTERNAL_H

#include <stdarg.h>
#include <stdint.h>

// Formats and routes a line through the set-up when there is one; false when not set up
// (the caller then prints the plain message).
bool zv_log_setup_write(const char* file, uint32_t line, uint32_t level, int to_file, const char* fmt,
                        va_list args);
bool zv_log_setup_ready();

#endif
