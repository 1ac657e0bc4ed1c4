/*
 * Wraps a stdio stream so that a file can be read while another thread is still writing it. A file
 * opened as complete has its size from the start and reads like plain stdio. A growing one has an
 * event instead: reads and seeks wait on it in timed steps until the data is there, the final size
 * is announced or the file is cancelled. carvo_file_complete and carvo_file_cancel set an atomic
 * flag first and signal afterwards, so a woken reader sees the change. carvo_file_close frees the
 * object, so no other call may still be running on it.
 */
#include "modules/libcarvo_util/carvo_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/zv_alloc.h"
#include "base/zv_file.h"
#include "base/zv_logger.h"
#include "base/zv_mutex.h"


// Lives in zv_mallocz memory and is built with placement new, so destroy() must run the destructor
// and zv_free, not delete.
struct carvo_file {
  FILE* stream = nullptr;
  // Written by the completing thread, read by the reader: published through `complete`.
  std::atomic<int64_t> complete_size{0};
  std::atomic<uint32_t> complete{0};
  zv_mutex* event = nullptr;  // growing files only; an auto-reset event
  // Set to 1 while a read that found itself beyond the final size is on its one extra wait.
  uint32_t eof_retry_cycles = 0;
  // Waits since the last success; it sets the length of the next one.
  uint32_t wait_count = 0;
  uint32_t wait_step_ms = 0;
  uint32_t max_wait_ms = 0;
  std::atomic<uint8_t> closed{0};
  char path[260] = {};
  zv_logger* logger = nullptr;
  int64_t last_pos = 0;
};

namespace {

constexpr uint32_t kWaitStepMs = 1000;
constexpr uint32_t kMaxWaitMs = 3000;
constexpr int64_t kSkipChunk = 1024;

// The event doubles as the mode flag: it exists only for files opened as incomplete, and stays
// after the final size is known.
bool is_growing(const carvo_file* f) { return f->event != nullptr; }
bool is_closed(const carvo_file* f) { return f->closed.load(std::memory_order_acquire) != 0; }
bool has_size(const carvo_file* f) { return f->complete.load(std::memory_order_acquire) != 0; }
int64_t final_size(const carvo_file* f) { return f->complete_size.load(std::memory_order_acquire); }

// Each wait in a row is one step longer, up to the cap: 1000, 2000, 3000 and then 3000 again. The
// product is made in 64 bits so that a long wait cannot wrap it.
uint32_t next_wait_ms(carvo_file* f) {
  f->wait_count += 1;
  uint64_t ms = static_cast<uint64_t>(f->wait_step_ms) * f->wait_count;
  return static_cast<uint32_t>(std::min<uint64_t>(f->max_wait_ms, ms));
}

// Also used on a half-opened file, hence the checks for a missing stream or event.
void destroy(carvo_file* f) {
  if (f->stream) fclose(f->stream);
  if (f->event) zv_mutex_destroy(f->event);
  f->~carvo_file();
  zv_free(f);
}

// The real size on disk, for the periodic line of a long wait; logging only.
void log_disk_size(carvo_file* f) {
  zv_file_status st{};
  int64_t size = zv_file_stat(f->path, &st) == 0 ? st.size : -1;
  ZV_LOGGER_TO((f)->logger, ZV_LOG_WARNING, "'%s' fsize size %lli pos %lli", zv_path_basename(f->path),
         static_cast<long long>(size), static_cast<long long>(zv_ftell(f->stream)));
}

}  // namespace

extern "C" {

// On failure *file is null and nothing stays allocated: -6 for no output pointer, -5 for no
// memory, -2 when the file cannot be opened, or the negative result of the size query.
int carvo_file_open(carvo_file** file, zv_logger* logger, const char* path, const char* mode,
                    int complete) {
  if (!file) return -6;
  *file = nullptr;
  void* mem = zv_mallocz(sizeof(carvo_file));
  if (!mem) return -5;
  carvo_file* f = new (mem) carvo_file();
  f->logger = logger;
  f->stream = (path && mode) ? zv_fopen(path, mode) : nullptr;
  if (!f->stream) {
    // Saved at once, since later calls may change errno.
    int err = errno;
    ZV_LOGGER_TO((f)->logger, ZV_LOG_ERROR, "Failed to open mode '%s' complete %d errno %d:'%s'", mode ? mode : "", complete,
           err, strerror(err));
    destroy(f);
    return -2;
  }
  zv_strlcpy(f->path, path, sizeof(f->path));
  if (complete) {
    int64_t size = zv_file_size(f->stream);
    if (size < 0) {
      destroy(f);
      return static_cast<int>(size);
    }
    // The size is stored before the flag, and the flag with release order, so whoever sees the
    // flag also sees the size.
    f->complete_size.store(size, std::memory_order_relaxed);
    f->complete.store(1, std::memory_order_release);
  } else {
    // A growing file is re-read where the writer has since filled it in, and stdio would
    // answer a seek back into its buffer with the stale bytes: read it unbuffered.
    setvbuf(f->stream, nullptr, _IONBF, 0);
    f->event = zv_mutex_create_recursive_with_cond("file");
    if (!f->event) {
      destroy(f);
      return -5;
    }
    f->wait_count = 0;
    f->wait_step_ms = kWaitStepMs;
    f->max_wait_ms = kMaxWaitMs;
  }
  *file = f;
  return 0;
}

void carvo_file_close(carvo_file** file) {
  if (!file || !*file) return;
  carvo_file* f = *file;
  *file = nullptr;
  f->closed.store(1, std::memory_order_release);
  if (f->event) zv_mutex_signal(f->event, 0);
  destroy(f);
}

// The first size stands; later calls return 0 and change nothing. A size of 0 is refused with -6.
int carvo_file_complete(carvo_file* f, int64_t size) {
  if (size == 0) return -6;
  if (!f || has_size(f)) return 0;
  f->complete_size.store(size, std::memory_order_relaxed);
  f->complete.store(1, std::memory_order_release);
  ZV_LOGGER_TO((f)->logger, ZV_LOG_INFO, "file complete %lli", static_cast<long long>(size));
  // Wakes a waiting reader, which would otherwise sleep out its step of up to three seconds.
  if (f->event) zv_mutex_signal(f->event, 0);
  return 0;
}

// Ends a wait in another thread but keeps the object, so the reader can still return through it.
// The flag is never cleared: later reads and seeks give -9.
void carvo_file_cancel(carvo_file* f) {
  if (!f) return;
  f->closed.store(1, std::memory_order_release);
  if (f->event) zv_mutex_signal(f->event, 0);
}

int carvo_file_is_complete(carvo_file* f) { return f && has_size(f) ? 1 : 0; }

int64_t carvo_file_complete_size(carvo_file* f) { return f && has_size(f) ? final_size(f) : 0; }

const char* carvo_file_path(carvo_file* f) { return f ? f->path : nullptr; }

int64_t carvo_file_tell(carvo_file* f) { return f ? zv_ftell(f->stream) : -6; }

// An unknown size is -1 here, but 0 in carvo_file_complete_size.
int64_t carvo_file_size(carvo_file* f) { return f && has_size(f) ? final_size(f) : -1; }

int carvo_file_at_eof(carvo_file* f) {
  if (!f || !has_size(f)) return 0;
  return zv_ftell(f->stream) >= final_size(f) ? 1 : 0;
}

// A complete file may give a short count, and -9 at its end. A growing file blocks until all n
// bytes are there or the end is reached, then returns what it has, possibly 0; -9 there means it
// was closed.
int64_t carvo_file_read(carvo_file* f, void* buffer, int64_t n) {
  if (!f || !buffer) return 0;
  if (is_closed(f)) {
    ZV_LOGGER_TO((f)->logger, ZV_LOG_ERROR, "carvo file is closed");
    return -9;
  }
  if (n <= 0) {
    ZV_LOGGER_TO((f)->logger, ZV_LOG_ERROR, "file read size is zero");
    return 0;
  }
  f->last_pos = zv_ftell(f->stream);
  auto* out = static_cast<uint8_t*>(buffer);

  if (!is_growing(f)) {
    size_t got = fread(out, 1, static_cast<size_t>(n), f->stream);
    if (got > 0) return static_cast<int64_t>(got);
    int64_t pos = zv_ftell(f->stream);
    // Nothing was read although the position is before the end, so this is not reported as end of
    // file.
    if (pos < final_size(f)) return 0;
    ZV_LOGGER_TO((f)->logger, ZV_LOG_INFO, "file eof reached pos %lli >= file size %lli", static_cast<long long>(pos),
           static_cast<long long>(final_size(f)));
    return -9;
  }

  int64_t remaining = n;
  for (;;) {
    // Continues behind what is already in the buffer: after 1000 of 4096 bytes the next call asks
    // for 3096 at offset 1000.
    size_t got = fread(out + (n - remaining), 1, static_cast<size_t>(remaining), f->stream);
    int at_eof = feof(f->stream);
    ZV_LOGGER_TO((f)->logger, ZV_LOG_DEBUG, "file read:%u actual:%u file size:%lli eof:%d", static_cast<unsigned>(remaining),
           static_cast<unsigned>(got), static_cast<long long>(final_size(f)), at_eof);
    // stdio's end-of-file state is sticky: without clearing it no later byte would be seen.
    if (at_eof || ferror(f->stream)) clearerr(f->stream);
    if (static_cast<int64_t>(got) == remaining) {
      f->wait_count = 0;
      return n;
    }
    remaining -= static_cast<int64_t>(got);
    // A short read ends the loop only when the final size is known and the position has reached
    // it. Before that, the missing bytes may still be written, so it waits.
    if (has_size(f)) {
      int64_t pos = zv_ftell(f->stream);
      int64_t size = final_size(f);
      ZV_LOGGER_TO((f)->logger, ZV_LOG_DEBUG, "file pos:%lli file size:%lli", static_cast<long long>(pos),
             static_cast<long long>(size));
      if (pos >= size) {
        ZV_LOGGER_TO((f)->logger, ZV_LOG_INFO, "file pos %lli > file size %lli", static_cast<long long>(pos),
               static_cast<long long>(size));
        if (pos == size) {
          f->wait_count = 0;
          ZV_LOGGER_TO((f)->logger, ZV_LOG_INFO, "expect %d actual read %d eof %d", static_cast<int>(n),
                 static_cast<int>(n - remaining), at_eof);
          return n - remaining;
        }
        // A position beyond the announced size gets one more wait and read. The second time, the
        // read returns what it has and resets the counter for the next call.
        if (f->eof_retry_cycles == 0) {
          f->eof_retry_cycles += 1;
          ZV_LOGGER_TO((f)->logger, ZV_LOG_INFO, "file may not reach eof, try a cycle");
        } else {
          f->eof_retry_cycles = 0;
          f->wait_count = 0;
          ZV_LOGGER_TO((f)->logger, ZV_LOG_INFO, "file not reach eof after a wait cycle, expect %u but read %u",
                 static_cast<unsigned>(n), static_cast<unsigned>(n - remaining));
          return n - remaining;
        }
      }
    }
    uint32_t ms = next_wait_ms(f);
    if (f->wait_count % 10 == 0) log_disk_size(f);
    ZV_LOGGER_TO((f)->logger, ZV_LOG_DEBUG, "file read wait ms %d eof:%d", static_cast<int>(ms), at_eof);
    // Signal or timeout makes no difference: the loop simply reads again.
    zv_mutex_lock_wait(f->event, static_cast<int>(ms), 0);
    if (is_closed(f)) {
      ZV_LOGGER_TO((f)->logger, ZV_LOG_ERROR, "file is closed");
      return -9;
    }
  }
}

int carvo_file_seek(carvo_file* f, int64_t offset, int whence) {
  if (!f) return -6;
  if (is_closed(f)) return -9;
  if (!is_growing(f)) return zv_fseek(f->stream, offset, whence) == 0 ? 0 : -1;
  // The position moves in any case, but success needs a known final size that the new position
  // reaches.
  if (whence == SEEK_END) {
    zv_fseek(f->stream, offset, SEEK_END);
    int64_t pos = zv_ftell(f->stream);
    ZV_LOGGER_TO((f)->logger, ZV_LOG_INFO, "file seek %d:%d pos:%lli", static_cast<int>(offset), whence,
           static_cast<long long>(pos));
    return has_size(f) && pos >= final_size(f) ? 0 : -9;
  }
  if (whence != SEEK_SET) return -9;
  // A negative offset can never be reached: waiting for it would never end.
  if (offset < 0) return -6;
  zv_fseek(f->stream, offset, SEEK_SET);
  // Asks again after each wait until the stream reports exactly the wanted offset; only a cancel
  // ends it earlier.
  while (zv_ftell(f->stream) != offset) {
    uint32_t ms = next_wait_ms(f);
    ZV_LOGGER_TO((f)->logger, ZV_LOG_DEBUG, "file seek wait ms %d", static_cast<int>(ms));
    zv_mutex_lock_wait(f->event, static_cast<int>(ms), 0);
    if (is_closed(f)) return -9;
    zv_fseek(f->stream, offset, SEEK_SET);
  }
  f->wait_count = 0;
  return 0;
}

int64_t carvo_file_skip(carvo_file* f, int64_t n) {
  if (!f) return -6;
  if (is_closed(f)) return -9;
  if (n <= 0) return 0;
  if (!is_growing(f)) {
    int64_t pos = zv_ftell(f->stream);
    if (pos < 0) return pos;
    // All or nothing: at position 900 of 1000, skipping 200 returns 0 and does not move.
    if (final_size(f) - pos < n) return 0;
    if (zv_fseek(f->stream, pos + n, SEEK_SET) != 0) return 0;
    return n;
  }
  uint8_t chunk[kSkipChunk];
  int64_t skipped = 0;
  // A growing file is skipped by reading and discarding, so it waits just as a read does. 2500
  // bytes go as 1024, 1024 and 452.
  while (skipped < n) {
    if (is_closed(f)) return -9;
    int64_t want = std::min(kSkipChunk, n - skipped);
    int64_t got = carvo_file_read(f, chunk, want);
    // A cancel during the read still reports the bytes already passed.
    if (got == -9) return skipped;
    if (got < 0) return got;
    skipped += got;
    if (got < want) {
      ZV_LOGGER_TO((f)->logger, ZV_LOG_ERROR, "file read may reach end expect skip %lli but skip %lli",
             static_cast<long long>(n), static_cast<long long>(skipped));
      return skipped;
    }
  }
  return n;
}

// Returns the count fwrite accepted, which can be less than n. It does not signal the event.
int64_t carvo_file_write(carvo_file* f, const void* buffer, int64_t n) {
  if (!f || !buffer || n <= 0) return -6;
  if (is_closed(f)) return -2;
  return static_cast<int64_t>(fwrite(buffer, 1, static_cast<size_t>(n), f->stream));
}

}  // extern "C"
