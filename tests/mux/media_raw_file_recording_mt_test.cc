// A recording written in real time by the recording tool, followed by readers on other
// threads until the host completes the files.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "modules/libcarvo_util/carvo_file.h"
#include "modules/libcarvo_util/media_raw_file.h"
#include "mux/make_recording_support.h"
#include "support/test_util.h"

using carvo_test::TempDir;
using namespace recording_test;

TEST(MakeRecordingConcurrency, RealTimeRecordingIsFollowedToTheEnd) {
  TempDir dir;
  const std::string h264 = carvo_test::h264_annexb(), aac = carvo_test::aac_adts();
  std::atomic<int> status{-1};
  std::thread recorder([&] {
    auto r = make_recording("--realtime --speed 2 --video " + carvo_test::shell_quote(h264) +
                            " --audio " + carvo_test::shell_quote(aac) + " --out " +
                            carvo_test::shell_quote(dir.path()));
    status = r.status;
  });
  // The recorder creates its files at once; the readers open them while they are empty.
  for (int i = 0; i < 200 && !carvo_test::file_exists(dir.file("audio.index")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(carvo_test::file_exists(dir.file("audio.index")));

  PairReader video(dir.path(), "video", 0), audio(dir.path(), "audio", 0);
  ASSERT_EQ(video.read_header(), 0);
  ASSERT_EQ(audio.read_header(), 0);
  EXPECT_EQ(carvo_file_size(video.file), -1);  // still growing

  // When the recorder is done the host completes every file with its final size, which
  // ends the reads that are waiting.
  std::thread host([&] {
    recorder.join();
    for (auto* p : {&video, &audio}) {
      const char* name = p == &video ? "video" : "audio";
      auto index_size = static_cast<int64_t>(carvo_test::read_file(dir.file(std::string(name) + ".index")).size());
      auto content_size = static_cast<int64_t>(carvo_test::read_file(dir.file(std::string(name) + ".content")).size());
      media_raw_index_file_complete(p->index, index_size);
      carvo_file_complete(p->file, content_size);
    }
  });
  int vend = 0, aend = 0;
  std::vector<Record> v, a;
  std::thread audio_reader([&] { a = audio.all(&aend); });
  v = video.all(&vend);
  audio_reader.join();
  host.join();
  EXPECT_EQ(status.load(), 0);
  EXPECT_EQ(vend, -9);
  EXPECT_EQ(aend, -9);

  // Every record arrived, in order, with the bytes the recorder wrote.
  ASSERT_EQ(v.size(), 60u);
  EXPECT_EQ(static_cast<int>(a.size()), audio_frames(aac));
  for (auto* recs : {&v, &a}) {
    std::string joined;
    for (const auto& rec : *recs) {
      EXPECT_EQ(rec.block.data_offset, joined.size());
      joined += rec.payload;
    }
    EXPECT_EQ(joined, carvo_test::read_file(recs == &v ? h264 : aac));
  }
}
