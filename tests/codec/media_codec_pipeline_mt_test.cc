// Outputs handed to the pipeline from a codec's own thread while the sender sends,
// receives and finally closes the context.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "codec/media_codec_context.h"
#include "media/zv_video_frame.h"
#include "support/frame_util.h"

namespace {

// Calls media_codec_done from a second thread while the test thread receives from the same decoder
// context or closes it. The entry accepts packets without producing anything, so the outputs come
// from that thread alone. Frames carry their index as timestamp, which is how order is checked.
// The thread is joined before the context is freed, since it uses the context until its last
// output.
int accept_packet(media_codec_context*, zv_media_packet*, media_codec_attach_data*) { return 0; }

media_codec_entry threaded_decoder() {
  media_codec_entry e{};
  e.name = "threaded-decoder";
  e.media_kind = MEDIA_CODEC_KIND_VIDEO;
  e.standard = MEDIA_CODEC_STANDARD_MJPG;
  e.send_packet = accept_packet;
  return e;
}

zv_media_frame* small_frame(int64_t ts) {
  zv_media_frame* f = zv_video_frame_alloc(carvo_test::i420_desc(16, 16), nullptr);
  f->timestamp = ts;
  return f;
}

TEST(CodecPipelineConcurrency, CodecThreadOutputsReachTheSenderInOrder) {
  media_codec_entry e = threaded_decoder();
  media_codec_context* ctx = media_codec_context_alloc("mt", &e, false);
  // The queue must hold all 2000 outputs even if the receiver lags. A lost frame would keep next
  // from reaching kCount and the loop below would not end.
  media_codec_set_max_queue_size(ctx, 4096);
  ASSERT_EQ(media_codec_open(ctx, nullptr), 0);
  zv_media_packet* p = zv_media_packet_alloc(4);
  ASSERT_EQ(media_codec_send_packet(ctx, p, nullptr), 0);  // this thread becomes the sender
  zv_media_packet_unref(p);
  const int kCount = 2000;
  std::thread codec([&] {
    for (int i = 0; i < kCount; ++i) {
      zv_media_frame* f = small_frame(i);
      EXPECT_EQ(media_codec_done(ctx, f, nullptr), 0);
      zv_media_frame_unref(f);
    }
  });
  int64_t next = 0;
  while (next < kCount) {
    zv_media_frame* f = nullptr;
    if (media_codec_receive_frame(ctx, &f, nullptr) == 0) {
      EXPECT_EQ(f->timestamp, next);
      ++next;
      zv_media_frame_unref(f);
    } else {
      std::this_thread::yield();
    }
  }
  codec.join();
  media_codec_context_free(ctx);
}

TEST(CodecPipelineConcurrency, OutputsDuringCloseAreDroppedNotLost) {
  media_codec_entry e = threaded_decoder();
  media_codec_context* ctx = media_codec_context_alloc("mt-close", &e, false);
  ASSERT_EQ(media_codec_open(ctx, nullptr), 0);
  // Holds the codec thread back until just before the close, so that the two overlap.
  std::atomic<bool> go{false};
  std::atomic<int> dropped{0}, queued{0};
  std::thread codec([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 500; ++i) {
      zv_media_frame* f = small_frame(i);
      // A queued frame has two references, the ring's and this thread's; a refused one has just
      // this thread's.
      int rc = media_codec_done(ctx, f, nullptr);
      (rc == MEDIA_CODEC_ECLOSED ? dropped : queued)++;
      // The caller keeps its reference either way.
      EXPECT_EQ(zv_media_frame_refcount(f), rc == 0 ? 2 : 1);
      zv_media_frame_unref(f);
    }
  });
  go = true;
  media_codec_close(ctx);
  codec.join();
  // The split depends on timing, so only the sum is fixed.
  EXPECT_EQ(dropped + queued, 500);
  media_codec_context_free(ctx);  // the ring's references are released here
}

}  // namespace
