/*
 * Answers questions about the running process and its host from /proc, /sys, the environment, the
 * password database and the dynamic loader, and keeps a small job queue. Functions that return a
 * text finish in put or fail, which leave either the copied text or an empty string in the
 * caller's buffer. The loader calls record their failures in one error text per thread, so a
 * thread reads back its own failure. In the dispatcher, post appends under the mutex, pump takes
 * the whole queue and runs it on the calling thread, and destroy comes last, once no thread is
 * inside the other two.
 */
#include "platform/proc/zv_proc_platform.h"

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "base/zv_alloc.h"

namespace {

// Copies a text whole or not at all: 4 bytes need a cap of at least 5 because of the terminator,
// and a smaller buffer gets "" and -1.
int put(char* buf, size_t cap, const char* text, size_t len) {
  if (!buf || cap == 0) return -1;
  if (len + 1 > cap) {
    buf[0] = 0;
    return -1;
  }
  memcpy(buf, text, len);
  buf[len] = 0;
  return (int)len;
}

int fail(char* buf, size_t cap) {
  if (buf && cap) buf[0] = 0;
  return -1;
}

// Set on failure and not cleared by a later success. The pointer that zv_pproc_dl_error hands out
// is into this string, so it holds only until the same thread fails again or ends.
thread_local std::string t_dl_error;

}  // namespace

struct zv_pproc_dispatcher {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<zv_pproc_job, void*>> jobs;
};

extern "C" {

int zv_pproc_exe_path(char* buf, size_t cap) {
  char tmp[4096];
  // readlink does not terminate its result, so one byte of tmp is held back for the zero.
  ssize_t n = readlink("/proc/self/exe", tmp, sizeof tmp - 1);
  if (n <= 0) return fail(buf, cap);
  tmp[n] = 0;
  // The kernel marks a replaced or removed executable; the path is still the one it ran from.
  static const char kDeleted[] = " (deleted)";
  const size_t dl = sizeof kDeleted - 1;
  // The suffix is 10 bytes long: "/opt/a (deleted)" has 16 and is cut to the 6 of "/opt/a".
  // Requiring n > dl keeps tmp + n - dl inside the buffer.
  if ((size_t)n > dl && strcmp(tmp + n - dl, kDeleted) == 0) n -= (ssize_t)dl;
  return put(buf, cap, tmp, (size_t)n);
}

int zv_pproc_module_path(const void* addr, char* buf, size_t cap) {
  Dl_info info;
  if (!dladdr(addr, &info) || !info.dli_fname || !info.dli_fname[0]) return fail(buf, cap);
  // With a null second argument realpath allocates the result, which is why it is freed after the
  // copy.
  char* real = realpath(info.dli_fname, nullptr);
  if (!real) {
    // A main program is named by how it was started; its real file is /proc/self/exe.
    return zv_pproc_exe_path(buf, cap);
  }
  int rc = put(buf, cap, real, strlen(real));
  free(real);
  return rc;
}

int zv_pproc_data_home(char* buf, size_t cap) {
  const char* xdg = getenv("XDG_DATA_HOME");
  // Relative values are invalid and ignored, as the base-directory rules say.
  if (xdg && xdg[0] == '/') return put(buf, cap, xdg, strlen(xdg));
  std::string home;
  const char* h = getenv("HOME");
  if (h && h[0] == '/') {
    home = h;
  } else {
    struct passwd pw, *res = nullptr;
    char tmp[4096];
    // The strings in pw point into tmp, so pw_dir has to be copied into home before this block
    // ends.
    if (getpwuid_r(getuid(), &pw, tmp, sizeof tmp, &res) != 0 || !res || !pw.pw_dir ||
        pw.pw_dir[0] != '/') {
      return fail(buf, cap);
    }
    home = pw.pw_dir;
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  home += "/.local/share";
  return put(buf, cap, home.c_str(), home.size());
}

void* zv_pproc_dl_open(const char* path) {
  // Clears any older message, so that the text read after a failure belongs to this dlopen.
  dlerror();
  void* m = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!m) {
    const char* e = dlerror();
    t_dl_error = e ? e : "unknown error";
  }
  return m;
}

void* zv_pproc_dl_symbol(void* module, const char* name) {
  dlerror();
  void* s = dlsym(module, name);
  if (!s) {
    const char* e = dlerror();
    // A symbol may exist with the value null. dlerror then has nothing to report, and the caller
    // still gets null with a text of its own.
    t_dl_error = e ? e : "symbol is null";
  }
  return s;
}

void zv_pproc_dl_close(void* module) {
  if (module) dlclose(module);
}

const char* zv_pproc_dl_error(void) { return t_dl_error.c_str(); }

// The link map belongs to the loader and is not freed here. When realpath fails, the loader's own
// name for the module is returned as it stands.
int zv_pproc_dl_path(void* module, char* buf, size_t cap) {
  struct link_map* lm = nullptr;
  if (!module || dlinfo(module, RTLD_DI_LINKMAP, &lm) != 0 || !lm || !lm->l_name ||
      !lm->l_name[0]) {
    return fail(buf, cap);
  }
  char* real = realpath(lm->l_name, nullptr);
  int rc = real ? put(buf, cap, real, strlen(real)) : put(buf, cap, lm->l_name, strlen(lm->l_name));
  free(real);
  return rc;
}

int zv_pproc_is_dir(const char* path) {
  struct stat st;
  return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

int zv_pproc_mkdirs(const char* path) {
  if (!path || !path[0]) return EINVAL;
  std::string p = path;
  // Each pass ends a prefix at a slash or at the end of the path: "/a/b" gives "/a" and then
  // "/a/b". Starting at 1 keeps the root slash from yielding an empty prefix.
  for (size_t i = 1; i <= p.size(); i++) {
    if (i < p.size() && p[i] != '/') continue;
    std::string prefix = p.substr(0, i);
    if (zv_pproc_is_dir(prefix.c_str()) == 0) continue;
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    // EEXIST may mean that someone else made the directory in the meantime, or that a file has the
    // name; only this second look tells them apart.
    if (zv_pproc_is_dir(prefix.c_str()) != 0) return ENOTDIR;
  }
  return 0;
}

int zv_pproc_readable(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  // A directory can also be opened read-only, so the type is checked, on the open descriptor
  // rather than on the path, which could name another file by now.
  int ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  return ok;
}

int zv_pproc_kernel(uint32_t* major, uint32_t* minor, uint32_t* patch, char* release,
                    size_t cap) {
  struct utsname u;
  if (uname(&u) != 0) return -1;
  unsigned a = 0, b = 0, c = 0;
  // Numbers that do not parse stay 0: "6.1-rc3" gives 6, 1 and 0.
  sscanf(u.release, "%u.%u.%u", &a, &b, &c);
  if (major) *major = a;
  if (minor) *minor = b;
  if (patch) *patch = c;
  if (release) put(release, cap, u.release, strlen(u.release));
  return 0;
}

int zv_pproc_fd_count(void) {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  int n = 0;
  const int own = dirfd(d);
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (atoi(e->d_name) == own) continue;  // the listing's own descriptor
    n++;
  }
  closedir(d);
  return n;
}

int zv_pproc_display_size(uint32_t index, int32_t* width, int32_t* height) {
  DIR* d = opendir("/sys/class/drm");
  if (!d) return -1;
  // Connector order is the sorted directory order, so an index means the same each time.
  std::deque<std::string> names;
  while (struct dirent* e = readdir(d)) {
    // Connectors look like "card0-HDMI-A-1"; the dash leaves out the bare "card0" entry.
    if (strchr(e->d_name, '-') && strncmp(e->d_name, "card", 4) == 0) names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  uint32_t seen = 0;
  for (const std::string& n : names) {
    std::string base = "/sys/class/drm/" + n;
    char status[32] = {0};
    FILE* f = fopen((base + "/status").c_str(), "re");
    if (!f) continue;
    // Comparing from the start of the line matters, since "disconnected" contains the same word.
    bool connected = fgets(status, sizeof status, f) && strncmp(status, "connected", 9) == 0;
    fclose(f);
    if (!connected) continue;
    int w = 0, h = 0;
    f = fopen((base + "/modes").c_str(), "re");
    if (!f) continue;
    bool have = fscanf(f, "%dx%d", &w, &h) == 2 && w > 0 && h > 0;
    fclose(f);
    if (!have) continue;
    // Only displays that are connected and have a usable first mode are counted, so index 1 is the
    // second of those. The outputs are written on a match alone.
    if (seen++ == index) {
      *width = w;
      *height = h;
      return 0;
    }
  }
  return -1;
}

zv_pproc_dispatcher* zv_pproc_dispatcher_create(void) {
  void* mem = zv_mallocz(sizeof(zv_pproc_dispatcher));
  return mem ? new (mem) zv_pproc_dispatcher() : nullptr;
}

int zv_pproc_dispatcher_post(zv_pproc_dispatcher* d, zv_pproc_job job, void* arg) {
  if (!d || !job) return -1;
  {
    std::lock_guard<std::mutex> g(d->mu);
    // The callers come through a C interface, so running out of memory must become a return value
    // and not an exception.
    try {
      d->jobs.emplace_back(job, arg);
    } catch (const std::bad_alloc&) {
      return -1;
    }
  }
  // Notifying after the unlock lets the woken thread take the mutex at once. It also means that d
  // must stay alive until post has returned.
  d->cv.notify_one();
  return 0;
}

int zv_pproc_dispatcher_pump(zv_pproc_dispatcher* d, int32_t timeout_ms) {
  if (!d) return 0;
  std::deque<std::pair<zv_pproc_job, void*>> batch;
  {
    std::unique_lock<std::mutex> lk(d->mu);
    auto ready = [d] { return !d->jobs.empty(); };
    if (timeout_ms < 0) {
      d->cv.wait(lk, ready);
    } else if (!d->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), ready)) {
      return 0;
    }
    // Swapping empties the queue in one step. Jobs posted while the batch runs wait for the next
    // pump, so a job that reposts itself cannot keep this call going forever.
    batch.swap(d->jobs);
  }
  // Jobs run without the lock so that they may post again.
  for (auto& j : batch) j.first(j.second);
  return (int)batch.size();
}

void zv_pproc_dispatcher_destroy(zv_pproc_dispatcher* d) {
  if (!d) return;
  // The object was built by placement new in zv_mallocz memory, so it is destroyed by hand and its
  // block goes back through zv_free.
  d->~zv_pproc_dispatcher();
  zv_free(d);
}
}
