/*
 * Normalises colour code points with functions that depend only on their arguments, and sizes and
 * names raw YUV layouts. The default variants fill in a missing code, while the unspecified ones
 * also fold 5 into 2, so a description equal to the default reads as absent to
 * color_description_present.
 */
#include "codec/media_codec_color.h"

bool color_description_present(int32_t matrix, int32_t primaries, int32_t transfer) {
  return !(matrix == 2 && primaries == 2 && transfer == 2);
}

int32_t color_matrix_or_default(int32_t matrix, bool yuv) {
  // Matrix 0 is identity coding, which belongs to RGB, so it is replaced only when the picture is
  // YUV.
  if (matrix == -1 || matrix == 2 || matrix == 3) return 5;
  if (yuv && matrix == 0) return 5;
  return matrix;
}

int32_t color_matrix_or_unspecified(int32_t matrix, bool yuv) {
  if (matrix == -1 || matrix == 3 || matrix == 5) return 2;
  if (yuv && matrix == 0) return 2;
  return matrix;
}

int32_t color_primaries_or_default(int32_t primaries) {
  return (primaries == -1 || primaries == 0 || primaries == 2) ? 5 : primaries;
}

int32_t color_primaries_or_unspecified(int32_t primaries) {
  return (primaries == -1 || primaries == 0 || primaries == 5) ? 2 : primaries;
}

int32_t color_transfer_or_default(int32_t transfer) {
  return (transfer == -1 || transfer == 0 || transfer == 2) ? 5 : transfer;
}

int32_t color_transfer_or_unspecified(int32_t transfer) {
  return (transfer == -1 || transfer == 0 || transfer == 5) ? 2 : transfer;
}

int32_t color_range_or_default(int32_t range) { return range == 0 ? 1 : range; }

uint32_t yuv_bit_depth(uint32_t code) {
  switch (code) {
    case 1: return 8;
    case 2: return 10;
    case 3: return 12;
    default: return 16;
  }
}

// The chroma code is the host protocol's own (1 is 4:0:0), kept as the peer counts it.
uint32_t yuv_frame_size(uint32_t width, uint32_t height, uint32_t chroma, uint32_t bytes_per_sample) {
  uint32_t luma = width * height;
  uint32_t size;
  switch (chroma) {
    case 1: size = luma; break;
    // For 4:2:0, 1920x1080 at 2 bytes gives 2073600 luma samples, 3110400 in total and 6220800
    // bytes.
    case 2: size = (luma * 3u) / 2u; break;
    case 3: size = luma * 2u; break;
    default: size = luma * 3u; break;
  }
  return size * bytes_per_sample;
}

// This index runs one below the code yuv_frame_size takes: 4:2:0 is 1 here and 2 there.
const char* yuv_chroma_format_name(uint32_t idc) {
  switch (idc) {
    case 0: return "YUV400";
    case 1: return "YUV420";
    case 2: return "YUV422";
    case 3: return "YUV444";
    default: return "unknown";
  }
}
