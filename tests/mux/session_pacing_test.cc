// Pacing: the setters, the factor mode and the automatic congestion window, with the
// CPU reading replaced so that the window's course is fixed.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/zv_mutex.h"
#include "modules/libcarvo/libcarvo.h"
#include "modules/libcarvo/libcarvo_session.h"
#include "support/test_input.h"
#include "support/test_util.h"

using namespace carvo_test;

namespace {

std::atomic<uint32_t> g_system_load{0};  // hundredths of a percent

int fake_cpu(uint32_t* process, uint32_t* system) {
  if (process) *process = 0;
  if (system) *system = g_system_load.load();
  return 0;
}

class SessionPacing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(carvo_open(&s_, dir_.file("out.mp4").c_str(), 0), 0);
    carvo_pacing_set_cpu_source(fake_cpu);
  }
  void TearDown() override {
    carvo_pacing_set_cpu_source(nullptr);
    carvo_close(&s_);
  }
  // One automatic step that adjusts at once and whose waits end at once (a signal given
  // before a wait is remembered).
  void adjusting_step() {
    s_->pacing.last_adjust_ms = 0;
    s_->pacing.last_frame_ms = 0;
    zv_mutex_signal(s_->pacing.event, 0);
    carvo_rate_control(s_);
  }
  TempDir dir_;
  carvo_session* s_ = nullptr;
};

}  // namespace

TEST_F(SessionPacing, NewSessionNeverWaits) {
  EXPECT_EQ(s_->pacing.mode.load(), 10u);
  EXPECT_EQ(s_->pacing.rate_factor.load(), 0);
  EXPECT_EQ(s_->pacing.cpu_threshold.load(), 70u);
  LogCapture logs(5);
  for (int i = 0; i < 5; ++i) carvo_rate_control(s_);
  EXPECT_EQ(logs.count("rate_control rate 10"), 5);
  EXPECT_FALSE(logs.contains("wait"));
}

TEST_F(SessionPacing, Setters) {
  EXPECT_EQ(carvo_rate_set(s_, 11, 50), 0);  // ignored
  EXPECT_EQ(s_->pacing.mode.load(), 10u);
  EXPECT_EQ(carvo_rate_set(s_, 0, 101), 0);  // automatic, threshold kept
  EXPECT_EQ(s_->pacing.mode.load(), 0u);
  EXPECT_EQ(s_->pacing.cpu_threshold.load(), 70u);
  EXPECT_EQ(carvo_rate_set(s_, 0, 40), 0);
  EXPECT_EQ(s_->pacing.cpu_threshold.load(), 40u);
  EXPECT_EQ(carvo_rate_set(s_, 3, 90), 0);  // the threshold goes only with mode 0
  EXPECT_EQ(s_->pacing.mode.load(), 3u);
  EXPECT_EQ(s_->pacing.cpu_threshold.load(), 40u);
  for (int ms : {2000, -2}) {
    EXPECT_EQ(carvo_rate_factor_set(s_, ms), 0);
    EXPECT_EQ(s_->pacing.rate_factor.load(), 0);
  }
  EXPECT_EQ(carvo_rate_factor_set(s_, -1), 0);
  EXPECT_EQ(s_->pacing.rate_factor.load(), -1);
  EXPECT_EQ(carvo_rate_factor_set(s_, 1000), 0);
  EXPECT_EQ(s_->pacing.rate_factor.load(), 1000);
}

TEST_F(SessionPacing, FactorWaitEndsWhenASetterSignals) {
  carvo_rate_factor_set(s_, -1);  // signals the event once; the next wait consumes it
  LogCapture logs(5);
  carvo_rate_control(s_);
  EXPECT_TRUE(logs.contains("rate_control gentle control wait -1"));
}

TEST_F(SessionPacing, WindowGrowsWhileTheSystemIsIdle) {
  carvo_rate_set(s_, 0, 70);
  g_system_load = 0;
  const std::vector<uint32_t> want = {2, 4, 8, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 20};
  std::vector<uint32_t> got;
  for (size_t i = 0; i < want.size(); ++i) {
    adjusting_step();
    got.push_back(s_->pacing.cwnd);
    if (i == 0) {
      EXPECT_EQ(s_->pacing.frame_wait_ms, 333u);  // 15 fps at 2 tenths
    }
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(s_->pacing.frame_wait_ms, 33u);
}

TEST_F(SessionPacing, WindowCollapsesUnderLoad) {
  carvo_rate_set(s_, 0, 70);
  g_system_load = 0;
  for (int i = 0; i < 4; ++i) adjusting_step();  // cwnd 10
  ASSERT_EQ(s_->pacing.cwnd, 10u);
  g_system_load = 7500;  // at the threshold: collapse without the long wait
  LogCapture logs(4);
  adjusting_step();
  EXPECT_EQ(s_->pacing.cwnd, 1u);
  EXPECT_EQ(s_->pacing.ssthresh, 5u);
  EXPECT_EQ(s_->pacing.frame_wait_ms, 666u);
  EXPECT_TRUE(logs.contains("sys_cpu_rate 75"));
  g_system_load = 6500;  // between thr - 10 and thr: unchanged
  adjusting_step();
  EXPECT_EQ(s_->pacing.cwnd, 1u);
}

TEST_F(SessionPacing, FrameRateIsRoundedForPacing) {
  TestInputScript v = script_from_file(h264_annexb(), 0, AVRational{1, 30000});
  v.frame_rate = AVRational{30000, 1001};
  v.packets.resize(3);
  carvo_input* in = make_test_input(std::move(v));
  carvo_add_input(s_, in);
  carvo_input_close(&in);
  EXPECT_EQ(carvo_start(s_, nullptr, nullptr), 0);
  EXPECT_EQ(s_->pacing.base_fps, 30u);
  EXPECT_EQ(s_->pacing.frame_interval_ms, 33u);
}

TEST_F(SessionPacing, StoppedSessionDoesNotWait) {
  carvo_rate_factor_set(s_, -1);
  carvo_rate_control(s_);  // consumes the setter's signal
  s_->stop_requested = 1;
  LogCapture logs(5);
  carvo_rate_control(s_);  // would wait forever otherwise
  EXPECT_FALSE(logs.contains("gentle control wait"));
  s_->stop_requested = 0;
}
