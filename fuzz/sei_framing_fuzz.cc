// The SEI message walk, user-data TLV walks and check_tlv over arbitrary RBSPs. Every
// message read is written back and read again: the same types, the same user-data bytes
// and the same scene fields must come out.
//
// Input layout: one mode byte (bit 0: HEVC instead of H.264), then the RBSP.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "base/zv_errors.h"
#include "base/zv_log.h"
#include "bitstream/sei.h"
#include "bitstream/sei_scene_info.h"

namespace {

void quiet_log(uint32_t, const char*, const void*, uint32_t, const char*, int) {}

void check(bool ok) {
  if (!ok) abort();
}

std::vector<sei_message*> read_all(const uint8_t* data, size_t size, uint32_t standard) {
  std::vector<sei_message*> out;
  sei_serializer* r = nullptr;
  check(sei_reader_alloc(&r, data, size, standard) == ZV_OK);
  sei_message* m = nullptr;
  while (sei_message_read(r, &m) == ZV_OK) out.push_back(m);
  sei_writer_free(&r);
  return out;
}

void free_all(std::vector<sei_message*>& v) {
  for (sei_message* m : v) sei_message_free(m);
  v.clear();
}

sei_unregistered_data* ud(sei_message* m) { return static_cast<sei_unregistered_data*>(sei_message_payload(m)); }
sei_scene_info* scene(sei_message* m) { return static_cast<sei_scene_info*>(sei_message_payload(m)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zv_log_set_hook(quiet_log);
  if (size < 1) return 0;
  uint32_t standard = (data[0] & 1) ? SEI_STANDARD_HEVC : SEI_STANDARD_H264;
  std::vector<sei_message*> first = read_all(data + 1, size - 1, standard);

  sei_serializer* w = nullptr;
  check(sei_writer_alloc(&w, standard) == ZV_OK);
  for (sei_message* m : first) {
    if (m->payloadType == SEI_TYPE_USER_DATA_UNREGISTERED) {
      // Every record the check accepted is readable, and the walk ends cleanly.
      sei_tlv* t = nullptr;
      uint64_t total = 0;
      int rc;
      while ((rc = sei_unregistered_data_tlv_read(m, &t)) == ZV_OK) {
        check(t->length >= SEI_TLV_HEADER_SIZE);
        total += t->length;
        sei_tlv_free(&t);
      }
      check(rc == ZV_EEND && total == ud(m)->size);
      bit_reader_init(&ud(m)->tlv_reader, ud(m)->data, ud(m)->size);
    }
    check(sei_message_write(w, m) == ZV_OK);
  }
  const uint8_t* out = nullptr;
  uint64_t out_size = 0;
  check(sei_writer_finish(w, &out, &out_size) == ZV_OK);
  std::vector<uint8_t> copy(out, out + out_size);
  sei_writer_free(&w);

  std::vector<sei_message*> second = read_all(copy.data(), copy.size(), standard);
  check(second.size() == first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    sei_message* a = first[i];
    sei_message* b = second[i];
    check(a->payloadType == b->payloadType);
    if (a->payloadType == SEI_TYPE_USER_DATA_UNREGISTERED) {
      check(ud(a)->size == ud(b)->size && (ud(a)->size == 0 || memcmp(ud(a)->data, ud(b)->data, ud(a)->size) == 0));
    } else {
      sei_scene_info* x = scene(a);
      sei_scene_info* y = scene(b);
      check(x->scene_info_present_flag == y->scene_info_present_flag);
      if (x->scene_info_present_flag == 1) {
        check(x->scene_id == y->scene_id && x->scene_transition_type == y->scene_transition_type);
        check(standard != SEI_STANDARD_HEVC || x->prev_scene_id_valid_flag == y->prev_scene_id_valid_flag);
        check(x->scene_transition_type <= 3 || x->second_scene_id == y->second_scene_id);
      }
    }
  }
  free_all(first);
  free_all(second);
  return 0;
}
