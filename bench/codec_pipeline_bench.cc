// Per-frame cost of the codec pipeline around a codec that does nothing: send a 1080p
// frame, stamp its record, deliver and annotate the output, queue it and receive it.
// Target: under 5 us per frame and no allocation per frame once warm; the budget_ratio
// counter is the measured time over those 5 us.
//
// Also the access-unit walk of the codec path per H.264 access unit of a 1080p stream
// with B-frames, beside the stream parser's walk over the same units (the yardstick).
extern "C" {
#include <libavformat/avformat.h>
}

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/zv_alloc.h"
#include "base/zv_log.h"
#include "bench/stream_parse_bench.h"
#include "bitstream/media_stream_parser.h"
#include "codec/media_codec_context.h"
#include "codec/media_codec_context_internal.h"
#include "media/zv_video_frame.h"

namespace {

using stream_parse_bench::Unit;

// Counts malloc, realloc and calloc calls alike, so a realloc adds one even if the block stays
// where it is. Being atomic, it also adds up correctly when several threads allocate.
std::atomic<uint64_t> g_allocs{0};
// The allocator that was active before counting began. The hooks below forward to it, so it must
// be filled in before they are installed.
zv_allocator g_saved;
void* count_malloc(size_t n) {
  g_allocs++;
  return g_saved.malloc(n);
}
void* count_realloc(void* p, size_t n) {
  g_allocs++;
  return g_saved.realloc(p, n);
}
void* count_calloc(size_t c, size_t n) {
  g_allocs++;
  return g_saved.calloc(c, n);
}
// Frees are forwarded but not counted. Since the hooks pass everything to the saved allocator, a
// block obtained before counting can be freed during it, and the other way round.
void count_free(void* p) { g_saved.free(p); }
void count_on() {
  g_saved = zv_get_allocator();
  g_allocs = 0;
  // The two aligned hooks are given as null, so aligned requests do not reach the counter;
  // count_off puts the saved pair back.
  zv_set_allocator(count_malloc, count_realloc, count_calloc, count_free, nullptr, nullptr);
}
void count_off() {
  zv_set_allocator(g_saved.malloc, g_saved.realloc, g_saved.calloc, g_saved.free,
                   g_saved.aligned_alloc, g_saved.aligned_free);
}

// The B-frame stream of the stream-parser benchmarks, cut as they cut it.
const stream_parse_bench::Stream kStream = {
    "pipeline_1080p",
    "-f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v 120 -c:v libx264 -preset veryfast "
    "-bf 3 -g 60 -b:v 8M -pix_fmt yuv420p"};
const stream_parse_bench::Codec kH264{"h264", MEDIA_FOURCC_H264, AV_CODEC_ID_H264};

// Reusing this packet for each frame keeps the codec's own output allocation out of the figures.
// The benchmark holds its own reference until the end.
zv_media_packet* g_out = nullptr;  // the one output the do-nothing codec hands back

int noop_send(media_codec_context* ctx, zv_media_frame* frame, media_codec_attach_data* attach) {
  // A null frame carries no timestamp to copy, so it is accepted without producing output.
  if (!frame) return 0;
  g_out->timestamp = frame->timestamp;
  return media_codec_done(ctx, g_out, attach);
}

// Swallows log messages so that printing them does not end up in the measured time.
void quiet(uint32_t, const char*, const void*, uint32_t, const char*, int) {}

void BM_PipelinePerFrame1080p(benchmark::State& state) {
  zv_log_set_hook(quiet);
  media_codec_entry e{};
  e.name = "noop-encoder";
  e.media_kind = MEDIA_CODEC_KIND_VIDEO;
  e.standard = MEDIA_CODEC_STANDARD_MJPG;
  e.send_frame = noop_send;
  media_codec_context* ctx = media_codec_context_alloc("bench", &e, false);
  media_codec_video_set_width(ctx, 1920);
  media_codec_video_set_height(ctx, 1080);
  media_codec_video_set_pixel_format(ctx, ZV_PIX_FMT_I420);
  media_codec_open(ctx, nullptr);
  g_out = media_codec_alloc_packet(ctx, 4096);
  zv_video_frame_desc d{};
  d.format = ZV_PIX_FMT_I420;
  d.width = 1920;
  d.height = 1080;
  zv_media_frame* frame = zv_video_frame_alloc(d, nullptr);
  // Sends one frame and takes its output straight away, so the output queue does not grow from
  // pass to pass. The packet and the attached data are separate references and both are released.
  auto one = [&](int64_t ts) {
    frame->timestamp = ts;
    media_codec_send_frame(ctx, frame, nullptr);
    zv_media_packet* p = nullptr;
    media_codec_attach_data* a = nullptr;
    if (media_codec_receive_packet(ctx, &p, &a) == 0) {
      zv_media_packet_unref(p);
      media_codec_attach_data_unref(a);
    }
  };
  for (int i = 0; i < 1000; ++i) one(i);  // warm-up
  // Allocations are counted in a pass of their own, after the warm-up and before the timed loop,
  // so first-use allocations are left out and the counting hooks do not slow the timing.
  count_on();
  for (int i = 0; i < 1000; ++i) one(i);
  count_off();
  const uint64_t allocs = g_allocs;
  int64_t ts = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) one(ts++);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Average over the whole loop: 0.8 s for 200,000 iterations is 4 us per frame, a budget_ratio of
  // 0.8.
  double us = secs / static_cast<double>(state.iterations()) * 1e6;
  state.counters["us_per_frame"] = us;
  state.counters["budget_us"] = 5.0;
  state.counters["budget_ratio"] = us / 5.0;
  // Divided by the 1000 frames of the counting pass: 250 allocations would show as 0.25.
  state.counters["allocs_per_frame"] = static_cast<double>(allocs) / 1000.0;
  zv_media_frame_unref(frame);
  zv_media_packet_unref(g_out);
  media_codec_context_free(ctx);
  zv_log_set_hook(nullptr);
}
BENCHMARK(BM_PipelinePerFrame1080p)->MinTime(1.0);

// Accepts the packet and drops it, leaving the walk over the access unit as the work being
// measured.
int noop_decode(media_codec_context*, zv_media_packet*, media_codec_attach_data*) { return 0; }

void BM_AccessUnitWalk1080p(benchmark::State& state) {
  zv_log_set_hook(quiet);
  std::vector<Unit> units =
      stream_parse_bench::read_units(stream_parse_bench::make_stream(kStream, kH264));
  // Without units there is nothing to walk, and the per-unit counters below would divide by zero.
  if (units.empty()) {
    state.SkipWithError("no access units");
    return;
  }
  media_codec_entry e{};
  e.name = "walk-decoder";
  e.media_kind = MEDIA_CODEC_KIND_VIDEO;
  e.standard = MEDIA_CODEC_STANDARD_H264;
  e.send_packet = noop_decode;
  media_codec_context* ctx = media_codec_context_alloc("walk", &e, false);
  media_codec_open(ctx, nullptr);
  std::vector<zv_media_packet*> packets;
  for (const Unit& u : units) {
    // Packets are built outside the timed part. They are handed the units' own buffers, so units
    // must stay unchanged until the packets are released.
    zv_media_packet* p = zv_media_packet_wrap(const_cast<uint8_t*>(u.data()), static_cast<uint32_t>(u.size()),
                                              nullptr, nullptr, true);
    packets.push_back(p);
  }
  media_stream_parser* parser = media_stream_parser_create("bench", MEDIA_FOURCC_H264);
  media_stream_parser_open(parser, nullptr);
  // Calls decode_avc_video_stream directly instead of sending the packet through the context, so
  // queueing is not part of the figure. Each lambda times one full pass and returns seconds.
  auto walk = [&] {
    auto t0 = std::chrono::steady_clock::now();
    for (zv_media_packet* p : packets) benchmark::DoNotOptimize(decode_avc_video_stream(ctx, p, nullptr));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  auto stream = [&] {
    auto t0 = std::chrono::steady_clock::now();
    for (const Unit& u : units)
      benchmark::DoNotOptimize(media_stream_parser_parse_data(parser, u.data(), u.size()));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  // One untimed pass of each, so that neither side pays for cold caches in the first measured
  // round.
  walk();
  stream();
  double a = 0, b = 0;
  for (auto _ : state) {
    // Both walks run in every iteration, so a change in machine load tends to affect them alike.
    a += walk();
    b += stream();
  }
  // Units walked in total: 10 iterations over 100 units give 1000, and 0.001 s for them is 1000 ns
  // per unit.
  double n = static_cast<double>(state.iterations()) * static_cast<double>(units.size());
  state.counters["walk_ns_per_au"] = a / n * 1e9;
  state.counters["stream_parser_ns_per_au"] = b / n * 1e9;
  // Both sums cover the same units, so the count cancels out; below 1 the codec walk is the
  // quicker one.
  state.counters["ratio_to_stream_parser"] = a / b;
  for (zv_media_packet* p : packets) zv_media_packet_unref(p);
  media_stream_parser_free(parser);
  media_codec_context_free(ctx);
  zv_log_set_hook(nullptr);
}
// The time the framework prints covers both walks together; the separate costs are in the
// counters.
BENCHMARK(BM_AccessUnitWalk1080p)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
