// The input head shared by every source of packets, the packet record, and the exported
// stream-input stubs.
#include "modules/libcarvo/libcarvo_input.h"

#include <atomic>
#include <cstring>

namespace {

// The count is a plain integer because the head is also a C struct; each access goes through this
// view so that it stays atomic.
std::atomic_ref<uint32_t> refcount_of(carvo_input* in) { return std::atomic_ref<uint32_t>(in->refcount); }

}  // namespace

extern "C" {

// Clears all the operation slots, so a source must fill them after this call, while a kind set
// before it survives. Relaxed order is enough as long as no other thread knows the object yet.
void carvo_input_init(carvo_input* in) {
  if (!in) return;
  uint32_t kind = in->kind;
  std::memset(static_cast<void*>(in), 0, sizeof(*in));
  in->kind = kind;
  refcount_of(in).store(1, std::memory_order_relaxed);
}

// The caller must already hold a reference, which keeps the object alive during the increment;
// that is why relaxed order is enough.
carvo_input* carvo_input_ref(carvo_input* in) {
  if (!in) return nullptr;
  refcount_of(in).fetch_add(1, std::memory_order_relaxed);
  return in;
}

// Clears the caller's handle whether or not this was the last reference, so a second close through
// it does nothing. With two holders the first close sees 2 and only drops the count; the second
// sees 1 and destroys.
void carvo_input_close(carvo_input** handle) {
  if (!handle || !*handle) return;
  carvo_input* in = *handle;
  *handle = nullptr;
  // acq_rel: the releasing thread that destroys must see every other holder's writes.
  if (refcount_of(in).fetch_sub(1, std::memory_order_acq_rel) == 1 && in->destroy) in->destroy(in);
}

int carvo_input_open(carvo_input* in) {
  if (!in || !in->open) return CARVO_EMISSING;
  return in->open(in);
}

uint8_t carvo_input_is_growing(carvo_input* in) {
  if (!in || !in->is_growing) return 0;
  return in->is_growing(in);
}

// Runs the source's close slot but drops no reference: the object stays valid until
// carvo_input_close.
void carvo_input_end(carvo_input* in) {
  if (in && in->close) in->close(in);
}

void carvo_input_cancel(carvo_input* in) {
  if (in && in->cancel) in->cancel(in);
}

// Overwrites the record without releasing what it held, so release a used packet first. Timestamps
// and flags are left as they are.
int carvo_packet_set(carvo_packet* pkt, uint8_t* data, uint32_t size, void* owner,
                     void (*free_fn)(void* owner)) {
  if (!pkt) return 0;
  pkt->data = data;
  pkt->size = size;
  pkt->owner = owner;
  pkt->free_fn = free_fn;
  return 0;
}

uint8_t* carvo_packet_data(const carvo_packet* pkt) { return pkt ? pkt->data : nullptr; }

uint32_t carvo_packet_size(const carvo_packet* pkt) { return pkt ? pkt->size : 0; }

// The free function gets the owner, not data, so data may point inside a larger block. Zeroing
// afterwards makes a second release harmless.
void carvo_packet_release(carvo_packet* pkt) {
  if (!pkt) return;
  if (pkt->free_fn) pkt->free_fn(pkt->owner);
  std::memset(static_cast<void*>(pkt), 0, sizeof(*pkt));
}

int carvo_stream_input_open(carvo_input** input, zv_variant* params) {
  (void)params;
  // Not available in this build: no stale handle may look like an input.
  if (input) *input = nullptr;
  return CARVO_OK;
}

int carvo_stream_input_write(carvo_input* input, const uint8_t* data, uint32_t size, int64_t pts) {
  (void)input;
  (void)data;
  (void)size;
  (void)pts;
  return CARVO_OK;
}

// Tries big-endian first, then little-endian, and writes only after a full walk has proved the
// layout. An 11-byte buffer with prefixes 2 and 1 gives (4+2)+(4+1)=11 and is rewritten.
void carvo_length_prefix_to_start_code(uint8_t* data, uint32_t size) {
  if (!data) return;
  for (int little = 0; little < 2; little++) {
    auto prefix = [&](uint64_t at) -> uint64_t {
      const uint8_t* p = data + at;
      return little ? (uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 |
                       uint64_t{p[3]} << 24)
                    : (uint64_t{p[0]} << 24 | uint64_t{p[1]} << 16 | uint64_t{p[2]} << 8 |
                       uint64_t{p[3]});
    };
    // Summed in 64 bits, so a huge prefix cannot wrap round to a matching total. Leftover bytes or
    // a prefix running past the end make the sum differ from size.
    uint64_t sum = 0;
    for (uint64_t pos = 0; pos + 4 <= size; pos += 4 + prefix(pos)) sum += 4 + prefix(pos);
    if (sum != size) continue;
    for (uint64_t pos = 0; pos + 4 <= size;) {
      // The next position must be taken before the prefix is overwritten, or the walk would read
      // the start code as a length of 1.
      uint64_t next = pos + 4 + prefix(pos);
      data[pos] = data[pos + 1] = data[pos + 2] = 0;
      data[pos + 3] = 1;
      pos = next;
    }
    return;
  }
}

}  // extern "C"

