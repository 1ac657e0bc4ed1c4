/*
 * Reads the monotonic and the wall clock and turns the readings into plain counts, calendar fields
 * and NTP pairs. The second, millisecond and microsecond counters all derive from one monotonic
 * reading function, so they share an origin and can be compared after scaling. Calendar output
 * starts from the wall clock. The NTP functions start from monotonic time, and only zv_ntp_from_us
 * shifts it onto the wall clock, through an offset fixed at its first call.
 */
#include "base/zv_time.h"

#include <stdio.h>
#include <time.h>


namespace {

constexpr uint64_t kFrequency = 1000000000;  // CLOCK_MONOTONIC counts nanoseconds

// Nanoseconds in 64 bits last for about 584 years of uptime.
uint64_t monotonic_counter() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * kFrequency + static_cast<uint64_t>(ts.tv_nsec);
}

// Milliseconds since 1970 and the broken-down time of the same reading.
uint64_t wall_ms(struct timespec* ts_out) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts_out) *ts_out = ts;
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// The weekday sits at index 2, before the day of the month. struct tm counts years from 1900 and
// months from 0, hence the two additions.
uint16_t* fill_calendar(const struct tm& tm, long nsec, uint16_t out[8]) {
  out[0] = static_cast<uint16_t>(tm.tm_year + 1900);
  out[1] = static_cast<uint16_t>(tm.tm_mon + 1);
  out[2] = static_cast<uint16_t>(tm.tm_wday);
  out[3] = static_cast<uint16_t>(tm.tm_mday);
  out[4] = static_cast<uint16_t>(tm.tm_hour);
  out[5] = static_cast<uint16_t>(tm.tm_min);
  out[6] = static_cast<uint16_t>(tm.tm_sec);
  out[7] = static_cast<uint16_t>(nsec / 1000000);
  return out;
}

// Seconds are in the low half, the reverse of the usual NTP timestamp, so two pairs cannot be
// ordered by comparing them as integers.
uint64_t ntp_pair(uint32_t seconds, uint32_t fraction) {
  return static_cast<uint64_t>(seconds) | (static_cast<uint64_t>(fraction) << 32);
}

}  // namespace

extern "C" {

uint64_t zv_time_us(void) {
  // Split so that the multiplication cannot overflow for any counter value.
  const uint64_t c = monotonic_counter();
  // A counter of 5000001500 leaves a remainder of 1500, which gives 1, plus 5 * 1000000: 5000001
  // us, with the half microsecond cut off.
  return (c % kFrequency) * 1000000 / kFrequency + (c / kFrequency) * 1000000;
}

uint64_t zv_time_ms(void) { return zv_time_us() / 1000; }
uint64_t zv_tick_ms(void) { return zv_time_ms(); }
uint64_t zv_time_s(void) { return zv_time_us() / 1000000; }

uint64_t zv_time_wall_us(void) { return wall_ms(nullptr) * 1000; }

// When the conversion fails the array keeps what it held, so a caller that cannot accept old
// contents clears it first, as zv_local_time_text does.
uint16_t* zv_local_time(uint16_t out[8]) {
  if (!out) return out;
  struct timespec ts;
  wall_ms(&ts);
  struct tm tm;
  if (!localtime_r(&ts.tv_sec, &tm)) return out;
  return fill_calendar(tm, ts.tv_nsec, out);
}

uint16_t* zv_utc_time(uint16_t out[8]) {
  if (!out) return out;
  struct timespec ts;
  wall_ms(&ts);
  struct tm tm;
  if (!gmtime_r(&ts.tv_sec, &tm)) return out;
  return fill_calendar(tm, ts.tv_nsec, out);
}

void zv_time_to_ntp(uint32_t seconds, uint32_t microseconds, uint32_t* seconds_out,
                    double* fraction_out) {
  // Unsigned 32-bit arithmetic: the sum wraps at 2^32 seconds, as NTP seconds do.
  uint32_t s = seconds + ZV_NTP_EPOCH_OFFSET;
  // Whole seconds in the microseconds carry, however many there are.
  s += microseconds / 1000000;
  // With 2500000 microseconds, 2 seconds have been carried above and 0.5 remains here.
  double f = static_cast<double>(microseconds % 1000000) / 1e6;
  if (seconds_out) *seconds_out = s;
  if (fraction_out) *fraction_out = f;
}

uint64_t zv_ntp_now(void) {
  const uint64_t us = zv_time_us();
  uint32_t s = 0;
  double f = 0;
  zv_time_to_ntp(static_cast<uint32_t>(us / 1000000), static_cast<uint32_t>(us % 1000000), &s, &f);
  // Half a second becomes 2147483648. The largest fraction, 0.999999, still rounds to a value
  // below 2^32, so the cast cannot overflow.
  return ntp_pair(s, static_cast<uint32_t>(f * 4294967296.0 + 0.5));
}

uint64_t zv_ntp_now_ms(void) {
  const uint64_t us = zv_time_us();
  uint32_t s = 0;
  double f = 0;
  zv_time_to_ntp(static_cast<uint32_t>(us / 1000000), static_cast<uint32_t>(us % 1000000), &s, &f);
  // Rounding may give a full 1000 (from 999600 us, for instance), which simply adds up to the next
  // second.
  return static_cast<uint64_t>(s) * 1000 + static_cast<uint64_t>(f * 1000 + 0.5);
}

// The argument must be a zv_time_us reading, since the anchor is the distance from that clock to
// NTP wall time.
uint64_t zv_ntp_from_us(uint64_t monotonic_us) {
  // Computed once: later readings stay on one line even if the wall clock is set.
  static const uint64_t anchor =
      zv_time_wall_us() + static_cast<uint64_t>(ZV_NTP_EPOCH_OFFSET) * 1000000 - zv_time_us();
  const uint64_t t = anchor + monotonic_us;
  const uint64_t seconds = t / 1000000;
  // The remainder is below 2^20, so the shifted value stays below 2^52. A remainder of 500000
  // gives 2147483648, half of 2^32.
  const uint64_t fraction = ((t % 1000000) << 32) / 1000000;
  return ntp_pair(static_cast<uint32_t>(seconds), static_cast<uint32_t>(fraction));
}

uint64_t zv_ntp_to_ms(uint64_t ntp) {
  const uint64_t seconds = ntp & 0xFFFFFFFFu;
  const uint32_t fraction = static_cast<uint32_t>(ntp >> 32);
  // The divisor is 2^32 / 1000, so a fraction of 2147483648 gives 500 ms.
  return seconds * 1000 + static_cast<uint64_t>(fraction / 4294967.296 + 0.5);
}

char* zv_local_time_text(char* buf, size_t size) {
  if (!buf || size == 0) return buf;
  uint16_t t[8] = {};
  zv_local_time(t);
  // The weekday in t[2] is left out. A short buffer gets a cut but terminated text.
  snprintf(buf, size, "%02u-%02u-%02u %02u:%02u:%02u.%03u", t[0], t[1], t[3], t[4], t[5], t[6],
           t[7]);
  return buf;
}

}  // extern "C"
