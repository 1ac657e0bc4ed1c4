/*
 * Lists the machine's display adapters once and answers questions about them. The first create
 * call makes the detector under a lock, lets the platform enumeration feed each device to the add
 * function, and publishes the pointer only when the list is complete. Later calls return that same
 * pointer, and lookups walk its list without locking, so destroy must not run while a caller still
 * uses the detector or an adapter from it.
 */
#include "codec/displaycard_detector.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>

#include "base/zv_alloc.h"
#include "base/zv_log.h"
#include "base/zv_mutex.h"
#include "base/zv_time.h"
#include "codec/media_codec_errors.h"

namespace {

zv_once_flag g_once = ZV_ONCE_INIT;
zv_mutex* g_lock = nullptr;
displaycard_detector* g_detector = nullptr;

void lock_init(void) { g_lock = zv_mutex_create_recursive("displaycard-mtx"); }

std::string lower(const char* s) {
  std::string out = s ? s : "";
  for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

void copy_text(char* dst, const char* src) {
  zv_strlcpy(dst, src, ZV_DISPLAY_TEXT_MAX);
}

// The result is dropped: an adapter whose record cannot be allocated is left out and the
// enumeration goes on.
void on_device(void* user, const zv_display_platform_adapter* device) {
  displaycard_detector_add(static_cast<displaycard_detector*>(user), device);
}

}  // namespace

extern "C" {

int displaycard_detector_add(displaycard_detector* d, const zv_display_platform_adapter* device) {
  if (!d || !device) return MEDIA_CODEC_EINVAL;
  // A device without a driver is not listed or counted, and this is not an error.
  if (!device->has_driver) return 0;
  display_adapter* a = static_cast<display_adapter*>(zv_mallocz(sizeof(display_adapter)));
  if (!a) return MEDIA_CODEC_ENOMEM;
  copy_text(a->manufacturer, device->manufacturer);
  copy_text(a->description, device->description);
  copy_text(a->provider, device->provider);
  a->driver_version = device->driver_version;
  a->driver_date = device->driver_date;
  a->enabled = 1;
  // Walking to the last next pointer appends the record, which keeps enumeration order; an empty
  // list needs no special case.
  display_adapter** at = &d->adapters;
  while (*at) at = &(*at)->next;
  *at = a;
  ZV_LOGI("display adapter '%s' found", a->description);
  if (device->disabled) {
    a->enabled = 0;
    ZV_LOGI("display adapter '%s' disabled", a->description);
  }
  // The match is case-sensitive, unlike displaycard_detector_find. A disabled adapter still sets
  // its vendor flag and is still counted.
  if (strstr(a->manufacturer, "Intel")) {
    d->has_intel = 1;
  } else if (strstr(a->manufacturer, "NVIDIA")) {
    d->has_nvidia = 1;
  } else if (strstr(a->manufacturer, "Advanced Micro Devices, Inc.")) {
    d->has_amd = 1;
  }
  if (!strstr(a->manufacturer, "Microsoft Basic Render Driver")) d->count++;
  return 0;
}

// Resets the totals with the list, so the same detector can be filled again.
void displaycard_detector_clear(displaycard_detector* d) {
  if (!d) return;
  display_adapter* a = d->adapters;
  while (a) {
    display_adapter* next = a->next;
    zv_free(a);
    a = next;
  }
  d->adapters = nullptr;
  d->count = 0;
  d->has_intel = d->has_nvidia = d->has_amd = 0;
}

displaycard_detector* zv_displaycard_detector_create(void) {
  if (zv_once(&g_once, lock_init) != 0 || !g_lock) return nullptr;
  zv_mutex_guard g(g_lock);
  if (g_detector) return g_detector;
  displaycard_detector* d =
      static_cast<displaycard_detector*>(zv_mallocz(sizeof(displaycard_detector)));
  if (!d) return nullptr;
  const uint64_t start = zv_time_ms();
  // Enumeration runs with the lock held, so a second thread making its first call waits here and
  // gets the finished detector.
  zv_display_platform_enumerate(on_device, d);
  ZV_LOGI("get display card cost %ums", static_cast<unsigned>(zv_time_ms() - start));
  g_detector = d;
  return d;
}

void zv_displaycard_detector_destroy(void) {
  // Without a completed create call there may be no lock to take, so destroy returns early. The
  // acquire load makes g_lock visible once the flag is seen set.
  if (!std::atomic_ref<int64_t>(g_once.done).load(std::memory_order_acquire) || !g_lock) return;
  displaycard_detector* d = nullptr;
  {
    zv_mutex_guard g(g_lock);
    // The pointer is detached under the lock and freed outside it; a later create call enumerates
    // afresh.
    d = g_detector;
    g_detector = nullptr;
  }
  displaycard_detector_clear(d);
  zv_free(d);
}

const display_adapter* displaycard_detector_find(const displaycard_detector* d, const char* text) {
  if (!d || zv_str_empty(text)) return nullptr;
  const std::string needle = lower(text);
  for (const display_adapter* a = d->adapters; a; a = a->next) {
    if (lower(a->manufacturer).find(needle) != std::string::npos) return a;
  }
  return nullptr;
}

// Each part is 16 bits: 0x001F0000000F0BB8 gives "31.0.15.3000". When the buffer is too small the
// text is cut, but the result is still the full length.
int displaycard_driver_version_string(uint64_t version, char* buf, size_t size) {
  if (!buf || size == 0) return 0;
  return snprintf(buf, size, "%d.%d.%d.%d", static_cast<int>((version >> 48) & 0xffff),
                  static_cast<int>((version >> 32) & 0xffff),
                  static_cast<int>((version >> 16) & 0xffff), static_cast<int>(version & 0xffff));
}

bool zv_dxva2_available(void) {
  // Asked once; the answer does not change while the process runs.
  static const bool available = zv_display_platform_dxva2_available();
  return available;
}

}  // extern "C"
