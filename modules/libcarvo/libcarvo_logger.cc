// The exported face of the default logger: each function forwards to the process-wide
// instance.
#include <stdarg.h>

#include "base/zv_logger.h"
#include "modules/libcarvo/libcarvo.h"

extern "C" {

// Gives C callers a flat interface to the process-wide logger, so that they pass no logger handle;
// opening, closing and setting the level therefore act on state shared by the whole process.
int carvo_default_logger_open_with_file(const char* path, int flag) {
  return zv_logger_open_file(zv_logger_default(), path, flag, flag);
}

int carvo_default_logger_open_with_callback(zv_logger_callback cb, void* user, int async) {
  return zv_logger_open_with_callback(zv_logger_default(), cb, user, async);
}

void carvo_default_logger_close(void) { zv_logger_close(zv_logger_default()); }

uint32_t carvo_default_logger_get_level(void) { return zv_logger_get_level(zv_logger_default()); }

void carvo_default_logger_set_level(uint32_t level) {
  zv_logger_set_level(zv_logger_default(), level);
}

void carvo_default_logger_write(const char* file, uint32_t line, uint32_t level, uint32_t console,
                                const char* fmt, ...) {
  // Variadic arguments cannot be forwarded as they are, so they are packed into a va_list; va_end
  // has to run in this same function before it returns.
  va_list args;
  va_start(args, fmt);
  zv_logger_vwrite(zv_logger_default(), file, line, level, console, fmt, args);
  va_end(args);
}

// The caller owns args: it starts and ends the list, and must not read further from it after this
// call.
void carvo_default_logger_write_varg(const char* file, uint32_t line, uint32_t level,
                                     uint32_t console, const char* fmt, va_list args) {
  zv_logger_vwrite(zv_logger_default(), file, line, level, console, fmt, args);
}

}  // extern "C"
