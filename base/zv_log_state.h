// Inside the base log's set-up: the state record shared by the set-up (keys, path, write
// path) and the file side (opening, rotation, the worker). Only base/zv_log_*.cc include it.
#ifndef ZV_LOG_STATE_H
#define ZV_LOG_STATE_H

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <deque>
#include <string>
#include <utility>

#include "base/zv_list.h"
#include "base/zv_log_setup.h"
#include "base/zv_mmap_file.h"
#include "base/zv_mutex.h"
#include "base/zv_string.h"
#include "base/zv_thread.h"

struct zv_log_state {
  FILE* stream;
  zv_mmap_file* mmap;
  int64_t bytes;
  std::string dir;        // the path as set: guarded by mutex once the worker runs
  std::string name;
  // The path the file is opened at: the worker's (direct mode: under mutex). Path changes
  // reach it in queue order, so lines queued before a change stay in the old file.
  std::string file_dir;
  std::string file_name;
  std::deque<std::pair<std::string, std::string>> path_changes;  // guarded by mutex
  zv_log_line_callback callback;
  zv_mutex* mutex;   // "log-mutex": the queue, the flags, dir and name
  zv_thread* worker;  // "log-worker"
  zv_slist* head;    // pending lines (zv_string*), appended at tail
  zv_slist* tail;
  bool console;
  bool file_open;        // stream or mmap holds an open file
  bool flush_requested;
  std::atomic<bool> file_on;  // read by every writer, turned off by the file path
  bool first_opened;
  bool use_mmap;
  bool mmap_direct;
};

// The directory used when no path was given.
std::string zv_log_default_dir();
// True on a thread inside the file path: its own lines must not be queued.
bool zv_log_in_file_path();
// Caller holds the mutex: appends a line (null: a path-change marker); false (the line
// freed) without memory.
bool zv_log_enqueue_locked(zv_log_state* s, zv_string* line, bool* was_empty);
// Takes the line over: to the queue, or straight to the file in direct mode.
void zv_log_submit(zv_log_state* s, zv_string* line);
// Closes the open file (the next line opens the path again).
void zv_log_close_file(zv_log_state* s);
int32_t log_thread_proc(zv_thread* thread, void* user);
// Stops and joins the worker (its final write included), then closes and frees everything.
void zv_log_free_state(zv_log_state* s);

#endif
