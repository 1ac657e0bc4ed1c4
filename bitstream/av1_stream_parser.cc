/*
 * Turns one AV1 temporal unit into stream information. The parse hands the frame's bytes to
 * av1_parse_obus, which fills the state held in parser->priv, and copies size, colour and timing
 * to parser->info only when that walk succeeds and met a sequence header. The descriptor at the
 * end ties the callbacks to the size of that state.
 */
#include "bitstream/av1_stream_parser.h"

#include "base/zv_errors.h"
#include "bitstream/av1_obu.h"

namespace {

int av1_open(media_stream_parser*, void*) { return ZV_OK; }
void av1_close(media_stream_parser*) {}

int32_t chroma_format(const av1_color_config_t& cc) {
  if (cc.subsampling_x && !cc.subsampling_y) return 2;
  if (!cc.subsampling_x && !cc.subsampling_y) return 3;
  return 1;  // 4:2:0, monochrome, and the (0, 1) layout no profile allows
}

}  // namespace

int av1_stream_parse(media_stream_parser* parser, media_stream_frame* frame) {
  auto* st = static_cast<av1_stream_parser_state*>(parser->priv);
  const uint8_t* data = frame->data;
  if (!st || !data) return ZV_OK;
  if (av1_parse_obus(st, &data, static_cast<size_t>(frame->size), 0) != 0 || !st->sequence_header_seen)
    return ZV_OK;
  const av1_sequence_header_t& s = st->seq;
  media_stream_info* info = &parser->info;
  frame->frame_type = MEDIA_FRAME_TYPE_IDR;
  // These are the sequence maximums, so a single frame may be coded smaller.
  info->width = static_cast<int32_t>(s.max_frame_width);
  info->height = static_cast<int32_t>(s.max_frame_height);
  info->chroma_format_idc = chroma_format(s.color_config);
  info->range = s.color_config.color_range == 1 ? 2 : 1;
  info->matrix = s.color_config.matrix_coefficients;
  info->primaries = s.color_config.color_primaries;
  info->transfer = s.color_config.transfer_characteristics;
  info->luma_bit_depth = s.color_config.BitDepth;
  info->chroma_bit_depth = s.color_config.BitDepth;
  if (s.timing_info_present_flag) {
    info->framerate_den = 1;
    // 64-bit, so a product that wraps 32 bits neither divides by zero nor lies.
    uint64_t ticks = uint64_t{s.timing_info.num_units_in_display_tick} * s.timing_info.num_ticks_per_picture;
    // The division drops the fraction: a time_scale of 30000 over 1001 ticks gives 29. Zero ticks
    // leave framerate_num as it was.
    if (ticks != 0) info->framerate_num = static_cast<int32_t>(s.timing_info.time_scale / ticks);
  }
  return ZV_OK;
}

const media_stream_parser_desc av1_stream_parser_desc = {
    .name = "av1 parser",
    .media_kind = 2,
    .fourcc = MEDIA_FOURCC_AV1,
    .priv_size = sizeof(av1_stream_parser_state),
    .open = av1_open,
    .parse = av1_stream_parse,
    .close = av1_close,
};
