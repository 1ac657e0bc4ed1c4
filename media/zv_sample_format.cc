/*
 * Looks sample formats up in a constant table and derives audio plane and buffer sizes from the
 * row's bit count and planar flag. zv_audio_buffer_size builds on zv_audio_plane_size, so a
 * refused plane size of 0 carries through to the buffer size.
 */
#include "media/zv_sample_format.h"

namespace {

// Indexed by format value: rows 0-5 are packed, 6-11 planar, and each twin lies six rows away.
constexpr zv_sample_format_desc kTable[ZV_SAMPLE_FMT_COUNT] = {
    {8, 0, ZV_SAMPLE_FMT_U8P},  {16, 0, ZV_SAMPLE_FMT_S16P}, {32, 0, ZV_SAMPLE_FMT_S32P},
    {64, 0, ZV_SAMPLE_FMT_S64P}, {32, 0, ZV_SAMPLE_FMT_FLTP}, {64, 0, ZV_SAMPLE_FMT_DBLP},
    {8, 1, ZV_SAMPLE_FMT_U8},   {16, 1, ZV_SAMPLE_FMT_S16},  {32, 1, ZV_SAMPLE_FMT_S32},
    {64, 1, ZV_SAMPLE_FMT_S64}, {32, 1, ZV_SAMPLE_FMT_FLT},  {64, 1, ZV_SAMPLE_FMT_DBL},
};

}  // namespace

extern "C" {

const zv_sample_format_desc* zv_sample_format_get_desc(uint32_t format) {
  return format < ZV_SAMPLE_FMT_COUNT ? &kTable[format] : nullptr;
}

uint32_t zv_sample_format_bits(uint32_t format) {
  return format < ZV_SAMPLE_FMT_COUNT ? kTable[format].bits : 0;
}

uint32_t zv_sample_format_bytes(uint32_t format) { return zv_sample_format_bits(format) / 8; }

bool zv_sample_format_is_planar(uint32_t format) {
  return format < ZV_SAMPLE_FMT_COUNT && kTable[format].planar;
}

int32_t zv_sample_format_get_packed(uint32_t format) {
  if (format >= ZV_SAMPLE_FMT_COUNT) return -1;
  return static_cast<int32_t>(kTable[format].planar ? kTable[format].twin : format);
}

int32_t zv_sample_format_get_planar(uint32_t format) {
  if (format >= ZV_SAMPLE_FMT_COUNT) return -1;
  return static_cast<int32_t>(kTable[format].planar ? format : kTable[format].twin);
}

uint8_t zv_sample_format_silence(uint32_t format) {
  // Unsigned 8-bit samples swing around 128, so zero bytes would be full negative amplitude.
  return format == ZV_SAMPLE_FMT_U8 || format == ZV_SAMPLE_FMT_U8P ? 0x80 : 0;
}

uint32_t zv_audio_plane_size(uint32_t format, uint32_t channels, uint32_t samples,
                             uint32_t alignment) {
  const uint32_t bits = zv_sample_format_bits(format);
  if (format >= ZV_SAMPLE_FMT_COUNT || bits < 8 || samples == 0 || channels == 0) return 0;
  uint64_t n = samples;
  uint64_t a = alignment;
  // S16 with 2 channels and 1000 samples: the count becomes 1024, and the interleaved plane takes
  // 2 * 1024 * 2 = 4096 bytes. For S16P one plane is 2048.
  if (a == 0) {
    n = (n + 31) / 32 * 32;
    a = 1;
  }
  uint64_t size = uint64_t{bits / 8} * n;
  if (!kTable[format].planar) size *= channels;
  size = (size + a - 1) / a * a;
  return size > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(size);
}

uint32_t zv_audio_buffer_size(uint32_t format, uint32_t channels, uint32_t samples,
                              uint32_t alignment) {
  const uint64_t plane = zv_audio_plane_size(format, channels, samples, alignment);
  // Each planar channel carries its own padding, since the plane size is already aligned before it
  // is multiplied.
  const uint64_t size = zv_sample_format_is_planar(format) ? plane * channels : plane;
  return size > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(size);
}

}  // extern "C"
