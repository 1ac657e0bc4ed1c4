// Frames handed out by the frame reader are the host's: another thread may map and release
// them while the reader goes on decoding, repeating and re-stamping its own frames.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modules/libcarvo/libcarvo.h"
#include "support/test_util.h"

namespace {

uint64_t y_hash(zv_media_frame* f, int64_t* ts) {
  carvo_frame_view v;
  if (carvo_frame_map(f, &v) != 0) return 0;
  *ts = v.timestamp;
  uint64_t h = 1469598103934665603ull;
  for (uint32_t y = 0; y < v.height; y++)
    for (uint32_t x = 0; x < v.width; x++) h = (h ^ v.data[0][y * v.linesize[0] + x]) * 1099511628211ull;
  carvo_frame_unmap(f);
  return h;
}

TEST(FrameReaderConcurrency, HostThreadMapsAndReleasesWhileTheReaderRepeats) {
  // 10 fps on a 30 fps grid: two repeats of the reader's current frame per real frame.
  const std::string src = carvo_test::fixture(
      "fr_mt_10fps.mp4",
      "-f lavfi -i testsrc2=size=160x96:rate=10 -frames:v 20 -c:v libx264 -preset veryfast "
      "-threads 1 -bf 0 -pix_fmt yuv420p");
  carvo_input* in = nullptr;
  ASSERT_EQ(carvo_file_input_open(&in, src.c_str(), nullptr, 1), 0);
  zv_variant* params = carvo_param_alloc();
  carvo_param_set_int32(params, "frame-rate", 30);
  carvo_frame_reader* reader = nullptr;
  ASSERT_EQ(carvo_frame_reader_open(&reader, in, params), 0);
  carvo_param_free(params);
  carvo_input_close(&in);

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<zv_media_frame*, int64_t>> queue;
  bool done = false;
  std::vector<int64_t> seen;
  std::vector<uint64_t> hashes;
  std::thread host([&] {
    for (;;) {
      std::pair<zv_media_frame*, int64_t> item;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return done || !queue.empty(); });
        if (queue.empty()) return;
        item = queue.front();
        queue.pop_front();
      }
      int64_t ts = -1;
      hashes.push_back(y_hash(item.first, &ts));
      // The timestamp is the record's own, whatever the reader did meanwhile.
      seen.push_back(ts);
      EXPECT_EQ(ts, item.second);
      carvo_frame_release(&item.first);
    }
  });
  int rc;
  for (;;) {
    zv_media_frame* f = nullptr;
    rc = carvo_frame_reader_read(reader, &f);
    if (rc != 0) break;
    carvo_frame_view v;
    if (carvo_frame_map(f, &v) != 0) {
      ADD_FAILURE() << "unmappable frame";
      carvo_frame_release(&f);
      break;
    }
    const int64_t ts = v.timestamp;
    carvo_frame_unmap(f);
    std::lock_guard<std::mutex> lock(mu);
    queue.emplace_back(f, ts);
    cv.notify_one();
  }
  carvo_frame_reader_close(&reader);
  {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    cv.notify_one();
  }
  host.join();
  EXPECT_EQ(rc, CARVO_EEND);
  ASSERT_GE(seen.size(), 50u);
  for (size_t i = 1; i < seen.size(); i++) EXPECT_GT(seen[i], seen[i - 1]) << i;
  for (uint64_t h : hashes) EXPECT_NE(h, 0u);
}

}  // namespace
