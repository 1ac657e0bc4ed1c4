// File-system calls behind files and paths and the JSON file writer.
#ifndef ZV_FS_PLATFORM_H
#define ZV_FS_PLATFORM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "base/zv_string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zv_fs_info {
  int64_t size;
  uint32_t mode;  // stat mode bits
  int32_t link_count;
  bool is_dir;
  bool is_regular;
  uint64_t device;  // with inode: names one file whatever path or link reaches it
  uint64_t inode;
} zv_fs_info;

// 0, or -1 with errno set (symbolic links are followed).
int zv_fs_stat(const char* path, zv_fs_info* info);
// 0, or -1 with errno set.
int zv_fs_stream_stat(FILE* stream, zv_fs_info* info);
int zv_fs_seek(FILE* stream, int64_t offset, int origin);
int64_t zv_fs_tell(FILE* stream);
// Removes a file (not a directory); 0 or -1 with errno set.
int zv_fs_unlink(const char* path);
// Never replaces an existing target: 0 or the system error (EEXIST then).
int zv_fs_rename_noreplace(const char* from, const char* to);
// Replaces an existing target in one step (readers see the old file or the new one, never
// neither): 0 or the system error.
int zv_fs_rename_replace(const char* from, const char* to);
// Flushes a file's or a directory's contents and metadata to the device: 0 or the system
// error. A directory's sync makes a rename or removal inside it durable.
int zv_fs_sync_path(const char* path);
// Opens (creating it when absent, never truncating) and locks a file (not a folder) for this
// holder alone; the lock lasts until zv_fs_unlock_file and ends with the process, so a
// file left by a crash is free again. 0 with *fd set, EWOULDBLOCK when another holder
// (in this process or another) has it, or the system error.
int zv_fs_lock_file(const char* path, int* fd);
void zv_fs_unlock_file(int fd);
// 0, or -1 with errno set: the locked file's status (whatever its name is now).
int zv_fs_fd_stat(int fd, zv_fs_info* info);

// 0 (also when the directory already exists), or -1 with errno set.
int zv_fs_mkdir(const char* path);
zv_string* zv_fs_current_dir(void);

// Calls fn for every entry except "." and ".."; a non-zero result stops the walk. is_dir
// is false for a symbolic link, whatever it points at. 0, or the system error when the
// directory cannot be opened.
typedef int (*zv_fs_entry_fn)(const char* name, bool is_dir, void* user);
int zv_fs_list_dir(const char* dir, zv_fs_entry_fn fn, void* user);

// Replaces the file with the bytes, or leaves it as it was: 0 or the system error. A
// symbolic link is kept and its target replaced; an existing file keeps its permissions.
int zv_fs_replace_file(const char* path, const void* data, size_t size);

#ifdef __cplusplus
}
#endif

#endif
