/*
 * Opens, sizes and maps files for shared memory access. A descriptor from zv_pmap_open serves the
 * other calls; a writer reserves space before mapping it, and can trim the file with
 * zv_pmap_set_end.
 */
#include "platform/mmap/zv_mmap_platform.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {

int zv_pmap_open(const char* path, int kind, int* err) {
  int flags = O_CLOEXEC;
  switch (kind) {
    case ZV_PMAP_READ: flags |= O_RDONLY; break;
    case ZV_PMAP_CREATE: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    case ZV_PMAP_APPEND: flags |= O_RDWR | O_CREAT; break;
    default: *err = EINVAL; return -1;
  }
  int fd;
  do {
    fd = open(path, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  if (kind != ZV_PMAP_READ) {
    // Two writers mapping the same tail would overwrite each other's lines.
    int op = (kind == ZV_PMAP_APPEND ? LOCK_EX : LOCK_SH) | LOCK_NB;
    // An appender excludes other writers, while creators can share the file with each other.
    // Readers take no lock.
    if (flock(fd, op) != 0) {
      *err = errno;
      close(fd);
      return -1;
    }
  }
  return fd;
}

void zv_pmap_close(int fd) {
  if (fd >= 0) close(fd);
}

int64_t zv_pmap_file_size(int fd, int* err) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *err = errno;
    return -1;
  }
  return (int64_t)st.st_size;
}

int64_t zv_pmap_page_size(void) {
  long p = sysconf(_SC_PAGESIZE);
  return p > 0 ? (int64_t)p : 4096;
}

// posix_fallocate returns its error directly instead of setting errno. Reserving real blocks first
// means that a full disk shows up here, not as a fault while writing to the mapping.
int zv_pmap_reserve(int fd, int64_t offset, int64_t len) {
  int r;
  do {
    r = posix_fallocate(fd, (off_t)offset, (off_t)len);
  } while (r == EINTR);
  return r;
}

// The offset must be a multiple of the page size.
void* zv_pmap_map(int fd, int64_t offset, int64_t len, int writable, int* err) {
  int prot = PROT_READ | (writable ? PROT_WRITE : 0);
  void* p = mmap(nullptr, (size_t)len, prot, MAP_SHARED, fd, (off_t)offset);
  if (p == MAP_FAILED) {
    *err = errno;
    return nullptr;
  }
  return p;
}

void zv_pmap_unmap(void* view, int64_t len) {
  if (view) munmap(view, (size_t)len);
}

int zv_pmap_set_end(int fd, int64_t size) {
  int r;
  do {
    r = ftruncate(fd, (off_t)size);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : errno;
}
}
