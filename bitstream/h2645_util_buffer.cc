/*
 * Manages a byte block with a fill length beside it. Reserving replaces a block that is too small
 * and leaves the length alone, so the functions that fill the block set the length afterwards.
 * Appending never grows the block. Functions that can refuse return 1 for success and 0 for
 * refusal.
 */
#include "bitstream/h2645_util_buffer.h"

#include <cstring>

#include "base/zv_alloc.h"

int h2645_buffer_reserve(h2645_buffer* b, uint64_t n) {
  if (!b || n == 0) return 0;
  if (b->capacity >= n && b->data) return 1;
  // Freed before allocating, since the old content is not kept; if the allocation fails, data is
  // null and capacity 0.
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
    if (!*b) return 0;
  }
  return h2645_buffer_reserve(*b, n);
}

int h2645_buffer_assign(h2645_buffer* b, const uint8_t* bytes, uint64_t n) {
  if (!bytes || !h2645_buffer_reserve(b, n)) return 0;
  std::memcpy(b->data, bytes, static_cast<size_t>(n));
  b->length = n;
  return 1;
}

int h2645_buffer_append(h2645_buffer* b, const uint8_t* bytes, uint64_t n) {
  // With capacity 10 and length 8, two more bytes fit; three are refused and the buffer stays
  // unchanged.
  if (!b || b->length + n > b->capacity) return 0;
  if (n == 0) return 1;
  if (!bytes) return 0;
  std::memcpy(b->data + b->length, bytes, static_cast<size_t>(n));
  b->length += n;
  return 1;
}

int h2645_buffer_seek(h2645_buffer* b, uint64_t n) {
  // n equal to the capacity is refused too.
  if (!b || n >= b->capacity) return 0;
  b->length = n;
  return 1;
}

uint8_t* h2645_buffer_end(h2645_buffer* b) { return b && b->data ? b->data + b->length : nullptr; }

uint64_t h2645_buffer_space(const h2645_buffer* b) {
  return b && b->capacity > b->length ? b->capacity - b->length : 0;
}

int h2645_buffer_equal(const h2645_buffer* b, const uint8_t* bytes, uint64_t n) {
  // A missing buffer or nothing to compare counts as equal.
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

// Unlike h2645_buffer_release, this leaves length as it was.
void h2645_rbsp_release(h2645_buffer* b) {
  if (!b) return;
  zv_free(b->data);
  b->data = nullptr;
  b->capacity = 0;
}

// Zeroes the record but does not free it; h2645_buffer_destroy frees both.
void h2645_buffer_free(h2645_buffer* b) {
  if (!b) return;
  zv_free(b->data);
  std::memset(b, 0, sizeof(*b));
}

void h2645_buffer_destroy(h2645_buffer* b) {
  if (!b) return;
  zv_free(b->data);
  zv_free(b);
}
