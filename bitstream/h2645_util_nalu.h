// Annex B NAL unit finder and the H.264/HEVC NAL unit headers.
#ifndef H2645_UTIL_NALU_H
#define H2645_UTIL_NALU_H

#include <stddef.h>
#include <stdint.h>

#include "bitstream/h2645_util_bits.h"

#ifdef __cplusplus
extern "C" {
#endif

// Five header bytes; byte 0 is the NAL unit type for both standards.
// H.264: [0] type, [1] forbidden_zero_bit, [2] nal_ref_idc, [3] nal_unit_type.
// HEVC:  [0] type, [1] forbidden_zero_bit, [2] nal_unit_type, [3] nuh_layer_id,
//        [4] nuh_temporal_id_plus1.
typedef struct zv_nalu_header {
  uint8_t bytes[5];
} zv_nalu_header;

typedef struct zv_nalu_entry {
  const uint8_t* start;        // first byte of the start code, inside the finder's data
  uint64_t size;               // start code included; 0 until the unit's end is known
  uint64_t start_code_length;  // 3 or 4
  zv_nalu_header header;
} zv_nalu_entry;

typedef int (*zv_nalu_header_parser)(zv_nalu_header* header, bit_reader* br);

// Lives by value in its user; never copies nor frees the caller's data.
typedef struct zv_nalu_finder {
  const uint8_t* data;
  uint64_t size;
  uint64_t cursor;
  zv_nalu_entry* entries;
  int32_t count;
  int32_t capacity;
  uint8_t end;
  zv_nalu_header_parser header_parser;  // null: header bytes are zeroed
} zv_nalu_finder;

// Flag for zv_nalu_find_next: the returned unit's size must be final.
#define ZV_NALU_FIND_SIZED 1

// Zero every field (only on a fresh or released finder) and install a header parser.
void zv_nalu_finder_init_h264(zv_nalu_finder* f);
void zv_nalu_finder_init_hevc(zv_nalu_finder* f);
void zv_nalu_finder_init(zv_nalu_finder* f, zv_nalu_header_parser parser);
// New buffer; the entry table is kept (zeroed) so a reused finder does not allocate.
void zv_nalu_finder_reset(zv_nalu_finder* f, const uint8_t* data, uint64_t size);
// Index of the next unit; ZV_EEND at the end, ZV_EDATA buffer under 3 bytes, ZV_ENOMEM,
// ZV_EFAIL a NAL header that does not parse (repeats on every later call).
int zv_nalu_find_internal(zv_nalu_finder* f);
// Index of the unit after i (-1 to start), scanning only when needed.
int zv_nalu_find_next(zv_nalu_finder* f, int i, int flags);
zv_nalu_entry* zv_nalu_get(zv_nalu_finder* f, int index);
uint8_t zv_nalu_type(zv_nalu_finder* f, int index);
uint64_t zv_nalu_size(zv_nalu_finder* f, int index);
void zv_nalu_finder_release(zv_nalu_finder* f);

// 0, ZV_EFAIL when fewer than 8 (H.264) / 16 (HEVC) bits remain, ZV_EDATA forbidden bit set (or
// HEVC nuh_temporal_id_plus1 of 0).
int zv_h264_parse_nal_unit_header(zv_nalu_header* header, bit_reader* br);
int zv_hevc_parse_nal_unit_header(zv_nalu_header* header, bit_reader* br);
uint8_t* zv_nalu_header_tid_ptr(zv_nalu_entry* entry);

// Key-frame test for HEVC payloads: true when the first base-layer VCL unit is an IRAP
// picture (nal_unit_type 16..23).
int h2645_hevc_has_irap(const uint8_t* data, uint64_t size);

int h2645_has_start_code(const uint8_t* data, uint64_t length);
// 2 I, 3 P, 4 B, 0 above 9.
int h264_slice_type_to_frame_type(uint32_t slice_type);

#ifdef __cplusplus
}
#endif

#endif
