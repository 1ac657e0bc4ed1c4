// What the library needs from its process and the operating system: where the host
// executable and this library lie, loading shared modules, the OS version, a dispatcher
// that runs posted functions on the host's application thread, random numbers and
// wrap-around sequence comparison. Paths are cached on first use, never freed, and use
// '/' separators.
#ifndef ZV_PROCESS_H
#define ZV_PROCESS_H

#include <stdbool.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#include "base/zv_hex.h"
#include "base/zv_string.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- paths and directories ----
const char* zv_app_path(void);  // the executable's full path; "" when it cannot be read
const char* zv_app_dir(void);   // its directory without trailing '/'; null without one
const char* zv_app_name(void);  // its file name up to the first '.'
const char* zv_log_dir(void);   // the executable's directory; "" without one
const char* zv_sdk_module_dir(void);  // the directory of the module holding this library
// The user's application-data folder + "/Orvanta/Zelvik", created when missing; null
// (logged) when it cannot be made.
const char* zv_appdata_dir(void);
void zv_set_app_data_dir(const char* dir);  // at most 259 bytes; "" is ignored
const char* zv_app_data_dir(void);          // the override when set, else zv_appdata_dir
// Tests only: makes zv_app_dir answer dir (null: back to the executable's directory), so
// that configuration files can come from a fixture folder.
void zv_set_app_dir_for_test(const char* dir);

// ---- shared modules ----
// A name given as "x" or "x.dll" is looked for as "x.so". Without a directory part the
// system's search comes first, then the executable's directory, then this library's.
void* zv_load_library(const char* name);
void* zv_load_symbol(void* module, const char* name);
void zv_unload_library(void* module);
zv_string* zv_library_path(const char* name);  // full path of what zv_load_library finds
uint64_t zv_module_version(void* module);      // 0: shared objects carry no version record
// -1 for null arguments or a file that cannot be read; else 0 with *version 0.
int zv_file_version(const char16_t* path, uint64_t* version);

// ---- operating system ----
typedef struct zv_os_version_record {
  uint32_t size;  // 284
  uint32_t major;
  uint32_t minor;
  uint32_t build;
  uint32_t platform_id;
  char16_t csd_version[128];
  uint16_t service_pack_major;
  uint16_t service_pack_minor;
  uint16_t suite_mask;
  uint8_t product_type;  // 1 workstation, 2 domain controller, 3 server
  uint8_t reserved;
} zv_os_version_record;

bool zv_os_version_info(zv_os_version_record* out);  // the kernel's release numbers
uint32_t zv_os_version(void);  // major << 24 | minor << 16 | build; 0 when unknown
// Whether the system offers what these versions brought; always true on this platform.
bool zv_os_is_vista_or_later(void);
bool zv_os_is_win8_or_later(void);
bool zv_os_is_win81_or_later(void);
bool zv_os_is_win10_or_later(void);
// The Windows product name of a version (null for a known major with an unknown minor).
const char* zv_os_name_for(uint32_t major, uint32_t minor, uint8_t product_type, bool x64,
                           bool server_r2);
const char* zv_os_name(void);           // "Linux <release>" here
zv_string* zv_os_name_string(void);     // "unknown" for null
uint32_t zv_process_handle_count(void);  // open file descriptors; 0 on failure
int zv_enable_high_resolution_timer(void);   // 0: timers are fine-grained already
int zv_disable_high_resolution_timer(void);  // 0
// -104 for a null rectangle, -1 when there is no such display.
int zv_display_rect(uint32_t index, zv_rect* rect);
int zv_screen_size(int32_t* width, int32_t* height);  // 0; 0x0 without a display

// ---- application thread ----
#define ZV_APP_MSG_CLASS "UIMsgWnd"
#define ZV_APP_MSG_RUN 10042

typedef intptr_t (*zv_app_msg_fn)(void* window, uint32_t message, uintptr_t wparam,
                                  intptr_t lparam);

// With create_window, only on the process's main thread: makes the dispatcher and
// records the caller as the application thread (-120 elsewhere). Without, only records.
int zv_app_thread_setup(int create_window);
int zv_app_thread_cleanup(void);  // 0; drops what was posted and not run
// Message ZV_APP_MSG_RUN with a non-null lparam calls lparam as a zv_app_msg_fn.
intptr_t zv_app_msg_wndproc(void* window, uint32_t message, uintptr_t wparam, intptr_t lparam);
// Queues fn to run on the application thread; nothing without a dispatcher.
void zv_run_in_app_thread(zv_app_msg_fn fn);
// The host's message loop: runs what was posted, waiting up to timeout_ms (< 0: until
// something arrives) for the first one. The count run, -110 without a dispatcher, -120
// off the application thread.
int zv_app_thread_pump(int32_t timeout_ms);
void zv_set_worker_thread(void);
bool zv_in_app_thread(void);
bool zv_in_worker_thread(void);
bool zv_thread_check(uint32_t flags);  // bit 0 application thread, bit 1 worker thread

// ---- small helpers ----
int zv_random(void);  // rand(), seeded once per process from the monotonic clock
bool zv_seq16_newer(const uint16_t* a, const uint16_t* b);
bool zv_seq32_newer(const uint32_t* a, const uint32_t* b);
bool zv_seq64_newer(const uint64_t* a, const uint64_t* b);
const char* zv_get_unknown_name(void);  // "UNKNOWN"
const char* zv_get_log_dir_text(void);  // zv_log_dir
int zv_get_zero(void);
int zv_get_six(void);
int zv_get_five(void);

#ifdef __cplusplus
}
#endif

#endif
