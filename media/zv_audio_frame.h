// Audio frames: media frames of type 1 whose descriptor is a zv_audio_frame_desc. A packed
// frame maps one plane holding every channel interleaved; a planar frame maps one plane
// per channel (at most 8). Row counts of the view stay 0; a plane's line size is its size.
//
// Ownership: constructors return one reference (see zv_media_frame.h). A wrapped frame
// never frees the caller's block.
//
// Conversion maps the source for reading and the destination for writing for its whole
// run (source first). It converts every integer or float format pair the table holds
// without clipping or dither; there is none from float to integer and none to or from the
// 64-bit integer formats (-114).
#ifndef ZV_AUDIO_FRAME_H
#define ZV_AUDIO_FRAME_H

#include <stdbool.h>
#include <stdint.h>

#include "media/zv_media_frame.h"
#include "media/zv_sample_format.h"

#ifdef __cplusplus
extern "C" {
#endif

// Field by field (the padding is ignored).
bool zv_audio_desc_equal(const zv_audio_frame_desc* a, const zv_audio_frame_desc* b);
// Equal channels, samples and sample rate; the format may differ.
bool zv_audio_desc_same_shape(const zv_audio_frame_desc* a, const zv_audio_frame_desc* b);
// Both rates non-zero and equal whole milliseconds (samples * 1000 / rate).
bool zv_audio_desc_same_duration(const zv_audio_frame_desc* a, const zv_audio_frame_desc* b);
// num_samples * x / sample_rate in 64 bits (0 for a null descriptor or rate 0).
int64_t zv_audio_desc_samples_scale(const zv_audio_frame_desc* desc, int64_t x);

// Library memory filled with silence; alignment 0 means 32. Null for a size of 0, a
// planar format with more than 8 channels, or no memory.
zv_media_frame* zv_audio_frame_alloc(zv_audio_frame_desc desc, zv_media_frame* mem);
zv_media_frame* zv_audio_frame_mem_alloc(zv_audio_frame_desc desc, uint32_t alignment,
                                         zv_media_frame* mem);
// A frame over one caller block of exactly the unaligned buffer size. Every format,
// 0 (unsigned 8-bit) included, may be wrapped.
zv_media_frame* zv_audio_frame_wrap_buffer(uint32_t format, uint8_t channels, uint32_t samples,
                                           uint32_t sample_rate, uint8_t* data, uint32_t size);
zv_media_frame* zv_audio_frame_create_custom(zv_audio_frame_desc desc, void* buffer,
                                             zv_frame_free_fn free_fn, zv_frame_map_fn map_fn,
                                             zv_frame_unmap_fn unmap_fn);
// Maps for writing and fills every plane with silence. 0, or -1 when the map fails.
int zv_audio_frame_fill_silence(zv_media_frame* frame);

// Converts src's samples into dst one to one (sample rates are not compared). 0; -114
// for frames that are not two distinct audio frames of equal channels and samples, or a
// pair without a kernel; -1 when a map fails.
int zv_audio_frame_convert(zv_media_frame* src, zv_media_frame* dst);

// A conversion kernel over mapped views: channels * samples values.
typedef void (*zv_audio_convert_kernel)(const zv_frame_buffer* src, zv_frame_buffer* dst,
                                        uint8_t channels, uint32_t samples);
// The kernel for a format pair, or null when the pair does not convert.
zv_audio_convert_kernel zv_audio_convert_kernel_for(uint32_t src_format, uint32_t dst_format);

#ifdef __cplusplus
}
#endif

#endif
