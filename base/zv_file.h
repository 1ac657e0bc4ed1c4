// Files and paths: the one way the library touches the file system. Paths going in are
// UTF-8 and go to the kernel as bytes; paths coming out are UTF-8 with '/' separators.
// Wide paths are UTF-16 (char16_t). The module keeps no state.
#ifndef ZV_FILE_H
#define ZV_FILE_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#include "base/zv_string.h"

#ifdef __cplusplus
extern "C" {
#endif

struct zv_variant;

typedef struct zv_file_status {
  int64_t size;   // bytes
  uint32_t mode;  // stat mode bits (S_IFDIR 0x4000, S_IRUSR 0x100, S_IWUSR 0x80, ...)
  int32_t link_count;
  uint64_t device;  // device and inode name one file whatever path or link reaches it
  uint64_t inode;
} zv_file_status;

bool zv_file_exists(const char* path);
bool zv_is_dir(const char* path);
bool zv_is_file(const char* path);
// 0, or -1 with errno left as stat set it.
int zv_file_stat(const char* path, zv_file_status* status);
int zv_file_stream_stat(FILE* stream, zv_file_status* status);

// Mode texts as fopen takes them; the first letter (after blanks) must be r, w or a, any
// other letter is logged and the open is tried all the same.
FILE* zv_fopen(const char* path, const char* mode);
FILE* zv_fopenw(const char16_t* path, const char16_t* mode);
FILE* zv_fopen_ansi(const char* path, const char* mode);
int zv_fseek(FILE* stream, int64_t offset, int origin);
int64_t zv_ftell(FILE* stream);
// Size in bytes, the position left unchanged; negative when a tell or seek fails.
int64_t zv_file_size(FILE* stream);

// *data is a zv_malloc block of size + 1 bytes, zero at [size]. 0; -104 for a null out
// pointer; -1 when the file cannot be opened, sized or read; -113 when out of memory.
int zv_file_read_all(const char* path, char** data, int64_t* size);
// 0, or -1 when the file cannot be opened or the bytes do not all reach it.
int zv_file_write_all(const char* path, const void* data, int64_t size);
// 0 when both files hold the same bytes, else -1.
int zv_file_compare(const char* path_a, const char* path_b);
// 0; -1 for a null or empty path or when the removal fails.
int zv_file_remove(const char* path);
// Never replaces an existing target. 0; -1 for a null or empty path; else the positive
// errno (EEXIST when the target exists).
int zv_rename(const char* from, const char* to);
// Replaces an existing target in one step. 0; -1 for a null or empty path; else the
// positive errno.
int zv_rename_replace(const char* from, const char* to);
// Flushes a file or a directory to the device. 0, or the positive errno.
int zv_file_sync(const char* path);
// An exclusive hold on a file (created when absent, never truncated) that ends
// with zv_file_unlock or with the process. 0 with *fd set; EWOULDBLOCK while another
// holder has it; else the positive errno (EISDIR for a folder).
int zv_file_lock(const char* path, int* fd);
void zv_file_unlock(int fd);
// Status of the held file, wherever it has been renamed to: 0 or -1 with errno set.
int zv_file_lock_stat(int fd, zv_file_status* status);
// Creates every missing directory of the path. 0 (also when it already exists); -104 for
// a null or empty path; -1 when a creation fails.
int zv_mkdirs(const char* path);
// The current directory, or null.
zv_string* zv_current_dir(void);

// Directory walks; symbolic links to directories are listed but never followed.
int32_t zv_count_files(const char* dir, bool recursive);
// Array variant of path strings ("dir/name"), depth-first pre-order, or null (also for
// an empty directory).
struct zv_variant* zv_enum_files(const char* dir, bool recursive);
typedef int (*zv_enum_files_fn)(zv_string* path, void* user);
// fn gets every entry except directories walked recursively; the string is freed after
// the call. 0; -104 for an empty directory or null fn; -113; or the first non-zero result
// of a recursive walk.
int zv_enum_files_cb(const char* dir, bool recursive, zv_enum_files_fn fn, void* user);

// Pure path helpers (no file-system access).
const char* zv_path_basename(const char* path);
const char16_t* zv_wpath_basename(const char16_t* path);
const char* zv_str_file_ext(const char* text);
const char* zv_path_ext(const char* path);
bool zv_path_has_file_name(const char* path);
zv_string* zv_path_join(const char* dir, const char* name);
// Zeroed zv_malloc block of (dir length + name length + 2) units.
char16_t* zv_wpath_join(const char16_t* dir, const char16_t* name);
zv_string* zv_path_dirname(const char* path);
zv_string* zv_path_stem(const char* path);
zv_string* zv_path_strip_ext(const char* path);
char* zv_path_to_slash(char* path);
char16_t* zv_wpath_to_slash(char16_t* path);
char* zv_path_to_backslash(char* path);
char16_t* zv_wpath_to_backslash(char16_t* path);

#ifdef __cplusplus
}
#endif

#endif
