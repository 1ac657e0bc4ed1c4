// Scene-information SEI payload (payloadType 9): the row's slots of the message table.
// The fields after scene_info_present_flag follow only when it is 1; the previous-id flag
// is coded only for HEVC; second_scene_id only for a transition type above 3.
#ifndef SEI_SCENE_INFO_H
#define SEI_SCENE_INFO_H

#include <stdint.h>

#include "bitstream/sei.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sei_scene_info {
  uint8_t scene_info_present_flag;
  uint8_t prev_scene_id_valid_flag;
  uint32_t scene_id;
  uint32_t scene_transition_type;
  uint32_t second_scene_id;
} sei_scene_info;

// Sets payloadSize to the bytes the payload takes with its alignment bits.
int sei_scene_info_size(sei_message* m, sei_serializer* s);
// ZV_EDATA (logged per field) when a field reaches the end of the data.
int sei_scene_info_read(sei_message* m, bit_reader* r, sei_serializer* s,
                        const sei_message_type* row);
int sei_scene_info_write(sei_message* m, sei_serializer* s);
void sei_scene_info_init(sei_message* m);
void sei_scene_info_free(sei_message* m, const sei_message_type* table);

uint32_t sei_scene_read_ue(bit_reader* r);
void sei_scene_write_ue(bit_reader* w, uint32_t value);

#ifdef __cplusplus
}
#endif

#endif
