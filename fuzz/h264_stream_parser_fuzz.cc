// The H.264 stream parser over arbitrary bytes: the whole input as one access unit, then
// again (the parameter-set caches), then cut in two at a position the first byte picks, as
// a caller feeding units of a stream would. Besides memory errors it checks that a frame's
// status and index follow the result and that the stream information stays in range.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/zv_log.h"
#include "bitstream/media_stream_parser.h"

namespace {

void quiet_log(uint32_t, const char*, const void*, uint32_t, const char*, int) {}

// A broken contract names its line before aborting.
void check_at(bool ok, int line) {
  if (ok) return;
  fprintf(stderr, "check failed at line %d\n", line);
  abort();
}
#define check(ok) check_at((ok), __LINE__)

void parse(media_stream_parser* p, const uint8_t* data, size_t size) {
  media_stream_frame f;
  memset(&f, 0, sizeof(f));
  f.data = data;
  f.size = size;
  const uint32_t before = p->frame_counter;
  int r = media_stream_parser_parse(p, &f);
  if (r == 0) {
    check(f.status == MEDIA_STREAM_FRAME_PARSED && f.index == before);
    check(p->frame_counter == before + 1);
  } else {
    check(f.status == MEDIA_STREAM_FRAME_FAILED && f.index == 0);
    check(p->frame_counter == before);
  }
  check(f.frame_type <= MEDIA_FRAME_TYPE_B);
  const media_stream_info* i = media_stream_parser_get_info(p);
  check(i->width >= 0 && i->height >= 0 && i->framerate_num >= 0);
  check(i->range >= 0 && i->range <= 2);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zv_log_set_hook(quiet_log);
  zv_log_set_level(ZV_LOG_VERBOSE);  // the debug-only list text is built too
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t cut = size > 1 ? 1 + data[0] * (size - 1) / 256 : 1;
  ++data;
  --size;
  media_stream_parser* p = media_stream_parser_create("fuzz", MEDIA_FOURCC_H264);
  check(p != nullptr);
  check(media_stream_parser_open(p, nullptr) == 0);
  parse(p, data, size);
  parse(p, data, size);
  size_t first = cut - 1 < size ? cut - 1 : size;
  parse(p, data, first);
  parse(p, data + first, size - first);
  media_stream_parser_free(p);
  return 0;
}
