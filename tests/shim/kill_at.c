/*
 * Test-only preload library: watches the calls that move, link, sync or remove files
 * inside one folder and can kill the process right before or right after the Nth of
 * them, so a test can stop a run at every step of the output's replacement.
 *
 *   CARVO_KILL_DIR     the folder watched (paths inside it, or the folder itself)
 *   CARVO_KILL_TRACE   a file that receives one line per watched call: "<n> <call> <names>"
 *   CARVO_KILL_AT      "<n>:before" or "<n>:after": SIGKILL at that watched call
 *   CARVO_KILL_NO_RENAMEAT2  when set, renameat2 fails with EINVAL (file systems without it)
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int g_count = 0;

static int watched(const char* path) {
  const char* dir = getenv("CARVO_KILL_DIR");
  if (!dir || !*dir || !path) return 0;
  size_t n = strlen(dir);
  return strncmp(path, dir, n) == 0 && (path[n] == '/' || path[n] == '\0');
}

static int watched_fd(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, size - 1);
  if (n < 0) return 0;
  out[n] = '\0';
  return watched(out);
}

static const char* base(const char* path) {
  const char* dir = getenv("CARVO_KILL_DIR");
  size_t n = dir ? strlen(dir) : 0;
  if (path[n] == '\0') return ".";
  return path + n + 1;
}

/* Called around a watched call; returns the call's number. */
static int step(const char* call, const char* a, const char* b) {
  int n = ++g_count;
  const char* trace = getenv("CARVO_KILL_TRACE");
  if (trace && *trace) {
    FILE* f = fopen(trace, "a");
    if (f) {
      fprintf(f, "%d %s %s%s%s\n", n, call, base(a), b ? " " : "", b ? base(b) : "");
      fclose(f);
    }
  }
  return n;
}

static void maybe_kill(int n, const char* when) {
  const char* at = getenv("CARVO_KILL_AT");
  if (!at) return;
  char* end = NULL;
  long want = strtol(at, &end, 10);
  if (want == n && end && *end == ':' && strcmp(end + 1, when) == 0) raise(SIGKILL);
}

#define NEXT(name, type) static type real_##name; if (!real_##name) real_##name = (type)dlsym(RTLD_NEXT, #name)

/* Absolute form of a path relative to the current folder, for matching. */
static const char* absolute(const char* path, char* buf, size_t size) {
  if (!path || path[0] == '/') return path;
  if (!getcwd(buf, size)) return path;
  size_t n = strlen(buf);
  snprintf(buf + n, size - n, "/%s", path);
  return buf;
}

typedef int (*rename_t)(const char*, const char*);
typedef int (*renameat_t)(int, const char*, int, const char*);
typedef int (*renameat2_t)(int, const char*, int, const char*, unsigned);
typedef int (*link_t)(const char*, const char*);
typedef int (*linkat_t)(int, const char*, int, const char*, int);
typedef int (*unlink_t)(const char*);
typedef int (*unlinkat_t)(int, const char*, int);
typedef int (*fsync_t)(int);

/* Before a call on one or two paths: its number when watched (after a kill check), else 0. */
static int pre(const char* call, const char* a, const char* b) {
  char ba[PATH_MAX], bb[PATH_MAX];
  const char* pa = absolute(a, ba, sizeof ba);
  const char* pb = b ? absolute(b, bb, sizeof bb) : NULL;
  if (!watched(pa) && !(pb && watched(pb))) return 0;
  int n = step(call, pa, pb);
  maybe_kill(n, "before");
  return n;
}

static int post(int n, int r) {
  int e = errno;
  if (n) maybe_kill(n, "after");
  errno = e;
  return r;
}

int rename(const char* from, const char* to) {
  NEXT(rename, rename_t);
  int n = pre("rename", from, to);
  return post(n, real_rename(from, to));
}

int renameat(int fd1, const char* from, int fd2, const char* to) {
  NEXT(renameat, renameat_t);
  int n = pre("renameat", from, to);
  return post(n, real_renameat(fd1, from, fd2, to));
}

int renameat2(int fd1, const char* from, int fd2, const char* to, unsigned flags) {
  NEXT(renameat2, renameat2_t);
  if (getenv("CARVO_KILL_NO_RENAMEAT2")) {
    errno = EINVAL;
    return -1;
  }
  int n = pre("renameat2", from, to);
  return post(n, real_renameat2(fd1, from, fd2, to, flags));
}

int link(const char* from, const char* to) {
  NEXT(link, link_t);
  int n = pre("link", from, to);
  return post(n, real_link(from, to));
}

int linkat(int fd1, const char* from, int fd2, const char* to, int flags) {
  NEXT(linkat, linkat_t);
  int n = pre("linkat", from, to);
  return post(n, real_linkat(fd1, from, fd2, to, flags));
}

int unlink(const char* path) {
  NEXT(unlink, unlink_t);
  int n = pre("unlink", path, (const char*)NULL);
  return post(n, real_unlink(path));
}

int unlinkat(int fd, const char* path, int flags) {
  NEXT(unlinkat, unlinkat_t);
  int n = pre("unlinkat", path, (const char*)NULL);
  return post(n, real_unlinkat(fd, path, flags));
}

static int sync_call(const char* call, fsync_t fn, int fd) {
  char path[PATH_MAX];
  if (!watched_fd(fd, path, sizeof path)) return fn(fd);
  int n = step(call, path, NULL);
  maybe_kill(n, "before");
  int r = fn(fd);
  int e = errno;
  maybe_kill(n, "after");
  errno = e;
  return r;
}

int fsync(int fd) {
  NEXT(fsync, fsync_t);
  return sync_call("fsync", real_fsync, fd);
}

int fdatasync(int fd) {
  NEXT(fdatasync, fsync_t);
  return sync_call("fdatasync", real_fdatasync, fd);
}
