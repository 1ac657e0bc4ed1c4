// Conversions between FFmpeg frames and packets and the library's records.
#include <gtest/gtest.h>

#include <string.h>

#include "media/zv_media_packet.h"
#include "media/zv_pixel_format.h"
#include "media/zv_video_frame.h"
#include "modules/libcarvo/frame_rate_processor.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/frame.h>
}

namespace {

TEST(FrameRateConvert, PixelFormatsFromFfmpeg) {
  // The YUVJ formats mean full range by themselves, so they expect 2 whatever the range field
  // says: YUVJ420P marked MPEG still gives 2. The plain formats follow the field, and an
  // unspecified range counts as 1.
  struct {
    int av, range;
    uint32_t base, want_range;
  } rows[] = {
      {AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, ZV_PIX_FMT_I420, 1},
      {AV_PIX_FMT_YUV420P, AVCOL_RANGE_UNSPECIFIED, ZV_PIX_FMT_I420, 1},
      {AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, ZV_PIX_FMT_I420, 2},
      {AV_PIX_FMT_YUV422P, AVCOL_RANGE_MPEG, ZV_PIX_FMT_I422, 1},
      {AV_PIX_FMT_YUV444P, AVCOL_RANGE_JPEG, ZV_PIX_FMT_I444, 2},
      {AV_PIX_FMT_YUVJ420P, AVCOL_RANGE_MPEG, ZV_PIX_FMT_I420, 2},
      {AV_PIX_FMT_YUVJ422P, AVCOL_RANGE_UNSPECIFIED, ZV_PIX_FMT_I422, 2},
      {AV_PIX_FMT_YUVJ444P, AVCOL_RANGE_JPEG, ZV_PIX_FMT_I444, 2},
  };
  for (const auto& r : rows) {
    zv_pixel_format f = carvo_pixel_format_from_av_range(r.av, r.range);
    EXPECT_EQ(zv_pixel_format_get_base(f), r.base) << r.av;
    EXPECT_EQ(zv_pixel_format_get_color_range(f), r.want_range) << r.av;
    EXPECT_EQ(zv_pixel_format_get_color_matrix(f), 5u) << r.av;
  }
  // Formats without a counterpart give 4095 as the whole value, so the comparison is made before
  // any part is taken out of it.
  for (int other : {AV_PIX_FMT_NV12, AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_RGB24, AV_PIX_FMT_NONE})
    EXPECT_EQ((uint32_t)carvo_pixel_format_from_av_range(other, AVCOL_RANGE_MPEG), 4095u)
        << other;
}

// The caller owns the frame. Lines are aligned to 32 bytes, so linesize can be larger than the
// picture: a 34 pixel wide 4:2:2 frame has 17 chroma bytes per line in a longer, padded line. The
// picture bytes are not filled in.
AVFrame* yuv_frame(int format, int w, int h) {
  AVFrame* f = av_frame_alloc();
  f->format = format;
  f->width = w;
  f->height = h;
  EXPECT_EQ(av_frame_get_buffer(f, 32), 0);
  return f;
}

TEST(FrameRateConvert, AvFrameIsWrappedWithoutCopy) {
  AVFrame* f = yuv_frame(AV_PIX_FMT_YUV422P, 34, 20);
  f->pts = 1234;
  // Noted before the handover, since f belongs to the media frame afterwards; equal pointers later
  // prove that no plane was copied.
  uint8_t* y = f->data[0];
  uint8_t* v = f->data[2];
  int v_line = f->linesize[2];
  zv_media_frame* mf = carvo_avframe_to_media_frame(f);  // owns f from here
  ASSERT_NE(mf, nullptr);
  EXPECT_EQ(mf->timestamp, 1234);
  EXPECT_EQ(mf->memory_type, (uint32_t)ZV_MEMORY_CUSTOM);
  EXPECT_EQ(mf->desc.video.width, 34u);
  EXPECT_EQ(zv_pixel_format_get_base(mf->desc.video.format), (uint32_t)ZV_PIX_FMT_I422);
  zv_frame_buffer view;
  ASSERT_EQ(zv_media_frame_map(mf, &view, ZV_FRAME_MAP_READ), 0);
  EXPECT_EQ(view.planes, 3);
  EXPECT_EQ(view.data[0], y);
  EXPECT_EQ(view.data[2], v);
  EXPECT_EQ(view.linesize[2], (uint32_t)v_line);
  EXPECT_EQ(view.rows[0], 20u);
  EXPECT_EQ(view.rows[1], 20u) << "4:2:2 chroma keeps every row";
  zv_media_frame_unmap(mf, ZV_FRAME_MAP_READ);
  zv_media_frame_unref(mf);  // frees f; the sanitizer build sees a leak otherwise
}

TEST(FrameRateConvert, NarrowLinesAndUnknownFormatsAreRefused) {
  AVFrame* f = yuv_frame(AV_PIX_FMT_YUV420P, 64, 16);
  // Half of the 64 bytes a luma line needs. Wrapping still succeeds; it is the map that refuses,
  // and the map count must stay 0 so that no unmap is owed.
  f->linesize[0] = 32;
  zv_media_frame* mf = carvo_avframe_to_media_frame(f);
  ASSERT_NE(mf, nullptr);
  zv_frame_buffer view;
  EXPECT_EQ(zv_media_frame_map(mf, &view, ZV_FRAME_MAP_READ), -104);
  EXPECT_EQ(zv_media_frame_map_count(mf), 0);
  zv_media_frame_unref(mf);
  // No pointer to this frame is kept here, so releasing it is left to the converter even when it
  // returns null.
  EXPECT_EQ(carvo_avframe_to_media_frame(yuv_frame(AV_PIX_FMT_NV12, 16, 16)), nullptr);
  EXPECT_EQ(carvo_avframe_to_media_frame(nullptr), nullptr);
}

TEST(FrameRateConvert, PacketsBothWays) {
  const uint8_t bytes[] = {0, 0, 0, 1, 0x65, 0x88, 0x84};
  AVPacket* src = av_packet_alloc();
  ASSERT_EQ(av_new_packet(src, sizeof bytes), 0);
  memcpy(src->data, bytes, sizeof bytes);
  zv_media_packet* mp = carvo_media_packet_from_avpacket(src);
  ASSERT_NE(mp, nullptr);
  ASSERT_EQ(zv_media_packet_size(mp), sizeof bytes);
  EXPECT_NE(zv_media_packet_data(mp), src->data) << "the payload is copied";
  EXPECT_EQ(memcmp(zv_media_packet_data(mp), bytes, sizeof bytes), 0);
  // The source goes first, so the later reads of mp depend on its own copy of the payload.
  av_packet_free(&src);

  AVPacket* view = carvo_avpacket_from_media_packet(mp);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->data, zv_media_packet_data(mp)) << "no copy back";
  EXPECT_EQ(view->size, (int)sizeof bytes);
  // Without a buffer reference the view does not keep the bytes alive, so mp has to outlive it.
  EXPECT_EQ(view->buf, nullptr);
  av_packet_free(&view);  // owns no buffer, so the media packet's bytes stay
  EXPECT_EQ(zv_media_packet_data(mp)[4], 0x65);
  zv_media_packet_unref(mp);

  // A packet without payload still converts to a record of size 0; only a null pointer gives null.
  AVPacket* empty = av_packet_alloc();
  zv_media_packet* none = carvo_media_packet_from_avpacket(empty);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(zv_media_packet_size(none), 0u);
  zv_media_packet_unref(none);
  av_packet_free(&empty);
  EXPECT_EQ(carvo_media_packet_from_avpacket(nullptr), nullptr);
  EXPECT_EQ(carvo_avpacket_from_media_packet(nullptr), nullptr);
}

}  // namespace
