/*
 * Splits an Annex B buffer into NAL units lazily: each scan step finds one start code, parses the
 * header behind it and appends an entry to a table. A unit's size becomes known when the next
 * start code or the end of the data is reached, so asking for a final size may scan one unit
 * ahead. Entries point into the caller's data, which must outlive them, and a pointer to an entry
 * is good only until the table grows. A finder is initialised once, reset for each buffer and
 * released at the end.
 */
#include "bitstream/h2645_util_nalu.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/zv_alloc.h"
#include "base/zv_errors.h"
#include "base/zv_log.h"

// The header is written only after the checks pass. The byte 0x67 (0 11 00111) gives nal_ref_idc 3
// and type 7.
int zv_h264_parse_nal_unit_header(zv_nalu_header* header, bit_reader* br) {
  if (!header || bit_reader_bits_available(br) < 8) return ZV_EFAIL;
  uint32_t forbidden = bit_read_bits(br, 1);
  uint32_t ref_idc = bit_read_bits(br, 2);
  uint32_t type = bit_read_bits(br, 5);
  if (forbidden) {
    ZV_LOGE("forbidden zero bit invalid %d", static_cast<int>(forbidden));
    return ZV_EDATA;
  }
  header->bytes[0] = static_cast<uint8_t>(type);
  header->bytes[1] = static_cast<uint8_t>(forbidden);
  header->bytes[2] = static_cast<uint8_t>(ref_idc);
  header->bytes[3] = static_cast<uint8_t>(type);
  return 0;
}

// Two header bytes; 40 01 splits into 0, 100000, 000000, 001, which is type 32, layer 0 and
// nuh_temporal_id_plus1 1.
int zv_hevc_parse_nal_unit_header(zv_nalu_header* header, bit_reader* br) {
  if (!header || bit_reader_bits_available(br) < 16) return ZV_EFAIL;
  uint32_t forbidden = bit_read_bits(br, 1);
  uint32_t type = bit_read_bits(br, 6);
  uint32_t layer = bit_read_bits(br, 6);
  uint32_t tid_plus1 = bit_read_bits(br, 3);
  if (forbidden) {
    ZV_LOGE("forbidden zero bit invalid %d", static_cast<int>(forbidden));
    return ZV_EDATA;
  }
  if (tid_plus1 == 0) {
    ZV_LOGE("nuh_temporal_id_plus1 invalid %d", static_cast<int>(tid_plus1));
    return ZV_EDATA;
  }
  header->bytes[0] = static_cast<uint8_t>(type);
  header->bytes[1] = static_cast<uint8_t>(forbidden);
  header->bytes[2] = static_cast<uint8_t>(type);
  header->bytes[3] = static_cast<uint8_t>(layer);
  header->bytes[4] = static_cast<uint8_t>(tid_plus1);
  return 0;
}

uint8_t* zv_nalu_header_tid_ptr(zv_nalu_entry* entry) {
  return entry ? &entry->header.bytes[4] : nullptr;
}

void zv_nalu_finder_init(zv_nalu_finder* f, zv_nalu_header_parser parser) {
  if (!f) return;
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
  f->data = data;
  // Null data counts as size 0, so the next scan returns ZV_EDATA.
  f->size = data ? size : 0;
  f->cursor = 0;
  f->count = 0;
  f->end = 0;
  if (f->entries && f->capacity > 0)
    std::memset(f->entries, 0, sizeof(zv_nalu_entry) * static_cast<size_t>(f->capacity));
}

// Drops the table but keeps the header parser, so a later reset makes the finder usable again.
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
  // For 00 00 01 09 10 00 00 the end moves back over two zeros and the size is 5.
  const uint8_t* floor = e->start + e->start_code_length + 1;
  while (unit_end > floor && unit_end[-1] == 0) --unit_end;
  e->size = static_cast<uint64_t>(unit_end - e->start);
}

// First start code 00 00 01 beginning at or after *c and before limit (so its 01 is never
// the data's last byte); on failure *c becomes limit. Sixteen candidate positions per step
// where SSE2 is there, else three bytes per step past any byte above 1.
static bool scan_start_code(const uint8_t* d, uint64_t limit, uint64_t* c) {
  uint64_t i = *c;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  // The furthest byte loaded is d[i + 17]. With i + 16 <= limit and limit = size - 3 that is at
  // most d[size - 2], so the loads stay inside the data.
  for (; i + 16 <= limit; i += 16) {
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + 1));
    const __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + 2));
    const __m128i hit = _mm_and_si128(
        _mm_and_si128(_mm_cmpeq_epi8(b0, zero), _mm_cmpeq_epi8(b1, zero)), _mm_cmpeq_epi8(b2, one));
    const int mask = _mm_movemask_epi8(hit);
    // Bit k of the mask stands for position i + k, so the lowest set bit is the earliest start
    // code.
    if (mask) {
      *c = i + static_cast<uint64_t>(__builtin_ctz(static_cast<unsigned>(mask)));
      return true;
    }
  }
#endif
  while (i < limit) {
    const uint8_t b2 = d[i + 2];
    // A byte above 1 at i + 2 can be no part of 00 00 01 starting at i, i + 1 or i + 2, so three
    // positions are ruled out at once.
    if (b2 > 1) {
      i += 3;
    } else if (b2 == 1 && d[i] == 0 && d[i + 1] == 0) {
      *c = i;
      return true;
    } else {
      i += 1;
    }
  }
  *c = limit;
  return false;
}

int zv_nalu_find_internal(zv_nalu_finder* f) {
  if (!f) return ZV_EINVAL;
  if (f->end) return ZV_EEND;
  if (f->size < 3) {
    ZV_LOGE("payload size %d is invalid", static_cast<int>(f->size));
    return ZV_EDATA;
  }
  const uint8_t* d = f->data;
  // A start code in the last three bytes has no header byte behind it and is not looked for.
  const uint64_t limit = f->size - 3;
  uint64_t c = f->cursor;
  bool found = false;
  if (c < limit) found = scan_start_code(d, limit, &c);
  f->cursor = c;
  if (!found) {
    // No further start code: the last unit runs to the end of the data.
    if (f->count > 0) close_entry(&f->entries[f->count - 1], d + f->size);
    f->end = 1;
    return ZV_EEND;
  }

  uint64_t unit = c;
  uint64_t scl = 3;
  // A zero just before 00 00 01 belongs to this start code, making it four bytes long, and not to
  // the unit before.
  if (c > 0 && d[c - 1] == 0) {
    unit = c - 1;
    scl = 4;
  }
  // The table grows 4, 8, 16 and so on. On ZV_ENOMEM the cursor already stands on this start code,
  // so a later call tries it again.
  if (f->count + 1 > f->capacity) {
    int32_t cap = f->capacity ? f->capacity * 2 : 4;
    if (cap < f->count + 1) cap = f->count + 1;
    void* grown = zv_realloc(f->entries, sizeof(zv_nalu_entry) * static_cast<size_t>(cap));
    if (!grown) return ZV_ENOMEM;
    f->entries = static_cast<zv_nalu_entry*>(grown);
    f->capacity = cap;
  }
  zv_nalu_entry* e = &f->entries[f->count];
  e->start = d + unit;
  e->size = 0;
  e->start_code_length = scl;
  if (f->header_parser) {
    bit_reader br;
    bit_reader_init(&br, d + c + 3, static_cast<size_t>(f->size - c - 3));
    if (f->header_parser(&e->header, &br) < 0) {
      ZV_LOGE("parse nalu header failed");
      // The unit before the damaged one is whole: close it so that it can still be
      // handed out; the cursor stays, so every later call stops here again.
      if (f->count > 0) close_entry(&f->entries[f->count - 1], e->start);
      return ZV_EFAIL;
    }
  } else {
    std::memset(&e->header, 0, sizeof(e->header));
  }
  if (f->count > 0) close_entry(&f->entries[f->count - 1], e->start);
  // Moving past the start code and counting the entry come last, so a failed step leaves no
  // half-made unit in the table.
  f->cursor = c + 3;
  return f->count++;
}

int zv_nalu_find_next(zv_nalu_finder* f, int i, int flags) {
  if (!f) return ZV_EINVAL;
  // A negative result other than -1 passed back in as i is returned unchanged.
  if (i < -1) return i;
  const bool sized = (flags & ZV_NALU_FIND_SIZED) != 0;
  // Unit i + 1 is not in the table yet, so it is scanned for first; with ZV_NALU_FIND_SIZED the
  // code below then scans once more, because finding unit i + 2 is what fixes the size of i + 1.
  if (i + 1 > f->count - 1) {
    int r = zv_nalu_find_internal(f);
    if (r < 0 || f->end || !sized || r != i + 1) return r;
  } else if (!sized || f->end || i + 2 <= f->count - 1) {
    return i + 1;
  }
  int r = zv_nalu_find_internal(f);
  // A damaged header behind unit i + 1 still closes that unit, so its size is set and it is
  // returned. After ZV_ENOMEM the size is still 0 and the error goes out.
  if (r < 0 && r != ZV_EEND && f->entries[i + 1].size == 0) return r;
  return i + 1;
}

zv_nalu_entry* zv_nalu_get(zv_nalu_finder* f, int index) {
  if (!f || index < 0 || index >= f->count) return nullptr;
  return &f->entries[index];
}

uint8_t zv_nalu_type(zv_nalu_finder* f, int index) {
  zv_nalu_entry* e = zv_nalu_get(f, index);
  return e ? e->header.bytes[0] : 0;
}

uint64_t zv_nalu_size(zv_nalu_finder* f, int index) {
  if (!f || index < 0) return 0;
  if (index < f->count) {
    if (f->entries[index].size == 0) {
      // Looking for the unit after index closes index. At the last unit the result is ZV_EEND, yet
      // the size has been filled in by then.
      int r = zv_nalu_find_next(f, index, ZV_NALU_FIND_SIZED);
      if (r < 0) ZV_LOGD("i=%d", r);
    }
    return f->entries[index].size;  // re-read: the table may have moved
  }
  // The unit is not in the table yet: walk from the start, where known units cost no scan, until
  // index turns up or the data ends.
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
  // Only headers matter here, so no sizes are asked for. With types 32, 33, 34, 19 the first three
  // are skipped and 19 gives 1; a first slice of type 1 gives 0.
  for (int i = zv_nalu_find_next(&f, -1, 0); i >= 0; i = zv_nalu_find_next(&f, i, 0)) {
    const zv_nalu_header& h = f.entries[i].header;
    if (h.bytes[3] != 0 || h.bytes[0] >= 32) continue;  // enhancement layers, non-VCL
    irap = h.bytes[0] >= 16 && h.bytes[0] <= 23;
    break;
  }
  zv_nalu_finder_release(&f);
  return irap;
}

int h2645_has_start_code(const uint8_t* data, uint64_t length) {
  if (!data) return 0;
  if (length >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) return 1;
  return length >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1;
}

int h264_slice_type_to_frame_type(uint32_t slice_type) {
  // Types 5 to 9 repeat 0 to 4; SP counts as P and SI as I.
  switch (slice_type) {
    case 0:
    case 5:
    case 3:
    case 8: return 3;
    case 1:
    case 6: return 4;
    case 2:
    case 7:
    case 4:
    case 9: return 2;
    default: return 0;
  }
}
