// The typed parameters of a codec context that the common, video and audio option rows
// write. A context embeds one media_codec_params and passes its address as the rows'
// owner; the audio words overlay the first video words, and the words past them
// (profile, timebase, stream_decode_enabled) serve both kinds.
#ifndef MEDIA_CODEC_PARAMS_H
#define MEDIA_CODEC_PARAMS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct media_codec_video_params {
  int32_t width;
  int32_t height;
  int32_t crop_left;
  int32_t crop_right;
  int32_t crop_top;
  int32_t crop_bottom;
  int32_t frame_rate;
  int32_t spare0;
  int32_t gop;
  int32_t temporal_layers;
  int32_t media_content;
  int32_t spare1[2];
  int32_t encoder_input_format;  // base format an encoder's open chose for its input
  int32_t pixel_format;
  int32_t color_range;
  int32_t color_matrix;
  int32_t color_primaries;
  int32_t color_transfer;
  int32_t qp_min;
  int32_t qp_max;
  int32_t spare2[6];
  int32_t qp_const;
  int32_t spare_value;
  int32_t complexity;
  int32_t level;
  int32_t threads;
  int32_t rc_method;
  int32_t spare3;
  int32_t vbv_buffer_size;
  float vbv_buffer_factor;
  int32_t vbv_init_size;
  float vbv_init_factor;
  int32_t vbv_max_rate;
  float vbv_max_rate_factor;
  int32_t crf;
  int32_t crf_max;
  uint8_t spare_u8;
  uint8_t spare_flag;
  int32_t ref_frames;
  uint8_t vfr;
  uint8_t sei_enable;
  int32_t scene;
  uint8_t stream_decode_enabled;
  int32_t bitrate;
  int32_t profile;
  int32_t timebase_den;
  int32_t timebase_num;
} media_codec_video_params;

typedef struct media_codec_audio_params {
  int32_t sample_rate;
  int32_t channels;
  int32_t frame_size;
  int32_t min_samples;
  int32_t min_duration;  // ms
  int32_t sample_format;
  int32_t channel_layout;
  int32_t spare0;
  int32_t coder_delay;
  int32_t uncoded_samples;
  int32_t audio_flags;
} media_codec_audio_params;

typedef struct media_codec_params {
  union {
    media_codec_video_params video;
    media_codec_audio_params audio;
  };
  uint8_t dynamic_input;
  uint8_t timestamp_queue_timeout_check;
} media_codec_params;

#ifdef __cplusplus
}
#endif

#endif
