// Shared by the k264encoder modules only.
#ifndef CARVO_CODEC_K264ENCODER_INTERNAL_H
#define CARVO_CODEC_K264ENCODER_INTERNAL_H

#include <cstdarg>

#include "codec/k264encoder.h"
#include "codec/media_codec_context_internal.h"

// Fills the parameter record from the context and its private options.
void encoder_update_config(media_codec_context* ctx, const k264_api* api, k264encoder_private* p,
                           k264_param* param);
void encoder_set_vbv(media_codec_context* ctx, k264encoder_private* p, k264_param* param,
                     int32_t bitrate);
// Applies changed bitrate, frame rate, QP range and CRF before a frame.
void reconfig_encoder(media_codec_context* ctx, const k264_api* api, k264encoder_private* p);
// Hands each "key=value" item of a ':'-separated list to the library.
void parse_k264_opts(media_codec_context* ctx, const k264_api* api, k264_param* param,
                     const char* list);
void k264_log_callback(void* user, int level, const char* fmt, va_list args);

#endif
