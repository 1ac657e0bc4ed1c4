// Parse time per HEVC access unit through the "hevc parser" row, beside FFmpeg's
// av_parser_parse2 on the same units (complete frames), and the bytes the row allocates
// per access unit once warm (target: 0). The streams and the run are those of
// h264_parse_bench, encoded with libx265.
#include "bench/stream_parse_bench.h"

namespace {

using stream_parse_bench::Codec;
using stream_parse_bench::Stream;

const Stream kStreams[] = {
    {"intra_4k",
     "-f lavfi -i testsrc2=size=3840x2160:rate=30 -frames:v 30 -c:v libx265 -preset "
     "ultrafast -x265-params keyint=1:log-level=error -crf 8 -pix_fmt yuv420p"},
    {"bframes_1080p",
     "-f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v 120 -c:v libx265 "
     "-preset veryfast -x265-params bframes=3:keyint=60:log-level=error -b:v 8M -pix_fmt yuv420p"},
};
const Codec kHevc{"hevc", MEDIA_FOURCC_HEVC, AV_CODEC_ID_HEVC};

void BM_HevcParsePerAccessUnit(benchmark::State& state) {
  stream_parse_bench::run(state, kStreams[state.range(0)], kHevc);
}

BENCHMARK(BM_HevcParsePerAccessUnit)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
