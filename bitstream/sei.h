// SEI message framing: the sei_message() layer of an SEI RBSP (payload type and size in
// 0xFF runs, a typed payload, its alignment bits, the RBSP trailing bits), the table of
// payload types, the user-data-unregistered payload and the TLV records it carries.
//
// Ownership: a message owns its payload record; sei_message_free runs the row's free.
// A user-data payload owns its data when it was read or written through a TLV call, and
// borrows it after sei_unregistered_data_set: release frees owned data only.
// A serializer belongs to one thread at a time; the uuid switch is process-wide and each
// writer takes its value at its next reset.
//
// Codes: 0; ZV_EINVAL null arguments; ZV_ENOMEM; ZV_EDATA damaged or truncated data (also
// a payload type without row while reading); ZV_ETYPE a type without row while writing;
// ZV_EEND the end of the messages or TLVs.
#ifndef SEI_H
#define SEI_H

#include <stdbool.h>
#include <stdint.h>

#include "bitstream/h2645_util_bits.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SEI_TYPE_USER_DATA_UNREGISTERED 5
#define SEI_TYPE_SCENE_INFO 9
#define SEI_MESSAGE_TYPE_COUNT 57
#define SEI_UUID_SIZE 16
#define SEI_TLV_HEADER_SIZE 4
// The length field is 24 bits and counts the header.
#define SEI_TLV_MAX_LENGTH 0xFFFFFFu

#define SEI_STANDARD_H264 1
#define SEI_STANDARD_HEVC 2

typedef struct sei_serializer {
  bit_reader cursor;  // writer: over buffer; reader: over the caller's RBSP
  uint8_t* buffer;
  uint64_t capacity;
  uint8_t* out;  // copy-out of the finished RBSP
  uint64_t out_capacity;
  uint8_t use_uuid;   // taken from the process-wide switch at every writer reset
  uint32_t standard;  // SEI_STANDARD_H264 or SEI_STANDARD_HEVC
} sei_serializer;

// The payload record follows the header at sei_message_payload().
typedef struct sei_message {
  uint32_t payloadType;
  uint32_t payloadSize;
} sei_message;

typedef struct sei_message_type sei_message_type;
struct sei_message_type {
  uint64_t payload_size;  // 0: no row
  int (*size)(sei_message* m, sei_serializer* s);  // sets payloadSize
  int (*read)(sei_message* m, bit_reader* r, sei_serializer* s, const sei_message_type* row);
  int (*write)(sei_message* m, sei_serializer* s);
  void (*init)(sei_message* m);
  void (*free)(sei_message* m, const sei_message_type* table);
};

typedef struct sei_unregistered_data {
  uint8_t uuid[SEI_UUID_SIZE];
  uint8_t* data;  // the payload bytes after the uuid
  uint32_t size;
  uint8_t owns_data;
  bit_reader tlv_reader;  // over data
} sei_unregistered_data;

typedef struct sei_tlv {
  uint8_t type;
  uint32_t length;  // value bytes + 4, as coded
  uint8_t* value;   // owned; room for length bytes
} sei_tlv;

// The row of a payload type; null past the table or for an empty row.
const sei_message_type* sei_message_type_get(uint32_t payload_type);

void set_sei_writer_use_uuid(int flag);
int sei_writer_use_uuid(void);
extern const uint8_t sei_metadata_uuid[SEI_UUID_SIZE];

// Writer: a 1024-byte buffer that grows; ZV_ENOMEM (out null) when memory runs out.
int sei_writer_alloc(sei_serializer** out, uint32_t standard);
void sei_writer_reset(sei_serializer* w);
int sei_writer_reserve(sei_serializer* w, uint64_t n);
int sei_message_write(sei_serializer* w, sei_message* m);
// Appends rbsp_trailing_bits and hands out the bytes written; the writer owns them.
int sei_writer_finish(sei_serializer* w, const uint8_t** data, uint64_t* size);
int sei_writer_free(sei_serializer** w);

// Reader over caller bytes (not copied; they must outlive the reads).
int sei_reader_alloc(sei_serializer** out, const uint8_t* data, uint64_t size, uint32_t standard);
void sei_reader_init(sei_serializer* r, const uint8_t* data, uint64_t size);
// The next message, or ZV_EEND at the trailing bits or the end of the data.
int sei_message_read(sei_serializer* r, sei_message** out);

sei_message* sei_message_alloc(uint32_t payload_type);
void sei_message_free(sei_message* m);
void* sei_message_payload(sei_message* m);

// True when TLV records fill exactly n bytes from the reader's position (a copy moves).
bool check_tlv(bit_reader reader, uint64_t n);

int sei_unregistered_data_size(sei_message* m, sei_serializer* s);
int sei_unregistered_data_read(sei_message* m, bit_reader* r, sei_serializer* s,
                               const sei_message_type* row);
int sei_unregistered_data_write(sei_message* m, sei_serializer* s);
void sei_unregistered_data_init(sei_message* m);
void sei_unregistered_data_release(sei_message* m, const sei_message_type* table);

int sei_unregistered_data_tlv_read_raw(bit_reader* r, sei_tlv** out);
int sei_unregistered_data_tlv_read(sei_message* m, sei_tlv** out);
// ZV_EINVAL (logged) for a length the 24-bit field cannot hold; the payload is unchanged.
int sei_unregistered_data_tlv_write(sei_unregistered_data* d, const sei_tlv* tlv);
int sei_unregistered_data_tlv_append(sei_unregistered_data* d, uint8_t type, const uint8_t* bytes,
                                     uint64_t n);
// Borrows (bytes, n): the payload does not free them.
int sei_unregistered_data_set(sei_unregistered_data* d, const uint8_t* bytes, uint64_t n);

sei_tlv* sei_tlv_new(uint8_t type, uint32_t length);
int sei_tlv_free(sei_tlv** tlv);

#ifdef __cplusplus
}
#endif

#endif
