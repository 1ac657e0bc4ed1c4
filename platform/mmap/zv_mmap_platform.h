// File and mapping calls behind the memory-mapped append file.
#ifndef ZV_MMAP_PLATFORM_H
#define ZV_MMAP_PLATFORM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  ZV_PMAP_READ = 0,    // open existing, read only
  ZV_PMAP_CREATE = 1,  // create or truncate, read and write; other writers allowed
  ZV_PMAP_APPEND = 2,  // open or create, read and write; no other writer
};

// File descriptor, or -1 with *err set to the system error.
int zv_pmap_open(const char* path, int kind, int* err);
void zv_pmap_close(int fd);
// Current size, or -1 with *err set.
int64_t zv_pmap_file_size(int fd, int* err);
int64_t zv_pmap_page_size(void);
// Makes [offset, offset + len) of the file backed by disk blocks (growing the file);
// 0 or the system error.
int zv_pmap_reserve(int fd, int64_t offset, int64_t len);
// Shared view of [offset, offset + len); null with *err set.
void* zv_pmap_map(int fd, int64_t offset, int64_t len, int writable, int* err);
void zv_pmap_unmap(void* view, int64_t len);
// Sets the end of the file; 0 or the system error.
int zv_pmap_set_end(int fd, int64_t size);

#ifdef __cplusplus
}
#endif

#endif
