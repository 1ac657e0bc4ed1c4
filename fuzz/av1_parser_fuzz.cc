// The AV1 parser over arbitrary bytes: the whole input as one temporal unit, twice (the
// frame-header state lasts across calls), then its two halves.
#include <stddef.h>
#include <stdint.h>

#include "base/zv_log.h"
#include "bitstream/media_stream_parser.h"

namespace {
void quiet_log(uint32_t, const char*, const void*, uint32_t, const char*, int) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zv_log_set_hook(quiet_log);
  if (size == 0) return 0;
  media_stream_parser* p = media_stream_parser_create("fuzz", MEDIA_FOURCC_AV1);
  if (!p) return 0;
  if (media_stream_parser_open(p, nullptr) == 0) {
    media_stream_parser_parse_data(p, data, size);
    media_stream_parser_parse_data(p, data, size);
    size_t half = size / 2;
    if (half > 0) {
      media_stream_parser_parse_data(p, data, half);
      media_stream_parser_parse_data(p, data + half, size - half);
    }
  }
  media_stream_parser_free(p);
  return 0;
}
