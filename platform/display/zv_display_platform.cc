#include "platform/display/zv_display_platform.h"

extern "C" {

// No display device offers an acceleration interface the codecs could use here.
uint32_t zv_display_platform_enumerate(void (*)(void*, const zv_display_platform_adapter*),
                                       void*) {
  return 0;
}

bool zv_display_platform_dxva2_available(void) { return false; }

}  // extern "C"
