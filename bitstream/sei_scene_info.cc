/*
 * Codes the scene-information payload in one field order shared by sizing, writing and reading.
 * Sizing runs the writer over a scratch buffer to learn the byte count; writing reserves room and
 * runs the same writer on the serializer's cursor, so both give the same length for the same
 * message. The reader takes the fields in that order and stops at the first one that reaches the
 * end of the data.
 */
#include "bitstream/sei_scene_info.h"

#include <cstring>

#include "base/zv_errors.h"
#include "base/zv_log.h"

namespace {

sei_scene_info* info_of(sei_message* m) { return static_cast<sei_scene_info*>(sei_message_payload(m)); }

bool is_hevc(const sei_serializer* s) { return s && s->standard == SEI_STANDARD_HEVC; }

// Writes through a cursor; the caller reserves the room.
void write_fields(const sei_scene_info* info, bool hevc, bit_reader* w) {
  bit_write_bit(w, info->scene_info_present_flag);
  if (info->scene_info_present_flag == 1) {
    if (hevc) bit_write_bit(w, info->prev_scene_id_valid_flag);
    sei_scene_write_ue(w, info->scene_id);
    sei_scene_write_ue(w, info->scene_transition_type);
    if (info->scene_transition_type > 3) sei_scene_write_ue(w, info->second_scene_id);
  }
  // sei_payload() alignment: a 1 bit, then zeros to the byte boundary.
  if (w->bits_left != 8) {
    // Fields that end exactly on a byte boundary get no alignment bits. With 3 field bits, a 1 and
    // four zeros complete the byte.
    bit_write_bit(w, 1);
    while (w->bits_left != 8 && w->cur < w->end) bit_write_bit(w, 0);
  }
}

// Largest payload: 2 flags and three ue(v) of at most 65 bits each, aligned.
constexpr uint64_t kMaxPayloadBytes = 26;

}  // namespace

uint32_t sei_scene_read_ue(bit_reader* r) { return bit_read_ue(r); }

void sei_scene_write_ue(bit_reader* w, uint32_t value) { bit_write_ue(w, value); }

// The cursor's advance is a whole number of bytes because write_fields aligns. For H.264 with
// scene_id 0 and transition type 0 the fields take one bit each, so payloadSize becomes 1.
int sei_scene_info_size(sei_message* m, sei_serializer* s) {
  if (!m) return ZV_EINVAL;
  uint8_t scratch[1024] = {};
  bit_reader w;
  bit_reader_init(&w, scratch, sizeof scratch);
  write_fields(info_of(m), is_hevc(s), &w);
  m->payloadSize = static_cast<uint32_t>(w.cur - w.start);
  return ZV_OK;
}

int sei_scene_info_write(sei_message* m, sei_serializer* s) {
  if (!m || !s) return ZV_EINVAL;
  int rc = sei_writer_reserve(s, kMaxPayloadBytes);
  if (rc != ZV_OK) return rc;
  write_fields(info_of(m), is_hevc(s), &s->cursor);
  return ZV_OK;
}

int sei_scene_info_read(sei_message* m, bit_reader* r, sei_serializer* s,
                        const sei_message_type* row) {
  if (!m || !r) return ZV_EINVAL;
  sei_scene_info* info = info_of(m);
  // Clearing first leaves the fields that are not coded at 0.
  std::memset(info, 0, sizeof *info);
  info->scene_info_present_flag = static_cast<uint8_t>(bit_read_bit(r));
  if (bit_reader_at_end(r)) {
    ZV_LOGE("read scene_info_present_flag fail");
    return ZV_EDATA;
  }
  if (info->scene_info_present_flag != 1) return ZV_OK;
  if (is_hevc(s)) {
    info->prev_scene_id_valid_flag = static_cast<uint8_t>(bit_read_bit(r));
    if (bit_reader_at_end(r)) {
      ZV_LOGE("read prev_scene_id_valid_flag fail");
      return ZV_EDATA;
    }
  }
  info->scene_id = sei_scene_read_ue(r);
  if (bit_reader_at_end(r)) {
    ZV_LOGE("read scene_id fail");
    return ZV_EDATA;
  }
  info->scene_transition_type = sei_scene_read_ue(r);
  if (bit_reader_at_end(r)) {
    ZV_LOGE("read scene_transition_type fail");
    return ZV_EDATA;
  }
  if (info->scene_transition_type > 3) {
    info->second_scene_id = sei_scene_read_ue(r);
    if (bit_reader_at_end(r)) {
      ZV_LOGE("read second_scene_id fail");
      return ZV_EDATA;
    }
  }
  return ZV_OK;
}

// The payloadSize set here is a starting value that sei_scene_info_size replaces.
void sei_scene_info_init(sei_message* m) {
  if (!m) return;
  info_of(m)->scene_info_present_flag = 1;
  m->payloadSize = 1;
}

// The payload is plain integers, so nothing inside it needs releasing.
void sei_scene_info_free(sei_message* m, const sei_message_type* table) {}
