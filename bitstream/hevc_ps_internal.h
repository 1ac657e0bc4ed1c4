// Helpers shared by the files of the HEVC parameter-set module (not part of its interface).
#ifndef HEVC_PS_INTERNAL_H
#define HEVC_PS_INTERNAL_H

#include <cstring>

#include "base/zv_alloc.h"
#include "base/zv_errors.h"
#include "base/zv_log.h"
#include "bitstream/hevc_ps.h"

namespace hevc_ps_detail {

inline uint32_t rd(bit_reader* br, int n) { return bit_read_bits(br, n); }
inline uint32_t rd1(bit_reader* br) { return bit_read_bit(br); }
inline int32_t rdse(bit_reader* br) { return bit_read_se(br); }

// Bytes the reader spans, cut to what a record keeps.
inline uint64_t raw_length(const bit_reader* br, const char* fmt) {
  uint64_t n = br->cur < br->end ? static_cast<uint64_t>(br->end - br->cur) : 0;
  if (n > HEVC_RAW_MAX) {
    zv_log_write(__FILE__, __LINE__, "hevc_decode_nal", ZV_LOG_WARNING, 0, fmt,
                 static_cast<size_t>(n), static_cast<unsigned>(HEVC_RAW_MAX));
    n = HEVC_RAW_MAX;
  }
  return n;
}

template <class T>
bool unchanged(const T* old, const bit_reader* br, uint64_t len) {
  return old && old->raw_length == len && std::memcmp(old->raw, br->cur, len) == 0;
}

template <class T>
T* new_record(const bit_reader* br, uint64_t len) {
  T* rec = static_cast<T*>(zv_mallocz(sizeof(T)));
  if (!rec) return nullptr;
  if (len) std::memcpy(rec->raw, br->cur, len);
  rec->raw_length = len;
  return rec;
}

// The new record takes its id's slot and becomes current; the old one is freed.
template <class T>
void install(T** slot, T** current, T* rec) {
  if (*slot) {
    if (*current == *slot) *current = nullptr;
    zv_free(*slot);
  }
  *slot = rec;
  *current = rec;
}

// Ceil(Log2(n)); 0 bits for n up to 1.
inline int ceil_log2(uint64_t n) {
  int bits = 0;
  while (bits < 64 && (uint64_t{1} << bits) < n) ++bits;
  return bits;
}

}  // namespace hevc_ps_detail

#endif
