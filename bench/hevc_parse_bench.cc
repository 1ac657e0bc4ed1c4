// HEVC parse time per access unit: the "hevc parser" row beside FFmpeg's HEVC parser
// (av_parser_parse2 with complete frames) on the same 1080p and 4K intra access units,
// and the allocations the row makes per access unit after warm-up (target: 0).
//
//   bench/hevc_parse_bench [--benchmark_filter=...]
// The streams are made once with the ffmpeg tool into the build's bench-data folder.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "base/zv_alloc.h"
#include "bitstream/media_stream_parser.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string stream(const char* size) {
  std::string dir = CARVO_BENCH_DATA;
  std::system(("mkdir -p " + dir).c_str());
  std::string path = dir + "/hevc_intra_" + size + ".hevc";
  std::ifstream probe(path);
  if (!probe.good()) {
    std::string cmd = std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=") + size +
                      ":rate=30 -frames:v 8 -pix_fmt yuv420p -c:v libx265 -preset ultrafast "
                      "-x265-params aud=1:keyint=1:log-level=error -f hevc " + path + ".part && mv " + path +
                      ".part " + path;
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not make %s\n", path.c_str());
  }
  return path;
}

// Access units of a stream made with aud=1.
std::vector<Bytes> access_units(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<size_t> starts;
  for (size_t i = 0; i + 5 <= d.size(); ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && static_cast<uint8_t>(d[i + 3]) == 0x46 && d[i + 4] == 1)
      starts.push_back(i > 0 && d[i - 1] == 0 ? i - 1 : i);
  std::vector<Bytes> aus;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] : d.size();
    aus.emplace_back(d.begin() + static_cast<long>(starts[k]), d.begin() + static_cast<long>(end));
  }
  return aus;
}

std::atomic<long> g_allocs{0};
zv_allocator g_saved;
void* count_malloc(size_t n) { g_allocs++; return g_saved.malloc(n); }
void* count_realloc(void* p, size_t n) { g_allocs++; return g_saved.realloc(p, n); }
void* count_calloc(size_t c, size_t n) { g_allocs++; return g_saved.calloc(c, n); }
void count_free(void* p) { g_saved.free(p); }

const char* kSizes[] = {"1920x1080", "3840x2160"};

void BM_CarvoHevcParse(benchmark::State& state) {
  std::vector<Bytes> aus = access_units(stream(kSizes[state.range(0)]));
  if (aus.empty()) {
    state.SkipWithError("no access units");
    return;
  }
  media_stream_parser* p = media_stream_parser_create("bench", MEDIA_FOURCC_HEVC);
  media_stream_parser_open(p, nullptr);
  for (const Bytes& au : aus) media_stream_parser_parse_data(p, au.data(), au.size());  // warm-up
  g_saved = zv_get_allocator();
  zv_set_allocator(count_malloc, count_realloc, count_calloc, count_free, g_saved.aligned_alloc,
                   g_saved.aligned_free);
  g_allocs = 0;
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const Bytes& au = aus[i++ % aus.size()];
    benchmark::DoNotOptimize(media_stream_parser_parse_data(p, au.data(), au.size()));
    bytes += au.size();
  }
  zv_set_allocator(g_saved.malloc, g_saved.realloc, g_saved.calloc, g_saved.free, g_saved.aligned_alloc,
                   g_saved.aligned_free);
  state.counters["allocs_per_au"] = static_cast<double>(g_allocs.load()) / static_cast<double>(state.iterations());
  state.counters["au_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
  state.SetLabel(kSizes[state.range(0)]);
  media_stream_parser_free(p);
}

void BM_FfmpegHevcParse(benchmark::State& state) {
  std::vector<Bytes> aus = access_units(stream(kSizes[state.range(0)]));
  if (aus.empty()) {
    state.SkipWithError("no access units");
    return;
  }
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_HEVC);
  AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
  parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
  auto run = [&](const Bytes& au) {
    uint8_t* out = nullptr;
    int out_size = 0;
    av_parser_parse2(parser, ctx, &out, &out_size, au.data(), static_cast<int>(au.size()), AV_NOPTS_VALUE,
                     AV_NOPTS_VALUE, 0);
    return out_size;
  };
  for (const Bytes& au : aus) run(au);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(run(aus[i++ % aus.size()]));
  state.SetLabel(kSizes[state.range(0)]);
  av_parser_close(parser);
  avcodec_free_context(&ctx);
}

BENCHMARK(BM_CarvoHevcParse)->Arg(0)->Arg(1);
BENCHMARK(BM_FfmpegHevcParse)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
