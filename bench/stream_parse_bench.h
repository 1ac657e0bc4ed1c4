// The half that the H.264 and HEVC stream-parser benchmarks share, so that their figures
// compare: the same kinds of stream (an intra-only 4K high-bitrate encode and a 1080p
// encode with B-frames) made once with the ffmpeg tool under the build's bench-data
// folder, cut into access units by FFmpeg's raw demuxer, and one run that times the
// stream parser and FFmpeg's parser (av_parser_parse2 with PARSER_FLAG_COMPLETE_FRAMES)
// over the same units, side by side, plus the bytes the stream parser allocates per unit
// once warm.
#ifndef CARVO_BENCH_STREAM_PARSE_BENCH_H
#define CARVO_BENCH_STREAM_PARSE_BENCH_H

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
#include <string>
#include <vector>

#include "base/zv_alloc.h"
#include "bitstream/media_stream_parser.h"

namespace stream_parse_bench {

using Unit = std::vector<uint8_t>;

struct Stream {
  const char* name;
  const char* args;  // ffmpeg arguments before the output format
};

struct Codec {
  const char* ext;    // file ending and ffmpeg muxer
  uint32_t fourcc;    // stream parser row
  AVCodecID id;       // FFmpeg parser
};

inline std::string make_stream(const Stream& s, const Codec& c) {
  std::string dir = CARVO_BENCH_DATA;
  mkdir(dir.c_str(), 0755);
  std::string path = dir + "/" + s.name + "." + c.ext;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || st.st_size == 0) {
    // Written aside and moved, so that an interrupted encode is never taken for a stream.
    std::string cmd = "ffmpeg -nostdin -v error -y " + std::string(s.args) + " -f " + c.ext + " '" +
                      path + ".part' && mv '" + path + ".part' '" + path + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not make %s\n", path.c_str());
  }
  return path;
}

// The access units as FFmpeg's raw demuxer cuts them.
inline std::vector<Unit> read_units(const std::string& path) {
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

inline std::atomic<uint64_t> g_bytes{0};
inline zv_allocator g_saved;
inline void* count_malloc(size_t n) {
  g_bytes += n;
  return g_saved.malloc(n);
}
inline void* count_realloc(void* p, size_t n) {
  g_bytes += n;
  return g_saved.realloc(p, n);
}
inline void* count_calloc(size_t c, size_t n) {
  g_bytes += c * n;
  return g_saved.calloc(c, n);
}
inline void count_free(void* p) { g_saved.free(p); }

inline double carvo_pass(media_stream_parser* p, const std::vector<Unit>& units) {
  auto t0 = std::chrono::steady_clock::now();
  for (const Unit& u : units) {
    int r = media_stream_parser_parse_data(p, u.data(), u.size());
    benchmark::DoNotOptimize(r);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline double ffmpeg_pass(AVCodecParserContext* parser, AVCodecContext* ctx,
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

inline void run(benchmark::State& state, const Stream& s, const Codec& c) {
  std::vector<Unit> units = read_units(make_stream(s, c));
  if (units.empty()) {
    state.SkipWithError("no access units");
    return;
  }
  uint64_t unit_bytes = 0;
  for (const Unit& u : units) unit_bytes += u.size();
  media_stream_parser* p = media_stream_parser_create("bench", c.fourcc);
  media_stream_parser_open(p, nullptr);
  AVCodecContext* ctx = avcodec_alloc_context3(avcodec_find_decoder(c.id));
  AVCodecParserContext* parser = av_parser_init(c.id);
  parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;

  carvo_pass(p, units);  // warm-up: stores, caches and buffers reach their sizes
  ffmpeg_pass(parser, ctx, units);

  g_saved = zv_get_allocator();
  zv_set_allocator(count_malloc, count_realloc, count_calloc, count_free, g_saved.aligned_alloc,
                   g_saved.aligned_free);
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
  state.counters["au_bytes"] = static_cast<double>(unit_bytes) / static_cast<double>(units.size());
  state.counters["bytes_alloc_per_au"] =
      static_cast<double>(bytes) / static_cast<double>(units.size());
  state.SetLabel(s.name);

  av_parser_close(parser);
  avcodec_free_context(&ctx);
  media_stream_parser_free(p);
}

}  // namespace stream_parse_bench

#endif
