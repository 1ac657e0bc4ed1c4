// A carvo_input that plays packets from a table, so that a session can be driven
// through every read outcome: packets taken from a real stream (demuxed with FFmpeg),
// failures at chosen rows, end of data, reads that block until the input is cancelled.
#ifndef CARVO_TEST_INPUT_H
#define CARVO_TEST_INPUT_H

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "modules/libcarvo/libcarvo.h"
#include "modules/libcarvo/libcarvo_input.h"

namespace carvo_test {

struct TestPacket {
  std::string data;  // empty: the read hands back an empty packet
  int64_t pts = 0;
  int64_t dts = 0;
  int64_t duration = 0;
  uint32_t flags = 0;  // CARVO_PACKET_FLAG_KEY
  int result = 0;      // read_packet's result for this row (the packet is stamped first)
};

struct TestInputScript {
  int media_type = 0;  // 0 video, 1 audio
  std::shared_ptr<AVCodecParameters> codecpar;
  AVRational time_base{1, 1000};
  AVRational frame_rate{30, 1};
  int frame_rate_result = 0;
  int open_result = 0;
  int time_base_result = 0;
  std::vector<TestPacket> packets;
  int end_result = -9;            // after the last row
  bool block_at_end = false;      // after the last row wait until cancelled, then -9
  bool growing = false;
  int64_t size = -2;              // -2: the payload bytes of the table; -1 unknown
  uint32_t kind = CARVO_INPUT_KIND_FILE;
  std::vector<uint8_t> extradata;  // offered by get_extradata when not empty
};

// What the session did to an input, for the assertions.
struct TestInputCalls {
  std::atomic<int> opens{0}, closes{0}, cancels{0}, destroys{0}, reads{0};
  std::atomic<int> sync_min{0}, sync_max{0};
  std::atomic<int64_t> last_sync_max{0};
};

// A new input holding one reference for the caller (release it with carvo_input_close).
// calls may be null; it must outlive the input.
carvo_input* make_test_input(TestInputScript script, TestInputCalls* calls = nullptr);

// A bare input head that only counts its destruction into destroyed (which must outlive
// it), for tests of the head's references; one reference is the caller's.
carvo_input* make_counted_input(std::atomic<int>* destroyed);

// The packets of the first stream of media_type in path, read with FFmpeg. Missing
// timestamps (raw streams) are made up from the frame rate in the stream's time base;
// target_tb, when given, rescales everything into it. Empty packets on failure.
TestInputScript script_from_file(const std::string& path, int media_type, AVRational target_tb = {0, 0});

// The events a session fired, in order; pass EventLog::cb and the log as the user pointer.
using Event = std::pair<int, int>;  // (event, value)
class EventLog {
 public:
  static void cb(void* user, int event, int value);
  std::vector<Event> events() const;
  bool has_stop() const;

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};
std::string to_string(const std::vector<Event>& ev);

struct RunResult {
  int ret = 0;
  std::vector<Event> events;
};
// One synchronous run over a session opened with params (may be null); the session takes
// over the caller's references to the inputs.
RunResult run_session(const std::string& out, std::vector<carvo_input*> inputs,
                      zv_variant* params = nullptr);

// A run that finished and replaced the output: 0(0) 1(0), progress 0..99 never going
// back, 3, 2, 1(100), then 4(stop) once and last.
::testing::AssertionResult IsSuccessSequence(const std::vector<Event>& ev, int stop);
// A run that failed after it started: 0(0) 1(0), progress only, [extra...], 4(stop) once
// and last. extra: events expected just before the stop (3 and 2 of a failed replacement).
::testing::AssertionResult IsFailedRunSequence(const std::vector<Event>& ev, int stop,
                                               const std::vector<int>& extra = {});

// Lines of the default logger while the capture lives (the logger is opened on a
// callback at the given level and closed again afterwards).
class LogCapture {
 public:
  explicit LogCapture(uint32_t level = 4);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  bool contains(const std::string& text) const;
  int count(const std::string& text) const;
  std::vector<std::string> lines() const;

 private:
  static void on_line(void* user, uint32_t level, const char* file, uint32_t line, const char* text,
                      uint32_t length);
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace carvo_test

#endif
