// The exported session interface from the host's side: arguments, codes, configuration
// from "carvo.json", the FFmpeg log bridge, and the shared helpers behind them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <string>
#include <utility>

extern "C" {
#include <libavutil/log.h>
}

#include "base/zv_process.h"
#include "modules/libcarvo/common.h"
#include "modules/libcarvo/libcarvo.h"
#include "modules/libcarvo/libcarvo_input.h"
#include "modules/libcarvo/libcarvo_session.h"
#include "support/counting_allocator.h"
#include "support/test_input.h"
#include "support/test_util.h"

using namespace carvo_test;

namespace {

// text matches pattern, where '9' stands for any digit, 'h' for a lower-case hex digit
// and every other character for itself.
bool shaped(const std::string& text, const std::string& pattern) {
  // Equal lengths are required first, which also keeps pattern[i] in range in the loop. With the
  // pattern "v9h", "v3f" matches, while "v3F" and "v3" do not.
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i], p = pattern[i];
    // The cast matters because isdigit is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    const bool ok = p == '9'   ? std::isdigit(static_cast<unsigned char>(c)) != 0
                    : p == 'h' ? (std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'))
                               : c == p;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// The code tells which argument was null: -1 when there is nowhere to store the session, -6 when
// the path or the session itself is missing.
TEST(SessionApi, NullArguments) {
  EXPECT_EQ(carvo_open(nullptr, "x.mp4", 0), -1);
  EXPECT_EQ(carvo_open_ex(nullptr, "x.mp4", nullptr), -1);
  // A non-null junk value shows that a refused open overwrites the pointer with null. It must
  // never be dereferenced.
  carvo_session* s = reinterpret_cast<carvo_session*>(0x1);
  EXPECT_EQ(carvo_open(&s, nullptr, 0), -6);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(carvo_start(nullptr, nullptr, nullptr), -6);
  EXPECT_EQ(carvo_add_input(nullptr, nullptr), -6);
  EXPECT_EQ(carvo_rate_set(nullptr, 0, 50), -6);
  EXPECT_EQ(carvo_rate_factor_set(nullptr, 10), -6);
  EXPECT_EQ(carvo_session_duration(nullptr), 0u);
  // These return nothing, so getting past them without a crash is the check. Close has to accept
  // both a null argument and a pointer to a null session.
  carvo_stop(nullptr, 1);
  carvo_close(nullptr);
  carvo_session* none = nullptr;
  carvo_close(&none);
}

TEST(SessionApi, VersionAndErrmsg) {
  // The 9 in the prefix goes through shaped() as well and so matches any digit there. The whole
  // string must be 54 characters long: 14 of prefix and 40 lower-case hex digits.
  EXPECT_TRUE(shaped(carvo_version(), "BKS_v2.2.0.19_" + std::string(40, 'h'))) << carvo_version();
  EXPECT_STREQ(carvo_errmsg(), "ok");
}

// A session that is opened and closed without a start never creates the output itself. Close
// clears the caller's pointer but leaves the temporary file on disk.
TEST(SessionApi, OpenCreatesTheTemporaryFileAndCloseLeavesIt) {
  TempDir dir;
  const std::string out = dir.file("out.mp4");
  carvo_session* s = nullptr;
  ASSERT_EQ(carvo_open(&s, out.c_str(), 0), 0);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(file_exists(out + ".tmp"));
  carvo_close(&s);
  EXPECT_EQ(s, nullptr);
  EXPECT_TRUE(file_exists(out + ".tmp"));
  EXPECT_FALSE(file_exists(out));
}

TEST(SessionApi, OpenFailures) {
  TempDir dir;
  LogCapture logs;
  carvo_session* s = nullptr;
  EXPECT_EQ(carvo_open(&s, dir.file("no/such/dir/out.mp4").c_str(), 0), -2);
  EXPECT_EQ(s, nullptr);
  EXPECT_TRUE(logs.contains("Could not open output file"));
  // This has to come before the second open, because the capture keeps the lines of both.
  EXPECT_FALSE(logs.contains("is not utf8"));
  // The bytes 0xff and 0xfe never occur in valid UTF-8. The code is -2 as for the missing
  // directory, so only the log tells the two failures apart.
  EXPECT_EQ(carvo_open(&s, dir.file("no/\xff\xfe/out.mp4").c_str(), 0), -2);
  EXPECT_TRUE(logs.contains("output file is not utf8 string"));
}

// A colon must not make FFmpeg look for a protocol: the name is a plain file.
TEST(SessionApi, PathsWithAColonArePlainFiles) {
  TempDir dir;
  const std::string out = dir.file("rec:2024 take.mp4");
  carvo_session* s = nullptr;
  ASSERT_EQ(carvo_open(&s, out.c_str(), 0), 0);
  carvo_input* in = make_test_input(script_from_file(h264_annexb(), 0, AVRational{1, 30000}));
  carvo_add_input(s, in);
  // The host may drop its reference before the start, because the session took its own when the
  // input was added.
  carvo_input_close(&in);
  EXPECT_EQ(carvo_start(s, nullptr, nullptr), 0);
  carvo_close(&s);
  EXPECT_TRUE(file_exists(out));
  EXPECT_EQ(decode_errors(out), "");
}

TEST(SessionApi, StartRefusals) {
  TempDir dir;
  carvo_session* s = nullptr;
  ASSERT_EQ(carvo_open(&s, dir.file("out.mp4").c_str(), 0), 0);
  {
    LogCapture logs;
    // A start without inputs is refused but does not spoil the session: the same one accepts an
    // input afterwards.
    EXPECT_EQ(carvo_start(s, nullptr, nullptr), -4);
    EXPECT_TRUE(logs.contains("No track found to mix"));
  }
  carvo_input* in = make_test_input(script_from_file(h264_annexb(), 0, AVRational{1, 30000}));
  EXPECT_EQ(carvo_add_input(s, in), 0);
  // The stop is remembered although nothing is running, so the start further down returns -1
  // without firing a single event.
  carvo_stop(s, -1);
  EXPECT_EQ(s->keep_output.load(), 1u);  // a negative keep leaves it as it was
  EventLog log;
  EXPECT_EQ(carvo_start(s, EventLog::cb, &log), -1);  // a stop before the start
  EXPECT_TRUE(log.events().empty());
  carvo_close(&s);
  carvo_input_close(&in);
}

TEST(SessionApi, InputReferences) {
  TempDir dir;
  // Declared before the input that reports to it, so the counters outlive it.
  TestInputCalls calls;
  carvo_input* in = make_test_input(script_from_file(h264_annexb(), 0, AVRational{1, 30000}), &calls);
  carvo_session* s = nullptr;
  ASSERT_EQ(carvo_open(&s, dir.file("out.mp4").c_str(), 0), 0);
  ASSERT_EQ(carvo_add_input(s, in), 0);
  carvo_input_close(&in);  // the host's reference
  EXPECT_EQ(in, nullptr);
  // The session still holds a reference here, so the input is destroyed only when the session
  // closes.
  EXPECT_EQ(calls.destroys.load(), 0);
  carvo_close(&s);
  EXPECT_EQ(calls.destroys.load(), 1);
  EXPECT_EQ(calls.closes.load(), 0);  // never run: never closed
}

TEST(SessionApi, NoLeaksOverARun) {
  TempDir dir;
  TestInputScript v = script_from_file(h264_annexb(), 0, AVRational{1, 30000});
  TestInputScript a = script_from_file(aac_adts(), 1, AVRational{1, 48000});
  // The scripts are loaded before the counter starts, so the balance covers the inputs, the
  // session and the run rather than the reading of fixtures.
  CountingAllocator counting;
  {
    carvo_session* s = nullptr;
    ASSERT_EQ(carvo_open(&s, dir.file("out.mp4").c_str(), 0), 0);
    carvo_input* vi = make_test_input(std::move(v));
    carvo_input* ai = make_test_input(std::move(a));
    carvo_add_input(s, vi);
    carvo_add_input(s, ai);
    carvo_input_close(&vi);
    carvo_input_close(&ai);
    EXPECT_EQ(carvo_start(s, nullptr, nullptr), 0);
    carvo_close(&s);
  }
  EXPECT_EQ(counting.live(), 0);
}

TEST(SessionApi, FfmpegThresholdFollowsTheLoggerLevel) {
  TempDir dir;
  struct Case {
    uint32_t logger_level;
    int ff_param;  // -1: not given
    int want;
  };
  // FFmpeg's numbers are 16 for errors, 24 for warnings, 32 for info and 48 for debug. At logger
  // level 4 the parameter is followed, and without it the threshold is 32. At level 2 a request
  // for 48 still gives 16, and at level 5 a request for 24 still gives 48.
  for (Case c : {Case{4, -1, 32}, Case{4, 24, 24}, Case{2, 48, 16}, Case{5, 24, 48}}) {
    SCOPED_TRACE(c.logger_level);
    // The level is set before the open, which derives the threshold from it.
    carvo_default_logger_set_level(c.logger_level);
    zv_variant* params = carvo_param_alloc();
    if (c.ff_param >= 0) carvo_param_set_int32(params, "ff_log_level", c.ff_param);
    carvo_session* s = nullptr;
    ASSERT_EQ(carvo_open_ex(&s, dir.file("out.mp4").c_str(), params), 0);
    EXPECT_EQ(carvo_ff_log_threshold(), c.want);
    EXPECT_EQ(av_log_get_level(), c.want);
    carvo_close(&s);
    carvo_param_free(params);
  }
  // The logger level is shared by the whole process, so it is put back for the tests that follow.
  carvo_default_logger_set_level(4);
}

TEST(SessionApi, FfmpegBridgeDropsStreamDumps) {
  TempDir dir;
  carvo_session* s = nullptr;
  ASSERT_EQ(carvo_open(&s, dir.file("out.mp4").c_str(), 0), 0);
  {
    LogCapture logs;
    // The first three lines are logged as errors, so the level lets them through and only their
    // text can get them dropped. The fourth must arrive with its argument formatted, and the last
    // is dropped for its level.
    av_log(nullptr, AV_LOG_ERROR, "Output #0, mp4, to 'x':\n");
    av_log(nullptr, AV_LOG_ERROR, "Input #0, h264\n");
    av_log(nullptr, AV_LOG_ERROR, "Opening 'x' for writing\n");
    av_log(nullptr, AV_LOG_ERROR, "bridge line %d\n", 7);
    av_log(nullptr, AV_LOG_DEBUG, "too verbose\n");
    EXPECT_TRUE(logs.contains("bridge line 7"));
    EXPECT_FALSE(logs.contains("Output #0"));
    EXPECT_FALSE(logs.contains("Input #0"));
    EXPECT_FALSE(logs.contains("Opening 'x'"));
    EXPECT_FALSE(logs.contains("too verbose"));
  }
  carvo_close(&s);
}

// carvo.json beside the executable wins over the caller's keys, in the caller's dict.
TEST(SessionApi, ConfigurationFileIsMergedIntoTheCallersDictionary) {
  TempDir dir;
  TempDir appdir;
  write_file(appdir.file("carvo.json"), "{\"keep_temp_file\": 1, \"duration_ms\": 1000}");
  zv_set_app_dir_for_test(appdir.path().c_str());
  zv_variant* params = carvo_param_alloc();
  // The caller's 0 conflicts with the file's 1, while duration_ms is missing from the caller's
  // dictionary. The checks after the open thus cover both a replaced key and an added one.
  carvo_param_set_int32(params, "keep_temp_file", 0);
  const std::string out = dir.file("out.mp4");
  carvo_session* s = nullptr;
  ASSERT_EQ(carvo_open_ex(&s, out.c_str(), params), 0);
  // The file has been read by the time the open returns, so the override can be cleared before the
  // run and does not reach other tests.
  zv_set_app_dir_for_test(nullptr);
  EXPECT_EQ(carvo_param_get_int32(params, "keep_temp_file", -1), 1);
  EXPECT_EQ(carvo_param_get_int32(params, "duration_ms", -1), 1000);
  carvo_input* in = make_test_input(script_from_file(h264_annexb(), 0, AVRational{1, 30000}));
  carvo_add_input(s, in);
  carvo_input_close(&in);
  EXPECT_EQ(carvo_start(s, nullptr, nullptr), 0);
  carvo_close(&s);
  carvo_param_free(params);
  // The dump is on, and the run stopped after the first second.
  EXPECT_TRUE(file_exists(out + ".h264"));
  EXPECT_GT(read_file(out + ".h264").size(), 1000u);
  auto st = probe_streams(out);
  ASSERT_EQ(st.size(), 1u);
  // Anything from 30 to 32 packets passes, which leaves room for a frame on either side of the
  // cut.
  EXPECT_NEAR(std::stoi(st[0].at("nb_read_packets")), 31, 1);
  EXPECT_EQ(decode_errors(out + ".h264"), "");
}

// The configuration is one line of JSON after the documented "carvo params:" head.
TEST(SessionApi, ParamsAreLoggedAsOneLineOfJson) {
  TempDir dir;
  zv_variant* params = carvo_param_alloc();
  carvo_param_set_int32(params, "duration_ms", 1000);
  carvo_param_set_str(params, "note", "a b");
  // Capturing starts before the open, since the parameters are logged while the session is being
  // set up.
  LogCapture logs;
  carvo_session* s = nullptr;
  ASSERT_EQ(carvo_open_ex(&s, dir.file("out.mp4").c_str(), params), 0);
  carvo_close(&s);
  carvo_param_free(params);
  std::string json;
  for (const std::string& l : logs.lines()) {
    const size_t at = l.find("carvo params:\n");
    // The head is 14 characters long with its newline, so this keeps only what follows it. If no
    // line has the head, json stays empty and the searches for the keys below fail.
    if (at != std::string::npos) json = l.substr(at + 14);
  }
  while (!json.empty() && json.back() == '\n') json.pop_back();
  // Trailing newlines were stripped above, so one found here would be inside the JSON.
  EXPECT_EQ(json.find('\n'), std::string::npos) << json;
  EXPECT_NE(json.find("\"duration_ms\":1000"), std::string::npos) << json;
  EXPECT_NE(json.find("\"note\":\"a b\""), std::string::npos) << json;
}

TEST(SessionApi, BrokenConfigurationFileIsIgnored) {
  TempDir dir, appdir;
  // The array is never closed, so the file does not parse. The open must still succeed, with the
  // fields keeping their defaults of 0 and -1.
  write_file(appdir.file("carvo.json"), "[1, 2");
  zv_set_app_dir_for_test(appdir.path().c_str());
  carvo_session* s = nullptr;
  EXPECT_EQ(carvo_open(&s, dir.file("out.mp4").c_str(), 0), 0);
  zv_set_app_dir_for_test(nullptr);
  EXPECT_EQ(s->keep_temp_file, 0u);
  EXPECT_EQ(s->duration_ms, -1);
  carvo_close(&s);
}

TEST(SessionHelpers, Conversions) {
  EXPECT_EQ(carvo_ts_to_ms(90000, AVRational{1, 90000}), 1000);
  // First character in the lowest byte; an id without a FourCC of its own is "none".
  for (auto [id, fourcc] : {std::pair<int, const char*>{AV_CODEC_ID_H264, "h264"}, {AV_CODEC_ID_AAC, "none"}}) {
    const uint32_t v = carvo_codec_fourcc(id);
    // The value is read back as four bytes in memory order, which matches the text on a
    // little-endian machine. The length is given because no terminator follows.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&v), 4), fourcc);
  }
  char* dup = carvo_strndup("abcdef", 3);
  EXPECT_STREQ(dup, "abc");
  // The copy belongs to the caller and is released with plain free.
  free(dup);
  EXPECT_EQ(carvo_strndup(nullptr, 3), nullptr);
}

TEST(SessionHelpers, MadeUpTimestamps) {
  AVPacket* pkt = av_packet_alloc();
  // The arguments are the time base to write in, the frame rate, the packet and the frame's index.
  // Thirty frames of 1001/30000 s make 1.001 s, or 90090 ticks of 1/90000 s, and one frame lasts
  // 3003 ticks.
  carvo_packet_fill_pts(AVRational{1, 90000}, AVRational{30000, 1001}, pkt, 30);
  EXPECT_EQ(pkt->pts, 90090);  // 30 frames of 33366.67 us
  EXPECT_EQ(pkt->dts, pkt->pts);
  EXPECT_EQ(pkt->duration, 3003);
  carvo_packet_fill_pts(AVRational{1, 1000}, AVRational{0, 0}, pkt, 4);  // unknown: 25/1
  // Four frames of 40 ms. The packet still carried 90090 from the call before, so existing
  // timestamps are overwritten.
  EXPECT_EQ(pkt->pts, 160);
  av_packet_free(&pkt);
}

TEST(SessionApi, SlowCallbackIsReported) {
  TempDir dir;
  carvo_session* s = nullptr;
  ASSERT_EQ(carvo_open(&s, dir.file("out.mp4").c_str(), 0), 0);
  TestInputScript v = script_from_file(h264_annexb(), 0, AVRational{1, 30000});
  // Two packets are enough to fire the events and keep the run short.
  v.packets.resize(2);
  carvo_input* in = make_test_input(std::move(v));
  carvo_add_input(s, in);
  carvo_input_close(&in);
  LogCapture logs;
  auto slow = [](void*, int event, int) {
    // Only event 0 sleeps, for 250 ms, which is why exactly one report is expected below. The slow
    // callback must not make the run fail either.
    if (event == 0) usleep(250 * 1000);
  };
  EXPECT_EQ(carvo_start(s, slow, nullptr), 0);
  carvo_close(&s);
  EXPECT_EQ(logs.count("callback was blocked more than"), 1);
  EXPECT_TRUE(logs.contains("[cb:1]fire carvo event start"));
}
