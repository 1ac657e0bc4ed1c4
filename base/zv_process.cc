/*
 * Answers questions about the running process and its system, loads shared modules, and runs
 * functions on one chosen application thread. Most path and version answers are worked out on
 * first use and kept in static storage, so a returned const char pointer is not the caller's to
 * free. For the application thread, zv_app_thread_setup with a window comes first;
 * zv_run_in_app_thread then queues a function, zv_app_thread_pump runs it there, and
 * zv_app_thread_cleanup ends the arrangement. g_app_mu guards the dispatcher pointer, while
 * atomics hold the two thread ids.
 */
#include "base/zv_process.h"

#include "base/zv_errors.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "base/zv_alloc.h"
#include "base/zv_log.h"
#include "base/zv_text.h"
#include "base/zv_thread.h"
#include "base/zv_time.h"
#include "platform/proc/zv_proc_platform.h"

// Lines of this module carry its module name, not a source path.
#define UTIL_LOG(level, ...) zv_log_write("zv_util", __LINE__, __func__, (level), 0, __VA_ARGS__)

namespace {

constexpr size_t kPathMax = 4096;

// The directory part of a path without trailing separator; false without a '/'.
bool dir_of(const char* path, std::string* out) {
  const char* slash = strrchr(path, '/');
  if (!slash) return false;
  // "/usr/bin/tool" gives "/usr/bin"; "/tool" gives an empty text, which the next line repairs.
  out->assign(path, (size_t)(slash - path));
  if (out->empty()) *out = "/";  // a file in the root keeps the root
  return true;
}

struct PathCache {
  std::string app_path;
  std::string app_dir;
  bool has_app_dir = false;
  std::string app_name;
  std::string log_dir;
};

// The static local is built once, even with concurrent first calls, and never changes, so c_str()
// pointers into it need no lock.
const PathCache& paths() {
  static const PathCache cache = [] {
    PathCache c;
    char buf[kPathMax];
    if (zv_pproc_exe_path(buf, sizeof buf) > 0) c.app_path = buf;
    c.has_app_dir = dir_of(c.app_path.c_str(), &c.app_dir);
    c.log_dir = c.has_app_dir ? c.app_dir : "";
    const char* base = strrchr(c.app_path.c_str(), '/');
    base = base ? base + 1 : c.app_path.c_str();
    // Cuts at the first dot, not the last: "/opt/tool.v2.bin" gives "tool". If the path could not
    // be read, every text here is empty.
    c.app_name.assign(base, strcspn(base, "."));
    return c;
  }();
  return cache;
}

// Serialises the setters of both overrides; the getters take no lock and go by the atomic flags.
std::mutex g_override_mu;
char g_app_dir_test[kPathMax];
std::atomic<bool> g_has_app_dir_test{false};
char g_app_data_override[kPathMax];
std::atomic<bool> g_has_app_data_override{false};

std::mutex g_appdata_mu;
char g_appdata_dir[kPathMax];
std::atomic<bool> g_appdata_ready{false};

std::mutex g_app_mu;  // guards the dispatcher pointer against a concurrent post
zv_pproc_dispatcher* g_dispatcher = nullptr;
std::atomic<uint32_t> g_app_thread{0};
std::atomic<uint32_t> g_worker_thread{0};

// The function travels as the lparam of a message, so a posted call takes the same route as a
// message given to the window procedure.
void run_posted(void* fn) {
  zv_app_msg_wndproc(nullptr, ZV_APP_MSG_RUN, 0, (intptr_t)fn);
}

template <typename T>
bool seq_newer(T a, T b) {
  // The cast back matters for 16 bits, where the subtraction is done in int: 2 and 65534 give
  // -65532, which becomes 4. That is below 32768, so 2 counts as newer across the wrap.
  const T d = (T)(a - b);
  const T half = (T)((T)1 << (sizeof(T) * 8 - 1));
  if (d == 0) return false;
  // At exactly half the range both directions have the same distance; comparing the values makes
  // just one of the two newer.
  if (d == half) return a > b;
  return d < half;
}

}  // namespace

extern "C" {

const char* zv_app_path(void) { return paths().app_path.c_str(); }

const char* zv_app_dir(void) {
  if (g_has_app_dir_test.load(std::memory_order_acquire)) return g_app_dir_test;
  const PathCache& c = paths();
  return c.has_app_dir ? c.app_dir.c_str() : nullptr;
}

void zv_set_app_dir_for_test(const char* dir) {
  std::lock_guard<std::mutex> g(g_override_mu);
  // Null, or a path of 4096 bytes or more, switches the override off and brings the real directory
  // back.
  if (!dir || strlen(dir) >= sizeof g_app_dir_test) {
    g_has_app_dir_test.store(false, std::memory_order_release);
    return;
  }
  zv_strlcpy(g_app_dir_test, dir, sizeof g_app_dir_test);
  g_has_app_dir_test.store(true, std::memory_order_release);
}

const char* zv_app_name(void) { return paths().app_name.c_str(); }

// The executable's directory like zv_app_dir, but "" where that gives null, and not affected by
// the test override.
const char* zv_log_dir(void) { return paths().log_dir.c_str(); }

const char* zv_sdk_module_dir(void) {
  static const std::string dir = [] {
    char buf[kPathMax];
    // The address of this very function tells the platform which module to look up. A failure
    // gives an empty text, which is kept like a result.
    if (zv_pproc_module_path((const void*)&zv_sdk_module_dir, buf, sizeof buf) < 0) {
      UTIL_LOG(ZV_LOG_WARNING, "get HMODULE failed with error(%u)", (unsigned)errno);
      return std::string();
    }
    std::string d;
    if (!dir_of(buf, &d)) {
      UTIL_LOG(ZV_LOG_WARNING, "get module file name fialed with error(%u)", (unsigned)EINVAL);
      return std::string();
    }
    return d;
  }();
  return dir.c_str();
}

const char* zv_appdata_dir(void) {
  if (g_appdata_ready.load(std::memory_order_acquire)) return g_appdata_dir;
  std::lock_guard<std::mutex> g(g_appdata_mu);
  // Tested again because another thread may have finished the work while this one waited for the
  // mutex.
  if (g_appdata_ready.load(std::memory_order_relaxed)) return g_appdata_dir;
  char home[kPathMax];
  if (zv_pproc_data_home(home, sizeof home) < 0) {
    UTIL_LOG(ZV_LOG_ERROR, "create dir in appdata folder failed(%d) errmsg(%s)", ENOENT, strerror(ENOENT));
    return nullptr;
  }
  std::string dir = std::string(home) + "/Orvanta/Zelvik";
  // size() leaves out the terminator, hence >=: a path of 4095 bytes just fits.
  if (dir.size() >= sizeof g_appdata_dir) return nullptr;
  if (zv_pproc_is_dir(dir.c_str()) != 0) {
    int err = zv_pproc_mkdirs(dir.c_str());
    if (err != 0) {
      char text[256];
      // Relies on the GNU strerror_r, which returns the text and may leave the buffer unused.
      UTIL_LOG(ZV_LOG_ERROR, "create dir in appdata folder failed(%d) errmsg(%s)", err,
               strerror_r(err, text, sizeof text));
      return nullptr;  // not cached: a later call tries again
    }
  }
  zv_strlcpy(g_appdata_dir, dir.c_str(), sizeof g_appdata_dir);
  g_appdata_ready.store(true, std::memory_order_release);
  return g_appdata_dir;
}

void zv_set_app_data_dir(const char* dir) {
  // Null and "" are ignored, so an override can be replaced but not taken back.
  if (!dir || !dir[0]) return;
  if (strlen(dir) >= sizeof g_app_data_override) {
    // A cut path would name another folder.
    UTIL_LOG(ZV_LOG_WARNING, "app data dir too long (%zu bytes), ignored", strlen(dir));
    return;
  }
  std::lock_guard<std::mutex> g(g_override_mu);
  zv_strlcpy(g_app_data_override, dir, sizeof g_app_data_override);
  g_has_app_data_override.store(true, std::memory_order_release);
}

const char* zv_app_data_dir(void) {
  // An override is returned as given; only the default folder is created when it does not exist.
  if (g_has_app_data_override.load(std::memory_order_acquire)) return g_app_data_override;
  return zv_appdata_dir();
}

// ---- shared modules ----

void* zv_load_library(const char* name) {
  // The loader's own search comes first; a bare name is then tried in the executable's directory
  // and in the one of the SDK module.
  if (!name || !name[0]) return nullptr;
  std::string n = name;
  for (char& c : n) {
    if (c == '\\') c = '/';
  }
  // "codecs\h264.dll" becomes "codecs/h264.so", "h264" becomes "h264.so", and "libx.so.1" stays as
  // it is.
  const size_t dll = n.find(".dll");
  if (dll != std::string::npos) {
    n.replace(dll, 4, ".so");
  } else if (n.find(".so") == std::string::npos) {
    n += ".so";
  }
  void* m = zv_pproc_dl_open(n.c_str());
  if (m) return m;
  // The number logged is a fixed ENOENT; the loader's own text follows on the next line.
  UTIL_LOG(ZV_LOG_WARNING, "load library '%s' failed with error(%u)", n.c_str(), (unsigned)ENOENT);
  UTIL_LOG(ZV_LOG_WARNING, "%s", zv_pproc_dl_error());
  if (n.find('/') != std::string::npos) return nullptr;

  // Only absolute directories: the current directory is never searched.
  const char* app = zv_log_dir();
  // An unknown directory is an empty text and fails this test too.
  if (app[0] == '/') {
    std::string p = std::string(app) + "/" + n;
    m = zv_pproc_dl_open(p.c_str());
    if (m) return m;
    UTIL_LOG(ZV_LOG_WARNING, "load library failed with error(%u)", (unsigned)ENOENT);
  }
  const char* sdk = zv_sdk_module_dir();
  if (sdk[0] == '/') {
    std::string p = std::string(sdk) + "/" + n;
    m = zv_pproc_dl_open(p.c_str());
    if (m) return m;
    UTIL_LOG(ZV_LOG_WARNING, "load library '%s' failed with error(%u)", p.c_str(), (unsigned)ENOENT);
  }
  return nullptr;
}

void* zv_load_symbol(void* module, const char* name) {
  if (!module || !name) return nullptr;
  void* s = zv_pproc_dl_symbol(module, name);
  if (!s) {
    UTIL_LOG(ZV_LOG_WARNING, "load symbole %s failed with error(%u)", name, (unsigned)ENOENT);
    UTIL_LOG(ZV_LOG_WARNING, "%s", zv_pproc_dl_error());
  }
  return s;
}

void zv_unload_library(void* module) { zv_pproc_dl_close(module); }

zv_string* zv_library_path(const char* name) {
  // Loading shows which file the search picks. The module is released again below, so the caller
  // only gets a string to free.
  void* m = zv_load_library(name);
  if (!m) return nullptr;
  char buf[kPathMax];
  zv_string* s = zv_pproc_dl_path(m, buf, sizeof buf) > 0 ? zv_string_new(buf) : nullptr;
  zv_unload_library(m);
  return s;
}

uint64_t zv_module_version(void* module) { return 0; }

// A readable file gives version 0; on failure *version keeps its value.
int zv_file_version(const char16_t* path, uint64_t* version) {
  if (!path || !version) return -1;
  int32_t units = 0;
  while (path[units]) units++;
  zv_string* p = zv_utf16_to_utf8(path, units);
  if (!p) return -1;
  const bool ok = zv_pproc_readable(p->data);
  zv_string_free(p);
  if (!ok) return -1;
  *version = 0;
  return 0;
}

// ---- operating system ----

bool zv_os_version_info(zv_os_version_record* out) {
  if (!out) return false;
  memset(out, 0, sizeof *out);
  char release[128];
  uint32_t major = 0, minor = 0, patch = 0;
  if (zv_pproc_kernel(&major, &minor, &patch, release, sizeof release) != 0) return false;
  out->size = sizeof *out;
  out->major = major;
  out->minor = minor;
  out->build = patch;
  // Copies at most 127 units and not the terminator, which the memset above has already supplied.
  for (size_t i = 0; release[i] && i < 127; i++) out->csd_version[i] = (char16_t)release[i];
  // The value that zv_os_name_for takes for a workstation.
  out->product_type = 1;
  return true;
}
static_assert(sizeof(zv_os_version_record) == 284, "the size of the system's record");

uint32_t zv_os_version(void) {
  static const uint32_t v = [] {
    zv_os_version_record r;
    if (!zv_os_version_info(&r)) return 0u;
    // Kernel 6.8.12 gives 0x0608000C. A part too large for its field is cut: a minor of 300
    // becomes 44.
    return (r.major & 0xFF) << 24 | (r.minor & 0xFF) << 16 | (r.build & 0xFFFF);
  }();
  return v;
}

bool zv_os_is_vista_or_later(void) { return true; }
bool zv_os_is_win8_or_later(void) { return true; }
bool zv_os_is_win81_or_later(void) { return true; }
bool zv_os_is_win10_or_later(void) { return true; }

// x64 and server_r2 matter only for 5.2. An unknown minor of major 5, 6 or 10 gives null, any
// other major a text: 6.4 is null, 7.0 is "Windows Unknown".
const char* zv_os_name_for(uint32_t major, uint32_t minor, uint8_t product_type, bool x64,
                           bool server_r2) {
  const bool workstation = product_type == 1;
  if (major == 5) {
    switch (minor) {
      case 0: return "Windows 2000";
      case 1: return "Windows XP";
      case 2:
        if (workstation && x64) return "Windows XP Professional x64 Edition";
        return server_r2 ? "Windows Server 2003 R2" : "Windows Server 2003";
      default: return nullptr;
    }
  }
  if (major == 6) {
    switch (minor) {
      case 0: return workstation ? "Windows Vista" : "Windows Server 2008";
      case 1: return workstation ? "Windows 7" : "Windows Server 2008 R2";
      case 2: return workstation ? "Windows 8" : "Windows Server 2012";
      case 3: return workstation ? "Windows 8.1" : "Windows Server 2012 R2";
      default: return nullptr;
    }
  }
  if (major == 10) {
    if (minor == 0) return workstation ? "Windows 10" : "Windows Server 2016";
    return nullptr;
  }
  return "Windows Unknown";
}

const char* zv_os_name(void) {
  static const std::string name = [] {
    char release[128];
    if (zv_pproc_kernel(nullptr, nullptr, nullptr, release, sizeof release) != 0) {
      return std::string("Linux Unknown");
    }
    return std::string("Linux ") + release;
  }();
  return name.c_str();
}

zv_string* zv_os_name_string(void) {
  const char* n = zv_os_name();
  return zv_string_new(n ? n : "unknown");
}

uint32_t zv_process_handle_count(void) {
  int n = zv_pproc_fd_count();
  return n > 0 ? (uint32_t)n : 0;
}

int zv_enable_high_resolution_timer(void) { return 0; }
int zv_disable_high_resolution_timer(void) { return 0; }

int zv_display_rect(uint32_t index, zv_rect* rect) {
  if (!rect) return ZV_EINVAL;
  int32_t w = 0, h = 0;
  // On failure rect is left as it was.
  if (zv_pproc_display_size(index, &w, &h) != 0) return -1;
  zv_rect_set(rect, 0, 0, w, h);
  return 0;
}

int zv_screen_size(int32_t* width, int32_t* height) {
  int32_t w = 0, h = 0;
  // A failed query is reported as 0 by 0 with result 0, so callers must look at the sizes. Either
  // pointer may be null.
  if (zv_pproc_display_size(0, &w, &h) != 0) w = h = 0;
  if (width) *width = w;
  if (height) *height = h;
  return 0;
}

// ---- application thread ----

int zv_app_thread_setup(int create_window) {
  const uint32_t self = zv_thread_current_id();
  // Only a setup with a dispatcher is tied to the main thread; without one, the calling thread
  // simply becomes the application thread.
  if (create_window) {
    int err = 0;
    const uint32_t main_tid = zv_get_main_thread_id(&err);
    if (err != 0 || main_tid == 0) {
      UTIL_LOG(ZV_LOG_ERROR, "fail to get main thread id %d", err);
      return ZV_EWRONGTHREAD;
    }
    if (main_tid != self) {
      UTIL_LOG(ZV_LOG_ERROR, "main tid %d but run on tid %d", (int)main_tid, (int)self);
      return ZV_EWRONGTHREAD;
    }
    std::lock_guard<std::mutex> g(g_app_mu);
    // A repeated setup keeps the existing dispatcher.
    if (!g_dispatcher) {
      g_dispatcher = zv_pproc_dispatcher_create();
      if (!g_dispatcher) return ZV_ENOMEM;
    }
  }
  // Stored last, so a failed setup leaves the earlier id in force.
  g_app_thread.store(self);
  return 0;
}

int zv_app_thread_cleanup(void) {
  zv_pproc_dispatcher* d;
  {
    std::lock_guard<std::mutex> g(g_app_mu);
    // Posting happens under the same mutex, so a concurrent post has either finished by now or
    // will find null. The dispatcher can then be destroyed outside the lock.
    d = g_dispatcher;
    g_dispatcher = nullptr;
  }
  zv_pproc_dispatcher_destroy(d);
  g_app_thread.store(0);
  return 0;
}

intptr_t zv_app_msg_wndproc(void* window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (message == ZV_APP_MSG_RUN && lparam) {
    ((zv_app_msg_fn)lparam)(window, message, wparam, lparam);
  }
  return 0;
}

void zv_run_in_app_thread(zv_app_msg_fn fn) {
  if (!fn) return;
  // Four attempts with three pauses of 10 ms can hold the caller up for about 30 ms. A call from
  // the application thread is queued as well, not run at once.
  for (int attempt = 0; attempt < 4; attempt++) {
    {
      // Released before the pause, so cleanup can go ahead meanwhile; each attempt reads the
      // pointer anew and drops fn once it is null.
      std::lock_guard<std::mutex> g(g_app_mu);
      if (!g_dispatcher) return;
      if (zv_pproc_dispatcher_post(g_dispatcher, run_posted, (void*)fn) == 0) return;
    }
    if (attempt == 3) break;
    UTIL_LOG(ZV_LOG_WARNING, "retry post task to main thread");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  UTIL_LOG(ZV_LOG_WARNING, "run in main thread failed");
}

int zv_app_thread_pump(int32_t timeout_ms) {
  zv_pproc_dispatcher* d;
  {
    std::lock_guard<std::mutex> g(g_app_mu);
    // Copied so that pumping runs without g_app_mu: a posted function may call
    // zv_run_in_app_thread, which locks that mutex and would deadlock. In return, cleanup must not
    // run during a pump.
    d = g_dispatcher;
  }
  if (!d) return ZV_ENOTOPEN;
  if (!zv_in_app_thread()) return ZV_EWRONGTHREAD;
  return zv_pproc_dispatcher_pump(d, timeout_ms);
}

void zv_set_worker_thread(void) { g_worker_thread.store(zv_thread_current_id()); }

bool zv_in_app_thread(void) {
  // 0 stands for no thread, so nobody qualifies before setup or after cleanup.
  const uint32_t t = g_app_thread.load();
  return t != 0 && t == zv_thread_current_id();
}

bool zv_in_worker_thread(void) {
  const uint32_t t = g_worker_thread.load();
  return t != 0 && t == zv_thread_current_id();
}

bool zv_thread_check(uint32_t flags) {
  // Flag 1 asks for the application thread and 2 for the worker; 3 accepts either, and 0 gives
  // false.
  return ((flags & 1) && zv_in_app_thread()) || ((flags & 2) && zv_in_worker_thread());
}

// ---- small helpers ----

int zv_random(void) {
  static std::once_flag seeded;
  // Seeded a single time, as seeding again would restart the sequence. rand() shares its state
  // with the whole process.
  std::call_once(seeded, [] { srand((unsigned)zv_time_us()); });
  return rand();
}

// The pointers must not be null. Equal values are not newer either way; for different ones,
// swapping the arguments flips the answer.
bool zv_seq16_newer(const uint16_t* a, const uint16_t* b) { return seq_newer<uint16_t>(*a, *b); }
bool zv_seq32_newer(const uint32_t* a, const uint32_t* b) { return seq_newer<uint32_t>(*a, *b); }
bool zv_seq64_newer(const uint64_t* a, const uint64_t* b) { return seq_newer<uint64_t>(*a, *b); }

const char* zv_get_unknown_name(void) { return "UNKNOWN"; }
const char* zv_get_log_dir_text(void) { return zv_log_dir(); }
int zv_get_zero(void) { return 0; }
int zv_get_six(void) { return 6; }
int zv_get_five(void) { return 5; }
}
