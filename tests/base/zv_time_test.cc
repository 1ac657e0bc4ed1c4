#include "base/zv_time.h"

#include <gtest/gtest.h>
#include <time.h>

#include <string>

TEST(Time, MonotonicNeverDecreasesAndUnitsAgree) {
  uint64_t prev = zv_time_us();
  for (int i = 0; i < 100000; i++) {
    const uint64_t now = zv_time_us();
    ASSERT_GE(now, prev);
    prev = now;
  }
  // The millisecond and second clocks are the same clock, scaled.
  // Bracketed by microsecond reads, so no bound depends on how long the calls took.
  const uint64_t us = zv_time_us();
  const uint64_t ms = zv_time_ms();
  const uint64_t tick = zv_tick_ms();
  const uint64_t s = zv_time_s();
  const uint64_t us_after = zv_time_us();
  EXPECT_GE(ms, us / 1000);
  EXPECT_LE(ms, us_after / 1000);
  EXPECT_GE(tick, ms);
  EXPECT_LE(tick, us_after / 1000);
  EXPECT_GE(s, us / 1000000);
  EXPECT_LE(s, us_after / 1000000);
}

TEST(Time, MonotonicCountsFromBoot) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t expect = static_cast<uint64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  const uint64_t got = zv_time_us();
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t expect_after = static_cast<uint64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  EXPECT_GE(got, expect);
  EXPECT_LE(got, expect_after);
}

TEST(Time, WallClockIsUnixTimeInWholeMilliseconds) {
  // Not time(): its coarser clock can still show the second before the one read here.
  auto seconds = [] {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec);
  };
  const uint64_t before = seconds();
  const uint64_t wall = zv_time_wall_us();
  const uint64_t after = seconds();
  EXPECT_EQ(wall % 1000, 0u);
  EXPECT_GE(wall / 1000000, before);
  EXPECT_LE(wall / 1000000, after);
}

TEST(Time, CalendarFieldsMatchTheCLibrary) {
  uint16_t local[8] = {};
  uint16_t utc[8] = {};
  const time_t now = time(nullptr);
  EXPECT_EQ(zv_local_time(local), local);
  EXPECT_EQ(zv_utc_time(utc), utc);
  struct tm lt, gt;
  localtime_r(&now, &lt);
  gmtime_r(&now, &gt);
  // A second boundary may pass between the readings; the coarse fields cannot change.
  EXPECT_EQ(local[0], lt.tm_year + 1900);
  EXPECT_EQ(local[1], lt.tm_mon + 1);
  EXPECT_EQ(local[2], lt.tm_wday);
  EXPECT_EQ(local[3], lt.tm_mday);
  EXPECT_EQ(utc[0], gt.tm_year + 1900);
  EXPECT_EQ(utc[1], gt.tm_mon + 1);
  EXPECT_EQ(utc[2], gt.tm_wday);
  EXPECT_EQ(utc[3], gt.tm_mday);
  EXPECT_LT(local[4], 24);
  EXPECT_LT(local[5], 60);
  EXPECT_LT(local[6], 61);
  EXPECT_LT(local[7], 1000);
  EXPECT_LT(utc[7], 1000);
}

TEST(Time, ToNtpTable) {
  struct Case { uint32_t s; uint32_t us; uint32_t want_s; double want_f; };
  const Case cases[] = {
      {0, 0, 2208988800u, 0.0},
      {0, 1500000, 2208988801u, 0.5},
      {10, 250000, 2208988810u, 0.25},
      {0, 3750000, 2208988803u, 0.75},  // several whole seconds carry
      {0, 999999, 2208988800u, 0.999999},
  };
  for (const auto& c : cases) {
    uint32_t s = 0;
    double f = -1;
    zv_time_to_ntp(c.s, c.us, &s, &f);
    EXPECT_EQ(s, c.want_s) << c.us;
    EXPECT_DOUBLE_EQ(f, c.want_f) << c.us;
  }
}

TEST(Time, NtpPairConversions) {
  // Seconds in the low half, fraction in the high half.
  EXPECT_EQ(zv_ntp_to_ms(1ull | (0x80000000ull << 32)), 1500u);
  EXPECT_EQ(zv_ntp_to_ms(2ull), 2000u);
  EXPECT_EQ(zv_ntp_to_ms(0ull | (0x40000000ull << 32)), 250u);

  // A monotonic reading anchored on the wall clock lands near wall-clock NTP time.
  const uint64_t ntp = zv_ntp_from_us(zv_time_us());
  const uint64_t wall_s = zv_time_wall_us() / 1000000 + 2208988800ull;
  const uint64_t got_s = ntp & 0xFFFFFFFFu;
  EXPECT_LE(got_s, wall_s + 1);
  EXPECT_GE(got_s + 1, wall_s);
  // One second more of monotonic time is one second more of NTP time, same fraction.
  const uint64_t a = zv_ntp_from_us(5000000);
  const uint64_t b = zv_ntp_from_us(6000000);
  EXPECT_EQ((b & 0xFFFFFFFFu) - (a & 0xFFFFFFFFu), 1u);
  EXPECT_EQ(a >> 32, b >> 32);

  // The "now" forms apply the offset to the monotonic clock.
  const uint64_t mono_s = zv_time_s();
  const uint64_t now = zv_ntp_now();
  EXPECT_GE(now & 0xFFFFFFFFu, mono_s + 2208988800ull);
  EXPECT_LE(now & 0xFFFFFFFFu, mono_s + 2208988801ull);
  const uint64_t now_ms = zv_ntp_now_ms();
  EXPECT_GE(now_ms / 1000, mono_s + 2208988800ull);
  EXPECT_LE(now_ms / 1000, mono_s + 2208988801ull);
}

// "YYYY-MM-DD HH:MM:SS.mmm", the form of an MP4's creation time.
TEST(Time, LocalTimeText) {
  char buf[40];
  const std::string text = zv_local_time_text(buf, sizeof buf);
  ASSERT_EQ(text.size(), 23u) << text;
  for (size_t i = 0; i < text.size(); ++i) {
    const char want = std::string("0000-00-00 00:00:00.000")[i];
    if (want == '0') EXPECT_TRUE(text[i] >= '0' && text[i] <= '9') << text;
    else EXPECT_EQ(text[i], want) << text;
  }
  EXPECT_EQ(zv_local_time_text(nullptr, 10), nullptr);
}
