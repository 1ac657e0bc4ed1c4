// Coded H.264 and HEVC through codec contexts: fake codecs replay access units of streams
// made with ffmpeg, so that what the pipeline does with them can be checked against
// ffmpeg's own reading of the same bytes. The fixture, the fake codecs and the unit
// splitting shared by the codec stream tests.
#ifndef CARVO_TEST_MEDIA_CODEC_STREAM_UTIL_H
#define CARVO_TEST_MEDIA_CODEC_STREAM_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "codec/media_codec_context.h"
#include "codec/media_codec_context_internal.h"
#include "codec/media_codec_video.h"
#include "media/zv_video_frame.h"
#include "support/raw_recording.h"
#include "support/test_util.h"
#include "support/frame_util.h"

namespace codec_stream_test {

using carvo_test::fixture;
using carvo_test::run_cmd;
using carvo_test::shell_quote;

inline constexpr uint32_t kW = 160, kH = 96;

inline std::string h264_bframes() {
  return fixture("au160_bf.h264",
                 "-f lavfi -i testsrc2=size=160x96:rate=30 -frames:v 14 -c:v libx264 -preset veryfast "
                 "-threads 1 -g 6 -bf 2 -pix_fmt yuv420p -colorspace bt709 -color_primaries bt709 "
                 "-color_trc bt709 -bsf:v h264_mp4toannexb");
}
inline std::string h264_p_only() {
  return fixture("au160_p.h264",
                 "-f lavfi -i testsrc2=size=160x96:rate=30 -frames:v 10 -c:v libx264 -preset ultrafast "
                 "-threads 1 -g 5 -bf 0 -pix_fmt yuv420p -bsf:v h264_mp4toannexb");
}
inline std::string hevc_bframes() {
  return fixture("au160_bf.hevc",
                 "-f lavfi -i testsrc2=size=160x96:rate=30 -frames:v 14 -c:v libx265 -preset veryfast "
                 "-x265-params keyint=6:bframes=2:log-level=error:frame-threads=1 -pix_fmt yuv420p");
}

// The access units of a raw stream, as ffprobe cuts it into packets.
inline std::vector<std::string> access_units(const std::string& path) {
  return carvo_test::packet_bytes(path);
}

// Types of the units of an Annex B access unit, in order.
inline std::vector<int> nal_types(const std::string& au, bool hevc) {
  std::vector<int> t;
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      uint8_t b = static_cast<uint8_t>(au[i + 3]);
      t.push_back(hevc ? (b >> 1) & 0x3f : b & 0x1f);
      i += 2;
    }
  }
  return t;
}

struct Unit {
  int type;
  std::string bytes;  // with its start code
  size_t start_code;
};

// Annex B units; a zero in front of 00 00 01 belongs to a four-byte start code, and
// zeros at a unit's end are trailing bytes of the stream, not of the unit.
inline std::vector<Unit> split_units(const std::string& au, bool hevc) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      at.push_back(i > 0 && au[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  }
  std::vector<Unit> out;
  for (size_t k = 0; k < at.size(); ++k) {
    size_t end = k + 1 < at.size() ? at[k + 1] : au.size();
    Unit u;
    while (end > at[k] + 4 && au[end - 1] == 0) --end;
    u.bytes = au.substr(at[k], end - at[k]);
    u.start_code = u.bytes[2] == 1 ? 3 : 4;
    uint8_t b = static_cast<uint8_t>(u.bytes[u.start_code]);
    u.type = hevc ? (b >> 1) & 0x3f : b & 0x1f;
    out.push_back(u);
  }
  return out;
}

inline zv_media_packet* packet_of(media_codec_context* ctx, const std::string& bytes, int64_t ts = 0) {
  zv_media_packet* p = media_codec_alloc_packet(ctx, static_cast<uint32_t>(bytes.size()));
  std::memcpy(zv_media_packet_data(p), bytes.data(), bytes.size());
  p->timestamp = ts;
  return p;
}

inline std::string bytes_of(zv_media_packet* p) {
  return std::string(reinterpret_cast<const char*>(zv_media_packet_data(p)), zv_media_packet_size(p));
}

// ---- the replaying encoder ----
inline std::vector<std::string> g_units;
inline size_t g_next = 0;

inline int replay_send(media_codec_context* ctx, zv_media_frame* frame, media_codec_attach_data* attach) {
  if (!frame || g_next >= g_units.size()) return 0;
  const std::string& au = g_units[g_next++];
  return media_codec_done_with_data(ctx, reinterpret_cast<const uint8_t*>(au.data()),
                                    static_cast<uint32_t>(au.size()), attach);
}

inline media_codec_entry replay_entry(uint32_t standard) {
  media_codec_entry e{};
  e.name = "replay-encoder";
  e.media_kind = MEDIA_CODEC_KIND_VIDEO;
  e.standard = standard;
  e.provider = 903;
  e.send_frame = replay_send;
  return e;
}

// ---- a decoder that hands each packet back as a frame ----
inline std::vector<std::vector<int>> g_dec_nals;
inline bool g_keep = false;
inline zv_media_packet* g_kept = nullptr;  // a packet the decoder holds on to, as an async one would
inline std::string g_kept_bytes;
inline int frame_back(media_codec_context* ctx, zv_media_packet* p, media_codec_attach_data* a) {
  if (!p) return 0;
  std::string bytes(reinterpret_cast<const char*>(zv_media_packet_data(p)), zv_media_packet_size(p));
  g_dec_nals.push_back(nal_types(bytes, false));
  if (g_keep && !g_kept) {
    g_kept = zv_media_packet_ref(p);
    g_kept_bytes = bytes;
  }
  zv_media_frame* f = zv_video_frame_alloc(carvo_test::i420_desc(kW, kH), nullptr);
  f->timestamp = p->timestamp;
  int rc = media_codec_done(ctx, f, a);
  zv_media_frame_unref(f);
  return rc;
}

inline media_codec_entry frame_back_entry(uint32_t standard) {
  media_codec_entry e{};
  e.name = "frame-back";
  e.media_kind = MEDIA_CODEC_KIND_VIDEO;
  e.standard = standard;
  e.provider = 904;
  e.send_packet = frame_back;
  return e;
}

// ---- the fixture: a replaying encoder context and what it handed out ----
struct Output {
  std::string bytes;
  uint32_t flags;
  media_codec_attach_video video;
  zv_variant* params;  // owned
};

class CodecStream : public ::testing::Test {
 protected:
  void TearDown() override {
    for (Output& o : outs_) zv_variant_unref(o.params);
    if (ctx_) media_codec_context_free(ctx_);
  }
  void open_encoder(uint32_t standard, const std::string& path, void (*setup)(media_codec_context*) = nullptr) {
    g_units = access_units(path);
    g_next = 0;
    ASSERT_FALSE(g_units.empty());
    entry_ = replay_entry(standard);
    ctx_ = media_codec_context_alloc("replay", &entry_, false);
    media_codec_video_set_width(ctx_, kW);
    media_codec_video_set_height(ctx_, kH);
    media_codec_video_set_pixel_format(ctx_, ZV_PIX_FMT_I420);
    if (setup) setup(ctx_);
    ASSERT_EQ(media_codec_open(ctx_, nullptr), 0);
  }
  void encode_all(zv_variant* keyvalues = nullptr) {
    for (size_t i = 0; i < g_units.size(); ++i) {
      zv_media_frame* f = zv_video_frame_alloc(carvo_test::i420_desc(kW, kH), nullptr);
      f->timestamp = static_cast<int64_t>(i) * 33;
      if (keyvalues) zv_media_frame_set_attach(f, "keyvalues", keyvalues);
      ASSERT_EQ(media_codec_send_frame(ctx_, f, nullptr), 0) << i;
      zv_media_frame_unref(f);
      zv_media_packet* p = nullptr;
      media_codec_attach_data* a = nullptr;
      ASSERT_EQ(media_codec_receive_packet(ctx_, &p, &a), 0) << i;
      ASSERT_NE(a, nullptr);
      Output o;
      o.bytes.assign(reinterpret_cast<const char*>(zv_media_packet_data(p)), zv_media_packet_size(p));
      o.flags = p->flags;
      o.video = a->video;
      o.params = a->params ? zv_variant_clone(a->params) : nullptr;
      outs_.push_back(o);
      zv_media_packet_unref(p);
      media_codec_attach_data_unref(a);
    }
  }
  std::string write_outputs(const std::string& name) {
    std::string all;
    for (const Output& o : outs_) all += o.bytes;
    std::string path = dir_.file(name);
    carvo_test::write_file(path, all);
    return path;
  }
  carvo_test::TempDir dir_;
  media_codec_entry entry_{};
  media_codec_context* ctx_ = nullptr;
  std::vector<Output> outs_;
};

}  // namespace codec_stream_test

#endif
