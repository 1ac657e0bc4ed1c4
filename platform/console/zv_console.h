// Standard output for the log paths.
#ifndef ZV_CONSOLE_H
#define ZV_CONSOLE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Writes all bytes to standard output; 0, or -1 when it is closed or broken (never SIGPIPE).
int zv_console_write(const char* data, size_t len);
// Non-zero when standard output is a terminal (colours make sense).
int zv_console_is_tty(void);

#ifdef __cplusplus
}
#endif

#endif
