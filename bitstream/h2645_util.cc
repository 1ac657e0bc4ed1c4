/*
 * Reads and writes MSB-first bit fields and Exp-Golomb codes, splits Annex B streams into NAL
 * units, and strips or adds emulation prevention bytes. The finder is lazy: it scans on from a
 * stored cursor, records a unit with size 0 and closes the one before it, so a size is known only
 * once the next unit or the end is reached. Found entries feed nalu_to_rbsp, which fills a byte
 * buffer, or the parameter-set cache. A finder must be initialised, then reset onto data, and
 * finally released; its entries point into that data.
 */
#include "bitstream/h2645_util.h"

#include <cstring>
#include <limits>

#include "base/zv_alloc.h"
#include "base/zv_log.h"

// ---------------------------------------------------------------------------------------
// Bit reader and writer

void bit_reader_init(bit_reader* br, const uint8_t* data, size_t size) {
  if (!br) return;
  br->start = data;
  br->cur = data;
  // Null data gives an empty range whatever the size, so later reads return 0 instead of touching
  // memory.
  br->end = data ? data + size : data;
  br->bits_left = 8;
}

int64_t bit_reader_bits_available(const bit_reader* br) {
  if (!br || br->cur >= br->end) return 0;
  // bits_left counts the unread bits of *cur and stays between 1 and 8. With 5 left in the first
  // of three bytes, 5 + 8 * 2 = 21 bits remain.
  return br->bits_left + 8 * (br->end - br->cur - 1);
}

int64_t bit_reader_position(const bit_reader* br) {
  if (!br) return 0;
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
    // When nothing has been read yet v is 0 and n may be 64, and a shift by the full width is
    // undefined, hence the separate case.
    if (br->cur >= br->end) return n >= 64 ? 0 : v << n;  // missing bits read as zeros
    if (br->bits_left == 8 && n >= 8) {
      v = (v << 8) | *br->cur++;
      n -= 8;
      continue;
    }
    int take = n < br->bits_left ? n : br->bits_left;
    // Takes the highest unread bits of the byte: with bits_left 5 and take 3, the shift is 2 and
    // the mask is 7.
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
  // A skip to or past the end parks the reader at the end in its aligned state, so cur never
  // passes end.
  if (n >= avail) {
    br->cur = br->end;
    br->bits_left = 8;
    return;
  }
  // pos counts from the top bit of the current byte. With 5 bits left and n = 10 it is 3 + 10 =
  // 13: one byte forward, and 8 - 5 = 3 bits left.
  int64_t pos = (8 - br->bits_left) + n;
  br->cur += pos / 8;
  br->bits_left = 8 - static_cast<int32_t>(pos % 8);
}

uint32_t bit_read_ue(bit_reader* br) {
  int zeros = 0;
  while (zeros < 32 && !bit_reader_at_end(br) && bit_read_bit(br) == 0) ++zeros;
  // The bits 00101 have two leading zeros, so the result is (4 - 1) + 1 = 4. An exhausted reader
  // ends the loop as well, and an empty one yields 0.
  if (zeros < 32) return static_cast<uint32_t>(((uint64_t{1} << zeros) - 1) + bit_read_bits(br, zeros));
  // 32 zeros only occur in damaged data or for the largest value: take the next bit as
  // the terminator and saturate, so the reader stays within the data and in step.
  bit_read_bit(br);
  // Only an all-zero suffix fits in 32 bits; any other one saturates to 0xFFFFFFFF.
  uint64_t v = 0xFFFFFFFFull + bit_read_bits(br, 32);
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

int32_t bit_read_se(bit_reader* br) {
  uint64_t k = bit_read_ue(br);
  // Odd codes are positive and even ones negative or zero: 3 gives 2 and 4 gives -2. The code
  // 0xFFFFFFFF would give 2^31, one more than int32_t holds, so the next line clamps it.
  int64_t v = (k & 1) ? static_cast<int64_t>((k + 1) / 2) : -static_cast<int64_t>(k / 2);
  if (v > std::numeric_limits<int32_t>::max()) v = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

void bit_reader_align(bit_reader* br) {
  if (!br || br->cur >= br->end || br->bits_left == 8) return;
  ++br->cur;
  br->bits_left = 8;
}

void bit_write_bit(bit_reader* bw, uint32_t bit) {
  if (!bw || bw->cur >= bw->end) return;  // dropped at the end, by contract
  // The writer shares the reader's struct, whose pointers are const, so the memory given to
  // bit_reader_init must really be writable.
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
    // Whole bytes are stored at once when the position is aligned and at least 8 bits remain.
    // Subtracting 7 here plus the loop's own decrement accounts for the 8 bits.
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
  // Each round drops a byte until the table can answer: 0x1FF becomes 1 with base 8, so the length
  // is 8 + 1 = 9.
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
  // The code is value + 1 preceded by len - 1 zeros: 4 becomes 5, binary 101, and is written as
  // 00101. 64 bits are needed because 0xFFFFFFFF + 1 takes 33 bits.
  uint64_t code = value + 1;
  int len = bit_length64(code);
  write_bits64(bw, len - 1, 0);
  write_bits64(bw, len, code);
}
}  // namespace

void bit_write_ue(bit_reader* bw, uint32_t value) { write_ue64(bw, value); }

void bit_write_se(bit_reader* bw, int32_t value) {
  int64_t v = value;
  // Inverse of the mapping in bit_read_se: 2 becomes 3 and -2 becomes 4. The widened v keeps the
  // doubling of INT32_MIN from overflowing.
  write_ue64(bw, v <= 0 ? static_cast<uint64_t>(-2 * v) : static_cast<uint64_t>(2 * v - 1));
}

// ---------------------------------------------------------------------------------------
// NAL headers

int zv_h264_parse_nal_unit_header(zv_nalu_header* header, bit_reader* br) {
  // A null reader reports 0 available bits, so this test covers it too.
  if (!header || bit_reader_bits_available(br) < 8) return -1;
  uint32_t forbidden = bit_read_bits(br, 1);
  uint32_t ref_idc = bit_read_bits(br, 2);
  uint32_t type = bit_read_bits(br, 5);
  if (forbidden) {
    zv_log_write(__FILE__, __LINE__, __func__, 2, 0, "forbidden zero bit invalid %d",
                 static_cast<int>(forbidden));
    return -3;
  }
  // Both header parsers put the type in byte 0, which lets zv_nalu_type work without knowing the
  // codec. From byte 2 on the layouts differ, and only the HEVC parser fills byte 4.
  header->bytes[0] = static_cast<uint8_t>(type);
  header->bytes[1] = static_cast<uint8_t>(forbidden);
  header->bytes[2] = static_cast<uint8_t>(ref_idc);
  header->bytes[3] = static_cast<uint8_t>(type);
  return 0;
}

int zv_hevc_parse_nal_unit_header(zv_nalu_header* header, bit_reader* br) {
  if (!header || bit_reader_bits_available(br) < 16) return -1;
  uint32_t forbidden = bit_read_bits(br, 1);
  uint32_t type = bit_read_bits(br, 6);
  uint32_t layer = bit_read_bits(br, 6);
  uint32_t tid_plus1 = bit_read_bits(br, 3);
  if (forbidden) {
    zv_log_write(__FILE__, __LINE__, __func__, 2, 0, "forbidden zero bit invalid %d",
                 static_cast<int>(forbidden));
    return -3;
  }
  // The field carries the temporal id plus one, so 0 has no valid meaning and the header is
  // refused before anything is stored.
  if (tid_plus1 == 0) {
    zv_log_write(__FILE__, __LINE__, __func__, 2, 0, "nuh_temporal_id_plus1 invalid %d",
                 static_cast<int>(tid_plus1));
    return -3;
  }
  header->bytes[0] = static_cast<uint8_t>(type);
  header->bytes[1] = static_cast<uint8_t>(forbidden);
  header->bytes[2] = static_cast<uint8_t>(type);
  header->bytes[3] = static_cast<uint8_t>(layer);
  header->bytes[4] = static_cast<uint8_t>(tid_plus1);
  return 0;
}

uint8_t* zv_nalu_header_tid_ptr(zv_nalu_entry* entry) {
  // The pointer leads into the entry itself, so it goes stale when the finder's table is
  // reallocated.
  return entry ? &entry->header.bytes[4] : nullptr;
}

// ---------------------------------------------------------------------------------------
// NAL unit finder

void zv_nalu_finder_init(zv_nalu_finder* f, zv_nalu_header_parser parser) {
  if (!f) return;
  // Whatever the struct held is overwritten, not freed; a finder that already owns a table has to
  // be released first.
  std::memset(f, 0, sizeof(*f));
  f->header_parser = parser;
}

void zv_nalu_finder_init_h264(zv_nalu_finder* f) {
  zv_nalu_finder_init(f, zv_h264_parse_nal_unit_header);
}

void zv_nalu_finder_init_hevc(zv_nalu_finder* f) {
  zv_nalu_finder_init(f, zv_hevc_parse_nal_unit_header);
}

void zv_nalu_finder_reset(zv_nalu_finder* f, const uint8_t* data, uint64_t size) {
  if (!f) return;
  // The bytes are borrowed and must outlive the entries. The table and the header parser are kept,
  // so one finder can serve many buffers without allocating again.
  f->data = data;
  f->size = data ? size : 0;
  f->cursor = 0;
  f->count = 0;
  f->end = 0;
  if (f->entries && f->capacity > 0)
    std::memset(f->entries, 0, sizeof(zv_nalu_entry) * static_cast<size_t>(f->capacity));
}

void zv_nalu_finder_release(zv_nalu_finder* f) {
  if (!f) return;
  zv_free(f->entries);
  f->entries = nullptr;
  f->capacity = 0;
  f->count = 0;
}

// Trailing zero bytes (trailing_zero_8bits, padding) are not part of a NAL unit: a
// unit never ends in 0x00, so they are left out, keeping at least the first byte
// after the start code.
static void close_entry(zv_nalu_entry* e, const uint8_t* unit_end) {
  const uint8_t* floor = e->start + e->start_code_length + 1;
  while (unit_end > floor && unit_end[-1] == 0) --unit_end;
  e->size = static_cast<uint64_t>(unit_end - e->start);
}

int zv_nalu_find_internal(zv_nalu_finder* f) {
  if (!f) return -104;
  if (f->end) return -206;
  if (f->size < 3) {
    zv_log_write(__FILE__, __LINE__, __func__, 2, 0, "payload size %d is invalid",
                 static_cast<int>(f->size));
    return -3;
  }
  const uint8_t* d = f->data;
  // Stopping three bytes short means a start code counts only if at least one byte follows it,
  // which the header parser needs.
  const uint64_t limit = f->size - 3;
  uint64_t c = f->cursor;
  bool found = false;
  while (c < limit) {
    uint8_t b2 = d[c + 2];
    // A third byte above 1 cannot belong to a start code beginning at any of these three
    // positions, so all three are skipped. A 0 there could begin one, so the step is then a single
    // byte.
    if (b2 > 1) {
      c += 3;
    } else if (b2 == 1 && d[c] == 0 && d[c + 1] == 0) {
      found = true;
      break;
    } else {
      c += 1;
    }
  }
  f->cursor = c;
  if (!found) {
    // No start code follows the last unit, so the end of the data closes it.
    if (f->count > 0) close_entry(&f->entries[f->count - 1], d + f->size);
    f->end = 1;
    return -206;
  }

  uint64_t unit = c;
  uint64_t scl = 3;
  // A zero right before 00 00 01 makes it a four-byte start code, and the entry then starts one
  // byte earlier.
  if (c > 0 && d[c - 1] == 0) {
    unit = c - 1;
    scl = 4;
  }
  // The capacity grows 4, 8, 16 and so on. Growth may move the table, so entry pointers taken
  // earlier must be fetched again afterwards.
  if (f->count + 1 > f->capacity) {
    int32_t cap = f->capacity ? f->capacity * 2 : 4;
    if (cap < f->count + 1) cap = f->count + 1;
    void* grown = zv_realloc(f->entries, sizeof(zv_nalu_entry) * static_cast<size_t>(cap));
    if (!grown) return -113;
    f->entries = static_cast<zv_nalu_entry*>(grown);
    f->capacity = cap;
  }
  zv_nalu_entry* e = &f->entries[f->count];
  e->start = d + unit;
  // Size 0 marks a unit whose end is not known yet; zv_nalu_find_next and zv_nalu_size both test
  // for it.
  e->size = 0;
  e->start_code_length = scl;
  if (f->header_parser) {
    bit_reader br;
    bit_reader_init(&br, d + c + 3, static_cast<size_t>(f->size - c - 3));
    if (f->header_parser(&e->header, &br) < 0) {
      zv_log_write(__FILE__, __LINE__, __func__, 2, 0, "parse nalu header failed");
      // The unit before the damaged one is whole: close it so that it can still be
      // handed out; the cursor stays, so every later call stops here again.
      if (f->count > 0) close_entry(&f->entries[f->count - 1], e->start);
      return -1;
    }
  } else {
    std::memset(&e->header, 0, sizeof(e->header));
  }
  if (f->count > 0) close_entry(&f->entries[f->count - 1], e->start);
  // Moving past the start code only now means that a failed allocation or header leaves the cursor
  // on the same unit.
  f->cursor = c + 3;
  return f->count++;
}

int zv_nalu_find_next(zv_nalu_finder* f, int i, int flags) {
  if (!f) return -104;
  // An error code passed back in as the index comes out unchanged, so a loop that feeds results
  // back stays stopped.
  if (i < -1) return i;
  const bool sized = (flags & ZV_NALU_FIND_SIZED) != 0;
  // Unit i + 1 has not been found yet, so look for it first. Without the sized flag that is
  // enough; with it, one more search is needed to learn where the unit ends.
  if (i + 1 > f->count - 1) {
    int r = zv_nalu_find_internal(f);
    if (r < 0 || f->end || !sized || r != i + 1) return r;
  } else if (!sized || f->end || i + 2 <= f->count - 1) {
    // An entry already in the table is complete once another follows it or the data has ended, so
    // no scan is needed.
    return i + 1;
  }
  int r = zv_nalu_find_internal(f);
  // The end of the data has closed unit i + 1, and so has a damaged header after it, so both still
  // hand it out. An error such as a failed allocation leaves its size at 0 and is passed on.
  if (r < 0 && r != -206 && f->entries[i + 1].size == 0) return r;
  return i + 1;
}

zv_nalu_entry* zv_nalu_get(zv_nalu_finder* f, int index) {
  if (!f || index < 0 || index >= f->count) return nullptr;
  return &f->entries[index];
}

uint8_t zv_nalu_type(zv_nalu_finder* f, int index) {
  zv_nalu_entry* e = zv_nalu_get(f, index);
  // A bad index also yields 0, so the result alone does not tell it from a unit of type 0.
  return e ? e->header.bytes[0] : 0;
}

uint64_t zv_nalu_size(zv_nalu_finder* f, int index) {
  if (!f || index < 0) return 0;
  if (index < f->count) {
    if (f->entries[index].size == 0) {
      // Searching for the following unit closes this one. For the last unit the search returns
      // -206 although the size has been set, so the result is only logged.
      int r = zv_nalu_find_next(f, index, ZV_NALU_FIND_SIZED);
      if (r < 0) zv_log_write(__FILE__, __LINE__, __func__, 5, 0, "i=%d", r);
    }
    return f->entries[index].size;  // re-read: the table may have moved
  }
  // An index not found yet is reached by walking from the first unit. The size returned includes
  // the start code but not trailing zeros.
  int i = -1;
  for (;;) {
    i = zv_nalu_find_next(f, i, ZV_NALU_FIND_SIZED);
    if (i < 0) return 0;
    if (i == index) return f->entries[i].size;
  }
}

int h2645_hevc_has_irap(const uint8_t* data, uint64_t size) {
  if (!data || size < 3) return 0;
  zv_nalu_finder f;
  zv_nalu_finder_init_hevc(&f);
  zv_nalu_finder_reset(&f, data, size);
  int irap = 0;
  for (int i = zv_nalu_find_next(&f, -1, 0); i >= 0; i = zv_nalu_find_next(&f, i, 0)) {
    const zv_nalu_header& h = f.entries[i].header;
    if (h.bytes[3] != 0 || h.bytes[0] >= 32) continue;  // enhancement layers, non-VCL
    // The first base-layer slice decides for the whole buffer: type 19 gives 1, type 1 gives 0,
    // and later units are not looked at.
    irap = h.bytes[0] >= 16 && h.bytes[0] <= 23;
    break;
  }
  zv_nalu_finder_release(&f);
  return irap;
}

// ---------------------------------------------------------------------------------------
// Emulation prevention

int64_t avc_nal_to_rbsp(const uint8_t* src, int64_t* src_len, uint8_t* dst, int64_t* dst_len) {
  if (!src || !dst || !src_len) return -1;
  // dst needs room for *src_len bytes, since the output is never longer than the input. On return
  // *src_len holds the bytes consumed.
  const int64_t n = *src_len;
  int64_t i = 0;
  int64_t o = 0;
  while (i + 2 < n) {
    uint8_t b2 = src[i + 2];
    // A byte above 3 can be no part of a 00 00 0x pattern, so the three bytes are copied together.
    if (b2 > 3) {
      dst[o] = src[i];
      dst[o + 1] = src[i + 1];
      dst[o + 2] = b2;
      o += 3;
      i += 3;
    } else if (src[i] == 0 && src[i + 1] == 0 && b2 == 3) {
      // The zeros stay and the 03 goes: 00 00 03 01 becomes 00 00 01. Jumping past the 03 also
      // restarts the zero count.
      dst[o++] = 0;
      dst[o++] = 0;
      i += 3;
    } else if (src[i] == 0 && src[i + 1] == 0 && (b2 == 1 || b2 == 2)) {
      *src_len = i;  // the next start code: the unit ends here
      if (dst_len) *dst_len = o;
      return o;
    } else {
      dst[o++] = src[i++];
    }
  }
  while (i < n) dst[o++] = src[i++];
  *src_len = n;
  if (dst_len) *dst_len = o;
  return o;
}

int64_t avc_rbsp_to_nal(uint8_t* dst, const uint8_t* src, int64_t len) {
  if (!dst || !src || len <= 0) return 0;
  int64_t o = 0;
  for (int64_t i = 0; i < len; ++i) {
    uint8_t b = src[i];
    // The test looks at the output, so an inserted 03 breaks the run of zeros: five zeros become
    // 00 00 03 00 00 03 00. dst therefore needs up to len + (len - 1) / 2 bytes.
    if (i >= 2 && b <= 3 && dst[o - 1] == 0 && dst[o - 2] == 0) dst[o++] = 3;
    dst[o++] = b;
  }
  return o;
}

int avc_nal_to_rbsp_checked(const uint8_t* src, int64_t* src_len, uint8_t* dst,
                            int64_t* dst_cap) {
  if (!src || !src_len || !dst || !dst_cap) return -1;
  const int64_t n = *src_len;
  const int64_t cap = *dst_cap;
  int64_t i = 0;
  int64_t o = 0;
  int zeros = 0;
  while (i < n) {
    uint8_t b = src[i];
    if (zeros >= 2) {
      // Stricter than avc_nal_to_rbsp: 00, 01 or 02 after two zeros fails the call, and so does an
      // 03 followed by a byte above 3. On failure both lengths keep their input values.
      if (b < 3) return -1;
      if (b == 3) {
        if (i + 1 == n) break;  // a final 03 is left to the caller
        if (src[i + 1] > 3) return -1;
        ++i;
        zeros = 0;
        continue;
      }
    }
    if (o >= cap) return -1;
    dst[o++] = b;
    zeros = b == 0 ? zeros + 1 : 0;
    ++i;
  }
  *src_len = i;
  *dst_cap = o;
  return static_cast<int>(o);
}

int avc_rbsp_to_nal_with_zero(const uint8_t* src, int64_t src_len, uint8_t* dst,
                              int64_t* dst_cap) {
  if (!dst || !dst_cap || (!src && src_len > 0)) return -1;
  const int64_t cap = *dst_cap;
  int64_t o = 0;
  // The output starts with one extra zero. The i >= 2 test below keeps it out of the zero run, so
  // source bytes 00 01 are not escaped because of it.
  if (cap > 0) dst[o++] = 0;
  for (int64_t i = 0; i < src_len; ++i) {
    uint8_t b = src[i];
    if (i >= 2 && b <= 3 && dst[o - 1] == 0 && dst[o - 2] == 0) {
      if (o >= cap) return -1;
      dst[o++] = 3;
    }
    if (o >= cap) return -1;
    dst[o++] = b;
  }
  *dst_cap = o;
  return static_cast<int>(o);
}

int64_t nalu_to_rbsp(const zv_nalu_entry* entry, int header_len, h2645_buffer* out) {
  if (!entry || !out || !entry->start) return -104;
  int64_t payload = static_cast<int64_t>(entry->size) -
                    static_cast<int64_t>(entry->start_code_length) - header_len;
  // An entry that is still open has size 0 and ends up here, so its size must be resolved before
  // the call. A payload of exactly 0 passes this test but is refused by the reserve below.
  if (payload < 0) {
    zv_log_write(__FILE__, __LINE__, __func__, 2, 0, "invalid size %d",
                 static_cast<int>(payload));
    return -104;
  }
  if (!h2645_buffer_reserve(out, static_cast<uint64_t>(payload))) return -113;
  int64_t src_len = payload;
  int64_t dst_len = 0;
  avc_nal_to_rbsp(entry->start + entry->start_code_length + header_len, &src_len, out->data,
                  &dst_len);
  out->length = static_cast<uint64_t>(dst_len);
  return dst_len;
}

// ---------------------------------------------------------------------------------------
// Small helpers

int h2645_param_set_update(const zv_nalu_entry* entry, h2645_param_set_cache* cache) {
  if (!entry || !cache || !entry->start) return 0;
  // The compared bytes include the start code, so the same set behind a start code of another
  // length counts as changed.
  if (cache->data && cache->size == entry->size) {
    if (std::memcmp(cache->data, entry->start, entry->size) == 0) return 0;
    std::memcpy(cache->data, entry->start, entry->size);
    cache->start_code_length = entry->start_code_length;
    return 1;
  }
  void* grown = entry->size ? zv_realloc(cache->data, entry->size) : nullptr;
  if (!grown) {
    // A failed realloc leaves the old block allocated, so it is freed here. The emptied cache
    // makes the next non-empty set count as new.
    zv_free(cache->data);
    cache->data = nullptr;
    cache->size = 0;
    return 1;
  }
  cache->data = static_cast<uint8_t*>(grown);
  cache->size = entry->size;
  cache->start_code_length = entry->start_code_length;
  std::memcpy(cache->data, entry->start, entry->size);
  return 1;
}

void h2645_param_set_cache_release(h2645_param_set_cache* cache) {
  if (!cache) return;
  zv_free(cache->data);
  std::memset(cache, 0, sizeof(*cache));
}

int h2645_has_start_code(const uint8_t* data, uint64_t length) {
  if (!data) return 0;
  if (length >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) return 1;
  return length >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1;
}

int h264_slice_type_to_frame_type(uint32_t slice_type) {
  switch (slice_type) {
    case 0: case 5: case 3: case 8: return 3;
    case 1: case 6: return 4;
    case 2: case 7: case 4: case 9: return 2;
    default: return 0;
  }
}

int h2645_read_two_ue(const uint8_t* bytes, uint64_t length, uint32_t* first, uint32_t* second) {
  if (!bytes || length < 4) return 0;
  bit_reader br;
  bit_reader_init(&br, bytes, static_cast<size_t>(length));
  // The first value is read even when the caller does not want it, because the second one starts
  // where it ends.
  uint32_t a = bit_read_ue(&br);
  if (first) *first = a;
  if (second) *second = bit_read_ue(&br);
  return 1;
}

// ---------------------------------------------------------------------------------------
// Byte buffers

int h2645_buffer_reserve(h2645_buffer* b, uint64_t n) {
  if (!b || n == 0) return 0;
  if (b->capacity >= n && b->data) return 1;
  // The old bytes are not carried over when the block is replaced, and length is left alone, so
  // this is no way to grow a buffer with contents worth keeping.
  zv_free(b->data);
  b->data = static_cast<uint8_t*>(zv_malloc(static_cast<size_t>(n)));
  if (!b->data) {
    b->capacity = 0;
    return 0;
  }
  b->capacity = n;
  return 1;
}

int h2645_buffer_ensure(h2645_buffer** b, uint64_t n) {
  if (!b) return 0;
  if (!*b) {
    *b = static_cast<h2645_buffer*>(zv_mallocz(sizeof(h2645_buffer)));
    // If the reserve below fails, the new struct stays in *b and still belongs to the caller.
    if (!*b) return 0;
  }
  return h2645_buffer_reserve(*b, n);
}

int h2645_buffer_assign(h2645_buffer* b, const uint8_t* bytes, uint64_t n) {
  // bytes must not point into this buffer, as the reserve may free the old block before the copy.
  if (!bytes || !h2645_buffer_reserve(b, n)) return 0;
  std::memcpy(b->data, bytes, static_cast<size_t>(n));
  b->length = n;
  return 1;
}

int h2645_buffer_append(h2645_buffer* b, const uint8_t* bytes, uint64_t n) {
  // Appending never allocates; the room has to be reserved beforehand, and a piece that does not
  // fit is refused whole.
  if (!b || b->length + n > b->capacity) return 0;
  if (n == 0) return 1;
  if (!bytes) return 0;
  std::memcpy(b->data + b->length, bytes, static_cast<size_t>(n));
  b->length += n;
  return 1;
}

int h2645_buffer_seek(h2645_buffer* b, uint64_t n) {
  // Moves the place where the next append writes. The capacity itself is refused, so at least one
  // byte stays free behind the position.
  if (!b || n >= b->capacity) return 0;
  b->length = n;
  return 1;
}

uint8_t* h2645_buffer_end(h2645_buffer* b) { return b && b->data ? b->data + b->length : nullptr; }

uint64_t h2645_buffer_space(const h2645_buffer* b) {
  return b && b->capacity > b->length ? b->capacity - b->length : 0;
}

int h2645_buffer_equal(const h2645_buffer* b, const uint8_t* bytes, uint64_t n) {
  // Nothing to compare against counts as equal, whatever the buffer holds.
  if (!b || !bytes || n == 0) return 1;
  return b->length == n && b->data && std::memcmp(b->data, bytes, static_cast<size_t>(n)) == 0;
}

// The capacity goes with the data, so a released buffer is never taken for a reserved one.
void h2645_buffer_release(h2645_buffer* b) {
  if (!b) return;
  zv_free(b->data);
  b->data = nullptr;
  b->capacity = 0;
  b->length = 0;
}

void h2645_rbsp_release(h2645_buffer* b) {
  if (!b) return;
  zv_free(b->data);
  b->data = nullptr;
  // length keeps its value here, unlike in h2645_buffer_release.
  b->capacity = 0;
}

void h2645_buffer_free(h2645_buffer* b) {
  if (!b) return;
  zv_free(b->data);
  std::memset(b, 0, sizeof(*b));
}

void h2645_buffer_destroy(h2645_buffer* b) {
  if (!b) return;
  // Frees the struct as well as its bytes, so it suits buffers made by h2645_buffer_ensure and not
  // ones embedded in another struct.
  zv_free(b->data);
  zv_free(b);
}
