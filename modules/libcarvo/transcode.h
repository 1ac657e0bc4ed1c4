// The transcoder input: a carvo_input (kind 2) that holds a reference on a source input,
// decodes its video through a frame reader, brings every frame to one output size and
// re-encodes it to H.264, so that a multiplexing session can take it like any input.
//
// This header holds the record and the parameter handling: the caller's dictionary with
// "transcode.json" from the executable's directory merged over it, the preset table that
// fills the encoder's dictionary, and the checks made on the parameters at open.
//
// Ownership: the record owns its preset copy, params and encoder_params references, the
// cover frame, the frame reader, the encoder context, the output codec parameters and the
// video process; it holds one reference on the source.
//
// The multiplexer never includes this header; this side may include the multiplexer's.
#ifndef CARVO_TRANSCODE_H
#define CARVO_TRANSCODE_H

#include <stdint.h>

#include "base/zv_hex.h"
#include "base/zv_variant.h"
#include "media/zv_media_frame.h"
#include "modules/libcarvo/libcarvo_input.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/rational.h>
}

struct AVCodecParameters;
struct media_codec_context;
struct video_process;
struct carvo_frame_reader;

extern "C" {

#define CARVO_TRANSCODER_CODEC_NAME_SIZE 128
#define CARVO_TRANSCODER_DEFAULT_CODEC "vera264"
#define CARVO_TRANSCODER_CONFIG_FILE "transcode.json"
// Encoder providers: "libx264" asks for 1, every other name for 22 (the only one built).
#define CARVO_TRANSCODER_PROVIDER_LIBX264 1
#define CARVO_TRANSCODER_PROVIDER_K264 22
// Highest "frame-rate" a caller may ask for.
#define CARVO_TRANSCODER_MAX_FPS 240

typedef struct carvo_transcoder_input {
  carvo_input head;
  carvo_input* source;
  char* preset;
  uint8_t use_subprocess;
  int32_t threads;
  int32_t min_gop;
  int32_t max_gop;
  int32_t memory_preference;
  AVFrame* cover;
  struct carvo_frame_reader* frame_reader;
  struct media_codec_context* encoder;
  int32_t content_type;
  zv_variant* encoder_params;
  struct AVCodecParameters* codecpar;
  char codec_name[CARVO_TRANSCODER_CODEC_NAME_SIZE];
  uint8_t input_eof;
  AVRational frame_rate;
  uint32_t packets_since_key;
  uint32_t packets_at_last_key;
  uint32_t key_packets;
  uint32_t source_fourcc;
  uint32_t standard_fourcc;
  zv_size min_size;
  zv_size max_size;
  int32_t min_fps;
  int32_t max_fps;
  zv_variant* params;
  int32_t crop_left;
  int32_t crop_top;
  int32_t crop_right;
  int32_t crop_bottom;
  uint32_t output_width;
  uint32_t output_height;
  struct video_process* process;
} carvo_transcoder_input;

// Installs the base-log hook, merges "transcode.json" over a copy of params (its
// "encoder_params" ignored) and reads the keys into t. 0, or -5 (CARVO_ENOMEM) when the
// dictionary or the preset cannot be copied. params may be null.
int transcoder_parse_params(carvo_transcoder_input* t, const zv_variant* params);

// The base-log hook: every base-log line goes to the default logger.
void transcoder_codec_log_callback(uint32_t level, const char* file, const void* unused,
                                   uint32_t line, const char* text, int length);

// A preset function writes its keys into the encoder dictionary, which already holds
// "frame_rate", "width" and "height".
typedef void (*carvo_preset_fn)(zv_variant* dict, const carvo_transcoder_input* t);
void carvo_preset_default_k264(zv_variant* dict, const carvo_transcoder_input* t);
void carvo_preset_veryfast(zv_variant* dict, const carvo_transcoder_input* t);
void carvo_preset_superfast(zv_variant* dict, const carvo_transcoder_input* t);
void carvo_preset_quality(zv_variant* dict, const carvo_transcoder_input* t);
void carvo_preset_best(zv_variant* dict, const carvo_transcoder_input* t);
// The table's row for the preset and codec name, else the codec name's default.
carvo_preset_fn transcoder_find_preset(const char* preset, const char* codec_name);
// 1 for "libx264", else 22.
int transcoder_encoder_provider(const carvo_transcoder_input* t);

// Crops against the output size: each side and their sum below the size. 0, or -6 with
// "crop_left or crop_right is invalid" / "crop_top or crop_bottom is invalid".
int transcoder_check_crops(const carvo_transcoder_input* t, uint32_t width, uint32_t height);

// The source's rate, made whole from the scan bounds and capped at 60. -4 (CARVO_EMISSING,
// "no frame rate") for a rate whose num or den is not positive, before any division.
int transcoder_output_frame_rate(const carvo_transcoder_input* t, AVRational source,
                                 AVRational* out);

// Reads the whole (complete) source once through a stream parser for its FourCC and
// keeps the smallest and largest picture side by side (a bounding box, so that a source
// turning between landscape and portrait fits) and the smallest and largest whole frame
// rate, then rewinds it. With nothing parsed the bounds stay at their starting values
// (minimum 2147483647 each, maximum 0). 0; -8 no parser for the FourCC; -2 the parser
// cannot open; the rewind's code.
int transcoder_scan_input(carvo_transcoder_input* t);
int32_t transcoder_size_width(zv_size s);
int32_t transcoder_size_height(zv_size s);

// Colour description of the source, for the encoder dictionary.
typedef struct transcoder_source_color {
  int32_t range;  // FFmpeg's AVColorRange
  int32_t matrix;
  int32_t primaries;
  int32_t transfer;
} transcoder_source_color;

// The encoder dictionary: size, crops, threads, time base, frame rate, I420, colour, then
// the preset's keys, then encoder_params over them. Null when out of memory.
zv_variant* transcoder_encoder_dict(const carvo_transcoder_input* t, AVRational time_base,
                                    const transcoder_source_color* color);

// ---- opening, reading and release ----

// Opens the source, measures it, picks the output size (the bounding box of every picture
// the scan saw, else the stream's size) and frame rate, opens the frame reader, hands over
// the cover and opens the encoder. The first failure is returned; destroy releases.
int transcoder_open(carvo_transcoder_input* t);
// Finds, configures and opens the H.264 encoder, then builds the output codec parameters.
// AVERROR_ENCODER_NOT_FOUND without an entry for the provider; -12 no context; the
// source's and the codec framework's codes.
int transcoder_open_encoder(carvo_transcoder_input* t, carvo_input* source);
// The encoder's output as FFmpeg codec parameters; the extradata is a zero-padded copy
// from the base allocator. 0 or -5.
int transcoder_make_codec_parameters(carvo_transcoder_input* t, struct media_codec_context* enc);
// Replaces a "preset" name in the encoder dictionary with the encoder's number for it
// (an unknown name is removed, so the encoder's default holds). 0.
int transcoder_map_preset_name(zv_variant* dict);
// The caller's "frame-rate": 0 when not given, 1 with *fps set, -6 when outside 1..240.
int transcoder_caller_frame_rate(const carvo_transcoder_input* t, int32_t* fps);
// Writes the transcoder's four crops into a frame about to reach the encoder.
void transcoder_apply_crops(const carvo_transcoder_input* t, zv_media_frame* frame);
// The codec host set-up; this build has none, so the encoder always runs in process.
void setup_subprocess_env(carvo_transcoder_input* t);
void transcoder_release(carvo_transcoder_input* t);

// 0 with a packet (its reference passes to out); -9 at the end; -24 a frame larger than
// the output; -25 a frame the encoder refuses or cannot take in its format; -2 an
// encoding or scaling failure; the frame reader's codes. pts_out, when given, receives the
// timestamp of the last frame sent to the encoder.
int transcoder_read_packet(carvo_transcoder_input* t, int media_type, carvo_packet* out,
                           int64_t* pts_out);
// Removes the first SEI NAL unit of an Annex B access unit when it comes before the first
// slice; *size shrinks by the unit's size.
void transcoder_remove_sei(carvo_transcoder_input* t, uint8_t* data, uint32_t* size);
// Logs the key-frame statistics, then cancels the source.
void transcoder_cancel(carvo_transcoder_input* t);

}  // extern "C"

#endif
