// Frame pool get/release per cycle, one thread and eight contended threads, beside
// malloc/free of the same aligned block (goal: faster than malloc/free, and no allocation
// per cycle in steady state, shown as the allocs_per_cycle counter).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "base/zv_alloc.h"
#include "media/zv_media_frame_pool.h"
#include "media/zv_pixel_format.h"
#include "media/zv_video_frame.h"

namespace {

std::atomic<long> g_allocs{0};
void* count_malloc(size_t n) { g_allocs.fetch_add(1, std::memory_order_relaxed); return malloc(n); }
void* count_realloc(void* p, size_t n) { g_allocs.fetch_add(1, std::memory_order_relaxed); return realloc(p, n); }
void* count_calloc(size_t c, size_t n) { g_allocs.fetch_add(1, std::memory_order_relaxed); return calloc(c, n); }
void* count_aligned(size_t n, size_t a) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return aligned_alloc(a, (n + a - 1) / a * a);
}

constexpr uint32_t kW = 1280, kH = 720;

zv_video_frame_desc desc() {
  zv_video_frame_desc d;
  memset(&d, 0, sizeof(d));
  d.format = ZV_PIX_FMT_I420;
  d.width = kW;
  d.height = kH;
  return d;
}

zv_media_frame_pool* g_pool = nullptr;
zv_allocator g_saved;

void BM_PoolGetRelease(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_saved = zv_get_allocator();
    zv_set_allocator(count_malloc, count_realloc, count_calloc, free, count_aligned, free);
    g_pool = zv_video_frame_pool_create(static_cast<uint32_t>(state.threads()), desc(), 0);
    // Make every pooled frame once so the timed loop is the steady state.
    zv_media_frame* warm[64] = {};
    for (int i = 0; i < state.threads(); ++i) warm[i] = zv_media_frame_pool_get(g_pool);
    for (int i = 0; i < state.threads(); ++i) zv_media_frame_unref(warm[i]);
    g_allocs = 0;
  }
  for (auto _ : state) {
    zv_media_frame* f = zv_media_frame_pool_get(g_pool);
    benchmark::DoNotOptimize(f);
    zv_media_frame_unref(f);
  }
  if (state.thread_index() == 0) {
    state.counters["allocs_per_cycle"] = benchmark::Counter(
        static_cast<double>(g_allocs.load()), benchmark::Counter::kAvgIterations);
  }
  // The timed loop ends on a barrier of all threads, so no thread still uses the pool.
  if (state.thread_index() == 0) {
    zv_media_frame_pool_release(g_pool);
    zv_set_allocator(g_saved.malloc, g_saved.realloc, g_saved.calloc, g_saved.free,
                     g_saved.aligned_alloc, g_saved.aligned_free);
  }
}
BENCHMARK(BM_PoolGetRelease)->Threads(1)->Threads(8)->UseRealTime();

// Yardstick: the frame's picture block made and freed each cycle.
void BM_AlignedMallocFree(benchmark::State& state) {
  const size_t size = static_cast<size_t>(kW) * kH * 3 / 2;
  for (auto _ : state) {
    void* p = aligned_alloc(64, size);
    benchmark::DoNotOptimize(p);
    free(p);
  }
}
BENCHMARK(BM_AlignedMallocFree)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
