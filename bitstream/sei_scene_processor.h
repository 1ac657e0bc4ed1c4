// SEI processors: the registry of named metadata values that travel in SEI, the processor
// interface and its per-codec instances, and the "scene" processor, which turns a scene
// identifier into a scene-information message of its own.
//
// Ownership: an instance belongs to one SEI codec (its owner) and one thread at a time.
// encode hands out a new variant: a memory value for processors of payloadType 0 or 5
// (the bytes of a TLV value), else an owning pointer to a sei_message.
//
// Codes: sei_processor_open ZV_EDATA without instance or row; encode and decode ZV_EFAIL
// without instance, row or operation, ZV_ENOTOPEN before open.
#ifndef SEI_SCENE_PROCESSOR_H
#define SEI_SCENE_PROCESSOR_H

#include <stdbool.h>
#include <stdint.h>

#include "base/zv_variant.h"
#include "bitstream/sei.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SEI_PROCESSOR_COMPRESSIBLE 0x01
// TLV types of the codec's own records, never a processor's.
#define SEI_TLV_ZIP_GROUP 9
#define SEI_TLV_JSON 10
#define SEI_TLV_TYPE_COUNT 11

typedef struct sei_processor sei_processor;

typedef struct sei_processor_desc {
  const char* name;
  uint32_t priv_size;  // zeroed bytes after the instance record
  uint8_t flags;       // SEI_PROCESSOR_COMPRESSIBLE
  uint32_t payload_type;  // 0 or 5: a TLV of the user-data message; else an own message
  int (*encode)(sei_processor* p, const zv_variant* value, zv_variant** out);
  int (*decode)(sei_processor* p, const sei_tlv* tlv, zv_variant** out);
  int (*set_option)(sei_processor* p, const char* key, const zv_variant* value);
  int (*open)(sei_processor* p, const zv_variant* params);
  void (*close)(sei_processor* p);
} sei_processor_desc;

// A new reference of the value handed to the processor.
typedef zv_variant* (*sei_processor_convert_fn)(const zv_variant* value);

typedef struct sei_processor_entry {
  const char* name;  // the metadata key
  uint32_t tlv_type;
  const sei_processor_desc* desc;  // null: the row is ignored
  sei_processor_convert_fn convert;
} sei_processor_entry;

struct sei_processor {
  const sei_processor_entry* entry;
  void* priv;
  uint32_t opened;
  void* owner;
};

uint32_t sei_processor_count(void);
const sei_processor_entry* sei_processor_get(uint32_t index);  // null past the count

sei_processor* sei_processor_create(const sei_processor_entry* entry, void* owner);
int sei_processor_open(sei_processor* p, const zv_variant* params);
bool sei_processor_is_open(const sei_processor* p);
int sei_processor_encode(sei_processor* p, const zv_variant* value, zv_variant** out);
int sei_processor_decode(sei_processor* p, const sei_tlv* tlv, zv_variant** out);
int sei_processor_set_options(sei_processor* p, const zv_variant* dict);
void sei_processor_close(sei_processor* p);
void sei_processor_free(sei_processor* p);

// Integer values give their low 32 bits, reals their integral part in 0..2^32-1; other
// types ZV_EINVAL.
int scene_processor_encode(sei_processor* p, const zv_variant* value, zv_variant** out);

#ifdef __cplusplus
}
#endif

#endif
