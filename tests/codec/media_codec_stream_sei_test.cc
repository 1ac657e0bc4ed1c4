// Metadata SEI put in by the encoder context and taken out again by a decoder context.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/codec/media_codec_stream_util.h"

namespace codec_stream_test {
namespace {

TEST_F(CodecStream, MetadataSeiRoundTripsThroughEncoderAndDecoderContexts) {
  open_encoder(MEDIA_CODEC_STANDARD_H264, h264_bframes(), [](media_codec_context* c) {
    media_codec_video_set_enable_sei(c, 1);
    c->params.video.scene = 3;
  });
  zv_variant* kv = zv_variant_new_dict();
  zv_variant_dict_set_string(kv, "camera", "front");
  zv_variant_dict_set_int32(kv, "take", 7);
  encode_all(kv);
  zv_variant_unref(kv);
  for (size_t i = 0; i < outs_.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<int> t = nal_types(outs_[i].bytes, false);
    int seis = 0;
    for (int x : t) seis += x == 6;
    EXPECT_EQ(seis, 1);
    if (outs_[i].video.frame_type == 1) {
      // Between the parameter sets and the slice; the encoder's own SEI is gone.
      EXPECT_EQ(t, (std::vector<int>{7, 8, 6, 5}));
    } else {
      ASSERT_FALSE(t.empty());
      EXPECT_EQ(t.front(), 6);
    }
    EXPECT_GT(outs_[i].video.sei_size, 5u);
    // The scene goes into the first output and every IDR only.
    bool scene = outs_[i].params && zv_variant_dict_has(outs_[i].params, "scene");
    EXPECT_EQ(scene, i == 0 || outs_[i].video.frame_type == 1);
  }
  std::string out = write_outputs("with_sei.h264");
  EXPECT_EQ(carvo_test::decode_errors(out), "");

  media_codec_entry dec{};
  dec.name = "frame-back";
  dec.media_kind = MEDIA_CODEC_KIND_VIDEO;
  dec.standard = MEDIA_CODEC_STANDARD_H264;
  dec.provider = 904;
  dec.send_packet = frame_back;
  media_codec_context* d = media_codec_context_alloc("reader", &dec, false);
  ASSERT_EQ(media_codec_open(d, nullptr), 0);
  g_dec_nals.clear();
  g_keep = true;
  for (size_t i = 0; i < outs_.size(); ++i) {
    SCOPED_TRACE(i);
    zv_media_packet* p = media_codec_alloc_packet(d, static_cast<uint32_t>(outs_[i].bytes.size()));
    std::memcpy(zv_media_packet_data(p), outs_[i].bytes.data(), outs_[i].bytes.size());
    p->timestamp = static_cast<int64_t>(i);
    ASSERT_EQ(media_codec_send_packet(d, p, nullptr), 0);
    zv_media_packet_unref(p);
    zv_media_frame* f = nullptr;
    ASSERT_EQ(media_codec_receive_frame(d, &f, nullptr), 0);
    // The pairs come back at the top level of the attachments, beside the scene.
    ASSERT_NE(f->attachments, nullptr);
    EXPECT_STREQ(zv_variant_dict_get_string(f->attachments, "camera", ""), "front");
    EXPECT_EQ(zv_variant_dict_get_int32(f->attachments, "take", 0), 7);
    bool idr_or_first = i == 0 || outs_[i].video.frame_type == 1;
    EXPECT_EQ(zv_variant_dict_has(f->attachments, "scene"), idr_or_first);
    zv_media_frame_unref(f);
    // The codec itself never sees the metadata units.
    for (int x : g_dec_nals.back()) EXPECT_NE(x, 6);
  }
  EXPECT_EQ(media_codec_video_get_scene(d), 3);
  // The SEI-free copy the decoder kept was not reused under it.
  ASSERT_NE(g_kept, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(zv_media_packet_data(g_kept)),
                        zv_media_packet_size(g_kept)),
            g_kept_bytes);
  zv_media_packet_unref(g_kept);
  g_kept = nullptr;
  g_keep = false;
  media_codec_context_free(d);
}

TEST_F(CodecStream, SeiInsertionKeepsEveryUnitOfACrowdedAccessUnit) {
  open_encoder(MEDIA_CODEC_STANDARD_H264, h264_p_only(), [](media_codec_context* c) {
    media_codec_video_set_enable_sei(c, 1);
    c->params.video.scene = 1;
  });
  // Eight delimiters in front of the IDR: more units than the insertion collects.
  std::string original = g_units[0];
  std::string crowded;
  for (int i = 0; i < 8; ++i) crowded += std::string("\x00\x00\x00\x01\x09\xf0", 6);
  crowded += original;
  g_units[0] = crowded;
  encode_all();
  std::vector<int> t = nal_types(outs_[0].bytes, false);
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.front(), 6);  // the metadata goes in front of the whole payload
  std::vector<int> rest(t.begin() + 1, t.end());
  EXPECT_EQ(rest, nal_types(crowded, false));
  EXPECT_EQ(outs_[0].bytes.substr(outs_[0].bytes.size() - crowded.size()), crowded);
}

}  // namespace
}  // namespace codec_stream_test
