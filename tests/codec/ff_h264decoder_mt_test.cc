// Decoded frames released on another thread while the decoder goes on and after the
// context is gone: the free list and the shared decoder handle under concurrent use.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "codec/ff_h264decoder.h"
#include "codec/media_codec_context.h"
#include "media/zv_video_frame.h"
#include "support/raw_recording.h"
#include "support/test_util.h"

namespace {

TEST(FfDecoderConcurrency, FramesReleasedOnAnotherThread) {
  // B-frames make the decoder hold pictures back, so frames come out both during sending and after
  // the end of input.
  std::string path = carvo_test::fixture(
      "dec_mt.h264", "-f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 60 -c:v libx264 "
                     "-preset ultrafast -threads 1 -g 10 -bf 2 -pix_fmt yuv420p -f h264");
  std::vector<std::string> units = carvo_test::packet_bytes(path);
  ASSERT_EQ(units.size(), 60u);
  int rc = media_codec_register(&ff_h264decoder_entry);
  // Another test in the same process may have registered the entry already.
  ASSERT_TRUE(rc == 0 || rc == MEDIA_CODEC_EEXIST);
  media_codec_context* ctx = media_codec_context_alloc("dec-mt", &ff_h264decoder_entry, false);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(media_codec_open(ctx, nullptr), 0);

  // Guards queue and done. The counter mapped needs no lock: only the releaser writes it, and it
  // is read after the join.
  std::mutex m;
  std::condition_variable cv;
  std::deque<zv_media_frame*> queue;
  bool done = false;
  uint32_t mapped = 0;
  std::thread releaser([&] {
    for (;;) {
      zv_media_frame* f = nullptr;
      {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return done || !queue.empty(); });
        // Reached with an empty queue only once done is set, so frames still queued at shutdown
        // are handled before the thread leaves.
        if (queue.empty()) return;
        f = queue.front();
        queue.pop_front();
      }
      zv_frame_buffer buf{};
      if (zv_media_frame_map(f, &buf, ZV_FRAME_MAP_READ) == 0) {
        volatile uint8_t sink = 0;
        // Column 319 is the last visible pixel of a 320-wide row, so each row is touched at its
        // far end. The volatile sink keeps the reads from being optimised away.
        for (uint32_t y = 0; y < buf.rows[0]; y++) sink = sink ^ buf.data[0][y * buf.linesize[0] + 319];
        zv_media_frame_unmap(f, ZV_FRAME_MAP_READ);
        mapped++;
      }
      zv_media_frame_unref(f);
    }
  });
  auto collect = [&] {
    zv_media_frame* f = nullptr;
    while (media_codec_receive_frame(ctx, &f, nullptr) == 0) {
      // The queue takes over the reference received here; the releaser drops it.
      std::lock_guard<std::mutex> lock(m);
      queue.push_back(f);
      cv.notify_one();
    }
  };
  int64_t ts = 0;
  for (const std::string& u : units) {
    zv_media_packet* p = zv_media_packet_alloc(static_cast<uint32_t>(u.size()));
    std::memcpy(zv_media_packet_data(p), u.data(), u.size());
    p->timestamp = ts;
    ts += 33;
    media_codec_send_packet(ctx, p, nullptr);
    zv_media_packet_unref(p);
    collect();
  }
  media_codec_set_eof(ctx);
  collect();
  // The context goes while the other thread may still hold frames.
  media_codec_context_free(ctx);
  {
    std::lock_guard<std::mutex> lock(m);
    // Set under the lock, so the releaser cannot miss it between testing its condition and going
    // to sleep.
    done = true;
  }
  cv.notify_one();
  releaser.join();
  EXPECT_EQ(mapped, 60u);
}

}  // namespace
