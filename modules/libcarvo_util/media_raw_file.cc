/*
 * Writes an index of 18-byte little-endian records, reads it back, and reads the payloads its
 * blocks point to from a separate content file. A reader takes the header first, then the blocks
 * in order; a block's data_offset and data_size go through the content check and then into the
 * content read. While a file is still growing, a record or payload that looks unfilled is read
 * again from the same position after a timed wait. The index object owns its carvo_file, the
 * content reader only borrows one. Reader and writer share the index struct, and only a writer has
 * writable set.
 */
#include "modules/libcarvo_util/media_raw_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/types.h>
#include <memory>

#include "base/zv_alloc.h"
#include "base/zv_hex.h"
#include "base/zv_logger.h"
#include "base/zv_mutex.h"
#include "base/zv_string.h"
#include "base/zv_time.h"
#include "modules/libcarvo_util/carvo_file.h"


namespace {
constexpr uint32_t kRetryWaitMs = 2000;
// Retries come on top of the first read, so 2 means up to three reads and, at 2000 ms each, 4 s of
// waiting.
constexpr int kHeaderRetries = 2;
constexpr int kBlockRetries = 3;
constexpr int kPayloadRetries = 3;
// Caps the payload bytes put in the log, since a payload may run to megabytes and one dump is
// written per retry.
constexpr int32_t kMaxHexDump = 1024;
}  // namespace

// Allocated zeroed, so a null header means not read yet and writable is 0 unless the writer's open
// sets it. A writer has no retry mutex, which works because its complete is 1 and that turns the
// read retries off.
struct media_raw_index_file {
  carvo_file* file;
  // Fixed at open. Completing the file later does not change it, so a reader opened on a growing
  // index keeps its retries.
  uint32_t complete;
  media_raw_header* header;  // cached by the first successful header read
  zv_logger* logger;
  // Start of the header or block being read; a retry seeks back here so that it does not begin in
  // the middle of a record.
  int64_t last_read_pos;
  zv_mutex* retry;  // never signalled: a retry waits its full time
  uint8_t writable;
  uint32_t retry_wait_ms;
};

// Does not close the file, so the owner must keep it open until this reader is closed.
struct media_raw_content_file {
  carvo_file* file;  // borrowed from the owner
  // A snapshot: if the file is completed later, suspicious payloads are still retried.
  uint32_t complete_at_open;
  uint32_t record_type;
  zv_logger* logger;
  int64_t last_pos;
  zv_mutex* retry;
  uint32_t retry_wait_ms;
};

// The object's own logger, else the default one.
#define LOGGER_OF(obj) ((obj)->logger ? (obj)->logger : zv_logger_default())

// The files are little-endian whatever the machine.
static uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
static uint32_t get32(const uint8_t* p) {
  // The casts come before the shifts because a byte of 0x80 or more shifted left by 24 would
  // overflow a signed int.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
static uint64_t get64(const uint8_t* p) {
  return static_cast<uint64_t>(get32(p)) | (static_cast<uint64_t>(get32(p + 4)) << 32);
}
static void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
static void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
static void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The fields are packed as 4+2+2+8+2 = 18 bytes. The struct in memory has padding, so it cannot be
// read from the file directly.
static void decode_header(const uint8_t* b, media_raw_header* h) {
  std::memcpy(h->magic, b, 4);
  h->header_size = get16(b + 4);
  h->version = get16(b + 6);
  h->creation_ms = get64(b + 8);
  h->record_type = get16(b + 16);
}

static void encode_header(const media_raw_header* h, uint8_t* b) {
  std::memcpy(b, h->magic, 4);
  put16(b + 4, h->header_size);
  put16(b + 6, h->version);
  put64(b + 8, h->creation_ms);
  put16(b + 16, h->record_type);
}

// Packed as 2+4+8+4 = 18 bytes, which puts data_size at the unaligned offset 2; going byte by byte
// avoids unaligned access.
static void decode_block(const uint8_t* b, media_raw_block* blk) {
  blk->block_size = get16(b);
  blk->data_size = get32(b + 2);
  blk->data_offset = get64(b + 6);
  blk->timestamp_ms = get32(b + 14);
}

// The mirror of decode_block, and the offsets must stay the same in both. A block_size of 18 and a
// data_size of 300 start the record with 12 00 2C 01 00 00 in hex.
static void encode_block(const media_raw_block* blk, uint8_t* b) {
  put16(b, blk->block_size);
  put32(b + 2, blk->data_size);
  put64(b + 6, blk->data_offset);
  put32(b + 14, blk->timestamp_ms);
}

// ---------------------------------------------------------------------------------------
// Index reader

int media_raw_index_file_open(media_raw_index_file** out, zv_logger* logger, const char* path,
                              int complete) {
  if (!out) return -6;
  *out = nullptr;
  if (!path || !*path) return -6;
  auto* r = static_cast<media_raw_index_file*>(zv_mallocz(sizeof(media_raw_index_file)));
  if (!r) return -5;
  r->complete = complete ? 1 : 0;
  r->logger = logger;
  r->retry_wait_ms = kRetryWaitMs;
  // An index that cannot be opened means "no index", not an error.
  if (carvo_file_open(&r->file, logger, path, "rb", complete) != 0) {
    // The caller gets 0 with a null reader, so it must test the pointer as well as the return
    // code.
    zv_free(r);
    return 0;
  }
  r->retry = zv_mutex_create_recursive_with_cond("retry-mutex");
  if (!r->retry) {
    carvo_file_close(&r->file);
    zv_free(r);
    return 0;
  }
  *out = r;
  return 0;
}

// One attempt, starting at the current position, so the first call must come before any block is
// read. Once the header is cached, a call leaves the file and its position alone.
static int read_header_once(media_raw_index_file* r, media_raw_header* out) {
  if (r->header) {
    if (out) *out = *r->header;
    return 0;
  }
  int64_t pos = carvo_file_tell(r->file);
  if (pos < 0) {
    ZV_LOGGER_TO(LOGGER_OF(r), ZV_LOG_ERROR, "carvo file '%s' tell error %d", carvo_file_path(r->file),
            static_cast<int>(pos));
    return static_cast<int>(pos);
  }
  // Stored before the read moves the position, otherwise a retry could not find the start again.
  r->last_read_pos = pos;
  uint8_t bytes[MEDIA_RAW_HEADER_SIZE];
  int64_t n = carvo_file_read(r->file, bytes, sizeof(bytes));
  // A short read and a cancelled one both end as -7 here, so the caller cannot tell them from a
  // damaged header.
  if (n != static_cast<int64_t>(sizeof(bytes))) {
    ZV_LOGGER_TO(LOGGER_OF(r), ZV_LOG_ERROR, "Read header failed %d", static_cast<int>(n));
    return -7;
  }
  media_raw_header h;
  decode_header(bytes, &h);
  if (std::memcmp(h.magic, MEDIA_RAW_MAGIC, 4) != 0) {
    ZV_LOGGER_TO(LOGGER_OF(r), ZV_LOG_ERROR, "file '%s' magic invalid", carvo_file_path(r->file));
    return -7;
  }
  if (h.version != MEDIA_RAW_VERSION)
    ZV_LOGGER_TO(LOGGER_OF(r), ZV_LOG_INFO, "Current version %d, read version %d", MEDIA_RAW_VERSION,
            static_cast<int>(h.version));
  if (h.header_size < MEDIA_RAW_HEADER_SIZE) {
    ZV_LOGGER_TO(LOGGER_OF(r), ZV_LOG_ERROR, "file '%s' format invalid", carvo_file_path(r->file));
    return -7;
  }
  // Leaves the position on the first block: a header_size of 24 skips 6 more bytes.
  if (h.header_size > MEDIA_RAW_HEADER_SIZE)
    carvo_file_skip(r->file, h.header_size - MEDIA_RAW_HEADER_SIZE);
  // Cached only after all the checks, so a failed attempt leaves it null and the next one reads
  // the file again.
  r->header = static_cast<media_raw_header*>(zv_malloc(sizeof(media_raw_header)));
  if (!r->header) return -5;
  *r->header = h;
  if (out) *out = h;
  return 0;
}

// The seek back comes after the wait, so the re-read sees what the recorder wrote
// meanwhile (a growing carvo_file reads unbuffered).
static int seek_fresh(carvo_file* file, int64_t pos) { return carvo_file_seek(file, pos, SEEK_SET); }

// The header's line carries errno, the block's does not.
static void wait_and_rollback(media_raw_index_file* r, bool header) {
  // Works as a plain sleep. Cancelling the file does not cut it short; the cancel shows in the
  // seek and read that follow.
  zv_mutex_lock_wait(r->retry, static_cast<int32_t>(r->retry_wait_ms), 0);
  if (seek_fresh(r->file, r->last_read_pos) != 0) {
    if (header) ZV_LOGGER_TO(LOGGER_OF(r), ZV_LOG_ERROR, "read rollback failed %d", errno);
    else ZV_LOGGER_TO(LOGGER_OF(r), ZV_LOG_ERROR, "read rollback failed");
  }
}

// Any failure on a growing index is retried, bad magic included, because the recorder may not have
// written the header fully yet.
int media_raw_index_file_read_header(media_raw_index_file* r, media_raw_header* out) {
  if (!r || !r->file) return -6;
  int rc = read_header_once(r, out);
  // The bytes of a complete file will not change, so a second read would give the same answer.
  if (r->complete) return rc;
  for (int retry = 1; rc != 0 && retry <= kHeaderRetries; ++retry) {
    ZV_LOGGER_TO(LOGGER_OF(r), ZV_LOG_ERROR, "read raw index file failed retry %d last_read_pos %lli", retry,
            static_cast<long long>(r->last_read_pos));
    wait_and_rollback(r, true);
    rc = read_header_once(r, out);
    if (rc != 0 && retry == kHeaderRetries) ZV_LOGGER_TO(LOGGER_OF(r), ZV_LOG_ERROR, "retry max count %d", kHeaderRetries);
  }
  return rc;
}

// One attempt at the record under the current position. On success the position is at the next
// record; after a failure it may be inside this one.
static int read_block_once(media_raw_index_file* r, media_raw_block* out) {
  int64_t pos = carvo_file_tell(r->file);
  if (pos < 0) {
    ZV_LOGGER_TO(LOGGER_OF(r), ZV_LOG_ERROR, "carvo file tell error %d", errno);
    return static_cast<int>(pos);
  }
  r->last_read_pos = pos;
  uint8_t bytes[MEDIA_RAW_BLOCK_SIZE];
  // The size field is read on its own so that the log tells an index that ended between records
  // from one cut inside a record. Both return -9.
  int64_t n = carvo_file_read(r->file, bytes, 2);
  if (n != 2) {
    ZV_LOGGER_TO(LOGGER_OF(r), ZV_LOG_ERROR, "read %u but %lli eof %d", 2u, static_cast<long long>(n),
            carvo_file_at_eof(r->file));
    return -9;
  }
  n = carvo_file_read(r->file, bytes + 2, MEDIA_RAW_BLOCK_SIZE - 2);
  if (n != MEDIA_RAW_BLOCK_SIZE - 2) {
    ZV_LOGGER_TO(LOGGER_OF(r), ZV_LOG_ERROR, "read %u but %lli", static_cast<unsigned>(MEDIA_RAW_BLOCK_SIZE - 2),
            static_cast<long long>(n));
    return -9;
  }
  decode_block(bytes, out);
  // Steps over fields added by a longer record format: a block_size of 24 skips 6 bytes, so the
  // next read starts on a record.
  if (out->block_size > MEDIA_RAW_BLOCK_SIZE) {
    uint32_t extra = out->block_size - MEDIA_RAW_BLOCK_SIZE;
    int64_t skipped = carvo_file_skip(r->file, extra);
    if (skipped != extra) {
      ZV_LOGGER_TO(LOGGER_OF(r), ZV_LOG_ERROR, "skip %u but %lli", extra, static_cast<long long>(skipped));
      return -9;
    }
  }
  return 0;
}

// Only a record read in full but with a zero size is retried here. Missing bytes need no retry, as
// carvo_file_read itself waits for them while the file grows.
int media_raw_index_file_read_block(media_raw_index_file* r, media_raw_block* out) {
  if (!r || !r->file || !out) return -6;
  int rc = read_block_once(r, out);
  // A record with a zero size field is one the recorder has not filled yet.
  for (int retry = 1; !r->complete && rc == 0 && (out->block_size == 0 || out->data_size == 0);
       ++retry) {
    // Reached with retry at 4, after three waits. rc is still 0, so the caller receives the zero
    // sizes and has to check for them.
    if (retry > kBlockRetries) {
      ZV_LOGGER_TO(LOGGER_OF(r), ZV_LOG_ERROR, "retry max count %d", kBlockRetries);
      break;
    }
    ZV_LOGGER_TO(LOGGER_OF(r), ZV_LOG_ERROR,
            "block may be invalid block_size %d data_size %u data_offset %lli timestamp %u "
            "retry %d last_read_pos %lli",
            static_cast<int>(out->block_size), out->data_size,
            static_cast<long long>(out->data_offset), out->timestamp_ms, retry,
            static_cast<long long>(r->last_read_pos));
    wait_and_rollback(r, false);
    rc = read_block_once(r, out);
  }
  // Checked after the retries, so it judges the final values, and for complete files too. out is
  // already filled when -12 is returned.
  if (rc == 0 && out->data_size > MEDIA_RAW_MAX_DATA_SIZE) {
    ZV_LOGGER_TO(LOGGER_OF(r), ZV_LOG_ERROR, "block data_size %u above the limit %u at %lli", out->data_size,
            MEDIA_RAW_MAX_DATA_SIZE, static_cast<long long>(r->last_read_pos));
    return -12;
  }
  return rc;
}

// A raw seek: the caller must land on a record boundary, since nothing in a block marks its start.
// A null reader gives -2, not the -6 of the reads.
int media_raw_index_file_seek(media_raw_index_file* r, int64_t offset, int whence) {
  if (!r || !r->file) return -2;
  return carvo_file_seek(r->file, offset, whence);
}

int64_t media_raw_index_file_tell(media_raw_index_file* r) {
  if (!r || !r->file) return 0;
  return carvo_file_tell(r->file);
}

// The reader still owns the returned file, and the pointer is dead once the reader is closed.
carvo_file* media_raw_index_file_get_file(media_raw_index_file* r) {
  return r ? r->file : nullptr;
}

// Later block reads give -9. A reader in its retry wait finishes that wait first.
void media_raw_index_file_cancel(media_raw_index_file* r) {
  if (r) carvo_file_cancel(r->file);
}

// Gives the growing file its final size, so a read at the end stops waiting for more data. It does
// nothing for a reader opened as complete.
int media_raw_index_file_complete(media_raw_index_file* r, int64_t size) {
  if (r && !r->complete) carvo_file_complete(r->file, size);  // a refused 0 changes nothing
  return 0;
}

// Clears the caller's pointer first, so a second close through the same variable does nothing. No
// other thread may still be using the reader.
void media_raw_index_file_close(media_raw_index_file** pr) {
  if (!pr || !*pr) return;
  media_raw_index_file* r = *pr;
  *pr = nullptr;
  carvo_file_close(&r->file);
  zv_free(r->header);
  zv_mutex_destroy(r->retry);
  zv_free(r);
}

void media_raw_index_file_set_retry_wait(media_raw_index_file* r, uint32_t ms) {
  if (r) r->retry_wait_ms = ms;
}

// ---------------------------------------------------------------------------------------
// Index writer

int media_raw_index_file_open_write(media_raw_index_file** out, zv_logger* logger,
                                    const char* path) {
  if (!out) return -6;
  *out = nullptr;
  if (!path || !*path) return -6;
  auto* w = static_cast<media_raw_index_file*>(zv_mallocz(sizeof(media_raw_index_file)));
  if (!w) return -5;
  w->logger = logger;
  // Opened as complete, the file is plain stdio without any waiting for growth.
  w->complete = 1;
  w->retry_wait_ms = kRetryWaitMs;
  // Binary mode: the records hold arbitrary bytes.
  if (carvo_file_open(&w->file, logger, path, "wb", 1) != 0) {
    zv_free(w);
    return -2;
  }
  w->writable = 1;
  *out = w;
  return 0;
}

// Stdio keeps writes in its buffer; seeking to the current position hands them to the
// system, so a follower sees whole records and a full disk shows up here.
static int push_out(media_raw_index_file* w, const char* what, size_t expected) {
  if (carvo_file_seek(w->file, 0, SEEK_CUR) == 0) return 0;
  // errno is saved before logging, because the logger may change it and a full disk would then be
  // reported as -22.
  int err = errno;
  ZV_LOGGER_TO(LOGGER_OF(w), ZV_LOG_ERROR, "Write %s failed %zd but %lli", what, static_cast<ssize_t>(expected), -1ll);
  return err == ENOSPC ? -16 : -22;
}

// Writes the record at the current position and pushes it out. 0 means that the bytes left the
// stdio buffer, not that they reached the disk.
static int write_record(media_raw_index_file* w, const char* what, const uint8_t* bytes,
                        size_t n) {
  int64_t written = carvo_file_write(w->file, bytes, static_cast<int64_t>(n));
  if (written != static_cast<int64_t>(n)) {
    int err = errno;
    ZV_LOGGER_TO(LOGGER_OF(w), ZV_LOG_ERROR, "Write %s failed %zd but %lli", what, static_cast<ssize_t>(n),
            static_cast<long long>(written));
    return err == ENOSPC ? -16 : -22;
  }
  return push_out(w, what, n);
}

// Writes at offset 0 wherever the position was. A new file is left just after the header, ready
// for the first block.
static int write_header_bytes(media_raw_index_file* w, const media_raw_header* h) {
  int64_t pos = carvo_file_tell(w->file);
  if (pos < 0) {
    int err = errno;
    ZV_LOGGER_TO(LOGGER_OF(w), ZV_LOG_ERROR, "tell err %d:%d:%s", static_cast<int>(pos), err, std::strerror(err));
    return -2;
  }
  if (pos != 0 && carvo_file_seek(w->file, 0, SEEK_SET) != 0) {
    int err = errno;
    ZV_LOGGER_TO(LOGGER_OF(w), ZV_LOG_ERROR, "seek err %d:%d:%s", -1, err, std::strerror(err));
    return -22;
  }
  // A header longer than 18 bytes is padded so that readers skip exactly what it says.
  size_t n = h->header_size > MEDIA_RAW_HEADER_SIZE ? h->header_size : MEDIA_RAW_HEADER_SIZE;
  // Zeroed, so the padding of a longer header is zero bytes; the unique_ptr frees it on each
  // return path.
  std::unique_ptr<uint8_t, void (*)(void*)> bytes(static_cast<uint8_t*>(zv_mallocz(n)), zv_free);
  if (!bytes) return -5;
  encode_header(h, bytes.get());
  // With the position at 54 before the call, writing 18 bytes leaves it at 18, and the seek below
  // takes it back to 54. From 0 or 18 it is already right.
  int rc = write_record(w, "header", bytes.get(), n);
  if (rc != 0) return rc;
  // Rewriting the header of a file with blocks must not make the next block overwrite
  // the first one.
  if (pos > static_cast<int64_t>(n) && carvo_file_seek(w->file, pos, SEEK_SET) != 0) {
    int err = errno;
    ZV_LOGGER_TO(LOGGER_OF(w), ZV_LOG_ERROR, "seek err %d:%d:%s", -1, err, std::strerror(err));
    return -22;
  }
  return 0;
}

int media_raw_index_file_write_header(media_raw_index_file* w, uint16_t record_type) {
  if (!w || !w->file) return -6;
  if (!w->writable) return -8;
  media_raw_header h;
  std::memcpy(h.magic, MEDIA_RAW_MAGIC, 4);
  h.header_size = MEDIA_RAW_HEADER_SIZE;
  h.version = MEDIA_RAW_VERSION;
  h.creation_ms = zv_time_wall_us() / 1000;
  h.record_type = record_type;
  return write_header_bytes(w, &h);
}

// Keeps the caller's version and creation time instead of setting its own, which suits copying an
// existing header.
int media_raw_index_file_write_header_ex(media_raw_index_file* w, const media_raw_header* h) {
  if (!w || !w->file || !h) return -6;
  if (!w->writable) return -8;
  if (std::memcmp(h->magic, MEDIA_RAW_MAGIC, 4) != 0) {
    ZV_LOGGER_TO(LOGGER_OF(w), ZV_LOG_ERROR, "magic is incorrect");
    return -6;
  }
  if (h->record_type == 0) {
    ZV_LOGGER_TO(LOGGER_OF(w), ZV_LOG_ERROR, "record type %d is incorrect", static_cast<int>(h->record_type));
    return -6;
  }
  if (h->header_size == 0) {
    ZV_LOGGER_TO(LOGGER_OF(w), ZV_LOG_ERROR, "header_size %d is incorrect", static_cast<int>(h->header_size));
    return -6;
  }
  return write_header_bytes(w, h);
}

// Appends at the current position, so the header must be written first. The sizes in the block are
// not checked here.
int media_raw_index_file_write_block(media_raw_index_file* w, const media_raw_block* b) {
  if (!w || !w->file || !b) return -6;
  if (!w->writable) return -8;
  uint8_t bytes[MEDIA_RAW_BLOCK_SIZE];
  encode_block(b, bytes);
  return write_record(w, "block", bytes, sizeof(bytes));
}

// ---------------------------------------------------------------------------------------
// Content reader

int media_raw_content_file_open(media_raw_content_file** out, zv_logger* logger,
                                carvo_file* file) {
  if (!out) return -6;
  *out = nullptr;
  if (!file) return -6;
  auto* r = static_cast<media_raw_content_file*>(zv_mallocz(sizeof(media_raw_content_file)));
  if (!r) return -5;
  r->file = file;
  // Sampled once, and it decides whether payloads are checked and retried at all.
  r->complete_at_open = carvo_file_is_complete(file) ? 1 : 0;
  r->logger = logger;
  r->retry_wait_ms = kRetryWaitMs;
  r->retry = zv_mutex_create_recursive_with_cond("retry-mutex");
  if (!r->retry) {
    zv_free(r);
    return 0;
  }
  *out = r;
  return 0;
}

// Until this is called the type is 0, and payload_valid then accepts any content, so nothing is
// retried.
void media_raw_content_file_set_type(media_raw_content_file* r, uint32_t record_type) {
  if (r) r->record_type = record_type;
}

int media_raw_content_file_check_block(media_raw_content_file* r, const media_raw_block* b) {
  if (!r || !b) return -6;
  if (b->data_size == 0) {
    ZV_LOGGER_TO(LOGGER_OF(r), ZV_LOG_ERROR, "block data_size 0 at offset %llu", static_cast<unsigned long long>(b->data_offset));
    return -12;
  }
  if (b->data_size > MEDIA_RAW_MAX_DATA_SIZE) {
    ZV_LOGGER_TO(LOGGER_OF(r), ZV_LOG_ERROR, "block data_size %u above the limit %u", b->data_size, MEDIA_RAW_MAX_DATA_SIZE);
    return -12;
  }
  // Negative while the file grows; the range test is then skipped, as the end is not known yet.
  int64_t size = carvo_file_size(r->file);
  // Subtracting avoids the wrap that adding a huge offset and size could cause. With size 1000 and
  // offset 900, 100 bytes pass and 200 are refused.
  if (size >= 0 && (b->data_offset > static_cast<uint64_t>(size) ||
                    b->data_size > static_cast<uint64_t>(size) - b->data_offset)) {
    ZV_LOGGER_TO(LOGGER_OF(r), ZV_LOG_ERROR, "block data_size %u at offset %llu passes the content size %lli",
            b->data_size, static_cast<unsigned long long>(b->data_offset),
            static_cast<long long>(size));
    return -12;
  }
  return 0;
}

// Seeks on each call, so payloads can be read in any order and a retry starts at the first byte.
static int64_t read_payload_once(media_raw_content_file* r, int64_t offset, void* buffer,
                                 uint32_t size, bool fresh) {
  int rc = fresh ? seek_fresh(r->file, offset) : carvo_file_seek(r->file, offset, SEEK_SET);
  // A cancelled content file is the end of the data, so that a stop keeps what was read.
  if (rc == -9) return -9;
  if (rc != 0) {
    int err = errno;
    ZV_LOGGER_TO(LOGGER_OF(r), ZV_LOG_ERROR, "file seek failed %d:'%s'", err, std::strerror(err));
    return -2;
  }
  return carvo_file_read(r->file, buffer, size);
}

// Looks only at the first bytes: 0xFF for audio, a 00 00 01 or 00 00 00 01 start code for video.
// Reads p[0], so an audio size must not be 0.
static bool payload_valid(uint32_t record_type, const uint8_t* p, uint32_t size) {
  if (record_type == MEDIA_RAW_RECORD_AUDIO) return p[0] == 0xFF;
  if (record_type == MEDIA_RAW_RECORD_VIDEO)
    return (size >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) ||
           (size >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1);
  return true;
}

// buffer must hold size bytes, and each retry overwrites it from the start. Moves the position of
// the shared file.
int64_t media_raw_content_file_read(media_raw_content_file* r, int64_t offset, void* buffer,
                                    uint32_t size) {
  if (!r || !r->file || !buffer) return -6;
  r->last_pos = offset;
  int64_t n = read_payload_once(r, offset, buffer, size, false);
  if (r->complete_at_open) return n;
  const auto* p = static_cast<const uint8_t*>(buffer);
  for (int retry = 1;; ++retry) {
    // Short reads, errors and a cancel during the wait return here without another retry. The size
    // test also keeps payload_valid away from an empty buffer.
    if (n != static_cast<int64_t>(size) || size == 0) return n;
    if (payload_valid(r->record_type, p, size)) return n;
    // After four reads the payload is handed over with its full length, so success does not prove
    // that the content is valid.
    if (retry > kPayloadRetries) {
      ZV_LOGGER_TO(LOGGER_OF(r), ZV_LOG_ERROR, "retry max count %d", kPayloadRetries);
      return n;  // taken as it is
    }
    zv_string* hex = zv_hex_encode_string(p, size < kMaxHexDump ? static_cast<int32_t>(size)
                                                                 : kMaxHexDump);
    ZV_LOGGER_TO(LOGGER_OF(r), ZV_LOG_ERROR, "invalid data found type %d size %u retry %d last_pos %lli content:%s",
            static_cast<int>(r->record_type), size, retry, static_cast<long long>(r->last_pos),
            hex && hex->data ? hex->data : "");
    zv_string_free(hex);
    zv_mutex_lock_wait(r->retry, static_cast<int32_t>(r->retry_wait_ms), 0);
    n = read_payload_once(r, offset, buffer, size, true);
  }
}

int64_t media_raw_content_file_size(media_raw_content_file* r) {
  return r ? carvo_file_size(r->file) : 0;
}

// The size goes to the borrowed carvo_file, so whatever else reads that file sees it as complete
// too.
int media_raw_content_file_complete(media_raw_content_file* r, int64_t size) {
  if (r && !r->complete_at_open) carvo_file_complete(r->file, size);
  return 0;
}

// Frees the reader alone; the carvo_file stays open for its owner.
void media_raw_content_file_close(media_raw_content_file** pr) {
  if (!pr || !*pr) return;
  media_raw_content_file* r = *pr;
  *pr = nullptr;
  zv_mutex_destroy(r->retry);
  zv_free(r);
}

void media_raw_content_file_set_retry_wait(media_raw_content_file* r, uint32_t ms) {
  if (r) r->retry_wait_ms = ms;
}
