// Emulation prevention: NAL unit payload <-> RBSP.
#ifndef H2645_UTIL_RBSP_H
#define H2645_UTIL_RBSP_H

#include <stdint.h>

#include "bitstream/h2645_util_buffer.h"
#include "bitstream/h2645_util_nalu.h"

#ifdef __cplusplus
extern "C" {
#endif

// RBSP of the unit's payload (after start code and header_len header bytes) into out;
// the RBSP length, ZV_EINVAL negative payload length, ZV_ENOMEM buffer not made (also for an
// empty payload).
int64_t nalu_to_rbsp(const zv_nalu_entry* entry, int header_len, h2645_buffer* out);
// Removes emulation prevention; stops before 00 00 01 / 00 00 02 and then sets
// *src_len to where it stopped. dst must hold *src_len bytes. ZV_EFAIL for null pointers.
int64_t avc_nal_to_rbsp(const uint8_t* src, int64_t* src_len, uint8_t* dst, int64_t* dst_len);
// Inserts emulation prevention; dst must hold len + (len - 1) / 2 bytes.
int64_t avc_rbsp_to_nal(uint8_t* dst, const uint8_t* src, int64_t len);
// Strict removal: ZV_EFAIL on a forbidden sequence or a full destination.
int avc_nal_to_rbsp_checked(const uint8_t* src, int64_t* src_len, uint8_t* dst, int64_t* dst_cap);
// One 0 byte, then the escaped source; *dst_cap becomes the bytes written; ZV_EFAIL when full.
int avc_rbsp_to_nal_with_zero(const uint8_t* src, int64_t src_len, uint8_t* dst, int64_t* dst_cap);

#ifdef __cplusplus
}
#endif

#endif
