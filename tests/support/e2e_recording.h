// Set-up of the end-to-end recording tests: events, raw pairs, sessions over file inputs,
// MP4 checks.
#ifndef CARVO_TEST_E2E_RECORDING_H
#define CARVO_TEST_E2E_RECORDING_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "modules/libcarvo/libcarvo.h"
#include "support/raw_recording.h"
#include "support/test_util.h"

namespace e2e {

// CARVO_TEST_LOG=1 prints the library's log lines (level 5 and below) while a test runs.
struct LogEnv : ::testing::Environment {
  static void print(void*, uint32_t level, const char* file, uint32_t line, const char* text,
                    uint32_t length) {
    fprintf(stderr, "[%u] %s:%u %.*s\n", level, file, line, static_cast<int>(length), text);
  }
  void SetUp() override {
    if (!getenv("CARVO_TEST_LOG")) return;
    carvo_default_logger_open_with_callback(print, nullptr, 0);
    carvo_default_logger_set_level(5);
  }
  void TearDown() override { carvo_default_logger_close(); }
};

using carvo_test::Props;
using carvo_test::TempDir;
using carvo_test::probe_packets;
using carvo_test::probe_streams;
using carvo_test::read_file;
using carvo_test::write_file;

using Event = std::pair<int, int>;

struct Events {
  std::mutex lock;
  std::vector<Event> list;
  static void cb(void* user, int event, int value) {
    auto* e = static_cast<Events*>(user);
    std::lock_guard<std::mutex> g(e->lock);
    e->list.emplace_back(event, value);
  }
  std::vector<Event> get() {
    std::lock_guard<std::mutex> g(lock);
    return list;
  }
  // Waits for event 4 of an asynchronous run (a stop would cancel growing inputs).
  bool wait_stop(int seconds) {
    for (int i = 0; i < seconds * 20; i++) {
      {
        std::lock_guard<std::mutex> g(lock);
        if (!list.empty() && list.back().first == 4) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

// A successful run: 0(0) 1(0) 1(..).. 3(c) 2(d) 1(100) 4(code), progress never falling back.
inline void expect_success_events(const std::vector<Event>& ev, int stop_code) {
  ASSERT_GE(ev.size(), 6u);
  EXPECT_EQ(ev[0], Event(0, 0));
  EXPECT_EQ(ev[1], Event(1, 0));
  size_t n = ev.size();
  EXPECT_EQ(ev[n - 4].first, 3);
  EXPECT_EQ(ev[n - 3].first, 2);
  EXPECT_GT(ev[n - 3].second, 0);
  EXPECT_EQ(ev[n - 2], Event(1, 100));
  EXPECT_EQ(ev[n - 1], Event(4, stop_code));
  int last = 0;
  for (size_t i = 1; i < n - 4; i++) {
    EXPECT_EQ(ev[i].first, 1) << i;
    EXPECT_GE(ev[i].second, last) << i;
    EXPECT_LE(ev[i].second, 99) << i;
    last = ev[i].second;
  }
}

struct RawPair {
  std::string content, index;
};

// A complete raw pair made from an elementary stream and its packet layout.
inline RawPair make_pair(const TempDir& dir, const std::string& name, const std::string& src,
                  uint16_t type, double ms_per_packet, const std::string& index_tail = "") {
  RawPair p{dir.file(name + ".content"), dir.file(name + ".index")};
  write_file(p.content, read_file(src));
  write_file(p.index, carvo_test::raw_index_for(carvo_test::packet_spans(src), type, ms_per_packet) +
                          index_tail);
  return p;
}

constexpr double kVideoMs = 1000.0 / 30;
constexpr double kAudioMs = 1024 * 1000.0 / 48000;

// One session over file inputs: open, add, start; closed with its inputs at the end.
struct Session {
  carvo_session* s = nullptr;
  std::vector<carvo_input*> inputs;
  ~Session() {
    carvo_close(&s);
    for (auto*& in : inputs) carvo_input_close(&in);
  }
  int open(const std::string& out, int async) { return carvo_open(&s, out.c_str(), async); }
  int start(Events* ev) { return carvo_start(s, Events::cb, ev); }
  int add(const std::string& content, const std::string& index, int complete) {
    carvo_input* in = nullptr;
    int r = carvo_file_input_open(&in, content.c_str(), index.empty() ? nullptr : index.c_str(),
                                  complete);
    if (r != 0) return r;
    inputs.push_back(in);
    return carvo_add_input(s, in);
  }
  int add(const RawPair& pair, int complete) { return add(pair.content, pair.index, complete); }
};

inline size_t packet_count(const std::string& src) { return carvo_test::packet_spans(src).size(); }

inline int count_key(const std::vector<Props>& pkts) {
  int n = 0;
  for (auto& p : pkts) n += !p.at("flags").empty() && p.at("flags")[0] == 'K';
  return n;
}

// Streams of an MP4 as ffprobe sees them, plus a clean decode and faststart.
inline void check_mp4(const std::string& path, size_t video_frames, size_t audio_frames) {
  ASSERT_TRUE(carvo_test::file_exists(path));
  EXPECT_FALSE(carvo_test::file_exists(path + ".tmp"));
  std::vector<Props> streams = probe_streams(path);
  size_t expected = (video_frames > 0) + (audio_frames > 0);
  ASSERT_EQ(streams.size(), expected);
  for (auto& st : streams) {
    if (st["codec_type"] == "video" && video_frames > 0) {
      EXPECT_EQ(st["nb_read_packets"], std::to_string(video_frames));
    }
    if (st["codec_type"] == "audio" && audio_frames > 0) {
      EXPECT_EQ(st["nb_read_packets"], std::to_string(audio_frames));
    }
  }
  EXPECT_TRUE(carvo_test::is_faststart(path));
  EXPECT_EQ(carvo_test::decode_errors(path), "");
}

}  // namespace e2e

#endif
