// Names of H.264 NAL unit types, slice types and frame types for log lines, and the
// NAL-type predicates of a codec given by its FourCC ('h264' or 'hevc').
#ifndef H2645_UTIL_NAMES_H
#define H2645_UTIL_NAMES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

const char* h264_nal_type_name(uint32_t type);  // "UNKNOWN" outside the table
int h264_nal_type_valid(uint32_t type);
const char* h264_slice_type_name(uint32_t slice_type);
// 1 IDR, 2 I, 3 P, 4 B, 5 SP, 6 SI, anything else "NONE".
const char* frame_type_name(uint32_t frame_type);

// 5 for 'h264', 6 for 'hevc', 0 otherwise.
int codec_sei_prefix_size(uint32_t fourcc);
int codec_nal_is_slice(uint32_t fourcc, uint32_t type);
int codec_nal_is_sei(uint32_t fourcc, uint32_t type);
int codec_nal_is_sps(uint32_t fourcc, uint32_t type);
int codec_nal_is_pps(uint32_t fourcc, uint32_t type);
int codec_nal_is_vps(uint32_t fourcc, uint32_t type);

#ifdef __cplusplus
}
#endif

#endif
