// 1080p30 encoding through the "k264encoder" codec context (frame wrapping, the send and
// receive pipeline, the entry and libk264) beside the same libx264 settings driven
// directly (goal: the context path adds under 1% of encode time). Both encode the same
// frames with veryfast, CRF 23, one thread and no B-frames, and are measured in process
// CPU time; the two runs are interleaved so that a shared machine's load falls on both.
// BM_Paired encodes each frame on both paths in turn and times each with the thread's own
// CPU clock (one encoder thread each), which keeps the ratio steady on a loaded machine.
// The ratios are printed after the run.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

extern "C" {
#include <x264.h>
}

#include "base/zv_log.h"
#include "codec/k264encoder.h"
#include "codec/media_codec_context.h"
#include "media/zv_pixel_format.h"
#include "media/zv_video_frame.h"

namespace {

constexpr int kW = 1920, kH = 1080, kFrames = 30, kPerIteration = 30;
constexpr size_t kFrameBytes = size_t(kW) * kH * 3 / 2;

std::vector<uint8_t>& frames() {
  // A moving pattern so the encoder has real motion to code.
  static std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(kFrameBytes * kFrames);
    for (int f = 0; f < kFrames; f++) {
      uint8_t* y = d.data() + size_t(f) * kFrameBytes;
      for (int r = 0; r < kH; r++)
        for (int c = 0; c < kW; c++) y[r * kW + c] = uint8_t((c + 3 * f) ^ (r - 2 * f));
      memset(y + kW * kH, 128, kW * kH / 2);
    }
    return d;
  }();
  return data;
}

uint64_t g_direct_bytes = 0, g_context_bytes = 0;

x264_t* open_direct() {
  x264_param_t p;
  x264_param_default_preset(&p, "veryfast", nullptr);
  p.i_width = kW;
  p.i_height = kH;
  p.i_threads = 1;
  p.i_bframe = 0;
  p.b_aud = 0;
  p.i_fps_num = 30;
  p.i_fps_den = 1;
  p.b_vfr_input = 0;
  p.i_timebase_num = 1;
  p.i_timebase_den = 30;
  p.rc.i_rc_method = X264_RC_CRF;
  p.rc.f_rf_constant = 23;
  p.i_keyint_max = 250;
  p.i_log_level = X264_LOG_NONE;
  return x264_encoder_open(&p);
}

// One frame on the direct path; returns the bytes it wrote.
uint64_t encode_direct(x264_t* h, int64_t pts) {
  x264_picture_t in, out;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  uint8_t* base = frames().data() + size_t(pts % kFrames) * kFrameBytes;
  in.img.plane[0] = base;
  in.img.plane[1] = base + kW * kH;
  in.img.plane[2] = base + kW * kH * 5 / 4;
  in.img.i_stride[0] = kW;
  in.img.i_stride[1] = in.img.i_stride[2] = kW / 2;
  in.i_pts = pts;
  x264_nal_t* nal;
  int n;
  int size = x264_encoder_encode(h, &nal, &n, &in, &out);
  return size > 0 ? uint64_t(size) : 0;
}

void BM_X264Direct(benchmark::State& state) {
  x264_t* h = open_direct();
  int64_t pts = 0;
  uint64_t bytes = 0;
  for (auto _ : state)
    for (int i = 0; i < kPerIteration; i++) bytes += encode_direct(h, pts++);
  x264_encoder_close(h);
  g_direct_bytes = bytes;
}
BENCHMARK(BM_X264Direct)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->Repetitions(5)
    ->MeasureProcessCPUTime()
    ->ReportAggregatesOnly(true);

media_codec_context* open_context() {
  media_codec_context* ctx = media_codec_context_alloc("bench", &k264encoder_entry, false);
  if (!ctx) return nullptr;
  media_codec_video_set_width(ctx, kW);
  media_codec_video_set_height(ctx, kH);
  media_codec_video_set_frame_rate(ctx, 30);
  media_codec_video_set_pixel_format(ctx, ZV_PIX_FMT_I420);
  media_codec_video_set_rc_method(ctx, 5);
  media_codec_video_set_crf(ctx, 23);
  media_codec_video_set_threads(ctx, 1);
  media_codec_set_option_int(ctx, "timebase_num", 1);
  media_codec_set_option_int(ctx, "timebase_den", 30);
  media_codec_video_set_gop(ctx, 250);
  media_codec_set_option_int(ctx, "preset", 8);  // veryfast
  media_codec_set_option_int(ctx, "log_level", -1);
  if (media_codec_open(ctx, nullptr) != 0) {
    media_codec_context_free(ctx);
    return nullptr;
  }
  return ctx;
}

// One frame through the context, as a host sends it; returns the bytes received.
uint64_t encode_context(media_codec_context* ctx, int64_t pts) {
  uint8_t* base = frames().data() + size_t(pts % kFrames) * kFrameBytes;
  zv_media_frame* f =
      zv_video_frame_wrap_buffer(ZV_PIX_FMT_I420, kW, kH, base, static_cast<uint32_t>(kFrameBytes));
  f->timestamp = pts;
  media_codec_send_frame(ctx, f, nullptr);
  zv_media_frame_unref(f);
  uint64_t bytes = 0;
  zv_media_packet* p = nullptr;
  media_codec_attach_data* a = nullptr;
  while (media_codec_receive_packet(ctx, &p, &a) == 0) {
    bytes += zv_media_packet_size(p);
    zv_media_packet_unref(p);
    if (a) media_codec_attach_data_unref(a);
  }
  return bytes;
}

void BM_K264Context(benchmark::State& state) {
  media_codec_context* ctx = open_context();
  if (!ctx) {
    state.SkipWithError("open failed");
    return;
  }
  int64_t pts = 0;
  uint64_t bytes = 0;
  for (auto _ : state)
    for (int i = 0; i < kPerIteration; i++) bytes += encode_context(ctx, pts++);
  media_codec_context_free(ctx);
  g_context_bytes = bytes;
}
BENCHMARK(BM_K264Context)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->Repetitions(5)
    ->MeasureProcessCPUTime()
    ->ReportAggregatesOnly(true);

double thread_cpu_ms() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double g_paired_ratio = 0, g_paired_direct = 0, g_paired_context = 0;
uint64_t g_paired_bytes[2] = {0, 0};  // direct, context: the same settings code the same

void BM_Paired(benchmark::State& state) {
  x264_t* h = open_direct();
  media_codec_context* ctx = open_context();
  if (!h || !ctx) {
    state.SkipWithError("open failed");
    if (h) x264_encoder_close(h);
    media_codec_context_free(ctx);
    return;
  }
  double direct = 0, context = 0;
  uint64_t direct_bytes = 0, context_bytes = 0;
  int64_t pts = 0;
  for (auto _ : state) {
    for (int i = 0; i < kPerIteration; i++, pts++) {
      // The order alternates: the second reads a frame the first left in the cache.
      const bool direct_first = (pts & 1) == 0;
      double t0 = thread_cpu_ms();
      if (direct_first) {
        direct_bytes += encode_direct(h, pts);
      } else {
        context_bytes += encode_context(ctx, pts);
      }
      double t1 = thread_cpu_ms();
      if (direct_first) {
        context_bytes += encode_context(ctx, pts);
      } else {
        direct_bytes += encode_direct(h, pts);
      }
      double t2 = thread_cpu_ms();
      direct += direct_first ? t1 - t0 : t2 - t1;
      context += direct_first ? t2 - t1 : t1 - t0;
    }
  }
  x264_encoder_close(h);
  media_codec_context_free(ctx);
  g_paired_direct = direct / double(pts);
  g_paired_context = context / double(pts);
  g_paired_ratio = direct > 0 ? context / direct : 0;
  state.counters["direct_ms_per_frame"] = g_paired_direct;
  state.counters["context_ms_per_frame"] = g_paired_context;
  state.counters["ratio"] = g_paired_ratio;
  g_paired_bytes[0] = direct_bytes;
  g_paired_bytes[1] = context_bytes;
}
BENCHMARK(BM_Paired)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) times_[r.run_name.function_name + "/" + r.aggregate_name] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const std::string a = "BM_X264Direct/median", b = "BM_K264Context/median";
    if (times_.count(a) && times_.count(b) && times_[a] > 0)
      printf("context path vs libx264 direct: %.4fx CPU time (%.2f vs %.2f ms per %d frames)\n",
             times_[b] / times_[a], times_[b], times_[a], kPerIteration);
    if (g_paired_ratio > 0)
      printf("paired, thread CPU time: context path %.3f ms vs direct %.3f ms per frame: %.4fx "
             "(bytes %llu vs %llu)\n",
             g_paired_context, g_paired_direct, g_paired_ratio,
             static_cast<unsigned long long>(g_paired_bytes[1]),
             static_cast<unsigned long long>(g_paired_bytes[0]));
    printf("bytes of the last repetition: direct %llu, context %llu\n",
           static_cast<unsigned long long>(g_direct_bytes),
           static_cast<unsigned long long>(g_context_bytes));
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  zv_log_set_level(ZV_LOG_WARNING);
  // Interleaved unless the caller says otherwise.
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
