// The decoder context's handling of the stream: restarts on the codec's request, events
// of bytes that do not parse, and units of other layers left out of the inspection.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/codec/media_codec_stream_util.h"

namespace codec_stream_test {
namespace {

int g_restart_at = -1;  // the send that answers the restart code
int g_dec_sends = 0, g_dec_starts = 0;
int restart_once(media_codec_context* ctx, zv_media_packet* p, media_codec_attach_data* a) {
  if (!p) return 0;
  if (g_dec_sends++ == g_restart_at) return MEDIA_CODEC_ERESTART;
  return frame_back(ctx, p, a);
}
int count_start(media_codec_context*) {
  g_dec_starts++;
  return 0;
}

TEST_F(CodecStream, DecoderRestartResendsAnIdrAndRefusesOtherUnits) {
  std::vector<std::string> units = access_units(h264_p_only());
  struct Case {
    int at;  // access unit answered with the restart code
    int rc;
  } cases[] = {{5, 0}, {2, MEDIA_CODEC_ENEEDKEY}};  // the stream has an IDR every fifth unit
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    media_codec_entry dec{};
    dec.name = "restarting";
    dec.media_kind = MEDIA_CODEC_KIND_VIDEO;
    dec.standard = MEDIA_CODEC_STANDARD_H264;
    dec.send_packet = restart_once;
    dec.start = count_start;
    g_restart_at = c.at;
    g_dec_sends = 0;
    g_dec_starts = 0;
    media_codec_context* d = media_codec_context_alloc("restart", &dec, false);
    ASSERT_EQ(media_codec_open(d, nullptr), 0);
    for (int i = 0; i <= c.at; ++i) {
      zv_media_packet* p = media_codec_alloc_packet(d, static_cast<uint32_t>(units[i].size()));
      std::memcpy(zv_media_packet_data(p), units[i].data(), units[i].size());
      EXPECT_EQ(media_codec_send_packet(d, p, nullptr), i == c.at ? c.rc : 0) << i;
      zv_media_packet_unref(p);
    }
    EXPECT_EQ(g_dec_starts, 2);  // open, then the restart
    EXPECT_EQ(g_dec_sends, c.rc == 0 ? c.at + 2 : c.at + 1);
    media_codec_context_free(d);
  }
}

int g_events[16];
void count_event(media_codec_context*, int code) {
  if (code < 0 && code > -16) g_events[-code]++;
}

TEST_F(CodecStream, BytesWithoutStartCodeRaiseEvents) {
  struct Case {
    uint32_t standard;
    int rc;
  } cases[] = {{MEDIA_CODEC_STANDARD_H264, MEDIA_CODEC_ENOTFOUND}, {MEDIA_CODEC_STANDARD_HEVC, 0}};
  for (const Case& c : cases) {
    std::memset(g_events, 0, sizeof g_events);
    media_codec_entry dec{};
    dec.name = "frame-back";
    dec.media_kind = MEDIA_CODEC_KIND_VIDEO;
    dec.standard = c.standard;
    dec.send_packet = frame_back;
    media_codec_context* d = media_codec_context_alloc("events", &dec, false);
    media_codec_set_event_callback(d, count_event);
    ASSERT_EQ(media_codec_open(d, nullptr), 0);
    zv_media_packet* p = media_codec_alloc_packet(d, 6);
    std::memcpy(zv_media_packet_data(p), "\x12\x34\x56\x78\x9a\xbc", 6);
    media_codec_attach_data* a = media_codec_attach_data_alloc(0);
    a->type = MEDIA_CODEC_ATTACH_VIDEO;
    EXPECT_EQ(media_codec_decode_video_stream(d, p, a), c.rc);
    EXPECT_EQ(g_events[7], 1);
    EXPECT_EQ(g_events[5], 1);
    // The send still reaches the codec, with the failure on the record.
    EXPECT_EQ(media_codec_send_packet(d, p, a), 0);
    EXPECT_EQ((a->video.bits & MEDIA_CODEC_ATTACH_PARSE_FAILED) != 0, c.rc != 0);
    media_codec_attach_data_unref(a);
    zv_media_packet_unref(p);
    media_codec_context_free(d);
  }
}

TEST_F(CodecStream, HevcUnitsOfOtherLayersAreSkipped) {
  std::vector<std::string> aus = access_units(hevc_bframes());
  ASSERT_GT(aus.size(), 2u);
  // A copy of the picture's slice in layer 1, typed as an IDR: read as this stream's
  // it would change the frame type or fail to parse.
  std::string plain = aus[1];
  std::string layered;
  bool copied = false;
  for (const Unit& u : split_units(plain, true)) {
    layered += u.bytes;
    if (u.type <= 21 && !copied) {
      copied = true;
      std::string copy = u.bytes;
      copy[u.start_code] = static_cast<char>(19 << 1);  // IDR_W_RADL, layer id high bit 0
      copy[u.start_code + 1] = static_cast<char>((1 << 3) | (copy[u.start_code + 1] & 7));
      layered += copy;
    }
  }
  ASSERT_GT(layered.size(), plain.size());
  struct Result {
    media_codec_attach_video video;
    int rc;
    int events[16];
  };
  auto inspect = [&](const std::string& au) {
    Result r{};
    std::memset(g_events, 0, sizeof g_events);
    media_codec_entry dec = frame_back_entry(MEDIA_CODEC_STANDARD_HEVC);
    media_codec_context* d = media_codec_context_alloc("layers", &dec, false);
    media_codec_set_event_callback(d, count_event);
    EXPECT_EQ(media_codec_open(d, nullptr), 0);
    zv_media_packet* idr = packet_of(d, aus[0]);
    EXPECT_EQ(media_codec_decode_video_stream(d, idr, nullptr), 0);
    zv_media_packet_unref(idr);
    zv_media_packet* p = packet_of(d, au);
    media_codec_attach_data* a = media_codec_attach_data_alloc(0);
    a->type = MEDIA_CODEC_ATTACH_VIDEO;
    r.rc = media_codec_decode_video_stream(d, p, a);
    r.video = a->video;
    std::memcpy(r.events, g_events, sizeof g_events);
    media_codec_attach_data_unref(a);
    zv_media_packet_unref(p);
    media_codec_context_free(d);
    return r;
  };
  Result base = inspect(plain), with_layer = inspect(layered);
  EXPECT_EQ(with_layer.rc, base.rc);
  EXPECT_EQ(with_layer.video.frame_type, base.video.frame_type);
  EXPECT_NE(base.video.frame_type, 1u);
  EXPECT_EQ(with_layer.video.poc, base.video.poc);
  EXPECT_EQ(with_layer.video.qp, base.video.qp);
  EXPECT_EQ(with_layer.video.bits, base.video.bits);
  EXPECT_EQ(std::memcmp(with_layer.events, base.events, sizeof base.events), 0);
}

}  // namespace
}  // namespace codec_stream_test
