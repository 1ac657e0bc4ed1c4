// Parse time per H.264 access unit through the stream parser, beside FFmpeg's
// av_parser_parse2 on the same units (complete frames), and the bytes the stream parser
// allocates per access unit once warm. Target: at least 2x faster (only headers are read)
// and 0 bytes per unit.
//
// Streams: an intra-only 4K high-bitrate encode and a 1080p encode with B-frames, made
// once with ffmpeg under the build's bench-data folder.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/zv_alloc.h"
#include "bitstream/media_stream_parser.h"

namespace {

using Unit = std::vector<uint8_t>;

struct Stream {
  const char* name;
  const char* args;
};

const Stream kStreams[] = {
    {"intra_4k",
     "-f lavfi -i testsrc2=size=3840x2160:rate=30 -frames:v 30 -c:v libx264 -preset "
     "ultrafast -g 1 -crf 8 -pix_fmt yuv420p"},
    {"bframes_1080p",
     "-f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v 120 -c:v libx264 "
     "-preset veryfast -bf 3 -g 60 -b:v 8M -pix_fmt yuv420p"},
};

std::string make_stream(const Stream& s) {
  std::string dir = CARVO_BENCH_DATA;
  mkdir(dir.c_str(), 0755);
  std::string path = dir + "/" + s.name + ".h264";
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || st.st_size == 0) {
    std::string cmd =
        "ffmpeg -nostdin -v error -y " + std::string(s.args) + " -f h264 '" + path + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not make %s\n", path.c_str());
  }
  return path;
}

// The access units as FFmpeg's raw H.264 demuxer cuts them.
std::vector<Unit> read_units(const std::string& path) {
  std::vector<Unit> units;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return units;
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(fmt, pkt) >= 0) {
    units.emplace_back(pkt->data, pkt->data + pkt->size);
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&fmt);
  return units;
}

std::atomic<uint64_t> g_bytes{0};
zv_allocator g_saved;
void* count_malloc(size_t n) {
  g_bytes += n;
  return g_saved.malloc(n);
}
void* count_realloc(void* p, size_t n) {
  g_bytes += n;
  return g_saved.realloc(p, n);
}
void* count_calloc(size_t c, size_t n) {
  g_bytes += c * n;
  return g_saved.calloc(c, n);
}
void count_free(void* p) { g_saved.free(p); }

double carvo_pass(media_stream_parser* p, const std::vector<Unit>& units) {
  auto t0 = std::chrono::steady_clock::now();
  for (const Unit& u : units) {
    int r = media_stream_parser_parse_data(p, u.data(), u.size());
    benchmark::DoNotOptimize(r);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double ffmpeg_pass(AVCodecParserContext* parser, AVCodecContext* ctx,
                   const std::vector<Unit>& units) {
  auto t0 = std::chrono::steady_clock::now();
  for (const Unit& u : units) {
    uint8_t* out = nullptr;
    int out_size = 0;
    int used = av_parser_parse2(parser, ctx, &out, &out_size, u.data(), static_cast<int>(u.size()),
                                AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    benchmark::DoNotOptimize(used);
    benchmark::DoNotOptimize(out);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_H264ParsePerAccessUnit(benchmark::State& state) {
  const Stream& s = kStreams[state.range(0)];
  std::vector<Unit> units = read_units(make_stream(s));
  if (units.empty()) {
    state.SkipWithError("no access units");
    return;
  }
  media_stream_parser* p = media_stream_parser_create("bench", MEDIA_FOURCC_H264);
  media_stream_parser_open(p, nullptr);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
  parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;

  carvo_pass(p, units);  // warm-up: stores, caches and buffers reach their sizes
  ffmpeg_pass(parser, ctx, units);

  g_saved = zv_get_allocator();
  zv_set_allocator(count_malloc, count_realloc, count_calloc, count_free, nullptr, nullptr);
  g_bytes = 0;
  carvo_pass(p, units);
  const uint64_t bytes = g_bytes;
  zv_set_allocator(g_saved.malloc, g_saved.realloc, g_saved.calloc, g_saved.free,
                   g_saved.aligned_alloc, g_saved.aligned_free);

  double carvo = 0, ffmpeg = 0;
  for (auto _ : state) {
    carvo += carvo_pass(p, units);
    ffmpeg += ffmpeg_pass(parser, ctx, units);
  }
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(units.size());
  state.counters["carvo_ns_per_au"] = carvo / n * 1e9;
  state.counters["ffmpeg_ns_per_au"] = ffmpeg / n * 1e9;
  state.counters["speedup"] = ffmpeg / carvo;
  state.counters["bytes_alloc_per_au"] =
      static_cast<double>(bytes) / static_cast<double>(units.size());
  state.SetLabel(s.name);

  av_parser_close(parser);
  avcodec_free_context(&ctx);
  media_stream_parser_free(p);
}

BENCHMARK(BM_H264ParsePerAccessUnit)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
