// One getter and one setter per codec parameter, and the encoder input format rule.
#include "codec/media_codec_context_internal.h"

// Each use expands to one getter. A null context gives dflt, which is -1 for the pixel format and
// for the colour matrix, primaries and transfer, so that "no context" cannot be mistaken for a
// real value 0.
#define VIDEO_GET(name, field, dflt)                                    \
  int32_t media_codec_video_get_##name(const media_codec_context* ctx) { \
    return ctx ? ctx->params.video.field : (dflt);                      \
  }
VIDEO_GET(width, width, 0)
VIDEO_GET(height, height, 0)
VIDEO_GET(frame_rate, frame_rate, 0)
VIDEO_GET(gop, gop, 0)
VIDEO_GET(temporal_layers, temporal_layers, 0)
VIDEO_GET(media_content, media_content, 0)
VIDEO_GET(pixel_format, pixel_format, -1)
VIDEO_GET(color_range, color_range, 0)
VIDEO_GET(color_matrix, color_matrix, -1)
VIDEO_GET(color_primaries, color_primaries, -1)
VIDEO_GET(color_transfer, color_transfer, -1)
VIDEO_GET(qp_min, qp_min, 0)
VIDEO_GET(qp_max, qp_max, 0)
VIDEO_GET(crf, crf, 0)
VIDEO_GET(level, level, 0)
VIDEO_GET(threads, threads, 0)
VIDEO_GET(rc_method, rc_method, 0)
VIDEO_GET(ref_frames, ref_frames, 0)
VIDEO_GET(scene, scene, 0)
VIDEO_GET(bitrate, bitrate, 0)
VIDEO_GET(profile, profile, 0)
#undef VIDEO_GET

int media_codec_video_get_format(const media_codec_context* ctx, zv_pixel_format* out) {
  // Null arguments also return 0 and leave *out unwritten, so the return value does not tell
  // whether a format was stored.
  if (!ctx || !out) return 0;
  const media_codec_video_params& vp = ctx->params.video;
  // The packed format starts from 0 and passes through one setter per field; each takes the
  // previous result, so every step must assign back to f.
  zv_pixel_format f = zv_pixel_format_set_base(0, static_cast<uint32_t>(vp.pixel_format));
  f = zv_pixel_format_set_color_range(f, static_cast<uint32_t>(vp.color_range));
  f = zv_pixel_format_set_color_matrix(f, static_cast<uint32_t>(vp.color_matrix));
  f = zv_pixel_format_set_color_primaries(f, static_cast<uint32_t>(vp.color_primaries));
  f = zv_pixel_format_set_color_transfer(f, static_cast<uint32_t>(vp.color_transfer));
  *out = f;
  return 0;
}

// A remote codec learns a change through its option of the same name.
#define VIDEO_SET_FWD(name, key)                                          \
  int media_codec_video_set_##name(media_codec_context* ctx, int32_t v) { \
    if (!ctx) return MEDIA_CODEC_ENOCTX;                                  \
    if (ctx->params.video.name == v) return 0;                            \
    if (ctx->remote)                                                      \
      media_codec_set_option_int(ctx, key, v);                            \
    else                                                                  \
      ctx->params.video.name = v;                                         \
    return 0;                                                             \
  }
// For these settings an unchanged value returns early and sends nothing. With a remote context the
// setter itself leaves the local field alone and only passes the option on; otherwise it writes
// the field. The plain setters further down store without comparing or forwarding.
VIDEO_SET_FWD(bitrate, "bitrate")
VIDEO_SET_FWD(color_matrix, "color_matrix")
VIDEO_SET_FWD(color_primaries, "color_primaries")
VIDEO_SET_FWD(color_range, "color_range")
VIDEO_SET_FWD(color_transfer, "color_transfer")
VIDEO_SET_FWD(crf, "crf")
VIDEO_SET_FWD(frame_rate, "frame_rate")
VIDEO_SET_FWD(pixel_format, "pixel_format")
VIDEO_SET_FWD(qp_max, "qp_max")
VIDEO_SET_FWD(qp_min, "qp_min")
#undef VIDEO_SET_FWD

#define VIDEO_SET(name, field, type)                                   \
  int media_codec_video_set_##name(media_codec_context* ctx, type v) { \
    if (!ctx) return MEDIA_CODEC_ENOCTX;                               \
    ctx->params.video.field = v;                                       \
    return 0;                                                          \
  }
VIDEO_SET(gop, gop, int32_t)
VIDEO_SET(height, height, int32_t)
VIDEO_SET(width, width, int32_t)
VIDEO_SET(level, level, int32_t)
VIDEO_SET(media_content, media_content, int32_t)
VIDEO_SET(profile, profile, int32_t)
VIDEO_SET(rc_method, rc_method, int32_t)
VIDEO_SET(ref_frames, ref_frames, int32_t)
VIDEO_SET(temporal_layers, temporal_layers, int32_t)
VIDEO_SET(threads, threads, int32_t)
VIDEO_SET(enable_sei, sei_enable, uint8_t)
VIDEO_SET(spare_flag, spare_flag, uint8_t)
VIDEO_SET(spare_value, spare_value, int32_t)
#undef VIDEO_SET

int media_codec_video_set_vbv(media_codec_context* ctx, int32_t buffer_size, int32_t max_rate,
                              int32_t init_size) {
  // The three values are stored as given, with no range check and no forwarding to a remote codec.
  if (!ctx) return MEDIA_CODEC_ENOCTX;
  ctx->params.video.vbv_buffer_size = buffer_size;
  ctx->params.video.vbv_max_rate = max_rate;
  ctx->params.video.vbv_init_size = init_size;
  return 0;
}

int media_codec_video_set_vbv_factors(media_codec_context* ctx, float buffer_factor,
                                      float max_rate_factor, float init_factor) {
  if (!ctx) return MEDIA_CODEC_ENOCTX;
  // A negative factor means "keep the current one", while 0 is a real value and is stored. Calling
  // with (1.5, -1, 0.9) changes the buffer and initial factors and leaves the maximum rate factor
  // as it was. A NaN fails the comparison too and changes nothing.
  if (buffer_factor >= 0) ctx->params.video.vbv_buffer_factor = buffer_factor;
  if (max_rate_factor >= 0) ctx->params.video.vbv_max_rate_factor = max_rate_factor;
  if (init_factor >= 0) ctx->params.video.vbv_init_factor = init_factor;
  return 0;
}

// Accepts a setting and drops it. It reports success even for a null context, unlike the other
// setters here.
int media_codec_video_set_noop(media_codec_context* ctx, int32_t v) {
  (void)ctx;
  (void)v;
  return 0;
}

namespace {
// Bases 0 to 5, 25 and 26 count as RGB. The input format rule uses this to decide whether an
// encoder set to input 8 can keep that setting.
bool is_rgb_base(uint32_t base) { return base <= 5 || base == 25 || base == 26; }
}  // namespace

// Picks the base format the encoder should be fed for a given frame, from the frame's own base and
// the configured encoder_input_format; -1 means no context. The colour fields of frame_format play
// no part.
int32_t media_codec_video_input_format(const media_codec_context* ctx, zv_pixel_format frame_format) {
  if (!ctx) return -1;
  uint32_t base = zv_pixel_format_get_base(frame_format);
  int32_t input = ctx->params.video.encoder_input_format;
  // A base 8 frame stays 8 only if the encoder is set to 8; with any other setting, say 2, the
  // answer is 6 and not the configured 2.
  if (base == 8) return input != 8 ? 6 : 8;
  // Input 8 is otherwise kept for RGB frames alone: base 1 gives 8, base 7 gives 6. Settings other
  // than 8 fall through and are returned unchanged.
  if (input == 8 && !is_rgb_base(base)) return 6;
  return input;
}

#define AUDIO_GET(name, field, dflt)                                    \
  int32_t media_codec_audio_get_##name(const media_codec_context* ctx) { \
    return ctx ? ctx->params.audio.field : (dflt);                      \
  }
AUDIO_GET(channel_layout, channel_layout, 0)
AUDIO_GET(channels, channels, 0)
AUDIO_GET(coder_delay, coder_delay, 0)
AUDIO_GET(flags, audio_flags, 0)
AUDIO_GET(min_duration, min_duration, 0)
AUDIO_GET(min_samples, min_samples, 0)
AUDIO_GET(sample_format, sample_format, -1)
AUDIO_GET(sample_rate, sample_rate, 0)
AUDIO_GET(uncoded_samples, uncoded_samples, 0)
#undef AUDIO_GET
// Bit rate and profile share the video words.
int32_t media_codec_audio_get_bitrate(const media_codec_context* ctx) {
  // Reads the same word as the video getter, so a rate set through either the audio or the video
  // setter shows up in both.
  return ctx ? ctx->params.video.bitrate : 0;
}
int32_t media_codec_audio_get_profile(const media_codec_context* ctx) {
  return ctx ? ctx->params.video.profile : 0;
}

// The field argument is a path below params, which lets bitrate and profile land in the video
// part. A null context gives MEDIA_CODEC_EINVAL here, not the MEDIA_CODEC_ENOCTX of the video
// setters. Nothing is forwarded to a remote codec, so the audio bitrate setter differs from the
// video one although both write the same word.
#define AUDIO_SET(name, field)                                            \
  int media_codec_audio_set_##name(media_codec_context* ctx, int32_t v) { \
    if (!ctx) return MEDIA_CODEC_EINVAL;                                  \
    ctx->params.field = v;                                                \
    return 0;                                                             \
  }
AUDIO_SET(bitrate, video.bitrate)
AUDIO_SET(channel_layout, audio.channel_layout)
AUDIO_SET(channels, audio.channels)
AUDIO_SET(flags, audio.audio_flags)
AUDIO_SET(min_duration, audio.min_duration)
AUDIO_SET(min_samples, audio.min_samples)
AUDIO_SET(profile, video.profile)
AUDIO_SET(sample_format, audio.sample_format)
AUDIO_SET(sample_rate, audio.sample_rate)
#undef AUDIO_SET
