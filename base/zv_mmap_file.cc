/*
 * Writes and reads a file by copying to and from a mapped view of it, and moves the view along
 * when the position passes its end. A record has one position and at most one view; view +
 * view_offset is the address of the byte at position, so each copy advances both. A write that
 * needs room reserves whole windows ahead of the data, which is why closing matters: it cuts the
 * surplus off again. No lock is taken here, so threads that share a record must serialise their
 * calls.
 */
#include "base/zv_mmap_file.h"

#include "base/zv_errors.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>

#include "base/zv_alloc.h"
#include "platform/console/zv_console.h"
#include "platform/mmap/zv_mmap_platform.h"

namespace {

constexpr int64_t kWindow = 0x20000;

// Durations for the statistics line, which labels them nanoseconds.
uint64_t now_ns() {
  return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void print_line(const char* text) { zv_console_write(text, strlen(text)); }

}  // namespace

struct zv_mmap_file {
  // -1 while nothing is open; close, write and read go by it.
  int fd;
  int kind;  // ZV_PMAP_*
  // Unit of the windows, a multiple of the page size, because a mapping may only start on a page
  // boundary.
  int64_t granule;
  bool readable;
  bool writable;
  uint8_t* view;
  int64_t view_size;
  int64_t view_offset;
  // Offset in the file. It outlives the view, so a new view can be placed from it after an unmap.
  int64_t position;
  int64_t file_size;
  uint32_t extend_count;
  uint64_t remap_cost;
  uint64_t unmap_cost;
  uint64_t last_map_cost;
  uint32_t last_error;
};

namespace {

// -104 for anything but one of r, w, a followed by blanks, 'b' or 't'.
int parse_mode(const char* mode, int* kind) {
  if (!mode) return ZV_EINVAL;
  while (*mode == ' ' || *mode == '\t') mode++;
  switch (*mode) {
    case 'r': *kind = ZV_PMAP_READ; break;
    case 'w': *kind = ZV_PMAP_CREATE; break;
    case 'a': *kind = ZV_PMAP_APPEND; break;
    default: return ZV_EINVAL;
  }
  // " rb" passes as ZV_PMAP_READ while "r+" fails here. *kind is already set by then, so callers
  // must go by the result.
  for (const char* c = mode + 1; *c; c++) {
    if (*c != ' ' && *c != '\t' && *c != 'b' && *c != 't') return ZV_EINVAL;
  }
  return 0;
}

void unmap_view(zv_mmap_file* f) {
  if (f->view) zv_pmap_unmap(f->view, f->view_size);
  f->view = nullptr;
  f->view_size = 0;
  f->view_offset = 0;
}

// The mapping ends one window past the last byte to write; the view starts at the
// window that holds the position.
int map_for_write(zv_mmap_file* f, int64_t r) {
  const int64_t g = f->granule;
  const int64_t p = f->position;
  // With a granule of 131072, position 131072 and r 100 this maps 131072 to 262144. A request
  // ending exactly on a boundary gets one more window, so the view holds all r bytes.
  const int64_t map_end = (p + r) / g * g + g;
  const int64_t start = p / g * g;
  // Reserving comes first: mapping does not lengthen a file, and a store past its end would fault.
  int err = zv_pmap_reserve(f->fd, start, map_end - start);
  if (err != 0) {
    f->last_error = (uint32_t)err;
    return -1;
  }
  void* v = zv_pmap_map(f->fd, start, map_end - start, 1, &err);
  if (!v) {
    f->last_error = (uint32_t)err;
    return -1;
  }
  f->view = (uint8_t*)v;
  f->view_size = map_end - start;
  f->view_offset = p - start;
  return 0;
}

// Never maps past the end of the file: touching such a page would raise SIGBUS.
int map_for_read(zv_mmap_file* f, int64_t r) {
  const int64_t g = f->granule;
  const int64_t p = f->position;
  const int64_t start = p / g * g;
  // The size counts from start, not from the position, so the view can be short: in a larger file,
  // position 131000 and r 200 map 0 to 131072. That leaves 72 bytes, and the read loop maps again
  // for the other 128.
  int64_t size = (r / g + 1) * g;
  if (start + size > f->file_size) size = f->file_size - start;
  int err = 0;
  void* v = zv_pmap_map(f->fd, start, size, 0, &err);
  if (!v) {
    f->last_error = (uint32_t)err;
    return -1;
  }
  f->view = (uint8_t*)v;
  f->view_size = size;
  f->view_offset = p - start;
  return 0;
}

// The old view goes first, so a failure leaves none and the next call tries again from the same
// position. remap_cost includes the unmapping, last_map_cost does not.
int remap(zv_mmap_file* f, int64_t r, bool for_write) {
  const uint64_t t0 = now_ns();
  unmap_view(f);
  const uint64_t t1 = now_ns();
  f->unmap_cost += t1 - t0;
  int rc = for_write ? map_for_write(f, r) : map_for_read(f, r);
  const uint64_t t2 = now_ns();
  f->remap_cost += t2 - t0;
  f->last_map_cost = t2 - t1;
  return rc;
}

bool handle_ok(zv_mmap_file* f) {
  if (f->fd >= 0) return true;
  char line[64];
  // Widened to 64 bits before printing, so -1 shows as ffffffffffffffff.
  snprintf(line, sizeof line, "Invalid handle %llx\n", (unsigned long long)(int64_t)f->fd);
  print_line(line);
  return false;
}

}  // namespace

extern "C" {

int zv_mmap_file_open(zv_mmap_file** out, const char* path, const char* mode) {
  if (!out) return ZV_EINVAL;
  *out = nullptr;
  zv_mmap_file* f = (zv_mmap_file*)zv_mallocz(sizeof(zv_mmap_file));
  if (!f) return ZV_ENOMEM;
  f->fd = -1;
  int rc = zv_mmap_file_open_ex(f, path, mode);
  if (rc != 0) {
    zv_mmap_file_close(f);
    zv_free(f);
    return rc;
  }
  *out = f;
  return 0;
}

int zv_mmap_file_open_ex(zv_mmap_file* f, const char* path, const char* mode) {
  if (!f || !path) return ZV_EINVAL;
  f->fd = -1;
  int kind = 0;
  if (parse_mode(mode, &kind) != 0) return ZV_EINVAL;
  int err = 0;
  int fd = zv_pmap_open(path, kind, &err);
  if (fd < 0) {
    f->last_error = (uint32_t)err;
    return -1;
  }
  int64_t size = zv_pmap_file_size(fd, &err);
  if (size < 0) {
    f->last_error = (uint32_t)err;
    zv_pmap_close(fd);
    return -1;
  }
  const int64_t page = zv_pmap_page_size();
  f->fd = fd;
  f->kind = kind;
  // Rounds the window up to whole pages: 4096-byte pages keep 131072, pages of 262144 would raise
  // it to 262144.
  f->granule = (kWindow + page - 1) / page * page;
  f->readable = true;
  f->writable = kind != ZV_PMAP_READ;
  f->file_size = size;
  f->position = kind == ZV_PMAP_READ ? 0 : size;
  char line[96];
  snprintf(line, sizeof line, "page size %lli file size %lli\n", (long long)f->granule,
           (long long)size);
  print_line(line);
  return 0;
}

int64_t zv_mmap_file_write(zv_mmap_file* f, const void* data, int64_t n) {
  if (!f || !data || n <= 0 || !f->writable) return 0;
  if (!handle_ok(f)) return 0;
  const uint8_t* src = (const uint8_t*)data;
  int64_t room = f->view ? f->view_size - f->view_offset : 0;
  // Without a view room is 0 and n is at least 1, so a first write goes on to the mapping below.
  if (n <= room) {
    memcpy(f->view + f->view_offset, src, (size_t)n);
    f->view_offset += n;
    f->position += n;
    return n;
  }
  int64_t written = 0;
  if (room > 0) {
    memcpy(f->view + f->view_offset, src, (size_t)room);
    f->view_offset += room;
    f->position += room;
    written = room;
  }
  const int64_t rest = n - written;
  // What was copied above counts even when no new view can be made; the caller gets a short count,
  // not an error.
  if (remap(f, rest, true) != 0) return written;
  f->extend_count++;
  const int64_t c = std::min(rest, f->view_size - f->view_offset);
  memcpy(f->view + f->view_offset, src + written, (size_t)c);
  f->view_offset += c;
  f->position += c;
  return written + c;
}

int64_t zv_mmap_file_read(zv_mmap_file* f, void* buffer, int64_t n) {
  // With write access the position is never below file_size, so only mode "r" gets past this
  // check.
  if (!f || !buffer || n <= 0 || !f->readable || f->position >= f->file_size) return 0;
  if (!handle_ok(f)) return 0;
  n = std::min(n, f->file_size - f->position);
  uint8_t* dst = (uint8_t*)buffer;
  int64_t done = 0;
  while (done < n) {
    int64_t room = f->view ? f->view_size - f->view_offset : 0;
    if (room <= 0) {
      // A view near the end of the file can hold less than asked: map again.
      if (remap(f, n - done, false) != 0) break;
      f->extend_count++;
      continue;
    }
    const int64_t c = std::min(room, n - done);
    memcpy(dst + done, f->view + f->view_offset, (size_t)c);
    f->view_offset += c;
    f->position += c;
    done += c;
  }
  return done;
}

void zv_mmap_file_close(zv_mmap_file* f) {
  if (!f) return;
  unmap_view(f);
  if (f->fd >= 0) {
    // After 100 bytes written to a new file the reservation reaches 131072; this moves the end
    // back to 100. The fd of -1 set below makes a second close do nothing.
    if (f->writable) zv_mmap_file_truncate(f, f->position);
    zv_pmap_close(f->fd);
    f->fd = -1;
  }
}

void zv_mmap_file_destroy(zv_mmap_file* f) {
  if (!f) return;
  zv_mmap_file_close(f);
  // The counters stay in the record after the close; the unmapping done by close itself is not in
  // them.
  char* stats = zv_mmap_file_stats(f);
  if (stats) {
    // One write with its newline: a line another thread prints meanwhile must not land
    // inside it.
    char line[320];
    const int n = snprintf(line, sizeof line, "%s\n", stats);
    // snprintf returns the length the full text would have, so the count is capped at what line
    // holds.
    if (n > 0) zv_console_write(line, std::min(static_cast<size_t>(n), sizeof line - 1));
    zv_free(stats);
  }
  zv_free(f);
}

char* zv_mmap_file_stats(zv_mmap_file* f) {
  if (!f) return nullptr;
  // A failed remap adds to the costs but not to this count. While it is 0 the averages are given
  // as 0.
  const uint64_t n = f->extend_count;
  char buf[256];
  int len = snprintf(buf, sizeof buf,
                     "extend count %u cost %lluns avg %lluns map_cost %llu unmap cost %llu "
                     "avg_unmap_cost %lluns",
                     f->extend_count, (unsigned long long)f->remap_cost,
                     (unsigned long long)(n ? f->remap_cost / n : 0),
                     (unsigned long long)f->last_map_cost, (unsigned long long)f->unmap_cost,
                     (unsigned long long)(n ? f->unmap_cost / n : 0));
  if (len < 0) return nullptr;
  return zv_strdup(buf);
}

int64_t zv_mmap_file_size(zv_mmap_file* f) {
  if (!f) return 0;
  return f->writable ? f->position : f->file_size;
}

int64_t zv_mmap_file_tell(zv_mmap_file* f) { return f ? f->position : -3; }

uint32_t zv_mmap_file_last_error(zv_mmap_file* f) { return f ? f->last_error : 0; }

int zv_mmap_file_truncate(zv_mmap_file* f, int64_t pos) {
  if (!f || f->fd < 0 || pos < 0) return -1;
  // A view past the new end would fault on its next touch.
  unmap_view(f);
  // The view is gone even if this fails; the position is then unchanged and the next write maps
  // there again.
  int err = zv_pmap_set_end(f->fd, pos);
  if (err != 0) {
    f->last_error = (uint32_t)err;
    return -1;
  }
  f->position = pos;
  if (!f->writable || pos < f->file_size) f->file_size = pos;
  return 0;
}
}
