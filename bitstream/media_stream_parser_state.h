// Private state shared by the H.264 and HEVC stream-parser rows, and the NAL walk's set-up
// and release that both rows call.
#ifndef MEDIA_STREAM_PARSER_STATE_H
#define MEDIA_STREAM_PARSER_STATE_H

#include <stdint.h>

#include "bitstream/h2645_util.h"
#include "bitstream/media_stream_parser.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MEDIA_STREAM_PARSER_SEI_SLOTS 8

struct avc_ps_context;
struct h264_slice_header;
struct hevc_ps_context;
struct hevc_slice_header_t;

typedef struct media_stream_parser_state {
  zv_nalu_finder finder;  // header parser of the row's standard
  h2645_buffer rbsp;      // reused for every unit converted
  h2645_param_set_cache last_sps;
  h2645_param_set_cache last_pps;
  h2645_param_set_cache last_vps;  // HEVC
  h2645_buffer sei[MEDIA_STREAM_PARSER_SEI_SLOTS];
  int32_t sei_count;
  uint8_t vps_changed;  // HEVC
  uint8_t sps_changed;
  uint8_t pps_changed;
  union {
    struct avc_ps_context* avc;
    struct hevc_ps_context* hevc;
  } ps;
  union {
    struct h264_slice_header* h264;
    struct hevc_slice_header_t* hevc;
  } slice;
} media_stream_parser_state;

// Initialises the finder with the header parser of the parser's FourCC ('h264' or
// 'hevc'); ZV_EINVAL for any other.
int stream_parser_init_nalu(media_stream_parser* parser, media_stream_parser_state* state);
// Frees the finder's table, the cached parameter-set units, the SEI slots and the RBSP
// buffer (the store and the slice header belong to the row).
void stream_parser_release(media_stream_parser_state* state);

#ifdef __cplusplus
}
#endif

#endif
