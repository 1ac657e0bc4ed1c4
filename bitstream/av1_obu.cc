/*
 * Walks a buffer of AV1 OBUs and fills a parser state with the current sequence header and the
 * leading fields of the frame header. av1_parse_obus drives the rest: it reads each OBU's header
 * and size, gives the payload a bit reader of its own, and hands it to the sequence or frame
 * header reader. Frame headers are read with field widths taken from the stored sequence header,
 * so that one has to come first. The state outlives a call, which lets a later buffer use an
 * earlier sequence header. Errors come back as AV1_RESULT codes, with 0 for success.
 */
#include "bitstream/av1_obu.h"

#include <cstring>

namespace {

uint32_t f(bit_reader* br, int n) { return bit_read_bits(br, n); }

enum {
  kObuSequenceHeader = 1,
  kObuTemporalDelimiter = 2,
  kObuFrameHeader = 3,
  kObuTileGroup = 4,
  kObuMetadata = 5,
  kObuFrame = 6,
  kObuRedundantFrameHeader = 7,
  kObuPadding = 15,
};

// Just the two frame types that the header logic treats specially.
enum { kKeyFrame = 0, kSwitchFrame = 3 };

uint32_t read_timing_info(bit_reader* br, av1_timing_info_t* t) {
  t->num_units_in_display_tick = f(br, 32);
  t->time_scale = f(br, 32);
  if (t->num_units_in_display_tick == 0 || t->time_scale == 0) return 0;
  t->equal_picture_interval = static_cast<uint8_t>(f(br, 1));
  if (t->equal_picture_interval) {
    // The stream codes the count less one, so a coded 0 means one tick per picture.
    uint64_t ticks = uint64_t{av1_read_uvlc(br)} + 1;
    t->num_ticks_per_picture = static_cast<uint32_t>(ticks);  // 2^32 wraps to 0: no rate
  }
  return 0;
}

// The length fields are stored as coded, less one: 5 bits stand for widths of 1 to 32. Later
// readers add the 1 before using them.
void read_decoder_model_info(bit_reader* br, av1_decoder_model_info_t* d) {
  d->buffer_delay_length_minus_1 = static_cast<uint8_t>(f(br, 5));
  d->num_units_in_decoding_tick = f(br, 32);
  d->buffer_removal_time_length_minus_1 = static_cast<uint8_t>(f(br, 5));
  d->frame_presentation_time_length_minus_1 = static_cast<uint8_t>(f(br, 5));
}

}  // namespace

// Variable-length number: n zero bits, a 1 bit, then n more bits added to 2^n - 1. The bits 00101
// give n = 2 and (4 - 1) + 1 = 4. The loop itself consumes the 1 bit.
uint32_t av1_read_uvlc(bit_reader* br) {
  int zeros = 0;
  while (zeros < 32 && !bit_reader_at_end(br) && bit_read_bit(br) == 0) ++zeros;
  // With 31 zeros the largest result is 2^32 - 2, so this value cannot be confused with an
  // ordinary one.
  if (zeros >= 32) return 0xFFFFFFFFu;
  return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + f(br, zeros));
}

// Reads a little-endian base-128 number, seven bits per byte, with the top bit set while more
// bytes follow. 0x96 0x01 gives 22 + (1 << 7) = 150 and a length of 2. The outputs are written
// only on success, but the reader has moved on either way; bytes_read may be null.
uint32_t av1_read_leb128(bit_reader* br, size_t available, uint64_t* value, size_t* bytes_read) {
  if (!br || !value) return AV1_RESULT_NULL;
  uint64_t v = 0;
  size_t i = 0;
  for (;; ++i) {
    // Tested before each read, so no byte beyond available is taken. Eight bytes carry at most 56
    // bits, which fits v.
    if (i >= 8 || i >= available) return AV1_RESULT_INVALID;
    uint32_t byte = f(br, 8);
    v |= uint64_t{byte & 0x7F} << (7 * i);
    if (!(byte & 0x80)) break;
  }
  // Eight bytes can hold more than 32 bits; such values are refused, not cut.
  if (v > 0xFFFFFFFFull) return AV1_RESULT_INVALID;
  *value = v;
  if (bytes_read) *bytes_read = i + 1;
  return 0;
}

// Reads the one- or two-byte OBU header. A byte of 0x0A means type 1, no extension and a size
// field to follow. Without an extension, temporal_id and spatial_id stay 0 from the memset.
uint32_t av1_read_obu_header(bit_reader* br, av1_obu_header_t* h) {
  if (!br || !h) return AV1_RESULT_NULL;
  std::memset(h, 0, sizeof(*h));
  bool had_data = !bit_reader_at_end(br);
  h->obu_forbidden_bit = static_cast<uint8_t>(f(br, 1));
  if (had_data && h->obu_forbidden_bit) return AV1_RESULT_INVALID;
  h->obu_type = static_cast<uint8_t>(f(br, 4));
  h->obu_extension_flag = static_cast<uint8_t>(f(br, 1));
  h->obu_has_size_field = static_cast<uint8_t>(f(br, 1));
  h->obu_reserved_1bit = static_cast<uint8_t>(f(br, 1));
  h->header_length = 1;
  // Types 0 and 8 to 14 are errors here, and av1_parse_obus passes them on instead of skipping the
  // OBU.
  if (!((h->obu_type >= 1 && h->obu_type <= 7) || h->obu_type == 15)) return AV1_RESULT_INVALID;
  if (h->obu_reserved_1bit) return AV1_RESULT_INVALID;
  if (h->obu_extension_flag) {
    h->temporal_id = static_cast<uint8_t>(f(br, 3));
    h->spatial_id = static_cast<uint8_t>(f(br, 2));
    h->extension_header_reserved_3bits = static_cast<uint8_t>(f(br, 3));
    h->header_length = 2;
    if (h->extension_header_reserved_3bits) return AV1_RESULT_INVALID;
  }
  return 0;
}

// Reads bit depth, color description and chroma layout. Which bits are present depends on
// seq_profile and on fields already read, so the order of the branches is the order of the
// bitstream.
uint32_t av1_read_color_config(bit_reader* br, av1_color_config_t* cc, uint8_t seq_profile) {
  if (!br || !cc) return AV1_RESULT_NULL;
  uint32_t high_bitdepth = f(br, 1);
  // Profile 2 alone has a second depth bit, present only when the first is set: 1 then 1 is 12
  // bits, 1 then 0 is 10.
  if (seq_profile == 2 && high_bitdepth)
    cc->BitDepth = f(br, 1) ? 12 : 10;
  else
    cc->BitDepth = high_bitdepth ? 10 : 8;
  // Profile 1 carries no mono_chrome bit; reading one would shift all that follows.
  cc->mono_chrome = seq_profile == 1 ? 0 : static_cast<uint8_t>(f(br, 1));
  cc->color_description_present_flag = static_cast<uint8_t>(f(br, 1));
  if (cc->color_description_present_flag) {
    cc->color_primaries = static_cast<uint8_t>(f(br, 8));
    cc->transfer_characteristics = static_cast<uint8_t>(f(br, 8));
    cc->matrix_coefficients = static_cast<uint8_t>(f(br, 8));
  } else {
    // 2 is the code for unspecified in all three fields.
    cc->color_primaries = 2;
    cc->transfer_characteristics = 2;
    cc->matrix_coefficients = 2;
  }
  // With no chroma planes there is no sample position or separate chroma delta to read, so the
  // remaining values are fixed.
  if (cc->mono_chrome) {
    cc->color_range = static_cast<uint8_t>(f(br, 1));
    cc->subsampling_x = cc->subsampling_y = 1;
    cc->chroma_sample_position = 0;
    cc->separate_uv_delta_q = 0;
    return 0;
  }
  // BT.709 primaries, the sRGB transfer and the identity matrix together mean RGB: full range and
  // no subsampling are implied, not coded.
  if (cc->color_primaries == 1 && cc->transfer_characteristics == 13 && cc->matrix_coefficients == 0) {
    cc->color_range = 1;
    cc->subsampling_x = cc->subsampling_y = 0;
    if (seq_profile == 0 || (seq_profile == 2 && cc->BitDepth < 12)) return 0;
  } else {
    cc->color_range = static_cast<uint8_t>(f(br, 1));
    // Profile 0 is 4:2:0 and profile 1 is 4:4:4. Profile 2 codes its layout at 12 bits and is
    // 4:2:2 at lower depths.
    if (seq_profile == 0) {
      cc->subsampling_x = cc->subsampling_y = 1;
    } else if (seq_profile == 1) {
      cc->subsampling_x = cc->subsampling_y = 0;
    } else if (cc->BitDepth == 12) {
      cc->subsampling_x = static_cast<uint8_t>(f(br, 1));
      // The second bit exists only after a 1: 0 is 4:4:4, 10 is 4:2:2 and 11 is 4:2:0.
      cc->subsampling_y = cc->subsampling_x ? static_cast<uint8_t>(f(br, 1)) : 0;
    } else {
      cc->subsampling_x = 1;
      cc->subsampling_y = 0;
    }
    // A chroma position is coded only when both directions are subsampled.
    if (cc->subsampling_x && cc->subsampling_y) cc->chroma_sample_position = static_cast<uint8_t>(f(br, 2));
    if (cc->matrix_coefficients == 0 && (cc->subsampling_x || cc->subsampling_y)) return 0;
  }
  cc->separate_uv_delta_q = static_cast<uint8_t>(f(br, 1));
  return 0;
}

// Reads a whole sequence header in bitstream order. Fields that the stream leaves out keep the 0
// of the memset, and later tests depend on that. On an error the structure is left partly filled.
uint32_t av1_read_sequence_header(bit_reader* br, av1_sequence_header_t* s) {
  if (!br || !s) return AV1_RESULT_NULL;
  // Every field, the timing ones included, belongs to this header alone.
  std::memset(s, 0, sizeof(*s));
  s->seq_profile = static_cast<uint8_t>(f(br, 3));
  if (s->seq_profile > 2) return AV1_RESULT_INVALID;
  s->still_picture = static_cast<uint8_t>(f(br, 1));
  s->reduced_still_picture_header = static_cast<uint8_t>(f(br, 1));
  if (s->reduced_still_picture_header && !s->still_picture) return AV1_RESULT_REDUCED_NOT_STILL;
  if (s->reduced_still_picture_header) {
    // The reduced form has a single operating point, described by its level alone.
    s->operating_points[0].seq_level_idx = static_cast<uint8_t>(f(br, 5));
    if (s->operating_points[0].seq_level_idx >= 24 && s->operating_points[0].seq_level_idx <= 30)
      return AV1_RESULT_INVALID;
  } else {
    s->timing_info_present_flag = static_cast<uint8_t>(f(br, 1));
    if (s->timing_info_present_flag) {
      read_timing_info(br, &s->timing_info);
      s->decoder_model_info_present_flag = static_cast<uint8_t>(f(br, 1));
      if (s->decoder_model_info_present_flag) read_decoder_model_info(br, &s->decoder_model_info);
    }
    s->initial_display_delay_present_flag = static_cast<uint8_t>(f(br, 1));
    s->operating_points_cnt_minus_1 = static_cast<uint8_t>(f(br, 5));
    // The 5-bit count gives 1 to 32 operating points, so the array needs room for 32.
    for (int i = 0; i <= s->operating_points_cnt_minus_1; ++i) {
      av1_operating_point_t* op = &s->operating_points[i];
      op->operating_point_idc = static_cast<uint16_t>(f(br, 12));
      op->seq_level_idx = static_cast<uint8_t>(f(br, 5));
      // Levels 24 to 30 are reserved, while 31 is accepted.
      if (op->seq_level_idx >= 24 && op->seq_level_idx <= 30) return AV1_RESULT_INVALID;
      // Levels up to 7 have no tier bit; their tier stays 0.
      if (op->seq_level_idx > 7) op->seq_tier = static_cast<uint8_t>(f(br, 1));
      if (s->decoder_model_info_present_flag) {
        op->decoder_model_present_for_this_op = static_cast<uint8_t>(f(br, 1));
        if (op->decoder_model_present_for_this_op) {
          // The delay widths come from the decoder model read above: a stored 9 means 10 bits for
          // each delay.
          int n = s->decoder_model_info.buffer_delay_length_minus_1 + 1;
          op->decoder_buffer_delay = f(br, n);
          op->encoder_buffer_delay = f(br, n);
          op->low_delay_mode_flag = static_cast<uint8_t>(f(br, 1));
        }
      }
      // The delay is stored with the 1 added, so it runs from 1 to 16 and 0 means that none was
      // given.
      if (s->initial_display_delay_present_flag) {
        op->initial_display_delay_present_for_this_op = static_cast<uint8_t>(f(br, 1));
        if (op->initial_display_delay_present_for_this_op)
          op->initial_display_delay = static_cast<uint8_t>(f(br, 4) + 1);
      }
    }
  }
  // The size is coded in two steps, a width in bits and then the value less one. A coded 10 gives
  // 11 bits, and 1919 in those bits gives 1920.
  s->frame_width_bits = static_cast<uint8_t>(f(br, 4) + 1);
  s->frame_height_bits = static_cast<uint8_t>(f(br, 4) + 1);
  s->max_frame_width = f(br, s->frame_width_bits) + 1;
  s->max_frame_height = f(br, s->frame_height_bits) + 1;
  // A reduced header has no such flag, so it stays 0 and the lengths below are skipped.
  if (!s->reduced_still_picture_header) s->frame_id_numbers_present_flag = static_cast<uint8_t>(f(br, 1));
  if (s->frame_id_numbers_present_flag) {
    s->delta_frame_id_length = static_cast<uint8_t>(f(br, 4) + 2);
    s->additional_frame_id_length = static_cast<uint8_t>(f(br, 3) + 1);
  }
  s->use_128x128_superblock = static_cast<uint8_t>(f(br, 1));
  s->enable_filter_intra = static_cast<uint8_t>(f(br, 1));
  s->enable_intra_edge_filter = static_cast<uint8_t>(f(br, 1));
  if (s->reduced_still_picture_header) {
    // 2 means that the choice is left to each frame header, the same value the choose flags select
    // below.
    s->seq_force_screen_content_tools = 2;
    s->seq_force_integer_mv = 2;
  } else {
    s->enable_interintra_compound = static_cast<uint8_t>(f(br, 1));
    s->enable_masked_compound = static_cast<uint8_t>(f(br, 1));
    s->enable_warped_motion = static_cast<uint8_t>(f(br, 1));
    s->enable_dual_filter = static_cast<uint8_t>(f(br, 1));
    s->enable_order_hint = static_cast<uint8_t>(f(br, 1));
    if (s->enable_order_hint) {
      s->enable_jnt_comp = static_cast<uint8_t>(f(br, 1));
      s->enable_ref_frame_mvs = static_cast<uint8_t>(f(br, 1));
    }
    s->seq_choose_screen_content_tools = static_cast<uint8_t>(f(br, 1));
    s->seq_force_screen_content_tools = s->seq_choose_screen_content_tools ? 2 : static_cast<uint8_t>(f(br, 1));
    // Integer motion vectors are coded only if screen content tools can be on; otherwise the value
    // is 2 without reading a bit.
    if (s->seq_force_screen_content_tools > 0) {
      s->seq_choose_integer_mv = static_cast<uint8_t>(f(br, 1));
      s->seq_force_integer_mv = s->seq_choose_integer_mv ? 2 : static_cast<uint8_t>(f(br, 1));
    } else {
      s->seq_force_integer_mv = 2;
    }
    // The width comes after the screen content fields, though its enable flag was read before
    // them. It is 1 to 8 bits, or 0 when order hints are off.
    if (s->enable_order_hint) s->order_hint_bits = static_cast<uint8_t>(f(br, 3) + 1);
  }
  s->enable_superres = static_cast<uint8_t>(f(br, 1));
  s->enable_cdef = static_cast<uint8_t>(f(br, 1));
  s->enable_restoration = static_cast<uint8_t>(f(br, 1));
  uint32_t r = av1_read_color_config(br, &s->color_config, s->seq_profile);
  if (r) return r;
  s->film_grain_params_present = static_cast<uint8_t>(f(br, 1));
  // Trailing bits: the rest of the current byte (a whole byte when aligned) is 1 0...0.
  int n = br->bits_left;
  uint32_t tail = f(br, n);
  // With 3 bits left the tail must be 100, which is 1 << 2 = 4. As the last step, this also
  // catches many headers whose earlier fields were read out of step.
  if (tail != (1u << (n - 1))) return AV1_RESULT_INVALID;
  return 0;
}

// The plane count has no effect; the call goes straight to av1_read_frame_header.
uint32_t av1_read_frame_header_planes(bit_reader* br, av1_stream_parser_state* st,
                                      const av1_obu_header_t* h, int num_planes) {
  (void)num_planes;
  return av1_read_frame_header(br, st, h);
}

// Reads the frame header up to error_resilient_mode and leaves the rest unread. The widths and
// conditions come from st->seq, so the sequence header in force must already be stored there.
uint32_t av1_read_frame_header(bit_reader* br, av1_stream_parser_state* st, const av1_obu_header_t* h) {
  if (!br || !st || !h) return AV1_RESULT_NULL;
  const av1_sequence_header_t* s = &st->seq;
  av1_frame_header_t* fh = &st->frame;
  // A reduced still picture spends no bits on these fields: it is a shown key frame by definition.
  if (s->reduced_still_picture_header) {
    fh->show_existing_frame = 0;
    fh->frame_type = kKeyFrame;
    fh->show_frame = 1;
    fh->showable_frame = 0;
    fh->error_resilient_mode = 1;
  } else {
    // Presentation times are coded only with a decoder model and without a fixed picture interval.
    bool temporal_info = s->decoder_model_info_present_flag && !s->timing_info.equal_picture_interval;
    int time_bits = s->decoder_model_info.frame_presentation_time_length_minus_1 + 1;
    fh->show_existing_frame = static_cast<uint8_t>(f(br, 1));
    // A repeat of a stored frame ends the header early, so frame_type and the fields after it keep
    // their values from the previous header.
    if (fh->show_existing_frame) {
      f(br, 3);  // frame_to_show_map_idx
      if (temporal_info) fh->frame_presentation_time = f(br, time_bits);
      if (s->frame_id_numbers_present_flag)
        f(br, s->additional_frame_id_length + s->delta_frame_id_length + 1);  // display_frame_id
      return 0;
    }
    fh->frame_type = static_cast<uint8_t>(f(br, 2));
    fh->show_frame = static_cast<uint8_t>(f(br, 1));
    if (fh->show_frame && temporal_info) fh->frame_presentation_time = f(br, time_bits);
    // A shown frame has no showable bit: the value is derived, and is 0 for a key frame. Only a
    // hidden frame codes it.
    fh->showable_frame = fh->show_frame ? fh->frame_type != kKeyFrame : static_cast<uint8_t>(f(br, 1));
    // Switch frames and shown key frames are error resilient by rule, with no bit in the stream.
    if (fh->frame_type == kSwitchFrame || (fh->frame_type == kKeyFrame && fh->show_frame))
      fh->error_resilient_mode = 1;
    else
      fh->error_resilient_mode = static_cast<uint8_t>(f(br, 1));
  }
  // A shown key frame starts afresh, so no earlier reference or order hint may stay valid.
  if (fh->frame_type == kKeyFrame && fh->show_frame) {
    std::memset(fh->ref_valid, 0, sizeof(fh->ref_valid));
    std::memset(fh->ref_order_hint, 0, sizeof(fh->ref_order_hint));
  }
  return 0;
}

// Parses OBUs until a frame's data has been passed or the buffer ends. *data moves only on
// success, to the byte after the last OBU taken, so the caller can go on from there. On an error
// *data stays put, though st may have changed. A size of 0 succeeds and moves nothing.
uint32_t av1_parse_obus(av1_stream_parser_state* st, const uint8_t** data, size_t size, int annexb) {
  if (!st || !data || !*data) return AV1_RESULT_NULL;
  const uint8_t* p = *data;
  const uint8_t* end = p + size;
  // This flag speaks for one call only, whereas frame_header_seen carries over from call to call
  // until a temporal delimiter.
  st->sequence_header_seen = 0;
  bool done = false;
  while (p < end && !done) {
    bit_reader br;
    if (annexb) {
      bit_reader_init(&br, p, static_cast<size_t>(end - p));
      uint64_t obu_length = 0;
      size_t n = 0;
      uint32_t r = av1_read_leb128(&br, static_cast<size_t>(end - p), &obu_length, &n);
      if (r) return r;
      p += n;
    }
    // The reader starts again at the OBU's first byte, so the header never shares a position with
    // the length prefix read before it.
    bit_reader_init(&br, p, static_cast<size_t>(end - p));
    av1_obu_header_t h;
    uint32_t r = av1_read_obu_header(&br, &h);
    if (r) return r;
    // Without this check the unsigned subtraction below could wrap to a huge size.
    if (static_cast<size_t>(end - p) < h.header_length) return AV1_RESULT_INVALID;
    size_t left = static_cast<size_t>(end - p) - h.header_length;
    // An OBU without a size field runs to the end of the buffer.
    uint64_t obu_size = left;
    size_t size_len = 0;
    if (h.obu_has_size_field) {
      r = av1_read_leb128(&br, left, &obu_size, &size_len);
      if (r) return r;
    }
    // For 0x0A 0x0B and 11 payload bytes, p moves by 1 + 1 and obu_size is 11.
    p += h.header_length + size_len;
    if (static_cast<uint64_t>(end - p) < obu_size) return AV1_RESULT_INVALID;
    // A reader limited to this OBU keeps the payload parsers out of the next one. p later advances
    // by obu_size however many bits they used.
    bit_reader payload;
    bit_reader_init(&payload, p, static_cast<size_t>(obu_size));
    switch (h.obu_type) {
      case kObuSequenceHeader:
        r = av1_read_sequence_header(&payload, &st->seq);
        if (r) return r;
        st->sequence_header_seen = 1;
        break;
      case kObuTemporalDelimiter:
        st->frame_header_seen = 0;
        break;
      case kObuFrameHeader:
      case kObuRedundantFrameHeader:
      case kObuFrame:
        // Only the first header after a temporal delimiter is parsed; repeats, such as redundant
        // copies, are passed over.
        if (!st->frame_header_seen) {
          st->frame_header_seen = 1;
          r = av1_read_frame_header(&payload, st, &h);
          if (r) return r;
        }
        // A frame OBU holds its header and tile data together, so the frame's data has been
        // reached. A lone header lets the loop go on to the tile group.
        if (h.obu_type == kObuFrame) done = true;
        break;
      case kObuTileGroup:
        // Tile data means nothing without a frame header, which may have come in an earlier call.
        if (!st->frame_header_seen) return AV1_RESULT_INVALID;
        done = true;
        break;
      default:  // metadata, padding
        break;
    }
    p += obu_size;
  }
  *data = p;
  return 0;
}
