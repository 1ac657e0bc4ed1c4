/*
 * Provides an MSB-first bit cursor over a byte range, used for both reading and writing, with
 * Exp-Golomb codes built on top. The state is the current byte plus the count of its bits still
 * unused, and the calls advance it, so fields must be taken in stream order. Reads past the end
 * give zeros and writes there are dropped, so callers that care check the available bits first.
 */
#include "bitstream/h2645_util_bits.h"

#include <cstring>
#include <limits>

void bit_reader_init(bit_reader* br, const uint8_t* data, size_t size) {
  if (!br) return;
  br->start = data;
  br->cur = data;
  // With null data start, cur and end are equal, and the reader counts as being at its end.
  br->end = data ? data + size : data;
  br->bits_left = 8;
}

int64_t bit_reader_bits_available(const bit_reader* br) {
  if (!br || br->cur >= br->end) return 0;
  return br->bits_left + 8 * (br->end - br->cur - 1);
}

int64_t bit_reader_position(const bit_reader* br) {
  if (!br) return 0;
  // After 11 bits cur is one byte on and bits_left is 5, so this gives 8 + 3 = 11.
  return 8 * (br->cur - br->start) + (8 - br->bits_left);
}

int bit_reader_at_end(const bit_reader* br) { return !br || br->cur >= br->end; }

uint32_t bit_read_bit(bit_reader* br) {
  if (!br || br->cur >= br->end) return 0;
  uint32_t bit = (*br->cur >> (br->bits_left - 1)) & 1u;
  if (--br->bits_left == 0) {
    ++br->cur;
    br->bits_left = 8;
  }
  return bit;
}

uint64_t bit_read_bits64(bit_reader* br, int n) {
  if (!br || n <= 0) return 0;
  if (n > 64) n = 64;
  uint64_t v = 0;
  while (n > 0) {
    // Asking for 8 bits with only 101 left gives 10100000: the bits present keep their place at
    // the top.
    if (br->cur >= br->end) return n >= 64 ? 0 : v << n;  // missing bits read as zeros
    if (br->bits_left == 8 && n >= 8) {
      v = (v << 8) | *br->cur++;
      n -= 8;
      continue;
    }
    int take = n < br->bits_left ? n : br->bits_left;
    uint32_t bits = (*br->cur >> (br->bits_left - take)) & ((1u << take) - 1u);
    v = (v << take) | bits;
    n -= take;
    br->bits_left -= take;
    if (br->bits_left == 0) {
      ++br->cur;
      br->bits_left = 8;
    }
  }
  return v;
}

uint32_t bit_read_bits(bit_reader* br, int n) {
  if (n > 32) n = 32;
  return static_cast<uint32_t>(bit_read_bits64(br, n));
}

void bit_skip_bits(bit_reader* br, int64_t n) {
  if (!br || n <= 0) return;
  int64_t avail = bit_reader_bits_available(br);
  if (n >= avail) {
    br->cur = br->end;
    br->bits_left = 8;
    return;
  }
  // Adding the bits already used in this byte lets one division give the byte step and one
  // remainder the new bit offset.
  int64_t pos = (8 - br->bits_left) + n;
  br->cur += pos / 8;
  br->bits_left = 8 - static_cast<int32_t>(pos % 8);
}

uint32_t bit_read_ue(bit_reader* br) {
  int zeros = 0;
  while (zeros < 32 && !bit_reader_at_end(br) && bit_read_bit(br) == 0) ++zeros;
  // Three leading zeros give a base of 7 and three more bits to add, so 0001010 reads as 7 + 2 =
  // 9.
  if (zeros < 32)
    return static_cast<uint32_t>(((uint64_t{1} << zeros) - 1) + bit_read_bits(br, zeros));
  // 32 zeros only occur in damaged data or for the largest value: take the next bit as
  // the terminator and saturate, so the reader stays within the data and in step.
  bit_read_bit(br);
  uint64_t v = 0xFFFFFFFFull + bit_read_bits(br, 32);
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

int32_t bit_read_se(bit_reader* br) {
  uint64_t k = bit_read_ue(br);
  int64_t v = (k & 1) ? static_cast<int64_t>((k + 1) / 2) : -static_cast<int64_t>(k / 2);
  if (v > std::numeric_limits<int32_t>::max()) v = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

void bit_reader_align(bit_reader* br) {
  // An aligned reader stays put, so a whole unread byte is never skipped.
  if (!br || br->cur >= br->end || br->bits_left == 8) return;
  ++br->cur;
  br->bits_left = 8;
}

void bit_write_bit(bit_reader* bw, uint32_t bit) {
  if (!bw || bw->cur >= bw->end) return;  // dropped at the end, by contract
  uint8_t* p = const_cast<uint8_t*>(bw->cur);
  uint8_t mask = static_cast<uint8_t>(1u << (bw->bits_left - 1));
  if (bit & 1u)
    *p |= mask;
  else
    *p &= static_cast<uint8_t>(~mask);
  if (--bw->bits_left == 0) {
    ++bw->cur;
    bw->bits_left = 8;
  }
}

static void write_bits64(bit_reader* bw, int n, uint64_t value) {
  if (!bw) return;
  for (int i = n - 1; i >= 0; --i) {
    // Near the end of the range the bit path takes over, and bit_write_bit drops what does not
    // fit.
    if (bw->bits_left == 8 && i >= 7 && bw->cur < bw->end) {
      *const_cast<uint8_t*>(bw->cur) = static_cast<uint8_t>(value >> (i - 7));
      ++bw->cur;
      i -= 7;
      continue;
    }
    bit_write_bit(bw, static_cast<uint32_t>((value >> i) & 1u));
  }
}

void bit_write_bits(bit_reader* bw, int n, uint32_t value) {
  if (n <= 0) return;
  if (n > 32) n = 32;
  write_bits64(bw, n, value);
}

namespace {
// Bit length of each byte value; entry 0 holds 1 so that the code of 0 is a single bit.
constexpr auto kBitLength = [] {
  struct Table {
    uint8_t v[256];
  } t{};
  t.v[0] = 1;
  for (int i = 1; i < 256; ++i) {
    int n = 0;
    for (int x = i; x; x >>= 1) ++n;
    t.v[i] = static_cast<uint8_t>(n);
  }
  return t;
}();

int bit_length64(uint64_t v) {
  int base = 0;
  while (v > 0xFF) {
    v >>= 8;
    base += 8;
  }
  return base + kBitLength.v[v];
}

void write_ue64(bit_reader* bw, uint64_t value) {
  if (value == 0) {
    bit_write_bit(bw, 1);
    return;
  }
  // For the value 9 the code is 10, binary 1010, so three zeros go before its four bits.
  uint64_t code = value + 1;
  int len = bit_length64(code);
  write_bits64(bw, len - 1, 0);
  write_bits64(bw, len, code);
}
}  // namespace

void bit_write_ue(bit_reader* bw, uint32_t value) { write_ue64(bw, value); }

void bit_write_se(bit_reader* bw, int32_t value) {
  int64_t v = value;
  // Positive values take the odd codes and the others the even ones: 1 becomes 1, -1 becomes 2,
  // and 0 stays 0.
  write_ue64(bw, v <= 0 ? static_cast<uint64_t>(-2 * v) : static_cast<uint64_t>(2 * v - 1));
}

int h2645_read_two_ue(const uint8_t* bytes, uint64_t length, uint32_t* first, uint32_t* second) {
  // Fewer than 4 bytes are refused and leave both outputs untouched.
  if (!bytes || length < 4) return 0;
  bit_reader br;
  bit_reader_init(&br, bytes, static_cast<size_t>(length));
  uint32_t a = bit_read_ue(&br);
  if (first) *first = a;
  if (second) *second = bit_read_ue(&br);
  return 1;
}
