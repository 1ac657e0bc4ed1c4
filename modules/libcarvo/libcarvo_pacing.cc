// Pacing: after each video read the worker waits so that a recording is multiplexed
// without starving the host, by a fixed factor or by the machine's CPU load.
#include <algorithm>
#include <atomic>

#include "base/zv_cpu.h"
#include "base/zv_logger.h"
#include "base/zv_mutex.h"
#include "base/zv_time.h"
#include "modules/libcarvo/libcarvo_session.h"

namespace {

// Slows a session's worker between packets by timed waits on the session's pacing event. With a
// nonzero mode the wait is a fixed number of milliseconds; with mode 0 two controls work together,
// a frame-rate limit tuned about once a second and a further wait sized from the system's CPU
// load. The setters store new values in atomics and signal the same event, so that a worker asleep
// in a wait is woken.
std::atomic<carvo_cpu_usage_fn> g_cpu_hook{nullptr};

}  // namespace

extern "C" {

void carvo_rate_control(carvo_session* s) {
  carvo_pacing& p = s->pacing;
  const uint32_t mode = p.mode.load();
  ZV_LOGGER_D("rate_control rate %d", mode == 0 ? 0 : 10);
  // A stopped session finishes as fast as it can; waiting again could hang the stop.
  if (s->stop_requested.load()) return;
  if (mode != 0) {
    const int32_t factor = p.rate_factor.load();
    if (factor == 0) return;
    zv_mutex_lock_wait(p.event, factor < 0 ? -1 : factor, 0);
    ZV_LOGGER_D("rate_control gentle control wait %d", factor);
    return;
  }
  uint64_t now = zv_time_ms();
  if (now - p.last_frame_ms > p.frame_interval_ms) {
    ++p.slow_frames;
    ZV_LOGGER_D("rate_control gentle control slow frame ");
  } else {
    // With a 66 ms interval and 40 ms already gone, the wait is 26 ms.
    const uint64_t wait = p.frame_interval_ms - (now - p.last_frame_ms);
    if (wait != 0) {
      zv_mutex_lock_wait(p.event, static_cast<int32_t>(wait), 0);
      ZV_LOGGER_D("rate_control gentle control wait %llu", static_cast<unsigned long long>(wait));
    }
    ++p.fast_frames;
  }
  now = zv_time_ms();
  p.last_frame_ms = now;
  if (s->stop_requested.load()) return;
  if (now - p.last_adjust_ms > 1000) {
    p.last_adjust_ms = now;
    // More slow frames than fast ones lower the limit by one, while a tie raises it; the floor of
    // 1 keeps the interval's division from dividing by zero.
    p.limit_fps = p.fast_frames < p.slow_frames ? (p.limit_fps > 1 ? p.limit_fps - 1 : 1) : p.limit_fps + 1;
    ZV_LOGGER_I("rate_control gentle control limit_fps:%u fast_frame_num:%u slow_frame_num:%u", p.limit_fps,
         p.fast_frames, p.slow_frames);
    p.fast_frames = p.slow_frames = 0;
    p.frame_interval_ms = 1000 / p.limit_fps;
    uint32_t app = 0, sys = 0;
    carvo_cpu_usage_fn hook = g_cpu_hook.load();
    if (hook) hook(&app, &sys);
    else zv_cpu_usage(&app, &sys);
    app /= 100;
    sys /= 100;
    ZV_LOGGER_I("rate_control app_cpu_rate %u sys_cpu_rate %u", app, sys);
    // Signed, so that a threshold under 10 makes thr - 10 negative instead of wrapping round.
    const int64_t load = sys;
    const int64_t thr = p.cpu_threshold.load();
    // With a threshold of 70, a load of 80 or more falls back to 1 and pauses up to five seconds,
    // 70 to 79 falls back without the pause, 61 to 69 changes nothing, and 60 or less grows.
    if (load >= thr + 10) {
      p.ssthresh = p.cwnd / 2;
      p.cwnd = 1;
      zv_mutex_lock_wait(p.event, 5000, 0);
    } else if (load >= thr) {
      p.ssthresh = p.cwnd / 2;
      p.cwnd = 1;
    } else if (load <= thr - 10) {
      // Doubles up to ssthresh, then adds one: from 1 with ssthresh 10 it goes 2, 4, 8, 10, 11 and
      // on to the cap of 20.
      p.cwnd = p.cwnd < p.ssthresh ? std::min(p.cwnd * 2, p.ssthresh) : p.cwnd + 1;
    }
    if (p.cwnd > 20) p.cwnd = 20;
    // cwnd counts tenths of base_fps: at 30 fps, 1 waits 333 ms, 10 waits 33 ms and 20 waits 16
    // ms.
    p.frame_wait_ms = static_cast<uint64_t>(1000.0 / (p.cwnd * 0.1 * p.base_fps));
    ZV_LOGGER_I("rate_control congestion control cwnd_rate:%u ssthresh_rate:%u frame_wait_time:%llu", p.cwnd,
         p.ssthresh, static_cast<unsigned long long>(p.frame_wait_ms));
  }
  if (p.frame_wait_ms != 0 && !s->stop_requested.load()) {
    zv_mutex_lock_wait(p.event, static_cast<int32_t>(p.frame_wait_ms), 0);
    ZV_LOGGER_D("rate_control congestion control wait %llu", static_cast<unsigned long long>(p.frame_wait_ms));
  }
}

void carvo_pacing_set_cpu_source(carvo_cpu_usage_fn fn) { g_cpu_hook.store(fn); }

}  // extern "C"

extern "C" {

void carvo_pacing_set(carvo_session* s, uint32_t mode, uint32_t cpu_threshold) {
  if (mode < 11) s->pacing.mode.store(mode);
  if (mode == 0 && cpu_threshold <= 100) s->pacing.cpu_threshold.store(cpu_threshold);
  zv_mutex_signal(s->pacing.event, 0);
}

void carvo_pacing_set_factor(carvo_session* s, int ms) {
  if (ms >= -1 && ms <= 1000) s->pacing.rate_factor.store(ms);
  zv_mutex_signal(s->pacing.event, 0);
}

}  // extern "C"
