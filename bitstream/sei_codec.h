// SEI codec: per-frame metadata (a dictionary of named values) carried in one SEI RBSP.
// Encoding writes the own-type messages of the processors (scene information) and then
// one user-data-unregistered message of TLV records (a zlib zip group, type 9, and the
// "keyvalues" dictionary as minified JSON, type 10); decoding reads them back.
//
// Decoding reads outside bytes: every TLV is bounds-checked, and inflation is capped at
// SEI_CODEC_INFLATE_CAP bytes for one SEI; past it the TLV is dropped with a log line.
//
// Ownership: a codec belongs to one stream, one direction and one thread at a time; only
// the counter that names unnamed codecs is shared. The holder an encode returns belongs to
// the caller (h2645_buffer_destroy). sei_codec_encode takes "keyvalues" and "compressible"
// out of the dictionary it is given.
//
// Codes: 0; ZV_EINVAL missing arguments; ZV_ENOMEM; the serializer's codes.
#ifndef SEI_CODEC_H
#define SEI_CODEC_H

#include <stdint.h>

#include "base/zv_hashmap.h"
#include "base/zv_variant.h"
#include "bitstream/h2645_util_buffer.h"
#include "bitstream/sei.h"
#include "bitstream/sei_scene_processor.h"

#ifdef __cplusplus
extern "C" {
#endif

// Inflated bytes allowed for one SEI, all TLVs together.
#define SEI_CODEC_INFLATE_CAP (16u << 20)
// Lengths a decoder accepts: a value of 1 byte to 100 MiB.
#define SEI_CODEC_TLV_MIN_LENGTH 5u
#define SEI_CODEC_TLV_MAX_LENGTH 0x6400004u

typedef void (*sei_codec_callback)(void* owner, int code);

typedef struct sei_codec {
  char* name;
  const char* processor_names[SEI_TLV_TYPE_COUNT];  // registry names by TLV type
  zv_hashmap* processors;  // copied name -> sei_processor*
  zv_variant* params;
  uint8_t encoder;
  sei_serializer* serializer;
  uint32_t standard;
  uint32_t log_count;
  struct {
    uint8_t* data;
    uint32_t size;
    uint32_t capacity;
  } zip;
  void* owner;
  sei_codec_callback callback;
} sei_codec;

// params: "encoder" (int32, not 0 for an encoder), "standard" (1 H.264, 2 HEVC); the
// processors get them when they open.
int sei_codec_create(sei_codec** out, const char* name, const zv_variant* params, void* owner);
void sei_codec_destroy(sei_codec* codec);
void sei_codec_set_callback(sei_codec* codec, sei_codec_callback callback);
void sei_codec_notify(sei_codec* codec, int code);
int sei_codec_set_params(sei_codec* codec, const zv_variant* params);
// The dictionary to encode from a frame's metadata; null when no key is registered.
zv_variant* sei_codec_build_message(const zv_variant* metadata);
// *out: a new holder of the escaped SEI RBSP (to go behind an SEI NAL header).
int sei_codec_encode(sei_codec* codec, zv_variant* message, h2645_buffer** out);
// data: an SEI RBSP (emulation prevention removed). The entries go into *result, which is
// created when null.
int sei_codec_decode(sei_codec* codec, const uint8_t* data, uint64_t size, zv_variant** result);

#ifdef __cplusplus
}
#endif

#endif
