// Video stages of the pipeline: the check of frames given to an encoder, the access-unit
// inspection of coded H.264 and HEVC, annotation of outputs and metadata SEI.
#ifndef MEDIA_CODEC_VIDEO_H
#define MEDIA_CODEC_VIDEO_H

#include "codec/media_codec_context.h"

// 0, or -1009 / -1010 (stored as an unrecoverable error on a mismatch with the context).
int media_codec_video_check_encode_frame(media_codec_context* ctx, zv_media_frame* frame);
void media_codec_check_frame_base_info(media_codec_context* ctx, zv_media_frame* frame);
// A decoded picture takes the stream's colour where it leaves it unset.
void media_codec_check_decoded_frame(media_codec_context* ctx, zv_media_frame* frame);
// An encoder with an SEI codec carries the frame's attachments into the record's params.
void media_codec_video_merge_frame_params(media_codec_context* ctx, zv_media_frame* frame,
                                          media_codec_attach_data* attach);
int media_codec_decode_video_stream(media_codec_context* ctx, zv_media_packet* packet,
                                    media_codec_attach_data* attach);
// The packet to hand to a decoder: the SEI-free copy when the access unit held SEI.
zv_media_packet* media_codec_filter_sei_nalus(media_codec_context* ctx, zv_media_packet* packet);
// The packet to hand to a decoder that takes length-prefixed units: every unit but SEI and
// access unit delimiters behind a 4-byte big-endian length; the input itself when no copy
// can be made.
zv_media_packet* media_codec_convert_havcc(media_codec_context* ctx, zv_media_packet* packet);
// Annotation of one output before delivery. An encoder's packet may be replaced: *data
// then holds a new packet whose reference the caller drops after delivery (*replaced).
int media_codec_video_annotate(media_codec_context* ctx, void** data,
                               media_codec_attach_data* attach, bool* replaced);
bool media_codec_color_info_valid(const media_codec_context* ctx);

struct media_codec_internal;
// Writes the codec's SEI NAL prefix (start code and NAL header) at the buffer's position and
// returns its length; 0, writing nothing, for a read-only buffer, one with less room left
// than the whole prefix (it does not grow) or another FourCC.
int codec_write_sei_prefix(zv_buffer* buf, uint32_t fourcc);
// The SEI codec of a decoder, or of an encoder with SEI enabled.
int media_codec_sei_codec_open(media_codec_context* ctx, media_codec_internal* in);
void media_codec_sei_codec_close(media_codec_internal* in);
// A decoder keeps the access unit's SEI RBSPs under "sei-rbsp" in the record.
void media_codec_video_store_sei(media_codec_context* ctx, media_codec_attach_data* attach);
// *out: a new packet carrying the record's metadata SEI, or null when there is none.
int encode_sei_if_needed(media_codec_context* ctx, zv_media_packet* packet,
                         media_codec_attach_data* attach, zv_media_packet** out);
int decode_sei_if_needed(media_codec_context* ctx, zv_media_frame* frame,
                         media_codec_attach_data* attach);

#endif
