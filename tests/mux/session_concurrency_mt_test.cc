// Asynchronous sessions: stops from the host's thread while the worker waits in a read
// or in pacing, and closes from inside the session's own callback. Named for the
// ThreadSanitizer run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "modules/libcarvo/libcarvo.h"
#include "modules/libcarvo/libcarvo_input.h"
#include "support/test_input.h"
#include "support/test_util.h"

using namespace carvo_test;

namespace {

const AVRational kVideoTb{1, 30000};
const AVRational kAudioTb{1, 48000};

// Waits (up to a minute) for a condition another thread makes true.
template <typename F>
bool eventually(F f) {
  for (int i = 0; i < 6000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

carvo_session* open_async(const std::string& out) {
  zv_variant* params = carvo_param_alloc();
  carvo_param_set_int32(params, "async", 1);
  carvo_session* s = nullptr;
  EXPECT_EQ(carvo_open_ex(&s, out.c_str(), params), 0);
  carvo_param_free(params);
  return s;
}

// A recording still being written: its reads wait at the end until cancelled.
struct Growing {
  TestInputCalls vcalls, acalls;
  size_t vpackets = 0, apackets = 0;
  void add_to(carvo_session* s) {
    TestInputScript v = script_from_file(h264_annexb(), 0, kVideoTb);
    TestInputScript a = script_from_file(aac_adts(), 1, kAudioTb);
    v.growing = a.growing = v.block_at_end = a.block_at_end = true;
    vpackets = v.packets.size();
    apackets = a.packets.size();
    carvo_input* vi = make_test_input(std::move(v), &vcalls);
    carvo_input* ai = make_test_input(std::move(a), &acalls);
    carvo_add_input(s, vi);
    carvo_add_input(s, ai);
    carvo_input_close(&vi);
    carvo_input_close(&ai);
  }
  // Both inputs are waiting for more data.
  bool drained() const {
    return vcalls.reads.load() > static_cast<int>(vpackets) || acalls.reads.load() > static_cast<int>(apackets);
  }
};

// An asynchronous session on "out.mp4" in a fresh folder, closed at the end of the test.
class SessionConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = dir_.file("out.mp4");
    s_ = open_async(out_);
    ASSERT_NE(s_, nullptr);
  }
  void TearDown() override { carvo_close(&s_); }

  // One complete H.264 input whose calls are counted.
  void add_video() {
    carvo_input* in = make_test_input(script_from_file(h264_annexb(), 0, kVideoTb), &calls_);
    ASSERT_EQ(carvo_add_input(s_, in), 0);
    carvo_input_close(&in);
  }
  void start() { ASSERT_EQ(carvo_start(s_, EventLog::cb, &log_), 0); }

  TempDir dir_;
  std::string out_;
  carvo_session* s_ = nullptr;
  TestInputCalls calls_;
  EventLog log_;
};

}  // namespace

TEST_F(SessionConcurrency, StopKeepingTheOutputFinishesAGrowingRecording) {
  Growing g;
  g.add_to(s_);
  start();
  ASSERT_TRUE(eventually([&] { return g.drained(); }));
  carvo_stop(s_, 1);  // joins the worker
  auto ev = log_.events();
  EXPECT_TRUE(IsSuccessSequence(ev, 0)) << to_string(ev);
  // Time-based progress: the step timer starts at the clock's origin, so the first
  // written packet reports 1.
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev[2], (Event{1, 1}));
  carvo_close(&s_);
  auto streams = probe_streams(out_);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(decode_errors(out_), "");
  EXPECT_FALSE(file_exists(out_ + ".tmp"));
  EXPECT_EQ(g.vcalls.destroys.load(), 1);
}

TEST_F(SessionConcurrency, StopWithoutKeepingDiscardsTheOutput) {
  Growing g;
  g.add_to(s_);
  start();
  ASSERT_TRUE(eventually([&] { return g.drained(); }));
  LogCapture logs;
  carvo_stop(s_, 0);
  EXPECT_TRUE(IsFailedRunSequence(log_.events(), -11));
  EXPECT_TRUE(logs.contains("stop and not keep carvo output treat as cancel"));
  carvo_close(&s_);
  EXPECT_FALSE(file_exists(out_));
  EXPECT_FALSE(file_exists(out_ + ".tmp"));
}

// Waiting for the next pacing change, a stop that keeps the output must still end.
TEST_F(SessionConcurrency, StopDuringAnOpenEndedPacingWaitEnds) {
  add_video();
  carvo_rate_factor_set(s_, -1);
  start();
  ASSERT_TRUE(eventually([&] { return calls_.reads.load() >= 2; }));
  carvo_stop(s_, 1);
  EXPECT_TRUE(IsSuccessSequence(log_.events(), 0));
  carvo_close(&s_);
  EXPECT_EQ(probe_streams(out_).at(0).at("nb_read_packets"), "60");
}

TEST_F(SessionConcurrency, SetterEndsAPacingWait) {
  add_video();
  carvo_rate_factor_set(s_, -1);
  start();
  ASSERT_TRUE(eventually([&] { return calls_.reads.load() >= 2; }));
  EXPECT_FALSE(log_.has_stop());
  carvo_rate_factor_set(s_, 0);  // wakes the worker, which then runs free
  EXPECT_TRUE(eventually([&] { return log_.has_stop(); }));
  EXPECT_TRUE(IsSuccessSequence(log_.events(), 0));
}

TEST_F(SessionConcurrency, SecondAsyncStartIsRefused) {
  add_video();
  start();
  ASSERT_TRUE(eventually([&] { return log_.has_stop(); }));
  EXPECT_EQ(carvo_start(s_, EventLog::cb, &log_), -2);  // the thread has run
  EXPECT_EQ(carvo_start(s_, EventLog::cb, &log_), -1);  // and that set the stop flag
}

struct CloseFromCallback {
  carvo_session* session = nullptr;
  std::atomic<bool> closed{false};
  static void cb(void* user, int event, int) {
    auto* self = static_cast<CloseFromCallback*>(user);
    if (event == 4) {
      carvo_close(&self->session);
      self->closed = true;
    }
  }
};

TEST(SessionConcurrencyClose, CloseFromTheSessionsOwnCallbackIsDeferred) {
  for (int async : {1, 0}) {
    SCOPED_TRACE(async ? "async" : "sync");
    TempDir dir;
    const std::string out = dir.file("out.mp4");
    CloseFromCallback ctx;
    ctx.session = async ? open_async(out) : nullptr;
    if (!async) {
      ASSERT_EQ(carvo_open(&ctx.session, out.c_str(), 0), 0);
    }
    ASSERT_NE(ctx.session, nullptr);
    TestInputCalls calls;
    carvo_input* in = make_test_input(script_from_file(h264_annexb(), 0, kVideoTb), &calls);
    carvo_add_input(ctx.session, in);
    carvo_input_close(&in);
    EXPECT_EQ(carvo_start(ctx.session, CloseFromCallback::cb, &ctx), 0);
    ASSERT_TRUE(eventually([&] { return ctx.closed.load(); }));
    EXPECT_EQ(ctx.session, nullptr);
    // The session goes once its run is over, and with it the last input reference.
    EXPECT_TRUE(eventually([&] { return calls.destroys.load() == 1; }));
    EXPECT_EQ(decode_errors(out), "");
  }
}
