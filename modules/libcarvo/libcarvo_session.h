// Internals of the multiplexing session shared by its files (libcarvo.cc the exports,
// libcarvo_session.cc the session's life and events, libcarvo_worker.cc the worker,
// libcarvo_pacing.cc the pacing, libcarvo_check.cc the output check and the near-end rule,
// libcarvo_replace.cc the safe replacement and its file-system seam), the merge and the
// tests.
#ifndef CARVO_LIBCARVO_SESSION_H
#define CARVO_LIBCARVO_SESSION_H

#include <stdint.h>
#include <stdio.h>

#include <atomic>

#include "modules/libcarvo/common.h"
#include "modules/libcarvo/libcarvo.h"

struct zv_array;
struct zv_mutex;
struct zv_string;
struct zv_thread;

// Pacing fields the host's setters write while the worker reads them.
struct carvo_pacing {
  std::atomic<uint32_t> mode{10};           // 0 automatic, other values factor mode
  std::atomic<uint32_t> cpu_threshold{70};  // percent
  uint32_t cwnd = 1;
  uint32_t ssthresh = 10;
  uint64_t frame_wait_ms = 0;
  zv_mutex* event = nullptr;  // "rate_mutex": auto-reset event every pacing wait uses
  uint64_t last_adjust_ms = 0;
  std::atomic<int32_t> rate_factor{0};  // ms per video packet; -1 waits until woken
  uint32_t base_fps = 15;
  uint32_t limit_fps = 15;
  uint64_t frame_interval_ms = 66;
  uint64_t last_frame_ms = 0;
  uint32_t fast_frames = 0;
  uint32_t slow_frames = 0;
};

struct carvo_session {
  zv_string* output_path = nullptr;
  zv_string* temp_path = nullptr;
  zv_array* inputs = nullptr;  // carvo_input*, one reference each
  carvo_input* video_input = nullptr;
  carvo_input* audio_input = nullptr;
  carvo_ff::output_ptr output;  // writes temp_path
  uint32_t async = 0;
  zv_thread* worker = nullptr;  // "carvo-thread", async sessions only
  zv_mutex* mutex = nullptr;    // "carvo", recursive
  std::atomic<uint8_t> stop_requested{0};
  std::atomic<uint32_t> keep_output{1};
  uint32_t keep_temp_file = 0;
  FILE* video_dump = nullptr;
  FILE* audio_dump = nullptr;
  carvo_pacing pacing;
  int64_t duration_ms = -1;
  carvo_event_cb callback = nullptr;
  void* user = nullptr;
  uint64_t video_written = 0;
  uint64_t audio_written = 0;
  int64_t out_duration_ms = 0;
  uint64_t check_cost_ms = 0;
  // Thread id of the running worker (0 when none), so that a close from inside the
  // session's own callback is recognised and deferred to the end of the run.
  std::atomic<uint32_t> worker_tid{0};
  std::atomic<uint8_t> close_deferred{0};
};

extern "C" {

// The session's life behind the exports (the handles are checked there). open: 0, or
// the open's code with *handle null; add_input: 0 or -5; start: as carvo_start.
int carvo_session_open(carvo_session** handle, const char* path, zv_variant* params, int async);
int carvo_session_add_input(carvo_session* s, carvo_input* input);
int carvo_session_start(carvo_session* s, carvo_event_cb cb, void* user);
void carvo_session_stop(carvo_session* s, int keep);
// Destroys now, or at the end of the run when called on the session's own worker.
void carvo_session_close(carvo_session* s);
void carvo_session_destroy(carvo_session* s);
// Closes the output's file, logging a failure.
void carvo_session_close_output_io(carvo_session* s);

// The whole run on the calling thread; the stop event's value.
int carvo_worker_run(carvo_session* s);
int32_t carvo_worker_thread_main(zv_thread* thread, void* user);

// A string's text, "" for none.
const char* carvo_str_of(const zv_string* s);

// Fires one event with its log line; times the host's callback.
void carvo_fire_event(carvo_session* s, int event, int value);

// The pacing step after each video read.
void carvo_rate_control(carvo_session* s);
// The host's pacing setters: out-of-range values are ignored; both wake a pacing wait.
void carvo_pacing_set(carvo_session* s, uint32_t mode, uint32_t cpu_threshold);
void carvo_pacing_set_factor(carvo_session* s, int ms);

// True when an input that failed at its current position lies within five seconds (at
// its average byte rate over `seconds`) of its end.
bool carvo_check_nearly_end(carvo_input* in, int64_t seconds);

// Reads the finished temporary MP4 back: 0, -2, -5 or -20; fills out_duration_ms and
// check_cost_ms.
int carvo_check_output(carvo_session* s, const char* temp_path);

// Puts the temporary file in place of the output without losing an existing output:
// 0, -2, -5 or -17.
int carvo_finalize_output(carvo_session* s);

// File-system seam of the replacement (and of the merge's): rename never replaces an
// existing target and returns 0, -1 or a positive errno (errno is also left set);
// remove returns 0 or a negative code. Null hooks restore the base runtime's calls.
typedef int (*carvo_rename_fn)(const char* from, const char* to);
typedef int (*carvo_remove_fn)(const char* path);
void carvo_fs_set_hooks(carvo_rename_fn rename_fn, carvo_remove_fn remove_fn);
int carvo_fs_rename(const char* from, const char* to);
int carvo_fs_remove(const char* path);

// Seam for the pacing's CPU reading (process and system load in hundredths of a
// percent); null restores zv_cpu_usage.
typedef int (*carvo_cpu_usage_fn)(uint32_t* process, uint32_t* system);
void carvo_pacing_set_cpu_source(carvo_cpu_usage_fn fn);

// The multiplexer's FFmpeg log threshold (FFmpeg level numbers), process-wide.
int carvo_ff_log_threshold(void);

}  // extern "C"

#endif
