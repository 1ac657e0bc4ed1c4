// The cover picture of a transcoder input: the first picture of a still image (PNG, JPEG or
// any single-picture file FFmpeg reads), from memory or a plain file, decoded into an
// FFmpeg frame kept in the input until it opens, where it is shown before the first frame.
//
// Ownership: the input owns its cover; a newer picture frees the older one, and a failure
// leaves the older one in place. The bytes given from memory are read during the call only.
//
// Threads: the host's thread, before the session opens the input.
//
// Codes: 0; CARVO_EINVAL (-6) missing input, bytes or path, or a byte count of 0 or below;
// CARVO_EKIND (-8) not a transcoder input; CARVO_ENOMEM (-5); CARVO_EMISSING (-4) no stream
// information or no decoder; CARVO_EFAIL (-2) probe, open, read or decode failure, or no
// picture at all.
#ifndef CARVO_TRANSCODE_COVER_H
#define CARVO_TRANSCODE_COVER_H

#include <stdint.h>

#include "modules/libcarvo/libcarvo_input.h"
#include "modules/libcarvo/transcode.h"

extern "C" {
#include <libavformat/avformat.h>
}

extern "C" {

// carvo_add_cover_image_data and carvo_add_cover_image_file are exported: libcarvo.h.

// Read-only I/O over caller bytes, for a custom AVIOContext.
typedef struct carvo_memio {
  const uint8_t* data;
  int64_t position;
  int32_t size;
} carvo_memio;

// Bytes copied (at most size); AVERROR_EOF at the end; AVERROR(EINVAL) for a size of 0 or
// below.
int carvo_memio_read(void* state, uint8_t* buffer, int size);
// AVSEEK_SIZE: the size; SEEK_SET, SEEK_CUR (AVSEEK_FORCE ignored): 0, or AVERROR(EINVAL)
// for a position outside [0, size] (nothing moves); any other whence AVERROR(EINVAL).
int64_t carvo_memio_seek(void* state, int64_t offset, int whence);

// The first picture of the first video stream into a new frame (*out, caller frees).
int carvo_decode_first_video_frame(AVFormatContext* fmt, AVFrame** out);
// Decodes pkt as a picture of stream (flushing the decoder when the packet alone gives
// none). 0 with *out holding a picture; the codes above otherwise, *out null.
int carvo_decode_packet(const AVStream* stream, const AVPacket* pkt, AVFrame** out);

// Frees the earlier cover and keeps frame.
void transcoder_set_cover(carvo_transcoder_input* t, AVFrame* frame);

}  // extern "C"

#endif
