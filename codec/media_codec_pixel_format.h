// Packs a pixel format word from its parts for the read-only "format" option: base format
// bits 0-11, colour range 12-13, matrix 14-19, transfer 20-25, primaries 26-31. Kept here
// until the media layer's own packing can be used.
#ifndef MEDIA_CODEC_PIXEL_FORMAT_H
#define MEDIA_CODEC_PIXEL_FORMAT_H

#include <stdint.h>

static inline uint32_t media_codec_pack_pixel_format(int32_t base, int32_t range, int32_t matrix,
                                                     int32_t transfer, int32_t primaries) {
  return ((uint32_t)base & 0xfffu) | (((uint32_t)range & 0x3u) << 12) |
         (((uint32_t)matrix & 0x3fu) << 14) | (((uint32_t)transfer & 0x3fu) << 20) |
         (((uint32_t)primaries & 0x3fu) << 26);
}

#endif
