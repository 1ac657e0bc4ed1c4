// AV1 OBU walk over one temporal unit in the low-overhead format: OBU headers, leb128
// sizes, the sequence header (with its colour configuration) and the first fields of
// the frame header. Enough to describe a stream and mark temporal units that carry a
// sequence header; no decoding.
//
// Results are 0 or one of the AV1_RESULT_* codes, which stay inside this parser (the
// stream-parser row that uses it always reports success).
#ifndef AV1_OBU_H
#define AV1_OBU_H

#include <stddef.h>
#include <stdint.h>

#include "bitstream/h2645_util.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AV1_RESULT_INVALID 0x4000100cu            // invalid or truncated data
#define AV1_RESULT_REDUCED_NOT_STILL 0x40001000u  // reduced still-picture header without still_picture
#define AV1_RESULT_NULL 0x80001005u               // null reader or record

#define AV1_MAX_OPERATING_POINTS 32

typedef struct av1_timing_info_t {
  uint32_t num_units_in_display_tick;
  uint32_t time_scale;
  uint8_t equal_picture_interval;
  uint32_t num_ticks_per_picture;  // minus_1 + 1
} av1_timing_info_t;

typedef struct av1_decoder_model_info_t {
  uint8_t buffer_delay_length_minus_1;
  uint32_t num_units_in_decoding_tick;
  uint8_t buffer_removal_time_length_minus_1;
  uint8_t frame_presentation_time_length_minus_1;
} av1_decoder_model_info_t;

typedef struct av1_operating_point_t {
  uint16_t operating_point_idc;
  uint8_t seq_level_idx;
  uint8_t seq_tier;
  uint8_t decoder_model_present_for_this_op;
  uint32_t decoder_buffer_delay;
  uint32_t encoder_buffer_delay;
  uint8_t low_delay_mode_flag;
  uint8_t initial_display_delay_present_for_this_op;
  uint8_t initial_display_delay;  // minus_1 + 1
} av1_operating_point_t;

typedef struct av1_color_config_t {
  uint8_t BitDepth;
  uint8_t mono_chrome;
  uint8_t subsampling_x;
  uint8_t subsampling_y;
  uint8_t color_description_present_flag;
  uint8_t color_primaries;
  uint8_t transfer_characteristics;
  uint8_t matrix_coefficients;
  uint8_t color_range;
  uint8_t chroma_sample_position;
  uint8_t separate_uv_delta_q;
} av1_color_config_t;

typedef struct av1_sequence_header_t {
  uint8_t seq_profile;
  uint8_t still_picture;
  uint8_t reduced_still_picture_header;
  uint8_t timing_info_present_flag;
  av1_timing_info_t timing_info;
  uint8_t decoder_model_info_present_flag;
  av1_decoder_model_info_t decoder_model_info;
  uint8_t initial_display_delay_present_flag;
  uint8_t operating_points_cnt_minus_1;
  av1_operating_point_t operating_points[AV1_MAX_OPERATING_POINTS];
  uint8_t frame_width_bits;   // minus_1 + 1
  uint8_t frame_height_bits;  // minus_1 + 1
  uint32_t max_frame_width;   // minus_1 + 1; 32 bits so 16-bit fields of 0xFFFF do not wrap
  uint32_t max_frame_height;
  uint8_t frame_id_numbers_present_flag;
  uint8_t delta_frame_id_length;       // minus_2 + 2
  uint8_t additional_frame_id_length;  // minus_1 + 1
  uint8_t use_128x128_superblock;
  uint8_t enable_filter_intra;
  uint8_t enable_intra_edge_filter;
  uint8_t enable_interintra_compound;
  uint8_t enable_masked_compound;
  uint8_t enable_warped_motion;
  uint8_t enable_dual_filter;
  uint8_t enable_order_hint;
  uint8_t enable_jnt_comp;
  uint8_t enable_ref_frame_mvs;
  uint8_t seq_choose_screen_content_tools;
  uint8_t seq_force_screen_content_tools;
  uint8_t seq_choose_integer_mv;
  uint8_t seq_force_integer_mv;
  uint8_t order_hint_bits;
  uint8_t enable_superres;
  uint8_t enable_cdef;
  uint8_t enable_restoration;
  av1_color_config_t color_config;
  uint8_t film_grain_params_present;
} av1_sequence_header_t;

typedef struct av1_frame_header_t {
  uint8_t show_existing_frame;
  uint8_t frame_type;  // 0 key, 1 inter, 2 intra-only, 3 switch
  uint8_t show_frame;
  uint8_t showable_frame;
  uint8_t error_resilient_mode;
  uint32_t frame_presentation_time;  // the temporal point info
  uint8_t ref_valid[8];
  uint8_t ref_order_hint[8];
} av1_frame_header_t;

typedef struct av1_obu_header_t {
  uint8_t obu_forbidden_bit;
  uint8_t obu_type;
  uint8_t obu_extension_flag;
  uint8_t obu_has_size_field;
  uint8_t obu_reserved_1bit;
  uint8_t temporal_id;
  uint8_t spatial_id;
  uint8_t extension_header_reserved_3bits;
  uint8_t header_length;  // 1 or 2 bytes
} av1_obu_header_t;

typedef struct av1_stream_parser_state {
  uint32_t sequence_header_seen;  // set when the current call parsed a sequence header
  av1_sequence_header_t seq;
  uint8_t frame_header_seen;  // kept across calls; a temporal delimiter clears it
  av1_frame_header_t frame;
} av1_stream_parser_state;

// Walks the OBUs of one temporal unit; *data moves past what was walked.
uint32_t av1_parse_obus(av1_stream_parser_state* st, const uint8_t** data, size_t size, int annexb);
uint32_t av1_read_obu_header(bit_reader* br, av1_obu_header_t* h);
// At most 8 bytes of 7 bits each; a value above 0xFFFFFFFF or a cut value is invalid.
uint32_t av1_read_leb128(bit_reader* br, size_t available, uint64_t* value, size_t* bytes_read);
uint32_t av1_read_uvlc(bit_reader* br);
uint32_t av1_read_sequence_header(bit_reader* br, av1_sequence_header_t* seq);
uint32_t av1_read_color_config(bit_reader* br, av1_color_config_t* cc, uint8_t seq_profile);
uint32_t av1_read_frame_header(bit_reader* br, av1_stream_parser_state* st, const av1_obu_header_t* h);
uint32_t av1_read_frame_header_planes(bit_reader* br, av1_stream_parser_state* st,
                                      const av1_obu_header_t* h, int num_planes);

#ifdef __cplusplus
}
#endif

#endif
