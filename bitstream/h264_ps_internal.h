// Shared pieces of the H.264 parameter-set readers and writers.
#ifndef H264_PS_INTERNAL_H
#define H264_PS_INTERNAL_H

#include <stdint.h>

#include "bitstream/h2645_util_bits.h"
#include "bitstream/h264_ps.h"

namespace h264_ps_internal {

inline uint32_t u(bit_reader* br, int n) { return bit_read_bits(br, n); }

// The RBSP bytes a parse was given.
inline uint32_t raw_length_of(const bit_reader* br) {
  return static_cast<uint32_t>(br->end - br->start);
}

// Profiles whose SPS carries the chroma format, bit depths and scaling matrices.
bool has_chroma_syntax(uint32_t profile_idc);

// present[] holds count flags: the first six select 4x4 lists, the rest 8x8 lists.
void read_scaling_matrices(bit_reader* br, int count, uint8_t* present, uint8_t (*l4)[16],
                           uint8_t* d4, uint8_t (*l8)[64], uint8_t* d8);
// A list with its use-default flag is written as the single delta -8, any other as one
// delta per value.
void write_scaling_matrices(bit_reader* bw, int count, const uint8_t* present,
                            const uint8_t (*l4)[16], const uint8_t* d4, const uint8_t (*l8)[64],
                            const uint8_t* d8);

// Consumes the stop bit and the rest of its byte; every remaining whole byte is kept as
// trailing bits (count, and the first 64 of them).
void read_trailing_bits(bit_reader* br, int32_t* count, uint8_t* store);
// rbsp_trailing_bits(), then the stored trailing bits (0 beyond the 64 kept).
void write_trailing_bits(bit_reader* bw, int32_t count, const uint8_t* store);

// True while the read position lies before the last 1 bit of the RBSP (the stop bit);
// trailing zero bytes are ignored.
bool more_rbsp_data(const bit_reader* br);

void free_pps(pps_t* pps);

}  // namespace h264_ps_internal

#endif
