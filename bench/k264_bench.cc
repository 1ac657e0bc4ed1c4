// 1080p encoding through libk264 beside the same libx264 settings driven directly (goal:
// libk264 adds under 1% of encode time), and the video process's 1080p->720p box and
// bilinear scale beside libyuv's I420Scale on the same buffers (goal: at least 0.95x).
// The ratios (medians of five runs, of CPU time: the runs are single-threaded and the
// machine may be shared) are printed after the run.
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
#include <libyuv/scale.h>

#include "codec/video_process.h"
#include "k264/k264.h"
#include "media/zv_pixel_format.h"
#include "media/zv_video_frame.h"

namespace {

// One I420 frame is 1920 * 1080 * 3 / 2 = 3,110,400 bytes, so the 30 frames of the cycle take
// about 93 MB.
constexpr int kW = 1920, kH = 1080, kFrames = 30;

// Built on the first call and shared from then on: both encoder benchmarks read the same bytes in
// place, so neither may write to them.
std::vector<uint8_t>& frames() {
  // A moving pattern so the encoder has real motion to code.
  static std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(size_t(kW) * kH * 3 / 2 * kFrames);
    for (int f = 0; f < kFrames; f++) {
      uint8_t* y = d.data() + size_t(f) * kW * kH * 3 / 2;
      // Luma at (c, r) depends only on c + 3f and r - 2f, so the picture slides 3 pixels left and
      // 2 down from each frame to the next. The cast keeps the low 8 bits, which also wraps the
      // negative r - 2f of the top rows.
      for (int r = 0; r < kH; r++)
        for (int c = 0; c < kW; c++) y[r * kW + c] = uint8_t((c + 3 * f) ^ (r - 2 * f));
      // Neutral chroma for U and V in one fill: they lie back to back after the luma and together
      // take half its size.
      memset(y + kW * kH, 128, kW * kH / 2);
    }
    return d;
  }();
  return data;
}

// The yardstick for BM_K264. Size, rate, CRF, thread count and preset have to change in both
// functions together, or the printed ratio compares different work.
void BM_X264Direct(benchmark::State& state) {
  x264_param_t p;
  x264_param_default_preset(&p, "veryfast", nullptr);
  p.i_width = kW;
  p.i_height = kH;
  p.i_threads = 1;
  p.i_bframe = 0;
  p.i_fps_num = 30;
  p.i_fps_den = 1;
  p.b_vfr_input = 0;  // as libk264 hands it a constant frame rate
  p.i_timebase_num = 1;
  p.i_timebase_den = 30;
  p.rc.i_rc_method = X264_RC_CRF;
  p.rc.f_rf_constant = 23;
  p.i_log_level = X264_LOG_NONE;
  x264_t* h = x264_encoder_open(&p);
  x264_picture_t in, out;
  // The picture only borrows its planes from frames(), so it must not be passed to
  // x264_picture_clean, which would free them.
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  int64_t pts = 0;
  for (auto _ : state) {
    // The picture index wraps every 30 frames while pts keeps growing, as the encoder needs rising
    // timestamps: pts 31 codes picture 1 again.
    uint8_t* base = frames().data() + size_t(pts % kFrames) * kW * kH * 3 / 2;
    in.img.plane[0] = base;
    // U starts after 1920 * 1080 = 2,073,600 bytes of luma and V another 518,400 bytes later, each
    // with a stride of 960.
    in.img.plane[1] = base + kW * kH;
    in.img.plane[2] = base + kW * kH * 5 / 4;
    in.img.i_stride[0] = kW;
    in.img.i_stride[1] = in.img.i_stride[2] = kW / 2;
    in.i_pts = pts++;
    x264_nal_t* nal;
    int n;
    benchmark::DoNotOptimize(x264_encoder_encode(h, &nal, &n, &in, &out));
  }
  x264_encoder_close(h);
}
BENCHMARK(BM_X264Direct)->Unit(benchmark::kMillisecond)->Iterations(60)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_K264(benchmark::State& state) {
  k264_param* p = k264_param_alloc();
  p->preset = 8;
  // The preset is applied before the other fields are set, so the explicit values below stand over
  // whatever it fills in.
  k264_param_config_preset(p);
  p->width = kW;
  p->height = kH;
  p->threads = 1;
  p->fps_num = 30;
  p->timebase_den = 30;
  p->rc_mode = K264_RC_CRF;
  p->crf = 23;
  p->log_level = -1;
  k264_encoder* enc = k264_encoder_open(p);
  k264_picture_in in;
  k264_picture_out out;
  int64_t pts = 0;
  for (auto _ : state) {
    // Cleared for each frame, so fields not set here reach the encoder as zero.
    memset(&in, 0, sizeof in);
    uint8_t* base = frames().data() + size_t(pts % kFrames) * kW * kH * 3 / 2;
    in.plane[0] = base;
    in.plane[1] = base + kW * kH;
    in.plane[2] = base + kW * kH * 5 / 4;
    in.stride[0] = kW;
    in.stride[1] = in.stride[2] = kW / 2;
    in.pts = pts++;
    benchmark::DoNotOptimize(k264_encoder_encode(enc, &in, &out));
  }
  k264_encoder_close(enc);
  k264_param_free(p);
}
BENCHMARK(BM_K264)->Unit(benchmark::kMillisecond)->Iterations(60)->Repetitions(5)->ReportAggregatesOnly(true);

// Returns a frame whose reference the caller must drop with zv_media_frame_unref.
zv_media_frame* source_frame() {
  zv_video_frame_desc d;
  memset(&d, 0, sizeof d);
  d.format = zv_pixel_format_normalize(ZV_PIX_FMT_I420);
  d.width = kW;
  d.height = kH;
  zv_media_frame* f = zv_video_frame_alloc(d, nullptr);
  zv_frame_buffer v;
  zv_media_frame_map(f, &v, ZV_FRAME_MAP_WRITE);
  for (int p = 0; p < v.planes; ++p)
    for (uint32_t i = 0; i < v.linesize[p] * v.rows[p]; ++i) v.data[p][i] = uint8_t(i * 7 + p);
  zv_media_frame_unmap(f, ZV_FRAME_MAP_WRITE);
  return f;
}

// quality: the process's (0 box, 2 bilinear); filter: libyuv's for the same.
void BM_VideoProcess(benchmark::State& state) {
  zv_media_frame* src = source_frame();
  video_process* vp = video_process_create(1280, 720);
  video_process_set_scale_quality(vp, uint32_t(state.range(0)));
  for (auto _ : state) {
    zv_media_frame* out = nullptr;
    video_process_convert(vp, src, &out);
    // Dropped inside the timed loop, so handing out and returning an output frame counts as the
    // video process's time, whereas libyuv writes to one fixed buffer.
    zv_media_frame_unref(out);
  }
  video_process_destroy(vp);
  zv_media_frame_unref(src);
}
BENCHMARK(BM_VideoProcess)->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_LibyuvI420Scale(benchmark::State& state) {
  // The 1280x720 output takes 1,382,400 bytes, with U at offset 921,600 and V at 1,152,000, both
  // with stride 640.
  std::vector<uint8_t> src(size_t(kW) * kH * 3 / 2), dst(1280 * 720 * 3 / 2);
  for (size_t i = 0; i < src.size(); i++) src[i] = uint8_t(i * 7);
  libyuv::FilterMode mode = state.range(0) == 0 ? libyuv::kFilterBox : libyuv::kFilterBilinear;
  for (auto _ : state) {
    libyuv::I420Scale(src.data(), kW, src.data() + kW * kH, kW / 2, src.data() + kW * kH * 5 / 4,
                      kW / 2, kW, kH, dst.data(), 1280, dst.data() + 1280 * 720, 640,
                      dst.data() + 1280 * 720 * 5 / 4, 640, 1280, 720, mode);
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_LibyuvI420Scale)->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// CPU time of the calling thread in microseconds. Time spent preempted is left out, and so is work
// done on other threads, so it suits only code that runs wholly on the caller.
double thread_cpu_us() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// Both sides alternate inside one loop, each timed on this thread's CPU clock, so that a
// change of machine load or clock speed during the run falls on both alike; the separate
// runs above swing by tens of percent on a shared machine.
void BM_VideoProcessPaired(benchmark::State& state) {
  zv_media_frame* src = source_frame();
  video_process* vp = video_process_create(1280, 720);
  video_process_set_scale_quality(vp, uint32_t(state.range(0)));
  std::vector<uint8_t> ysrc(size_t(kW) * kH * 3 / 2), dst(1280 * 720 * 3 / 2);
  for (size_t i = 0; i < ysrc.size(); i++) ysrc[i] = uint8_t(i * 7);
  libyuv::FilterMode mode = state.range(0) == 0 ? libyuv::kFilterBox : libyuv::kFilterBilinear;
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const double t0 = thread_cpu_us();
    zv_media_frame* out = nullptr;
    video_process_convert(vp, src, &out);
    zv_media_frame_unref(out);
    // One reading ends the first span and starts the second, so nothing between the two sides goes
    // uncounted.
    const double t1 = thread_cpu_us();
    libyuv::I420Scale(ysrc.data(), kW, ysrc.data() + kW * kH, kW / 2, ysrc.data() + kW * kH * 5 / 4,
                      kW / 2, kW, kH, dst.data(), 1280, dst.data() + 1280 * 720, 640,
                      dst.data() + 1280 * 720 * 5 / 4, 640, 1280, 720, mode);
    benchmark::DoNotOptimize(dst.data());
    const double t2 = thread_cpu_us();
    ours += t1 - t0;
    theirs += t2 - t1;
  }
  // Yardstick over ours, so higher is better: 200 us against libyuv's 190 us gives 0.95, just at
  // the goal.
  state.counters["ratio"] = ours > 0 ? theirs / ours : 0;
  printf("paired %s, thread CPU time: video process %.0f us vs I420Scale %.0f us per frame: %.3fx\n",
         state.range(0) == 0 ? "box" : "bilinear", ours / double(state.iterations()),
         theirs / double(state.iterations()), ours > 0 ? theirs / ours : 0);
  video_process_destroy(vp);
  zv_media_frame_unref(src);
}
// With a fixed iteration count the library does not rerun the function to find one, so its line is
// not printed for trial runs.
BENCHMARK(BM_VideoProcessPaired)->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond)->Iterations(400);

// Prints the usual table while keeping each run's CPU time by name, then prints the ratios once
// all runs are in.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Aggregates arrive here as runs too, with names ending in "_median" and the like. Times are
    // in the benchmark's own unit, so the two sides of a ratio must share one.
    for (const Run& r : runs) times_[r.benchmark_name()] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // a is our side and b the yardstick. If either is absent, as when a filter leaves it out, the
    // line is skipped.
    auto ratio = [&](const std::string& a, const std::string& b, const char* what) {
      if (times_.count(a) && times_.count(b) && times_[a] > 0)
        printf("%s: %.3fx (CPU time %s / %s)\n", what, times_[b] / times_[a], b.c_str(), a.c_str());
    };
    // These keys must match the library's generated names exactly. Changing Iterations,
    // Repetitions or Arg in a registration changes the name, and the ratio then silently
    // disappears. The scale benchmarks set no iteration count, so their names have no such part.
    ratio("BM_K264/iterations:60/repeats:5_median", "BM_X264Direct/iterations:60/repeats:5_median",
          "libk264 speed vs libx264 direct");
    ratio("BM_VideoProcess/0/repeats:5_median", "BM_LibyuvI420Scale/0/repeats:5_median",
          "video process box vs I420Scale box");
    ratio("BM_VideoProcess/2/repeats:5_median", "BM_LibyuvI420Scale/2/repeats:5_median",
          "video process bilinear vs I420Scale bilinear");
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // The reporter has to be passed in here, since its Finalize is what prints the ratios.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
