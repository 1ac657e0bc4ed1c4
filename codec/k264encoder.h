// The "k264encoder" codec entry: encodes I420 or I400 frames to H.264 through libk264.
//
// Register it with media_codec_register(&k264encoder_entry) and drive it through the
// ordinary send/receive pipeline. Each packet's attach record carries the encoder's QP,
// rate-control QP, frame type (1 IDR, 3 otherwise), pts, dts, temporal id and, in
// spare64, the frame duration in the context's time base (0 when it has no divisor).
//
// Threads: every call of one context comes from the thread that drives it; the function
// table is process-wide and loaded once.
#ifndef CARVO_CODEC_K264ENCODER_H
#define CARVO_CODEC_K264ENCODER_H

#include "codec/k264loader.h"
#include "codec/media_codec.h"
#include "codec/media_codec_option.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const media_codec_entry k264encoder_entry;

// Private state of one context, in the entry's documented order.
typedef struct k264encoder_private {
  k264_encoder* handle;
  k264_param* param;
  k264_picture_out* out;
  k264_picture_in in;
  uint32_t input_kind;  // 1 I420, 2 I400
  int32_t width, height;
  int32_t crop_left, crop_top, crop_right, crop_bottom;
  int32_t rc_mode;
  uint8_t cbr;
  // Private options.
  int32_t vbv;
  int32_t profile;
  int32_t iframe_qp_min;
  int32_t iframe_qp_max;
  int32_t aq;
  float aq_strength;
  float ip_factor;
  float pb_factor;
  float rate_tolerance;
  int32_t preset;
  int32_t repeat_headers;
  char* raw_params;
  char* tune;
  int32_t row_delay;
  int32_t lookahead_threads;
  int32_t keyint_min;
  int32_t keyint_max;
  int32_t mbtree;
  int32_t log_level;
  int32_t memory_preference;
} k264encoder_private;

// The process-wide function table, or null before the first class_init or open.
const k264_api* k264encoder_api(void);

#ifdef __cplusplus
}
#endif

#endif
