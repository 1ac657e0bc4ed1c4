// The frame reader: decodes the video of any carvo_input into zv_media_frames through the
// codec framework's FFmpeg decoder entries and, unless "align_fps" is 0, puts them on a
// constant-rate grid with a frame-rate processor. Exported to hosts as the four
// carvo_frame_reader_* functions (libcarvo.h); the transcoder input uses it as its
// decoding stage, adding a cover picture and the session's synchronisation bounds.
//
// Ownership: the reader holds its own reference on the input, owns the decoder context
// and the processor. Packets the input marks CARVO_PACKET_FLAG_DISCARD are decoded (later
// pictures refer to them) but their pictures are not handed out. Every frame that read hands out is a record of the caller's own
// (sharing the decoded picture) with its own timestamp: later reads never change it.
//
// Threads: none of its own; one caller at a time, on the caller's thread.
//
// Codes: 0; CARVO_EINVAL (-6) null arguments, or a "frame-rate" below 0 or above 240;
// CARVO_ENOMEM (-5); CARVO_EMISSING (-4) the input's frame rate has a non-positive term;
// CARVO_EKIND (-8) codec not supported; CARVO_EDECODER (-23) no decoder, or it would not
// open; CARVO_EFAIL (-2) a read error of the input, or a cover without a processor;
// CARVO_ECODEC (-25) a packet cannot be sent or decoding fails; CARVO_EEND (-9) the end;
// and the input's own codes unchanged.
#ifndef CARVO_FRAME_READER_H
#define CARVO_FRAME_READER_H

#include <stdint.h>

#include "base/zv_variant.h"
#include "media/zv_media_frame.h"
#include "modules/libcarvo/frame_rate_processor.h"
#include "modules/libcarvo/libcarvo.h"

extern "C" {
#include <libavutil/rational.h>
}

struct media_codec_context;

extern "C" {

// Parameter keys and defaults.
#define CARVO_FRAME_READER_KEY_ALIGN_FPS "align_fps"
#define CARVO_FRAME_READER_KEY_FRAME_RATE "frame-rate"
#define CARVO_FRAME_READER_KEY_PIXEL_FORMAT "pixel-format"
// The grid rate taken from the input is capped here; a caller's rate is taken as given
// up to the bound below.
#define CARVO_FRAME_READER_MAX_INPUT_FPS 60
#define CARVO_FRAME_READER_MAX_FPS 240
// Timestamps of packets the container marks as decoded but never shown (before an edit
// list's start) whose pictures have not come out yet; the oldest is forgotten when full.
#define CARVO_FRAME_READER_HIDDEN_MAX 32

struct carvo_frame_reader {
  carvo_input* input;  // the reader's own reference
  int32_t align_fps;
  int32_t fps;
  int32_t pixel_format;  // kept; decoding does not use it
  struct media_codec_context* decoder;
  uint8_t input_eof;
  uint8_t decoder_eof;
  frame_rate_processor* processor;  // only with align_fps
  uint32_t codec_fourcc;
  int64_t hidden_pts[CARVO_FRAME_READER_HIDDEN_MAX];
  uint32_t hidden_count;
};

// The exported functions are declared in libcarvo.h and defined in frame_reader.cc (the
// multiplexer's export file never reaches the frame reader):
//   carvo_frame_reader_open, carvo_frame_reader_get_info, carvo_frame_reader_read,
//   carvo_frame_reader_close, and the host's frame view carvo_frame_map, carvo_frame_unmap,
//   carvo_frame_release.

// For the transcoder input. The cover takes the input stream's colour description and is
// handed to the processor with a reference of its own; the caller keeps its reference.
// Null frame clears the cover. 0; -2 null reader or no processor ("align_fps" 0); or the
// input's code for its codec parameters.
int frame_reader_set_cover(carvo_frame_reader* reader, zv_media_frame* frame);
// Forwarded to the processor when there is one; otherwise nothing.
void frame_reader_set_sync_pts_min(carvo_frame_reader* reader, int64_t pts, AVRational time_base);
void frame_reader_set_sync_pts_max(carvo_frame_reader* reader, int64_t pts, AVRational time_base);

}  // extern "C"

#endif
