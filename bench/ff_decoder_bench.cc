// 1080p H.264 decoding through the decoder context beside libavcodec driven directly on
// the same packets with one thread (goal: at least 0.95x its frame rate; the context
// wraps FFmpeg's pictures without copying them). Each picture is mapped once, as a host
// would. The ratio of the medians is printed after the run, and BM_Paired prints the ratio
// of the two sides run alternately, the steadier figure on a shared machine.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "base/zv_log.h"
#include "codec/ff_h264decoder.h"
#include "codec/media_codec_context.h"
#include "media/zv_video_frame.h"

namespace {

constexpr int kFrames = 120;

// Annex B access units of a 1080p stream made once with ffmpeg.
const std::vector<std::string>& packets() {
  static std::vector<std::string> out = [] {
    std::string dir = CARVO_BENCH_DATA;
    std::string path = dir + "/dec1080.h264";
    std::string cmd = "mkdir -p '" + dir + "' && [ -s '" + path + "' ] || ffmpeg -v error -y -f lavfi -i "
                      "testsrc2=size=1920x1080:rate=30 -frames:v " + std::to_string(kFrames) +
                      " -c:v libx264 -preset veryfast -g 60 -bf 2 -pix_fmt yuv420p -f h264 '" + path + "'";
    if (system(cmd.c_str()) != 0) abort();
    std::vector<std::string> units;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) abort();
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
      units.emplace_back(reinterpret_cast<char*>(pkt->data), static_cast<size_t>(pkt->size));
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return units;
  }();
  return out;
}

std::map<std::string, double> g_median_ns;

// One pass over the stream through the decoder context; the number of frames out.
int decode_through_context(const std::vector<std::string>& units) {
  media_codec_context* ctx = media_codec_context_alloc("bench", &ff_h264decoder_entry, false);
  media_codec_open(ctx, nullptr);
  int got = 0;
  auto take = [&] {
    zv_media_frame* f = nullptr;
    while (media_codec_receive_frame(ctx, &f, nullptr) == 0) {
      zv_frame_buffer buf{};
      if (zv_media_frame_map(f, &buf, ZV_FRAME_MAP_READ) == 0) {
        benchmark::DoNotOptimize(buf.data[0][0]);
        zv_media_frame_unmap(f, ZV_FRAME_MAP_READ);
      }
      zv_media_frame_unref(f);
      got++;
    }
  };
  int64_t ts = 0;
  for (const std::string& u : units) {
    zv_media_packet* p = zv_media_packet_alloc(static_cast<uint32_t>(u.size()));
    memcpy(zv_media_packet_data(p), u.data(), u.size());
    p->timestamp = ts;
    ts += 33;
    media_codec_send_packet(ctx, p, nullptr);
    zv_media_packet_unref(p);
    take();
  }
  media_codec_set_eof(ctx);
  take();
  media_codec_context_free(ctx);
  return got;
}

// The same pass on libavcodec alone, one thread, chunks as the decoder entry sets them.
int decode_direct(const std::vector<std::string>& units) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* avctx = avcodec_alloc_context3(codec);
  avctx->thread_count = 1;
  avctx->flags2 |= AV_CODEC_FLAG2_CHUNKS;
  avcodec_open2(avctx, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int got = 0;
  auto take = [&] {
    while (avcodec_receive_frame(avctx, frame) == 0) {
      benchmark::DoNotOptimize(frame->data[0][0]);
      av_frame_unref(frame);
      got++;
    }
  };
  int64_t ts = 0;
  for (const std::string& u : units) {
    pkt->data = reinterpret_cast<uint8_t*>(const_cast<char*>(u.data()));
    pkt->size = static_cast<int>(u.size());
    pkt->pts = ts;
    ts += 33;
    avcodec_send_packet(avctx, pkt);
    take();
  }
  avcodec_send_packet(avctx, nullptr);
  take();
  pkt->data = nullptr;
  pkt->size = 0;
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&avctx);
  return got;
}

void BM_DecoderContext(benchmark::State& state) {
  const std::vector<std::string>& units = packets();
  media_codec_register(&ff_h264decoder_entry);
  zv_log_set_level(ZV_LOG_ERROR);
  for (auto _ : state)
    if (decode_through_context(units) != kFrames) state.SkipWithError("frames lost");
  state.counters["fps"] = benchmark::Counter(double(kFrames) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_LibavcodecDirect(benchmark::State& state) {
  const std::vector<std::string>& units = packets();
  for (auto _ : state)
    if (decode_direct(units) != kFrames) state.SkipWithError("frames lost");
  state.counters["fps"] = benchmark::Counter(double(kFrames) * state.iterations(), benchmark::Counter::kIsRate);
}

double process_cpu_ms() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Both sides alternate pass by pass (the order swapped every round) on the process CPU
// clock, so that changes of machine load and clock speed fall on both alike.
void BM_Paired(benchmark::State& state) {
  const std::vector<std::string>& units = packets();
  media_codec_register(&ff_h264decoder_entry);
  zv_log_set_level(ZV_LOG_ERROR);
  double ours = 0, theirs = 0;
  bool context_first = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const bool context = (side == 0) == context_first;
      const double t0 = process_cpu_ms();
      const int got = context ? decode_through_context(units) : decode_direct(units);
      const double t1 = process_cpu_ms();
      if (got != kFrames) state.SkipWithError("frames lost");
      (context ? ours : theirs) += t1 - t0;
    }
    context_first = !context_first;
  }
  printf("paired, process CPU time: decoder context %.1f ms vs libavcodec direct %.1f ms per %d frames: %.3fx (goal >= 0.95x)\n",
         ours / double(state.iterations()), theirs / double(state.iterations()), kFrames,
         ours > 0 ? theirs / ours : 0);
}

BENCHMARK(BM_DecoderContext)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)->MeasureProcessCPUTime();
BENCHMARK(BM_LibavcodecDirect)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)->MeasureProcessCPUTime();
BENCHMARK(BM_Paired)->Unit(benchmark::kMillisecond)->Iterations(10)->MeasureProcessCPUTime();

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.aggregate_name == "median") g_median_ns[r.run_name.function_name] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double ctx = g_median_ns["BM_DecoderContext"], direct = g_median_ns["BM_LibavcodecDirect"];
  if (ctx > 0 && direct > 0)
    printf("decoder context frame rate / libavcodec direct: %.3fx (goal >= 0.95x)\n", direct / ctx);
  return 0;
}
