// Media frame costs, each beside its yardstick in the same run:
// - a read map/unmap pair against a bare pthread rwlock read lock/unlock pair (goal: within 2x);
// - allocating and freeing a 1080p I420 frame;
// - s16 to planar float, 48 kHz stereo in 1024-sample frames, against swr_convert on the same
//   samples (goal: no slower).
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <string.h>

#include "media/zv_audio_frame.h"
#include "media/zv_video_frame.h"

#ifdef CARVO_HAVE_SWRESAMPLE
extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}
#endif

namespace {

// Fields not set here stay zero from the memset.
zv_video_frame_desc i420_1080p() {
  zv_video_frame_desc d;
  memset(&d, 0, sizeof(d));
  d.format = ZV_PIX_FMT_I420;
  d.width = 1920;
  d.height = 1080;
  return d;
}

// One frame serves the whole run, so the loop times the lock and view work without allocation.
void BM_FrameMapUnmapRead(benchmark::State& state) {
  zv_media_frame* f = zv_video_frame_alloc(i420_1080p(), nullptr);
  zv_frame_buffer view;
  for (auto _ : state) {
    zv_media_frame_map(f, &view, ZV_FRAME_MAP_READ);
    // Using the mapped pointer keeps the compiler from dropping the view as unused.
    benchmark::DoNotOptimize(view.data[0]);
    zv_media_frame_unmap(f, ZV_FRAME_MAP_READ);
  }
  zv_media_frame_unref(f);
}
BENCHMARK(BM_FrameMapUnmapRead);

// Yardstick for the map pair: a lock with default attributes, taken by one thread with no writer
// competing.
void BM_PthreadRwlockReadPair(benchmark::State& state) {
  pthread_rwlock_t lock;
  pthread_rwlock_init(&lock, nullptr);
  for (auto _ : state) {
    pthread_rwlock_rdlock(&lock);
    benchmark::ClobberMemory();
    pthread_rwlock_unlock(&lock);
  }
  pthread_rwlock_destroy(&lock);
}
BENCHMARK(BM_PthreadRwlockReadPair);

void BM_FrameAllocFree1080pI420(benchmark::State& state) {
  const zv_video_frame_desc d = i420_1080p();
  for (auto _ : state) {
    // Each pass drops the only reference it holds, so no frames pile up over the iterations.
    zv_media_frame* f = zv_video_frame_alloc(d, nullptr);
    benchmark::DoNotOptimize(f);
    zv_media_frame_unref(f);
  }
}
BENCHMARK(BM_FrameAllocFree1080pI420);

constexpr uint32_t kSamples = 1024;

// A linear congruential generator with a fixed seed, so both converters get identical samples on
// every run. It relies on unsigned wraparound and keeps the upper 16 bits, as the low bits of such
// a generator repeat quickly. The first sample is 1015568748 >> 16 = 15496.
void fill_s16(int16_t* p, uint32_t n) {
  uint32_t s = 1;
  for (uint32_t i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    p[i] = static_cast<int16_t>(s >> 16);
  }
}

void BM_AudioS16ToFltpStereo(benchmark::State& state) {
  zv_audio_frame_desc sd = {ZV_SAMPLE_FMT_S16, 2, {}, kSamples, 48000};
  zv_audio_frame_desc dd = {ZV_SAMPLE_FMT_FLTP, 2, {}, kSamples, 48000};
  zv_media_frame* src = zv_audio_frame_alloc(sd, nullptr);
  zv_media_frame* dst = zv_audio_frame_alloc(dd, nullptr);
  zv_frame_buffer v;
  zv_media_frame_map(src, &v, ZV_FRAME_MAP_WRITE);
  // S16 is interleaved, so both channels lie in data[0]: 2 * 1024 values. The write mapping is
  // released before the timed loop reads the frame.
  fill_s16(reinterpret_cast<int16_t*>(v.data[0]), 2 * kSamples);
  zv_media_frame_unmap(src, ZV_FRAME_MAP_WRITE);
  for (auto _ : state) {
    zv_audio_frame_convert(src, dst);
    benchmark::ClobberMemory();
  }
  // An item is one sample per channel, counted the same way in the swr benchmark so that the two
  // rates compare.
  state.SetItemsProcessed(state.iterations() * kSamples);
  zv_media_frame_unref(src);
  zv_media_frame_unref(dst);
}
BENCHMARK(BM_AudioS16ToFltpStereo);

#ifdef CARVO_HAVE_SWRESAMPLE
void BM_SwrS16ToFltpStereo(benchmark::State& state) {
  AVChannelLayout stereo;
  av_channel_layout_default(&stereo, 2);
  SwrContext* swr = nullptr;
  // Layout and rate are equal on both sides, leaving only the sample format to convert.
  swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_FLTP, 48000, &stereo, AV_SAMPLE_FMT_S16, 48000,
                      0, nullptr);
  // Covers a failed allocation as well as a failed init; swr_free accepts a null context.
  if (!swr || swr_init(swr) < 0) {
    state.SkipWithError("swr_init failed");
    swr_free(&swr);
    return;
  }
  // Static storage keeps the buffers off the stack, and the 32-byte alignment suits vector loads.
  alignas(32) static int16_t in[2 * kSamples];
  alignas(32) static float left[kSamples], right[kSamples];
  fill_s16(in, 2 * kSamples);
  // Packed input needs one pointer, planar output one per channel.
  const uint8_t* ins[] = {reinterpret_cast<const uint8_t*>(in)};
  uint8_t* outs[] = {reinterpret_cast<uint8_t*>(left), reinterpret_cast<uint8_t*>(right)};
  for (auto _ : state) {
    // Both counts are per channel. With no rate change, each call turns out all 1024 samples.
    swr_convert(swr, outs, kSamples, ins, kSamples);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
  swr_free(&swr);
}
BENCHMARK(BM_SwrS16ToFltpStereo);
#endif

}  // namespace

BENCHMARK_MAIN();
