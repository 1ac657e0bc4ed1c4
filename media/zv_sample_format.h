// Audio sample formats and the plane-size rules of audio frames. Packed formats keep the
// channels interleaved in one plane; planar formats keep one plane per channel.
//
// Contract: pure functions, any thread. A format above 11 gives the stated fallback.
// Sizes are computed in 64 bits; a size that does not fit in 32 bits gives 0.
#ifndef ZV_SAMPLE_FORMAT_H
#define ZV_SAMPLE_FORMAT_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum zv_sample_format {
  ZV_SAMPLE_FMT_U8 = 0,
  ZV_SAMPLE_FMT_S16 = 1,
  ZV_SAMPLE_FMT_S32 = 2,
  ZV_SAMPLE_FMT_S64 = 3,
  ZV_SAMPLE_FMT_FLT = 4,
  ZV_SAMPLE_FMT_DBL = 5,
  ZV_SAMPLE_FMT_U8P = 6,
  ZV_SAMPLE_FMT_S16P = 7,
  ZV_SAMPLE_FMT_S32P = 8,
  ZV_SAMPLE_FMT_S64P = 9,
  ZV_SAMPLE_FMT_FLTP = 10,
  ZV_SAMPLE_FMT_DBLP = 11,
  ZV_SAMPLE_FMT_COUNT = 12
} zv_sample_format;

typedef struct zv_sample_format_desc {
  uint8_t bits;
  uint8_t planar;
  uint32_t twin;  // the same samples in the other layout
} zv_sample_format_desc;

// Null for a format above 11.
const zv_sample_format_desc* zv_sample_format_get_desc(uint32_t format);
uint32_t zv_sample_format_bits(uint32_t format);    // 0
uint32_t zv_sample_format_bytes(uint32_t format);   // 0
bool zv_sample_format_is_planar(uint32_t format);   // false
int32_t zv_sample_format_get_packed(uint32_t format);  // -1
int32_t zv_sample_format_get_planar(uint32_t format);  // -1
// 0x80 for the unsigned 8-bit formats, else 0.
uint8_t zv_sample_format_silence(uint32_t format);

// Bytes of one plane. Alignment 0 rounds the sample count up to a multiple of 32 and then
// aligns to 1. 0 for a bad format, 0 samples or channels, or a size above 32 bits.
uint32_t zv_audio_plane_size(uint32_t format, uint32_t channels, uint32_t samples,
                             uint32_t alignment);
// Plane size times channels (planar) or the plane size (packed); 0 as above.
uint32_t zv_audio_buffer_size(uint32_t format, uint32_t channels, uint32_t samples,
                              uint32_t alignment);

#ifdef __cplusplus
}
#endif

#endif
