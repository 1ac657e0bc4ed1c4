// MSB-first bit reader and writer shared by every parser and writer of coded video.
#ifndef H2645_UTIL_BITS_H
#define H2645_UTIL_BITS_H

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

// False unless bytes is set and length >= 4; reads one ue(v), and a second one when asked.
int h2645_read_two_ue(const uint8_t* bytes, uint64_t length, uint32_t* first, uint32_t* second);

#ifdef __cplusplus
}
#endif

#endif
