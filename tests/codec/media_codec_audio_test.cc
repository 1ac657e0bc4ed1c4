// Audio re-framing in front of an audio encoder: short frames are joined into frames of
// the codec's length, with no sample lost or repeated, and a flush sends the rest.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec/media_codec_context.h"
#include "media/zv_audio_frame.h"
#include "media/zv_media_frame_pool.h"

namespace {

struct Sent {
  uint32_t samples;
  int64_t ts;
  const zv_media_frame* frame;
  zv_media_frame_pool* pool;  // the pool the frame returns to, null for none
};
std::vector<Sent> g_sent;
std::vector<int16_t> g_samples;
int g_flushes = 0;

int audio_send(media_codec_context*, zv_media_frame* frame, media_codec_attach_data*) {
  if (!frame) return 0;
  zv_frame_buffer fb{};
  EXPECT_EQ(zv_media_frame_map(frame, &fb, ZV_FRAME_MAP_READ), 0);
  uint32_t n = frame->desc.audio.num_samples * frame->desc.audio.num_channels;
  const int16_t* s = reinterpret_cast<const int16_t*>(fb.data[0]);
  g_samples.insert(g_samples.end(), s, s + n);
  zv_media_frame_unmap(frame, ZV_FRAME_MAP_READ);
  g_sent.push_back({frame->desc.audio.num_samples, frame->timestamp, frame, zv_media_frame_pool_of(frame)});
  return 0;
}
void audio_flush(media_codec_context*) { g_flushes++; }

media_codec_entry audio_entry() {
  media_codec_entry e{};
  e.name = "fake-audio-encoder";
  e.media_kind = MEDIA_CODEC_KIND_AUDIO;
  e.standard = MEDIA_CODEC_STANDARD_AAC;
  e.provider = 902;
  e.send_frame = audio_send;
  e.flush = audio_flush;
  return e;
}

class CodecAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    g_sent.clear();
    g_samples.clear();
    g_flushes = 0;
    next_ = 0;
    e_ = audio_entry();
  }
  media_codec_context* open(int32_t rate, int32_t channels, int32_t min_samples) {
    media_codec_context* ctx = media_codec_context_alloc("aac", &e_, false);
    media_codec_audio_set_sample_rate(ctx, rate);
    media_codec_audio_set_channels(ctx, channels);
    media_codec_audio_set_sample_format(ctx, ZV_SAMPLE_FMT_S16);
    media_codec_audio_set_min_samples(ctx, min_samples);
    EXPECT_EQ(media_codec_open(ctx, nullptr), 0);
    return ctx;
  }
  // A frame of counting samples, so joins and cuts can be checked sample by sample.
  int send(media_codec_context* ctx, uint32_t samples, int64_t ts, uint8_t channels = 1) {
    zv_audio_frame_desc d{};
    d.format = ZV_SAMPLE_FMT_S16;
    d.num_channels = channels;
    d.num_samples = samples;
    d.sample_rate = 1000;
    zv_media_frame* f = zv_audio_frame_alloc(d, nullptr);
    zv_frame_buffer fb{};
    EXPECT_EQ(zv_media_frame_map(f, &fb, ZV_FRAME_MAP_WRITE), 0);
    int16_t* s = reinterpret_cast<int16_t*>(fb.data[0]);
    for (uint32_t i = 0; i < samples * channels; ++i) s[i] = static_cast<int16_t>(next_++);
    zv_media_frame_unmap(f, ZV_FRAME_MAP_WRITE);
    f->timestamp = ts;
    int rc = media_codec_send_frame(ctx, f, nullptr);
    zv_media_frame_unref(f);
    return rc;
  }
  void expect_counting(size_t n) {
    ASSERT_EQ(g_samples.size(), n);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(g_samples[i], static_cast<int16_t>(i)) << i;
  }
  media_codec_entry e_;
  int next_ = 0;
};

TEST_F(CodecAudio, QuarterFramesJoinIntoOneFrameEveryFourthSend) {
  media_codec_context* ctx = open(1000, 1, 1024);  // 1 sample per ms
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(send(ctx, 256, 100 + i * 256), 0);
    EXPECT_EQ(g_sent.size(), static_cast<size_t>((i + 1) / 4)) << i;
  }
  ASSERT_EQ(g_sent.size(), 2u);
  EXPECT_EQ(g_sent[0].samples, 1024u);
  EXPECT_EQ(g_sent[0].ts, 100);
  EXPECT_EQ(g_sent[1].ts, 100 + 1024);
  expect_counting(2048);
  // Whole frames pass unchanged.
  ASSERT_EQ(send(ctx, 2000, 5000), 0);
  EXPECT_EQ(g_sent.back().samples, 2000u);
  media_codec_context_free(ctx);
}

TEST_F(CodecAudio, JoinedFramesComeFromTheContextsPool) {
  media_codec_context* ctx = open(1000, 1, 1024);
  for (int i = 0; i < 12; ++i) ASSERT_EQ(send(ctx, 256, i * 256), 0);
  ASSERT_EQ(g_sent.size(), 3u);
  // The encoder let each frame go: the same pooled frame carries every join.
  ASSERT_NE(g_sent[0].pool, nullptr);
  for (const Sent& s : g_sent) {
    EXPECT_EQ(s.pool, g_sent[0].pool);
    EXPECT_EQ(s.frame, g_sent[0].frame);
  }
  zv_media_frame_pool_stats st{};
  ASSERT_EQ(zv_media_frame_pool_get_stats(g_sent[0].pool, &st), 0);
  EXPECT_EQ(st.capacity, 16u);  // the context's queue size
  EXPECT_EQ(st.alive, 1u);
  // A frame long enough passes as it came.
  ASSERT_EQ(send(ctx, 1024, 9000), 0);
  EXPECT_EQ(g_sent.back().pool, nullptr);
  media_codec_context_free(ctx);
}

TEST_F(CodecAudio, OddFramesLoseAndRepeatNothing) {
  media_codec_context* ctx = open(1000, 2, 1024);
  ASSERT_EQ(send(ctx, 600, 0, 2), 0);
  EXPECT_TRUE(g_sent.empty());
  ASSERT_EQ(send(ctx, 600, 600, 2), 0);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].samples, 1024u);
  EXPECT_EQ(media_codec_audio_get_uncoded_samples(ctx), 176);
  // The next frame's start is its time less the samples still held.
  ASSERT_EQ(send(ctx, 600, 1200, 2), 0);
  ASSERT_EQ(send(ctx, 600, 1800, 2), 0);
  ASSERT_EQ(g_sent.size(), 2u);
  EXPECT_EQ(g_sent[1].ts, 1200 - 176);
  for (int i = 0; i < 13; ++i) ASSERT_EQ(send(ctx, 333, 2400 + i * 333, 2), 0);
  media_codec_flush(ctx);
  EXPECT_EQ(g_flushes, 1);
  uint32_t total = 0;
  for (const Sent& s : g_sent) total += s.samples;
  // Every sample came out once, in order; the flush rounds the rest down to even.
  uint32_t in_samples = 4 * 600 + 13 * 333;
  EXPECT_EQ(total, in_samples & ~1u);
  expect_counting(static_cast<size_t>(total) * 2);
  media_codec_context_free(ctx);
}

TEST_F(CodecAudio, FlushSendsTheRestRoundedDownToEven) {
  struct Case {
    uint32_t pending;
    uint32_t sent;
  } cases[] = {{300, 300}, {301, 300}, {1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pending);
    SetUp();
    media_codec_context* ctx = open(1000, 1, 1024);
    ASSERT_EQ(send(ctx, c.pending, 40), 0);
    media_codec_flush(ctx);
    if (c.sent) {
      ASSERT_EQ(g_sent.size(), 1u);
      EXPECT_EQ(g_sent[0].samples, c.sent);
      EXPECT_EQ(g_sent[0].ts, 40);
    } else {
      EXPECT_TRUE(g_sent.empty());
    }
    EXPECT_EQ(g_flushes, 1);
    media_codec_context_free(ctx);
  }
}

TEST_F(CodecAudio, LayoutWithoutRateChannelsOrSampleSizeIsRefused) {
  struct Case {
    int32_t rate, channels, format;
  } cases[] = {{0, 1, ZV_SAMPLE_FMT_S16}, {1000, 0, ZV_SAMPLE_FMT_S16}, {1000, 1, 99}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << "/" << c.channels << "/" << c.format);
    SetUp();
    media_codec_context* ctx = open(c.rate, c.channels, 1024);
    media_codec_audio_set_sample_format(ctx, c.format);
    EXPECT_EQ(send(ctx, 256, 0), MEDIA_CODEC_EINVAL);
    EXPECT_TRUE(g_sent.empty());
    media_codec_flush(ctx);  // nothing pending: must not divide either
    media_codec_context_free(ctx);
  }
}

TEST_F(CodecAudio, ShortPlaneIsNotEnoughData) {
  media_codec_context* ctx = open(1000, 2, 1024);
  // A mono frame read as stereo holds half the bytes the context expects.
  ASSERT_EQ(send(ctx, 100, 0, 1), MEDIA_CODEC_ENOAUDIO);
  media_codec_context_free(ctx);
}

}  // namespace
