/*
 * Sets up and tears down the state that the two NAL-based rows share: a row's open calls the first
 * function, its close the second.
 */
#include "bitstream/media_stream_parser_state.h"

#include "base/zv_errors.h"

int stream_parser_init_nalu(media_stream_parser* parser, media_stream_parser_state* state) {
  if (!parser || !parser->desc || !state) return ZV_EINVAL;
  // The FourCC comes from the descriptor, so create must have attached one; AV1 ends in the
  // default case.
  switch (parser->desc->fourcc) {
    case MEDIA_FOURCC_H264: zv_nalu_finder_init_h264(&state->finder); return ZV_OK;
    case MEDIA_FOURCC_HEVC: zv_nalu_finder_init_hevc(&state->finder); return ZV_OK;
    default: return ZV_EINVAL;
  }
}

void stream_parser_release(media_stream_parser_state* state) {
  if (!state) return;
  zv_nalu_finder_release(&state->finder);
  h2645_param_set_cache_release(&state->last_sps);
  h2645_param_set_cache_release(&state->last_pps);
  h2645_param_set_cache_release(&state->last_vps);
  for (h2645_buffer& slot : state->sei) h2645_buffer_free(&slot);
  state->sei_count = 0;
  h2645_buffer_free(&state->rbsp);
}
