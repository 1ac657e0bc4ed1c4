// The recorder's raw stream files: an index of fixed-size little-endian records
// (header, then one block per payload) and a content file holding the payloads back to
// back. Readers sit on the growing-file reader, so both may still be written while they
// are read; payloads and records not written yet are retried.
#ifndef MEDIA_RAW_FILE_H
#define MEDIA_RAW_FILE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zv_logger zv_logger;
typedef struct carvo_file carvo_file;

#define MEDIA_RAW_MAGIC "zmrf"
#define MEDIA_RAW_VERSION 1237
#define MEDIA_RAW_HEADER_SIZE 18
#define MEDIA_RAW_BLOCK_SIZE 18
#define MEDIA_RAW_RECORD_AUDIO 1  // ADTS AAC frames
#define MEDIA_RAW_RECORD_VIDEO 2  // Annex B access units
// No payload of a real recording comes near this; a larger data_size is damage and
// must not drive an allocation.
#define MEDIA_RAW_MAX_DATA_SIZE (256u * 1024u * 1024u)

// In memory the records are plain aligned structs; the readers and the writer convert
// them to and from the packed little-endian bytes of the files.
typedef struct media_raw_header {
  char magic[4];
  uint16_t header_size;
  uint16_t version;
  uint64_t creation_ms;  // wall clock, ms since 1970
  uint16_t record_type;
} media_raw_header;

typedef struct media_raw_block {
  uint16_t block_size;
  uint32_t data_size;  // 0: the recorder has not filled the record yet
  uint64_t data_offset;
  uint32_t timestamp_ms;
} media_raw_block;

typedef struct media_raw_index_file media_raw_index_file;
typedef struct media_raw_content_file media_raw_content_file;

// Index reader. -6 null pointer or empty path, -5 no memory. An index that cannot be
// opened is reported as absent: 0 with *out null.
int media_raw_index_file_open(media_raw_index_file** out, zv_logger* logger, const char* path,
                              int complete);
// Read once and cached. -7 bad magic, short header or header_size below 18; other
// versions are accepted with a log line; a longer header is skipped.
int media_raw_index_file_read_header(media_raw_index_file* r, media_raw_header* out);
// 0, -9 the index ended (or was cancelled) inside a record, -12 data_size above
// MEDIA_RAW_MAX_DATA_SIZE, -6 null arguments. A growing index's unfilled record is
// retried three times and then returned as it is.
int media_raw_index_file_read_block(media_raw_index_file* r, media_raw_block* out);
int media_raw_index_file_seek(media_raw_index_file* r, int64_t offset, int whence);
int64_t media_raw_index_file_tell(media_raw_index_file* r);
carvo_file* media_raw_index_file_get_file(media_raw_index_file* r);
void media_raw_index_file_cancel(media_raw_index_file* r);
int media_raw_index_file_complete(media_raw_index_file* r, int64_t size);
void media_raw_index_file_close(media_raw_index_file** r);

// Index writer. Every record is pushed to the file before the call returns, so a
// reader following the file sees whole records and a full disk is reported at once.
// -6 null pointer or empty path, -5 no memory, -2 the file cannot be opened.
int media_raw_index_file_open_write(media_raw_index_file** out, zv_logger* logger,
                                    const char* path);
// Header {"zmrf", 18, 1237, now, record_type} at offset 0. -6 null, -8 not a writer,
// -2 position unknown, -22 seek or write failure, -16 no space left on the device.
int media_raw_index_file_write_header(media_raw_index_file* w, uint16_t record_type);
int media_raw_index_file_write_header_ex(media_raw_index_file* w, const media_raw_header* h);
int media_raw_index_file_write_block(media_raw_index_file* w, const media_raw_block* b);

// Content reader over a carvo_file that the caller keeps owning. -6 null arguments,
// -5 no memory.
int media_raw_content_file_open(media_raw_content_file** out, zv_logger* logger,
                                carvo_file* file);
void media_raw_content_file_set_type(media_raw_content_file* r, uint32_t record_type);
// 0, or -12 (logged) when a block cannot be a payload of this content: data_size 0,
// above MEDIA_RAW_MAX_DATA_SIZE, or past the end of a content file of known size.
// Callers check a block with it before they allocate its payload.
int media_raw_content_file_check_block(media_raw_content_file* r, const media_raw_block* b);
// Bytes read (a growing payload that does not look written yet is retried three times,
// then taken as it is), -2 the seek failed, -9 end of data or cancelled, -6 null.
int64_t media_raw_content_file_read(media_raw_content_file* r, int64_t offset, void* buffer,
                                    uint32_t size);
int64_t media_raw_content_file_size(media_raw_content_file* r);
int media_raw_content_file_complete(media_raw_content_file* r, int64_t size);
void media_raw_content_file_close(media_raw_content_file** r);

// Test seam: the wait between retries (2000 ms unless changed) of one reader.
void media_raw_index_file_set_retry_wait(media_raw_index_file* r, uint32_t ms);
void media_raw_content_file_set_retry_wait(media_raw_content_file* r, uint32_t ms);

#ifdef __cplusplus
}
#endif

#endif
