// Colour code points (-1: not signalled): turning them into the library's default
// description (5) or into "unspecified" (2), and sizes of raw YUV pictures.
#ifndef MEDIA_CODEC_COLOR_H
#define MEDIA_CODEC_COLOR_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

bool color_description_present(int32_t matrix, int32_t primaries, int32_t transfer);
int32_t color_matrix_or_default(int32_t matrix, bool yuv);
int32_t color_matrix_or_unspecified(int32_t matrix, bool yuv);
int32_t color_primaries_or_default(int32_t primaries);
int32_t color_primaries_or_unspecified(int32_t primaries);
int32_t color_transfer_or_default(int32_t transfer);
int32_t color_transfer_or_unspecified(int32_t transfer);
int32_t color_range_or_default(int32_t range);

uint32_t yuv_bit_depth(uint32_t code);
// Chroma code 1 4:0:0, 2 4:2:0, 3 4:2:2, any other 4:4:4 (not chroma_format_idc).
uint32_t yuv_frame_size(uint32_t width, uint32_t height, uint32_t chroma, uint32_t bytes_per_sample);
const char* yuv_chroma_format_name(uint32_t chroma_format_idc);

#ifdef __cplusplus
}
#endif

#endif
