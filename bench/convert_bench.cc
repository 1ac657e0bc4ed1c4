// Conversion and scaling throughput at 1080p and 2160p on one thread, each through the
// library's frame call beside the same libyuv function called directly on the same buffers
// and beside sws_scale on the same conversion. The goal is at least 0.97x of libyuv's
// throughput (frame, lock and table overhead under 3%). After the run the ratios
// library / libyuv and library / swscale are printed for every case (medians when run with
// --benchmark_repetitions; add --benchmark_enable_random_interleaving on a busy machine).
#include <benchmark/benchmark.h>
#include <string.h>

#include <map>
#include <set>
#include <string>

extern "C" {
#include <libswscale/swscale.h>
}

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>

#include "media/zv_video_frame.h"
#include "media/zv_video_frame_convert.h"
#include "media/zv_video_frame_scale.h"

namespace {

// Allocates a frame and fills its planes with a varying pattern, so sources are not flat.
// Destinations are filled too, which touches their memory before timing starts.
zv_media_frame* make_frame(uint32_t base, int w, int h) {
  zv_video_frame_desc d;
  memset(&d, 0, sizeof(d));
  d.format = base;
  d.width = uint32_t(w);
  d.height = uint32_t(h);
  zv_media_frame* f = zv_video_frame_alloc(d, nullptr);
  zv_frame_buffer v;
  zv_media_frame_map(f, &v, ZV_FRAME_MAP_WRITE);
  // The length is linesize times rows, so padding at the end of each line is written as well. The
  // pattern wraps at 256: byte 40 of plane 1 is 281, stored as 25.
  for (int p = 0; p < v.planes; ++p)
    for (uint32_t i = 0; i < v.linesize[p] * v.rows[p]; ++i) v.data[p][i] = uint8_t(i * 7 + p);
  zv_media_frame_unmap(f, ZV_FRAME_MAP_WRITE);
  return f;
}

// Owns a source and a destination frame and notes their plane addresses and strides, so that the
// direct libyuv and swscale calls work on the same memory as the frame calls. Pass it by
// reference: a copy would unref both frames a second time.
struct views {
  zv_media_frame *s, *d;
  zv_frame_buffer sv, dv;
  views(uint32_t sb, uint32_t db, int sw, int sh, int dw, int dh)
      : s(make_frame(sb, sw, sh)), d(make_frame(db, dw, dh)) {
    zv_media_frame_map(s, &sv, ZV_FRAME_MAP_READ);
    // Unmapped at once, so the benchmark holds no mapping while the library call under test does
    // its own mapping and locking.
    zv_media_frame_unmap(s, ZV_FRAME_MAP_READ);
    zv_media_frame_map(d, &dv, ZV_FRAME_MAP_READ);
    zv_media_frame_unmap(d, ZV_FRAME_MAP_READ);
  }
  ~views() {
    zv_media_frame_unref(s);
    zv_media_frame_unref(d);
  }
  const uint8_t* sp(int i) const { return sv.data[i]; }
  // libyuv and swscale take strides as int, hence the conversion here and in ds.
  int ss(int i) const { return int(sv.linesize[i]); }
  uint8_t* dp(int i) const { return dv.data[i]; }
  int ds(int i) const { return int(dv.linesize[i]); }
};

void rate(benchmark::State& state, int w, int h) {
  // The counter holds the megapixels of one iteration and the framework scales it by iterations
  // over time. A 1080p picture is 2.0736 MPix, so 1 ms per pass shows as 2073.6. RatioReporter
  // finds the counter by this exact name.
  state.counters["MPix/s"] = benchmark::Counter(double(w) * h / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

// FFmpeg names packed formats by byte order in memory, and libyuv's ARGB is stored as B, G, R, A,
// so it corresponds to BGRA. Anything not listed becomes NV12, so a further format needs its own
// case.
AVPixelFormat av_of(uint32_t base) {
  switch (base) {
    case ZV_PIX_FMT_ARGB:
      return AV_PIX_FMT_BGRA;
    case ZV_PIX_FMT_I420:
      return AV_PIX_FMT_YUV420P;
    default:
      return AV_PIX_FMT_NV12;
  }
}

// ---- conversions ----

struct conv {
  const char* name;
  uint32_t src, dst;
  uint32_t dst_matrix = 0;  // 0: the normalised default (BT.601)
};
const conv kConv[] = {{"I420toARGB", ZV_PIX_FMT_I420, ZV_PIX_FMT_ARGB},
                      {"NV12toARGB", ZV_PIX_FMT_NV12, ZV_PIX_FMT_ARGB},
                      {"ARGBtoI420", ZV_PIX_FMT_ARGB, ZV_PIX_FMT_I420},
                      {"ARGBtoNV12", ZV_PIX_FMT_ARGB, ZV_PIX_FMT_NV12},
                      {"I420toNV12", ZV_PIX_FMT_I420, ZV_PIX_FMT_NV12},
                      // libyuv has no BT.709 RGB rows: the library's own path beside swscale.
                      {"ARGBtoI420bt709", ZV_PIX_FMT_ARGB, ZV_PIX_FMT_I420, 1}};

// The tests lean on the pairs in kConv: an NV12 source is taken to mean ARGB output, an I420
// destination to mean ARGB input, and what remains is I420 to NV12. A new pair needs a test ahead
// of these, or it would reach the wrong function.
int libyuv_convert(const views& v, uint32_t src, uint32_t dst, int w, int h) {
  using namespace libyuv;
  // The BT.601 constants are named explicitly to match the matrix the library call uses by
  // default, so both sides do the same arithmetic.
  if (src == ZV_PIX_FMT_I420 && dst == ZV_PIX_FMT_ARGB)
    return I420ToARGBMatrix(v.sp(0), v.ss(0), v.sp(1), v.ss(1), v.sp(2), v.ss(2), v.dp(0), v.ds(0),
                            &kYuvI601Constants, w, h);
  if (src == ZV_PIX_FMT_NV12)
    return NV12ToARGBMatrix(v.sp(0), v.ss(0), v.sp(1), v.ss(1), v.dp(0), v.ds(0),
                            &kYuvI601Constants, w, h);
  if (dst == ZV_PIX_FMT_I420)
    return ARGBToI420(v.sp(0), v.ss(0), v.dp(0), v.ds(0), v.dp(1), v.ds(1), v.dp(2), v.ds(2), w, h);
  if (src == ZV_PIX_FMT_ARGB)
    return ARGBToNV12(v.sp(0), v.ss(0), v.dp(0), v.ds(0), v.dp(1), v.ds(1), w, h);
  return I420ToNV12(v.sp(0), v.ss(0), v.sp(1), v.ss(1), v.sp(2), v.ss(2), v.dp(0), v.ds(0),
                    v.dp(1), v.ds(1), w, h);
}

// path selects the side: 0 is the frame call, 1 libyuv and 2 swscale, in the order of kPath.
void BM_Convert(benchmark::State& state, conv c, int w, int h, int path) {
  views v(c.src, c.dst, w, h, w, h);
  // Tags the destination frame with the wanted matrix. The frame call gets it from there; swscale
  // has to be told separately below.
  if (c.dst_matrix)
    v.d->desc.video.format = zv_pixel_format_set_color_matrix(v.d->desc.video.format, c.dst_matrix);
  // Made once before the loop, so its costly setup is not timed. On the other paths it stays null,
  // which sws_freeContext accepts.
  SwsContext* sws = path == 2 ? sws_getContext(w, h, av_of(c.src), w, h, av_of(c.dst),
                                               SWS_BILINEAR, nullptr, nullptr, nullptr)
                              : nullptr;
  // Source range 1 is full range for the RGB input and destination range 0 is limited range for
  // the YUV output. The two 1 << 16 values are contrast and saturation of 1.0 in 16.16 fixed
  // point.
  if (sws && c.dst_matrix)
    sws_setColorspaceDetails(sws, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                             sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);
  for (auto _ : state) {
    if (path == 0) {
      benchmark::DoNotOptimize(zv_video_frame_convert(v.s, v.d));
    } else if (path == 1) {
      benchmark::DoNotOptimize(libyuv_convert(v, c.src, c.dst, w, h));
    } else {
      // swscale takes arrays of up to four planes, so the fourth entry is filled with null and a
      // stride of 0.
      const uint8_t* in[4] = {v.sv.data[0], v.sv.data[1], v.sv.data[2], nullptr};
      const int il[4] = {v.ss(0), v.ss(1), v.ss(2), 0};
      uint8_t* out[4] = {v.dv.data[0], v.dv.data[1], v.dv.data[2], nullptr};
      const int ol[4] = {v.ds(0), v.ds(1), v.ds(2), 0};
      benchmark::DoNotOptimize(sws_scale(sws, in, il, 0, h, out, ol));
    }
  }
  sws_freeContext(sws);
  rate(state, w, h);
}

// ---- scaling ----

const int kSwsFilter[] = {SWS_POINT, SWS_BILINEAR, SWS_AREA};
// Indexed by the same quality number as kSwsFilter and kFilterName, so the three lists must keep
// one order: quality 2 is SWS_AREA, kFilterBox and "box". The number itself goes to the library's
// scaler.
const libyuv::FilterMode kYuvFilter[] = {libyuv::kFilterNone, libyuv::kFilterBilinear,
                                         libyuv::kFilterBox};
const char* const kFilterName[] = {"none", "bilinear", "box"};

void BM_Scale(benchmark::State& state, int sw, int sh, int dw, int dh, uint32_t quality,
              int path) {
  views v(ZV_PIX_FMT_I420, ZV_PIX_FMT_I420, sw, sh, dw, dh);
  SwsContext* sws = path == 2 ? sws_getContext(sw, sh, AV_PIX_FMT_YUV420P, dw, dh,
                                               AV_PIX_FMT_YUV420P, kSwsFilter[quality], nullptr,
                                               nullptr, nullptr)
                              : nullptr;
  for (auto _ : state) {
    if (path == 0) {
      benchmark::DoNotOptimize(zv_video_frame_scale(v.s, v.d, quality));
    } else if (path == 1) {
      benchmark::DoNotOptimize(libyuv::I420Scale(v.sp(0), v.ss(0), v.sp(1), v.ss(1), v.sp(2),
                                                 v.ss(2), sw, sh, v.dp(0), v.ds(0), v.dp(1),
                                                 v.ds(1), v.dp(2), v.ds(2), dw, dh,
                                                 kYuvFilter[quality]));
    } else {
      const uint8_t* in[4] = {v.sv.data[0], v.sv.data[1], v.sv.data[2], nullptr};
      const int il[4] = {v.ss(0), v.ss(1), v.ss(2), 0};
      uint8_t* out[4] = {v.dv.data[0], v.dv.data[1], v.dv.data[2], nullptr};
      const int ol[4] = {v.ds(0), v.ds(1), v.ds(2), 0};
      benchmark::DoNotOptimize(sws_scale(sws, in, il, 0, sh, out, ol));
    }
  }
  sws_freeContext(sws);
  // Throughput is counted in destination pixels: 1080p to 720p adds 0.9216 MPix per pass, whatever
  // the source size.
  rate(state, dw, dh);
}

// Indexed by path and used as the last part of each benchmark name. RatioReporter::Finalize looks
// results up by these strings, so a change here must be made there too.
const char* const kPath[] = {"carvo", "libyuv", "swscale"};

// Prints library / libyuv and library / swscale for every case once the run is over.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      std::string name = r.run_name.str();  // without the aggregate's suffix
      const std::string suffix = "/real_time";
      // UseRealTime adds this suffix to the name. Without it "Convert/I420toARGB/1080p/libyuv"
      // splits at the last slash into the case "Convert/I420toARGB/1080p" and the path "libyuv".
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        name.resize(name.size() - suffix.size());
      const auto slash = name.rfind('/');
      const auto it = r.counters.find("MPix/s");
      // Runs that carry no throughput, or whose name has no path part, cannot be placed in the
      // table.
      if (slash == std::string::npos || it == r.counters.end()) continue;
      // With repetitions the median stands for the case; without, the one run does.
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      // Drops the other aggregates, such as mean and standard deviation, which would overwrite the
      // throughput.
      if (r.run_type != Run::RT_Iteration && !median) continue;
      auto& slot = rates_[name.substr(0, slash)];
      const std::string path = name.substr(slash + 1);
      // A median replaces whatever is there, and once one is known for this name, single runs no
      // longer overwrite it, in whichever order they arrive.
      if (median || !medians_.count(name)) slot[path] = it->second.value;
      if (median) medians_.insert(name);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Prints one row per case after all runs. 970 against 1000 MPix/s for libyuv shows as 0.970. A
  // side that was filtered out or not registered shows as 0, and so does its ratio, which avoids
  // dividing by zero.
  void Finalize() override {
    ConsoleReporter::Finalize();
    printf("\n%-36s %10s %10s %10s %9s %9s\n", "case (MPix/s)", "carvo", "libyuv", "swscale",
           "x libyuv", "x sws");
    for (const auto& [name, paths] : rates_) {
      const double c = value(paths, "carvo"), y = value(paths, "libyuv"),
                   s = value(paths, "swscale");
      printf("%-36s %10.1f %10.1f %10.1f %9.3f %9.2f\n", name.c_str(), c, y, s, y ? c / y : 0,
             s ? c / s : 0);
    }
  }

 private:
  static double value(const std::map<std::string, double>& m, const char* k) {
    const auto it = m.find(k);
    return it == m.end() ? 0 : it->second;
  }
  // Case name to path name to MPix/s. The map keeps the printed rows sorted by case.
  std::map<std::string, std::map<std::string, double>> rates_;
  std::set<std::string> medians_;
};

// Registers every combination with the path as the last part of the name, which RatioReporter
// relies on. Conversions come to 51: per size, five cases with three paths and the BT.709 case
// with two.
void register_all() {
  struct size {
    const char* name;
    int w, h;
  } const sizes[] = {{"1080p", 1920, 1080}, {"2160p", 3840, 2160},
                     // The fixed cost of the frame call (maps, locks, table) on its own.
                     {"16x16", 16, 16}};
  for (const size& sz : sizes)
    for (const conv& c : kConv)
      for (int path = 0; path < 3; ++path) {
        if (c.dst_matrix && path == 1) continue;
        benchmark::RegisterBenchmark(
            (std::string("Convert/") + c.name + "/" + sz.name + "/" + kPath[path]).c_str(),
            [c, sz, path](benchmark::State& st) { BM_Convert(st, c, sz.w, sz.h, path); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
  struct scale {
    const char* name;
    int sw, sh, dw, dh;
  } const scales[] = {{"1080pTo720p", 1920, 1080, 1280, 720}, {"2160pTo1080p", 3840, 2160, 1920, 1080}};
  for (const scale& sc : scales)
    for (uint32_t q = 0; q < 3; ++q)
      for (int path = 0; path < 3; ++path)
        benchmark::RegisterBenchmark(
            (std::string("Scale/") + sc.name + "/" + kFilterName[q] + "/" + kPath[path]).c_str(),
            [sc, q, path](benchmark::State& st) { BM_Scale(st, sc.sw, sc.sh, sc.dw, sc.dh, q, path); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
}

}  // namespace

// Registration has to come before the run, as the cases are not declared with the BENCHMARK macro.
// The reporter is passed in explicitly so that the results reach its table.
int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
