/*
 * Converts between NAL unit payloads and RBSPs by removing or inserting the 03 byte that keeps 00
 * 00 0x patterns out of coded data. The lenient remover stops at a start code, while the checked
 * one rejects malformed input and respects a destination size. nalu_to_rbsp applies the lenient
 * one to a finder entry and fills a reusable buffer.
 */
#include "bitstream/h2645_util_rbsp.h"

#include "base/zv_errors.h"
#include "base/zv_log.h"
#include "bitstream/h2645_util_buffer.h"

int64_t avc_nal_to_rbsp(const uint8_t* src, int64_t* src_len, uint8_t* dst, int64_t* dst_len) {
  if (!src || !dst || !src_len) return ZV_EFAIL;
  const int64_t n = *src_len;
  int64_t i = 0;
  int64_t o = 0;
  while (i + 2 < n) {
    uint8_t b2 = src[i + 2];
    // A byte above 3 at i + 2 cannot belong to a 00 00 0x pattern starting at any of these three
    // positions, so all three are copied at once.
    if (b2 > 3) {
      dst[o] = src[i];
      dst[o + 1] = src[i + 1];
      dst[o + 2] = b2;
      o += 3;
      i += 3;
    } else if (src[i] == 0 && src[i + 1] == 0 && b2 == 3) {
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
    // The test looks at the output, so an inserted 03 breaks the run of zeros: 00 00 00 00 becomes
    // 00 00 03 00 00.
    if (i >= 2 && b <= 3 && dst[o - 1] == 0 && dst[o - 2] == 0) dst[o++] = 3;
    dst[o++] = b;
  }
  return o;
}

int avc_nal_to_rbsp_checked(const uint8_t* src, int64_t* src_len, uint8_t* dst, int64_t* dst_cap) {
  if (!src || !src_len || !dst || !dst_cap) return ZV_EFAIL;
  const int64_t n = *src_len;
  const int64_t cap = *dst_cap;
  int64_t i = 0;
  int64_t o = 0;
  int zeros = 0;
  while (i < n) {
    uint8_t b = src[i];
    if (zeros >= 2) {
      // After two zeros, 0, 1 or 2 may not appear unescaped.
      if (b < 3) return ZV_EFAIL;
      if (b == 3) {
        if (i + 1 == n) break;  // a final 03 is left to the caller
        // An 03 is an escape only when the byte it protects is 3 or less.
        if (src[i + 1] > 3) return ZV_EFAIL;
        ++i;
        zeros = 0;
        continue;
      }
    }
    if (o >= cap) return ZV_EFAIL;
    dst[o++] = b;
    zeros = b == 0 ? zeros + 1 : 0;
    ++i;
  }
  *src_len = i;
  *dst_cap = o;
  return static_cast<int>(o);
}

int avc_rbsp_to_nal_with_zero(const uint8_t* src, int64_t src_len, uint8_t* dst, int64_t* dst_cap) {
  if (!dst || !dst_cap || (!src && src_len > 0)) return ZV_EFAIL;
  const int64_t cap = *dst_cap;
  int64_t o = 0;
  if (cap > 0) dst[o++] = 0;
  for (int64_t i = 0; i < src_len; ++i) {
    uint8_t b = src[i];
    // Source 00 00 01 comes out as 00 00 00 03 01, the first 0 being the extra byte.
    if (i >= 2 && b <= 3 && dst[o - 1] == 0 && dst[o - 2] == 0) {
      if (o >= cap) return ZV_EFAIL;
      dst[o++] = 3;
    }
    if (o >= cap) return ZV_EFAIL;
    dst[o++] = b;
  }
  *dst_cap = o;
  return static_cast<int>(o);
}

int64_t nalu_to_rbsp(const zv_nalu_entry* entry, int header_len, h2645_buffer* out) {
  if (!entry || !out || !entry->start) return ZV_EINVAL;
  // A unit of size 30 with a 4-byte start code and a 1-byte header has 25 payload bytes. An entry
  // whose size is still 0 gives a negative value.
  int64_t payload = static_cast<int64_t>(entry->size) -
                    static_cast<int64_t>(entry->start_code_length) - header_len;
  if (payload < 0) {
    ZV_LOGE("invalid size %d", static_cast<int>(payload));
    return ZV_EINVAL;
  }
  // Removal never lengthens the data, so payload bytes are enough.
  if (!h2645_buffer_reserve(out, static_cast<uint64_t>(payload))) return ZV_ENOMEM;
  int64_t src_len = payload;
  int64_t dst_len = 0;
  avc_nal_to_rbsp(entry->start + entry->start_code_length + header_len, &src_len, out->data,
                  &dst_len);
  out->length = static_cast<uint64_t>(dst_len);
  return dst_len;
}
