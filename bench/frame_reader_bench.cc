// The frame reader's decode rate over a 1080p H.264 MP4 (file input, decoder, frame-rate
// processor, each frame mapped once as a host would) beside `ffmpeg -threads 1 -i src -f
// null -` on the same file, measured in the same run (goal: at least 0.95x ffmpeg's frame
// rate). The median over rounds of the rate ratios is printed after the run. The decoder entry decodes
// with FFmpeg's chunks flag (packets may end inside a picture), which costs libavcodec
// itself some speed: the same ffmpeg command with "-flags2 chunks" is measured beside it,
// so the reader's own cost shows apart from the flag's.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>
#include <string>

#include "base/zv_log.h"
#include "modules/libcarvo/frame_reader.h"
#include "modules/libcarvo/libcarvo.h"

namespace {

constexpr int kFrames = 300;

const std::string& source() {
  static std::string path = [] {
    std::string dir = CARVO_BENCH_DATA;
    std::string p = dir + "/reader1080.mp4";
    std::string cmd = "mkdir -p '" + dir + "' && [ -s '" + p + "' ] || ffmpeg -v error -y -f lavfi -i "
                      "testsrc2=size=1920x1080:rate=30 -frames:v " + std::to_string(kFrames) +
                      " -c:v libx264 -preset veryfast -g 60 -bf 2 -pix_fmt yuv420p '" + p + "'";
    if (system(cmd.c_str()) != 0) abort();
    return p;
  }();
  return path;
}

// Seconds of each side in each round; a round runs all three back to back, so a change
// in the machine's load reaches the sides of one round alike.
std::map<std::string, std::vector<double>> g_seconds;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int read_all_frames(const std::string& src) {
  carvo_input* in = nullptr;
  if (carvo_file_input_open(&in, src.c_str(), nullptr, 1) != 0) abort();
  carvo_frame_reader* reader = nullptr;
  if (carvo_frame_reader_open(&reader, in, nullptr) != 0) abort();
  carvo_input_close(&in);
  int frames = 0;
  uint64_t sum = 0;
  for (;;) {
    zv_media_frame* f = nullptr;
    if (carvo_frame_reader_read(reader, &f) != 0) break;
    carvo_frame_view v;
    if (carvo_frame_map(f, &v) == 0) {
      sum += v.data[0][0];
      carvo_frame_unmap(f);
    }
    carvo_frame_release(&f);
    frames++;
  }
  carvo_frame_reader_close(&reader);
  benchmark::DoNotOptimize(sum);
  return frames;
}

double run_ffmpeg(const std::string& src, const char* options) {
  const std::string cmd = std::string("ffmpeg -v error -nostdin -threads 1 ") + options + " -i '" +
                          src + "' -f null -";
  auto t0 = std::chrono::steady_clock::now();
  if (system(cmd.c_str()) != 0) abort();
  return seconds_since(t0);
}

void BM_FrameReaderBesideFfmpeg(benchmark::State& state) {
  const std::string& src = source();
  zv_log_set_level(ZV_LOG_ERROR);
  for (auto _ : state) {
    g_seconds["ffmpeg"].push_back(run_ffmpeg(src, ""));
    g_seconds["ffmpeg-chunks"].push_back(run_ffmpeg(src, "-flags2 chunks"));
    auto t0 = std::chrono::steady_clock::now();
    if (read_all_frames(src) != kFrames) state.SkipWithError("frame count");
    g_seconds["reader"].push_back(seconds_since(t0));
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

BENCHMARK(BM_FrameReaderBesideFfmpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The median over rounds of the reader's rate over the yardstick's.
double median_ratio(const std::string& yardstick) {
  std::vector<double> r;
  const auto& reader = g_seconds["reader"];
  const auto& other = g_seconds[yardstick];
  for (size_t i = 0; i < reader.size() && i < other.size(); i++) r.push_back(other[i] / reader[i]);
  return median(r);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_seconds["reader"].empty()) {
    printf("median fps: frame reader %.1f, ffmpeg -threads 1 -f null %.1f, with -flags2 chunks %.1f\n",
           kFrames / median(g_seconds["reader"]), kFrames / median(g_seconds["ffmpeg"]),
           kFrames / median(g_seconds["ffmpeg-chunks"]));
    printf("ratio (median of rounds): %.3f beside ffmpeg (goal >= 0.95), %.3f beside ffmpeg with chunks\n",
           median_ratio("ffmpeg"), median_ratio("ffmpeg-chunks"));
  }
  return 0;
}
