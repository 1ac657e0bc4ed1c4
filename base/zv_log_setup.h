// Set-up of the base log: once zv_log_setup has run (and no hook is installed), every line
// gets a time prefix and goes to the console and/or, for lines written with to_file, to a
// log file that the thread "log-worker" appends to, rotating it at a size limit.
//
// Line format: "HH:MM:SS.mmm|L|file.cc:line|TID|message\n", L one of E W I D (else U),
// TID the thread id in upper-case hexadecimal. A new file, and the first one of the
// process, starts with "[zelvik new process]". Rotation renames the file to "<name>.1"
// (replacing an older one) and starts again.
#ifndef ZV_LOG_SETUP_H
#define ZV_LOG_SETUP_H

#include <stdint.h>

#include "base/zv_string.h"
#include "base/zv_variant.h"

#ifdef __cplusplus
extern "C" {
#endif

// What a stored "log-callback" pointer must be: called on the log worker with each file
// line (without the level byte, newline included) in place of writing it to the file.
typedef void (*zv_log_line_callback)(uint32_t level, const char* line, int length);

// Sets the rotation size, at least 10 MiB (0xA00000); returns the size now in force.
uint64_t zv_log_set_size_max(uint64_t bytes);
// Keys (all optional): "log-console", "log-mmap", "log-mmap-direct" (booleans);
// "log-path" or "log_path" (a directory, or a file path); "log-level" or "log_level"
// (1..6); "log-size-max" (bytes); "log-callback" or "log_callback" (a raw-pointer variant
// holding a zv_log_line_callback). 0 set up (also when it was already); -104 a present key
// with a bad value ("invalid log_level" / "invalid log_callback" logged); -1 no directory,
// or the lock or the worker cannot be made. A failed set-up leaves nothing behind.
int zv_log_setup(const zv_variant* params);
// The directory or file path of the log; changed (may be null) says whether it moved.
// 0; -110 not set up; -104 not a string with text; -113 no memory; -1 the directory cannot
// be made.
int zv_log_set_path(const zv_variant* path, uint8_t* changed);
// Flushes standard output and asks the worker to flush the file.
void zv_log_flush(void);
// Stops the worker after it has written every queued line, closes the file and forgets
// the set-up; lines then go to standard output again. 0.
int zv_log_cleanup(void);
// Queues a pending line (first byte the level, then the formatted line) for the file and
// takes it over in every case.
void zv_log_write_string(uint32_t level, zv_string* line);
// Tests only: the directory used when no path was given (null: the executable's).
void zv_log_set_default_dir_for_test(const char* dir);

#ifdef __cplusplus
}
#endif

#endif
