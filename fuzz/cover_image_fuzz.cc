// A cover picture given from memory: the fuzzer's bytes are probed, opened and decoded
// through the memory I/O; whatever is kept is freed with the input.
#include <stddef.h>
#include <stdint.h>

extern "C" {
#include <libavutil/log.h>
}

#include "modules/libcarvo/transcode_cover.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (av_log_set_level(AV_LOG_QUIET), true);
  (void)quiet;
  if (size > (1u << 20)) return 0;
  carvo_transcoder_input t = {};
  t.head.kind = 2;
  carvo_add_cover_image_data(&t.head, data, (int32_t)size);
  if (t.cover) {
    // Touch the first row so that a frame pointing outside its planes shows.
    volatile uint8_t sink = 0;
    for (int i = 0; i < t.cover->linesize[0] && t.cover->data[0]; i++) sink ^= t.cover->data[0][i];
    (void)sink;
  }
  transcoder_set_cover(&t, nullptr);
  return 0;
}
