// Byte buffer for RBSPs, cached parameter-set units and SEI RBSP slots.
#ifndef H2645_UTIL_BUFFER_H
#define H2645_UTIL_BUFFER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Owns data, a block of capacity bytes of which the first length are in use. A zeroed record is an
// empty buffer ready for h2645_buffer_reserve.
typedef struct h2645_buffer {
  uint8_t* data;
  uint64_t capacity;
  uint64_t length;
} h2645_buffer;

int h2645_buffer_reserve(h2645_buffer* b, uint64_t n);  // content not kept
// Creates a zeroed record at *b when there is none, then reserves n bytes; the new record stays
// even if the reserve fails.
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
