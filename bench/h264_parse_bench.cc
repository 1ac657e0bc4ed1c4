// Parse time per H.264 access unit through the stream parser, beside FFmpeg's
// av_parser_parse2 on the same units (complete frames), and the bytes the stream parser
// allocates per access unit once warm. Target: at least 2x faster (only headers are read)
// and 0 bytes per unit. The streams and the run are those of hevc_parse_bench.
#include "bench/stream_parse_bench.h"

namespace {

using stream_parse_bench::Codec;
using stream_parse_bench::Stream;

const Stream kStreams[] = {
    {"intra_4k",
     "-f lavfi -i testsrc2=size=3840x2160:rate=30 -frames:v 30 -c:v libx264 -preset "
     "ultrafast -g 1 -crf 8 -pix_fmt yuv420p"},
    {"bframes_1080p",
     "-f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v 120 -c:v libx264 "
     "-preset veryfast -bf 3 -g 60 -b:v 8M -pix_fmt yuv420p"},
};
const Codec kH264{"h264", MEDIA_FOURCC_H264, AV_CODEC_ID_H264};

void BM_H264ParsePerAccessUnit(benchmark::State& state) {
  stream_parse_bench::run(state, kStreams[state.range(0)], kH264);
}

BENCHMARK(BM_H264ParsePerAccessUnit)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
