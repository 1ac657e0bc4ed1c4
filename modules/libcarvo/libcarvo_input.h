// The input head every source of packets places first in its own object, the packet
// record that crosses it, and the null-safe helpers the session and the worker use.
#ifndef CARVO_LIBCARVO_INPUT_H
#define CARVO_LIBCARVO_INPUT_H

#include <stdint.h>

#include <libavutil/rational.h>

#include "modules/libcarvo/libcarvo.h"

#ifdef __cplusplus
extern "C" {
#endif

struct AVCodecParameters;

enum carvo_input_kind {
  CARVO_INPUT_KIND_FILE = 1,
  CARVO_INPUT_KIND_TRANSCODER = 2,
};

enum { CARVO_PACKET_FLAG_KEY = 2 };

typedef struct carvo_packet {
  void* owner;                   // what holds the payload's memory
  void (*free_fn)(void* owner);  // releases the owner; may be null
  uint8_t* data;                 // null: the packet is empty
  uint32_t size;
  int64_t pts;
  int64_t dts;
  int64_t duration;
  uint32_t flags;  // CARVO_PACKET_FLAG_KEY
} carvo_packet;

// Sixteen operations in this order, then the reference count and the kind.
struct carvo_input {
  int (*open)(carvo_input* in);
  int (*read_packet)(carvo_input* in, int media_type, carvo_packet* out, int64_t* pts_out);
  void (*set_sync_pts_min)(carvo_input* in, int64_t pts, AVRational time_base);  // may be null
  void (*set_sync_pts_max)(carvo_input* in, int64_t pts, AVRational time_base);  // may be null
  int (*get_time_base)(carvo_input* in, int media_type, AVRational* out);
  int (*get_frame_rate)(carvo_input* in, AVRational* out);
  int (*get_codec_parameters)(carvo_input* in, int media_type, struct AVCodecParameters** out);
  // May be null. A new buffer from zv_malloc (caller frees with zv_free); null and 0 if none.
  int (*get_extradata)(carvo_input* in, int media_type, uint8_t** data, uint32_t* size);
  int (*get_media_type)(carvo_input* in);
  void (*destroy)(carvo_input* in);
  void (*cancel)(carvo_input* in);
  void (*close)(carvo_input* in);
  int64_t (*get_size)(carvo_input* in);
  int64_t (*get_position)(carvo_input* in);
  uint8_t (*is_growing)(carvo_input* in);
  int (*rewind)(carvo_input* in);  // may be null
  uint32_t refcount;  // touched only through atomic operations
  uint32_t kind;      // carvo_input_kind
};

// Zeroes the sixteen slots and sets the reference count to 1; the kind is left alone.
void carvo_input_init(carvo_input* in);
carvo_input* carvo_input_ref(carvo_input* in);
// carvo_input_close (exported, in libcarvo.h) drops one reference; the last calls destroy.
int carvo_input_open(carvo_input* in);  // -4 without an input or an open slot
uint8_t carvo_input_is_growing(carvo_input* in);
void carvo_input_end(carvo_input* in);     // the close slot
void carvo_input_cancel(carvo_input* in);  // the cancel slot

int carvo_packet_set(carvo_packet* pkt, uint8_t* data, uint32_t size, void* owner,
                     void (*free_fn)(void* owner));
uint8_t* carvo_packet_data(const carvo_packet* pkt);
uint32_t carvo_packet_size(const carvo_packet* pkt);
// Calls free_fn(owner) when set, then zeroes the whole record.
void carvo_packet_release(carvo_packet* pkt);

// Rewrites 4-byte length prefixes (big-endian, else little-endian) as 00 00 00 01 when
// they tile the buffer exactly; any other buffer is left as it is.
void carvo_length_prefix_to_start_code(uint8_t* data, uint32_t size);

// Key-frame test of an Annex B video payload read with H.264 NAL headers: true when an
// IDR slice (type 5) comes before any non-IDR slice (type 1).
int carvo_h264_has_idr(const uint8_t* data, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
