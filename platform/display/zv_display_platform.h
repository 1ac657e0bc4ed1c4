// Display adapters as the platform enumerates them, for the display adapter detector.
#ifndef ZV_DISPLAY_PLATFORM_H
#define ZV_DISPLAY_PLATFORM_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZV_DISPLAY_TEXT_MAX 260

// One display-class device and the first driver of its compatible-driver list.
typedef struct zv_display_platform_adapter {
  uint8_t has_driver;  // 0: the device had no driver list and is skipped
  uint8_t disabled;    // the device's configuration marks it disabled
  char manufacturer[ZV_DISPLAY_TEXT_MAX];
  char description[ZV_DISPLAY_TEXT_MAX];
  char provider[ZV_DISPLAY_TEXT_MAX];
  uint64_t driver_version;  // four 16-bit parts, most significant first
  uint64_t driver_date;     // FILETIME: 100 ns units since 1601
} zv_display_platform_adapter;

// Calls fn for each present display device in enumeration order; returns the number of
// devices seen.
uint32_t zv_display_platform_enumerate(void (*fn)(void* user, const zv_display_platform_adapter* a),
                                       void* user);
bool zv_display_platform_dxva2_available(void);

#ifdef __cplusplus
}
#endif

#endif
