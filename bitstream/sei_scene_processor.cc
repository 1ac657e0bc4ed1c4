/*
 * Looks up processors in a fixed registry, creates instances from its rows and forwards encode,
 * decode, options, open and close to the row's descriptor, with a default or an error code where
 * an operation is null. An instance has to be opened between creation and its first encode or
 * decode; freeing closes it. The one registered processor turns a numeric value into a
 * scene-information message, wrapped in a variant that owns it.
 */
#include "bitstream/sei_scene_processor.h"

#include <cmath>
#include <cstring>

#include "base/zv_alloc.h"
#include "base/zv_errors.h"
#include "base/zv_log.h"
#include "bitstream/sei_scene_info.h"

namespace {

constexpr sei_processor_desc kSceneDesc = {
    .name = "scene",
    .priv_size = 0,
    .flags = 0,
    .payload_type = SEI_TYPE_SCENE_INFO,
    .encode = scene_processor_encode,
    .decode = nullptr,
    .set_option = nullptr,
    .open = nullptr,
    .close = nullptr,
};

constexpr sei_processor_entry kRegistry[] = {
    {.name = "scene", .tlv_type = 3, .desc = &kSceneDesc, .convert = nullptr},
};

// Rounds the record size up to a multiple of 16, so the private bytes behind it start aligned: 32
// stays 32, 40 becomes 48.
constexpr size_t kPrivOffset = (sizeof(sei_processor) + 15) & ~size_t{15};

void free_message(void* m) { sei_message_free(static_cast<sei_message*>(m)); }

struct SetOptionWalk {
  sei_processor* p;
};

// Entries without a key are skipped, and the result of set_option is dropped, so one refused
// option does not stop the walk.
void set_one(zv_string* key, zv_variant* value, void* user) {
  auto* w = static_cast<SetOptionWalk*>(user);
  if (key && key->data) w->p->entry->desc->set_option(w->p, key->data, value);
}

// The scene identifier of a value; false for a type that carries none.
bool scene_id_of(const zv_variant* v, uint32_t* id) {
  switch (v->type) {
    // Narrowing to the signed type first extends the sign from the stored low bits: an int8 of
    // 0xFF becomes -1 and then the identifier 4294967295.
    case ZV_VARIANT_INT8: *id = static_cast<uint32_t>(static_cast<int8_t>(v->value.bits)); return true;
    case ZV_VARIANT_INT16: *id = static_cast<uint32_t>(static_cast<int16_t>(v->value.bits)); return true;
    case ZV_VARIANT_INT32: *id = static_cast<uint32_t>(static_cast<int32_t>(v->value.bits)); return true;
    case ZV_VARIANT_UINT8:
    case ZV_VARIANT_UINT16:
    case ZV_VARIANT_UINT32:
    case ZV_VARIANT_INT64:
    // Wider values keep their low 32 bits: 0x100000005 gives 5.
    case ZV_VARIANT_UINT64: *id = static_cast<uint32_t>(v->value.bits); return true;
    case ZV_VARIANT_FLOAT:
    case ZV_VARIANT_DOUBLE: {
      double d;
      if (v->type == ZV_VARIANT_FLOAT) {
        float f;
        uint32_t bits = static_cast<uint32_t>(v->value.bits);
        std::memcpy(&f, &bits, sizeof f);
        d = f;
      } else {
        std::memcpy(&d, &v->value.bits, sizeof d);
      }
      // The range is tested before the cast, because converting a double outside it to uint32_t is
      // undefined. 7.9 gives 7, while -0.5 is refused.
      if (!(d >= 0.0 && d < 4294967296.0)) return false;  // also NaN
      *id = static_cast<uint32_t>(d);
      return true;
    }
    default: return false;
  }
}

}  // namespace

uint32_t sei_processor_count(void) { return sizeof kRegistry / sizeof kRegistry[0]; }

const sei_processor_entry* sei_processor_get(uint32_t index) {
  return index < sei_processor_count() ? &kRegistry[index] : nullptr;
}

// Record and private bytes share one zeroed block, so the instance starts closed and one free
// releases both.
sei_processor* sei_processor_create(const sei_processor_entry* entry, void* owner) {
  if (!entry) return nullptr;
  uint32_t priv = entry->desc ? entry->desc->priv_size : 0;
  auto* p = static_cast<sei_processor*>(zv_mallocz(kPrivOffset + priv));
  if (!p) return nullptr;
  p->entry = entry;
  p->priv = priv ? reinterpret_cast<uint8_t*>(p) + kPrivOffset : nullptr;
  p->owner = owner;
  return p;
}

// Opening twice succeeds without calling the descriptor again. A failed open leaves the instance
// closed, so it can be retried and close will not call the descriptor.
int sei_processor_open(sei_processor* p, const zv_variant* params) {
  if (!p || !p->entry || !p->entry->desc) return ZV_EDATA;
  if (p->opened) return ZV_OK;
  int rc = p->entry->desc->open ? p->entry->desc->open(p, params) : ZV_OK;
  if (rc == ZV_OK) p->opened = 1;
  return rc;
}

bool sei_processor_is_open(const sei_processor* p) { return p && p->opened; }

int sei_processor_encode(sei_processor* p, const zv_variant* value, zv_variant** out) {
  if (!p || !p->entry || !p->entry->desc || !p->entry->desc->encode) return ZV_EFAIL;
  if (!p->opened) return ZV_ENOTOPEN;
  return p->entry->desc->encode(p, value, out);
}

int sei_processor_decode(sei_processor* p, const sei_tlv* tlv, zv_variant** out) {
  if (!p || !p->entry || !p->entry->desc || !p->entry->desc->decode) return ZV_EFAIL;
  if (!p->opened) return ZV_ENOTOPEN;
  return p->entry->desc->decode(p, tlv, out);
}

int sei_processor_set_options(sei_processor* p, const zv_variant* dict) {
  if (!p || !p->entry || !p->entry->desc || !p->entry->desc->set_option) return ZV_OK;
  SetOptionWalk w{p};
  zv_variant_dict_foreach(dict, set_one, &w);
  return ZV_OK;
}

// Clearing the flag makes a second close do nothing.
void sei_processor_close(sei_processor* p) {
  if (!p || !p->opened) return;
  if (p->entry && p->entry->desc && p->entry->desc->close) p->entry->desc->close(p);
  p->opened = 0;
}

void sei_processor_free(sei_processor* p) {
  if (!p) return;
  sei_processor_close(p);
  zv_free(p);
}

int scene_processor_encode(sei_processor* p, const zv_variant* value, zv_variant** out) {
  if (!value || !out) return ZV_EINVAL;
  *out = nullptr;
  uint32_t id = 0;
  if (!scene_id_of(value, &id)) {
    ZV_LOGE("scene value of type '%c' is not a number", value->type ? value->type : '0');
    return ZV_EINVAL;
  }
  sei_message* m = sei_message_alloc(SEI_TYPE_SCENE_INFO);
  if (!m) {
    ZV_LOGE("alloc sei_message %d fail", SEI_TYPE_SCENE_INFO);
    return ZV_ENOMEM;
  }
  auto* info = static_cast<sei_scene_info*>(sei_message_payload(m));
  info->scene_info_present_flag = 1;
  info->prev_scene_id_valid_flag = 0;
  info->scene_id = id;
  info->scene_transition_type = 0;
  *out = zv_variant_new_autoptr(m, free_message);
  // Until the variant exists the message still belongs to this function; afterwards free_message
  // releases it with the variant.
  if (!*out) {
    sei_message_free(m);
    return ZV_ENOMEM;
  }
  return ZV_OK;
}
