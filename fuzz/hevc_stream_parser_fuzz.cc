// The HEVC stream parser over arbitrary bytes: one instance takes the whole input as an
// access unit, then again (the parameter-set caches), then its two halves. A stored SPS
// is written back and parsed again, so the writer meets every record the parser accepts.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "base/zv_log.h"
#include "bitstream/hevc_ps.h"
#include "bitstream/media_stream_parser.h"
#include "bitstream/media_stream_parser_state.h"

namespace {

void quiet_log(uint32_t, const char*, const void*, uint32_t, const char*, int) {}

void rewrite_current_sps(media_stream_parser* p) {
  auto* st = static_cast<media_stream_parser_state*>(media_stream_parser_get_priv(p));
  if (!st || !st->ps.hevc || !st->ps.hevc->current_sps) return;
  std::vector<uint8_t> out(8192);
  bit_reader bw;
  bit_reader_init(&bw, out.data(), out.size());
  hevc_write_sps(st->ps.hevc->current_sps, &bw);
  bit_reader br;
  bit_reader_init(&br, out.data(), static_cast<size_t>(bw.cur - out.data()) + (bw.bits_left != 8));
  hevc_decode_nal_sps(st->ps.hevc, &br);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zv_log_set_hook(quiet_log);
  if (size == 0) return 0;
  media_stream_parser* p = media_stream_parser_create("fuzz", MEDIA_FOURCC_HEVC);
  if (!p) return 0;
  if (media_stream_parser_open(p, nullptr) == 0) {
    media_stream_parser_parse_data(p, data, size);
    media_stream_parser_parse_data(p, data, size);
    rewrite_current_sps(p);
    size_t half = size / 2;
    if (half > 0) {
      media_stream_parser_parse_data(p, data, half);
      media_stream_parser_parse_data(p, data + half, size - half);
    }
  }
  media_stream_parser_free(p);
  return 0;
}
