// Parameter accessors, colour normalisation and the raw YUV helpers.
#include <gtest/gtest.h>

#include "codec/media_codec_color.h"
#include "codec/media_codec_context.h"
#include "codec/media_codec_context_internal.h"

namespace {

// Exercises the colour mapping functions, the YUV size and name helpers and the context's
// parameter setters and getters, mostly through tables of cases run in a loop. The contexts come
// from media_codec_context_alloc with a stub entry and are never opened, so this stub send slot is
// not reached and parameters can be set and read with no codec running. A loop's values stay in
// the context, and checks after the loop may rely on them. Entries live on the test's stack and
// outlast the context built on them.
int enc_send(media_codec_context*, zv_media_frame*, media_codec_attach_data*) { return 0; }

// Value initialisation leaves the slots not named here null. The entry is returned by value, so a
// test must hold it in a local for as long as the context allocated from its address.
media_codec_entry video_entry() {
  media_codec_entry e{};
  e.name = "params-encoder";
  e.media_kind = MEDIA_CODEC_KIND_VIDEO;
  e.standard = MEDIA_CODEC_STANDARD_H264;
  e.provider = 901;
  e.send_frame = enc_send;
  return e;
}

// The two families differ in what an unusable value becomes: the default functions give 5 (1 for
// range) and the unspecified ones give 2. Matrix 0 is the special row, kept as 0 when yuv is false
// but replaced when it is true, by 5 or 2 according to the family.
TEST(CodecColor, NormalisationTable) {
  // The yuv flag matters to the two matrix functions only; the other rows carry false as filler.
  struct Case {
    const char* fn;
    int32_t in;
    bool yuv;
    int32_t out;
  } cases[] = {
      {"matrix_default", 0, true, 5},   {"matrix_default", 0, false, 0},
      {"matrix_default", -1, false, 5}, {"matrix_default", 2, false, 5},
      {"matrix_default", 3, false, 5},  {"matrix_default", 1, true, 1},
      {"matrix_unspec", 1, true, 1},    {"matrix_unspec", 5, false, 2},
      {"matrix_unspec", 3, false, 2},   {"matrix_unspec", -1, false, 2},
      {"matrix_unspec", 0, true, 2},    {"matrix_unspec", 0, false, 0},
      {"matrix_unspec", 6, true, 6},    {"prim_default", 0, false, 5},
      {"prim_default", 2, false, 5},    {"prim_default", -1, false, 5},
      {"prim_default", 9, false, 9},    {"prim_unspec", 5, false, 2},
      {"prim_unspec", 0, false, 2},     {"prim_unspec", 1, false, 1},
      {"trc_default", 2, false, 5},     {"trc_default", 16, false, 16},
      {"trc_unspec", 5, false, 2},      {"trc_unspec", -1, false, 2},
      {"range_default", 0, false, 1},   {"range_default", 2, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fn << " " << c.in << " " << c.yuv);
    // A std::string makes the comparisons below compare text; two const char pointers would
    // compare addresses.
    std::string fn = c.fn;
    // The last arm takes any name not matched above it, so a function added to the table needs its
    // own arm or its rows would silently run against color_range_or_default.
    int32_t got = fn == "matrix_default"  ? color_matrix_or_default(c.in, c.yuv)
                  : fn == "matrix_unspec" ? color_matrix_or_unspecified(c.in, c.yuv)
                  : fn == "prim_default"  ? color_primaries_or_default(c.in)
                  : fn == "prim_unspec"   ? color_primaries_or_unspecified(c.in)
                  : fn == "trc_default"   ? color_transfer_or_default(c.in)
                  : fn == "trc_unspec"    ? color_transfer_or_unspecified(c.in)
                                          : color_range_or_default(c.in);
    EXPECT_EQ(got, c.out);
  }
  // Three 2s count as no description at all, while one differing value is enough to make it
  // present, even -1.
  EXPECT_FALSE(color_description_present(2, 2, 2));
  EXPECT_TRUE(color_description_present(2, 2, 1));
  EXPECT_TRUE(color_description_present(-1, 2, 2));
}

TEST(CodecColor, YuvHelpers) {
  // Nine luma samples plus 9 / 2 = 4 for chroma gives 13. Rounding each chroma plane up to 2x2
  // would give 17 instead.
  EXPECT_EQ(yuv_frame_size(3, 3, 2, 1), 13u);  // 4:2:0 rounds the half down
  // Code 1 adds no chroma, so 4 x 2 stays 8. These codes are numbered differently from those of
  // yuv_chroma_format_name, where 1 is YUV420.
  EXPECT_EQ(yuv_frame_size(4, 2, 1, 1), 8u);
  // Two samples per pixel at two bytes each: 8 x 2 x 2 = 32.
  EXPECT_EQ(yuv_frame_size(4, 2, 3, 2), 32u);
  EXPECT_EQ(yuv_frame_size(4, 2, 0, 1), 24u);  // any other code is 4:4:4
  EXPECT_EQ(yuv_bit_depth(1), 8u);
  EXPECT_EQ(yuv_bit_depth(2), 10u);
  EXPECT_EQ(yuv_bit_depth(3), 12u);
  // A depth code of 0 gives 16 rather than an error or 8.
  EXPECT_EQ(yuv_bit_depth(0), 16u);
  EXPECT_STREQ(yuv_chroma_format_name(0), "YUV400");
  EXPECT_STREQ(yuv_chroma_format_name(1), "YUV420");
  EXPECT_STREQ(yuv_chroma_format_name(3), "YUV444");
  EXPECT_STREQ(yuv_chroma_format_name(4), "unknown");
}

// Each value is written by its setter, then read back both by its getter and by option name, which
// shows that the two routes reach the same storage.
TEST(CodecParams, VideoSettersAndGettersShareTheParameterBlock) {
  media_codec_entry e = video_entry();
  media_codec_context* ctx = media_codec_context_alloc("p", &e, false);
  struct Case {
    int (*set)(media_codec_context*, int32_t);
    int32_t (*get)(const media_codec_context*);
    const char* option;
    int32_t value;
  } cases[] = {
      {media_codec_video_set_bitrate, media_codec_video_get_bitrate, "bitrate", 3000},
      {media_codec_video_set_color_matrix, media_codec_video_get_color_matrix, "color_matrix", 6},
      {media_codec_video_set_color_primaries, media_codec_video_get_color_primaries, "color_primaries", 1},
      {media_codec_video_set_color_range, media_codec_video_get_color_range, "color_range", 2},
      {media_codec_video_set_color_transfer, media_codec_video_get_color_transfer, "color_transfer", 1},
      {media_codec_video_set_crf, media_codec_video_get_crf, "crf", 23},
      {media_codec_video_set_frame_rate, media_codec_video_get_frame_rate, "frame_rate", 30},
      {media_codec_video_set_pixel_format, media_codec_video_get_pixel_format, "pixel_format", 9},
      {media_codec_video_set_qp_max, media_codec_video_get_qp_max, "qp_max", 40},
      {media_codec_video_set_qp_min, media_codec_video_get_qp_min, "qp_min", 10},
      {media_codec_video_set_gop, media_codec_video_get_gop, "gop", 120},
      {media_codec_video_set_width, media_codec_video_get_width, "width", 1280},
      {media_codec_video_set_height, media_codec_video_get_height, "height", 720},
      {media_codec_video_set_temporal_layers, media_codec_video_get_temporal_layers, "temporal_layers", 3},
  };
  // The values left behind by this loop are used further down: pixel format 9, matrix 6, range 2
  // and bitrate 3000.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    EXPECT_EQ(c.set(ctx, c.value), 0);
    EXPECT_EQ(c.get(ctx), c.value);
    EXPECT_EQ(media_codec_get_option_int(ctx, c.option), c.value);  // the option row sees it
    // Video setters answer a null context with ENOCTX, whereas the audio setters answer EINVAL.
    EXPECT_EQ(c.set(nullptr, c.value), MEDIA_CODEC_ENOCTX);
  }
  // On a null context the format and matrix getters return -1, but width returns 0, so callers
  // can't test for one common failure value.
  EXPECT_EQ(media_codec_video_get_pixel_format(nullptr), -1);
  EXPECT_EQ(media_codec_video_get_color_matrix(nullptr), -1);
  EXPECT_EQ(media_codec_video_get_width(nullptr), 0);
  EXPECT_EQ(media_codec_video_get_scene(ctx), -1);  // set at allocation
  zv_pixel_format f = 0;
  // The packed word must carry the base, matrix and range stored separately by the loop, hence 9,
  // 6 and 2.
  media_codec_video_get_format(ctx, &f);
  EXPECT_EQ(zv_pixel_format_get_base(f), 9u);
  EXPECT_EQ(zv_pixel_format_get_color_matrix(f), 6u);
  EXPECT_EQ(zv_pixel_format_get_color_range(f), 2u);
  media_codec_video_set_vbv_factors(ctx, 1.5f, -1.0f, 0.5f);
  media_codec_video_set_vbv_factors(ctx, -1.0f, 2.0f, -1.0f);
  zv_variant* v = media_codec_context_to_variant(ctx);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(zv_variant_dict_get_int32(v, "bitrate", 0), 3000);
  zv_variant_unref(v);
  media_codec_context_free(ctx);
}

// With the last allocation argument true, a changed value is stored locally and also collected in
// ctx->pending, while parameters handed to media_codec_set_params are not applied locally.
TEST(CodecParams, RemoteForwardingSettersReachThePendingParameters) {
  media_codec_entry e = video_entry();
  media_codec_context* ctx = media_codec_context_alloc("remote", &e, true);
  // Reading the present value first keeps the test independent of the default bitrate; current +
  // 500 is then certain to be a change.
  int32_t current = media_codec_video_get_bitrate(ctx);
  EXPECT_EQ(media_codec_video_set_bitrate(ctx, current), 0);
  EXPECT_EQ(ctx->pending, nullptr);  // nothing to send
  EXPECT_EQ(media_codec_video_set_bitrate(ctx, current + 500), 0);
  ASSERT_NE(ctx->pending, nullptr);
  EXPECT_EQ(zv_variant_dict_get_int64(ctx->pending, "bitrate", 0), current + 500);
  EXPECT_EQ(media_codec_video_get_bitrate(ctx), current + 500);
  // This dictionary is the test's own and separate from ctx->pending, despite the shared name. The
  // caller still has to release it after media_codec_set_params.
  zv_variant* pending = zv_variant_new_dict();
  zv_variant_dict_set_int32(pending, "gop", 5);
  EXPECT_EQ(media_codec_set_params(ctx, pending), 0);
  EXPECT_NE(media_codec_video_get_gop(ctx), 5);  // kept for the host, not applied
  zv_variant_unref(pending);
  media_codec_context_free(ctx);
}

// Audio counterpart of the video table, without the lookup by option name.
TEST(CodecParams, AudioAccessors) {
  media_codec_entry e{};
  e.name = "params-audio";
  e.media_kind = MEDIA_CODEC_KIND_AUDIO;
  e.send_frame = enc_send;
  media_codec_context* ctx = media_codec_context_alloc("a", &e, false);
  struct Case {
    int (*set)(media_codec_context*, int32_t);
    int32_t (*get)(const media_codec_context*);
    int32_t value;
  } cases[] = {
      {media_codec_audio_set_sample_rate, media_codec_audio_get_sample_rate, 48000},
      {media_codec_audio_set_channels, media_codec_audio_get_channels, 2},
      {media_codec_audio_set_sample_format, media_codec_audio_get_sample_format, 1},
      {media_codec_audio_set_min_samples, media_codec_audio_get_min_samples, 1024},
      {media_codec_audio_set_min_duration, media_codec_audio_get_min_duration, 20},
      {media_codec_audio_set_bitrate, media_codec_audio_get_bitrate, 128000},
      {media_codec_audio_set_profile, media_codec_audio_get_profile, 2},
      {media_codec_audio_set_flags, media_codec_audio_get_flags, 4},
      {media_codec_audio_set_channel_layout, media_codec_audio_get_channel_layout, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.set(ctx, c.value), 0);
    EXPECT_EQ(c.get(ctx), c.value);
    EXPECT_EQ(c.set(nullptr, c.value), MEDIA_CODEC_EINVAL);
  }
  // As with video, the null answer depends on the getter: -1 for the sample format, 0 for the
  // rate.
  EXPECT_EQ(media_codec_audio_get_sample_format(nullptr), -1);
  EXPECT_EQ(media_codec_audio_get_sample_rate(nullptr), 0);
  media_codec_context_free(ctx);
}

// In these rows the encoder's own word is returned whatever the frame holds, with one exception: 8
// gives way to 6 when the frame base is 9. Bases 0 and 25 leave 8 unchanged.
TEST(CodecParams, EncoderInputFormat) {
  media_codec_entry e = video_entry();
  media_codec_context* ctx = media_codec_context_alloc("in", &e, false);
  struct Case {
    int32_t encoder_input;
    uint32_t frame_base;
    int32_t out;
  } cases[] = {{6, 8, 6}, {8, 8, 8}, {8, 9, 6}, {8, 0, 8}, {8, 25, 8}, {9, 6, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.encoder_input << "/" << c.frame_base);
    // The word an encoder's open writes.
    ctx->params.video.encoder_input_format = c.encoder_input;
    // Setting the base on a zero word leaves the colour fields at zero, so the frame base is the
    // only part of the format that varies.
    EXPECT_EQ(media_codec_video_input_format(ctx, zv_pixel_format_set_base(0, c.frame_base)), c.out);
  }
  EXPECT_EQ(media_codec_video_input_format(nullptr, 6), -1);
  media_codec_context_free(ctx);
}

}  // namespace
