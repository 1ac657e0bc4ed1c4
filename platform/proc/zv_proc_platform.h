// Process services of the host system behind the process utilities.
#ifndef ZV_PROC_PLATFORM_H
#define ZV_PROC_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Each writes a zero-terminated text into buf and returns its length, or -1 (buf "")
// when it cannot be found or does not fit.
int zv_pproc_exe_path(char* buf, size_t cap);
// The file of the module holding addr.
int zv_pproc_module_path(const void* addr, char* buf, size_t cap);
int zv_pproc_data_home(char* buf, size_t cap);

// Module loading; dl_error gives the last failure's text (never null).
void* zv_pproc_dl_open(const char* path);
void* zv_pproc_dl_symbol(void* module, const char* name);
void zv_pproc_dl_close(void* module);
const char* zv_pproc_dl_error(void);
int zv_pproc_dl_path(void* module, char* buf, size_t cap);

// 0 when the path names a directory (mkdirs: made with its parents; 0, or errno).
int zv_pproc_is_dir(const char* path);
int zv_pproc_mkdirs(const char* path);
int zv_pproc_readable(const char* path);  // 1 when the file can be opened for reading

// The kernel's release: numbers and the text (e.g. "6.1.0-17-amd64"). 0, or -1.
int zv_pproc_kernel(uint32_t* major, uint32_t* minor, uint32_t* patch, char* release,
                    size_t cap);
int zv_pproc_fd_count(void);  // -1 when it cannot be counted
// Size of the index-th connected display's first mode; 0, or -1 when there is none.
int zv_pproc_display_size(uint32_t index, int32_t* width, int32_t* height);

// A queue of posted functions run by whoever pumps it.
typedef struct zv_pproc_dispatcher zv_pproc_dispatcher;
typedef void (*zv_pproc_job)(void* arg);
zv_pproc_dispatcher* zv_pproc_dispatcher_create(void);
// 0, or -1 when the job cannot be queued.
int zv_pproc_dispatcher_post(zv_pproc_dispatcher* d, zv_pproc_job job, void* arg);
// Runs queued jobs, waiting up to timeout_ms (< 0: no limit) for the first; the count run.
int zv_pproc_dispatcher_pump(zv_pproc_dispatcher* d, int32_t timeout_ms);
void zv_pproc_dispatcher_destroy(zv_pproc_dispatcher* d);  // unrun jobs are dropped

#ifdef __cplusplus
}
#endif

#endif
