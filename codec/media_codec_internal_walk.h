// The parts of the codec-side access-unit walk that H.264 and HEVC share: one pass over
// the packet's NAL units with a per-standard handler, the stream description taken from
// an SPS's VUI, the SEI RBSP slots and the dump of bytes that hold no unit.
#ifndef MEDIA_CODEC_INTERNAL_WALK_H
#define MEDIA_CODEC_INTERNAL_WALK_H

#include <cstdint>

#include "codec/media_codec_context_internal.h"

// One unit of the walk. A handler that deals with the unit stores its code in *result
// (the last handled unit decides the walk's result); one that passes it over leaves it.
typedef void (*media_codec_unit_fn)(media_codec_context* ctx, media_codec_internal* in,
                                    const zv_nalu_entry* e, media_codec_attach_data* attach,
                                    int* result);

// Clears what the access unit tells (changed flags, frame type, SEI slots), then runs the
// handler on every unit of the packet. Returns the number of units found.
int media_codec_walk_units(media_codec_context* ctx, zv_media_packet* packet,
                           media_codec_attach_data* attach, media_codec_unit_fn handle,
                           int* result);

// A packet without any unit: event -5 and the first bytes in the log.
void media_codec_walk_no_units(media_codec_context* ctx, zv_media_packet* packet);

// What an SPS says of the picture and its colour, before defaults are applied.
struct media_codec_sps_view {
  uint32_t vui_present, signal_present, full_range, description_present;
  int32_t matrix, primaries, transfer;
  uint32_t width, height;  // after cropping
  uint32_t chroma_format_idc, luma_depth, chroma_depth;
};

// The stream description of the pipeline takes the SPS's values (range 1 and colour 2
// unless signalled), with the "flags" line comparing them with the context's.
void media_codec_describe_stream(media_codec_context* ctx, media_codec_internal* in,
                                 const media_codec_sps_view& sps);

// Adds the unit to the record's sei-size and keeps its RBSP in the next free slot (units
// past the last slot are only counted, with the overflow line). -3 when the RBSP cannot
// be made.
int media_codec_walk_sei(media_codec_context* ctx, media_codec_internal* in, const zv_nalu_entry* e,
                         int header_len, media_codec_attach_data* attach);

#endif
