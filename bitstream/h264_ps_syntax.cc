/*
 * Codes the parts of H.264 parameter sets that reading and writing share: scaling lists, the bits
 * after the payload, and the test for a remaining optional tail. Each write function follows the
 * field order of its read function, so a change to one needs the same change in the other. Both
 * directions use a bit_reader as their cursor.
 */
#include "base/zv_alloc.h"
#include "bitstream/h264_ps_internal.h"

namespace h264_ps_internal {

bool has_chroma_syntax(uint32_t profile_idc) {
  switch (profile_idc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 144: return true;
    default: return false;
  }
}

static void read_scaling_list(bit_reader* br, uint8_t* list, int size, uint8_t* use_default) {
  uint32_t last = 8;
  uint32_t next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      int32_t delta = bit_read_se(br);
      // The sum is taken in 64 bits and reduced modulo 256, so an extreme delta cannot overflow. A
      // first delta of -8 gives (8 - 8 + 256) & 0xFF = 0, which selects the default list.
      next = static_cast<uint32_t>((static_cast<int64_t>(last) + delta + 256) & 0xFF);
      if (j == 0 && next == 0) *use_default = 1;
    }
    // Once next is 0, no more deltas are read and the last value fills the rest of the list.
    list[j] = static_cast<uint8_t>(next == 0 ? last : next);
    last = list[j];
  }
}

static void write_scaling_list(bit_reader* bw, const uint8_t* list, int size, uint8_t use_default) {
  if (use_default) {
    bit_write_se(bw, -8);
    return;
  }
  int last = 8;
  for (int j = 0; j < size; ++j) {
    // The difference is wrapped to -128..127 and the reader undoes this modulo 256: going from 250
    // to 4 is written as +10.
    bit_write_se(bw, static_cast<int8_t>(static_cast<uint8_t>(list[j] - last)));
    last = list[j];
  }
}

void read_scaling_matrices(bit_reader* br, int count, uint8_t* present, uint8_t (*l4)[16],
                           uint8_t* d4, uint8_t (*l8)[64], uint8_t* d8) {
  for (int i = 0; i < count; ++i) {
    present[i] = static_cast<uint8_t>(u(br, 1));
    if (!present[i]) continue;
    if (i < 6)
      read_scaling_list(br, l4[i], 16, &d4[i]);
    else
      read_scaling_list(br, l8[i - 6], 64, &d8[i - 6]);
  }
}

void write_scaling_matrices(bit_reader* bw, int count, const uint8_t* present,
                            const uint8_t (*l4)[16], const uint8_t* d4, const uint8_t (*l8)[64],
                            const uint8_t* d8) {
  for (int i = 0; i < count; ++i) {
    bit_write_bits(bw, 1, present[i]);
    if (!present[i]) continue;
    if (i < 6)
      write_scaling_list(bw, l4[i], 16, d4[i]);
    else
      write_scaling_list(bw, l8[i - 6], 64, d8[i - 6]);
  }
}

void read_trailing_bits(bit_reader* br, int32_t* count, uint8_t* store) {
  bit_read_bit(br);
  bit_reader_align(br);
  int64_t left = bit_reader_bits_available(br);
  *count = static_cast<int32_t>(left);
  uint64_t kept = 0;
  int64_t pos = 0;
  while (left > 0) {
    int n = left < 32 ? static_cast<int>(left) : 32;
    uint32_t v = bit_read_bits(br, n);
    for (int b = n - 1; b >= 0; --b, ++pos) {
      // The first bit read lands in the top bit of store[0]; bits past the 64th are counted but
      // not kept.
      if (pos < 64 && ((v >> b) & 1u)) kept |= uint64_t{1} << (63 - pos);
    }
    left -= n;
  }
  for (int i = 0; i < 8; ++i) store[i] = static_cast<uint8_t>(kept >> (56 - 8 * i));
}

void write_trailing_bits(bit_reader* bw, int32_t count, const uint8_t* store) {
  bit_write_bit(bw, 1);
  while (bw->bits_left != 8 && bw->cur < bw->end) bit_write_bit(bw, 0);
  for (int32_t pos = 0; pos < count; ++pos) {
    uint32_t bit = pos < 64 ? (store[pos / 8] >> (7 - pos % 8)) & 1u : 0;
    bit_write_bit(bw, bit);
  }
}

bool more_rbsp_data(const bit_reader* br) {
  const uint8_t* last = br->end;
  while (last > br->start && last[-1] == 0) --last;
  if (last == br->start) return false;
  uint8_t b = last[-1];
  int lowest = 0;
  while (!((b >> lowest) & 1)) ++lowest;
  // The lowest set bit of the last nonzero byte is the stop bit. A final 0x80 at index 4 puts it
  // at bit 32, so a reader already at 32 has no more data.
  int64_t stop_bit = 8 * (last - 1 - br->start) + (7 - lowest);
  return bit_reader_position(br) < stop_bit;
}

void free_pps(pps_t* pps) {
  if (!pps) return;
  zv_free(pps->slice_group_id);
  zv_free(pps);
}

}  // namespace h264_ps_internal
