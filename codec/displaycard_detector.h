// The machine's display adapters, found once per process, so the codec framework can
// switch off hardware codecs that cannot run. The detector is made under the lock
// "displaycard-mtx" and read without it afterwards; it lives until
// zv_displaycard_detector_destroy.
#ifndef DISPLAYCARD_DETECTOR_H
#define DISPLAYCARD_DETECTOR_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "platform/display/zv_display_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct display_adapter {
  char manufacturer[ZV_DISPLAY_TEXT_MAX];  // texts longer than 259 bytes are cut
  char description[ZV_DISPLAY_TEXT_MAX];
  char provider[ZV_DISPLAY_TEXT_MAX];
  uint64_t driver_version;  // four 16-bit parts, most significant first
  uint64_t driver_date;     // FILETIME
  uint8_t enabled;
  struct display_adapter* next;
} display_adapter;

typedef struct displaycard_detector {
  display_adapter* adapters;  // owned, in enumeration order
  int32_t count;              // adapters counted: every listed one but the basic render driver
  uint8_t has_intel;
  uint8_t has_nvidia;
  uint8_t has_amd;
} displaycard_detector;

// The process-wide detector, made on the first call; null when its lock or record cannot
// be made.
displaycard_detector* zv_displaycard_detector_create(void);
void zv_displaycard_detector_destroy(void);
// The first adapter whose manufacturer contains the text, compared in lower case; null
// for a null detector, an empty text or no match.
const display_adapter* displaycard_detector_find(const displaycard_detector* d, const char* text);
// "%d.%d.%d.%d"; the length written (as snprintf counts it).
int displaycard_driver_version_string(uint64_t version, char* buf, size_t size);
bool zv_dxva2_available(void);

// Adds one enumerated device: lists it, notes a disabled one and the vendor, and counts
// it. Also what tests drive with a fixed list. -113 when the record cannot be made.
int displaycard_detector_add(displaycard_detector* d, const zv_display_platform_adapter* device);
void displaycard_detector_clear(displaycard_detector* d);

#ifdef __cplusplus
}
#endif

#endif
