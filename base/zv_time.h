// Clocks of the base runtime: a monotonic microsecond clock for every timeout, pacing
// and duration, the wall clock, calendar time and the NTP representation.
#ifndef ZV_TIME_H
#define ZV_TIME_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Seconds between 1900-01-01 (NTP epoch) and 1970-01-01.
#define ZV_NTP_EPOCH_OFFSET 2208988800u

// Monotonic clock from an arbitrary origin (here: boot); never decreases.
uint64_t zv_time_us(void);
uint64_t zv_time_ms(void);
uint64_t zv_tick_ms(void);  // the same as zv_time_ms
uint64_t zv_time_s(void);
// Microseconds since 1970-01-01 UTC, millisecond resolution.
uint64_t zv_time_wall_us(void);

// Calendar time as year, month (1-12), day of week (0 = Sunday), day, hour, minute,
// second, millisecond. Both return out.
uint16_t* zv_local_time(uint16_t out[8]);
uint16_t* zv_utc_time(uint16_t out[8]);
// The local time as "YYYY-MM-DD HH:MM:SS.mmm" into buf (at least 24 bytes); returns buf.
char* zv_local_time_text(char* buf, size_t size);

// seconds + the NTP epoch offset, microseconds as a fraction of a second; whole seconds
// in the fraction carry into the seconds.
void zv_time_to_ntp(uint32_t seconds, uint32_t microseconds, uint32_t* seconds_out,
                    double* fraction_out);
// NTP pairs travel as one value: low 32 bits seconds, high 32 bits fraction (2^-32 s).
// These two apply the epoch offset to the monotonic clock, not to the wall clock.
uint64_t zv_ntp_now(void);
uint64_t zv_ntp_now_ms(void);
// A monotonic reading as wall-clock NTP time (anchored on the wall clock once per process).
uint64_t zv_ntp_from_us(uint64_t monotonic_us);
uint64_t zv_ntp_to_ms(uint64_t ntp);

#ifdef __cplusplus
}
#endif

#endif
