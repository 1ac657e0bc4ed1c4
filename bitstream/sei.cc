/*
 * Writes and reads SEI messages through a table of rows indexed by payload type, each row holding
 * the steps for one kind of payload. Writing sizes the payload, reserves room, codes type and
 * size, then writes the payload; finish adds the trailing bits and copies the result out. Reading
 * takes one message per call until it meets the end byte. A message and its payload record are one
 * allocation, and user data is a chain of type-length-value records held as an owned block or as
 * borrowed bytes.
 */
#include "bitstream/sei.h"

#include <atomic>
#include <cstring>

#include "base/zv_alloc.h"
#include "base/zv_errors.h"
#include "base/zv_log.h"
#include "bitstream/sei_scene_info.h"

// Written ahead of the user data when the writer's use_uuid is set; the reader compares all 16
// bytes and strips them on a match.
const uint8_t sei_metadata_uuid[SEI_UUID_SIZE] = {0x9D, 0x52, 0x71, 0xDC, 0x39, 0x73, 0x11, 0xEB,
                                                  0xAD, 0xC1, 0x02, 0x42, 0xAC, 0x12, 0x00, 0x02};

namespace {

// Read by writers on any thread; only the value matters, so relaxed order suffices.
std::atomic<uint8_t> g_use_uuid{0};

constexpr uint64_t kFirstWriterBuffer = 1024;

constexpr sei_message_type kUserDataRow = {
    .payload_size = sizeof(sei_unregistered_data),
    .size = sei_unregistered_data_size,
    .read = sei_unregistered_data_read,
    .write = sei_unregistered_data_write,
    .init = sei_unregistered_data_init,
    .free = sei_unregistered_data_release,
};

constexpr sei_message_type kSceneInfoRow = {
    .payload_size = sizeof(sei_scene_info),
    .size = sei_scene_info_size,
    .read = sei_scene_info_read,
    .write = sei_scene_info_write,
    .init = sei_scene_info_init,
    .free = sei_scene_info_free,
};

// Built at compile time. Rows not assigned here stay zero, and sei_message_type_get takes a
// payload_size of 0 as an unknown type, so a new type needs a non-zero one.
constexpr auto kTypes = [] {
  struct Table {
    sei_message_type rows[SEI_MESSAGE_TYPE_COUNT];
  } t{};
  t.rows[SEI_TYPE_USER_DATA_UNREGISTERED] = kUserDataRow;
  t.rows[SEI_TYPE_SCENE_INFO] = kSceneInfoRow;
  return t;
}();

// The payload record follows the header at an 8-byte boundary.
constexpr size_t kPayloadOffset = (sizeof(sei_message) + 7) & ~size_t{7};

// bits_left counts the unused bits of the current byte, so 8 means that none of it has been
// consumed.
bool aligned(const bit_reader* c) { return c->bits_left == 8; }

// Rounds down to whole bytes: 23 bits left give 2.
uint64_t bytes_left(const bit_reader* r) {
  return static_cast<uint64_t>(bit_reader_bits_available(r)) / 8;
}

// Bytes at the cursor; the fast path when the cursor sits on a byte boundary.
void read_bytes(bit_reader* r, uint8_t* dst, uint64_t n) {
  if (n == 0) return;
  // The copy has no bound of its own, so callers must have compared n with bytes_left first.
  if (aligned(r)) {
    std::memcpy(dst, r->cur, n);
    r->cur += n;
    return;
  }
  for (uint64_t i = 0; i < n; ++i) dst[i] = static_cast<uint8_t>(bit_read_bits(r, 8));
}

void write_bytes(bit_reader* w, const uint8_t* src, uint64_t n) {
  if (n == 0) return;
  // Without enough room, or in the middle of a byte, the bytes go through bit_write_bits one at a
  // time instead.
  if (aligned(w) && static_cast<uint64_t>(w->end - w->cur) >= n) {
    std::memcpy(const_cast<uint8_t*>(w->cur), src, n);
    w->cur += n;
    return;
  }
  for (uint64_t i = 0; i < n; ++i) bit_write_bits(w, 8, src[i]);
}

// Codes a number as 0xFF bytes plus a last byte below 255: 300 gives 0xFF 45, and 255 gives 0xFF
// 0. The last byte is written even when it is 0, because it ends the run.
void write_ff_run(bit_reader* w, uint32_t v) {
  for (uint32_t i = 0; i < v / 255; ++i) bit_write_bits(w, 8, 0xFF);
  bit_write_bits(w, 8, v % 255);
}

// false when fewer than 8 bits remain before one of its bytes.
bool read_ff_run(bit_reader* r, uint64_t* v) {
  // Summed in 64 bits so that a long run of 0xFF does not wrap to a small number; v is written
  // only when the run is complete.
  uint64_t sum = 0;
  for (;;) {
    if (bit_reader_bits_available(r) < 8) return false;
    uint32_t b = bit_read_bits(r, 8);
    sum += b;
    if (b != 0xFF) break;
  }
  *v = sum;
  return true;
}

sei_unregistered_data* user_data(sei_message* m) {
  return static_cast<sei_unregistered_data*>(sei_message_payload(m));
}

}  // namespace

const sei_message_type* sei_message_type_get(uint32_t payload_type) {
  if (payload_type >= SEI_MESSAGE_TYPE_COUNT) return nullptr;
  const sei_message_type* row = &kTypes.rows[payload_type];
  return row->payload_size ? row : nullptr;
}

// An existing writer picks the new value up at its next reset, not in the middle of a message.
void set_sei_writer_use_uuid(int flag) {
  g_use_uuid.store(flag ? 1 : 0, std::memory_order_relaxed);
  ZV_LOGI("sei use uuid set %d", flag);
}

int sei_writer_use_uuid(void) { return g_use_uuid.load(std::memory_order_relaxed); }

// ---- writer

int sei_writer_alloc(sei_serializer** out, uint32_t standard) {
  if (!out) return ZV_ENOMEM;
  *out = nullptr;
  auto* w = static_cast<sei_serializer*>(zv_mallocz(sizeof(sei_serializer)));
  if (!w) return ZV_ENOMEM;
  w->buffer = static_cast<uint8_t*>(zv_mallocz(kFirstWriterBuffer));
  if (!w->buffer) {
    zv_free(w);
    return ZV_ENOMEM;
  }
  // The capacity must be set before the reset, which builds the cursor from it.
  w->capacity = kFirstWriterBuffer;
  w->standard = standard;
  sei_writer_reset(w);
  *out = w;
  return ZV_OK;
}

// Rewinds to the start and keeps the allocation. The UUID setting is sampled here once, so the
// size and write steps of a message agree on it.
void sei_writer_reset(sei_serializer* w) {
  if (!w) return;
  bit_reader_init(&w->cursor, w->buffer, w->buffer ? w->capacity : 0);
  w->use_uuid = g_use_uuid.load(std::memory_order_relaxed);
}

int sei_writer_reserve(sei_serializer* w, uint64_t n) {
  if (!w) return ZV_EINVAL;
  uint64_t used = w->buffer ? static_cast<uint64_t>(w->cursor.cur - w->buffer) : 0;
  uint64_t left = w->capacity - used;
  // The strict comparison keeps a byte spare beyond n. With 1024 bytes and 1000 used, 23 fits,
  // while 24 grows the buffer to 24 + 2048 = 2072.
  if (w->buffer && n < left) return ZV_OK;
  uint64_t cap = w->buffer ? n + 2 * w->capacity : n;
  auto* grown = static_cast<uint8_t*>(zv_realloc(w->buffer, cap));
  if (!grown) return ZV_ENOMEM;
  std::memset(grown + used, 0, cap - used);
  int32_t bits_left = w->cursor.bits_left;
  w->buffer = grown;
  w->capacity = cap;
  // The block may have moved, so the cursor's pointers are rebuilt from the saved offset.
  w->cursor.start = grown;
  w->cursor.cur = grown + used;
  w->cursor.end = grown + cap;
  w->cursor.bits_left = w->buffer ? bits_left : 8;
  return ZV_OK;
}

int sei_message_write(sei_serializer* w, sei_message* m) {
  if (!w || !m) return ZV_EINVAL;
  const sei_message_type* row = sei_message_type_get(m->payloadType);
  if (!row) return ZV_ETYPE;
  // Runs first because it sets payloadSize, which is coded ahead of the payload and also decides
  // how much to reserve.
  int rc = row->size ? row->size(m, w) : ZV_OK;
  if (rc != ZV_OK) return rc;
  // Room for both runs and the payload; the 2 covers the last byte of each run. Type 5 with size
  // 300 gives 305 / 255 = 1, plus 300, plus 2: 303 bytes.
  rc = sei_writer_reserve(w, (uint64_t{m->payloadType} + m->payloadSize) / 255 + m->payloadSize + 2);
  if (rc != ZV_OK) return rc;
  write_ff_run(&w->cursor, m->payloadType);
  write_ff_run(&w->cursor, m->payloadSize);
  return row->write ? row->write(m, w) : ZV_OK;
}

int sei_writer_finish(sei_serializer* w, const uint8_t** data, uint64_t* size) {
  if (!w || !data || !size) return ZV_EINVAL;
  int rc = sei_writer_reserve(w, 4);
  if (rc != ZV_OK) return rc;
  // The trailing bits are a 1 and then zeros up to the byte boundary. From an aligned cursor this
  // gives 0x80, the byte at which sei_message_read stops.
  bit_write_bit(&w->cursor, 1);
  while (!aligned(&w->cursor)) bit_write_bit(&w->cursor, 0);
  uint64_t n = static_cast<uint64_t>(w->cursor.cur - w->buffer);
  // The result is copied to a second buffer, so it survives a reset and stays valid until the next
  // finish or the free. The cursor is not rewound; a new sequence of messages needs
  // sei_writer_reset.
  if (w->out_capacity < n) {
    auto* grown = static_cast<uint8_t*>(zv_realloc(w->out, n));
    if (!grown) return ZV_ENOMEM;
    w->out = grown;
    w->out_capacity = n;
  }
  std::memcpy(w->out, w->buffer, n);
  *data = w->out;
  *size = n;
  return ZV_OK;
}

int sei_writer_free(sei_serializer** w) {
  if (!w || !*w) return ZV_EINVAL;
  zv_free((*w)->buffer);
  zv_free((*w)->out);
  zv_free(*w);
  *w = nullptr;
  return ZV_OK;
}

// ---- reader

int sei_reader_alloc(sei_serializer** out, const uint8_t* data, uint64_t size, uint32_t standard) {
  if (!out) return ZV_EINVAL;
  *out = nullptr;
  auto* r = static_cast<sei_serializer*>(zv_mallocz(sizeof(sei_serializer)));
  if (!r) return ZV_ENOMEM;
  r->standard = standard;
  sei_reader_init(r, data, size);
  *out = r;
  return ZV_OK;
}

void sei_reader_init(sei_serializer* r, const uint8_t* data, uint64_t size) {
  if (!r) return;
  bit_reader_init(&r->cursor, data, data ? size : 0);
}

int sei_message_read(sei_serializer* s, sei_message** out) {
  if (!s || !out) return ZV_EINVAL;
  *out = nullptr;
  bit_reader* r = &s->cursor;
  // A copy of the cursor, so that looking for the end byte consumes nothing when a message
  // follows.
  bit_reader peek = *r;
  if (bit_reader_at_end(r) || (bit_reader_bits_available(r) >= 8 && bit_read_bits(&peek, 8) == 0x80)) {
    ZV_LOGD("sei message read end");
    return ZV_EEND;
  }
  uint64_t type = 0;
  uint64_t size = 0;
  if (!read_ff_run(r, &type)) {
    ZV_LOGE("sei message read payload_type eof");
    return ZV_EDATA;
  }
  if (!read_ff_run(r, &size)) {
    ZV_LOGE("sei message read payload_size eof");
    return ZV_EDATA;
  }
  // Checked before the message is allocated, so a payload's read step starts with all its declared
  // bytes present.
  if (size > bytes_left(r)) {
    ZV_LOGE("SEI type %d size %d truncated at %lli", static_cast<int>(type), static_cast<int>(size * 8),
            static_cast<long long>(bit_reader_bits_available(r)));
    return ZV_EDATA;
  }
  // The range is tested on the 64-bit value: narrowed first, 2^32 + 5 would pass as type 5.
  const sei_message_type* row = type < SEI_MESSAGE_TYPE_COUNT ? sei_message_type_get(static_cast<uint32_t>(type)) : nullptr;
  if (!row) return ZV_EDATA;
  sei_message* m = sei_message_alloc(static_cast<uint32_t>(type));
  if (!m) return ZV_ENOMEM;
  m->payloadSize = static_cast<uint32_t>(size);
  const bit_reader payload_start = *r;
  int rc = row->read ? row->read(m, r, s, row) : ZV_OK;
  if (rc != ZV_OK) {
    sei_message_free(m);
    return rc;
  }
  // A payload whose fields end inside a byte is padded with a 1 and then zeros. Other padding is
  // only logged, and the message is still returned.
  if (!aligned(r)) {
    if (bit_read_bit(r) == 0) ZV_LOGE("SEI payload aligned bit_sei should be 1");
    while (!aligned(r) && !bit_reader_at_end(r)) {
      if (bit_read_bit(r) == 1) ZV_LOGE("SEI payload aligned bit_sei should be 0");
    }
  }
  // A payload may carry more than its fields (reserved extension bytes): the next message
  // starts where payloadSize says, not where the fields ended.
  int64_t consumed = (bit_reader_position(r) - bit_reader_position(&payload_start)) / 8;
  // With a size of 20 and 16 bytes consumed, 4 bytes (32 bits) are skipped.
  if (consumed >= 0 && static_cast<uint64_t>(consumed) < size) bit_skip_bits(r, static_cast<int64_t>(size - consumed) * 8);
  *out = m;
  return ZV_OK;
}

// ---- messages

sei_message* sei_message_alloc(uint32_t payload_type) {
  const sei_message_type* row = sei_message_type_get(payload_type);
  if (!row) return nullptr;
  // Header and payload share one block, so a single zv_free releases both.
  auto* m = static_cast<sei_message*>(zv_mallocz(kPayloadOffset + row->payload_size));
  if (!m) return nullptr;
  if (row->init) row->init(m);
  // Set after init, and not to be changed later: sei_message_free picks the row that releases the
  // payload by this field.
  m->payloadType = payload_type;
  return m;
}

void sei_message_free(sei_message* m) {
  if (!m) return;
  const sei_message_type* row = sei_message_type_get(m->payloadType);
  if (!row) {
    ZV_LOGE("sei messge type %d unknow", static_cast<int>(m->payloadType));
  } else if (row->free) {
    row->free(m, kTypes.rows);
  }
  zv_free(m);
}

void* sei_message_payload(sei_message* m) {
  return m ? reinterpret_cast<uint8_t*>(m) + kPayloadOffset : nullptr;
}

// ---- user data unregistered

bool check_tlv(bit_reader r, uint64_t n) {
  // The reader is passed by value, so this dry run over the records leaves the caller's cursor in
  // place. An empty payload counts as valid.
  if (n == 0) return true;
  uint64_t total = 0;
  for (;;) {
    uint32_t type = bit_read_bits(&r, 8);
    if (bit_reader_at_end(&r)) {
      ZV_LOGD("check tlv type %d fail", static_cast<int>(type));
      return false;
    }
    // A header that ends exactly at the end of the data is whole (an empty value).
    if (bytes_left(&r) < 3) {
      ZV_LOGD("check tlv length fail");
      return false;
    }
    uint32_t length = bit_read_bits(&r, 24);
    // The length includes the 4-byte header, so 10 means 6 value bytes. The lower bound is tested
    // first, as the unsigned subtraction would wrap for a smaller length.
    if (length < SEI_TLV_HEADER_SIZE || length - SEI_TLV_HEADER_SIZE > bytes_left(&r)) {
      ZV_LOGD("check tlv length skip fail %d", static_cast<int>(length));
      return false;
    }
    bit_skip_bits(&r, int64_t{length - SEI_TLV_HEADER_SIZE} * 8);
    total += length;
    // The records must fill n exactly: for 12 bytes, lengths 4 and 8 pass, while 4 and 9 fail.
    if (total > n) {
      ZV_LOGD("check tlv read out of size");
      return false;
    }
    if (total == n) return true;
  }
}

int sei_unregistered_data_size(sei_message* m, sei_serializer* s) {
  if (!m || !s) return ZV_EINVAL;
  // Must match what the write step emits: 10 bytes of records give 26 with the UUID and 10
  // without.
  m->payloadSize = user_data(m)->size + (s->use_uuid ? SEI_UUID_SIZE : 0);
  return ZV_OK;
}

int sei_unregistered_data_read(sei_message* m, bit_reader* r, sei_serializer* s,
                               const sei_message_type* row) {
  if (!m || !r) return ZV_EINVAL;
  sei_unregistered_data* d = user_data(m);
  uint64_t n = m->payloadSize;
  if (n >= SEI_UUID_SIZE && bytes_left(r) >= SEI_UUID_SIZE) {
    uint8_t head[SEI_UUID_SIZE];
    // The UUID is optional. It is read through a copy that replaces the cursor only on a match;
    // otherwise those 16 bytes are parsed as records.
    bit_reader peek = *r;
    read_bytes(&peek, head, SEI_UUID_SIZE);
    if (std::memcmp(head, sei_metadata_uuid, SEI_UUID_SIZE) == 0) {
      std::memcpy(d->uuid, head, SEI_UUID_SIZE);
      *r = peek;
      n -= SEI_UUID_SIZE;
    }
  }
  // The whole chain is checked before anything is allocated or replaced, so a malformed payload
  // leaves the old data in d.
  if (!check_tlv(*r, n)) return ZV_EDATA;
  // One spare byte so that an empty payload still gets a block of its own.
  auto* copy = static_cast<uint8_t*>(zv_malloc(n + 1));
  if (!copy) return ZV_ENOMEM;
  read_bytes(r, copy, n);
  if (d->owns_data) zv_free(d->data);
  d->data = copy;
  d->size = static_cast<uint32_t>(n);
  d->owns_data = 1;
  // Set over the private copy, so records can still be read after the input buffer is gone.
  bit_reader_init(&d->tlv_reader, d->data, d->size);
  return ZV_OK;
}

int sei_unregistered_data_write(sei_message* m, sei_serializer* s) {
  if (!m || !s) return ZV_EINVAL;
  sei_unregistered_data* d = user_data(m);
  if (s->use_uuid) write_bytes(&s->cursor, sei_metadata_uuid, SEI_UUID_SIZE);
  write_bytes(&s->cursor, d->data, d->size);
  return ZV_OK;
}

void sei_unregistered_data_init(sei_message* m) {
  // A starting value only: the size step replaces it when writing, and sei_message_read when
  // reading.
  if (m) m->payloadSize = SEI_UUID_SIZE;
}

void sei_unregistered_data_release(sei_message* m, const sei_message_type* table) {
  if (!m) return;
  sei_unregistered_data* d = user_data(m);
  // Borrowed bytes are left to their owner. The fields are cleared so that a second release frees
  // nothing.
  if (d->owns_data) zv_free(d->data);
  d->data = nullptr;
  d->size = 0;
  d->owns_data = 0;
}

int sei_unregistered_data_tlv_read_raw(bit_reader* r, sei_tlv** out) {
  if (!r || !out) return ZV_EINVAL;
  *out = nullptr;
  // Ending on a record boundary gives ZV_EEND, the normal stop; running out inside a record gives
  // ZV_EDATA.
  if (bit_reader_at_end(r)) {
    ZV_LOGD("sei tlv read end");
    return ZV_EEND;
  }
  uint32_t type = bit_read_bits(r, 8);
  if (bit_reader_at_end(r)) {
    ZV_LOGE("sei tlv read type eof");
    return ZV_EDATA;
  }
  if (bytes_left(r) < 3) {
    ZV_LOGE("sei tlv read length eof type:%d", static_cast<int>(type));
    return ZV_EDATA;
  }
  uint32_t length = bit_read_bits(r, 24);
  if (length < SEI_TLV_HEADER_SIZE || length - SEI_TLV_HEADER_SIZE > bytes_left(r)) {
    ZV_LOGE("sei tlv read val eof length:%d", static_cast<int>(length));
    return ZV_EDATA;
  }
  // The record keeps the length with its header, so its value holds length - 4 read bytes,
  // followed by zeros from the allocation.
  sei_tlv* tlv = sei_tlv_new(static_cast<uint8_t>(type), length);
  if (!tlv) return ZV_ENOMEM;
  read_bytes(r, tlv->value, length - SEI_TLV_HEADER_SIZE);
  *out = tlv;
  return ZV_OK;
}

int sei_unregistered_data_tlv_read(sei_message* m, sei_tlv** out) {
  if (!m || !out || m->payloadType != SEI_TYPE_USER_DATA_UNREGISTERED) return ZV_EINVAL;
  // The message carries the cursor, so repeated calls walk the records in order. Setting or
  // appending data starts again at the first one.
  return sei_unregistered_data_tlv_read_raw(&user_data(m)->tlv_reader, out);
}

namespace {

int append_record(sei_unregistered_data* d, uint8_t type, uint32_t length, const uint8_t* value) {
  // Added in 64 bits, because the 32-bit sum could wrap and give too small a block.
  uint64_t grown_size = uint64_t{d->size} + length;
  if (grown_size > UINT32_MAX) return ZV_EINVAL;
  uint8_t* block;
  if (d->owns_data) {
    block = static_cast<uint8_t*>(zv_realloc(d->data, grown_size));
  } else {
    // Borrowed bytes are never reallocated: the payload takes a copy of its own first.
    block = static_cast<uint8_t*>(zv_malloc(grown_size));
    if (block && d->size) std::memcpy(block, d->data, d->size);
  }
  // On failure d still has its old data and size, as its fields change only after the record is
  // complete.
  if (!block) {
    ZV_LOGE("realloc fail %p %d", static_cast<void*>(d->data), static_cast<int>(grown_size));
    return ZV_ENOMEM;
  }
  uint8_t* p = block + d->size;
  p[0] = type;
  // The high byte comes first, matching the 24-bit read: a length of 260 is stored as 0, 1, 4.
  p[1] = static_cast<uint8_t>(length >> 16);
  p[2] = static_cast<uint8_t>(length >> 8);
  p[3] = static_cast<uint8_t>(length);
  if (length > SEI_TLV_HEADER_SIZE) std::memcpy(p + SEI_TLV_HEADER_SIZE, value, length - SEI_TLV_HEADER_SIZE);
  d->data = block;
  d->size = static_cast<uint32_t>(grown_size);
  d->owns_data = 1;
  // The block may have moved, so the reader is set up anew, which also takes it back to the first
  // record.
  bit_reader_init(&d->tlv_reader, d->data, d->size);
  return ZV_OK;
}

}  // namespace

int sei_unregistered_data_tlv_write(sei_unregistered_data* d, const sei_tlv* tlv) {
  // Here the length already counts the header, unlike n in sei_unregistered_data_tlv_append, where
  // 6 value bytes become a length of 10.
  if (!d || !tlv || tlv->length < SEI_TLV_HEADER_SIZE) return ZV_EINVAL;
  if (tlv->length > SEI_TLV_MAX_LENGTH) {
    ZV_LOGE("sei tlv type %d length %u over the 24-bit field", static_cast<int>(tlv->type), tlv->length);
    return ZV_EINVAL;
  }
  return append_record(d, tlv->type, tlv->length, tlv->value);
}

int sei_unregistered_data_tlv_append(sei_unregistered_data* d, uint8_t type, const uint8_t* bytes,
                                     uint64_t n) {
  if (!d || !bytes || n == 0) return ZV_EINVAL;
  // The length field counts the header and has 24 bits; a wrapped length would make the
  // reader refuse the whole payload, so this one record is refused instead.
  if (n > SEI_TLV_MAX_LENGTH - SEI_TLV_HEADER_SIZE) {
    ZV_LOGE("sei tlv type %d length %llu over the 24-bit field", static_cast<int>(type),
            static_cast<unsigned long long>(n + SEI_TLV_HEADER_SIZE));
    return ZV_EINVAL;
  }
  return append_record(d, type, static_cast<uint32_t>(n + SEI_TLV_HEADER_SIZE), bytes);
}

int sei_unregistered_data_set(sei_unregistered_data* d, const uint8_t* bytes, uint64_t n) {
  if (!d || !bytes || n == 0 || n > UINT32_MAX) return ZV_EINVAL;
  if (d->owns_data) zv_free(d->data);
  // The bytes are borrowed and must outlive their use here. The cast drops const, but with
  // owns_data at 0 append_record copies them rather than writing to them.
  d->data = const_cast<uint8_t*>(bytes);
  d->size = static_cast<uint32_t>(n);
  d->owns_data = 0;
  bit_reader_init(&d->tlv_reader, d->data, d->size);
  return ZV_OK;
}

sei_tlv* sei_tlv_new(uint8_t type, uint32_t length) {
  auto* tlv = static_cast<sei_tlv*>(zv_mallocz(sizeof(sei_tlv)));
  if (!tlv) return nullptr;
  // A length of 0 still gets one byte, so a null value can only mean that the allocation failed.
  tlv->value = static_cast<uint8_t*>(zv_mallocz(length ? length : 1));
  if (!tlv->value) {
    zv_free(tlv);
    return nullptr;
  }
  tlv->type = type;
  tlv->length = length;
  return tlv;
}

int sei_tlv_free(sei_tlv** tlv) {
  if (!tlv || !*tlv) return ZV_EINVAL;
  zv_free((*tlv)->value);
  zv_free(*tlv);
  *tlv = nullptr;
  return ZV_OK;
}
