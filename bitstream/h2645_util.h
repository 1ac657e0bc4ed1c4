// NAL unit finder over Annex B byte streams, H.264/HEVC NAL headers, emulation
// prevention (NAL payload <-> RBSP), the MSB-first bit reader/writer every parser
// uses, and the small byte buffer the parsers share.
#ifndef H2645_UTIL_H
#define H2645_UTIL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// MSB-first bit cursor. bits_left (8..1) counts the unread bits of *cur. A read at
// cur == end yields 0 bits and does not move; a write there is dropped. The same
// record serves as a writer over a caller buffer (bits are set or cleared in place).
typedef struct bit_reader {
  const uint8_t* start;
  const uint8_t* cur;
  const uint8_t* end;
  int32_t bits_left;
} bit_reader;

void bit_reader_init(bit_reader* br, const uint8_t* data, size_t size);
// bits_left + 8 * (end - cur - 1), 0 at the end.
int64_t bit_reader_bits_available(const bit_reader* br);
// Bits consumed since start.
int64_t bit_reader_position(const bit_reader* br);
int bit_reader_at_end(const bit_reader* br);
uint32_t bit_read_bit(bit_reader* br);
// n in 0..32; the missing bits past the end read as 0.
uint32_t bit_read_bits(bit_reader* br, int n);
uint64_t bit_read_bits64(bit_reader* br, int n);  // n in 0..64
void bit_skip_bits(bit_reader* br, int64_t n);
// ue(v): at most 32 leading zeros are counted (also stops at the end of the data).
uint32_t bit_read_ue(bit_reader* br);
int32_t bit_read_se(bit_reader* br);
// Moves to the next byte boundary (nothing when already aligned).
void bit_reader_align(bit_reader* br);

// Writer side (the buffer behind the reader is written through a cast).
void bit_write_bit(bit_reader* bw, uint32_t bit);
void bit_write_bits(bit_reader* bw, int n, uint32_t value);  // n in 0..32, MSB first
void bit_write_ue(bit_reader* bw, uint32_t value);
void bit_write_se(bit_reader* bw, int32_t value);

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
// Index of the next unit; -206 at the end, -3 buffer under 3 bytes, -113 no memory,
// -1 a NAL header that does not parse (repeats on every later call).
int zv_nalu_find_internal(zv_nalu_finder* f);
// Index of the unit after i (-1 to start), scanning only when needed.
int zv_nalu_find_next(zv_nalu_finder* f, int i, int flags);
zv_nalu_entry* zv_nalu_get(zv_nalu_finder* f, int index);
uint8_t zv_nalu_type(zv_nalu_finder* f, int index);
uint64_t zv_nalu_size(zv_nalu_finder* f, int index);
void zv_nalu_finder_release(zv_nalu_finder* f);

// 0, -1 when fewer than 8 (H.264) / 16 (HEVC) bits remain, -3 forbidden bit set (or
// HEVC nuh_temporal_id_plus1 of 0).
int zv_h264_parse_nal_unit_header(zv_nalu_header* header, bit_reader* br);
int zv_hevc_parse_nal_unit_header(zv_nalu_header* header, bit_reader* br);
uint8_t* zv_nalu_header_tid_ptr(zv_nalu_entry* entry);

// Key-frame test for HEVC payloads: true when the first base-layer VCL unit is an IRAP
// picture (nal_unit_type 16..23).
int h2645_hevc_has_irap(const uint8_t* data, uint64_t size);

typedef struct h2645_buffer {
  uint8_t* data;
  uint64_t capacity;
  uint64_t length;
} h2645_buffer;

// RBSP of the unit's payload (after start code and header_len header bytes) into out;
// the RBSP length, -104 negative payload length, -113 buffer not made (also for an
// empty payload).
int64_t nalu_to_rbsp(const zv_nalu_entry* entry, int header_len, h2645_buffer* out);
// Removes emulation prevention; stops before 00 00 01 / 00 00 02 and then sets
// *src_len to where it stopped. dst must hold *src_len bytes. -1 for null pointers.
int64_t avc_nal_to_rbsp(const uint8_t* src, int64_t* src_len, uint8_t* dst, int64_t* dst_len);
// Inserts emulation prevention; dst must hold len + (len - 1) / 2 bytes.
int64_t avc_rbsp_to_nal(uint8_t* dst, const uint8_t* src, int64_t len);
// Strict removal: -1 on a forbidden sequence or a full destination.
int avc_nal_to_rbsp_checked(const uint8_t* src, int64_t* src_len, uint8_t* dst,
                            int64_t* dst_cap);
// One 0 byte, then the escaped source; *dst_cap becomes the bytes written; -1 when full.
int avc_rbsp_to_nal_with_zero(const uint8_t* src, int64_t src_len, uint8_t* dst,
                              int64_t* dst_cap);

// Cached copy of a parameter-set unit (start code included).
typedef struct h2645_param_set_cache {
  uint8_t* data;
  uint64_t size;
  uint64_t start_code_length;
} h2645_param_set_cache;
// True when the unit differs from the cache (which then takes a copy).
int h2645_param_set_update(const zv_nalu_entry* entry, h2645_param_set_cache* cache);
void h2645_param_set_cache_release(h2645_param_set_cache* cache);

int h2645_has_start_code(const uint8_t* data, uint64_t length);
// 2 I, 3 P, 4 B, 0 above 9.
int h264_slice_type_to_frame_type(uint32_t slice_type);
int h2645_read_two_ue(const uint8_t* bytes, uint64_t length, uint32_t* first, uint32_t* second);

int h2645_buffer_reserve(h2645_buffer* b, uint64_t n);  // content not kept
int h2645_buffer_ensure(h2645_buffer** b, uint64_t n);
int h2645_buffer_assign(h2645_buffer* b, const uint8_t* bytes, uint64_t n);
int h2645_buffer_append(h2645_buffer* b, const uint8_t* bytes, uint64_t n);
int h2645_buffer_seek(h2645_buffer* b, uint64_t n);
uint8_t* h2645_buffer_end(h2645_buffer* b);
uint64_t h2645_buffer_space(const h2645_buffer* b);
int h2645_buffer_equal(const h2645_buffer* b, const uint8_t* bytes, uint64_t n);
void h2645_buffer_release(h2645_buffer* b);
void h2645_rbsp_release(h2645_buffer* b);
void h2645_buffer_free(h2645_buffer* b);
void h2645_buffer_destroy(h2645_buffer* b);

#ifdef __cplusplus
}
#endif

#endif
