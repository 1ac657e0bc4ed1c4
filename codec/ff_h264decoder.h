// Video decoding through FFmpeg's libavcodec: the entries "ffh264decoder" (H.264) and
// "png-decoder" (PNG), one implementation that differs only in standard and provider.
//
// Pictures come out as zv_media_frames (memory type 12) that wrap the decoder's own
// picture buffers without a copy. Each live frame holds a reference on the shared handle
// of the FFmpeg decoding context, so frames kept after the codec context is stopped,
// closed or freed still map; the last release closes the decoding context.
//
// Threads: the codec slots run on the thread that drives the context. Frames may be
// released on any thread: a release only pushes the FFmpeg frame onto the handle's
// free list under its "ow-codec-ref" lock; the frames are freed at the next send or when
// the handle goes.
//
// Process-wide: with "log_enabled" (default 1) start installs FFmpeg's log callback and
// sets FFmpeg's log level to errors.
//
// Codes (recorded on the context): -106 no FFmpeg decoder for the standard; -113 out of
// memory; -120 the decoder would not open; -1015 the timestamp queue refused the input;
// -1012 the decoder refused the packet; -1 a receive failed; -1010 a picture in a pixel
// format the library has no base format for. -1005 (no picture yet) is not recorded.
#ifndef FF_H264DECODER_H
#define FF_H264DECODER_H

#include "codec/media_codec.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const media_codec_entry ff_h264decoder_entry;  // "ffh264decoder", 'h264', provider 2
extern const media_codec_entry ff_png_decoder_entry;  // "png-decoder", 'png ', provider 25

#ifdef __cplusplus
}
#endif

#endif
